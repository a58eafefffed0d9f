// The extension commands on the connected dashboard: files in the extension's own folder of a
// workspace (upload, list, read, download link, delete), e-mail through the dashboard, and the file
// dialog. An extension sees its folder as "/extension"; the workspace keeps it under
// "/extensions/<extension id>". Every dashboard request carries the signed-in user's token as its
// "authorization" entry; each call takes the dashboard client holder's lock for that one call.
//
// Confinement: a file named by id, and an upload's parent folder, must lie under the caller's
// folder; an upload reads a local file only when the user picked it in this extension's file
// dialog during this run, or when it lies inside the extension's own folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/repeated_keys.h"
#include "common/result.h"
#include "src/dashboard_commands/client_holder.h"
#include "src/extensions/commands/invoke.h"

namespace qel::extensions::commands::filesystem {

// ---- Paths and arguments

// The value trimmed, or "{field} is required" when nothing is left.
Result<std::string> require_text(std::string_view value, std::string_view field);
// The value trimmed, or none when absent or blank.
std::optional<std::string> non_blank(const std::optional<std::string>& value);
// The token trimmed, or "Dashboard session token is unavailable; log in again before {command}
// can sync workspace files."
Result<std::string> require_session_token(const std::optional<std::string>& token, std::string_view command);

struct PathSegments {
  std::vector<std::string> segments;  // "extensions", the extension id, then the path's own segments
  std::string file_name;              // the last segment
};
// Checks a visible path ("/extension/a/b.txt") and splits it; a blank path with a file name stands
// for "/extension/<file name>", and "/extension/" alone takes the file name as its one segment.
Result<PathSegments> resolve_extension_path_segments(std::string_view extension_id, std::string_view path,
                                                     const std::optional<std::string>& file_name);
// "/extension/a/b.txt" of extension notes: "/extensions/notes/a/b.txt".
Result<std::string> normalize_extension_path(std::string_view extension_id, std::string_view path);
// A listing path: "/extension" is the whole folder ("/extensions/<id>"), anything else a file path.
Result<std::string> resolve_list_prefix(std::string_view extension_id, std::string_view path);
// The name of a file: `filename` when present, else the last non-blank segment of `path` (with
// backslashes taken as "/"), trimmed.
std::optional<std::string> filename_or_path_name(std::optional<std::string> filename,
                                                 const std::optional<std::string>& path);

// ---- Commands

// One file command's inputs as the dispatcher hands them over.
struct FileCommand {
  app::DashboardClientHolderState& dashboard;
  const std::string& extension_id;
  const json::Value& args;
  const std::optional<std::string>& token;
  // Keys the call's text repeated inside `args`; none when none did.
  const json::RepeatedKeys* repeats = nullptr;
};

Result<json::Value> filesystem_get_download_link_file(const FileCommand& c);
Result<json::Value> filesystem_get_file(const FileCommand& c);
Result<json::Value> filesystem_list_dir(const FileCommand& c);
Result<json::Value> filesystem_delete_file(const FileCommand& c);
// Uploads text, Base64 bytes or a local file in chunks of at most 8 MiB, with progress events
// "extension-filesystem-upload-progress" through the host. `content_dir`: the extension's folder.
Result<json::Value> filesystem_upload_file(const FileCommand& c, const dispatch::Host& host,
                                           const std::filesystem::path& content_dir);

// The bytes of one upload chunk.
inline constexpr size_t kUploadChunkBytes = 8 * 1024 * 1024;
// The largest file filesystem_get_file reads.
inline constexpr uint64_t kMaxFileReadBytes = 64ull * 1024 * 1024;

Result<json::Value> send_email(app::DashboardClientHolderState& dashboard, const json::Value& args,
                               const std::optional<std::string>& token, const json::RepeatedKeys* repeats = nullptr);

// Opens the file dialog ("multiple", "filters" of {name, extensions}); answers a path, an array of
// paths or null. The paths are remembered as picked by this extension for the rest of the run.
Result<json::Value> open_file_dialog(const dispatch::Host& host, const std::string& extension_id,
                                     const json::Value& args);
// Whether the extension's dialog gave this path during this run.
bool picked_in_dialog(const std::string& extension_id, const std::filesystem::path& path);

}  // namespace qel::extensions::commands::filesystem
