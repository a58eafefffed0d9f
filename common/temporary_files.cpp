/*
 * Builds names that carry their writer's process id, and later walks a folder to remove the
 * entries whose writer is gone. One parser, parts_of, reads such names back for the query
 * functions and for the clearing, so it must stay in step with temporary_name. The clearing takes
 * a name through the parser, the caller's filters, the process check and the keep hook before it
 * deletes anything. The counter behind the names is the one piece of mutable state shared between
 * calls.
 */
#include "common/temporary_files.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/log.h"

namespace qel::files {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "qel_tarvel::temporary_files";
constexpr std::string_view kMark = ".tmp-";

// The parts of `.{name}.tmp-{pid}-{n}`; none for any other name.
struct Parts {
  // A view into the name given to parts_of, valid only while that name lives; temporary_purpose
  // copies it for this reason.
  std::string_view purpose;
  pid_t pid = 0;
};

std::optional<pid_t> whole_number(std::string_view digits) {
  // Nine digits give at most 999999999, which fits a 32-bit pid_t, so the sum below cannot
  // overflow.
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  pid_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::optional<Parts> parts_of(std::string_view name) {
  if (name.size() < 2 || name[0] != '.') return std::nullopt;
  // The last mark counts, so a purpose may contain the mark itself: ".a.tmp-1-2.tmp-30-4" has the
  // purpose "a.tmp-1-2" and the pid 30.
  const size_t mark = name.rfind(kMark);
  if (mark == std::string_view::npos || mark < 2) return std::nullopt;  // a purpose of at least one byte
  std::string_view rest = name.substr(mark + kMark.size());
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto pid = whole_number(rest.substr(0, dash));
  if (!pid || !whole_number(rest.substr(dash + 1)) || rest.substr(dash + 1).size() > 19) return std::nullopt;
  // Drops the leading dot: in ".data.tmp-42-7" the mark is at 5, so four bytes from 1 give "data",
  // with pid 42.
  return Parts{name.substr(1, mark - 1), *pid};
}

}  // namespace

std::string temporary_name(std::string_view name) {
  // Shared by all threads; the atomic increment gives each call its own number, and the pid keeps
  // processes apart.
  static std::atomic<std::uint64_t> counter{0};
  return "." + std::string(name) + std::string(kMark) + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1));
}

fs::path temporary_beside(const fs::path& target) {
  return target.parent_path() / temporary_name(target.filename().string());
}

Result<fs::path> make_temporary_folder(const fs::path& folder, std::string_view name) {
  for (;;) {
    fs::path made = folder / temporary_name(name);
    // mkdir fails if the name exists, so success proves that this call made the folder. Only
    // EEXIST leads to another try, under the next counter value.
    if (::mkdir(made.c_str(), 0700) == 0) return made;
    if (errno != EEXIST) return Err(std::string(std::strerror(errno)));
  }
}

std::optional<pid_t> temporary_writer(std::string_view file_name) {
  auto parts = parts_of(file_name);
  if (!parts) return std::nullopt;
  return parts->pid;
}

std::optional<std::string> temporary_purpose(std::string_view file_name) {
  auto parts = parts_of(file_name);
  if (!parts) return std::nullopt;
  return std::string(parts->purpose);
}

bool writer_runs(pid_t pid) {
  if (pid <= 0) return false;
  if (pid == ::getpid()) return false;
  // Signal 0 delivers nothing and only checks that the process exists; EPERM means it exists but
  // may not be signalled. Ids of 0 or below are refused earlier because kill would address process
  // groups.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::vector<fs::path> clear_killed_temporaries(const fs::path& folder, const ClearOptions& options) {
  std::vector<fs::path> removed;
  std::error_code ec;
  // If the folder cannot be opened, ec is set and the loop is skipped, giving an empty answer. A
  // failed increment ends the walk but keeps what was removed so far.
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    std::error_code entry_ec;
    // Looks at a link itself, so a link to a folder is not taken for a folder and only the link
    // can be removed.
    const fs::file_status status = it->symlink_status(entry_ec);
    if (entry_ec) continue;
    const bool is_folder = fs::is_directory(status);
    // With max_depth 1, a folder at depth 0 is entered, while one at depth 1 is examined but not
    // entered.
    const bool deep_enough = options.max_depth >= 0 && it.depth() >= options.max_depth;
    if (!is_folder || deep_enough) it.disable_recursion_pending();
    const std::string name = path.filename().string();
    auto parts = parts_of(name);
    if (!parts) {
      if (is_folder && options.descend && !options.descend(path)) it.disable_recursion_pending();
      continue;
    }
    // Set before the filters, so a matching folder is not walked whether it is kept, skipped or
    // removed.
    it.disable_recursion_pending();
    if (options.files_only && !fs::is_regular_file(status)) continue;
    if (options.purpose && !options.purpose(parts->purpose)) continue;
    // writer_runs answers false for this process's own id, so while_writing has to add that case
    // back.
    if (writer_runs(parts->pid) || (options.while_writing && parts->pid == ::getpid())) {
      continue;  // another process's work in progress
    }
    if (options.keep && options.keep(path)) {
      QEL_WARN(kTarget, "Kept {}, left by process {} that no longer runs: it holds what a failed step kept",
               path.string(), parts->pid);
      continue;
    }
    // Kept apart from ec, which the loop tests, so one failed removal does not end the walk.
    std::error_code remove_ec;
    if (is_folder) {
      fs::remove_all(path, remove_ec);
    } else {
      fs::remove(path, remove_ec);
    }
    if (remove_ec) {
      QEL_WARN(kTarget, "Could not remove {}, left by process {} that no longer runs: {}", path.string(), parts->pid,
               remove_ec.message());
      continue;
    }
    QEL_WARN(kTarget, "Removed {}, left by process {} that no longer runs", path.string(), parts->pid);
    removed.push_back(path);
  }
  return removed;
}

}  // namespace qel::files
