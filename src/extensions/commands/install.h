// Putting extensions into the `extensions` folder and taking them out: developer mounts, the
// install of an extension a dashboard offers, and the removal of an entry.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "common/result.h"
#include "src/extensions/commands/approvals.h"
#include "src/extensions/commands/arguments.h"
#include "src/extensions/extension_manager.h"
#include "src/extensions/info.h"

namespace qel::extensions::commands::management {

// Clears an entry before a developer install: nothing there is fine, a link is removed as a link
// ("failed to remove existing developer mount: …"), anything else with all it holds ("failed to
// replace existing extension: …").
Status remove_existing_install(const std::filesystem::path& target);

// Makes `target` a developer mount: the folder (parents made) holding `.qel-dev-source` with the
// canonical source path, no line end. Errors: "canonicalize developer source path failed: …",
// "failed to create developer extension mount directory: …", "failed to write developer extension
// source marker: …".
Status create_developer_mount(std::string_view source_path, const std::filesystem::path& target);

// At start, before the scan: removes from the `extensions` folder what killed installs left (named
// by common/temporary_files, of a process that no longer runs): the staging folders of dashboard
// installs with all they hold, except one that keeps an old install a failure could not put back,
// and the temporary source markers of developer installs (`..qel-dev-source.tmp-<pid>-<n>`); then
// an entry folder left empty, so that no entry stays behind that the listing leaves out and
// uninstall cannot find. Each removal is logged.
void clear_killed_developer_writes(const std::filesystem::path& root);

// Removes an extension's entry, which must lie directly in `root`: a link alone (its target is
// untouched), anything else with all it holds. Errors: "canonicalize root failed: …", "extension
// path has no parent", "canonicalize parent failed: …", "extension uninstall path traversal
// blocked", "read extension mount metadata failed: …", "failed to remove developer extension
// '<id>' at '<entry>': …", "canonicalize extension path failed: …", "failed to remove extension
// '<id>' at '<canonical entry>': …".
Status remove_installed_extension_dir(const std::filesystem::path& root, const std::filesystem::path& entry,
                                      std::string_view id);

// The command `install_developer_extension_from_path`: checks the folder, mounts it under its
// manifest id (replacing what is there), approves the folder's native code, rescans and answers
// the extension's description. Another entry of the folder holding an extension of the same id is
// refused before the folder changes. Errors: "source path is not a directory: …", "extension
// validation failed: …", the manifest's text, "extension manager root is not initialized",
// "duplicate extension id discovered: <id>", the mount helpers' texts, the approval's text, the
// rescan's text, "installed developer extension not found after refresh: <id>".
Result<ExtensionInfo> install_developer_extension(app::ExtensionManagerState& manager, std::string_view source_path);

struct DashboardInstallHooks {
  // The renames of the final placement (extension folder to `prepared-install`, and where the
  // folder system cannot exchange two folders: old install to `previous-install`, `prepared-install`
  // to the target, and back); tests make one fail.
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  // The exchange of `prepared-install` with the installed folder in one step (renameat2 with
  // RENAME_EXCHANGE), so that a page load or a scan always finds one whole install; tests make it
  // fail, or answer EINVAL as a folder system without it does.
  std::function<std::error_code(const std::filesystem::path& a, const std::filesystem::path& b)> exchange;
};

// Installs an extension a dashboard offers: downloads the payload (connect and stall time-outs,
// at most 512 MiB), matches it against the offer's digest, unpacks it into a staging folder
// (`.extension-install.tmp-<pid>-<n>` in the `extensions` folder), finds and checks the extension folder, removes any
// developer-mount marker it carries, records the digest in it, and swaps it in for the install of
// the same id in one exchange of the two folders (a page load meanwhile finds the old install or
// the new one, whole); a developer mount is never replaced. When the user asked, the payload's digest is
// approved for native code; the dashboard synchronisation approves nothing. Rescans and answers
// the new extension's description. Installs and uninstalls of one id run one at a time. Errors:
// "extension manager root is not initialized", "failed to create extension root directory: …",
// "payloadSha256 must be a 64-character hex SHA-256 digest", "failed to download dashboard
// extension payload: …", "dashboard extension payload download failed with status: 404 Not
// Found", "failed to read dashboard extension payload: …", "dashboard extension payload SHA-256
// mismatch: expected <digest>, got <digest>", "failed to create extension staging directory: …",
// "failed to create staged payload archive: …", "failed to write staged payload archive: …",
// "failed to create payload extraction directory: …", the extraction's texts, the root search's
// texts, "dashboard extension validation failed: …", the manifest's text, "dashboard extension
// manifest id mismatch: expected <id>, got <id>", "refusing to overwrite developer extension
// install: <id>", "duplicate extension id discovered: <id>" (another entry holds an extension of
// that id), "failed to prepare dashboard extension payload: …", the approval's text,
// "failed to prepare extension install directory: …", "failed to stage existing extension for
// replacement: …", "failed to install dashboard extension: …" (when the old install could not be
// put back either, the text names where it is kept), the rescan's text, "installed dashboard
// extension not found after refresh: <id>".
Result<ExtensionInfo> install_from_dashboard(app::ExtensionManagerState& manager,
                                             DashboardExtensionInstallRequest request, RequestedBy requested_by,
                                             const DashboardInstallHooks& hooks = {});

}  // namespace qel::extensions::commands::management
