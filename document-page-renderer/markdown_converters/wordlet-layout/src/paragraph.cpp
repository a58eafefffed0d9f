// Paragraph layout with its run step: effective properties, list label, runs shaped into inline
// items, anchored pictures, drop cap, line breaking and the heights of referenced notes.
#include <stb_image.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

#include "common/decode_memory.h"
#include "common/unicode.h"
#include "document-page-renderer/markdown_converters/wordlet-layout/src/engine.h"
#include "document-page-renderer/markdown_converters/wordlet-layout/src/line.h"
#include "document-page-renderer/markdown_converters/wordlet-layout/src/paragraph_internal.h"
#include "document-page-renderer/markdown_converters/wordlet/reading.h"
#include "document-page-renderer/markdown_converters/wordlet/text_boxes.h"

namespace wordlet_layout::engine {

using wordlet_oxml::ParagraphProperties;
using wordlet_oxml::RunProperties;

namespace {


// Turns one paragraph of a word-processing document into a ParagraphBlock ready for pagination.
// Styles and direct formatting are merged first. The list label and the runs then fill one list of
// inline items, while anchored pictures and text boxes go to a separate list of floats, and the
// items are broken into lines around a drop cap. The font manager and the list counters are shared
// by all these steps, and the paragraphs of text boxes are laid out with the same counters, so
// paragraphs have to be laid out in document order for their numbers to come out right. Footnotes
// are measured last, by laying out their paragraphs with the same code.
Color black() { return Color{0, 0, 0, 1}; }

// No alignment stays distinct from an explicit left one, so that line breaking sees whether the
// paragraph named any. For a right-to-left paragraph layout_paragraph_with later turns both into
// right.
uint8_t alignment_code(const std::optional<wordlet_oxml::Justification>& j) {
  if (!j) return kAlignUnset;
  switch (*j) {
    case wordlet_oxml::Justification::Center:
      return kAlignCenter;
    case wordlet_oxml::Justification::Both:
      return kAlignBoth;
    case wordlet_oxml::Justification::Distribute:
      return kAlignDistribute;
    case wordlet_oxml::Justification::Left:
      return kAlignLeft;
    case wordlet_oxml::Justification::Right:
      return kAlignRight;
  }
  return kAlignUnset;
}

// An explicit None gives the same result as no highlight at all, so a run whose merged formatting
// ends in None is drawn without a background.
std::optional<Color> highlight_color(const std::optional<wordlet_oxml::HighlightColor>& h) {
  using H = wordlet_oxml::HighlightColor;
  if (!h) return std::nullopt;
  switch (*h) {
    case H::Black: return Color{0, 0, 0, 1};
    case H::Blue: return Color{0, 0, 1, 1};
    case H::Cyan: return Color{0, 1, 1, 1};
    case H::DarkBlue: return Color{0, 0, 0.545, 1};
    case H::DarkCyan: return Color{0, 0.545, 0.545, 1};
    case H::DarkGray: return Color{0.663, 0.663, 0.663, 1};
    case H::DarkGreen: return Color{0, 0.392, 0, 1};
    case H::DarkMagenta: return Color{0.545, 0, 0.545, 1};
    case H::DarkRed: return Color{0.545, 0, 0, 1};
    case H::DarkYellow: return Color{0.545, 0.545, 0, 1};
    case H::Green: return Color{0, 1, 0, 1};
    case H::LightGray: return Color{0.827, 0.827, 0.827, 1};
    case H::Magenta: return Color{1, 0, 1, 1};
    case H::None: return std::nullopt;
    case H::Red: return Color{1, 0, 0, 1};
    case H::White: return Color{1, 1, 1, 1};
    case H::Yellow: return Color{1, 1, 0, 1};
  }
  return std::nullopt;
}

// An explicit font name wins over a theme reference, which is read only when the document has a
// theme. With no name and "minorHAnsi" as the reference, the theme's minor font is taken. An empty
// result leaves the choice of face to resolve_font.
std::optional<std::string> theme_font(const RunProperties& r, const LayoutInput& input) {
  if (!input.theme) return r.font_ascii;
  if (r.font_ascii) return r.font_ascii;
  if (!r.font_ascii_theme) return std::nullopt;
  const std::string& t = *r.font_ascii_theme;
  if (t == "majorAscii" || t == "majorHAnsi" || t == "majorEastAsia" || t == "majorBidi") return input.theme->major_font;
  if (t == "minorAscii" || t == "minorHAnsi" || t == "minorEastAsia" || t == "minorBidi") return input.theme->minor_font;
  return std::nullopt;
}

// The theme colour wins over the run's own colour, which still serves when there is no theme or
// the theme does not know the name. A missing colour and "auto" both end in black.
Color run_color(const RunProperties& r, const LayoutInput& input) {
  if (input.theme && r.theme_color) {
    if (auto value = input.theme->color(*r.theme_color)) return Color::from_hex(*value);
  }
  if (!r.color || *r.color == "auto") return black();
  return Color::from_hex(*r.color);
}

// The length in bytes of the first character of UTF-8 text.
size_t first_char_length(std::string_view text) {
  if (text.empty()) return 0;
  const auto b = static_cast<unsigned char>(text[0]);
  // The lead byte tells the length: 0xC3 starts a character of two bytes, 0xE2 one of three. A
  // stray continuation byte counts as one, so a caller still moves forward, and the minimum below
  // keeps a character cut off at the end of the text within bounds.
  size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  return std::min(len, text.size());
}

// Everything a visible run's items share.
struct RunStyle {
  RunProperties props;
  // In points, and already reduced when the run is superscript or subscript; the metrics below are
  // taken at this reduced size.
  double size = 11.0;
  // Baseline offset in points, positive upwards: superscript, subscript and the run's own raised
  // or lowered position add up here.
  double shift = 0;
  Color color;
  std::optional<Color> highlight;
  FontId font = 0;
  font::FontMetrics metrics;
  std::optional<std::string> link;
};

// Spacing is given in twentieths of a point and is added after each glyph, the last one included.
// The width must grow by the same sum as the advances, or line breaking and drawing would
// disagree: a spacing of 40 on three glyphs adds 2 points to each advance and 6 to the width.
void apply_spacing(font::ShapedText& shaped, const RunProperties& r) {
  if (!r.character_spacing) return;
  const double s = double(*r.character_spacing) / 20.0;
  for (double& a : shaped.advances) a += s;
  shaped.width += s * double(shaped.glyph_ids.size());
}

// Fills in what all items of a run have in common. Callers then overwrite what differs for their
// item, such as the font of a fallback piece or the size, shift and decoration of a note mark.
TextRun text_run(const RunStyle& st, std::string text, font::ShapedText shaped) {
  TextRun run;
  run.highlight = st.highlight;
  run.text = std::move(text);
  run.glyph_ids = std::move(shaped.glyph_ids);
  run.advances = std::move(shaped.advances);
  run.clusters = std::move(shaped.clusters);
  run.link = st.link;
  run.font_size = st.size;
  run.width = shaped.width;
  run.ascent = st.metrics.ascent;
  run.descent = st.metrics.descent;
  run.color = st.color;
  run.baseline_shift = st.shift;
  run.font_id = st.font;
  run.bold = st.props.bold.value_or(false);
  run.italic = st.props.italic.value_or(false);
  run.strike = st.props.strike.value_or(false);
  run.double_strike = st.props.double_strike.value_or(false);
  run.underline = st.props.underline;
  return run;
}

// Text in a symbol font whose characters are written in the private-use area, as Word,
// LibreOffice and python-docx write the bullets of their lists: the bullets as the Unicode
// characters they show, since the fonts standing in for Symbol and Wingdings have no glyphs there.
std::string symbol_font_text(std::string_view family, std::string text) {
  struct Bullet {
    std::string_view family;
    std::string_view from;
    std::string_view to;
  };
  static constexpr Bullet kBullets[] = {
      {"Symbol", "\uF0B7", "\u2022"},     {"Symbol", "\uF0A7", "\u2663"},     {"Wingdings", "\uF0A7", "\u25AA"},
      {"Wingdings", "\uF0D8", "\u27A2"},  {"Wingdings", "\uF076", "\u2756"},  {"Wingdings", "\uF0FC", "\u2714"},
      {"Wingdings", "\uF06C", "\u25CF"},  {"Wingdings", "\uF06E", "\u25A0"},
  };
  // The family is compared without regard to case, and it has to match because the same character
  // shows different bullets in different fonts: U+F0A7 becomes U+2663 in Symbol but U+25AA in
  // Wingdings. Characters not in the table stay as they are.
  for (const auto& b : kBullets) {
    if (family.size() != b.family.size() ||
        !std::equal(family.begin(), family.end(), b.family.begin(),
                    [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); }))
      continue;
    // The search goes on behind the replacement, so replaced text is not looked at again.
    for (size_t at = text.find(b.from); at != std::string::npos; at = text.find(b.from, at + b.to.size()))
      text.replace(at, b.from.size(), b.to);
  }
  return text;
}

// Carried from run to run within a paragraph: the request comes from the paragraph's frame, and
// the first run with visible text fulfils it. Once taken is set, later text is left whole, so a
// paragraph has at most one drop cap.
struct DropCapState {
  bool requested = false;
  bool taken = false;
  uint64_t lines = 2;
};

// What the run step needs from the paragraph's layout, held by reference and therefore valid only
// while that call runs. The font manager and the counters are changed through it.
struct Context {
  const wordlet_oxml::Styles& styles;
  const LayoutInput& input;
  font::FontManager& fonts;
  ListCounters& counters;
  double available_width = 0;  // the paragraph's
};

// Collects pointers into blocks, so the blocks must outlive the list. Tables are flattened row by
// row and cell by cell, nested ones by recursion, which gives the paragraphs in reading order.
void add_box_blocks(const std::vector<wordlet_oxml::BlockContent>& blocks, std::vector<const wordlet_oxml::Paragraph*>& out) {
  for (const auto& block : blocks) {
    if (const auto* p = block.paragraph()) {
      out.push_back(p);
    } else if (const auto* t = block.table()) {
      for (const auto& row : t->rows) {
        for (const auto& cell : row.cells) add_box_blocks(cell.content, out);
      }
    }
  }
}

// The paragraphs of the text boxes in a captured element (those of their tables cell by cell, in
// reading order), laid out at `width`; none when the element holds no box.
LayoutResult<TextBoxContent> text_box_content(std::string_view xml, double width, Context& cx) {
  // The text search spares the parse for markup without a box. When the nesting of boxes has no
  // room left, the box is treated as absent, which ends the recursion through layout_paragraph for
  // boxes within boxes.
  if (xml.find("txbxContent") == std::string_view::npos || !wordlet_oxml::TextBoxLevel::room()) return TextBoxContent();
  // Must stay alive until the loop below is done, since the collected paragraphs point into it.
  const std::vector<wordlet_oxml::BlockContent> blocks = wordlet_oxml::text_box_blocks(xml);
  std::vector<const wordlet_oxml::Paragraph*> paragraphs;
  add_box_blocks(blocks, paragraphs);
  if (paragraphs.empty()) return TextBoxContent();
  // Held until the function returns, so that boxes met while these paragraphs are laid out count
  // as one level deeper.
  const wordlet_oxml::TextBoxLevel deeper;
  std::vector<ParagraphBlock> laid;
  for (const auto* p : paragraphs) {
    // The width is kept at 1 point or more, because a narrow shape less its insets could come out
    // at zero or below. The counters are those of the surrounding text, so list items in the box
    // take part in its numbering.
    QEL_TRY(ParagraphBlock block, layout_paragraph(*p, std::max(width, 1.0), cx.styles, cx.input, cx.fonts, cx.counters));
    laid.push_back(std::move(block));
  }
  // Shared and constant, so copying an item or float that carries the box does not copy its
  // paragraphs.
  return TextBoxContent(std::make_shared<const std::vector<ParagraphBlock>>(std::move(laid)));
}

// Space before and after is added up in full, neither collapsed between neighbours nor dropped at
// the ends: two paragraphs with 12 points of content and 6 after each give 36.
double box_content_height(const std::vector<ParagraphBlock>& blocks) {
  double h = 0;
  for (const auto& b : blocks) h += b.space_before + b.content_height() + b.space_after;
  return h;
}

// The first DrawingML drawing in a captured element (the first choice of an alternate content).
std::optional<wordlet_oxml::Drawing> first_drawing(std::string_view xml) {
  wordlet_oxml::XmlReader reader(xml);
  for (;;) {
    auto ev = wordlet_oxml::next_event(reader);
    if (!ev.ok() || ev->is_eof()) return std::nullopt;
    if (ev->is_start() && wordlet_oxml::xml_name_matches(ev->name(), "drawing")) {
      auto d = wordlet_oxml::parse_drawing(reader);
      // The first drawing found decides. If it cannot be parsed or is neither inline nor anchored,
      // the search stops here instead of trying a later one, and captured_text_box goes on to
      // treat the markup as VML.
      if (!d.ok() || (!d->inline_ && !d->anchor)) return std::nullopt;
      return std::move(d).value();
    }
  }
}

// The width a VML shape's style gives ("width:144pt", in points, inches, centimetres, millimetres
// or pixels), if any.
std::optional<double> vml_width(std::string_view xml) {
  // Only the first style attribute in the markup is read, and the scan below stays within its
  // quotes.
  const size_t style = xml.find("style=\"");
  if (style == std::string_view::npos) return std::nullopt;
  const size_t end = xml.find('"', style + 7);
  std::string_view s = xml.substr(style + 7, end == std::string_view::npos ? std::string_view::npos : end - style - 7);
  for (size_t at = s.find("width:"); at != std::string_view::npos; at = s.find("width:", at + 1)) {
    if (at > 0 && s[at - 1] != ';' && s[at - 1] != ' ') continue;  // not min-width or the like
    size_t i = at + 6, j = i;
    while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '.')) ++j;
    // No digits after the colon, as in "width:auto", or an overlong number counts as no width, and
    // the caller falls back to the paragraph's.
    if (j == i || j - i > 12) return std::nullopt;
    const double v = std::atof(std::string(s.substr(i, j - i)).c_str());
    const std::string_view unit = s.substr(j, 2);
    // Factors to points. Any other unit, or none, is taken as pixels at 96 to the inch:
    // "width:2in" gives 144 and "width:200px" gives 150.
    const double scale = unit == "pt" ? 1 : unit == "in" ? 72 : unit == "cm" ? 72 / 2.54 : unit == "mm" ? 72 / 25.4 : 0.75;
    if (!(v > 0)) return std::nullopt;
    return v * scale;
  }
  return std::nullopt;
}

