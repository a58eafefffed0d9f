// Reading a file the interface names as standard padded Base64, on a blocking worker. Only
// regular files are read (a FIFO or a device could hold the worker forever), and only up to a
// size limit, a build setting, so that one call cannot exhaust the memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/files.h"
#include "common/result.h"
#include "platform/shell/call.h"

namespace qel::commands::read_file_as_base64 {

#ifndef QEL_READ_FILE_AS_BASE64_LIMIT
#define QEL_READ_FILE_AS_BASE64_LIMIT (256ull * 1024 * 1024)
#endif
// The largest file the command reads, in bytes.
inline constexpr uint64_t kSizeLimit = QEL_READ_FILE_AS_BASE64_LIMIT;

// How an operating-system error code is worded; the system's message alone when none is given.
using OsErrorText = qel::files::OsErrorText;

// The whole content of the regular file at `path`; errors: the system's message ("No such file or
// directory", "Is a directory", ...), "not a regular file", or the size above `limit` ("the file
// is N bytes, larger than the limit of M bytes"). A FIFO or a device is refused without waiting.
Result<std::string> read_regular_file(const std::filesystem::path& path, uint64_t limit, OsErrorText os_text = nullptr);

// The file's bytes, read on a blocking worker; the error text is "Failed to read file: " followed
// by the reason ("background task failed" when the worker ended abnormally).
Result<std::string, std::string> read_file_on_worker(std::filesystem::path path, uint64_t limit = kSizeLimit);

// The answer's text, `bytes` as a JSON string of standard padded Base64, encoded in pieces as it is
// handed on (the bytes are held once; the whole text only where a way out gathers it).
shell::WrittenJson base64_pieces(std::string bytes);

}  // namespace qel::commands::read_file_as_base64
