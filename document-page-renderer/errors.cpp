/*
 * Formats the renderer's failures into messages and joins a message to its causes with ": " in
 * stored order, so an error without causes yields its message alone.
 */
#include "document-page-renderer/errors.h"

#include <fmt/format.h>

namespace document_page_renderer {

std::string RenderError::chain() const {
  std::string out = message;
  for (const auto& cause : causes) out += ": " + cause;
  return out;
}

RenderError pdf_load_error(const std::filesystem::path& path, std::string_view description) {
  return RenderError(fmt::format("failed to load PDF {}: {}", path.string(), description));
}

RenderError page_out_of_range_error(size_t page_index) {
  // Indexes count from 0 and the message from 1: index 4 is reported as page 5.
  return RenderError(fmt::format("Requested page {} is outside the rendered document", page_index + 1));
}

RenderError unsupported_extension_error(std::string_view extension) {
  return RenderError(fmt::format("unsupported file extension: .{}", extension));
}

}  // namespace document_page_renderer