FloatingObject floating_object(const wordlet_oxml::Anchor& a, const LayoutInput& input) {
  FloatingObject f;
  f.rel_id = a.embed;
  // Anchor measures are in English Metric Units, 12700 to the point, so 914400 is 72 points or one
  // inch. The distances and offsets below are converted the same way.
  f.width = double(a.cx) / 12700.0;
  f.height = double(a.cy) / 12700.0;
  // Text wraps around the full width unless the picture is a PNG whose visible part can be
  // measured below; transparent margins then no longer hold text away.
  f.left_wrap_width = f.right_wrap_width = f.width;
  if (!input.images.empty()) {
    auto it = input.images.find(a.embed);
    if (it != input.images.end() && it->second.content_type == "image/png") {
      if (auto extent = measure_opaque_extent(it->second.data, f.width)) {
        f.left_wrap_width = extent->first;
        f.right_wrap_width = extent->second;
      }
    }
  }
  f.dist_top = double(a.dist_top) / 12700.0;
  f.dist_bottom = double(a.dist_bottom) / 12700.0;
  f.dist_left = double(a.dist_left) / 12700.0;
  f.dist_right = double(a.dist_right) / 12700.0;
  f.offset_x = double(a.horizontal_offset) / 12700.0;
  f.offset_y = double(a.vertical_offset) / 12700.0;
  f.behind_text = a.behind_doc;
  f.wrap = static_cast<uint8_t>(a.wrap);
  // The enumerations are passed on as bare numbers, with 5 for an anchor that names no alignment,
  // so the code that reads these fields depends on the order of the enumerators.
  f.h_align = a.horizontal_align ? static_cast<uint8_t>(*a.horizontal_align) : 5;
  f.v_align = a.vertical_align ? static_cast<uint8_t>(*a.vertical_align) : 5;
  f.h_relative_from = static_cast<uint8_t>(a.horizontal_relative_from);
  f.v_relative_from = static_cast<uint8_t>(a.vertical_relative_from);
  return f;
}

