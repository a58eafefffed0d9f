// The bytes of a local file for the dashboard screens, with the file's name and length.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.h"
#include "common/result.h"
#include "platform/shell/call.h"
#include "src/commands/read_file_as_base64.h"

namespace qel::dashboard_commands::read_file_bytes {

// Written only: {"filename": ..., "content": [byte, ...], "size": n}.
struct ReadFileBytesReply {
  std::string filename;
  std::vector<uint8_t> content;
  uint64_t size = 0;
  bool operator==(const ReadFileBytesReply&) const = default;
};

constexpr auto qel_record(codec::tag<ReadFileBytesReply>) {
  using namespace codec;
  using R = ReadFileBytesReply;
  return record<R>("ReadFileBytesReply", required("filename", &R::filename), required("content", &R::content),
                   required("size", &R::size));
}

// The last plain component of the path, "/" and "\" both separating, "." components and repeated
// or trailing separators dropped; "unknown" when there is none or it is "..".
std::string file_name_of(std::string_view path);

// The largest file read, in bytes: the limit of read_file_as_base64.
inline constexpr uint64_t kSizeLimit = commands::read_file_as_base64::kSizeLimit;

// A file read whole, with its name.
struct FileBytes {
  std::string filename;
  std::string content;
};

// The whole regular file at `path` (taken as given): "File does not exist: {path}" when the path
// names nothing, "Failed to read file: {reason}" when it cannot be read, is no regular file ("not
// a regular file") or is larger than kSizeLimit ("the file is N bytes, larger than the limit of M
// bytes").
Result<FileBytes> read_file(const std::string& path);

// The reply's text, {"filename":…,"content":[…],"size":n} as the record's writer gives it, written
// in pieces as it is handed on: the file's bytes are held once, never also as a list of numbers or
// as the whole text (a byte takes up to four characters there).
shell::WrittenJson reply_pieces(FileBytes file);

}  // namespace qel::dashboard_commands::read_file_bytes
