#include "src/commands/read_file_as_base64.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/encoding.h"
#include "platform/runtime/task.h"
#include "platform/shell/access.h"
#include "src/commands/handlers.h"

namespace qel::commands::read_file_as_base64 {

namespace {

std::string plain_os_text(int code) { return std::strerror(code); }

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

constexpr std::string_view kPrefix = "Failed to read file: ";

Error too_large(uint64_t size, uint64_t limit) {
  return Error("the file is " + std::to_string(size) + " bytes, larger than the limit of " + std::to_string(limit) +
               " bytes");
}

}  // namespace

Result<std::string> read_regular_file(const std::filesystem::path& path, uint64_t limit, OsErrorText os_text) {
  if (!os_text) os_text = plain_os_text;
  auto system_error = [os_text](int code) { return Error(os_text(code)); };
  // Opening without blocking: a FIFO without a writer would otherwise wait here. The checks below
  // run on the opened file itself, so the path cannot be swapped between check and read.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return Err(system_error(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Err(system_error(errno));
  if (S_ISDIR(st.st_mode)) return Err(system_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return Err("not a regular file");
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > limit) return Err(too_large(size, limit));

  std::string bytes;
  bytes.resize(static_cast<size_t>(size));
  size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      // The file may have grown since it was measured: read on, but never past the limit.
      if (bytes.size() >= limit) {
        char probe;
        const ssize_t more = ::read(fd.get(), &probe, 1);
        if (more < 0 && errno == EINTR) continue;
        if (more < 0) return Err(system_error(errno));
        if (more == 0) break;
        return Err(too_large(bytes.size() + 1, limit));
      }
      bytes.resize(static_cast<size_t>(std::min<uint64_t>(limit, bytes.size() + 65536)));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(system_error(errno));
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

Result<std::string, std::string> read_file_as_base64(std::filesystem::path path, uint64_t limit) {
  auto worker = rt::spawn_blocking([path = std::move(path), limit]() -> Result<std::string, std::string> {
    auto bytes = read_regular_file(path, limit);
    if (!bytes.ok()) return Err<std::string>(std::string(kPrefix) + bytes.error().message);
    return encoding::base64_encode(std::string_view(*bytes));
  });
  auto joined = worker.join();
  if (!joined.ok()) return Err<std::string>(std::string(kPrefix) + "background task failed");
  return std::move(joined).value();
}

}  // namespace qel::commands::read_file_as_base64

namespace qel::commands {

// Files go only to the application's own page: a call marked with another origin gets the
// shell's refusal.
CommandResult handle_read_file_as_base64(Call& call, std::filesystem::path file_path) {
  if (!call.invocation().origin.local) return reject(Json(shell::not_allowed_text(call.name())));
  auto encoded = read_file_as_base64::read_file_as_base64(std::move(file_path));
  if (!encoded.ok()) return reject_message(std::move(encoded).error());
  return Json(std::move(encoded).value());
}

}  // namespace qel::commands