// A drawing as an inline picture or an anchored one, with the paragraphs of the text box its
// captured markup `xml` holds; an anchored drawing with neither picture nor box takes no room.
qel::Result<void, LayoutError> drawing_items(const wordlet_oxml::Drawing& d, const std::optional<std::string>& xml,
                                             Context& cx, std::vector<InlineItem>& items,
                                             std::vector<FloatingObject>& floats) {
  // The text is laid out within the insets on both sides, so it gets the drawing's width less
  // twice kTextBoxInsetX. Without captured markup there is no box.
  const auto box_of = [&](double width) -> LayoutResult<TextBoxContent> {
    if (!xml) return TextBoxContent();
    return text_box_content(*xml, width - 2 * kTextBoxInsetX, cx);
  };
  if (d.inline_) {
    InlineImage image{double(d.inline_->cx) / 12700.0, double(d.inline_->cy) / 12700.0, d.inline_->embed, {}};
    QEL_TRY(image.box, box_of(image.width));
    items.emplace_back(inline_item::Image{std::move(image)});
  } else if (d.anchor) {
    QEL_TRY(TextBoxContent box, box_of(double(d.anchor->cx) / 12700.0));
    // The box has to be laid out before this test, as only its result tells whether the markup
    // held any text worth placing.
    if (d.anchor->embed.empty() && !box) return {};
    FloatingObject f = floating_object(*d.anchor, cx.input);
    if (box) {
      // A box grows to hold its text, as an autofitting shape does.
      f.height = std::max(f.height, box_content_height(*box) + 2 * kTextBoxInsetY);
      f.box = std::move(box);
    }
    floats.push_back(std::move(f));
  }
  return {};
}

