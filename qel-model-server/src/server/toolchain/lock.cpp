/*
 * Claims a toolchain folder in two steps: first a flag in a process-wide table keyed by lock path,
 * then a flock on the file itself. The returned guard owns both and gives them up on destruction.
 * A claim that fails halfway undoes the flag before it returns.
 */
#include "qel-model-server/src/server/toolchain/lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <map>
#include <mutex>

namespace qel::model_server {

namespace fs = std::filesystem;

struct DirectoryLockGuard::Entry {
  std::mutex m;  // guards `held`
  bool held = false;
};

namespace {

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
// Allocated once and not freed, so the table outlives static destruction. Entries stay in it after
// release and are reused.
std::map<fs::path, std::shared_ptr<DirectoryLockGuard::Entry>>& registry() {
  static auto* r = new std::map<fs::path, std::shared_ptr<DirectoryLockGuard::Entry>>();
  return *r;
}

void release_entry(DirectoryLockGuard::Entry& e) {
  std::lock_guard lk(e.m);
  e.held = false;
}

}  // namespace

Result<FileLockResult, IoError> try_lock_file_exclusive(int fd) {
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return FileLockResult::Acquired;
  if (errno == EWOULDBLOCK) return FileLockResult::NotAcquired;
  return Err(IoError::from_errno(errno));
}

DirectoryLockGuard::~DirectoryLockGuard() {
  // Closing first matters: with the flag cleared first, another thread could pass it, meet this
  // flock and blame another process. A moved-from guard has no entry and releases nothing.
  fd_.reset();
  if (entry_) release_entry(*entry_);
}

MsResult<DirectoryLockGuard> acquire_directory_lock(const fs::path& root_dir, std::string_view toolchain_name) {
  const fs::path lock_path = root_dir / (std::string(toolchain_name) + ".lock");
  std::shared_ptr<DirectoryLockGuard::Entry> entry;
  {
    std::lock_guard lk(registry_mutex());
    auto& slot = registry()[lock_path];
    if (!slot) slot = std::make_shared<DirectoryLockGuard::Entry>();
    entry = slot;
    std::lock_guard ek(entry->m);
    if (entry->held) {
      return Err(ModelServerError::file_system(
          "tool-chain dir is already being modified by another thread", lock_path,
          IoError::make(IoKind::Other, "try_lock failed because the operation would block")));
    }
    // From here on each failing exit must call release_entry, or the path stays blocked for this
    // process.
    entry->held = true;
  }
  rt::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    // errno is read before any further call can change it.
    IoError e = IoError::from_errno(errno);
    release_entry(*entry);
    return Err(ModelServerError::file_system("open lock file", lock_path, e));
  }
  auto locked = try_lock_file_exclusive(fd.get());
  if (!locked || *locked == FileLockResult::NotAcquired) {
    fd.reset();
    release_entry(*entry);
    if (locked) {
      return Err(ModelServerError::file_system("tool-chain dir is already being modified by another *process*",
                                               lock_path, IoError::from_errno(EWOULDBLOCK)));
    }
    return Err(ModelServerError::file_system("acquire directory lock", lock_path, locked.error()));
  }
  return DirectoryLockGuard(std::move(fd), std::move(entry));
}

}  // namespace qel::model_server
