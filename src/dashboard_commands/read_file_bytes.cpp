#include "src/dashboard_commands/read_file_bytes.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>

#include "common/json.h"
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

Result<FileBytes> read_file(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return Err("File does not exist: " + path);
  // Regular files only, up to the limit of read_file_as_base64: a FIFO or a device would hold the
  // worker, and an endless file would exhaust the memory.
  FileBytes file;
  file.filename = file_name_of(path);
  try {
    auto bytes = commands::read_file_as_base64::read_regular_file(path, kSizeLimit, os_error_text);
    if (!bytes.ok()) return Err("Failed to read file: " + bytes.error().message);
    file.content = std::move(bytes).value();
  } catch (const std::bad_alloc&) {
    return Err("Failed to read file: out of memory");
  }
  return file;
}

namespace {

// "0," … "255,": each byte's text with its separator.
struct ByteTexts {
  std::array<std::array<char, 4>, 256> text{};
  std::array<uint8_t, 256> length{};
  ByteTexts() {
    for (int b = 0; b < 256; ++b) {
      const std::string t = std::to_string(b) + ",";
      std::copy(t.begin(), t.end(), text[b].begin());
      length[b] = static_cast<uint8_t>(t.size());
    }
  }
};

// Bytes of the file written as one piece of the list.
constexpr size_t kPieceBytes = 64 * 1024;

}  // namespace

shell::WrittenJson reply_pieces(FileBytes file) {
  auto shared = std::make_shared<const FileBytes>(std::move(file));
  return shell::WrittenJson::by_pieces([shared](const shell::WrittenJson::Put& put) -> Result<void, json::Value> {
    static const ByteTexts kTexts;
    json::TextWriter head;
    head.string(shared->filename);
    put("{\"filename\":" + head.take() + ",\"content\":[");
    const std::string_view bytes = shared->content;
    std::string piece;
    piece.reserve(kPieceBytes * 4);
    for (size_t at = 0; at < bytes.size(); at += kPieceBytes) {
      piece.clear();
      const size_t end = std::min(bytes.size(), at + kPieceBytes);
      for (size_t i = at; i < end; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        piece.append(kTexts.text[b].data(), kTexts.length[b]);
      }
      if (end == bytes.size()) piece.pop_back();  // no separator after the last byte
      put(piece);
    }
    put("],\"size\":" + std::to_string(bytes.size()) + "}");
    return {};
  });
}

}  // namespace read_file_bytes

// Any path the process may read: only the program's own page calls commands.
CommandResult handle_read_file_bytes(const shell::AppHandle&, commands::PathText file_path) {
  auto read = read_file_bytes::read_file(file_path.text);
  if (!read.ok()) return commands::reject_message(std::move(read).error().message);
  // Written as it is handed on: the headless shell's output takes it in pieces; every other way
  // gathers the text first.
  return shell::Reply(read_file_bytes::reply_pieces(std::move(read).value()));
}

}  // namespace qel::dashboard_commands
