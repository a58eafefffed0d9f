// POSIX implementation of the folder lock: flock() on a lock file opened with O_CLOEXEC. flock
// locks belong to the open file, so they also conflict within one process and vanish with the
// last descriptor, which the kernel closes when the process dies.
#include "platform/docdb/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace qel::docdb {

Result<FolderLock> FolderLock::acquire(const std::filesystem::path& folder) {
  const auto file = folder / kLockFileName;
  int fd;
  do {
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return Err("Cannot open the lock file " + file.string() + " of the database folder: " + std::strerror(errno));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK)
      return Err("The database folder " + folder.string() + " is already in use by another process", "in_use");
    return Err("Cannot lock the database folder " + folder.string() + ": " + std::strerror(err));
  }
  return FolderLock(fd);
}

Result<std::string> FolderLock::identity(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0)
    return Err("Cannot read the database folder " + folder.string() + ": " + std::strerror(errno));
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FolderLock::~FolderLock() { release(); }

void FolderLock::release() {
  if (fd_ < 0) return;
  ::close(fd_);  // drops the lock
  fd_ = -1;
}

}  // namespace qel::docdb
