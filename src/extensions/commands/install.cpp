#include "src/extensions/commands/install.h"

#include "src/extensions/installed_footprint.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/encoding.h"
#include "common/files.h"
#include "common/footprint.h"
#include "common/log.h"
#include "common/temporary_files.h"
#include "common/unicode.h"
#include "src/extensions/commands/archive.h"
#include "src/extensions/commands/management.h"
#include "src/extensions/commands/package.h"
#include "src/extensions/folders.h"
#include "src/extensions/server/routes.h"

namespace qel::extensions::commands::management {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDeveloperInstall = "extensions::developer_install";
constexpr std::string_view kDashboardInstall = "extensions::dashboard_install";
constexpr uint64_t kMaxPayloadBytes = 512ull << 20;
// What the staging folder of a dashboard install is named for (common/temporary_files).
constexpr std::string_view kStagingPurpose = "extension-install";
constexpr std::string_view kPreviousInstall = "previous-install";

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

bool is_link(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

Result<fs::path> root_dir_of(app::ExtensionManagerState& manager) {
  auto guard = manager.read();
  if (!guard.ok()) return Err("extension manager lock failed: " + guard.error().message);
  if (!(*guard)->root_dir) return Err("extension manager root is not initialized");
  return *(*guard)->root_dir;
}

// The description of `id` in the installed set, when it is the one installed at `target`; with
// the ids seen for the log.
Result<ExtensionInfo> installed_info(app::ExtensionManagerState& manager, const std::string& id,
                                     const fs::path& target, std::vector<std::string>* available_ids = nullptr) {
  if (available_ids) {
    touch_installed_set(footprint::Access::Read);
  } else {
    touch_installed(id, footprint::Access::Read);
  }
  auto guard = manager.read();
  if (!guard.ok()) return Err("extension manager lock failed: " + guard.error().message);
  const InstalledSet& installed = (*guard)->installed;
  if (available_ids) {
    for (const auto& [known, _] : installed) available_ids->push_back(known);
  }
  auto it = installed.find(id);
  if (it == installed.end() || it->second.install_dir != target) return Err(std::string());
  return ExtensionInfo::from_installed(it->second);
}

// Refuses an install into `target` while another entry of the folder holds the extension of that
// id: the scan keeps one extension per id, so the install would be on disk and never listed.
// Checked before anything in the folder changes.
Status refuse_repeated_id(const fs::path& root, const std::string& id, const fs::path& target) {
  QEL_TRY(FolderScan scan, scan_extensions_folder(root));
  auto it = scan.installed.find(id);
  if (it != scan.installed.end() && it->second.install_dir != target) {
    return Err("duplicate extension id discovered: " + id);
  }
  return Ok();
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return encoding::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

bool is_hex_digest(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Result<std::string> download_payload(const std::string& url) {
  using namespace std::chrono_literals;
  return package::fetch_body({.url = url, .timeouts = {.connect = 30s, .stall = 60s}, .max_body = kMaxPayloadBytes},
                             {.transport = "failed to download dashboard extension payload: ",
                              .status = "dashboard extension payload download failed with status: ",
                              .body = "failed to read dashboard extension payload: "});
}

Status write_new_file(const fs::path& path, std::string_view bytes, const char* create_text, const char* write_text) {
  footprint::touch_file(path, footprint::Access::Write);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Err(create_text + errno_text(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return Err(write_text + errno_text(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Err(write_text + errno_text(errno));
  return Ok();
}

// The staging folder of one dashboard install: removed with what it holds when the install ends,
// except an old install that could not be put back, which stays (the scan passes over the
// staging folder, whose top holds no manifest).
class Staging {
 public:
  static Result<Staging> create(const fs::path& root) {
    auto made = files::make_temporary_folder(root, kStagingPurpose);
    if (!made.ok()) return Err("failed to create extension staging directory: " + made.error().message);
    footprint::touch_folder(*made, footprint::Access::Write);
    return Staging(std::move(made).value());
  }
  Staging(Staging&& o) noexcept : dir_(std::move(o.dir_)), keep_(o.keep_) { o.dir_.clear(); }
  Staging& operator=(Staging&&) = delete;
  ~Staging() {
    if (dir_.empty()) return;
    footprint::touch_folder(dir_, footprint::Access::Write);
    std::error_code ec;
    if (!keep_) {
      fs::remove_all(dir_, ec);
      return;
    }
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code ignored;
      if (it->path().filename() != kPreviousInstall) fs::remove_all(it->path(), ignored);
    }
  }
  const fs::path& dir() const { return dir_; }
  void keep_previous_install() { keep_ = true; }

 private:
  explicit Staging(fs::path dir) : dir_(std::move(dir)) {}
  fs::path dir_;
  bool keep_ = false;
};

// Whether `path` is `root` or lies inside it, component by component.
bool within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::error_code default_rename(const fs::path& from, const fs::path& to) {
  footprint::touch_folder(from, footprint::Access::Write);
  footprint::touch_folder(to, footprint::Access::Write);
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

std::error_code default_exchange(const fs::path& a, const fs::path& b) {
  footprint::touch_folder(a, footprint::Access::Write);
  footprint::touch_folder(b, footprint::Access::Write);
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  return std::error_code(errno, std::generic_category());
}

// Whether an exchange failed only because the folder system offers none.
bool exchange_unsupported(const std::error_code& ec) {
  return ec == std::errc::invalid_argument || ec == std::errc::function_not_supported ||
         ec == std::errc::operation_not_supported;
}

}  // namespace

Status remove_existing_install(const fs::path& target) {
  footprint::touch_folder(target, footprint::Access::Write);
  std::error_code ec;
  fs::file_status status = fs::symlink_status(target, ec);
  if (ec || !fs::exists(status)) return Ok();
  if (fs::is_symlink(status)) {
    if (fs::remove(target, ec); ec) return Err("failed to remove existing developer mount: " + ec.message());
    return Ok();
  }
  if (fs::remove_all(target, ec); ec) return Err("failed to replace existing extension: " + ec.message());
  return Ok();
}

Status create_developer_mount(std::string_view source_path, const fs::path& target) {
  std::error_code ec;
  fs::path source = fs::canonical(fs::path(std::string(source_path)), ec);
  if (ec) return Err("canonicalize developer source path failed: " + ec.message());
  footprint::touch_folder(source, footprint::Access::Read);
  footprint::touch_folder(target, footprint::Access::Write);
  if (fs::create_directories(target, ec); ec) {
    return Err("failed to create developer extension mount directory: " + ec.message());
  }
  // Replaced whole: a refresh or a page load meanwhile reads the old source or the new one.
  if (auto written = files::replace_file(target / server::kDeveloperSourceMarker, source.string()); !written.ok()) {
    return Err("failed to write developer extension source marker: " + written.error().message);
  }
  return Ok();
}

namespace {

// Whether `name` is the temporary file of a replacement of the developer source marker.
bool is_temporary_marker(std::string_view name) {
  return files::temporary_purpose(name) == std::string(server::kDeveloperSourceMarker);
}

// A staging folder that holds an old install which could not be put back: the failure's message
// named it to the user, so it stays.
bool holds_previous_install(const fs::path& staging) {
  std::error_code ec;
  return files::temporary_purpose(staging.filename().string()) == std::string(kStagingPurpose) &&
         fs::exists(fs::symlink_status(staging / kPreviousInstall, ec));
}

}  // namespace

void clear_killed_developer_writes(const fs::path& root) {
  // The staging folders of dashboard installs and the temporary markers inside the entries; never
  // deeper, where an installed extension's own files are.
  const auto ours = [](std::string_view purpose) {
    return purpose == kStagingPurpose || purpose == server::kDeveloperSourceMarker;
  };
  (void)files::clear_killed_temporaries(root, {.max_depth = 1, .purpose = ours, .keep = holds_previous_install});
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!fs::is_directory(it->symlink_status(entry_ec)) || entry_ec) continue;  // links are the author's
    // An entry left empty (by those removals, or by an install or a removal killed between its
    // folder and its first file) holds nothing to lose.
    std::error_code left_ec;
    if (fs::is_empty(it->path(), left_ec) && !left_ec && fs::remove(it->path(), left_ec)) {
      QEL_WARN(kDeveloperInstall, "Removed the empty extension folder {}", it->path().string());
    }
  }
}

namespace {

// Whether `target` is a developer mount of this program: a folder (not a link) holding the source
// marker and nothing else but the temporary files of its replacement.
bool is_developer_mount_folder(const fs::path& target) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(target, ec)) || ec) return false;
  const std::string marker(server::kDeveloperSourceMarker);
  bool has_marker = false;
  for (const auto& entry : fs::directory_iterator(target, ec)) {
    const std::string name = entry.path().filename().string();
    if (name == marker) {
      has_marker = entry.is_regular_file(ec) && !entry.is_symlink(ec);
    } else if (!is_temporary_marker(name)) {
      return false;
    }
  }
  return !ec && has_marker;
}

}  // namespace

Status remove_installed_extension_dir(const fs::path& root, const fs::path& entry, std::string_view id) {
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return Err("canonicalize root failed: " + ec.message());
  const fs::path parent = entry.parent_path();
  if (parent.empty() || !entry.has_filename()) return Err("extension path has no parent");
  const fs::path canonical_parent = fs::canonical(parent, ec);
  if (ec) return Err("canonicalize parent failed: " + ec.message());
  if (canonical_parent != canonical_root) return Err("extension uninstall path traversal blocked");
  fs::file_status status = fs::symlink_status(entry, ec);
  if (!ec && !fs::exists(status)) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec) return Err("read extension mount metadata failed: " + ec.message());
  if (fs::is_symlink(status)) {
    if (fs::remove(entry, ec); ec) {
      return Err("failed to remove developer extension '" + std::string(id) + "' at '" + entry.string() +
                 "': " + ec.message());
    }
    return Ok();
  }
  const fs::path canonical = fs::canonical(entry, ec);
  if (ec) return Err("canonicalize extension path failed: " + ec.message());
  auto c = canonical.begin();
  for (auto r = canonical_root.begin(); r != canonical_root.end(); ++r, ++c) {
    if (c == canonical.end() || *c != *r) return Err("extension uninstall path traversal blocked");
  }
  if (canonical == canonical_root) return Err("extension uninstall path traversal blocked");
  if (fs::remove_all(canonical, ec); ec) {
    return Err("failed to remove extension '" + std::string(id) + "' at '" + canonical.string() + "': " + ec.message());
  }
  return Ok();
}

Result<ExtensionInfo> install_developer_extension(app::ExtensionManagerState& manager, std::string_view source_path) {
  const std::string source(source_path);
  log::info(kDeveloperInstall, "developer extension install requested", {{"source_path", source}});
  std::error_code ec;
  if (!fs::is_directory(source, ec)) {
    log::info(kDeveloperInstall, "developer extension source path is not a directory", {{"source_path", source}});
    return Err("source path is not a directory: " + source);
  }
  ValidationReport report = validate_extension_dir(source);
  if (!report.valid) {
    log::info(kDeveloperInstall, "developer extension validation failed",
              {{"source_path", source}, {"errors", fmt::format("{}", report.errors)}});
    return Err(fmt::format("extension validation failed: {}", fmt::join(report.errors, "; ")));
  }
  log::info(kDeveloperInstall, "developer extension validation passed", {{"source_path", source}});
  QEL_TRY(ExtensionManifest manifest, package::read_manifest_from_dir(source));
  const std::string id = manifest.id;
  log::info(kDeveloperInstall, "loaded developer extension manifest", {{"source_path", source}, {"extension_id", id}});
  QEL_TRY(fs::path root, root_dir_of(manager));
  const fs::path target = root / id;
  log::info(kDeveloperInstall, "preparing developer extension mount",
            {{"extension_id", id}, {"root_dir", root.string()}, {"target_dir", target.string()}});
  // Clearing the entry removes a folder of that name with all it holds: a source that is that
  // folder, lies inside it or holds it would lose its files.
  const fs::path canonical_source = fs::canonical(source, ec);
  if (ec) return Err("canonicalize developer source path failed: " + ec.message());
  const fs::path entry_place = fs::weakly_canonical(root, ec) / id;
  if (!ec && (within(canonical_source, entry_place) || within(entry_place, canonical_source))) {
    log::info(kDeveloperInstall, "developer extension source overlaps its install entry",
              {{"source_path", source}, {"target_dir", target.string()}});
    return Err("source path overlaps the extension's install folder: " + source);
  }
  auto one_at_a_time = lock_extension_id(id);
  QEL_TRY_VOID(refuse_repeated_id(root, id, target));
  // A reinstall over a developer mount only replaces its marker: the mount never disappears, so a
  // refresh or a page load meanwhile finds the old source or the new one.
  if (!is_developer_mount_folder(target)) QEL_TRY_VOID(remove_existing_install(target));
  const bool new_mount = !fs::exists(fs::symlink_status(target, ec));
  // An install that fails from here on leaves no mount it made.
  auto remove_new_mount = [&] {
    if (!new_mount) return;
    std::error_code removed;
    fs::remove_all(target, removed);
    log::info(kDeveloperInstall, "developer extension install failed; its mount was removed",
              {{"extension_id", id}, {"target_dir", target.string()}});
  };
  if (auto made = create_developer_mount(source, target); !made.ok()) {
    remove_new_mount();
    return Err(std::move(made).error());
  }
  log::info(kDeveloperInstall, "developer extension mount created",
            {{"extension_id", id}, {"target_dir", target.string()}});
  // Installing a folder is the user's approval of the native code in it.
  if (auto approved = approve_developer_folder(root, id, canonical_source); !approved.ok()) {
    remove_new_mount();
    return Err(std::move(approved).error());
  }
  if (auto refreshed = refresh_installed_extensions(manager); !refreshed.ok()) {
    remove_new_mount();
    return Err(std::move(refreshed).error());
  }
  std::vector<std::string> available;
  auto info = installed_info(manager, id, target, &available);
  log::info(kDeveloperInstall, "checking installed developer extension after refresh",
            {{"extension_id", id}, {"available_ids", fmt::format("{}", available)}});
  if (!info.ok()) {
    Result<ExtensionInfo> failed =
        info.error().message.empty() ? Err("installed developer extension not found after refresh: " + id)
                                     : Err(std::move(info).error());
    if (new_mount) {
      remove_new_mount();
      (void)refresh_installed_extensions(manager);  // the set no longer lists what was removed
    }
    return failed;
  }
  return info;
}

Result<ExtensionInfo> install_from_dashboard(app::ExtensionManagerState& manager,
                                             DashboardExtensionInstallRequest request, RequestedBy requested_by,
                                             const DashboardInstallHooks& hooks) {
  auto rename = hooks.rename ? hooks.rename : default_rename;
  auto exchange = hooks.exchange ? hooks.exchange : default_exchange;
  QEL_TRY(fs::path root, root_dir_of(manager));
  std::error_code ec;
  if (fs::create_directories(root, ec); ec) return Err("failed to create extension root directory: " + ec.message());
  const std::string expected = ascii_lower(unicode::trim(request.payload_sha256));
  if (!is_hex_digest(expected)) return Err("payloadSha256 must be a 64-character hex SHA-256 digest");

  auto one_at_a_time = lock_extension_id(request.extension_id);
  QEL_TRY(std::string payload, download_payload(request.payload_url));
  const std::string digest = sha256_hex(payload);
  // Whoever serves the payload may serve the package metadata too: a digest that differs from the
  // offer's is refused, never re-checked against a fresh fetch.
  if (digest != expected) {
    return Err("dashboard extension payload SHA-256 mismatch: expected " + expected + ", got " + digest);
  }

  QEL_TRY(Staging staging, Staging::create(root));
  const fs::path archive = staging.dir() / "payload.tar.xz";
  QEL_TRY_VOID(write_new_file(archive, payload,
                              "failed to create staged payload archive: ", "failed to write staged payload archive: "));
  payload = std::string();
  const fs::path extracted = staging.dir() / "extracted";
  if (fs::create_directories(extracted, ec); ec) {
    return Err("failed to create payload extraction directory: " + ec.message());
  }
  QEL_TRY_VOID(package::extract_payload_archive(archive, extracted));
  QEL_TRY(fs::path extension_root, package::find_extension_root(extracted));
  ValidationReport report = validate_extension_dir(extension_root.string());
  if (!report.valid) {
    return Err(fmt::format("dashboard extension validation failed: {}", fmt::join(report.errors, "; ")));
  }
  QEL_TRY(ExtensionManifest manifest, package::read_manifest_from_dir(extension_root));
  if (manifest.id != request.extension_id) {
    return Err("dashboard extension manifest id mismatch: expected " + request.extension_id + ", got " + manifest.id);
  }
  const std::string& id = manifest.id;
  const fs::path target = root / id;
  if (fs::exists(fs::symlink_status(target / server::kDeveloperSourceMarker, ec)) || is_link(target)) {
    return Err("refusing to overwrite developer extension install: " + id);
  }
  QEL_TRY_VOID(refuse_repeated_id(root, id, target));

  // A marker in the payload would turn the install into a mount of whatever folder it names;
  // the digest record is the install's own.
  for (std::string_view name : {server::kDeveloperSourceMarker, kPayloadDigestMarker}) {
    if (fs::remove_all(extension_root / name, ec); ec) {
      return Err("failed to prepare dashboard extension payload: " + ec.message());
    }
  }
  QEL_TRY_VOID(write_new_file(
      extension_root / kPayloadDigestMarker, digest,
      "failed to prepare dashboard extension payload: ", "failed to prepare dashboard extension payload: "));

  const fs::path prepared = staging.dir() / "prepared-install";
  if (rename(extension_root, prepared)) {
    if (fs::create_directories(prepared, ec); ec) {
      return Err("failed to prepare extension install directory: failed to create prepared install directory: " +
                 ec.message());
    }
    if (auto copied = copy_dir_recursive(extension_root, prepared); !copied.ok()) {
      return Err("failed to prepare extension install directory: " + copied.error().message);
    }
  }
  const fs::path previous = staging.dir() / kPreviousInstall;
  const bool replacing = fs::exists(fs::symlink_status(target, ec));
  // Over an install the two folders change places in one step, so the target always holds one
  // whole install; the old one ends in the staging folder, removed with it. Only where the folder
  // system cannot exchange is the old install moved away before the new one moves in.
  bool placed = false;
  if (replacing) {
    if (std::error_code exchanged = exchange(prepared, target); !exchanged) {
      placed = true;  // `prepared` now holds the old install
    } else if (!exchange_unsupported(exchanged)) {
      return Err("failed to install dashboard extension: " + exchanged.message());
    } else if (std::error_code moved = rename(target, previous)) {
      return Err("failed to stage existing extension for replacement: " + moved.message());
    }
  }
  if (std::error_code swapped = placed ? std::error_code() : rename(prepared, target)) {
    std::string text = "failed to install dashboard extension: " + swapped.message();
    if (replacing && rename(previous, target)) {
      staging.keep_previous_install();
      text += "; the previous install is kept at '" + previous.string() + "'";
    }
    return Err(std::move(text));
  }
  // The user's install approves what is now in place; the synchronisation's approves nothing.
  if (requested_by == RequestedBy::User) QEL_TRY_VOID(approve_payload_digest(root, id, digest));

  QEL_TRY_VOID(refresh_installed_extensions(manager));
  auto info = installed_info(manager, id, target);
  if (!info.ok()) {
    if (!info.error().message.empty()) return Err(std::move(info).error());
    return Err("installed dashboard extension not found after refresh: " + id);
  }
  log::info(kDashboardInstall, "installed dashboard extension",
            {{"dashboard_extension_id", request.dashboard_extension_id},
             {"extension_id", request.extension_id},
             {"name", request.name},
             {"version", request.version}});
  return info;
}

}  // namespace qel::extensions::commands::management