// A text box kept in a run's captured markup (alternate content, a VML picture): placed as its
// DrawingML drawing says, or, with VML alone, as a box across its width (the paragraph's when the
// shape names none) standing in line with the text above and below it.
qel::Result<void, LayoutError> captured_text_box(const std::string& xml, Context& cx, std::vector<InlineItem>& items,
                                                 std::vector<FloatingObject>& floats) {
  if (xml.find("txbxContent") == std::string::npos) return {};
  // A DrawingML drawing takes precedence, so alternate content that describes the same box twice,
  // once as VML, places it only once.
  if (auto drawing = first_drawing(xml)) return drawing_items(*drawing, xml, cx, items, floats);
  // A shape wider than the paragraph is cut to the paragraph's width: 600 points where 450 are
  // available gives 450.
  const double width = std::min(vml_width(xml).value_or(cx.available_width), std::max(cx.available_width, 1.0));
  QEL_TRY(TextBoxContent box, text_box_content(xml, width - 2 * kTextBoxInsetX, cx));
  if (!box) return {};
  FloatingObject f;
  f.width = f.left_wrap_width = f.right_wrap_width = width;
  f.height = box_content_height(*box) + 2 * kTextBoxInsetY;
  // These numbers share the meaning of the enumerations that floating_object casts into the same
  // fields, so a change in the order of those enumerators has to be followed here.
  f.wrap = 2;
  f.h_relative_from = 2;
  f.v_relative_from = 2;
  f.box = std::move(box);
  floats.push_back(std::move(f));
  return {};
}

