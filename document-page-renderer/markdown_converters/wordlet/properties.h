// Run, paragraph and section properties: records that keep what the document writes, in its own
// units, every field absent until its element is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "document-page-renderer/markdown_converters/wordlet/reading.h"

namespace wordlet_oxml {

// Unlike the two colors, the pattern is never absent: a record whose pattern was not written
// equals one where "clear" was written out.
struct Shading {
  std::string pattern = "clear";  // "val"
  std::optional<std::string> color;
  std::optional<std::string> fill;
  bool operator==(const Shading&) const = default;
};

// An absent field and a false one mean different things. When merge_properties lays an overlay on
// a target with bold set, a bold of false turns it off, while an absent bold leaves it on. Code
// that reads a field must therefore test its presence before its value.
struct RunProperties {
  std::optional<std::string> style;
  std::optional<std::string> font_ascii;
  std::optional<std::string> font_h_ansi;
  std::optional<std::string> font_east_asia;
  std::optional<std::string> font_cs;
  std::optional<std::string> font_ascii_theme;
  std::optional<std::string> font_h_ansi_theme;
  std::optional<bool> bold;
  std::optional<bool> bold_cs;
  std::optional<bool> italic;
  std::optional<bool> italic_cs;
  std::optional<bool> strike;
  std::optional<bool> double_strike;
  std::optional<bool> caps;
  std::optional<bool> small_caps;
  std::optional<bool> vanish;
  std::optional<std::string> color;
  std::optional<std::string> theme_color;
  // A value of 24 is 12 points; an odd value such as 21 gives 10.5 points, which whole points
  // could not hold.
  std::optional<uint32_t> size;     // half-points
  std::optional<uint32_t> size_cs;  // half-points
  std::optional<Underline> underline;
  std::optional<HighlightColor> highlight;
  std::optional<std::string> vertical_align;
  // Signed, since text can be tightened as well as spread: -20 is one point less between
  // characters.
  std::optional<int32_t> character_spacing;  // twentieths of a point
  std::optional<uint32_t> width_scale;       // percent
  std::optional<int32_t> position;           // half-points
  std::optional<Shading> shading;
  bool operator==(const RunProperties&) const = default;
};

// A size of 4 is half a point. The style starts as None, so a record with only a size or color
// filled in still describes no line.
struct Border {
  BorderStyle style = BorderStyle::None;
  std::optional<uint32_t> size;   // eighths of a point
  std::optional<uint32_t> space;  // points
  std::optional<std::string> color;
  bool operator==(const Border&) const = default;
};

// A side has three states: absent (nothing was said), present with style None (explicitly no
// line), and present with a line.
struct ParagraphBorders {
  std::optional<Border> top, bottom, left, right, between, bar;
  bool operator==(const ParagraphBorders&) const = default;
};

// In WordprocessingML a stop with alignment Clear removes the inherited stop at its position, so
// an entry in a tab list is not necessarily a place where text can stop.
struct TabStop {
  int32_t position = 0;
  TabAlignment alignment = TabAlignment::Left;
  std::optional<TabLeader> leader;
  bool operator==(const TabStop&) const = default;
};

struct FrameProperties {
  std::optional<std::string> drop_cap;
  std::optional<uint32_t> lines;
  bool operator==(const FrameProperties&) const = default;
};

enum class PageOrientation { Portrait, Landscape };
enum class HeaderFooterKind { Default, First, Even };

struct HeaderFooterReference {
  HeaderFooterKind kind = HeaderFooterKind::Default;
  std::string relationship_id;
  bool operator==(const HeaderFooterReference&) const = default;
};

struct Column {
  std::optional<int32_t> width;
  std::optional<int32_t> space;
  bool operator==(const Column&) const = default;
};

using ColumnDefinition = Column;

// A fresh record is not blank: it holds a count of 1, a space of 720 and equal width, and compares
// equal to one where these values were written out. Whether a section has column settings at all
// shows only in the optional that holds this record.
struct Columns {
  std::vector<Column> columns;
  std::optional<uint32_t> count = 1;
  std::optional<int32_t> space = 720;
  bool equal_width = true;
  std::optional<bool> separator;
  bool operator==(const Columns&) const = default;
};

// The reference lists are plain vectors, so nothing here prevents two entries of the same kind,
// and equality depends on their order.
struct SectionProperties {
  std::vector<HeaderFooterReference> header_references;
  std::vector<HeaderFooterReference> footer_references;
  std::vector<std::string> raw_children;
  std::optional<Columns> columns;
  std::optional<int32_t> page_width;
  std::optional<int32_t> page_height;
  std::optional<int32_t> margin_top;
  std::optional<int32_t> margin_right;
  std::optional<int32_t> margin_bottom;
  std::optional<int32_t> margin_left;
  std::optional<int32_t> margin_gutter;
  std::optional<int32_t> margin_header;
  std::optional<int32_t> margin_footer;
  std::optional<PageOrientation> orientation;
  std::optional<bool> title_page;
  std::optional<SectionType> section_type;
  bool operator==(const SectionProperties&) const = default;
};

// Run and section properties are held by value, so both types must be defined above this one, and
// copying a paragraph's properties copies them too.
struct ParagraphProperties {
  std::optional<std::string> style;
  std::optional<Justification> justification;
  std::optional<int32_t> spacing_before;
  std::optional<int32_t> spacing_after;
  std::optional<int32_t> line_spacing;
  std::optional<std::string> line_rule;
  std::optional<bool> before_autospacing;
  std::optional<bool> after_autospacing;
  std::optional<int32_t> indent_left;
  std::optional<int32_t> indent_right;
  std::optional<int32_t> indent_first_line;
  std::optional<int32_t> indent_hanging;
  std::optional<bool> keep_next;
  std::optional<bool> keep_lines;
  std::optional<bool> page_break_before;
  std::optional<bool> widow_control;
  std::optional<bool> suppress_auto_hyphens;
  std::optional<bool> bidi;  // a right-to-left paragraph
  // Zero is a real level here and in numbering_level, so test for presence, not for a nonzero
  // value.
  std::optional<uint32_t> outline_level;
  std::optional<uint32_t> numbering_level;
  std::optional<uint32_t> numbering_id;
  std::optional<ParagraphBorders> borders;
  std::optional<Shading> shading;
  // An absent list and an empty one are distinct and compare unequal.
  std::optional<std::vector<TabStop>> tabs;
  std::optional<FrameProperties> frame;
  std::optional<RunProperties> run_properties;
  std::optional<SectionProperties> section;
  bool operator==(const ParagraphProperties&) const = default;
};

// The functions that take a reader can consume events and so move it forward. Those that take only
// a tag see nothing but that tag and leave the reader where it stands.
OxmlResult<RunProperties> parse_run_properties(XmlReader& reader);
OxmlResult<Shading> parse_shading(const Event& tag);
// Lays every present field of `overlay` over `target`; the shading is replaced whole.
void merge_properties(RunProperties& target, const RunProperties& overlay);

OxmlResult<ParagraphProperties> parse_paragraph_properties(XmlReader& reader);
OxmlResult<ParagraphBorders> parse_paragraph_borders(XmlReader& reader);
OxmlResult<std::vector<TabStop>> parse_tabs(XmlReader& reader);
OxmlResult<Border> parse_border(const Event& tag);
OxmlResult<TabStop> parse_tab_stop(const Event& tag);
OxmlResult<FrameProperties> parse_frame_properties(const Event& tag);

OxmlResult<SectionProperties> parse_section_properties(XmlReader& reader);
OxmlResult<Columns> parse_columns(const Event& tag);

}  // namespace wordlet_oxml
