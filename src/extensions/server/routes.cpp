#include "src/extensions/server/routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <iterator>
#include <system_error>
#include <vector>

#include "common/files.h"
#include "common/unicode.h"
#include "platform/http/loopback_server.h"
#include "src/extensions/commands/management.h"
#include "src/extensions/folders.h"
#include "src/extensions/server/page_texts.h"

namespace qel::extensions::server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTraversal = "path traversal blocked";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kJavaScript = "application/javascript; charset=utf-8";
constexpr std::string_view kCss = "text/css; charset=utf-8";
constexpr std::string_view kSharedFolder = "shared";
constexpr std::string_view kSharedPrefix = "shared/";
constexpr std::string_view kBridgeFolder = "bridge";
constexpr std::string_view kBridgePath = "bridge/extension-bridge.js";

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The plain names of a request path, or none when it holds a component that may not appear where
// a file is named: a root (leading separator), a drive or device prefix, or "..". A "." at the
// very start is reported through `leading_current`; elsewhere it is dropped.
struct Names {
  std::vector<std::string_view> names;
  bool leading_current = false;
};

std::optional<Names> plain_names(std::string_view path) {
  Names out;
  if (!path.empty() && is_separator(path.front())) return std::nullopt;  // root, or a \\ prefix
  if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') return std::nullopt;
  size_t i = 0;
  bool first = true;
  while (i < path.size()) {
    size_t end = i;
    while (end < path.size() && !is_separator(path[end])) ++end;
    std::string_view name = path.substr(i, end - i);
    i = end + 1;
    if (name.empty()) continue;
    if (name == "..") return std::nullopt;
    if (name == ".") {
      if (first) out.leading_current = true;
    } else {
      out.names.push_back(name);
    }
    first = false;
  }
  return out;
}

fs::path join(fs::path base, const std::vector<std::string_view>& names, size_t from = 0) {
  for (size_t i = from; i < names.size(); ++i) base /= std::string(names[i]);
  return base;
}

// Component-wise: `path` equals `base` or lies below it (empty components ignored).
bool lies_inside(const fs::path& path, const fs::path& base) {
  auto next = [](fs::path::const_iterator it, fs::path::const_iterator end) {
    while (it != end && it->empty()) ++it;
    return it;
  };
  auto p = next(path.begin(), path.end());
  auto b = next(base.begin(), base.end());
  while (b != base.end()) {
    if (p == path.end() || *p != *b) return false;
    p = next(std::next(p), path.end());
    b = next(std::next(b), base.end());
  }
  return true;
}

bool same_path(const fs::path& a, const fs::path& b) { return lies_inside(a, b) && lies_inside(b, a); }

bool exists_followed(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool has_extension(std::string_view name) { return name.find('.', 1) != std::string_view::npos; }

Answer text(int status, std::string body) { return Answer{status, std::move(body), std::string(kPlainText)}; }
Answer blocked() { return text(400, std::string(kTraversal)); }

Answer serve(const fs::path& root, const ServedFileRequest& request) {
  auto opened = read_served_file(root, request);
  if (!opened.ok()) return text(400, opened.error().message);
  if (!*opened) return text(404, "not found");
  Answer answer{200, "", content_type_for_path(request.file)};
  answer.file = std::move(*opened);
  return answer;
}

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Whether `folder` holds an extension: a manifest, a developer marker, or a link to an author's
// folder.
bool holds_extension(const fs::path& folder) {
  std::error_code ec;
  return fs::is_symlink(folder, ec) || exists_followed(folder / "extension.json") ||
         exists_followed(folder / kDeveloperSourceMarker);
}

Answer shared_route(const fs::path& root, std::string_view remainder) {
  auto names = plain_names(remainder);
  if (!names) return blocked();
  fs::path shared = root / std::string(kSharedFolder);
  // The shared files are served on every origin; an extension's own files never are, whoever put
  // its folder there under this name.
  if (holds_extension(shared)) return text(404, "not found");
  return serve(root, {shared, shared, join(shared, names->names)});
}

// The file to serve for `rel` under the content root: a folder's index page, the file itself, or
// for an extension-less path the nearest index page above it (single-page applications).
fs::path choose_file(const fs::path& content_root, const fs::path& file, std::string_view last_name) {
  std::error_code ec;
  if (fs::is_directory(file, ec) && exists_followed(file / "index.html")) return file / "index.html";
  if (exists_followed(file)) return file;
  if (has_extension(last_name)) return file;
  fs::path dir = file;
  while (lies_inside(dir, content_root)) {
    if (exists_followed(dir / "index.html")) return dir / "index.html";
    if (!dir.has_parent_path()) break;
    fs::path parent = dir.parent_path();
    if (parent == dir) break;
    dir = std::move(parent);
  }
  return file;
}

// The entry of `root` whose manifest declares `id`, for an extension put there under another
// folder name (the scan lists it by its id, with that folder): the one such entry, by the rule of
// the scan; none when there is none or more than one.
std::optional<fs::path> folder_declaring(const fs::path& root, std::string_view id) {
  std::optional<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    if (is_server_route_name(entry.filename().string())) continue;
    auto extension = commands::management::scan_entry(entry);
    if (!extension.ok() || !*extension || (*extension)->manifest.id != id) continue;
    if (found) return std::nullopt;
    found = entry;
  }
  return found;
}

