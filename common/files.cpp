#include "common/files.h"

#include "common/temporary_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "common/footprint.h"
#include "common/log.h"

namespace qel::files {
namespace fs = std::filesystem;

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::string reason(int code) { return std::strerror(code); }

Unexpected<Error> write_error(const fs::path& target, const std::string& why) {
  return Err("Failed to write " + target.string() + ": " + why);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Status replace_file(const fs::path& target, std::string_view bytes) {
  footprint::touch_file(target, footprint::Access::Write);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const fs::path temp = temporary_beside(folder / target.filename());
  mode_t mode = 0666;
  struct stat existing{};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists) {
    if (S_ISDIR(existing.st_mode)) return write_error(target, reason(EISDIR));
    if (!S_ISREG(existing.st_mode)) return write_error(target, "not a regular file");
    mode = existing.st_mode & 07777;
  }
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return write_error(target, reason(errno));
  if (exists) (void)::fchmod(fd.get(), mode);
  auto abandon = [&](int code) {
    ::close(fd.release());
    ::unlink(temp.c_str());
    return write_error(target, reason(code));
  };
  if (!write_all(fd.get(), bytes)) return abandon(errno);
  if (::fsync(fd.get()) != 0) return abandon(errno);
  if (::close(fd.release()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return write_error(target, reason(code));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return write_error(target, reason(code));
  }
  // The rename itself reaches the disk with the folder's entry.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());
  return Ok();
}

namespace {

std::mutex& observer_mu() {
  static std::mutex mu;
  return mu;
}
FolderSetAsideObserver& folder_set_aside_observer() {
  static FolderSetAsideObserver observer;
  return observer;
}

}  // namespace

void observe_folders_set_aside(FolderSetAsideObserver observer) {
  std::lock_guard lock(observer_mu());
  folder_set_aside_observer() = std::move(observer);
}

Result<fs::path> set_folder_aside(const fs::path& folder, std::string_view why, std::string_view log_target) {
  footprint::touch_folder(folder, footprint::Access::Write);
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char date[32] = {};
  std::strftime(date, sizeof date, "%Y-%m-%dT%H-%M-%SZ", &utc);
  fs::path plain = folder;
  if (!plain.has_filename()) plain = plain.parent_path();
  const std::string base = plain.filename().string() + ".set-aside-" + date;
  for (int n = 0;; ++n) {
    const fs::path aside = plain.parent_path() / (n == 0 ? base : base + "-" + std::to_string(n));
    // Never onto an existing entry (a rename would replace an empty folder).
    if (::renameat2(AT_FDCWD, plain.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      QEL_WARN(log_target, "Moved {} aside to {}: {}", plain.string(), aside.string(), why);
      FolderSetAsideObserver observer;
      {
        std::lock_guard lock(observer_mu());
        observer = folder_set_aside_observer();
      }
      if (observer) observer(plain, aside, why);
      return aside;
    }
    if (errno != EEXIST) return Err(reason(errno));
  }
}

Status replace_file_if_changed(const fs::path& target, std::string_view bytes) {
  auto current = read_regular_file(target, bytes.size());
  if (current && current.value() == bytes) return Ok();
  return replace_file(target, bytes);
}

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
    size_ = other.size_;
  }
  return *this;
}

OpenedFile::~OpenedFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<OpenedFile, ReadFailure> open_regular_file(const fs::path& path) {
  footprint::touch_file(path, footprint::Access::Read);
  auto system = [](int code) { return Err(ReadFailure{ReadFailure::Kind::System, code, 0}); };
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return system(errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return system(errno);
  if (S_ISDIR(st.st_mode)) return system(EISDIR);
  if (!S_ISREG(st.st_mode)) return Err(ReadFailure{ReadFailure::Kind::NotRegular, 0, 0});
  // A regular file never blocks; the flag goes so that callers read it as any file.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return OpenedFile(fd.release(), static_cast<std::uint64_t>(st.st_size));
}

Result<std::string, ReadFailure> read_regular_file_failure(const fs::path& path, std::uint64_t limit) {
  auto system = [](int code) { return Err(ReadFailure{ReadFailure::Kind::System, code, 0}); };
  auto too_large = [](std::uint64_t size) { return Err(ReadFailure{ReadFailure::Kind::TooLarge, 0, size}); };
  auto opened = open_regular_file(path);
  if (!opened) return Err(opened.error());
  const int fd = opened->fd();
  const std::uint64_t size = opened->size();
  if (size > limit) return too_large(size);
  std::string bytes(static_cast<size_t>(size), '\0');
  size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      // The file may have grown since it was measured: read on, never past the limit. Read into a
      // buffer of its own first, so that a file that did not grow (the usual case) is never moved
      // into a larger string, which would hold it twice for a moment.
      char more[16384];
      const ssize_t got = ::read(fd, more, sizeof more);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return system(errno);
      if (got == 0) break;
      if (bytes.size() + static_cast<std::uint64_t>(got) > limit) return too_large(limit + 1);
      bytes.append(more, static_cast<size_t>(got));
      filled = bytes.size();
      continue;
    }
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system(errno);
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

std::string failure_reason(const ReadFailure& f, std::uint64_t limit, OsErrorText os_text) {
  switch (f.kind) {
    case ReadFailure::Kind::NotRegular: return "not a regular file";
    case ReadFailure::Kind::TooLarge:
      return "the file is " + std::to_string(f.size) + " bytes, larger than the limit of " + std::to_string(limit) +
             " bytes";
    case ReadFailure::Kind::System:
      break;
  }
  return os_text ? os_text(f.code) : reason(f.code);
}

Result<std::string> read_regular_file_reason(const fs::path& path, std::uint64_t limit, OsErrorText os_text) {
  auto bytes = read_regular_file_failure(path, limit);
  if (bytes) return std::move(bytes).value();
  return Err(failure_reason(bytes.error(), limit, os_text));
}

Result<std::string> read_regular_file(const fs::path& path, std::uint64_t limit) {
  auto bytes = read_regular_file_reason(path, limit);
  if (!bytes) return Err(path.string() + ": " + bytes.error().message);
  return bytes;
}

Status copy_to_new_file(const fs::path& from, const fs::path& to, const std::function<void(std::uint8_t)>& progress) {
  auto in = open_regular_file(from);
  if (!in) return Err(failure_reason(in.error(), 0));
  struct stat st{};
  if (::fstat(in->fd(), &st) != 0) return Err(reason(errno));
  footprint::touch_file(to, footprint::Access::Write);
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
  if (out.get() < 0) return Err(reason(errno));
  const std::uint64_t total = static_cast<std::uint64_t>(st.st_size);
  std::vector<char> buffer(size_t{1} << 20);
  std::uint64_t written = 0;
  int failed = 0;
  progress(0);
  while (failed == 0) {
    const ssize_t got = ::read(in->fd(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno != EINTR) failed = errno;
      continue;
    }
    if (got == 0) break;
    if (!write_all(out.get(), std::string_view(buffer.data(), static_cast<size_t>(got)))) {
      failed = errno;
      break;
    }
    written += static_cast<std::uint64_t>(got);
    if (total > 0) progress(static_cast<std::uint8_t>(std::min(written, total) * 100 / total));
  }
  if (failed == 0 && ::fsync(out.get()) != 0) failed = errno;
  if (::close(out.release()) != 0 && failed == 0) failed = errno;
  if (failed != 0) {
    std::error_code ignored;
    fs::remove(to, ignored);
    return Err(reason(failed));
  }
  return Ok();
}

}  // namespace qel::files
