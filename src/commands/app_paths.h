// The application-data folder as commands see it, and the rule that keeps folders named by the
// interface inside it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/shell/call.h"

namespace qel::commands {

// The application-data folder of the running application.
Result<std::filesystem::path> app_data_dir(const shell::AppHandle& app);

// `base` joined with `relative_or_absolute`, once the text holds no NUL and its canonical form (symbolic links resolved
// as far as the path exists) lies strictly inside the canonical `base`; else an error naming it ("Folder is outside the
// application-data folder: …", or kDataFolderItself and the path for `base` itself).
Result<std::filesystem::path> confined_folder(const std::filesystem::path& base, std::string_view relative_or_absolute);
// The same check; the canonical form itself, without a trailing separator: one path for every
// spelling of one folder or file ("dlp", "./dlp", "dlp/", an absolute name, a link standing in the way).
Result<std::filesystem::path> resolved_data_path(const std::filesystem::path& base,
                                                 std::string_view relative_or_absolute);
inline constexpr std::string_view kDataFolderItself = "Folder is the application-data folder itself: ";

// The rule for a folder that the interface names inside the application-data folder
// (`persistFolder`): a name that is not empty, holds no control character and, lexically (a
// relative name) and then with the links standing in the way resolved, names a folder strictly
// inside `base`; an absolute name is taken as it stands, under the same rule. `base` joined with it, or
// the error that says which of these the name breaks.
Result<std::filesystem::path> named_data_folder(const std::filesystem::path& base, std::string_view name);

// The application's own stores in `base`: the database folders, the secrets key, the installed
// extensions with the user's approvals of their native code, and the dashboard artifacts.
std::vector<std::filesystem::path> own_stores(const std::filesystem::path& base);

// An error when `folder` is, holds or lies inside one of the stores of `base`; the error is
// `refusal` followed by the folder.
Status refuse_own_stores(const std::filesystem::path& base, const std::filesystem::path& folder,
                         std::string_view refusal = "Folder holds the application's own data and is not deleted: ");

// The path's text with bytes that are not UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

}  // namespace qel::commands
