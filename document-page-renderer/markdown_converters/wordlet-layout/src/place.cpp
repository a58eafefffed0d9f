// Line placement: lines, drop caps and floating pictures of a paragraph turned into positioned
// items, and paragraphs re-broken around the floating pictures that intrude into them.
#include <algorithm>
#include <cmath>

#include "common/overload.h"
#include "common/text_direction.h"
#include "common/unicode.h"
#include "document-page-renderer/markdown_converters/wordlet-layout/src/line.h"
#include "document-page-renderer/markdown_converters/wordlet-layout/src/paginator.h"

namespace wordlet_layout::paginator {

namespace {

size_t count_spaces(std::string_view text) { return size_t(std::count(text.begin(), text.end(), ' ')); }

double line_item_width(const LineItem& item) {
  return std::visit(qel::Overload{[](const line_item::Text& t) { return t.run.width; },
                                  [](const line_item::Label& l) { return l.run.width; },
                                  [](const line_item::Image& i) { return i.image.width; },
                                  [](const line_item::Tab& t) { return t.width; }},
                    item);
}

// `extra` added once for every space of `run`, after the last glyph of the cluster holding it, so
// the gaps open where the spaces are whatever ligatures the shaper made.
void add_space_extra_by_cluster(const TextRun& run, double extra, std::vector<double>& advances) {
  const auto& c = run.clusters;
  const size_t n = c.size();
  const bool ascending = c.front() <= c.back();
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && c[j] == c[i]) ++j;
    // The cluster's characters run up to where the next cluster in text order begins.
    size_t end = run.text.size();
    if (ascending && j < n) end = c[j];
    if (!ascending && i > 0) end = c[i - 1];
    const size_t begin = std::min<size_t>(c[i], run.text.size());
    end = std::clamp(end, begin, run.text.size());
    const size_t spaces = count_spaces(std::string_view(run.text).substr(begin, end - begin));
    advances[j - 1] += double(spaces) * extra;
    i = j;
  }
}

// A run drawn at pen position `pen`, line top `top`, baseline `baseline`, with `extra` more
// advance for every space.
double place_run(const TextRun& run, double pen, double top, double baseline, double line_height, double extra,
                 std::vector<PositionedItem>& items) {
  const size_t n = extra > 0 ? count_spaces(run.text) : 0;
  const double w = run.width + double(n) * extra;
  if (run.highlight) items.emplace_back(output::Rect{pen, top, w, line_height, *run.highlight});
  const double y = baseline - run.baseline_shift;
  output::Text t = text_item(run, pen, y);
  if (n > 0 && !t.advances.empty()) {
    if (run.clusters.size() == t.advances.size()) {
      add_space_extra_by_cluster(run, extra, t.advances);
    } else if (qel::unicode::char_count(run.text) == t.advances.size()) {
      size_t i = 0;
      for (size_t pos = 0; pos < run.text.size() && i < t.advances.size(); ++i) {
        const auto b = static_cast<unsigned char>(run.text[pos]);
        if (b == ' ') t.advances[i] += extra;
        pos += b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      }
    } else {
      const double share = double(n) * extra / double(t.advances.size());
      for (double& a : t.advances) a += share;
    }
  }
  items.emplace_back(std::move(t));
  const double size = run.font_size;
  if (run.underline && *run.underline != wordlet_oxml::Underline::None) {
    const double u = *run.underline == wordlet_oxml::Underline::Double  ? size / 24
                     : *run.underline == wordlet_oxml::Underline::Thick ? size / 12
                                                                        : size / 18;
    const double uy = y + 0.3 * run.descent;
    items.emplace_back(stroke(pen, uy, pen + w, uy, u, run.color));
    if (*run.underline == wordlet_oxml::Underline::Double)
      items.emplace_back(stroke(pen, uy + 2.5 * u, pen + w, uy + 2.5 * u, u, run.color));
  }
  if (run.strike) {
    const double sy = y - 0.3 * run.ascent;
    items.emplace_back(stroke(pen, sy, pen + w, sy, size / 24, run.color));
  }
  if (run.double_strike) {
    const double s = size / 24;
    const double m = y - 0.3 * run.ascent;
    items.emplace_back(stroke(pen, m - s, pen + w, m - s, s, run.color));
    items.emplace_back(stroke(pen, m + s, pen + w, m + s, s, run.color));
  }
  if (run.link) items.emplace_back(output::Link{*run.link, pen, top, w, line_height});
  return w;
}

