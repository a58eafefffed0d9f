// Whole-file reads that keep the operating system's error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/result.h"

namespace document_page_renderer {

// The largest input document the renderer and the converters take: a larger one is refused
// before it is read, so a huge (or sparse) file never fills the memory.
inline constexpr uint64_t kMaxInputDocumentBytes = 256ull << 20;

// The whole content of a regular file of at most kMaxInputDocumentBytes. Errors: the system's;
// EINVAL for a FIFO, socket or device, EFBIG for a larger file.
qel::Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

}  // namespace document_page_renderer