// The run step: one run's formatting resolved and its content turned into items.
qel::Result<void, LayoutError> run_items(const wordlet_oxml::Run& run, const ParagraphProperties& P,
                                         std::optional<std::string_view> paragraph_style,
                                         std::optional<std::string> link, Context& cx, std::vector<InlineItem>& items,
                                         std::vector<FloatingObject>& floats, DropCapState& drop,
                                         std::optional<DropCap>& drop_cap) {
  RunStyle st;
  std::optional<std::string_view> character_style;
  if (run.properties && run.properties->style) character_style = *run.properties->style;
  // Merged from general to specific, later values replacing earlier ones: the styles, then the
  // paragraph's own run properties, then the run's direct formatting. Another order would let a
  // style override what was set on the run itself.
  st.props = resolve_run_properties(paragraph_style, character_style, cx.styles);
  if (P.run_properties) wordlet_oxml::merge_properties(st.props, *P.run_properties);
  if (run.properties) wordlet_oxml::merge_properties(st.props, *run.properties);
  const RunProperties& R = st.props;
  // Leaves before any content is read, so a hidden run adds no pictures, boxes or breaks either,
  // and does not use up the drop cap.
  if (R.vanish.value_or(false)) return {};

  // Sizes are stored in half-points: 23 means 11.5 points. A run with no size anywhere gets 11.
  st.size = R.size ? double(*R.size) * 0.5 : 11.0;
  const std::optional<std::string> family = theme_font(R, cx.input);
  st.color = run_color(R, cx.input);
  st.highlight = highlight_color(R.highlight);
  // The shift is computed from the full size and so has to come before the reduction: at 12 points
  // a superscript is raised by 3.96 and set at 6.96.
  if (R.vertical_align && *R.vertical_align == "superscript") {
    st.shift = st.size * 0.33;
    st.size *= 0.58;
  } else if (R.vertical_align && *R.vertical_align == "subscript") {
    st.shift = st.size * -0.14;
    st.size *= 0.58;
  }
  // Also in half-points and added to the shift above, so a raised superscript goes higher still.
  if (R.position) st.shift += double(*R.position) * 0.5;
  QEL_TRY(st.font, cx.fonts.resolve_font(family ? std::optional<std::string_view>(*family) : std::nullopt,
                                         R.bold.value_or(false), R.italic.value_or(false)));
  // Needs the final size, so it follows the superscript and subscript step.
  QEL_TRY(st.metrics, cx.fonts.metrics(st.font, st.size));
  st.link = std::move(link);

  for (const auto& content : run.content) {
    if (const auto* t = std::get_if<wordlet_oxml::RunText>(&content)) {
      // Capitals are made before the drop cap is cut off and before shaping, so both the initial
      // and the widths are those of the capitals.
      std::string text = R.caps.value_or(false) ? qel::unicode::to_upper(t->text) : t->text;
      if (text.empty()) continue;
      // The first character of the first non-empty text is taken out of the flow and shaped on its
      // own in the run's font and size; the rest of the text goes on as ordinary items. If nothing
      // is left, no empty item is made.
      if (drop.requested && !drop.taken) {
        const size_t n = first_char_length(text);
        std::string first = text.substr(0, n);
        QEL_TRY(font::ShapedText shaped, cx.fonts.shape_text(st.font, first, st.size));
        apply_spacing(shaped, R);
        DropCap dc;
        dc.text_run = text_run(st, first, std::move(shaped));
        dc.text_run.link.reset();
        dc.lines = drop.lines;
        drop_cap = std::move(dc);
        drop.taken = true;
        text = text.substr(n);
        if (text.empty()) continue;
      }
      if (family) text = symbol_font_text(*family, std::move(text));
      // Characters the run's font lacks are drawn from a face that has them.
      for (const auto& span : cx.fonts.fallback_spans(st.font, text)) {
        // Text that a single span covers whole is moved instead of copied, which is possible
        // because no other span then needs it. Spans give byte positions in the text, so the text
        // must not change between them.
        std::string piece = span.begin == 0 && span.end == text.size() ? std::move(text)
                                                                         : text.substr(span.begin, span.end - span.begin);
        QEL_TRY(font::ShapedText shaped, cx.fonts.shape_text(span.font, piece, st.size));
        apply_spacing(shaped, R);
        TextRun r = text_run(st, std::move(piece), std::move(shaped));
        // Only the face changes. Ascent and descent stay those of the run's own font, so a
        // fallback character does not alter the height the run brings to its line.
        r.font_id = span.font;
        items.emplace_back(inline_item::Text{std::move(r)});
      }
    } else if (std::holds_alternative<wordlet_oxml::RunTab>(content)) {
      items.emplace_back(inline_item::Tab{});
    } else if (const auto* b = std::get_if<wordlet_oxml::RunBreak>(&content)) {
      switch (b->type) {
        case wordlet_oxml::BreakType::Line:
          items.emplace_back(inline_item::LineBreak{});
          break;
        case wordlet_oxml::BreakType::Page:
          items.emplace_back(inline_item::PageBreak{});
          break;
        case wordlet_oxml::BreakType::Column:
          items.emplace_back(inline_item::ColumnBreak{});
          break;
      }
    } else if (const auto* d = std::get_if<wordlet_oxml::Drawing>(&content)) {
      // The captured markup goes along with the drawing, since the text of a box inside it is read
      // from there.
      QEL_TRY_VOID(drawing_items(*d, d->inline_ ? d->inline_->raw_xml : d->anchor ? d->anchor->raw_xml : std::nullopt,
                                 cx, items, floats));
    } else if (const auto* f = std::get_if<wordlet_oxml::RunField>(&content)) {
      std::optional<output::FieldKind> kind;
      if (f->kind.kind == wordlet_oxml::FieldKind::Kind::Page) kind = output::FieldKind::PageNumber;
      if (f->kind.kind == wordlet_oxml::FieldKind::Kind::NumPages) kind = output::FieldKind::PageCount;
      // Only page number and page count are drawn as fields here; other kinds add no item.
      if (!kind) continue;
      // The real number is not known before the pages exist, so the line is broken with the room
      // of two digits, and the field kind set on the run marks the text as one to be replaced.
      QEL_TRY(font::ShapedText shaped, cx.fonts.shape_text(st.font, "99", st.size));
      TextRun r = text_run(st, "99", std::move(shaped));
      r.highlight.reset();
      r.strike = r.double_strike = false;
      r.underline.reset();
      r.field = kind;
      items.emplace_back(inline_item::Text{std::move(r)});
    } else {
      int32_t id = 0;
      bool endnote = false;
      if (const auto* fr = std::get_if<wordlet_oxml::FootnoteReference>(&content)) {
        id = fr->id;
      } else if (const auto* er = std::get_if<wordlet_oxml::EndnoteReference>(&content)) {
        id = er->id;
        endnote = true;
      } else {
        continue;
      }
      // Note marks are set small and raised whatever the run's style says: a run of 12 points
      // gives a mark of 6.96 raised by 3.96. The metrics are read again at this size and replace
      // those text_run took from the run, so that the mark does not count as full-size text in its
      // line.
      const double mark_size = st.size * 0.58;
      const std::string text = note_mark(id, endnote);
      QEL_TRY(font::ShapedText shaped, cx.fonts.shape_text(st.font, text, mark_size));
      QEL_TRY(font::FontMetrics mark_metrics, cx.fonts.metrics(st.font, mark_size));
      TextRun r = text_run(st, text, std::move(shaped));
      r.highlight.reset();
      r.link.reset();
      // The id and the endnote flag are read again in the note step of layout_paragraph_with,
      // which finds the notes to measure by them.
      r.footnote_ref = id;
      r.endnote = endnote;
      r.font_size = mark_size;
      r.ascent = mark_metrics.ascent;
      r.descent = mark_metrics.descent;
      r.baseline_shift = st.size * 0.33;
      r.strike = r.double_strike = false;
      r.underline.reset();
      items.emplace_back(inline_item::Text{std::move(r)});
    }
  }
  // Boxes in captured markup come after the run's other content, so an inline picture found there
  // follows the run's text.
  for (const std::string& xml : run.raw_elements) QEL_TRY_VOID(captured_text_box(xml, cx, items, floats));
  return {};
}

}  // namespace