// Where a picture of `size` stands in an area starting at `origin` of `extent`: at its start (0
// left or top, 3 inside), centred (1), at its end (2 right or bottom, 4 outside), else `offset` from
// the start.
double aligned(uint8_t align, double origin, double extent, double size, double offset) {
  switch (align) {
    case 0:
    case 3:
      return origin;
    case 1:
      return origin + (extent - size) / 2;
    case 2:
    case 4:
      return origin + extent - size;
    default:
      return origin + offset;
  }
}

std::pair<double, double> position_with_height(const FloatingObject& f, double paragraph_height,
                                               const PageGeometry& g, double y) {
  double origin_x = 0, area_w = g.width;
  if (f.h_relative_from != 0) {
    origin_x = g.margin_left;
    area_w = g.width - g.margin_left - g.margin_right;
  }
  double origin_y = 0, area_h = g.height;
  switch (f.v_relative_from) {
    case 1:
    case 4:
    case 5:
    case 6:
    case 7:
      origin_y = g.margin_top;
      area_h = g.height - g.margin_top - g.margin_bottom;
      break;
    case 2:
    case 3:
      origin_y = g.margin_top + y;
      area_h = f.height > paragraph_height ? f.height : paragraph_height;
      break;
    default:
      break;
  }
  return {aligned(f.h_align, origin_x, area_w, f.width, f.offset_x),
          aligned(f.v_align, origin_y, area_h, f.height, f.offset_y)};
}

}  // namespace

output::Text text_item(const TextRun& run, double x, double y) {
  output::Text t;
  t.glyph_ids = run.glyph_ids;
  t.advances = run.advances;
  t.text = run.text;
  t.note_ref = run.footnote_ref;
  t.endnote = run.endnote;
  t.x = x;
  t.y = y;
  t.font_size = run.font_size;
  t.color = run.color;
  t.font_id = run.font_id;
  t.bold = run.bold;
  t.italic = run.italic;
  t.field = run.field;
  return t;
}

std::pair<double, double> float_position(const FloatingObject& f, const ParagraphBlock& paragraph,
                                         const PageGeometry& geometry, double y) {
  return position_with_height(f, paragraph.content_height(), geometry, y);
}

namespace {

// The paragraphs of a text box whose top left corner stands at (x, y) on the page.
void place_box(const std::vector<ParagraphBlock>& box, double x, double y, const PageGeometry& geometry,
               std::vector<PositionedItem>& items) {
  PageGeometry inside = geometry;
  inside.margin_left = x + kTextBoxInsetX;
  inside.margin_top = y + kTextBoxInsetY;
  double t = 0;
  for (const auto& block : box) {
    t += block.space_before;
    place_lines(block.lines, block, inside, t, items);
    t += block.content_height() + block.space_after;
  }
}

}  // namespace

void place_floats(const std::vector<FloatingObject>& floats, const ParagraphBlock& paragraph,
                  const PageGeometry& geometry, double y, std::vector<PositionedItem>& items, bool behind) {
  std::vector<PositionedItem> behind_items;
  for (const auto& f : floats) {
    if (f.behind_text != behind) continue;
    const auto [x, fy] = float_position(f, paragraph, geometry, y);
    if (f.box) place_box(*f.box, x, fy, geometry, behind ? behind_items : items);
    if (f.rel_id.empty() && f.box) continue;
    output::Image image;
    image.rel_id = f.rel_id;
    image.x = x;
    image.y = fy;
    image.width = f.width;
    image.height = f.height;
    if (behind)
      behind_items.emplace_back(std::move(image));
    else
      items.emplace_back(std::move(image));
  }
  // Pictures behind the text go to the front of the list, ahead of everything already there;
  // each one inserted at the front in turn.
  for (auto& item : behind_items) items.insert(items.begin(), std::move(item));
}