Answer extension_route(const fs::path& root, std::string_view path, const Origin& origin) {
  auto names = plain_names(path);
  if (!names || names->leading_current || names->names.empty()) return blocked();
  if (!origin.extension || names->names.front() != *origin.extension) return text(404, "not found");
  fs::path mount = root / std::string(names->names.front());
  // An extension whose folder is not named by its id is served from the folder that declares it.
  if (std::error_code ec; !fs::exists(fs::symlink_status(mount, ec))) {
    auto named = folder_declaring(root, names->names.front());
    if (!named) return text(404, "not found");  // no extension is installed under that id
    mount = std::move(*named);
  }
  auto developer = resolve_developer_mount(mount);
  if (!developer.ok()) return text(400, developer.error().message);
  fs::path content_root = developer->value_or(mount);
  bool default_document = names->names.size() == 1;
  fs::path file = default_document ? content_root / "index.html" : join(content_root, names->names, 1);
  std::string_view last_name = default_document ? std::string_view("index.html") : names->names.back();
  return serve(root, {mount, content_root, choose_file(content_root, file, last_name)});
}

}  // namespace

bool is_server_route_name(std::string_view name) { return name == kSharedFolder || name == kBridgeFolder; }

Result<std::optional<fs::path>> resolve_developer_mount(const fs::path& mount) {
  std::error_code ec;
  fs::file_status own = fs::symlink_status(mount, ec);
  if (ec || own.type() == fs::file_type::not_found) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return Err("read extension metadata failed: " + mount.string() + ": " + ec.message());
  }
  if (fs::is_symlink(own)) {
    fs::path target = fs::canonical(mount, ec);
    if (ec) return Err("canonicalize developer mount failed: " + mount.string() + ": " + ec.message());
    return std::optional<fs::path>(std::move(target));
  }
  fs::path marker = mount / kDeveloperSourceMarker;
  if (!exists_followed(marker)) return std::optional<fs::path>();
  auto content = read_utf8_file(marker);
  if (!content.ok()) {
    return Err("read developer source marker failed: " + marker.string() + ": " + content.error().message);
  }
  // The install writes the source path as it is, with no line end; a folder whose name ends in a
  // blank is named exactly so. A marker edited by hand may have gained white space: the trimmed
  // text serves where the whole one names no folder.
  auto named = [&](std::string_view text) {
    fs::path path{std::string(text)};
    // A relative text names a folder relative to the mount, whatever the working folder.
    if (!path.empty() && path.is_relative()) path = mount / path;
    return path;
  };
  fs::path source = named(*content);
  const std::string_view trimmed = unicode::trim(*content);
  if (trimmed.size() != content->size() && !fs::is_directory(source, ec)) source = named(trimmed);
  if (source.empty() || !fs::is_directory(source, ec)) {
    return Err("developer extension source path is not a directory: " + source.string());
  }
  fs::path canonical = fs::canonical(source, ec);
  if (ec) return Err("canonicalize developer source path failed: " + source.string() + ": " + ec.message());
  return std::optional<fs::path>(std::move(canonical));
}

