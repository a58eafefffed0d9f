// Keeps two runs on one toolchain directory apart: an in-process lock per lock file, then an
// exclusive flock on the lock file (close-on-exec) against other processes. Neither layer waits.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/runtime/process.h"
#include "qel-model-server/src/error.h"

namespace qel::model_server {

enum class FileLockResult { Acquired, NotAcquired };
// flock(LOCK_EX | LOCK_NB) on an open file.
Result<FileLockResult, IoError> try_lock_file_exclusive(int fd);

class DirectoryLockGuard {
 public:
  DirectoryLockGuard(DirectoryLockGuard&&) noexcept = default;
  DirectoryLockGuard& operator=(DirectoryLockGuard&&) noexcept = default;
  // Closes the file (releasing the flock), then releases the in-process lock.
  ~DirectoryLockGuard();

  struct Entry;

 private:
  friend MsResult<DirectoryLockGuard> acquire_directory_lock(const std::filesystem::path&, std::string_view);
  DirectoryLockGuard(rt::UniqueFd fd, std::shared_ptr<Entry> entry) : fd_(std::move(fd)), entry_(std::move(entry)) {}
  rt::UniqueFd fd_;
  std::shared_ptr<Entry> entry_;
};

// Locks <root_dir>/<toolchain_name>.lock.
MsResult<DirectoryLockGuard> acquire_directory_lock(const std::filesystem::path& root_dir,
                                                    std::string_view toolchain_name);

}  // namespace qel::model_server
