// The layout engine: style inheritance, list labels, paragraph and table layout, headers and
// footers, and the whole document laid out into finished pages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "document-page-renderer/markdown_converters/wordlet-layout/src/blocks.h"
#include "document-page-renderer/markdown_converters/wordlet-layout/src/input.h"

namespace wordlet_layout {

using wordlet::LayoutError;
using wordlet::LayoutInput;
template <class T>
using LayoutResult = qel::Result<T, LayoutError>;

// Lays the whole document out with a font manager over the installed fonts.
LayoutResult<output::LayoutOutput> layout(const LayoutInput& input);

}  // namespace wordlet_layout

namespace wordlet_layout::engine {

// ---- style inheritance -----------------------------------------------------------------------

// The style named `id` followed by its basedOn ancestors; stops before a repeated id or after the
// last style found.
std::vector<const wordlet_oxml::Style*> style_chain(std::string_view id, const wordlet_oxml::Styles& styles);
// Document defaults, then the chain of the style from its root (or the default paragraph style's
// own properties when no id is given).
wordlet_oxml::ParagraphProperties resolve_paragraph_properties(std::optional<std::string_view> style_id,
                                                               const wordlet_oxml::Styles& styles);
// Document defaults, the paragraph style chain (the default paragraph style's chain when no id is
// given), then the character style chain, each from its root.
wordlet_oxml::RunProperties resolve_run_properties(std::optional<std::string_view> paragraph_style,
                                                   std::optional<std::string_view> character_style,
                                                   const wordlet_oxml::Styles& styles);

// ---- list labels -----------------------------------------------------------------------------

struct NumberingLabel {
  std::string text;
  wordlet_oxml::RunProperties run_properties;
};

std::optional<NumberingLabel> numbering_label(uint32_t num_id, uint32_t ilvl, const wordlet_oxml::Numbering& numbering,
                                              ListCounters& counters);
uint32_t next_list_counter(ListCounters& counters, uint32_t num_id, uint32_t ilvl, uint32_t start);
std::string to_roman(uint32_t value, bool upper);
// While one lives, the paragraphs laid out on this thread take the paragraph and run properties
// of a table style (either may be null) over the document defaults, below their own styles: the
// cells of a table are laid out inside the scope of the table's style. Scopes nest; the innermost
// holds.
class TableStyleScope {
 public:
  TableStyleScope(const wordlet_oxml::ParagraphProperties* paragraph, const wordlet_oxml::RunProperties* run);
  ~TableStyleScope();
  TableStyleScope(const TableStyleScope&) = delete;
  TableStyleScope& operator=(const TableStyleScope&) = delete;
  static const wordlet_oxml::ParagraphProperties* paragraph();
  static const wordlet_oxml::RunProperties* run();

 private:
  const wordlet_oxml::ParagraphProperties* previous_paragraph_;
  const wordlet_oxml::RunProperties* previous_run_;
};

// The mark of a note: a footnote's id in decimal, an endnote's in lower-case Roman numerals (as
// Word numbers endnotes by default), in decimal outside 1 to 3999.
std::string note_mark(int32_t id, bool endnote);

// ---- paragraphs and tables -------------------------------------------------------------------

// One paragraph shaped and broken into lines at `available_width`, with its label, drop cap,
// floating pictures and the heights of the notes it references, measured at `note_width` (the
// width of the page's notes area; `available_width` without one).
LayoutResult<ParagraphBlock> layout_paragraph(const wordlet_oxml::Paragraph& paragraph, double available_width,
                                              const wordlet_oxml::Styles& styles, const LayoutInput& input,
                                              font::FontManager& fonts, ListCounters& counters,
                                              std::optional<double> note_width = std::nullopt);

// The visible horizontal extent of a PNG picture drawn `width` points wide: the wrap widths from
// its left and right edges, or none when the picture does not decode or has no visible pixel.
std::optional<std::pair<double, double>> measure_opaque_extent(const std::vector<uint8_t>& png, double width);

// Column widths, rows of laid-out cells and their heights. The notes the cells reference are
// measured at `available_width`, the width of the notes area, also in nested tables.
LayoutResult<TableBlock> layout_table(const wordlet_oxml::Table& table, double available_width,
                                      const wordlet_oxml::Styles& styles, const LayoutInput& input,
                                      font::FontManager& fonts, ListCounters& counters,
                                      std::optional<double> note_width = std::nullopt);

// The header and footer paragraphs and tables a section references, laid out at its content width;
// none when no reference resolves.
LayoutResult<std::optional<HeaderFooterSet>> layout_header_footer(const wordlet_oxml::SectionProperties& section,
                                                                  const LayoutInput& input,
                                                                  const wordlet_oxml::Styles& styles,
                                                                  font::FontManager& fonts, ListCounters& counters);

// The heading level of a body paragraph's style, from its id ("Heading3") or its name ("heading 3").
std::optional<uint32_t> heading_level(std::string_view style_id, const wordlet_oxml::Styles& styles);

LayoutResult<output::LayoutOutput> layout_document(font::FontManager& fonts, const LayoutInput& input);

}  // namespace wordlet_layout::engine
