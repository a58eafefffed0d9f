// Fuzz target over the package reader and the WordprocessingML readers: the input is tried as a
// whole archive and as the XML of each kind of part.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "document-page-renderer/markdown_converters/wordlet/wordlet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  wordlet_opc::PackageLimits limits;
  limits.max_total_bytes = 16u << 20;
  (void)wordlet_opc::Package::from_bytes(bytes, limits);
  (void)wordlet_opc::parse_content_types(bytes);
  (void)wordlet_opc::parse_relationships(bytes);
  (void)wordlet_oxml::parse_document(bytes);
  (void)wordlet_oxml::parse_styles(bytes);
  (void)wordlet_oxml::parse_numbering(bytes);
  (void)wordlet_oxml::parse_notes(bytes);
  (void)wordlet_oxml::parse_header_footer(bytes);
  (void)wordlet_oxml::parse_core_properties(bytes);
  (void)wordlet_oxml::parse_theme(bytes);
  return 0;
}
