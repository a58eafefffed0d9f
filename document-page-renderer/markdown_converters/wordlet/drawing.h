// Pictures placed in line with the text (inline) or anchored and floating (anchor). Each is also
// kept whole as its captured markup.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "document-page-renderer/markdown_converters/wordlet/reading.h"

namespace wordlet_oxml {

enum class WrapType { None, Square, TopAndBottom };
enum class RelativeFromH { Page, Margin, Column, Character, LeftMargin, RightMargin, InsideMargin, OutsideMargin };
enum class RelativeFromV { Page, Margin, Paragraph, Line, TopMargin, BottomMargin, InsideMargin, OutsideMargin };
enum class AlignH { Left, Center, Right, Inside, Outside };
enum class AlignV { Top, Center, Bottom, Inside, Outside };
using WrapMode = WrapType;
using HorizontalRelativeFrom = RelativeFromH;
using VerticalRelativeFrom = RelativeFromV;
using HorizontalAlign = AlignH;
using VerticalAlign = AlignV;

struct Inline {
  std::string embed;  // relationship id of the picture
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> raw_xml;
  int64_t cx = 0;  // EMU
  int64_t cy = 0;
  bool operator==(const Inline&) const = default;
};

struct Anchor : Inline {
  int64_t dist_top = 0;
  int64_t dist_bottom = 0;
  int64_t dist_left = 0;
  int64_t dist_right = 0;
  uint32_t relative_height = 0;
  bool behind_doc = false;
  WrapType wrap = WrapType::None;
  RelativeFromH horizontal_relative_from = RelativeFromH::Page;
  std::optional<AlignH> horizontal_align;
  int64_t horizontal_offset = 0;
  RelativeFromV vertical_relative_from = RelativeFromV::Page;
  std::optional<AlignV> vertical_align;
  int64_t vertical_offset = 0;
  bool operator==(const Anchor&) const = default;
};

using InlineDrawing = Inline;
using AnchoredDrawing = Anchor;

// The two kinds are held by pointer: a run's content items are as large as their largest kind.
struct Drawing {
  Shared<Inline> inline_;  // "inline" is a keyword
  Shared<Anchor> anchor;
  bool operator==(const Drawing&) const = default;
};

OxmlResult<Drawing> parse_drawing(XmlReader& reader);
OxmlResult<Inline> parse_inline(XmlReader& reader);
OxmlResult<Anchor> parse_anchor(XmlReader& reader, const Event& start);
RelativeFromH parse_relative_from_h(std::string_view text);
RelativeFromV parse_relative_from_v(std::string_view text);
inline RelativeFromV vertical_relative_from(std::string_view text) { return parse_relative_from_v(text); }

}  // namespace wordlet_oxml
