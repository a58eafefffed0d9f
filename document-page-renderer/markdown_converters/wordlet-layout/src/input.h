// What one layout run reads: copies of the document's body, styles, numbering and properties, and
// what only layout needs from the package (embedded fonts, pictures, headers, footers, notes,
// hyperlink targets, theme). It refers to nothing outside itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "document-page-renderer/markdown_converters/wordlet/document.h"
#include "document-page-renderer/markdown_converters/wordlet/notes.h"
#include "document-page-renderer/markdown_converters/wordlet/numbering.h"
#include "document-page-renderer/markdown_converters/wordlet/package_info.h"
#include "document-page-renderer/markdown_converters/wordlet/styles.h"

namespace wordlet {

struct EmbeddedFont {
  std::string name;           // the font part's file stem
  std::vector<uint8_t> data;  // the font file, de-obfuscated
};

struct ImageData {
  std::vector<uint8_t> data;
  std::string content_type;
};

struct LayoutInput {
  wordlet_oxml::Body body;
  std::optional<std::string> background;  // the document's background element as markup
  wordlet_oxml::Styles styles;
  std::vector<EmbeddedFont> embedded_fonts;
  std::optional<wordlet_oxml::Numbering> numbering;
  std::optional<std::vector<wordlet_oxml::Note>> footnotes;
  std::optional<std::vector<wordlet_oxml::Note>> endnotes;
  std::optional<wordlet_oxml::CoreProperties> core_properties;
  std::optional<wordlet_oxml::Theme> theme;
  // Keyed by the relationship ids of the main document part.
  std::map<std::string, wordlet_oxml::HeaderFooter> headers;
  std::map<std::string, wordlet_oxml::HeaderFooter> footers;
  // Pictures of the main part under its relationship ids; pictures of a header or footer part
  // under "<part name>#<id>", the key their drawings are rewritten to.
  std::map<std::string, ImageData> images;
  std::map<std::string, std::string> hyperlinks;  // external targets
  // The settings' w:evenAndOddHeaders: even pages carry the sections' even headers and footers.
  bool even_and_odd_headers = false;
};

}  // namespace wordlet
