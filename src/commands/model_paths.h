// Where model and projector (mmproj) files lie inside the models folder.
//
// Files fetched from the model hub are kept in one folder per hub repository ("owner--repo").
// Every file reference is reduced to its plain name components before it is joined to the models
// folder, so no reference (absolute, with a drive or root prefix, or with "..") leaves it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/url.h"

namespace qel::commands::set_model_command {

namespace fs = std::filesystem;

// Host name of the public model hub.
inline constexpr std::string_view kModelHubHost = "huggingface.co";

// Labels of the missing-file error.
inline constexpr std::string_view kNonExistentPath = "non_existent_path";
inline constexpr std::string_view kNonExistentMmprojPath = "non_existent_mmproj_path";
// Label of the error for a path that names something other than a regular file.
inline constexpr std::string_view kNotARegularFile = "not_a_regular_file";
// Label of the error for a file that could not be opened because no descriptor was left (EMFILE,
// ENFILE): the file itself may be fine.
inline constexpr std::string_view kTooManyOpenFiles = "too_many_open_files";

// `text` with " * / : < > ? \ | replaced by "_"; "model" when empty. "." and ".." also become
// "model" so that a piece never names a folder outside the one it is joined to.
std::string sanitize_path_component(std::string_view text);

// (owner, repository), sanitised, of a hub URL (the public hub, or the one QEL_MODEL_HUB_URL
// names); none for other URLs.
std::optional<std::pair<std::string, std::string>> hub_repo_parts(const url::Url& url);
// "owner--repository" of a hub URL.
std::optional<std::string> hub_repo_folder_name(const url::Url& url);

// The plain name components of `reference` ("/" and "\" both separate), without a drive, root,
// "." or ".." component.
fs::path normalised_reference(std::string_view reference);
// True when `reference` joined to a folder would leave it (absolute, drive or root prefix, "..").
bool leaves_folder(std::string_view reference);

fs::path local_path_for_model_url(const fs::path& models_dir, const url::Url& url, std::string_view reference);
std::string strip_repo_folder_prefix(const url::Url& url, std::string_view reference);
// The paths a reference may lie at, in the order they are looked at: the repository-folder path,
// models/repository/reference, models/reference.
std::vector<fs::path> model_file_candidates(const fs::path& models_dir, const url::Url& url, std::string_view reference);
// The first existing of: the repository-folder path, models/repository/reference, models/reference;
// the first one when none exists.
fs::path resolve_model_file_path(const fs::path& models_dir, const url::Url& url, std::string_view reference);

// Whether the file system gives metadata for `p` (links followed); errors count as absence.
bool path_exists(const fs::path& p);

// {"error_type": label, "path": text, "status": "error"}.
json::Value missing_file_error(std::string_view label, const fs::path& p);
// Nothing when `p` exists, else the missing-file error.
std::optional<json::Value> require_existing_path(const fs::path& p, std::string_view label);
// Nothing when `p` is a regular file (links followed), else {"error_type": "not_a_regular_file",
// "message": "{path}: {reason}", "path": text, "status": "error"}, the reason "not a regular file"
// for a FIFO, a device or a socket, the system's ("Is a directory", "Permission denied") else; with no
// descriptor left to open it, the same fields labelled "too_many_open_files". The
// path is opened without blocking and checked on the descriptor, as every file named from outside
// is read (common/files.h); nothing of the file is read.
std::optional<json::Value> require_regular_file(const fs::path& p);

struct ModelPaths {
  fs::path model;
  std::optional<fs::path> mmproj;
};
// Paths of a model and its projector; a missing file (or a reference that would leave the models
// folder when no URL is given) is the missing-file error, the model checked first.
std::variant<ModelPaths, json::Value> resolve_model_and_mmproj_paths(const fs::path& models_dir,
                                                                     const std::optional<url::Url>& url,
                                                                     std::string_view model_reference,
                                                                     const std::optional<std::string>& mmproj_reference);

// (URL, local output path) of the model and, when its URL can be derived, of the projector.
std::vector<std::pair<url::Url, fs::path>> model_and_mmproj_output_paths(
    const fs::path& models_dir, const url::Url& url, std::string_view model_reference,
    const std::optional<std::string>& mmproj_reference);

}  // namespace qel::commands::set_model_command