std::optional<std::pair<double, double>> measure_opaque_extent(const std::vector<uint8_t>& png, double width) {
  const auto header = qel::decode_memory::read_png_header(png);
  if (!header) return std::nullopt;
  // stb_image takes the length as an int, so larger data must be turned away before the cast.
  if (png.size() > size_t(INT32_MAX)) return std::nullopt;
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(png.data(), int(png.size()), &w, &h, &channels)) return std::nullopt;
  if (w <= 0 || h <= 0) return std::nullopt;
  // The whole decode within the shared limit: stb_image's compressed and inflated copies with
  // its output in the file's channels and in four.
  const auto peak = qel::decode_memory::png_decode_bytes(uint64_t(w), uint64_t(h), uint64_t(channels),
                                                         header->bit_depth == 16 ? 2 : 1, header->interlaced,
                                                         png.size(), uint64_t(channels) + 4);
  // A size that cannot be computed counts as too large. The picture is then not decoded, and
  // floating_object keeps its full width for wrapping.
  if (!peak || *peak > qel::decode_memory::kDecodeLimit) return std::nullopt;
  // Four channels are requested whatever the file has, so the alpha value is always the fourth
  // byte of a pixel. A picture without transparency comes out opaque throughout and measures its
  // full width.
  stbi_uc* pixels = stbi_load_from_memory(png.data(), int(png.size()), &w, &h, &channels, 4);
  if (!pixels) return std::nullopt;
  int64_t left = -1, right = -1;
  for (int y = 0; y < h; ++y) {
    const stbi_uc* row = pixels + size_t(y) * size_t(w) * 4;
    for (int x = 0; x < w; ++x) {
      // Pixels with an alpha of 31 or less out of 255 count as empty, so faint shadows and soft
      // edges do not widen the extent. The right bound is exclusive, one past the last visible
      // column.
      if (row[size_t(x) * 4 + 3] > 31) {
        if (left < 0 || x < left) left = x;
        if (x + 1 > right) right = x + 1;
      }
    }
  }
  stbi_image_free(pixels);
  // A picture with no visible pixel has no extent to report, and the caller keeps the full width.
  if (left < 0) return std::nullopt;
  const double scale = width / double(w);
  // The first value runs from the picture's left edge to the end of its visible part, the second
  // from the start of the visible part to the right edge. With 200 pixels shown 100 points wide
  // and columns 20 to 149 visible, they are 75 and 90.
  return std::pair{double(right) * scale, double(w - left) * scale};
}

