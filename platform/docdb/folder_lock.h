// An exclusive lock on a database folder, so that one process at a time has the store open.
//
//   auto lock = FolderLock::acquire(folder);   // error "... already in use by another process"
//   ...                                        // the store is ours while `lock` lives
//
// Rules: the lock is advisory (a lock file, kLockFileName, inside the folder), so it binds the
// programs that take it: every opener of a store does. It is released when the holder is
// destroyed or its process ends, however it ends (a crash or a kill leaves no stale lock), and it
// is not inherited by child processes. Two acquisitions in one process conflict as well; within a
// process the store is shared instead (Database::open). This file's implementation is the POSIX
// one (flock); another system supplies its own folder_lock.cpp.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

namespace qel::docdb {

inline constexpr const char* kLockFileName = "docdb.lock";

class FolderLock {
 public:
  // Takes the lock on `folder` (which must exist), without waiting.
  static Result<FolderLock> acquire(const std::filesystem::path& folder);

  // A text naming the folder itself (not the path used to reach it), equal for two paths that
  // reach the same folder.
  static Result<std::string> identity(const std::filesystem::path& folder);

  FolderLock() = default;
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

  bool held() const { return fd_ >= 0; }

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  void release();
  int fd_ = -1;
};

}  // namespace qel::docdb
