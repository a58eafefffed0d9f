#include "src/extensions/commands/native.h"

#include "src/extensions/installed_footprint.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.h"
#include "src/extensions/commands/install.h"
#include "src/extensions/commands/management.h"
#include "src/extensions/validation.h"

namespace qel::extensions::commands::native {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "extensions::validation";
constexpr std::string_view kUninstall = "extensions::uninstall";

struct Located {
  fs::path root;
  InstalledExtension installed;
};

// The `extensions` folder and a copy of the extension's record, taken under the read lock.
Result<Located> locate(app::ExtensionManagerState& manager, std::string_view extension_id, bool need_root) {
  touch_installed(extension_id, footprint::Access::Read);
  auto guard = manager.read();
  if (!guard.ok()) return Err("extension manager lock failed: " + guard.error().message);
  if (need_root && !(*guard)->root_dir) return Err("extension manager root is not initialized");
  auto it = (*guard)->installed.find(std::string(extension_id));
  if (it == (*guard)->installed.end()) return Err("extension not found: " + std::string(extension_id));
  return Located{(*guard)->root_dir.value_or(fs::path()), it->second};
}

}  // namespace

const ExtensionNativeBinary* find_native_binary(const std::vector<ExtensionNativeBinary>& binaries,
                                                std::string_view function) {
  for (const auto& binary : binaries) {
    bool lists = std::find(binary.functions.begin(), binary.functions.end(), function) != binary.functions.end();
    if (lists && applies_to_runtime(binary)) return &binary;
  }
  return nullptr;
}

std::vector<std::string> validate_native_assets(const fs::path& content_dir, const ExtensionManifest& manifest) {
  std::vector<std::string> problems;
  if (!manifest.native) {
    log::info(kTarget, "extension manifest has no native assets to validate", {{"id", manifest.id}});
    return problems;
  }
  const std::string target = runtime_target();
  for (const auto& binary : manifest.native->binaries) {
    bool matches = applies_to_runtime(binary);
    fs::path resolved = content_dir / binary.path;
    std::string targets = fmt::format("{}", binary.targets);
    log::info(kTarget, "checking extension native binary asset",
              {{"id", manifest.id},
               {"native_binary_id", binary.id},
               {"native_binary_path", binary.path},
               {"resolved_path", resolved.string()},
               {"targets", targets},
               {"runtime_target", target},
               {"runtime_os", kRuntimeOs},
               {"matches_runtime", matches}});
    if (!matches) {
      log::info(kTarget, "skipping native binary asset validation for non-runtime target",
                {{"id", manifest.id},
                 {"native_binary_id", binary.id},
                 {"targets", targets},
                 {"runtime_target", target},
                 {"runtime_os", kRuntimeOs}});
      continue;
    }
    std::vector<log::Field> fields{
        {"id", manifest.id}, {"native_binary_id", binary.id}, {"resolved_path", resolved.string()}};
    std::error_code ec;
    fs::file_status status = fs::status(resolved, ec);
    // A name holding a NUL names no file (the file system would read only its first part).
    if (ec || !fs::exists(status) || binary.path.find('\0') != std::string::npos) {
      log::info(kTarget, "extension native binary file is missing", fields);
      problems.push_back("native binary '" + binary.id + "' file does not exist at '" + binary.path + "'");
    } else if (!fs::is_regular_file(status)) {
      log::info(kTarget, "extension native binary path is not a file", fields);
      problems.push_back("native binary '" + binary.id + "' path is not a file: '" + binary.path + "'");
    } else {
      log::info(kTarget, "extension native binary file exists", fields);
    }
  }
  return problems;
}

Result<json::Value> invoke_extension_native(app::ExtensionManagerState& manager, std::string_view extension_id,
                                            std::string_view function, const json::Value& args,
                                            const NativeCallOptions& options) {
  QEL_TRY(Located found, locate(manager, extension_id, false));
  const ExtensionManifest& manifest = found.installed.manifest;
  const std::string id(extension_id);
  if (!manifest.has_permission(kNativeCodePermission)) {
    return Err("extension '" + id + "' does not have 'native_code' permission");
  }
  if (!manifest.native) return Err("native configuration is missing in extension manifest");
  const ExtensionNativeBinary* binary = find_native_binary(manifest.native->binaries, function);
  if (!binary) return Err("native function '" + std::string(function) + "' is not available for this platform");
  if (binary->protocol != kNativeProtocol) {
    return Err("unsupported native protocol '" + binary->protocol + "'; expected 'stdio-json-v1'");
  }
  if (found.root.empty() || !native_code_approved(found.root, found.installed)) return Err(not_approved_text(id));
  return invoke_native_binary(id, found.installed.content_dir, *binary, function, args, options);
}

Status stop_native_process_for_uninstall(app::ExtensionManagerState& manager, std::string_view extension_id,
                                         RequestedBy requested_by, const NativeCallOptions& options) {
  const std::string id(extension_id);
  auto one_at_a_time = lock_extension_id(id);
  QEL_TRY(Located found, locate(manager, id, true));
  const ExtensionManifest& manifest = found.installed.manifest;
  const ExtensionNativeBinary* stop = nullptr;
  if (manifest.has_permission(kNativeCodePermission) && manifest.native) {
    stop = find_native_binary(manifest.native->binaries, kStopServerFunction);
  }
  if (stop && !native_code_approved(found.root, found.installed)) {
    // Code the user never approved is not run, not even to stop it.
    log::info(kUninstall, "native stop skipped: native code not approved", {{"extension_id", id}});
    stop = nullptr;
  }
  if (stop) {
    auto stopped = invoke_native_binary(manifest.id, found.installed.content_dir, *stop, kStopServerFunction,
                                        json::Value{{"source", "uninstall_extension"}}, options);
    if (!stopped.ok()) {
      return Err("failed to stop native process before uninstall for extension '" + id +
                 "': " + stopped.error().message);
    }
  }
  if (auto removed = management::remove_installed_extension_dir(found.root, found.installed.install_dir, id);
      !removed.ok()) {
    // A removal that stopped part way may have left a folder that no longer holds the extension:
    // the set is made to match what is on disk, and the failure is answered.
    (void)management::refresh_installed_extensions(manager);
    return removed;
  }
  if (auto withdrawn = withdraw_approval(found.root, id); !withdrawn.ok()) {
    log::warn(kUninstall, "native code approval left behind",
              {{"extension_id", id}, {"error", withdrawn.error().message}});
  }
  log::info(kUninstall, "extension removed",
            {{"extension_id", id}, {"requested_by", requested_by == RequestedBy::User ? "user" : "dashboard_sync"}});
  return management::refresh_installed_extensions(manager);
}

}  // namespace qel::extensions::commands::native
