// The result of laying out a document: pages of positioned drawing items in points (origin at the
// top-left corner, y downward), copies of the fonts they use, the heading outline and the document
// properties. It holds no reference into the document or the font database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "document-page-renderer/markdown_converters/wordlet-layout/src/font.h"

namespace wordlet_layout::output {

struct Color {
  double r = 0, g = 0, b = 0, a = 1;

  // "RRGGBB" after any number of leading '#'; opaque black for a shorter text, 0 for a pair that
  // is not hexadecimal. Digits after the sixth are ignored.
  static Color from_hex(std::string_view text);
  bool operator==(const Color&) const = default;
};

enum class FieldKind { PageNumber, PageCount };

struct Text {
  std::vector<uint16_t> glyph_ids;
  std::vector<double> advances;  // points taken after each glyph
  std::string text;              // the characters shaped; not painted
  std::optional<int32_t> note_ref;
  bool endnote = false;  // note_ref is the id of an endnote
  double x = 0, y = 0;  // origin of the first glyph; y is the baseline
  double font_size = 0;
  Color color;
  uint32_t font_id = 0;
  bool bold = false, italic = false;
  std::optional<FieldKind> field;
};

struct Line {
  std::optional<std::pair<double, double>> dash;  // dash length, gap length
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  double width = 0;
  Color color;
};

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  Color color;
};

struct Image {
  std::vector<uint8_t> data;
  std::string content_type;
  std::optional<std::string> rel_id;
  double x = 0, y = 0, width = 0, height = 0;
};

struct Link {
  std::string target;
  double x = 0, y = 0, width = 0, height = 0;
};

using PositionedItem = std::variant<Text, Line, Rect, Image, Link>;

struct Page {
  std::vector<PositionedItem> items;  // painted in order
  uint64_t number = 0;
  double width = 0, height = 0;
};

struct OutputFont {
  std::string name;
  font::FontBytes data;  // the whole font file; immutable
  uint32_t font_id = 0;
  uint32_t face_index = 0;
  bool bold = false, italic = false;
};

struct OutlineEntry {
  std::string title;
  uint64_t page_index = 0;
  double y = 0;
  uint32_t level = 1;
};

struct DocumentMetadata {
  std::optional<std::string> title;
  std::optional<std::string> subject;
  std::optional<std::string> author;
  std::optional<std::string> keywords;
  std::string creator_tool = "wordlet";
};

struct LayoutOutput {
  std::vector<Page> pages;
  std::vector<OutputFont> fonts;  // load order
  std::vector<OutlineEntry> outline;
  std::optional<DocumentMetadata> metadata;
};

// The font list of an output: every loaded font of the manager, in load order.
std::vector<OutputFont> output_fonts(const font::FontManager& manager);

// The first font whose id matches, or none.
const OutputFont* find_font(const std::vector<OutputFont>& fonts, uint32_t font_id);

}  // namespace wordlet_layout::output
