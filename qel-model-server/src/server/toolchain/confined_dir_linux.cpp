// Linux: every name is opened relative to its folder's descriptor with openat2 and
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, so neither a link written earlier nor a ".." can take a
// path out of the destination; kernels without openat2 fall back to openat with O_NOFOLLOW, which is
// equivalent for the single plain names used here.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/runtime/process.h"
#include "qel-model-server/src/server/toolchain/confined_dir.h"

namespace qel::model_server {

struct ConfinedDir::Handle {
  rt::UniqueFd fd;
};
struct ConfinedFile::Handle {
  rt::UniqueFd fd;
};

namespace {

constexpr uint64_t kResolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

Unexpected<IoError> os_err(int err) { return Unexpected<IoError>{IoError::from_errno(err)}; }

// A name that could mean anything but one entry of the folder is a refusal, never a lookup.
bool plain(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// O_DIRECTORY reports a link as "not a directory"; it is a link all the same.
int link_as_eloop(int fd, int dir, const std::string& name) {
  if (fd >= 0 || errno != ENOTDIR) return fd;
  struct stat st {};
  errno = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
  return -1;
}

// A link as the name itself fails with ELOOP, like one on the way.
int open_beneath(int dir, const std::string& name, int flags, mode_t mode) {
  static std::atomic<bool> have_openat2{true};
  flags |= O_CLOEXEC | O_NOFOLLOW;
  if (have_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = kResolve;
    int fd = -1;
    // EAGAIN: a rename elsewhere raced the lookup; a few tries are enough.
    for (int tries = 0; tries < 16; ++tries) {
      fd = static_cast<int>(syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how));
      if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) break;
    }
    if (fd >= 0 || errno != ENOSYS) return link_as_eloop(fd, dir, name);
    have_openat2.store(false, std::memory_order_relaxed);
  }
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return link_as_eloop(fd, dir, name);
}

// Removes a file or link at `name`; a missing one is fine, a folder is left and reported.
IoResult clear_slot(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return os_err(errno);
  return {};
}

}  // namespace

ConfinedFile::ConfinedFile(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
ConfinedFile::ConfinedFile(ConfinedFile&&) noexcept = default;
ConfinedFile& ConfinedFile::operator=(ConfinedFile&&) noexcept = default;
ConfinedFile::~ConfinedFile() = default;

IoResult ConfinedFile::write_at(uint64_t offset, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::pwrite(h_->fd.get(), p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_err(errno);
    }
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

IoResult ConfinedFile::finish(uint64_t size, unsigned mode) {
  struct stat st {};
  if (::fstat(h_->fd.get(), &st) != 0) return os_err(errno);
  if (static_cast<uint64_t>(st.st_size) < size && ::ftruncate(h_->fd.get(), static_cast<off_t>(size)) != 0) {
    return os_err(errno);
  }
  if (::fchmod(h_->fd.get(), static_cast<mode_t>(mode)) != 0) return os_err(errno);
  if (::close(h_->fd.release()) != 0) return os_err(errno);
  return {};
}

ConfinedDir::ConfinedDir(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
ConfinedDir::ConfinedDir(ConfinedDir&&) noexcept = default;
ConfinedDir& ConfinedDir::operator=(ConfinedDir&&) noexcept = default;
ConfinedDir::~ConfinedDir() = default;

Result<ConfinedDir, IoError> ConfinedDir::open(const std::filesystem::path& root) {
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_err(errno);
  return ConfinedDir(std::make_unique<Handle>(Handle{rt::UniqueFd(fd)}));
}

Result<ConfinedDir, IoError> ConfinedDir::subdir(const std::vector<std::string>& names, bool create) const {
  rt::UniqueFd cur(::fcntl(h_->fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!cur.valid()) return os_err(errno);
  for (const auto& name : names) {
    if (!plain(name)) return os_err(EXDEV);
    int fd = open_beneath(cur.get(), name, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(cur.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return os_err(errno);
      fd = open_beneath(cur.get(), name, O_RDONLY | O_DIRECTORY, 0);
    }
    if (fd < 0) return os_err(errno);
    cur.reset(fd);
  }
  return ConfinedDir(std::make_unique<Handle>(Handle{std::move(cur)}));
}

Result<ConfinedFile, IoError> ConfinedDir::create_file(const std::string& name) const {
  if (!plain(name)) return os_err(EXDEV);
  if (auto cleared = clear_slot(h_->fd.get(), name); !cleared) return Unexpected<IoError>{cleared.error()};
  int fd = open_beneath(h_->fd.get(), name, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return os_err(errno);
  return ConfinedFile(std::make_unique<ConfinedFile::Handle>(ConfinedFile::Handle{rt::UniqueFd(fd)}));
}

IoResult ConfinedDir::make_symlink(const std::string& name, const std::string& target) const {
  if (!plain(name) || target.find('\0') != std::string::npos) return os_err(EXDEV);
  QEL_TRY_VOID(clear_slot(h_->fd.get(), name));
  if (::symlinkat(target.c_str(), h_->fd.get(), name.c_str()) != 0) return os_err(errno);
  return {};
}

IoResult ConfinedDir::make_hardlink(const std::string& name, const ConfinedDir& from, const std::string& from_name) const {
  if (!plain(name) || !plain(from_name)) return os_err(EXDEV);
  struct stat src {}, dst {};
  if (::fstatat(from.h_->fd.get(), from_name.c_str(), &src, AT_SYMLINK_NOFOLLOW) != 0) return os_err(errno);
  if (!S_ISREG(src.st_mode)) return os_err(EXDEV);
  if (::fstatat(h_->fd.get(), name.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0 && dst.st_dev == src.st_dev &&
      dst.st_ino == src.st_ino) {
    return {};  // already that file
  }
  QEL_TRY_VOID(clear_slot(h_->fd.get(), name));
  if (::linkat(from.h_->fd.get(), from_name.c_str(), h_->fd.get(), name.c_str(), 0) != 0) return os_err(errno);
  return {};
}

bool ConfinedDir::holds_regular_file(const std::string& name) const {
  struct stat st {};
  return plain(name) && ::fstatat(h_->fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

bool ConfinedDir::refused(const IoError& e) { return e.os_code == ELOOP || e.os_code == EXDEV; }

}  // namespace qel::model_server
