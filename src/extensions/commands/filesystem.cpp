/*
 * Carries out an extension's file commands on the dashboard's workspace storage, and also sends
 * its e-mail and shows its file dialog. Paths the page writes under /extension are mapped to the
 * stored folder /extensions/ plus the extension's id, and file ids the page gives are looked up in
 * a listing of that folder before use. The file commands check arguments, token and workspace
 * first, then make their dashboard calls through with_client, each request carrying the token
 * added by authorized. The dialog and the upload share g_picked: a local file outside the content
 * folder can be uploaded only after the dialog has answered its path.
 */
#include "src/extensions/commands/filesystem.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "common/encoding.h"
#include "common/files.h"
#include "common/log.h"
#include "common/unicode.h"
#include "platform/http/client.h"
#include "platform/http/status.h"
#include "src/extensions/commands/arguments.h"
#include "src/extensions/commands/listings.h"

namespace qel::extensions::commands::filesystem {
namespace {

namespace fs = std::filesystem;
using json::Value;
using qel_dashboard::CallStatus;
using qel_dashboard::DashboardClient;

constexpr std::string_view kNoClient = "dashboard client is not initialized; workspace filesystem unavailable";
constexpr std::string_view kProgressEvent = "extension-filesystem-upload-progress";
constexpr const char* kEmailTarget = "extensions::send_email";

// There is no slash at the end; under_root relies on that when it looks for the slash right after
// the root.
std::string persisted_root(std::string_view extension_id) { return "/extensions/" + std::string(extension_id); }

// The root itself counts as under it. The slash test keeps "/extensions/abc/f" from passing as
// part of "/extensions/ab", and the size test before it keeps the index in range.
bool under_root(std::string_view path, std::string_view root) {
  return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

// Runs `body(client)` with the holder's client for one call, under the lock's read side, so that
// file calls of one page or of several extensions travel side by side instead of queueing behind
// each other; `no_client` answers an empty holder. A call takes the client as const and makes a
// stream of its own on the shared channel, so calls at once need no more than that. The read side
// keeps the lock's order: a command waiting for the write side (connecting a new client) is served
// before readers that asked after it. A file command makes several such calls (the folder lookups,
// the upload's start and its chunks, a lookup and its link), so it keeps its turn on the dashboard
// until it answers: a command sent after an upload finds the file uploaded, not half of it.
template <class Body>
auto with_client(app::DashboardClientHolderState& holder, std::string_view no_client, Body body)
    -> decltype(body(std::declval<const DashboardClient&>())) {
  // The guard lives until `body` has returned, so the client reference is valid for the whole
  // call; `body` must not hand it out in its result.
  auto guard = holder.read_for_call(app::DashboardClientHolderState::TurnEnds::AtAnswer);
  if (!guard.ok()) return Err(guard.error().message);
  if (!(*guard)->client) return Err(std::string(no_client));
  return body(*(*guard)->client);
}

// The message with the token as its "authorization" entry.
template <class M>
Result<qel_dashboard::Request<M>> authorized(M message, std::string_view token) {
  qel_dashboard::Request<M> request{std::move(message), {}};
  // The failure is answered with a fixed text that leaves the token out.
  if (!qel_dashboard::authorize_request(request, token).ok())
    return Err("Invalid dashboard token: it cannot be sent as a header value");
  return request;
}

qel_dashboard::ListWorkspaceFilesObj listing(std::string_view workspace, std::string_view prefix,
                                             std::string_view extension_id) {
  qel_dashboard::ListWorkspaceFilesObj m;
  m.set_workspace_id(std::string(workspace));
  m.set_path_prefix(std::string(prefix));
  // Asks for the whole tree below the prefix, because confirm_file_under_root has to find an id at
  // any depth.
  m.set_recursive(true);
  m.set_extension_id(std::string(extension_id));
  m.set_include_extension_scoped(true);
  return m;
}

// The files of one listing under `prefix`.
Result<std::vector<qel_dashboard::WorkspaceFileObject>> list_under(app::DashboardClientHolderState& holder,
                                                                   std::string_view token, std::string_view workspace,
                                                                   std::string_view prefix,
                                                                   std::string_view extension_id,
                                                                   std::string_view failure) {
  // The request is built before the lock is asked for, so a token that cannot be sent is reported
  // ahead of a missing client and costs no turn on the connection.
  QEL_TRY(auto request, authorized(listing(workspace, prefix, extension_id), token));
  return with_client(holder, kNoClient,
                     [&](const DashboardClient& client) -> Result<std::vector<qel_dashboard::WorkspaceFileObject>> {
                       auto reply = client.list_workspace_files(request);
                       if (!reply.ok()) return Err(std::string(failure) + qel_dashboard::status_text(reply.error()));
                       const auto& files = reply->message.files();
                       // The entries are copied out because the reply ends with this lambda.
                       return std::vector<qel_dashboard::WorkspaceFileObject>(files.begin(), files.end());
                     });
}

Result<std::string> find_workspace_file_by_path(app::DashboardClientHolderState& holder, std::string_view token,
                                                std::string_view workspace, const std::string& stored_path,
                                                std::string_view extension_id) {
  QEL_TRY(auto files, list_under(holder, token, workspace, stored_path, extension_id, "filesystem path lookup failed: "));
  // Other entries can begin with the same text, as "a.txt.bak" does with "a.txt", so only an equal
  // path counts. The first one found is used.
  for (const auto& f : files)
    if (f.path() == stored_path) return f.id();
  return Err("workspace file not found at path: " + stored_path);
}

// A file id given by the page is used only when it names an entry under the caller's folder.
Status confirm_file_under_root(app::DashboardClientHolderState& holder, std::string_view token,
                               std::string_view workspace, const std::string& file_id,
                               std::string_view extension_id) {
  const std::string root = persisted_root(extension_id);
  QEL_TRY(auto files, list_under(holder, token, workspace, root, extension_id, "filesystem path lookup failed: "));
  // The path of each entry is tested again, not just its id, so the result does not hang on how
  // the listing treats its prefix. An unknown id and one outside the folder get the same error.
  for (const auto& f : files)
    if (f.id() == file_id && under_root(f.path(), root)) return Ok();
  return Err("workspace file not found: " + file_id);
}

template <class Args>
Result<std::string> resolve_file_id(const FileCommand& c, std::string_view token, std::string_view workspace,
                                    const Args& a) {
  // An id wins over a path, and a blank id counts as none. An id that fails the check ends the
  // command; the path is not tried in its place.
  if (auto id = non_blank(a.file_id)) {
    QEL_TRY_VOID(confirm_file_under_root(c.dashboard, token, workspace, *id, c.extension_id));
    return *id;
  }
  QEL_TRY(std::string path, require_text(a.path.value_or(""), "path"));
  QEL_TRY(std::string stored, normalize_extension_path(c.extension_id, path));
  return find_workspace_file_by_path(c.dashboard, token, workspace, stored, c.extension_id);
}

// The id travels with the reply because the page may have named the file by path, while the
// answers built from this report "fileId".
struct LinkedFile {
  std::string file_id;
  qel_dashboard::CreateArtifactDownloadLinkReply reply;
};

// The download link of a file named by the arguments (token checked before the workspace).
Result<LinkedFile> download_link(const FileCommand& c, std::string_view command, std::string_view failure) {
  // `command` names the command in argument and token errors, and `failure` opens the message when
  // the link call itself fails. The lookup and the link are separate dashboard calls, each under
  // its own guard.
  QEL_TRY(auto a, read_extension_args<ExtensionFilesystemDownloadLinkArgs>(command, c.args, c.repeats));
  QEL_TRY(std::string token, require_session_token(c.token, command));
  QEL_TRY(std::string workspace, require_text(a.workspace_id, "workspaceId"));
  QEL_TRY(std::string file_id, resolve_file_id(c, token, workspace, a));
  qel_dashboard::CreateWorkspaceFileDownloadLinkObj m;
  m.set_workspace_id(workspace);
  m.set_file_id(file_id);
  QEL_TRY(auto request, authorized(std::move(m), token));
  return with_client(c.dashboard, kNoClient, [&](const DashboardClient& client) -> Result<LinkedFile> {
    auto reply = client.create_workspace_file_download_link(request);
    if (!reply.ok()) return Err(std::string(failure) + qel_dashboard::status_text(reply.error()));
    return LinkedFile{file_id, std::move(reply->message)};
  });
}

// ---- Upload

struct UploadSource {
  // Filled for a local file whose name is valid UTF-8; it serves as the upload's name when the
  // page gives none.
  std::optional<std::string> filename;
  // Fixed when the source is opened. It is announced to the dashboard and is the total of the
  // progress events, while the end of the data is found by reading.
  uint64_t size = 0;
  int fd = -1;        // a local file, or
  std::string bytes;  // the content in memory
  // Position within `bytes` only; for a descriptor the system keeps the position.
  size_t offset = 0;
  UploadSource() = default;
  // The source left behind gets -1, so a descriptor is closed once. Declaring this constructor
  // also removes copying, which would leave two owners of one descriptor.
  UploadSource(UploadSource&& o) noexcept
      : filename(std::move(o.filename)), size(o.size), fd(std::exchange(o.fd, -1)), bytes(std::move(o.bytes)),
        offset(o.offset) {}
  ~UploadSource() {
    if (fd >= 0) ::close(fd);
  }
  // One read into `buffer`: the bytes delivered (0 at the end).
  Result<size_t> read(char* buffer, size_t capacity) {
    if (fd < 0) {
      // `offset` never passes the size because each step is capped by what is left, so the
      // subtraction cannot wrap; at the end it gives 0.
      size_t n = std::min(capacity, bytes.size() - offset);
      std::memcpy(buffer, bytes.data() + offset, n);
      offset += n;
      return n;
    }
    // A read interrupted by a signal is tried again. A short read is passed on as it is, since the
    // caller sends just the bytes delivered.
    for (;;) {
      ssize_t n = ::read(fd, buffer, capacity);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Err(std::string(std::strerror(errno)));
    }
  }
};

// Guards g_picked, which remember_picked fills and picked_in_dialog reads, possibly from different
// threads.
std::mutex g_picked_mu;
// Entries stay for the life of the process, so one pick serves any number of later uploads by the
// same extension.
std::map<std::string, std::set<std::string>> g_picked;  // extension id -> canonical paths

// Picked paths and looked-up paths both go through here, so two spellings of one file compare
// equal, links included. Parts that do not exist are kept as written, and if the file system
// reports an error the path is tidied by its text alone.
std::string canonical_text(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return (ec ? p.lexically_normal() : c).string();
}

// Takes a single path as a string or several as an array; any other answer, such as null, adds no
// path.
void remember_picked(const std::string& extension_id, const Value& answer) {
  std::lock_guard lock(g_picked_mu);
  auto& paths = g_picked[extension_id];
  if (answer.is_string()) paths.insert(canonical_text(answer.get<std::string>()));
  if (answer.is_array())
    for (const auto& p : answer)
      if (p.is_string()) paths.insert(canonical_text(p.get<std::string>()));
}

// Both paths are resolved first, so a link inside the folder is judged by where it leads. A path
// that does not exist cannot be resolved and counts as outside.
bool inside_folder(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  fs::path file = fs::canonical(path, ec);
  if (ec) return false;
  fs::path root = fs::canonical(folder, ec);
  if (ec) return false;
  // With the folder /data/c, the file /data/c/x gives "x" and passes, /data/y gives "../y" and
  // fails, and the folder itself gives "." and fails.
  auto rel = file.lexically_relative(root);
  return !rel.empty() && *rel.begin() != ".." && *rel.begin() != ".";
}

Result<UploadSource> open_upload_source(const ExtensionFilesystemUploadFileArgs& a, const std::string& extension_id,
                                        const fs::path& content_dir) {
  auto file_path = non_blank(a.file_path);
  // A blank filePath does not count, but an empty text or bytesBase64 does: {"text": ""} is one
  // source and uploads an empty file.
  const int count = (file_path ? 1 : 0) + (a.text ? 1 : 0) + (a.bytes_base64 ? 1 : 0);
  if (count != 1) return Err("filesystem_upload_file requires exactly one of filePath, text, or bytesBase64");
  UploadSource source;
  if (file_path) {
    // Comes before the metadata calls, so a path that was not picked gets this answer whether or
    // not it exists.
    if (!picked_in_dialog(extension_id, *file_path) && !inside_folder(*file_path, content_dir))
      return Err("filesystem_upload_file filePath was not chosen by the user: " + *file_path);
    std::error_code ec;
    auto status = fs::status(*file_path, ec);
    // The size is dropped here; the call is made for its error, which the next test reports as a
    // metadata failure.
    if (!ec) (void)fs::file_size(*file_path, ec);  // a FIFO or a device has none
    if (ec || !fs::exists(status)) {
      return Err("filesystem_upload_file metadata failed: " +
                 (ec ? ec.message() : std::string("No such file or directory")));
    }
    // Opened by common/files: a FIFO or a device in the file's place is refused at once.
    auto opened = files::open_regular_file(*file_path);
    if (!opened.ok()) return Err("filesystem_upload_file open failed: " + files::failure_reason(opened.error(), 0));
    // The size is read before release() gives the descriptor away; from then on the destructor of
    // `source` closes it, on error returns too.
    source.size = opened->size();
    source.fd = opened->release();
    std::string name = fs::path(*file_path).filename().string();
    // A name that is not valid UTF-8 is left out, and the upload then needs a filename or a path
    // from the page.
    if (!name.empty() && unicode::is_valid_utf8(name)) source.filename = name;
    return source;
  }
  if (a.bytes_base64) {
    auto decoded = encoding::base64_decode(*a.bytes_base64);
    if (!decoded.ok()) return Err("filesystem_upload_file invalid bytesBase64: " + decoded.error().message);
    source.bytes.assign(decoded->begin(), decoded->end());
  } else {
    source.bytes = *a.text;
  }
  // Counts the decoded content, not its encoded form: "aGk=" is 2 bytes.
  source.size = source.bytes.size();
  return source;
}

Status emit_upload_progress(const dispatch::Host& host, const std::string& extension_id,
                            const std::optional<std::string>& progress_id, const std::string& filename,
                            uint64_t received, uint64_t total, std::string_view status) {
  Value payload = Value::object();
  payload["extensionId"] = extension_id;
  payload["progressId"] = progress_id ? Value(*progress_id) : Value();
  payload["filename"] = filename;
  payload["bytesReceived"] = received;
  payload["totalBytes"] = total;
  // An empty file counts as 100 percent, which also avoids a division by zero. Otherwise 512 of
  // 2048 bytes give 25, and the cap holds when more bytes are reported than were announced.
  payload["progress"] =
      total == 0 ? 100.0 : std::min(100.0, static_cast<double>(received) / static_cast<double>(total) * 100.0);
  payload["status"] = status;
  // Derived from the counts and independent of `status`: for an empty file the "started" event
  // already says true.
  payload["isComplete"] = received >= total;
  // A host without an event callback is no error, but a callback that fails is, and the upload
  // stops on it.
  if (!host.emit) return Ok();
  auto emitted = host.emit(kProgressEvent, payload);
  if (!emitted.ok()) return Err("filesystem_upload_file emit progress failed: " + emitted.error().message);
  return Ok();
}

// Looks up, and creates when missing, each folder between the extension's folder and the file;
// answers the parent of the file.
Result<std::optional<std::string>> ensure_folders(const FileCommand& c, std::string_view token,
                                                  std::string_view workspace, const std::vector<std::string>& segments,
                                                  std::optional<std::string> parent, const std::string& visibility) {
  // Segments 0 and 1 are "extensions" and the id, and the last one is the file. For extensions, x,
  // a, b, f.txt the rounds look up /extensions/x/a and /extensions/x/a/b. A file directly in the
  // extension's folder needs no round and gets `parent` back unchanged.
  for (size_t i = 2; i + 1 < segments.size(); ++i) {
    std::string folder;
    for (size_t j = 0; j <= i; ++j) folder += "/" + segments[j];
    QEL_TRY(auto files, list_under(c.dashboard, token, workspace, folder, c.extension_id,
                                   "filesystem extension folder lookup failed: "));
    // The kind is compared as well, so a plain file of that path is not taken for the folder.
    auto found = std::find_if(files.begin(), files.end(),
                              [&](const auto& f) { return f.path() == folder && f.kind() == "folder"; });
    if (found != files.end()) {
      // A folder found by path replaces whatever parent came before, so a parent id given by the
      // page matters only for creating the first missing folder or for a file without folders in
      // its path.
      parent = found->id();
      continue;
    }
    qel_dashboard::CreateWorkspaceFolderObj m;
    m.set_workspace_id(std::string(workspace));
    // Without a known parent the field stays unset instead of being sent empty.
    if (parent) m.set_parent_id(*parent);
    m.set_name(segments[i]);
    m.set_visibility(visibility);
    m.set_extension_id(c.extension_id);
    QEL_TRY(auto request, authorized(std::move(m), token));
    // The new id becomes the parent of the next round, which is why the folders are walked from
    // the outside in.
    QEL_TRY(parent, with_client(c.dashboard, kNoClient, [&](const DashboardClient& client) -> Result<std::string> {
              auto reply = client.create_workspace_folder(request);
              if (!reply.ok())
                return Err("filesystem create extension folder failed: " + qel_dashboard::status_text(reply.error()));
              return reply->message.created_id();
            }));
  }
  return parent;
}

// ---- E-mail

const char* status_code_name(int code) {
  // The position is the gRPC status code, so the order must not change: 5 is "NotFound" and 14 is
  // "Unavailable".
  static constexpr const char* kNames[] = {
      "Ok",          "Cancelled",        "Unknown",           "InvalidArgument",    "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",          "OutOfRange",
      "Unimplemented", "Internal",         "Unavailable",       "DataLoss",           "Unauthenticated"};
  // The bound 17 is the length of the table and has to change together with it.
  return code >= 0 && code < 17 ? kNames[code] : "Unknown";
}

}  // namespace

// Answers the trimmed text, so callers must go on with the result and not with what they passed
// in.
Result<std::string> require_text(std::string_view value, std::string_view field) {
  std::string_view trimmed = unicode::trim(value);
  if (trimmed.empty()) return Err(std::string(field) + " is required");
  return std::string(trimmed);
}

// Blank text is treated as if the argument had not been given: "  " gives none and " a " gives
// "a".
std::optional<std::string> non_blank(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view trimmed = unicode::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Result<std::string> require_session_token(const std::optional<std::string>& token, std::string_view command) {
  if (auto t = non_blank(token)) return *t;
  return Err("Dashboard session token is unavailable; log in again before " + std::string(command) +
             " can sync workspace files.");
}

// Maps a page path to stored segments: for the id x, "/extension/a//b.txt" gives extensions, x, a,
// b.txt and the file name b.txt. `file_name` steps in only when the path is blank or holds no
// segment; otherwise the last segment of the path is the name.
Result<PathSegments> resolve_extension_path_segments(std::string_view extension_id, std::string_view path,
                                                     const std::optional<std::string>& file_name) {
  std::string p(unicode::trim(path));
  if (p.empty()) {
    if (!file_name) return Err("filesystem path is required");
    p = "/extension/" + *file_name;
  }
  // These tests run from general to specific so that each mistake gets its own message. The last
  // one needs the slash, or "/extensions/y" would pass as a path under /extension.
  if (!p.starts_with('/')) return Err("filesystem paths must be absolute and start with /extension");
  if (p == "/") return Err("filesystem root cannot be used as a file path");
  if (p == "/extension") return Err("/extension is a directory, not a file path");
  if (!p.starts_with("/extension/")) return Err("extension filesystem paths must start with /extension/");
  std::vector<std::string> own;
  // The rest keeps its leading slash. The empty piece before it is dropped below, just like those
  // from doubled or trailing slashes.
  std::string_view rest = std::string_view(p).substr(std::string_view("/extension").size());
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view piece = unicode::trim(rest.substr(0, slash));
    if (!piece.empty()) own.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Happens for "/extension/" and the like; with the file name a.txt it then stands for
  // "/extension/a.txt".
  if (own.empty()) {
    if (file_name && !unicode::is_blank(*file_name)) {
      own.emplace_back(unicode::trim(*file_name));
    } else {
      return Err("workspace file path is required");
    }
  }
  // Runs after the fallback, so it covers the name from `file_name` too. Whole segments are
  // compared, already trimmed: " .. " is refused and "a..b" is allowed, while a backslash is
  // refused anywhere.
  for (const auto& s : own)
    if (s == "." || s == ".." || s.find('\\') != std::string::npos)
      return Err("workspace file paths cannot contain '.', '..', or '\\' segments");
  PathSegments out;
  // The first two segments come from the caller's id and not from the path, and with ".." refused
  // the path cannot climb above them.
  out.segments = {"extensions", std::string(extension_id)};
  out.segments.insert(out.segments.end(), own.begin(), own.end());
  out.file_name = out.segments.back();
  return out;
}

// No file name is offered here, so a blank path or a bare "/extension/" is an error. For the id x,
// "/extension/ a /b" becomes "/extensions/x/a/b".
Result<std::string> normalize_extension_path(std::string_view extension_id, std::string_view path) {
  QEL_TRY(PathSegments resolved, resolve_extension_path_segments(extension_id, path, std::nullopt));
  std::string out;
  for (const auto& s : resolved.segments) out += "/" + s;
  return out;
}

Result<std::string> resolve_list_prefix(std::string_view extension_id, std::string_view path) {
  std::string_view trimmed = unicode::trim(path);
  // The bare folder is a valid place to list but is refused as a file path, so it must be answered
  // before normalize_extension_path sees it.
  if (trimmed == "/extension") return persisted_root(extension_id);
  return normalize_extension_path(extension_id, trimmed);
}

// A given filename is returned as it is. Otherwise the last piece of the path that is not blank is
// used, with backslashes as separators too: "C:\docs\a.txt" gives "a.txt" and "/extension/docs/"
// gives "docs".
std::optional<std::string> filename_or_path_name(std::optional<std::string> filename,
                                                 const std::optional<std::string>& path) {
  if (filename) return filename;
  if (!path) return std::nullopt;
  std::string p = *path;
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string_view rest = p;
  while (true) {
    size_t slash = rest.rfind('/');
    std::string_view piece = unicode::trim(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
    if (!piece.empty()) return std::string(piece);
    if (slash == std::string_view::npos) return std::nullopt;
    // Cutting off the blank piece together with its slash makes the rest shorter each round, so
    // the loop ends.
    rest = rest.substr(0, slash);
  }
}

Result<json::Value> filesystem_get_download_link_file(const FileCommand& c) {
  constexpr std::string_view command = "filesystem_get_download_link_file";
  QEL_TRY(LinkedFile linked, download_link(c, command, "filesystem_get_download_link_file failed: "));
  const auto& r = linked.reply;
  // The page gets the link itself and no content is fetched; filesystem_get_file starts with the
  // same steps and then follows the link.
  return Value{{"status", "ok"},
               {"result", r.result()},
               {"downloadUrl", r.download_url()},
               {"expiresAtUnix", r.expires_at_unix()},
               {"filename", r.filename()},
               {"fileSize", r.file_size()},
               {"contentType", r.content_type()},
               {"fileId", linked.file_id}};
}

Result<json::Value> filesystem_get_file(const FileCommand& c) {
  constexpr std::string_view command = "filesystem_get_file";
  QEL_TRY(LinkedFile linked, download_link(c, command, "filesystem_get_file create download link failed: "));
  const auto& r = linked.reply;
  // The link is requested as it was answered, without adding the session token. The limits bound
  // the wait and the size, since the whole body is held in memory.
  http::Request request{.url = r.download_url(),
                        .timeouts = {.connect = std::chrono::seconds(30),
                                     .stall = std::chrono::seconds(60),
                                     .total = std::chrono::minutes(10)},
                        .redirects = {.max = 10},
                        .max_body = kMaxFileReadBytes};
  auto reply = http::Client().send(request);
  if (!reply.ok()) {
    const auto& e = reply.error();
    if (e.kind == http::ErrorKind::TooLarge)
      return Err("filesystem_get_file reading download failed: the file is larger than " +
                 std::to_string(kMaxFileReadBytes) + " bytes");
    // An error that carries a status is taken as one that came after the answer had begun, hence
    // "reading"; without a status the request itself failed.
    if (e.status != 0) return Err("filesystem_get_file reading download failed: " + e.message);
    return Err("filesystem_get_file download request failed: " + e.message);
  }
  // The client hands over error statuses as ordinary replies, so they must be caught here, or an
  // error page would be returned as the file's text.
  if (reply->status >= 400 && reply->status <= 599) {
    const char* reason = http::reason_phrase(static_cast<int>(reply->status));
    return Err("filesystem_get_file download failed: HTTP status " + std::to_string(reply->status) +
               (reason ? std::string(" ") + reason : std::string()));
  }
  const std::string& body = reply->body;
  // The text is returned as a JSON string, which has to be UTF-8. The length of the valid prefix
  // is also the position of the first bad byte: two good bytes followed by 0xFF report byte 2.
  if (size_t valid = unicode::valid_utf8_prefix(body); valid != body.size())
    return Err("filesystem_get_file decoded file is not valid UTF-8 text: invalid utf-8 sequence at byte " +
               std::to_string(valid));
  return Value{{"status", "ok"},
               {"text", body},
               {"fileId", linked.file_id},
               {"filename", r.filename()},
               {"fileSize", r.file_size()},
               {"contentType", r.content_type()},
               {"expiresAtUnix", r.expires_at_unix()}};
}

Result<json::Value> filesystem_list_dir(const FileCommand& c) {
  constexpr std::string_view command = "filesystem_list_dir";
  QEL_TRY(auto a, read_extension_args<ExtensionFilesystemListArgs>(command, c.args, c.repeats));
  QEL_TRY(std::string workspace, require_text(a.workspace_id, "workspaceId"));
  QEL_TRY(std::string token, require_session_token(c.token, command));
  // `path` is preferred as soon as it is present, even when blank, and a blank one then means the
  // root and not `path_prefix`.
  auto listing_path = non_blank(a.path ? a.path : a.path_prefix);
  if (!listing_path || *listing_path == "/") {
    // The root is answered as one made-up folder entry without asking the dashboard, so this works
    // without a connected client, though the workspace and the token are still required. Listing
    // "/extension" next gives the real entries.
    Value root = Value::object();
    root["id"] = "";
    root["path"] = "/extension";
    root["name"] = "extension";
    root["kind"] = "folder";
    root["workspaceId"] = workspace;
    root["parentId"] = nullptr;
    root["ownerUserId"] = "";
    root["extensionId"] = c.extension_id;
    root["artifactId"] = nullptr;
    root["contentType"] = nullptr;
    root["fileSize"] = 0;
    root["timestampCreated"] = 0;
    root["timestampUpdated"] = 0;
    root["canRead"] = true;
    root["canWrite"] = true;
    return Value{{"status", "ok"}, {"files", Value::array({std::move(root)})}};
  }
  QEL_TRY(std::string prefix, resolve_list_prefix(c.extension_id, *listing_path));
  QEL_TRY(auto files, list_under(c.dashboard, token, workspace, prefix, c.extension_id, "filesystem_list_dir failed: "));
  return Value{{"status", "ok"}, {"files", workspace_file_list_json(files, c.extension_id)}};
}

Result<json::Value> filesystem_delete_file(const FileCommand& c) {
  constexpr std::string_view command = "filesystem_delete_file";
  QEL_TRY(auto a, read_extension_args<ExtensionFilesystemDeleteArgs>(command, c.args, c.repeats));
  QEL_TRY(std::string workspace, require_text(a.workspace_id, "workspaceId"));
  QEL_TRY(std::string token, require_session_token(c.token, command));
  QEL_TRY(std::string file_id, resolve_file_id(c, token, workspace, a));
  qel_dashboard::DeleteWorkspaceFileObj m;
  m.set_workspace_id(workspace);
  m.set_file_id(file_id);
  // The lookups do not check the kind, so the id may be a folder's; the request asks for its
  // contents not to be deleted along with it.
  m.set_recursive(false);
  QEL_TRY(auto request, authorized(std::move(m), token));
  return with_client(c.dashboard, kNoClient, [&](const DashboardClient& client) -> Result<Value> {
    auto reply = client.delete_workspace_file(request);
    if (!reply.ok()) return Err("filesystem_delete_file failed: " + qel_dashboard::status_text(reply.error()));
    return Value{{"status", "ok"}, {"result", reply->message.result()}, {"message", reply->message.status()}};
  });
}

// Everything that can fail locally, such as arguments, source and target path, is settled before
// the first dashboard call, so a bad request creates no folder. After that come the folders, the
// start of the upload and the chunks, each depending on ids from the step before.
Result<json::Value> filesystem_upload_file(const FileCommand& c, const dispatch::Host& host,
                                           const std::filesystem::path& content_dir) {
  constexpr std::string_view command = "filesystem_upload_file";
  QEL_TRY(auto a, read_extension_args<ExtensionFilesystemUploadFileArgs>(command, c.args, c.repeats));
  QEL_TRY(std::string workspace, require_text(a.workspace_id, "workspaceId"));
  QEL_TRY(std::string token, require_session_token(c.token, command));
  const std::string content_type = non_blank(a.content_type).value_or("application/octet-stream");
  const std::string visibility = non_blank(a.visibility).value_or("extension_private");
  // Set after the arguments are read, so it replaces an "extensionId" the page may have put into
  // its metadata.
  a.metadata["extensionId"] = c.extension_id;
  const auto progress_id = non_blank(a.progress_id);
  QEL_TRY(UploadSource source, open_upload_source(a, c.extension_id, content_dir));
  // The order is the page's filename, then the local file's own name, then the last piece of the
  // path.
  auto name = filename_or_path_name(non_blank(a.filename) ? non_blank(a.filename) : source.filename, a.path);
  if (!name) return Err("filename is required");
  const std::string target = non_blank(a.path).value_or("/extension/" + *name);
  QEL_TRY(PathSegments resolved, resolve_extension_path_segments(c.extension_id, target, name));
  // When a path is given, its last segment names the file: the filename a.txt with the path
  // "/extension/docs/b.txt" uploads b.txt.
  const std::string& filename = resolved.file_name;

  // A parent folder given by id must lie in the extension's folder too.
  auto parent = non_blank(a.parent_id);
  if (parent) QEL_TRY_VOID(confirm_file_under_root(c.dashboard, token, workspace, *parent, c.extension_id));
  // From here on `parent` is the folder that directly holds the file, or none when the file has no
  // folder in its path and the page gave no id.
  QEL_TRY(parent, ensure_folders(c, token, workspace, resolved.segments, parent, visibility));
  QEL_TRY_VOID(emit_upload_progress(host, c.extension_id, progress_id, filename, 0, source.size, "started"));

  qel_dashboard::InitWorkspaceFileUploadObj init;
  init.set_filename(filename);
  init.set_file_size(source.size);
  init.set_workspace_id(workspace);
  if (parent) init.set_parent_id(*parent);
  init.set_content_type(content_type);
  init.set_visibility(visibility);
  init.set_extension_id(c.extension_id);
  for (const auto& [k, v] : a.metadata) (*init.mutable_metadata())[k] = v;
  QEL_TRY(auto init_request, authorized(std::move(init), token));
  QEL_TRY(qel_dashboard::InitUploadReply started,
          with_client(c.dashboard, kNoClient, [&](const DashboardClient& client) -> Result<qel_dashboard::InitUploadReply> {
            auto reply = client.init_workspace_file_upload(init_request);
            if (!reply.ok())
              return Err("filesystem_upload_file init upload failed: " + qel_dashboard::status_text(reply.error()));
            return std::move(reply->message);
          }));

  // An empty file has no chunk to send, and the loop below would end without a reply to answer
  // from. The answer is therefore built from the reply to the start, and it has no "downloadUrl".
  if (source.size == 0) {
    QEL_TRY_VOID(emit_upload_progress(host, c.extension_id, progress_id, filename, 0, 0, "complete"));
    return Value{{"status", "ok"},           {"result", started.result()},       {"message", started.status()},
                 {"filename", filename},     {"bytesReceived", 0},               {"isComplete", true},
                 {"artifactId", started.artifact_id()}, {"objectKey", started.object_key()}};
  }

  // One buffer serves all chunks; it may be only partly filled, so the count from read(), not the
  // buffer's size, sets a chunk's length.
  std::string buffer(kUploadChunkBytes, '\0');
  uint32_t index = 0;
  uint64_t offset = 0;
  std::optional<qel_dashboard::UploadChunkReply> last;
  for (;;) {
    auto n = source.read(buffer.data(), buffer.size());
    if (!n.ok()) return Err("filesystem_upload_file read failed: " + n.error().message);
    // The source may end before the dashboard calls the upload complete. The answer then reports
    // the last reply's own "isComplete".
    if (*n == 0) break;
    qel_dashboard::UploadChunkObj chunk;
    chunk.set_upload_id(started.upload_id());
    chunk.set_chunk_data(buffer.data(), *n);
    chunk.set_chunk_index(index);
    chunk.set_offset(offset);
    QEL_TRY(auto chunk_request, authorized(std::move(chunk), token));
    // The lock is taken for each chunk alone: a long upload does not hold the connection against the
    // calls that do not wait for its turn (the dashboard commands sent after it wait for its answer).
    QEL_TRY(qel_dashboard::UploadChunkReply reply,
            with_client(c.dashboard, kNoClient, [&](const DashboardClient& client) -> Result<qel_dashboard::UploadChunkReply> {
              auto r = client.upload_chunk(chunk_request);
              if (!r.ok())
                return Err("filesystem_upload_file upload chunk failed: " + qel_dashboard::status_text(r.error()));
              return std::move(r->message);
            }));
    // The next offset is the count the dashboard reports, while the source simply reads on; the
    // two stay in step as long as each chunk is taken whole.
    offset = reply.bytes_received();
    QEL_TRY_VOID(emit_upload_progress(host, c.extension_id, progress_id, filename, reply.bytes_received(), source.size,
                                      reply.is_complete() ? "complete" : "uploading"));
    // Read before the move below, after which `reply` no longer holds its content.
    const bool complete = reply.is_complete();
    last = std::move(reply);
    if (complete) break;
    // Checked before the increment, which would otherwise wrap to 0 and reuse the first chunk's
    // index.
    if (index == UINT32_MAX) return Err("filesystem_upload_file chunk index overflow");
    ++index;
  }
  // Reached when the size was not 0 but the first read delivered nothing, for example because the
  // file was cut short after it was opened.
  if (!last) return Err("filesystem_upload_file produced no upload chunks");
  return Value{{"status", "ok"},
               {"result", last->result()},
               {"message", last->status()},
               {"filename", filename},
               {"bytesReceived", last->bytes_received()},
               {"isComplete", last->is_complete()},
               {"artifactId", last->artifact_id()},
               {"objectKey", last->object_key()},
               {"downloadUrl", last->download_url()}};
}

// Checks the token before the recipient, subject and content, so a page without a session hears
// about that first. The texts are trimmed, and the trimmed forms are both checked and sent.
Result<json::Value> send_email(app::DashboardClientHolderState& dashboard, const json::Value& args,
                               const std::optional<std::string>& token_arg, const json::RepeatedKeys* repeats) {
  QEL_INFO(kEmailTarget, "extension send_email requested");
  QEL_TRY(auto a, read_extension_args<ExtensionSendEmailArgs>("send_email", args, repeats));
  const std::string to(unicode::trim(a.to));
  const std::string subject(unicode::trim(a.subject));
  const std::string html(unicode::trim(a.html));
  QEL_TRY(std::string token, require_session_token(token_arg, "send_email"));
  const std::vector<std::string> cc = trimmed_email_addresses(a.cc);
  if (to.empty()) return Err("send_email requires a recipient email address");
  if (subject.empty()) return Err("send_email requires a subject");
  if (html.empty()) return Err("send_email requires html content");
  qel_dashboard::SendExtensionEmailObj m;
  m.set_to(to);
  for (const auto& address : cc) m.add_cc(address);
  m.set_subject(subject);
  m.set_html(html);
  m.set_cc_authenticated_user(a.cc_authenticated_user);
  m.set_reply_to_authenticated_user(a.reply_to_authenticated_user);
  m.set_from_authenticated_user(a.from_authenticated_user);
  // Unlike the file calls this takes the write side, and the guard is held until the function
  // returns, so no other call uses the connection while the message is being sent.
  auto guard = dashboard.write_for_call();
  if (!guard.ok()) return Err(guard.error().message);
  if (!(*guard)->client) return Err("Dashboard Client needs to be initialized!");
  // The token goes into the request only once there is a client to send it: without one, that is
  // the answer, whatever the token holds.
  QEL_TRY(auto request, authorized(std::move(m), token));
  const DashboardClient& client = *(*guard)->client;
  // The content goes into the log as a length only.
  log::event(log::Level::Info, kEmailTarget, "forwarding extension email through dashboard client",
             {{"dashboard_url", (*guard)->address},
              {"to", to},
              {"cc_count", cc.size()},
              {"subject", subject},
              {"html_len", html.size()}});
  auto reply = client.send_extension_email(request);
  if (!reply.ok()) {
    // The same detail goes to the log and to the page; code 14, for example, reads
    // "code=Unavailable; message=" and the dashboard's text.
    const std::string detail =
        std::string("code=") + status_code_name(reply.error().code) + "; message=" + reply.error().message;
    log::event(log::Level::Error, kEmailTarget, "dashboard request for extension email failed", {{"detail", detail}});
    return Err("send_email dashboard request failed: " + detail);
  }
  log::event(log::Level::Info, kEmailTarget, "extension email dashboard request succeeded",
             {{"status", reply->message.status()}, {"result", reply->message.result()}});
  return Value{{"result", reply->message.result()}, {"status", reply->message.status()}};
}

// Arguments of the wrong form are passed over, not refused, so the dialog still opens with the
// request's defaults.
Result<json::Value> open_file_dialog(const dispatch::Host& host, const std::string& extension_id,
                                     const json::Value& args) {
  dispatch::FileDialogRequest request;
  if (args.is_object()) {
    if (auto m = args.find("multiple"); m != args.end() && m->is_boolean()) request.multiple = m->get<bool>();
    if (auto f = args.find("filters"); f != args.end() && f->is_array()) {
      for (const auto& filter : *f) {
        if (!filter.is_object()) continue;
        auto name = filter.find("name");
        auto extensions = filter.find("extensions");
        if (extensions == filter.end() || !extensions->is_array()) continue;
        std::vector<std::string> list;
        for (const auto& e : *extensions)
          if (e.is_string() && !unicode::is_blank(e.get_ref<const std::string&>()))
            list.emplace_back(unicode::trim(e.get_ref<const std::string&>()));
        // A filter left without a usable extension is dropped. One without a name is kept as
        // "Files": {"extensions": ["png", " "]} gives "Files" with png alone.
        if (list.empty()) continue;
        request.filters.emplace_back(name != filter.end() && name->is_string() ? name->get<std::string>() : "Files",
                                     std::move(list));
      }
    }
  }
  if (!host.open_file_dialog) return Err("file dialog callback failed: no window to show the dialog in");
  auto answer = host.open_file_dialog(request);
  if (!answer.ok()) return Err("file dialog callback failed: " + answer.error().message);
  // Must come before the return, which moves the answer away. Without this record a later upload
  // of the chosen file is refused unless it lies in the content folder.
  remember_picked(extension_id, *answer);
  return std::move(*answer);
}

// Only the exact path counts: picking a folder does not cover the files in it. A pick made by one
// extension does not serve another.
bool picked_in_dialog(const std::string& extension_id, const std::filesystem::path& path) {
  // Resolved before the lock is taken, as it may have to ask the file system.
  const std::string wanted = canonical_text(path);
  std::lock_guard lock(g_picked_mu);
  auto it = g_picked.find(extension_id);
  return it != g_picked.end() && it->second.contains(wanted);
}

}  // namespace qel::extensions::commands::filesystem
