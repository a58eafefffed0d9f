/*
 * Discovers extensions on disk, replaces the shared installed set with what was found, checks a
 * single folder on request and answers queries on the set. A refresh copies the root and the
 * folder now holding each id under a read guard, scans the disk with no guard held, and puts the
 * new set in place under a write guard. Scanning runs from the folder listing through scan_entry
 * to the handling of duplicate ids; an unusable entry is put aside and the rest go on. Validation
 * works apart from the shared state and collects its findings in a report.
 */
#include "src/extensions/commands/management.h"

#include "src/extensions/installed_footprint.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.h"
#include "src/extensions/commands/native.h"
#include "src/extensions/folders.h"
#include "src/extensions/server/routes.h"
#include "src/extensions/validation.h"

namespace qel::extensions::commands::management {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRefresh = "extensions::refresh";
constexpr std::string_view kValidation = "extensions::validation";

struct Listing {
  std::vector<fs::path> entries;  // in name order
  std::optional<std::string> entry_error;
};

// The entries of the folder; none when the folder itself cannot be reached.
Result<Listing> list_root(const fs::path& root) {
  Listing listing;
  std::error_code ec;
  // A missing root is an empty listing and not an error, so a refresh then empties the installed
  // set; a root that exists but cannot be opened is an error and leaves the set alone.
  if (!fs::exists(root, ec)) return listing;
  fs::directory_iterator it(root, ec);
  if (ec) return Err("read_dir failed: " + root.string() + ": " + ec.message());
  // On failure increment sets the error code and turns the iterator into the end iterator, so the
  // loop stops and the check after it sees the cause.
  for (; it != fs::directory_iterator(); it.increment(ec)) listing.entries.push_back(it->path());
  if (ec) listing.entry_error = "read_dir entry failed: " + ec.message();
  // Directory order is unspecified; sorting settles which of two entries with one id comes first.
  std::sort(listing.entries.begin(), listing.entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  return listing;
}

std::string duplicate_text(const std::string& id) { return "duplicate extension id discovered: " + id; }

Error lock_failed(const Error& e) { return Error("extension manager lock failed: " + e.message); }

}  // namespace

// There are three outcomes: an extension, an empty optional for something that is not one and is
// passed over silently, or an error for an entry that cannot be used.
Result<std::optional<InstalledExtension>> scan_entry(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return std::optional<InstalledExtension>();
  QEL_TRY(std::optional<fs::path> mounted, server::resolve_developer_mount(path));
  fs::path content_dir = mounted.value_or(path);
  fs::path manifest_path = content_dir / "extension.json";
  // An ordinary folder whose manifest cannot be looked up is no extension. A developer mount skips
  // this test, so a manifest missing from the mounted folder fails at the read below and is
  // reported.
  if (!mounted) {
    (void)fs::status(manifest_path, ec);
    if (ec) return std::optional<InstalledExtension>();
  }
  auto text = read_utf8_file(manifest_path);
  if (!text.ok()) return Err("read extension manifest failed: " + manifest_path.string() + ": " + text.error().message);
  auto manifest = read_manifest(*text);
  if (!manifest.ok()) {
    return Err("parse extension manifest failed: " + manifest_path.string() + ": " + manifest.error().message);
  }
  if (auto problem = validate_manifest(*manifest)) return Err(std::move(*problem));
  // For a developer mount the two folders differ: content comes from the mounted folder, while
  // install_dir stays the entry in the extensions folder, which is what the duplicate check
  // compares on the next refresh.
  return std::optional<InstalledExtension>(InstalledExtension{
      .manifest = std::move(manifest).value(),
      .content_dir = std::move(content_dir),
      .install_dir = path,
      .is_developer = mounted.has_value(),
  });
}

Result<FolderScan> scan_extensions_folder(const fs::path& root, const KeptEntries& kept) {
  QEL_TRY(Listing listing, list_root(root));
  FolderScan scan;
  // A listing cut short is recorded against the root itself, and the entries already read are
  // still scanned.
  if (listing.entry_error) scan.left_out.push_back({root, std::move(*listing.entry_error)});
  for (const fs::path& path : listing.entries) {
    auto extension = scan_entry(path);
    if (!extension.ok()) {
      scan.left_out.push_back({path, std::move(extension).error().message});
      continue;
    }
    if (!*extension) continue;
    std::string id = (*extension)->manifest.id;
    // Say folders "a" and "b" both carry the id "notes". With no kept entry, "a" is installed
    // first and "b" is left out. If kept names "b" for "notes", "b" takes over the slot when its
    // turn comes and "a" is recorded as left out, so a newly added folder does not displace the
    // installed one.
    if (auto found = scan.installed.find(id); found != scan.installed.end()) {
      // The entry that already held the id keeps it, even when another sorts before it.
      auto held = kept.find(id);
      if (held != kept.end() && held->second == path && found->second.install_dir != path) {
        scan.left_out.push_back({found->second.install_dir, duplicate_text(id)});
        found->second = std::move(**extension);
      } else {
        scan.left_out.push_back({path, duplicate_text(id)});
      }
      continue;
    }
    scan.installed.emplace(std::move(id), std::move(**extension));
  }
  return scan;
}

Result<InstalledSet> scan_installed_extensions(const fs::path& root, const KeptEntries& kept) {
  QEL_TRY(FolderScan scan, scan_extensions_folder(root, kept));
  for (const LeftOutEntry& left : scan.left_out) {
    log::error(kRefresh, "extension entry left out", {{"entry", left.entry.string()}, {"error", left.error}});
  }
  return std::move(scan.installed);
}

Status refresh_installed_extensions(app::ExtensionManagerState& manager) {
  fs::path root;
  KeptEntries kept;
  {
    // The guard ends with this block, so the disk scan runs without it and the write guard is not
    // asked for while the read guard is still held.
    auto guard = manager.read();
    if (!guard.ok()) return Err(lock_failed(guard.error()));
    if (!(*guard)->root_dir) return Err("extension manager root is not initialized");
    root = *(*guard)->root_dir;
    for (const auto& [id, installed] : (*guard)->installed) kept.emplace(id, installed.install_dir);
  }
  log::info(kRefresh, "refreshing extensions", {{"root_dir", root.string()}});
  auto scanned = scan_installed_extensions(root, kept);
  // The installed set has not been changed yet, so a failed scan leaves the previous one in use.
  if (!scanned.ok()) {
    log::error(kRefresh, "extension discovery failed during refresh",
               {{"root_dir", root.string()}, {"error", scanned.error().message}});
    return Err(std::move(scanned).error());
  }
  std::vector<std::string> ids;
  for (const auto& [id, _] : *scanned) ids.push_back(id);
  log::info(kRefresh, "extension refresh discovered entries",
            {{"root_dir", root.string()}, {"discovered_ids", fmt::format("{}", ids)}});
  touch_installed_set(footprint::Access::Write);
  auto guard = manager.write();
  if (!guard.ok()) return Err(lock_failed(guard.error()));
  (*guard)->installed = std::move(scanned).value();
  return Ok();
}

// Problems with the path or with reading the manifest end the check at once, since the later steps
// need both. After that, schema, entry file and native asset problems are gathered together, so
// one report can hold several.
ValidationReport validate_extension_dir(std::string_view path_text) {
  ValidationReport report;
  const std::string shown(path_text);
  const fs::path path(shown);
  auto finish = [&]() {
    // Validity follows from the error list alone, and every way out passes through here, so the
    // two cannot disagree.
    report.valid = report.errors.empty();
    log::info(kValidation, "extension validation completed",
              {{"path", shown}, {"valid", report.valid}, {"errors", fmt::format("{}", report.errors)}});
    return report;
  };
  auto fail = [&](std::string_view event, std::vector<log::Field> fields, std::string error) {
    log::info(kValidation, event, fields);
    report.errors.push_back(std::move(error));
    return finish();
  };

  log::info(kValidation, "validating extension path", {{"path", shown}});
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    return fail("extension validation path does not exist", {{"path", shown}}, "path does not exist: " + shown);
  }
  if (!fs::is_directory(status)) {
    return fail("extension validation path is not a directory", {{"path", shown}}, "path is not a directory: " + shown);
  }
  const fs::path manifest_path = path / "extension.json";
  log::info(kValidation, "checking extension manifest", {{"manifest_path", manifest_path.string()}});
  if (!fs::exists(manifest_path, ec)) {
    return fail("extension manifest is missing", {{"manifest_path", manifest_path.string()}}, "missing extension.json");
  }
  auto text = read_utf8_file(manifest_path);
  if (!text.ok()) {
    return fail("extension manifest read failed",
                {{"manifest_path", manifest_path.string()}, {"error", text.error().message}},
                "could not read extension.json: " + text.error().message);
  }
  auto manifest = read_manifest(*text);
  if (!manifest.ok()) {
    return fail("extension manifest JSON parsing failed",
                {{"manifest_path", manifest_path.string()}, {"error", manifest.error().message}},
                "invalid extension.json: " + manifest.error().message);
  }
  const ExtensionManifest& m = *manifest;
  log::info(kValidation, "parsed extension manifest",
            {{"id", m.id}, {"entry", m.entry}, {"native_binary_count", m.native ? m.native->binaries.size() : 0}});
  if (auto problem = validate_manifest(m)) {
    log::info(kValidation, "extension manifest schema validation failed", {{"id", m.id}, {"error", *problem}});
    report.errors.push_back(std::move(*problem));
  }
  const fs::path entry_path = path / m.entry;
  std::vector<log::Field> entry_fields{{"id", m.id}, {"entry", m.entry}, {"entry_path", entry_path.string()}};
  // The file system reads a name only up to its first NUL: such a name names no file at all.
  const bool nameable = m.entry.find('\0') == std::string::npos;
  if (!nameable || !fs::exists(entry_path, ec)) {
    log::info(kValidation, "extension entry file is missing", entry_fields);
    report.errors.push_back("entry file '" + m.entry + "' does not exist");
  } else {
    log::info(kValidation, "extension entry file exists", entry_fields);
  }
  for (std::string& problem : native::validate_native_assets(path, m)) report.errors.push_back(std::move(problem));
  return finish();
}

