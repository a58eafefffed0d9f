// The one way the program names the temporary files and folders it writes, and the start's
// clearing of those a killed process left.
//
// Every temporary file or folder is named `.{name}.tmp-{pid}-{n}`: hidden, `name` telling what it
// is for (the final file's name for a replacement, "extension-install" for an install's staging
// folder …), `pid` the writing process and `n` a counter of that process. A name of this form
// whose writer no longer runs is what a kill left: nobody will finish it or remove it, so the
// start removes it (a file, or a folder with all it holds). A name whose writer runs is left
// alone, and so is everything named otherwise (a resumable download's `.QelTarvelDownload` keeps
// its bytes on purpose). A test walks the sources and fails on a temporary name made any other way.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qel::files {

// A new name `.{name}.tmp-{pid}-{n}` (no other thread or process of this program picks the same).
std::string temporary_name(std::string_view name);

// `temporary_name` of the file name of `target`, in the folder of `target`.
std::filesystem::path temporary_beside(const std::filesystem::path& target);

// Makes a new folder `folder/.{name}.tmp-{pid}-{n}` (mode 0700), which did not exist before.
// Errors carry the system's reason alone.
Result<std::filesystem::path> make_temporary_folder(const std::filesystem::path& folder, std::string_view name);

// The writer's process id of a name of the form above; none for any other name.
std::optional<pid_t> temporary_writer(std::string_view file_name);

// The purpose part (`name`) of a name of the form above; none for any other name.
std::optional<std::string> temporary_purpose(std::string_view file_name);

// Whether the process `pid` may still be writing: it runs (or runs under another user). This
// process's own id counts as not running: the start calls the clearing before it writes anything,
// so such a name is an earlier process's under a reused id.
bool writer_runs(pid_t pid);

struct ClearOptions {
  // How deep to walk: 0 looks at the folder's own entries only, 1 also at those of the folders in
  // it, and so on; below 0 without a bound. Links are never followed.
  int max_depth = -1;
  // Which purposes are cleared (for a folder the program shares with others, such as the system's
  // temporary folder); every purpose when unset.
  std::function<bool(std::string_view purpose)> purpose{};
  // Whether to walk into a folder that is no temporary (left out: a store of the user's own files,
  // whose names the program does not choose); every folder when unset.
  std::function<bool(const std::filesystem::path&)> descend{};
  // Set when the clearing runs while this process may itself be writing such temporaries (not at
  // the start): its own id then counts as running.
  bool while_writing = false;
  // A temporary that must stay although its writer is gone (it holds what a failure kept for the
  // user): it is logged, and neither removed nor walked.
  std::function<bool(const std::filesystem::path&)> keep{};
  // Only files are removed: a folder of that form is left whole (for a folder that is the user's,
  // where the program writes only files of its own).
  bool files_only = false;
};

// Removes under `folder` every temporary of the form above whose writer no longer runs, each with
// a WARN line naming it; answers what was removed. Entries that cannot be read are passed over.
std::vector<std::filesystem::path> clear_killed_temporaries(const std::filesystem::path& folder,
                                                            const ClearOptions& options = {});

}  // namespace qel::files
