// The user's approval of an extension's native code, and the one-at-a-time rule of installs and
// uninstalls of one id.
//
// Native code runs only with an approval that matches what is installed now. A developer install
// approves its source folder; an install the user asks for from a dashboard offer approves the
// payload's digest. Approvals are files in `extension_approvals`, beside the `extensions` folder
// (outside it, so nothing an extension package carries can stand in for one), one per id. A
// dashboard install records the digest of what it placed in the folder itself
// (`.qel-payload-sha256`, written by the install, never taken from the payload): an install the
// dashboard synchronisation makes on its own approves nothing, so code it swaps in does not match
// an earlier approval.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.h"
#include "src/extensions/extension_manager.h"

namespace qel::extensions::commands {

// Who asked for an install or an uninstall: the user through a command, or the dashboard
// synchronisation on its own.
enum class RequestedBy { User, DashboardSync };

inline constexpr std::string_view kPayloadDigestMarker = ".qel-payload-sha256";

// "native code of extension '<id>' was not approved by the user".
std::string not_approved_text(std::string_view extension_id);

// The approvals folder of an `extensions` folder: `extension_approvals` beside it.
std::filesystem::path approvals_dir(const std::filesystem::path& extensions_root);

// Replace the id's approval. Errors: "failed to record native code approval: …".
Status approve_developer_folder(const std::filesystem::path& extensions_root, std::string_view extension_id,
                                const std::filesystem::path& canonical_folder);
Status approve_payload_digest(const std::filesystem::path& extensions_root, std::string_view extension_id,
                              std::string_view digest);
// Drops the id's approval; none there is fine. Errors: "failed to remove native code approval: …".
Status withdraw_approval(const std::filesystem::path& extensions_root, std::string_view extension_id);

// True when the id's approval names what is installed: the developer mount's source folder, or
// the digest recorded in the installed folder by its dashboard install.
bool native_code_approved(const std::filesystem::path& extensions_root, const InstalledExtension& installed);

// Held for the whole of an install or uninstall of `extension_id`.
std::unique_lock<std::mutex> lock_extension_id(std::string_view extension_id);

}  // namespace qel::extensions::commands
