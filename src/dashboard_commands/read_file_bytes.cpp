#include "src/dashboard_commands/read_file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "src/dashboard_commands/handlers.h"
#include "src/dashboard_commands/os_error.h"

namespace qel::dashboard_commands {
namespace read_file_bytes {

std::string file_name_of(std::string_view path) {
  std::string_view last;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find_first_of("/\\", i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") last = part;
    i = end + 1;
  }
  if (last.empty() || last == "..") return "unknown";
  return std::string(last);
}

Result<ReadFileBytesReply> read_file(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return Err("File does not exist: " + path);
  auto failed = [](int code) { return Err("Failed to read file: " + os_error_text(code)); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  ReadFileBytesReply reply;
  reply.filename = file_name_of(path);
  try {
    if (::fstat(fd, &info) == 0 && info.st_size > 0) reply.content.reserve(static_cast<size_t>(info.st_size));
    uint8_t buffer[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int code = errno;
        ::close(fd);
        return failed(code);
      }
      if (n == 0) break;
      reply.content.insert(reply.content.end(), buffer, buffer + n);
    }
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return Err("Failed to read file: out of memory");
  }
  ::close(fd);
  reply.size = reply.content.size();
  return reply;
}

}  // namespace read_file_bytes

// Any path the process may read: only the program's own page calls commands.
CommandResult handle_read_file_bytes(const shell::AppHandle&, std::string file_path) {
  auto read = read_file_bytes::read_file(file_path);
  if (!read.ok()) return commands::reject_message(std::move(read).error().message);
  return commands::reply_record(*read);
}

}  // namespace qel::dashboard_commands
