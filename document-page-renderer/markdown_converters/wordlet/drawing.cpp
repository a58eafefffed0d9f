/*
 * Reads the pictures of a drawing element, placed inline or anchored, into typed fields while
 * keeping their markup. parse_drawing first captures the whole picture element as a string, then
 * runs parse_inline or parse_anchor over a second reader on that copy, and stores the string
 * beside the fields. Both parsers pass events through read_common for the size, name and image
 * reference; parse_anchor adds position, distances and wrapping. Malformed extents fail the parse,
 * while malformed offsets and distances become 0.
 */
#include "document-page-renderer/markdown_converters/wordlet/drawing.h"

#include <array>
#include <utility>

namespace wordlet_oxml {
namespace {

bool is(const Event& ev, std::string_view wanted) { return xml_name_matches(ev.name(), wanted); }

// Exact, case-sensitive lookup. An unknown spelling gives nothing, which leaves the fallback to
// the caller.
template <class E, size_t N>
std::optional<E> find(const std::array<std::pair<std::string_view, E>, N>& table, std::string_view text) {
  for (const auto& [spelling, value] : table) {
    if (spelling == text) return value;
  }
  return std::nullopt;
}

// Matches the local name, so `r:embed` counts whatever its prefix. When a picture holds several
// blips, the last one with an embed wins.
OxmlStatus read_blip(const Event& ev, Inline& d) {
  return for_each_attribute(ev, [&](std::string_view key, std::string value) -> OxmlStatus {
    if (xml_name_matches(key, "embed")) d.embed = std::move(value);
    return {};
  });
}

// Here the whole key is compared, unlike in read_blip, so a prefixed attribute is not taken for
// the name or description.
OxmlStatus read_doc_pr(const Event& ev, Inline& d) {
  return for_each_attribute(ev, [&](std::string_view key, std::string value) -> OxmlStatus {
    if (key == "name")
      d.name = std::move(value);
    else if (key == "descr")
      d.description = std::move(value);
    return {};
  });
}

// Sizes are in English Metric Units, 914400 to the inch. A value that read_i64 rejects is passed
// up as an error and ends the parse, because no default size is put in its place.
OxmlStatus read_extent(const Event& ev, Inline& d) {
  return for_each_attribute(ev, [&](std::string_view key, std::string value) -> OxmlStatus {
    if (key == "cx") {
      WORDLET_TRY(d.cx, read_i64(value));
    } else if (key == "cy") {
      WORDLET_TRY(d.cy, read_i64(value));
    }
    return {};
  });
}

// The items that inline and anchor pictures share. Returns true when the event was one of them.
OxmlResult<bool> read_common(XmlReader& reader, const Event& ev, Inline& d) {
  // The start-tag form has children. Its attributes are read, then the element is skipped to its
  // end, so nothing nested in it reaches the caller's loop.
  if (ev.is_start() && (is(ev, "blip") || is(ev, "docPr"))) {
    WORDLET_TRY_VOID(is(ev, "blip") ? read_blip(ev, d) : read_doc_pr(ev, d));
    WORDLET_TRY_VOID(skip_element(reader, ev.name()));
    return true;
  }
  if (ev.is_empty()) {
    if (is(ev, "extent")) {
      WORDLET_TRY_VOID(read_extent(ev, d));
      return true;
    }
    if (is(ev, "blip")) {
      WORDLET_TRY_VOID(read_blip(ev, d));
      return true;
    }
    if (is(ev, "docPr")) {
      WORDLET_TRY_VOID(read_doc_pr(ev, d));
      return true;
    }
  }
  return false;
}

std::optional<AlignH> align_h(std::string_view t) {
  static constexpr std::array<std::pair<std::string_view, AlignH>, 5> table{{{"left", AlignH::Left},
                                                                             {"center", AlignH::Center},
                                                                             {"right", AlignH::Right},
                                                                             {"inside", AlignH::Inside},
                                                                             {"outside", AlignH::Outside}}};
  return find(table, t);
}

std::optional<AlignV> align_v(std::string_view t) {
  static constexpr std::array<std::pair<std::string_view, AlignV>, 5> table{{{"top", AlignV::Top},
                                                                             {"center", AlignV::Center},
                                                                             {"bottom", AlignV::Bottom},
                                                                             {"inside", AlignV::Inside},
                                                                             {"outside", AlignV::Outside}}};
  return find(table, t);
}

// Text of posOffset or align, trimmed; a failed read counts as empty text.
std::string element_text(XmlReader& reader, const Event& ev) {
  auto text = reader.read_text(ev.name());
  if (!text.ok()) return {};
  return std::string(trim_unicode_space(text.value()));
}

// Serves both axes: the caller passes the fields to fill and the parsers for that axis's words.
// The loop ends at the end tag with the same full name as `start`. Alignment and offset are filled
// independently, and whichever is absent keeps its earlier value.
template <class Rel, class Align>
OxmlStatus read_position(XmlReader& reader, const Event& start, Rel& rel, Rel (*parse_rel)(std::string_view),
                         std::optional<Align>& align, std::optional<Align> (*parse_align)(std::string_view),
                         int64_t& offset) {
  WORDLET_TRY(auto from, read_last_attribute(start, "relativeFrom", /*exact=*/true));
  // Without the attribute `rel` keeps its default; an unknown word sets it to Page through the
  // parser.
  if (from) rel = parse_rel(*from);
  const std::string name(start.name());
  while (true) {
    WORDLET_TRY(Event ev, next_event(reader));
    if (ev.is_eof() || (ev.is_end() && ev.name() == name)) return {};
    if (!ev.is_start()) continue;
    if (is(ev, "posOffset")) {
      // " 12700 " is trimmed and gives 12700; empty or non-numeric text gives 0.
      auto n = parse_i64(element_text(reader, ev));
      offset = n.ok() ? n.value() : 0;
    } else if (is(ev, "align")) {
      // An unknown word clears the alignment, as the parser then returns nothing.
      align = parse_align(element_text(reader, ev));
    }
  }
}

}  // namespace

// Unknown or empty text falls back to Page.
RelativeFromH parse_relative_from_h(std::string_view t) {
  using R = RelativeFromH;
  static constexpr std::array<std::pair<std::string_view, R>, 8> table{{{"page", R::Page},
                                                                        {"margin", R::Margin},
                                                                        {"column", R::Column},
                                                                        {"character", R::Character},
                                                                        {"leftMargin", R::LeftMargin},
                                                                        {"rightMargin", R::RightMargin},
                                                                        {"insideMargin", R::InsideMargin},
                                                                        {"outsideMargin", R::OutsideMargin}}};
  return find(table, t).value_or(R::Page);
}

// The vertical set has paragraph and line where the horizontal one has column and character, so
// "column" given here yields Page.
RelativeFromV parse_relative_from_v(std::string_view t) {
  using R = RelativeFromV;
  static constexpr std::array<std::pair<std::string_view, R>, 8> table{{{"page", R::Page},
                                                                        {"margin", R::Margin},
                                                                        {"paragraph", R::Paragraph},
                                                                        {"line", R::Line},
                                                                        {"topMargin", R::TopMargin},
                                                                        {"bottomMargin", R::BottomMargin},
                                                                        {"insideMargin", R::InsideMargin},
                                                                        {"outsideMargin", R::OutsideMargin}}};
  return find(table, t).value_or(R::Page);
}

// Expects the inline start tag to be consumed already.
OxmlResult<Inline> parse_inline(XmlReader& reader) {
  Inline d;
  while (true) {
    WORDLET_TRY(Event ev, next_event(reader));
    if (ev.is_eof() || (ev.is_end() && is(ev, "inline"))) return d;
    // The result is ignored on purpose: an unrecognised element must not be skipped, since the
    // blip lies several levels down inside the graphic and is reached by walking through its
    // parents.
    WORDLET_TRY_VOID(read_common(reader, ev, d));
  }
}

// Takes the start event as well, because distances, stacking height and the behind-text flag are
// attributes of the anchor tag itself.
OxmlResult<Anchor> parse_anchor(XmlReader& reader, const Event& start) {
  Anchor a;
  WORDLET_TRY_VOID(for_each_attribute(start, [&](std::string_view key, std::string value) -> OxmlStatus {
    // Reads the current attribute's value; text that is no integer counts as 0 and does not fail
    // the picture.
    auto distance = [&] {
      auto n = parse_i64(value);
      return n.ok() ? n.value() : 0;
    };
    if (key == "distT")
      a.dist_top = distance();
    else if (key == "distB")
      a.dist_bottom = distance();
    else if (key == "distL")
      a.dist_left = distance();
    else if (key == "distR")
      a.dist_right = distance();
    else if (key == "relativeHeight") {
      auto n = parse_u32(value);
      a.relative_height = n.ok() ? n.value() : 0;
    } else if (key == "behindDoc") {
      // Other spellings, such as "on", give false.
      a.behind_doc = value == "true" || value == "1";
    }
    return {};
  }));
  while (true) {
    WORDLET_TRY(Event ev, next_event(reader));
    if (ev.is_eof() || (ev.is_end() && is(ev, "anchor"))) return a;
    WORDLET_TRY(bool done, read_common(reader, ev, a));
    // A handled start tag has already been skipped to its end, so its name must not be tested
    // again below.
    if (done) continue;
    if (ev.is_start()) {
      if (is(ev, "positionH")) {
        WORDLET_TRY_VOID(read_position(reader, ev, a.horizontal_relative_from, &parse_relative_from_h,
                                       a.horizontal_align, &align_h, a.horizontal_offset));
      } else if (is(ev, "positionV")) {
        WORDLET_TRY_VOID(read_position(reader, ev, a.vertical_relative_from, &parse_relative_from_v, a.vertical_align,
                                       &align_v, a.vertical_offset));
      } else if (is(ev, "wrapSquare") || is(ev, "wrapTopAndBottom")) {
        // The start-tag form may have children, hence the skip. Other wrap elements leave `wrap`
        // at its default.
        a.wrap = is(ev, "wrapSquare") ? WrapType::Square : WrapType::TopAndBottom;
        WORDLET_TRY_VOID(skip_element(reader, ev.name()));
      }
    } else if (ev.is_empty()) {
      if (is(ev, "wrapSquare"))
        a.wrap = WrapType::Square;
      else if (is(ev, "wrapTopAndBottom"))
        a.wrap = WrapType::TopAndBottom;
    }
  }
}

OxmlResult<Drawing> parse_drawing(XmlReader& reader) {
  Drawing d;
  while (true) {
    WORDLET_TRY(Event ev, next_event(reader));
    if (ev.is_eof() || (ev.is_end() && is(ev, "drawing"))) return d;
    if (!ev.is_start()) continue;
    const bool is_inline = is(ev, "inline");
    // Skipping whole elements means only an inline or anchor directly under the drawing is found.
    if (!is_inline && !is(ev, "anchor")) {
      WORDLET_TRY_VOID(skip_element(reader, ev.name()));
      continue;
    }
    // Capturing also moves the outer reader past the picture, so this loop resumes at the next
    // sibling.
    WORDLET_TRY(std::string captured, capture_element_xml(reader, ev));
    // Read the captured copy again from its own start tag.
    XmlReader copy(captured);
    std::optional<Event> start;
    // Consumes the copy up to the picture's own start tag, which is where both parsers expect to
    // begin; parse_anchor also needs that event.
    while (!start) {
      WORDLET_TRY(Event inner, next_event(copy));
      if (inner.is_eof()) break;
      if (inner.is_start() && is(inner, is_inline ? "inline" : "anchor")) start = inner;
    }
    if (!start) continue;
    if (is_inline) {
      WORDLET_TRY(Inline in, parse_inline(copy));
      // Charged here because the picture goes into a member and not through push_record. read_run
      // later pushes the Drawing with no extra size, relying on this charge.
      WORDLET_TRY_VOID(charge_records(sizeof(Inline) + 2 * kRecordAllocationOverhead + heap_bytes(captured) +
                                      heap_bytes(in.embed)));
      // Moved only once the copy has been parsed and the string's size charged.
      in.raw_xml = std::move(captured);
      d.inline_ = std::move(in);
    } else {
      WORDLET_TRY(Anchor an, parse_anchor(copy, *start));
      WORDLET_TRY_VOID(charge_records(sizeof(Anchor) + 2 * kRecordAllocationOverhead + heap_bytes(captured) +
                                      heap_bytes(an.embed)));
      an.raw_xml = std::move(captured);
      // An inline and an anchor can both be set; a second of the same kind replaces the first.
      d.anchor = std::move(an);
    }
  }
}

}  // namespace wordlet_oxml
