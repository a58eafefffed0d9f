// The values layout passes between its steps: shaped inline items of a paragraph, the lines they
// are broken into, laid-out paragraphs and tables, page geometry and the sections pagination
// distributes over pages. Lengths are points.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "document-page-renderer/markdown_converters/wordlet-layout/src/font.h"
#include "document-page-renderer/markdown_converters/wordlet-layout/src/output.h"
#include "document-page-renderer/markdown_converters/wordlet/document.h"

namespace wordlet_layout {

using font::FontId;
using output::Color;

// ---- inline items ----------------------------------------------------------------------------

// One run of text shaped in one font.
struct TextRun {
  std::optional<Color> highlight;
  std::string text;
  std::vector<uint16_t> glyph_ids;
  std::vector<double> advances;  // after each glyph, character spacing included
  // Per glyph, the byte offset in `text` where the glyph's cluster begins, as the shaper gave it;
  // empty when every glyph is one character in text order, and for a run made without shaping.
  std::vector<uint32_t> clusters;
  std::optional<std::string> link;
  std::optional<int32_t> footnote_ref;
  bool endnote = false;  // footnote_ref is the id of an endnote
  double font_size = 0;
  double width = 0;  // sum of the advances
  double ascent = 0;
  double descent = 0;  // positive below the baseline
  Color color;
  double baseline_shift = 0;  // positive upwards
  FontId font_id = 0;
  bool bold = false;
  bool italic = false;
  bool strike = false;
  bool double_strike = false;
  std::optional<output::FieldKind> field;
  std::optional<wordlet_oxml::Underline> underline;
};

struct ParagraphBlock;
// The paragraphs of a text box laid out at the box's inner width, in reading order.
using TextBoxContent = std::shared_ptr<const std::vector<ParagraphBlock>>;
// Where a text box's paragraphs stand inside the box: the default insets of a shape's text.
inline constexpr double kTextBoxInsetX = 7.2;
inline constexpr double kTextBoxInsetY = 3.6;

struct InlineImage {
  double width = 0;
  double height = 0;
  std::string rel_id;  // empty for a text box without a picture
  TextBoxContent box;
};

namespace inline_item {
struct Text {
  TextRun run;
};
struct Tab {};
struct LineBreak {};
struct PageBreak {};
struct ColumnBreak {};
struct Image {
  InlineImage image;
};
// The numbering label of a paragraph; line breaking never splits it.
struct ListLabel {
  TextRun run;
};
}  // namespace inline_item

using InlineItem = std::variant<inline_item::Text, inline_item::Tab, inline_item::LineBreak, inline_item::PageBreak,
                                inline_item::ColumnBreak, inline_item::Image, inline_item::ListLabel>;

// An anchored picture of a paragraph; codes as the document model gives them.
struct FloatingObject {
  std::string rel_id;  // empty for a text box without a picture
  TextBoxContent box;
  double width = 0;
  double height = 0;
  double left_wrap_width = 0;   // from the left edge to the right end of the visible part
  double right_wrap_width = 0;  // from the left end of the visible part to the right edge
  double dist_top = 0;
  double dist_bottom = 0;
  double dist_left = 0;
  double dist_right = 0;
  double offset_x = 0;
  double offset_y = 0;
  bool behind_text = false;
  uint8_t wrap = 0;             // 0 none, 1 square, 2 top and bottom
  uint8_t h_align = 5;          // 0 left, 1 center, 2 right, 3 inside, 4 outside, 5 by offset
  uint8_t v_align = 5;          // 0 top, 1 center, 2 bottom, 3 inside, 4 outside, 5 by offset
  uint8_t h_relative_from = 0;  // 0 page, otherwise the margins
  uint8_t v_relative_from = 0;  // 0 page, 2 and 3 the paragraph, otherwise the margins
};

// ---- lines -----------------------------------------------------------------------------------

struct LineParams {
  std::vector<wordlet_oxml::TabStop> tab_stops;
  std::vector<double> left_exclusions;   // extra left inset of line k
  std::vector<double> right_exclusions;  // extra right inset of line k
  std::optional<std::string> line_rule;
  std::optional<int32_t> line;
  double available_width = 0;
  double indent_left = 0;
  double indent_right = 0;
  double indent_first_line = 0;
  double indent_hanging = 0;
  uint8_t alignment = 7;
};

namespace line_item {
struct Text {
  TextRun run;
};
struct Tab {
  std::optional<TextRun> leader;
  double width = 0;
};
struct Image {
  InlineImage image;
};
struct Label {
  TextRun run;
};
}  // namespace line_item

using LineItem = std::variant<line_item::Text, line_item::Tab, line_item::Image, line_item::Label>;

struct LayoutLine {
  std::vector<LineItem> items;
  double width = 0;  // as counted for fitting (each tab as wide as drawn)
  double ascent = 0;
  double descent = 0;
  double height = 0;
  double x = 0;  // from the left edge of the content area
  double available_width = 0;
  bool hard_end = false;
};

// ---- paragraphs and tables -------------------------------------------------------------------

// Alignment codes of a laid-out paragraph.
inline constexpr uint8_t kAlignCenter = 2;
inline constexpr uint8_t kAlignBoth = 3;
inline constexpr uint8_t kAlignDistribute = 4;
inline constexpr uint8_t kAlignLeft = 5;
inline constexpr uint8_t kAlignRight = 6;
inline constexpr uint8_t kAlignUnset = 7;

struct DropCap {
  TextRun text_run;
  uint64_t lines = 2;
  double gap = 4.0;
};

struct FootnoteRef {
  int32_t id = 0;
  double height = 0;
};

struct TableBlock;

struct ParagraphBlock {
  std::optional<Color> shading;
  std::optional<DropCap> drop_cap;
  std::vector<LayoutLine> lines;
  std::vector<FootnoteRef> footnote_refs;
  std::vector<FloatingObject> floats;
  std::vector<InlineItem> inline_items;
  LineParams line_params;
  std::optional<std::string> outline_title;
  std::optional<wordlet_oxml::ParagraphBorders> borders;
  std::optional<uint32_t> outline_level;
  double space_before = 0;
  double space_after = 0;
  double indent_left = 0;
  double indent_right = 0;
  double first_line_offset = 0;
  bool keep_next = false;
  bool keep_lines = false;
  bool page_break_before = false;
  bool column_break_before = false;  // the break before is a column break
  bool widow_control = true;
  uint8_t alignment = kAlignUnset;
  bool right_to_left = false;  // a justified line that is not spread stands at the right
  // In a table cell, a row of a table nested in the cell instead of a paragraph: the block takes
  // the row's height (as first_line_offset) and has no lines.
  std::shared_ptr<const TableBlock> nested_table;
  size_t nested_row = 0;

