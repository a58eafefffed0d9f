// Fuzz target: any bytes through the PDF converter. The first byte picks the options.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "document-page-renderer/markdown_converters/pagelet-md/pdf_markdown.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pagelet_md::PdfMarkdownOptions options;
  if (size > 0) {
    options.front_matter = data[0] & 1;
    options.rule_if_empty = data[0] & 2;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto converted = pagelet_md::convert_pdf_to_markdown(bytes, options);
  if (converted.ok() && converted->markdown.empty()) __builtin_trap();  // the output always ends with a newline
  return 0;
}
