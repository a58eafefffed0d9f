#include "src/dashboard_commands/read_file_bytes.h"

#include <sys/stat.h>

#include <new>

#include "src/commands/read_file_as_base64.h"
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
  // Regular files only, up to the limit of read_file_as_base64: a FIFO or a device would hold the
  // worker, and an endless file would exhaust the memory.
  ReadFileBytesReply reply;
  reply.filename = file_name_of(path);
  try {
    auto bytes = commands::read_file_as_base64::read_regular_file(path, kSizeLimit, os_error_text);
    if (!bytes.ok()) return Err("Failed to read file: " + bytes.error().message);
    reply.content.assign(bytes->begin(), bytes->end());
  } catch (const std::bad_alloc&) {
    return Err("Failed to read file: out of memory");
  }
  reply.size = reply.content.size();
  return reply;
}

}  // namespace read_file_bytes

// Any path the process may read: only the program's own page calls commands.
CommandResult handle_read_file_bytes(const shell::AppHandle&, commands::PathText file_path) {
  auto read = read_file_bytes::read_file(file_path.text);
  if (!read.ok()) return commands::reject_message(std::move(read).error().message);
  return commands::reply_record(*read);
}

}  // namespace qel::dashboard_commands