namespace {

// The direction a line item's text gives (items that are not text have none).
using Bidi = qel::unicode::TextDirection;

Bidi bidi_of(const LineItem& item) {
  const auto* tx = std::get_if<line_item::Text>(&item);
  return tx ? qel::unicode::text_direction(tx->run.text) : Bidi::Neutral;
}

// The order, from left to right, in which a line's items are drawn. A line without right-to-left
// text keeps its order. Otherwise each item takes an embedding level from the paragraph's
// direction: right-to-left text the odd level, left-to-right text the even level at or above the
// paragraph's, numbers (but those after left-to-right text, which are such text) level 2, items of neither kind the direction of the text on both sides where
// that agrees (numbers counting as right to left) and the paragraph's otherwise; then, from the
// highest level down to the lowest odd one, every run of items at that level or above is reversed.
std::vector<size_t> visual_order(const std::vector<LineItem>& items, bool right_to_left) {
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::vector<Bidi> kinds;
  kinds.reserve(items.size());
  for (const auto& item : items) kinds.push_back(bidi_of(item));
  if (std::none_of(kinds.begin(), kinds.end(), [](Bidi b) { return b == Bidi::RightToLeft; })) return order;
  const int base = right_to_left ? 1 : 0;
  const int left_level = base == 0 ? 0 : 2, right_level = 1, number_level = 2;
  // A number after left-to-right text (or at the start of a left-to-right paragraph) is
  // left-to-right text.
  bool after_left = base == 0;
  for (Bidi& kind : kinds) {
    if (kind == Bidi::LeftToRight || kind == Bidi::RightToLeft) after_left = kind == Bidi::LeftToRight;
    if (kind == Bidi::Number && after_left) kind = Bidi::LeftToRight;
  }
  std::vector<int> levels(items.size(), base);
  const auto strong = [&](size_t i) { return kinds[i] != Bidi::Neutral; };
  const auto leans_right = [&](size_t i) { return kinds[i] == Bidi::RightToLeft || kinds[i] == Bidi::Number; };
  for (size_t i = 0; i < items.size(); ++i) {
    if (kinds[i] == Bidi::LeftToRight) levels[i] = left_level;
    else if (kinds[i] == Bidi::RightToLeft) levels[i] = right_level;
    else if (kinds[i] == Bidi::Number) levels[i] = number_level;
  }
  for (size_t i = 0; i < items.size();) {
    if (strong(i)) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < items.size() && !strong(j)) ++j;
    // Neutral items i..j-1 between the strong items i-1 and j (the paragraph's direction at the ends).
    const bool before_right = i == 0 ? base == 1 : leans_right(i - 1);
    const bool after_right = j == items.size() ? base == 1 : leans_right(j);
    const int level = before_right == after_right ? (before_right ? right_level : left_level) : base;
    for (size_t k = i; k < j; ++k) levels[k] = level;
    i = j;
  }
  const int highest = *std::max_element(levels.begin(), levels.end());
  for (int level = highest; level >= 1; --level) {
    for (size_t i = 0; i < order.size();) {
      if (levels[order[i]] < level) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < order.size() && levels[order[j]] >= level) ++j;
      std::reverse(order.begin() + static_cast<std::ptrdiff_t>(i), order.begin() + static_cast<std::ptrdiff_t>(j));
      i = j;
    }
  }
  return order;
}

}  // namespace

