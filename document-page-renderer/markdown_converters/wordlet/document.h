// The main document part: the body's blocks in document order, its final section, the extra
// namespace declarations of the root element and the page background kept as markup.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "document-page-renderer/markdown_converters/wordlet/table.h"

namespace wordlet_oxml {

struct Body {
  std::vector<BlockContent> blocks;
  std::optional<SectionProperties> section_properties;
  bool operator==(const Body&) const = default;
};

struct DocumentPart {
  Body body;
  std::vector<std::pair<std::string, std::string>> namespaces;  // ("xmlns:w14", uri), ...
  std::optional<std::string> background;
};

using Document = DocumentPart;

// The body used when a part has no body element: a US Letter page with one-inch margins.
Body default_body();

OxmlResult<DocumentPart> parse_document(std::string_view xml);
OxmlResult<Body> parse_body(XmlReader& reader);

// Namespace declarations of a root element other than the excluded prefixes; faulty attributes
// are passed over and names or values that are not UTF-8 become empty.
std::vector<std::pair<std::string, std::string>> namespace_declarations(
    const Event& root, std::initializer_list<std::string_view> excluded);

}  // namespace wordlet_oxml