size_t ServedFile::read(size_t offset, char* out, size_t length) const {
  ssize_t n;
  do {
    n = ::pread(*fd_, out, std::min(length, size_ - std::min(offset, size_)), static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

std::string ServedFile::read_all() const {
  std::string bytes(size_, '\0');
  size_t done = 0;
  while (done < size_) {
    const size_t n = read(done, bytes.data() + done, size_ - done);
    if (n == 0) break;
    done += n;
  }
  bytes.resize(done);
  return bytes;
}

Result<std::optional<ServedFile>> read_served_file(const fs::path& root, const ServedFileRequest& request) {
  std::error_code ec;
  if (!fs::is_regular_file(request.file, ec)) return std::optional<ServedFile>();
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return Err("canonicalize root failed: " + ec.message());
  if (!request.mount_folder.has_parent_path()) return Err(std::string(kTraversal));
  fs::path parent = fs::canonical(request.mount_folder.parent_path(), ec);
  if (ec) return Err("canonicalize request parent failed: " + ec.message());
  if (!same_path(parent, canonical_root)) return Err(std::string(kTraversal));
  fs::path file = fs::canonical(request.file, ec);
  if (ec) return Err("canonicalize path failed: " + ec.message());
  fs::path content_root = fs::canonical(request.content_root, ec);
  if (ec) return Err("canonicalize request root failed: " + ec.message());
  if (!lies_inside(file, content_root)) return Err(std::string(kTraversal));
  // Opened by common/files (a FIFO put there meanwhile answers at once) and checked on the open
  // file, which the answer then reads.
  auto opened = files::open_regular_file(file);
  if (!opened.ok()) {
    if (opened.error().kind == files::ReadFailure::Kind::NotRegular) return std::optional<ServedFile>();
    return Err("read file failed: " + errno_text(opened.error().code));
  }
  http::FileBody body = http::file_body(std::move(opened).value());
  return std::optional<ServedFile>(ServedFile(std::move(body.fd), body.size));
}

std::string content_type_for_path(const fs::path& file) {
  const std::string name = file.filename().string();
  size_t dot = name.rfind('.');
  std::string_view ext = (dot == std::string::npos || dot == 0) ? "" : std::string_view(name).substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js") return std::string(kJavaScript);
  if (ext == "css") return std::string(kCss);
  if (ext == "json") return "application/json; charset=utf-8";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  return "application/octet-stream";
}

Answer method_not_allowed() { return Answer{405, "method not allowed", std::string(kPlainText), false}; }

Answer answer_request(const fs::path& root, std::string_view method, std::string_view target, const Origin& origin) {
  if (method != "GET" && method != "HEAD") return method_not_allowed();
  std::string_view path = target.substr(0, target.find('?'));
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path == kBridgePath) return Answer{200, std::string(bridge_script()), std::string(kJavaScript)};
  if (path == "shared/qel-extension-theme.css") return Answer{200, std::string(theme_stylesheet()), std::string(kCss)};
  if (path == "shared/qel-extension-theme.js")
    return Answer{200, std::string(theme_script()), std::string(kJavaScript)};
  if (path.starts_with(kSharedPrefix)) return shared_route(root, path.substr(kSharedPrefix.size()));
  return extension_route(root, path, origin);
}

std::optional<Origin> origin_of_host(std::string_view host, int port) {
  const std::string suffix = ":" + std::to_string(port);
  if (!host.ends_with(suffix)) return std::nullopt;
  std::string name(host.substr(0, host.size() - suffix.size()));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (name == "127.0.0.1" || name == "localhost") return Origin{};
  constexpr std::string_view kLocalhost = ".localhost";
  if (!name.ends_with(kLocalhost)) return std::nullopt;
  name.resize(name.size() - kLocalhost.size());
  const bool id_like = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!id_like) return std::nullopt;
  return Origin{std::move(name)};
}

std::string extension_origin(std::string_view id, int port) {
  return "http://" + std::string(id) + ".localhost:" + std::to_string(port);
}

Answer forbidden_host() { return text(403, "forbidden host"); }

Answer bad_host() { return text(400, "invalid host header"); }

}  // namespace qel::extensions::server
