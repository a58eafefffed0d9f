// Errors of the page renderer: a message of its own and the messages of the errors it was caused
// by, outermost first.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace document_page_renderer {

struct RenderError {
  std::string message;
  std::vector<std::string> causes;  // the direct cause first

  RenderError() = default;
  explicit RenderError(std::string msg) : message(std::move(msg)) {}
  RenderError(std::string msg, std::string cause) : message(std::move(msg)), causes{std::move(cause)} {}
  RenderError(std::string msg, const qel::Error& cause) : message(std::move(msg)), causes{cause.message} {}

  // "message: cause: deeper cause"
  std::string chain() const;
  bool operator==(const RenderError&) const = default;
};

template <class T>
using RenderResult = qel::Result<T, RenderError>;

// "failed to load PDF {path}: {description}", without a cause.
RenderError pdf_load_error(const std::filesystem::path& path, std::string_view description);
// "Requested page {index + 1} is outside the rendered document".
RenderError page_out_of_range_error(size_t page_index);
// "unsupported file extension: .{extension}".
RenderError unsupported_extension_error(std::string_view extension);

}  // namespace document_page_renderer