void place_lines(const std::vector<LayoutLine>& lines, const ParagraphBlock& p, const PageGeometry& g, double y,
                 std::vector<PositionedItem>& items) {
  place_floats(p.floats, p, g, y, items, true);
  if (p.drop_cap) {
    const TextRun& run = p.drop_cap->text_run;
    items.emplace_back(text_item(run, g.margin_left + p.indent_left, g.margin_top + y + run.ascent - run.baseline_shift));
  }
  double t = y + p.first_line_offset;
  for (const LayoutLine& line : lines) {
    double content = 0;
    for (const auto& item : line.items) content += line_item_width(item);
    const double free = line.available_width - content;
    double extra = 0;
    if (p.alignment == kAlignBoth && free > 0 && !line.hard_end && !line.items.empty()) {
      size_t gaps = 0;
      for (const auto& item : line.items) {
        if (const auto* tx = std::get_if<line_item::Text>(&item)) gaps += count_spaces(tx->run.text);
        else if (const auto* lb = std::get_if<line_item::Label>(&item)) gaps += count_spaces(lb->run.text);
        else if (std::holds_alternative<line_item::Tab>(item)) gaps += 1;
      }
      if (gaps > 0) extra = free / double(gaps);
    }
    double pen = g.margin_left + line.x;
    if (p.alignment == kAlignRight || p.alignment == 1) pen += free;
    else if (p.alignment == kAlignBoth && p.right_to_left && extra == 0) pen += free;
    else if (p.alignment == kAlignCenter) pen += free / 2;
    const double top = g.margin_top + t;
    const double baseline = top + line.ascent;
    for (const size_t at : visual_order(line.items, p.right_to_left)) {
      const LineItem& item = line.items[at];
      std::visit(qel::Overload{
                     [&](const line_item::Tab& tab) {
                       if (tab.leader) {
                         output::Text leader = text_item(*tab.leader, pen, baseline);
                         leader.field.reset();
                         items.emplace_back(std::move(leader));
                       }
                       pen += tab.width;
                     },
                     [&](const line_item::Image& im) {
                       if (im.image.box) place_box(*im.image.box, pen, top, g, items);
                       if (im.image.box && im.image.rel_id.empty()) {
                         pen += im.image.width;
                         return;
                       }
                       output::Image image;
                       image.rel_id = im.image.rel_id;
                       image.x = pen;
                       image.y = top;
                       image.width = im.image.width;
                       image.height = im.image.height;
                       items.emplace_back(std::move(image));
                       pen += im.image.width;
                     },
                     [&](const line_item::Text& tx) { pen += place_run(tx.run, pen, top, baseline, line.height, extra, items); },
                     [&](const line_item::Label& lb) { pen += place_run(lb.run, pen, top, baseline, line.height, extra, items); },
                 },
                 item);
    }
    t += line.height;
  }
  place_floats(p.floats, p, g, y, items, false);
}

