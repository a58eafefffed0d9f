// Whole-file reads that keep the operating system's error.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "common/result.h"

namespace document_page_renderer {

qel::Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

}  // namespace document_page_renderer