  // first_line_offset plus the line heights.
  double content_height() const;
};

struct LayoutCell {
  std::optional<Color> shading;
  std::vector<ParagraphBlock> blocks;
  std::optional<wordlet_oxml::TableBorders> borders;
  double width = 0;
  double height = 0;
  uint64_t grid_column = 0;
  double left = 0;  // from the table's left edge: the widths of the grid columns before it
  double margin_left = 0;
  double margin_top = 0;
  double margin_bottom = 0;
  uint32_t span = 1;
  bool merged_continuation = false;
  bool first_row = false;
  bool last_row = false;
  uint8_t v_align = 3;  // 1 center, 2 bottom, anything else top
};

struct LayoutRow {
  std::vector<LayoutCell> cells;
  double height = 0;
  bool is_header = false;
  bool cant_split = false;  // moves whole to the next page; split only where a page of its own is too short
};

struct TableBlock {
  std::vector<double> column_widths;
  std::vector<LayoutRow> rows;
  std::vector<uint64_t> header_rows;
  std::optional<wordlet_oxml::TableBorders> borders;
  double width = 0;
  double x = 0;  // offset from the left margin
};

// ---- pages and sections ----------------------------------------------------------------------

struct PageGeometry {
  double width = 612;
  double height = 792;
  double margin_top = 72;
  double margin_right = 72;
  double margin_bottom = 72;
  double margin_left = 72;
  double header_distance = 36;
  double footer_distance = 36;

  static PageGeometry from_section(const wordlet_oxml::SectionProperties& section);
  double content_width() const { return width - margin_left - margin_right; }
};

// The content width of a section: its page width less its left and right margins.
double content_width(const wordlet_oxml::SectionProperties& section);

using LayoutBlock = std::variant<ParagraphBlock, TableBlock>;

// The paragraphs and tables of a section's headers and footers, in the order they stand.
struct HeaderFooterSet {
  std::vector<LayoutBlock> default_header;
  std::vector<LayoutBlock> default_footer;
  std::vector<LayoutBlock> first_header;
  std::vector<LayoutBlock> first_footer;
  std::vector<LayoutBlock> even_header;
  std::vector<LayoutBlock> even_footer;
  // Even pages carry even_header and even_footer (the document sets even and odd headers apart).
  bool even_pages = false;
};

struct LayoutSection {
  std::vector<LayoutBlock> blocks;
  std::optional<HeaderFooterSet> header_footer;
  PageGeometry geometry;
  bool title_page = false;
  // The section begins on the page where the previous one ends (a continuous section break).
  bool continuous = false;
  uint32_t columns = 1;  // equal columns, column_space points apart
  double column_space = 36;
};

// Last number given per (numbering id, level).
using ListCounters = std::map<std::pair<uint32_t, uint32_t>, uint32_t>;

}  // namespace wordlet_layout