namespace {

// What the floating pictures take from a paragraph laid out in given lines: the offset of its first
// line (below top-and-bottom pictures) and the extra left and right inset of each line k.
struct FloatRoom {
  double first_line_offset = 0;
  std::vector<double> left, right;
};

// The room `floats` take from the lines of `p`, whose top stands `y` below the top margin. Past its
// last line the walk goes on with lines as high as the last one, up to `extra_lines` more, while a
// picture still reaches down there: breaking the paragraph into narrower lines makes more of them,
// and those must give way to the pictures beside them as well.
FloatRoom float_room(const ParagraphBlock& p, const std::vector<AnchoredFloat>& floats, double y, const PageGeometry& g,
                     size_t extra_lines) {
  double height = p.first_line_offset;
  for (const auto& line : p.lines) height += line.height;
  const size_t n = p.lines.size();
  const double last_height = n > 0 ? p.lines.back().height : 0.0;
  FloatRoom room;
  for (const auto& anchored : floats) {
    const FloatingObject& f = anchored.object;
    const auto [fx, fy] = anchored.own ? position_with_height(f, height, g, y)
                                       : position_with_height(f, anchored.anchor_height, g, anchored.anchor_y);
    const double ft = fy - g.margin_top - y;
    const double fb = ft + f.height;
    if (f.wrap == 1) {
      bool on_left = f.h_align == 0 || f.h_align == 3;
      bool on_right = f.h_align == 2 || f.h_align == 4;
      double width = on_left ? f.left_wrap_width : f.right_wrap_width;
      if (f.h_align == 5) {
        // Placed by an offset: the lines keep the wider side of the picture and give way to it
        // from the other side, up to its visible part and its distance from the text.
        const double content_left = g.margin_left, content_right = g.width - g.margin_right;
        const double visible_left = fx + f.width - f.right_wrap_width, visible_right = fx + f.left_wrap_width;
        if (visible_right <= content_left || visible_left >= content_right) continue;
        on_left = visible_left - content_left < content_right - visible_right;
        on_right = !on_left;
        width = on_left ? visible_right + f.dist_right - content_left : content_right - (visible_left - f.dist_left);
        width = std::clamp(width, 0.0, content_right - content_left);
      }
      if (!on_left && !on_right) continue;
      auto& insets = on_left ? room.left : room.right;
      double top = room.first_line_offset;
      for (size_t k = 0; k < n + extra_lines; ++k) {
        if (k >= n && (last_height <= 0 || top >= fb + f.dist_bottom)) break;
        const double bottom = top + (k < n ? p.lines[k].height : last_height);
        if (bottom > ft - f.dist_top && top < fb + f.dist_bottom) {
          if (insets.size() <= k) insets.resize(k + 1, 0.0);
          insets[k] += width;
        }
        top = bottom;
      }
    } else if (f.wrap == 2) {
      if (ft <= room.first_line_offset + 1) room.first_line_offset = std::max(room.first_line_offset, fb + f.dist_bottom);
    }
  }
  return room;
}

// Whether the first `n` lines get the same room from `a` as from `b`.
bool same_room(const FloatRoom& a, const FloatRoom& b, size_t n) {
  const auto at = [](const std::vector<double>& v, size_t k) { return k < v.size() ? v[k] : 0.0; };
  if (a.first_line_offset != b.first_line_offset) return false;
  for (size_t k = 0; k < n; ++k) {
    if (at(a.left, k) != at(b.left, k) || at(a.right, k) != at(b.right, k)) return false;
  }
  return true;
}

// Re-breaking stops once the lines have the room their own places ask for; a paragraph whose lines
// keep changing between the pictures beside them stops here with the last lines broken.
constexpr int kMaxWrapPasses = 8;

}  // namespace

ParagraphBlock wrap_around_anchored_floats(const ParagraphBlock& p, const std::vector<AnchoredFloat>& floats, double y,
                                           const PageGeometry& g, const font::FontManager& fonts) {
  ParagraphBlock out = p;
  if (floats.empty() || p.inline_items.empty()) return out;
  for (int pass = 0; pass < kMaxWrapPasses; ++pass) {
    const FloatRoom room = float_room(out, floats, y, g, std::max<size_t>(out.lines.size(), 1));
    LineParams params = p.line_params;
    if (params.left_exclusions.size() < room.left.size()) params.left_exclusions.resize(room.left.size(), 0.0);
    for (size_t k = 0; k < room.left.size(); ++k) params.left_exclusions[k] += room.left[k];
    params.right_exclusions = room.right;
    auto lines = line::break_lines(p.inline_items, params, fonts);
    if (!lines.ok()) break;
    out.lines = std::move(lines).value();
    out.first_line_offset = room.first_line_offset;
    // Every line, down to the last, now stands beside or below each picture whose box it meets.
    if (same_room(float_room(out, floats, y, g, 0), room, out.lines.size())) break;
  }
  return out;
}

}  // namespace wordlet_layout::paginator