Result<std::vector<ExtensionInfo>> list_extension_infos(app::ExtensionManagerState& manager) {
  std::vector<ExtensionInfo> infos;
  touch_installed_set(footprint::Access::Read);
  {
    auto guard = manager.read();
    if (!guard.ok()) return Err(lock_failed(guard.error()));
    for (const auto& [_, installed] : (*guard)->installed) infos.push_back(ExtensionInfo::from_installed(installed));
  }
  // Names need not be unique; the stable sort leaves equal names in the order of the installed
  // set.
  std::stable_sort(infos.begin(), infos.end(),
                   [](const ExtensionInfo& a, const ExtensionInfo& b) { return a.name < b.name; });
  return infos;
}

Result<ExtensionInfo> get_extension_info(app::ExtensionManagerState& manager, std::string_view extension_id) {
  touch_installed(extension_id, footprint::Access::Read);
  auto guard = manager.read();
  if (!guard.ok()) return Err(lock_failed(guard.error()));
  const InstalledSet& installed = (*guard)->installed;
  auto it = installed.find(std::string(extension_id));
  if (it == installed.end()) return Err("extension not found: " + std::string(extension_id));
  return ExtensionInfo::from_installed(it->second);
}

Result<std::string> get_extension_base_url(app::ExtensionManagerState& manager) {
  auto guard = manager.read();
  if (!guard.ok()) return Err(lock_failed(guard.error()));
  if (!(*guard)->base_url) return Err("extension server is not running");
  // The text is copied into the result while the guard is still held, so the caller can use it
  // after the lock is gone.
  return *(*guard)->base_url;
}

}  // namespace qel::extensions::commands::management
