// Header and footer parts, and the footnotes and endnotes parts.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "document-page-renderer/markdown_converters/wordlet/content.h"
#include "document-page-renderer/markdown_converters/wordlet/table.h"

namespace wordlet_oxml {

// A table of a header or footer, read for drawing it where it stands.
struct HeaderFooterTable {
  size_t position = 0;  // the number of paragraphs before it
  Table table;
};

struct HeaderFooter {
  std::vector<Paragraph> paragraphs;
  std::vector<std::pair<std::string, std::string>> namespaces;
  std::vector<std::string> raw_elements;  // every other element, without its position
  // The tables among the raw elements that read as tables; a table that does not read is only a
  // raw element.
  std::vector<HeaderFooterTable> tables;
};

struct Note {
  int32_t id = 0;  // always 1 or more
  std::vector<Paragraph> paragraphs;
};

OxmlResult<HeaderFooter> parse_header_footer(std::string_view xml);
OxmlResult<std::vector<Note>> parse_notes(std::string_view xml);
// The first note whose id equals `id`, or nullptr.
const Note* find_note(const std::vector<Note>& notes, int32_t id);

}  // namespace wordlet_oxml