// With follow_notes false the heights of referenced notes are not measured, which is how notes
// themselves are laid out. The note_width is the width notes are measured at when it differs from
// the paragraph's own. A failure in a run or in line breaking ends the layout with that error.
LayoutResult<ParagraphBlock> layout_paragraph_with(const wordlet_oxml::Paragraph& paragraph, double available_width,
                                                   const wordlet_oxml::Styles& styles, const LayoutInput& input,
                                                   font::FontManager& fonts, ListCounters& counters,
                                                   bool follow_notes, std::optional<double> note_width) {
  Context cx{styles, input, fonts, counters, available_width};
  // 1. Effective paragraph properties.
  std::optional<std::string_view> style_id;
  if (paragraph.properties && paragraph.properties->style) style_id = *paragraph.properties->style;
  ParagraphProperties P = resolve_paragraph_properties(style_id, styles);
  // Direct formatting is merged over the style's, so it wins wherever both set a value.
  if (paragraph.properties) wordlet_oxml::merge_paragraph_properties(P, *paragraph.properties);

  ParagraphBlock block;
  // 2. Shading.
  if (P.shading && P.shading->fill && *P.shading->fill != "auto") block.shading = Color::from_hex(*P.shading->fill);
  // 3. Drop cap request.
  DropCapState drop;
  if (P.frame && P.frame->drop_cap && (*P.frame->drop_cap == "drop" || *P.frame->drop_cap == "margin")) {
    drop.requested = true;
    drop.lines = P.frame->lines.value_or(2);
  }
  // 4. List label.
  std::vector<InlineItem> items;
  // The label has to be made before the runs, because items keep reading order and it stands first
  // in the line. It is made once per paragraph, as the counters are passed along to be changed.
  if (input.numbering && P.numbering_id) {
    if (auto label = numbering_label(*P.numbering_id, P.numbering_level.value_or(0), *input.numbering, counters)) {
      const RunProperties& L = label->run_properties;
      double size = 11.0;
      // The label's size comes from its own level, then from the paragraph's style, then 11
      // points. Direct formatting of the runs has no influence on it.
      if (L.size) {
        size = double(*L.size) * 0.5;
      } else if (auto rp = resolve_run_properties(style_id, std::nullopt, styles); rp.size) {
        size = double(*rp.size) * 0.5;
      }
      // The result is kept instead of passed on as an error: when the font cannot be resolved or
      // the text not shaped, the paragraph is laid out without its label and the tab after it.
      // Only failing metrics end the layout.
      auto font = fonts.resolve_font(L.font_ascii ? std::optional<std::string_view>(*L.font_ascii) : std::nullopt,
                                     L.bold.value_or(false), L.italic.value_or(false));
      // Has to come before the search for a fallback face, which should look for the bullet
      // actually drawn and not for its private-use code.
      if (L.font_ascii) label->text = symbol_font_text(*L.font_ascii, std::move(label->text));
      if (font.ok()) {
        // A label its font cannot draw, a bullet the substitute lacks, is drawn whole from a face
        // that has it.
        if (auto spans = fonts.fallback_spans(font.value(), label->text); spans.size() == 1) font = spans.front().font;
        auto shaped = fonts.shape_text(font.value(), label->text, size);
        if (shaped.ok()) {
          auto metrics = fonts.metrics(font.value(), size);
          if (!metrics.ok()) return qel::Err(metrics.error());
          TextRun run;
          run.text = label->text;
          run.glyph_ids = shaped->glyph_ids;
          run.advances = shaped->advances;
          run.clusters = shaped->clusters;
          run.font_size = size;
          run.width = shaped->width;
          run.ascent = metrics->ascent;
          run.descent = metrics->descent;
          run.color = L.color ? Color::from_hex(*L.color) : black();
          run.font_id = font.value();
          run.bold = L.bold.value_or(false);
          run.italic = L.italic.value_or(false);
          items.emplace_back(inline_item::ListLabel{std::move(run)});
          // The tab sets the text off from the label and goes with it, so a paragraph that gets no
          // label does not start with a stray tab.
          items.emplace_back(inline_item::Tab{});
        }
      }
    }
  }
  // 5. Hyperlink targets by run position.
  std::map<size_t, std::string> links;
  if (!input.hyperlinks.empty()) {
    for (const auto& h : paragraph.hyperlinks) {
      if (!h.id) continue;
      auto it = input.hyperlinks.find(*h.id);
      if (it == input.hyperlinks.end()) continue;
      // The end is exclusive, and where two hyperlinks cover the same run the later one wins.
      // Links whose id has no known target are skipped above, and their runs stay plain text.
      for (size_t p = h.run_start; p < h.run_end; ++p) links[p] = it->second;
    }
  }
  // 6. Runs.
  for (size_t p = 0; p < paragraph.runs.size(); ++p) {
    std::optional<std::string> link;
    if (auto it = links.find(p); it != links.end()) link = it->second;
    QEL_TRY_VOID(
        run_items(paragraph.runs[p], P, style_id, std::move(link), cx, items, block.floats, drop, block.drop_cap));
  }
  // 7. Drop-cap exclusions.
  std::vector<double> exclusions;
  // Only possible after the runs, as the width to keep clear is that of the shaped initial. Each
  // line beside it gives up this width and the gap.
  if (block.drop_cap) {
    // Entries past the last line change nothing; a paragraph never has more lines than it has
    // items and text bytes together, plus one.
    uint64_t most_lines = items.size() + 1;
    for (const auto& item : items) {
      if (const auto* t = std::get_if<inline_item::Text>(&item)) most_lines += t->run.text.size();
    }
    // The line count comes from the document and may be huge, so it is capped before it sizes the
    // vector. One text item of 5 bytes allows at most 7 entries: one item, five bytes and one
    // more.
    const uint64_t n = std::min<uint64_t>(block.drop_cap->lines, most_lines);
    exclusions.assign(n, block.drop_cap->text_run.width + block.drop_cap->gap);
  }
  // 8. Line breaking.
  LineParams lp;
  if (P.tabs) lp.tab_stops = *P.tabs;
  lp.left_exclusions = std::move(exclusions);
  lp.line_rule = P.line_rule;
  lp.line = P.line_spacing;
  lp.available_width = available_width;
  // Indents are stored in twentieths of a point, so 720 is 36 points. They are handed over beside
  // the full available width, not subtracted from it here.
  lp.indent_left = double(P.indent_left.value_or(0)) / 20.0;
  lp.indent_right = double(P.indent_right.value_or(0)) / 20.0;
  lp.indent_first_line = double(P.indent_first_line.value_or(0)) / 20.0;
  lp.indent_hanging = double(P.indent_hanging.value_or(0)) / 20.0;
  lp.alignment = alignment_code(P.justification);
  // A right-to-left paragraph starts at the right: its start (left, or no alignment) is the right
  // side and its end the left; a justified one ends its last line at the right.
  const bool right_to_left = P.bidi.value_or(false);
  if (right_to_left) {
    if (lp.alignment == kAlignLeft || lp.alignment == kAlignUnset) lp.alignment = kAlignRight;
    else if (lp.alignment == kAlignRight) lp.alignment = kAlignLeft;
  }
  // The items are only lent here: the note step reads them again, and they are moved into the
  // block at the end.
  QEL_TRY(block.lines, line::break_lines(items, lp, fonts));
  // 9. Note heights.
  if (follow_notes) {
    std::vector<int32_t> ids;
    for (const auto& item : items) {
      const TextRun* run = nullptr;
      if (const auto* t = std::get_if<inline_item::Text>(&item)) run = &t->run;
      if (const auto* l = std::get_if<inline_item::ListLabel>(&item)) run = &l->run;
      // Endnotes are set at the end of the document and take no room on the page of their mark.
      if (run && run->footnote_ref && !run->endnote &&
          std::find(ids.begin(), ids.end(), *run->footnote_ref) == ids.end())
        ids.push_back(*run->footnote_ref);
    }
    for (int32_t id : ids) {
      const wordlet_oxml::Note* note = input.footnotes ? wordlet_oxml::find_note(*input.footnotes, id) : nullptr;
      if (!note) continue;
      double sum = 0;
      // Measuring leaves the list counters as they were: only the note as set on its page
      // numbers its items.
      ListCounters measuring = counters;
      // A note is no part of the table its mark may stand in.
      const TableStyleScope outside_tables(nullptr, nullptr);
      for (const auto& np : note->paragraphs) {
        // References inside the note being measured are not followed, so a note that refers to
        // itself, directly or through others, ends the measuring.
        auto laid = layout_paragraph_with(np, note_width.value_or(available_width), styles, input, fonts, measuring,
                                          false);
        // Only the content height counts, without the paragraphs' space before and after. A note
        // paragraph that fails to lay out adds nothing and does not fail the paragraph that refers
        // to it.
        if (laid.ok()) sum += laid->content_height();
      }
      // Notes without height are left out, so pagination reserves no room for them.
      if (sum > 0) block.footnote_refs.push_back(FootnoteRef{id, sum});
    }
  }
  // 10. Result.
  block.inline_items = std::move(items);
  // Items and line parameters stay with the block so that its lines can be broken again later,
  // when floating pictures take room from them.
  block.line_params = std::move(lp);
  block.borders = P.borders;
  block.space_before = double(P.spacing_before.value_or(0)) / 20.0;
  block.space_after = double(P.spacing_after.value_or(0)) / 20.0;
  block.indent_left = double(P.indent_left.value_or(0)) / 20.0;
  block.indent_right = double(P.indent_right.value_or(0)) / 20.0;
  block.keep_next = P.keep_next.value_or(false);
  block.keep_lines = P.keep_lines.value_or(false);
  block.page_break_before = P.page_break_before.value_or(false);
  // The one flag here that is on by default: a paragraph that says nothing about it is protected
  // from widows and orphans.
  block.widow_control = P.widow_control.value_or(true);
  // Read from the block because lp has been moved from above; the value already has left and right
  // exchanged for right-to-left text.
  block.alignment = block.line_params.alignment;
  block.right_to_left = right_to_left;
  return block;
}

LayoutResult<ParagraphBlock> layout_paragraph(const wordlet_oxml::Paragraph& paragraph, double available_width,
                                              const wordlet_oxml::Styles& styles, const LayoutInput& input,
                                              font::FontManager& fonts, ListCounters& counters,
                                              std::optional<double> note_width) {
  // The entry for ordinary paragraphs, which follows note references one level deep. Text box
  // paragraphs come through here too, so notes marked in a box are measured as well.
  return layout_paragraph_with(paragraph, available_width, styles, input, fonts, counters, true, note_width);
}

}  // namespace wordlet_layout::engine
