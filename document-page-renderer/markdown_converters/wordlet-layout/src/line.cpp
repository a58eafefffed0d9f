/*
 * Turns a paragraph's inline items into measured lines, and cuts shaped runs into pieces without
 * shaping them again. break_lines first sorts the items into words and break markers, then fills
 * lines greedily: a word that does not fit opens a new line, and one too wide for an empty line is
 * cut between characters. The filling lambdas share the open line, its width so far and the line
 * index k, which picks indents and exclusions, so widths and room must be measured again once
 * finish has closed a line. Text positions are UTF-8 byte offsets, with boundaries supplied by
 * ICU.
 */
#include "document-page-renderer/markdown_converters/wordlet-layout/src/line.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <tuple>

#include "common/overload.h"
#include "common/unicode.h"

namespace wordlet_layout::line {

namespace {

struct BreakIteratorCloser {
  void operator()(UBreakIterator* bi) const { ubrk_close(bi); }
};

std::unique_ptr<UBreakIterator, BreakIteratorCloser> open_break_iterator(UBreakIteratorType type) {
  UErrorCode status = U_ZERO_ERROR;
  UBreakIterator* bi = ubrk_open(type, "", nullptr, 0, &status);
  // A failed open leaves null, which the thread then keeps for good; boundaries copes by returning
  // the whole text as one piece.
  if (U_FAILURE(status)) bi = nullptr;
  return std::unique_ptr<UBreakIterator, BreakIteratorCloser>(bi);
}

// One line-break iterator per thread, reused across calls (opening one loads ICU's rules).
UBreakIterator* line_break_iterator() {
  thread_local auto iterator = open_break_iterator(UBRK_LINE);
  return iterator.get();
}

// One character-boundary (grapheme) iterator per thread, as for line breaks.
UBreakIterator* character_break_iterator() {
  thread_local auto iterator = open_break_iterator(UBRK_CHARACTER);
  return iterator.get();
}

// Byte offsets after which `bi` finds a boundary in the UTF-8 text, in increasing order, the last
// being the end of the text; empty for an empty text.
std::vector<size_t> boundaries(UBreakIterator* bi, std::string_view text) {
  std::vector<size_t> out;
  if (text.empty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = bi ? utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status) : nullptr;
  if (ut && U_SUCCESS(status)) ubrk_setUText(bi, ut, &status);
  if (ut && U_SUCCESS(status)) {
    // Over a UTF-8 UText, ICU reports native indexes, which are byte offsets, so they can cut the
    // string directly. The leading 0 from ubrk_first is skipped: "a bc" under line breaking yields
    // 2 and 4.
    for (int32_t p = ubrk_first(bi); p != UBRK_DONE; p = ubrk_next(bi)) {
      if (p > 0) out.push_back(static_cast<size_t>(p));
    }
  }
  if (ut) {
    // Detach the iterator from the text before the text goes away.
    UErrorCode reset = U_ZERO_ERROR;
    ubrk_setText(bi, nullptr, 0, &reset);
    utext_close(ut);
  }
  // Callers walk piece by piece up to the last offset, so the end is added even when ICU failed;
  // otherwise the tail of the text would be dropped.
  if (out.empty() || out.back() != text.size()) out.push_back(text.size());
  return out;
}

size_t char_count(std::string_view text) { return qel::unicode::char_count(text); }

// The first character of UTF-8 text (U+FFFD for a bad sequence).
char32_t first_char(std::string_view text) {
  if (text.empty()) return 0;
  const auto b = static_cast<unsigned char>(text[0]);
  if (b < 0x80) return b;
  int len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (len == 1 || text.size() < size_t(len)) return 0xFFFD;
  // The lead byte holds 5, 4 or 3 payload bits for lengths 2, 3 and 4, and each further byte adds
  // 6: C2 A0 gives 0x02, then (0x02 << 6) | 0x20 = 0xA0, the no-break space.
  char32_t cp = b & (0x3F >> (len - 1));
  for (int i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return cp;
}

enum class Marker { Line, Page, Column };
using Word = std::vector<LineItem>;
using Entry = std::variant<Word, Marker>;

double item_width(const LineItem& item) {
  return std::visit(qel::Overload{[](const line_item::Text& t) { return t.run.width; },
                                  [](const line_item::Label& l) { return l.run.width; },
                                  [](const line_item::Image& i) { return i.image.width; },
                                  [](const line_item::Tab& t) { return t.width; }},
                    item);
}

struct LeaderFont {
  FontId id;
  double size;
};

std::optional<TextRun> make_leader(wordlet_oxml::TabLeader leader, double tab_width, const LeaderFont& font,
                                   const font::FontManager& fonts) {
  std::string c;
  double factor = 0.5;
  switch (leader) {
    case wordlet_oxml::TabLeader::None:
      return std::nullopt;
    case wordlet_oxml::TabLeader::Dot:
      c = ".";
      factor = 0.5;
      break;
    case wordlet_oxml::TabLeader::Hyphen:
      c = "-";
      factor = 0.15;
      break;
    case wordlet_oxml::TabLeader::Underscore:
    case wordlet_oxml::TabLeader::Heavy:
      c = "_";
      factor = 0.15;
      break;
    case wordlet_oxml::TabLeader::MiddleDot:
      c = "\xC2\xB7";
      factor = 0.5;
      break;
  }
  auto shaped = fonts.shape_text(font.id, c, font.size);
  if (!shaped.ok() || shaped->glyph_ids.empty()) return std::nullopt;
  const double a = shaped->advances[0];
  // Very narrow glyphs are refused, since the count below divides by a step derived from this
  // advance.
  if (a < 0.5) return std::nullopt;
  const double gap = factor * a;
  const double step = a + gap;
  // Counts glyphs so that n of them and n + 1 gaps fit in the tab: a dot with an advance of 2 has
  // gap 1 and step 3, so a tab of 36 holds floor(35 / 3) = 11.
  double count = std::floor((tab_width - gap) / step);
  // The negated test turns away NaN as well as zero and negative counts, before the cast to
  // size_t.
  if (!(count > 0)) return std::nullopt;
  count = std::min(count, double(kMaxLeaderGlyphs));
  auto metrics = fonts.metrics(font.id, font.size);
  if (!metrics.ok()) return std::nullopt;
  const size_t n = static_cast<size_t>(count);
  TextRun run;
  run.text.reserve(c.size() * n);
  for (size_t i = 0; i < n; ++i) run.text += c;
  run.glyph_ids.assign(n, shaped->glyph_ids[0]);
  run.advances.assign(n, step);
  // The last glyph drops its gap, so 11 dots with step 3 add up to 32, while the run's width stays
  // the full 36 and the text after the tab still starts at the stop.
  run.advances.back() = a;
  run.clusters.resize(n);
  for (size_t i = 0; i < n; ++i) run.clusters[i] = uint32_t(i * c.size());
  run.font_id = font.id;
  run.font_size = font.size;
  run.width = tab_width;
  run.ascent = metrics->ascent;
  run.descent = metrics->descent;
  return run;
}

struct Geometry {
  double x = 0;
  double available = 0;
};

Geometry line_geometry(const LineParams& p, size_t k) {
  const double base = p.available_width - p.indent_left - p.indent_right;
  const double lk = k < p.left_exclusions.size() ? p.left_exclusions[k] : 0.0;
  const double rk = k < p.right_exclusions.size() ? p.right_exclusions[k] : 0.0;
  Geometry g;
  if (k == 0 && p.indent_hanging > 0) {
    g.x = p.indent_left - p.indent_hanging + lk;
    g.available = base + p.indent_hanging - lk - rk;
  } else if (k == 0) {
    g.x = p.indent_left + p.indent_first_line + lk;
    g.available = base - p.indent_first_line - lk - rk;
  } else {
    g.x = p.indent_left + lk;
    g.available = base - lk - rk;
  }
  if (g.available < 0) g.available = 0;
  return g;
}

}  // namespace

std::vector<size_t> break_opportunities(std::string_view text) { return boundaries(line_break_iterator(), text); }

namespace {

// The glyphs of `run` whose clusters begin in the byte range [start, end), as the glyph range
// [g0, g1): the shaper keeps clusters in text order, ascending for left-to-right runs and
// descending for right-to-left ones, so they stand together. None when the run has no clusters
// for its glyphs.
std::optional<std::pair<size_t, size_t>> cluster_range(const TextRun& run, size_t start, size_t end) {
  const auto& c = run.clusters;
  const size_t n = run.glyph_ids.size();
  if (n == 0 || c.size() != n || run.advances.size() != n) return std::nullopt;
  size_t g0 = 0, g1 = 0;
  if (c.front() <= c.back()) {
    g0 = size_t(std::lower_bound(c.begin(), c.end(), start) - c.begin());
    g1 = size_t(std::lower_bound(c.begin(), c.end(), end) - c.begin());
  } else {
    // In a descending run the range's end is met first. With clusters 4 3 2 1 0 and the range [1,
    // 3), two glyphs have clusters of 3 or more and four have 1 or more, so the glyphs are [2, 4),
    // those of clusters 2 and 1.
    g0 = size_t(std::partition_point(c.begin(), c.end(), [&](uint32_t v) { return v >= end; }) - c.begin());
    g1 = size_t(std::partition_point(c.begin(), c.end(), [&](uint32_t v) { return v >= start; }) - c.begin());
  }
  if (g1 < g0) return std::nullopt;  // clusters out of order: not what the shaper gives
  return std::pair{g0, g1};
}

// Whether the `n` clusters (less `base`) give one glyph to every character of `text`, in order.
bool one_glyph_per_character(std::string_view text, const uint32_t* clusters, size_t n, uint32_t base) {
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    if (at >= text.size() || clusters[i] - base != at) return false;
    const auto b = static_cast<unsigned char>(text[at]);
    at += std::min<size_t>(b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1, text.size() - at);
  }
  return at == text.size();
}

// The piece of `run` between byte offsets `start` and `end`, given the number of characters before
// `start`, in the piece and in the whole text (so a run cut into many pieces is walked once).
TextRun piece_of(const TextRun& run, size_t start, size_t end, size_t chars_before, size_t piece_chars,
                 size_t total_chars) {
  // An uncut run comes back whole, with its own width and clusters; a real piece gets a width
  // summed from its advances.
  if (start == 0 && end == run.text.size()) return run;
  TextRun piece;
  piece.highlight = run.highlight;
  piece.text = run.text.substr(start, end - start);
  piece.link = run.link;
  piece.footnote_ref = run.footnote_ref;
  piece.endnote = run.endnote;
  piece.font_size = run.font_size;
  piece.ascent = run.ascent;
  piece.descent = run.descent;
  piece.color = run.color;
  piece.baseline_shift = run.baseline_shift;
  piece.font_id = run.font_id;
  piece.bold = run.bold;
  piece.italic = run.italic;
  piece.strike = run.strike;
  piece.double_strike = run.double_strike;
  piece.field = run.field;
  piece.underline = run.underline;
  const size_t n = run.glyph_ids.size();
  size_t g0 = 0, g1 = 0;
  const auto range = cluster_range(run, start, end);
  if (range) {
    std::tie(g0, g1) = *range;
  } else if (n == total_chars) {
    // Without usable clusters, equal counts are read as glyph i belonging to character i.
    g0 = chars_before;
    g1 = std::min(total_chars, g0 + piece_chars);
  } else if (n > 0) {
    const double len = double(run.text.size());
    // The last resort shares glyphs out by bytes: for 6 glyphs over 10 bytes, the piece [5, 10)
    // starts at glyph round(5 * 6 / 10) = 3 and takes round(0.5 * 6) = 3 glyphs.
    g0 = std::min(n, static_cast<size_t>(std::round(double(start) * double(n) / len)));
    const auto c = static_cast<size_t>(std::round(double(end - start) / len * double(n)));
    g1 = std::min(n, g0 + c);
  }
  piece.glyph_ids.assign(run.glyph_ids.begin() + long(g0), run.glyph_ids.begin() + long(g1));
  // The run may have fewer advances than glyphs, so both ends are clamped to keep the iterators in
  // range.
  piece.advances.assign(run.advances.begin() + long(std::min(g0, run.advances.size())),
                        run.advances.begin() + long(std::min(g1, run.advances.size())));
  // Clusters are stored only where they say more than one glyph per character in text order, and
  // are rebased to the piece: cluster 7 in a piece starting at byte 5 becomes 2. If a piece left
  // without them is cut again, the equal-count case above still finds the right glyphs.
  if (range && !one_glyph_per_character(piece.text, run.clusters.data() + g0, g1 - g0, uint32_t(start))) {
    piece.clusters.reserve(g1 - g0);
    for (size_t i = g0; i < g1; ++i) piece.clusters.push_back(run.clusters[i] - uint32_t(start));
  }
  for (double a : piece.advances) piece.width += a;
  return piece;
}

}  // namespace

TextRun slice_run(const TextRun& run, size_t start, size_t end) {
  const std::string_view text(run.text);
  return piece_of(run, start, end, char_count(text.substr(0, start)), char_count(text.substr(start, end - start)),
                  char_count(text));
}

qel::Result<std::vector<LayoutLine>, wordlet::LayoutError> break_lines(const std::vector<InlineItem>& items,
                                                                       const LineParams& params,
                                                                       const font::FontManager& fonts) {
  // 1. Words and markers.
  std::vector<Entry> entries;
  Word word;
  auto flush = [&] {
    if (!word.empty()) entries.emplace_back(std::move(word));
    word = Word{};
  };
  // Seeded with the paragraph's first text or label, so that a tab standing before any text has a
  // font for its leader; append then moves it on to the run placed last.
  std::optional<LeaderFont> leader_font;
  for (const InlineItem& item : items) {
    std::visit(
        qel::Overload{
            [&](const inline_item::Text& t) {
              if (!leader_font) leader_font = LeaderFont{t.run.font_id, t.run.font_size};
              const std::string& text = t.run.text;
              if (text.empty()) {
                flush();
                return;
              }
              const size_t total = char_count(text);
              size_t start = 0, chars_before = 0;
              for (size_t end : break_opportunities(text)) {
                if (end <= start) continue;
                // The word is non-empty here only when labels or images are waiting for the text
                // after them. They stay joined to its first piece and move to a new line with it,
                // unless that piece begins with white space.
                if (!word.empty() && qel::unicode::is_white_space(first_char(std::string_view(text).substr(start))))
                  flush();
                const size_t piece_chars = char_count(std::string_view(text).substr(start, end - start));
                word.push_back(line_item::Text{piece_of(t.run, start, end, chars_before, piece_chars, total)});
                flush();
                chars_before += piece_chars;
                start = end;
              }
              flush();
            },
            [&](const inline_item::ListLabel& l) {
              if (!leader_font) leader_font = LeaderFont{l.run.font_id, l.run.font_size};
              word.push_back(line_item::Label{l.run});
            },
            [&](const inline_item::Image& i) { word.push_back(line_item::Image{i.image}); },
            [&](const inline_item::Tab&) {
              flush();
              // A tab is a word of its own, with width 0 for now: its real width depends on where
              // the line stands and is set in append.
              entries.emplace_back(Word{line_item::Tab{}});
            },
            [&](const inline_item::LineBreak&) {
              flush();
              entries.emplace_back(Marker::Line);
            },
            [&](const inline_item::PageBreak&) {
              flush();
              entries.emplace_back(Marker::Page);
            },
            [&](const inline_item::ColumnBreak&) {
              flush();
              entries.emplace_back(Marker::Column);
            },
        },
        item);
  }
  flush();

  // 4. Filling.
  std::vector<LayoutLine> lines;
  size_t k = 0;
  LayoutLine current;
  double w = 0, ascent = 0, descent = 0;
  auto finish = [&](bool hard_end) {
    const Geometry g = line_geometry(params, k);
    current.width = w;
    current.ascent = ascent;
    current.descent = descent;
    current.x = g.x;
    current.available_width = g.available;
    current.hard_end = hard_end;
    double natural = ascent + descent;
    // A line with nothing to give it height, such as that of an empty paragraph, counts as 12
    // points high.
    if (natural < 1.0) natural = 12.0;
    double height = natural;
    if (params.line) {
      // The value is in twentieths of a point for exact and atLeast, and in 240ths of the natural
      // height otherwise. So 360 means 18 points under exact, no less than 18 under atLeast, and
      // 1.5 times the height under other rules, turning 14 into 21.
      const double v = *params.line;
      const std::string rule = params.line_rule.value_or("");
      if (rule == "exact")
        height = v / 20.0;
      else if (rule == "atLeast")
        height = std::max(natural, v / 20.0);
      else
        height = natural * v / 240.0;
    }
    current.height = height;
    lines.push_back(std::move(current));
    current = LayoutLine{};
    w = ascent = descent = 0;
    ++k;
  };

  // The stop a tab starting at `x0` goes to (none: the next multiple of 36 points).
  auto tab_stop = [&](double x0) -> const wordlet_oxml::TabStop* {
    // Takes the first stop past x0 in list order, which is the nearest one only while tab_stops is
    // sorted by position. Positions are twentieths of a point, so 1440 stands at 72.
    for (const auto& s : params.tab_stops) {
      if (double(s.position) / 20.0 > x0) return &s;
    }
    return nullptr;
  };
  auto tab_width = [&](double x0) {
    const wordlet_oxml::TabStop* stop = tab_stop(x0);
    // A tab starting exactly on a multiple goes to the next one, so it still has width: x0 = 36
    // gives 72 - 36 = 36, and x0 = 50 gives 22.
    return stop ? double(stop->position) / 20.0 - x0 : (std::floor(x0 / 36.0) + 1.0) * 36.0 - x0;
  };
  // An item's width where the line stands now: a tab takes the room to its stop, as it is drawn,
  // so that what follows it is fitted where it stands (a far stop cannot push text off the page).
  auto width_here = [&](const LineItem& it) {
    return std::holds_alternative<line_item::Tab>(it) ? tab_width(w) : item_width(it);
  };
  // Puts an item on the open line without checking the room, which is the caller's task. A tab's
  // width is worked out from w at this moment, so items must be appended in text order. Text and
  // labels raise both ascent and descent, an image only the ascent, by its full height, and a tab
  // neither.
  auto append = [&](LineItem&& it) {
    if (std::holds_alternative<line_item::Tab>(it)) {
      const double x0 = w;
      line_item::Tab tab;
      tab.width = tab_width(x0);
      if (const wordlet_oxml::TabStop* stop = tab_stop(x0)) {
        const auto leader = stop->leader.value_or(wordlet_oxml::TabLeader::None);
        if (leader != wordlet_oxml::TabLeader::None && tab.width >= 1.0 && leader_font)
          tab.leader = make_leader(leader, tab.width, *leader_font, fonts);
      }
      w += tab.width;
      current.items.emplace_back(std::move(tab));
      return;
    }
    w += item_width(it);
    std::visit(qel::Overload{[&](const line_item::Text& t) {
                               ascent = std::max(ascent, t.run.ascent);
                               descent = std::max(descent, t.run.descent);
                               leader_font = LeaderFont{t.run.font_id, t.run.font_size};
                             },
                             [&](const line_item::Label& l) {
                               ascent = std::max(ascent, l.run.ascent);
                               descent = std::max(descent, l.run.descent);
                               leader_font = LeaderFont{l.run.font_id, l.run.font_size};
                             },
                             [&](const line_item::Image& i) { ascent = std::max(ascent, i.image.height); },
                             [](const line_item::Tab&) {}},
               it);
    current.items.push_back(std::move(it));
  };
  // The slack of 0.01 absorbs rounding in summed advances, so that a word exactly as wide as the
  // line is not wrapped. The room is looked up by k at each call because indents and exclusions
  // differ from line to line.
  auto fits = [&](double width) { return w + width <= line_geometry(params, k).available + 0.01; };

  // A word wider than a whole line is cut between its characters, as LibreOffice cuts it, so that
  // no text runs past the line's end (and off the page): each line takes the characters that fit,
  // and at least one.
  auto append_cut = [&](Word& wd) {
    for (LineItem& it : wd) {
      auto* t = std::get_if<line_item::Text>(&it);
      // Only text can be cut. A label, image or tab that does not fit moves to a fresh line, and
      // on an empty line it is placed even when too wide.
      if (!t || fits(t->run.width)) {
        if (!current.items.empty() && !fits(width_here(it))) finish(false);
        append(std::move(it));
        continue;
      }
      // The view below and every piece refer to this local run, so it has to live until the whole
      // item has been laid out.
      const TextRun run = std::move(t->run);
      const std::string_view text(run.text);
      const size_t total = char_count(text);
      struct Cluster {
        size_t end, chars;
        double width;
      };
      std::vector<Cluster> clusters;
      size_t from = 0, before = 0;
      for (size_t end : boundaries(character_break_iterator(), text)) {
        const size_t chars = char_count(text.substr(from, end - from));
        const TextRun one = piece_of(run, from, end, before, chars, total);
        if (one.glyph_ids.empty() && !clusters.empty()) {
          // A character drawn by the glyph of the one before (a ligature) stays with it.
          clusters.back().end = end;
          clusters.back().chars += chars;
          clusters.back().width += one.width;
        } else {
          clusters.push_back({end, chars, one.width});
        }
        before += chars;
        from = end;
      }
      size_t start = 0, at = 0;
      // The measuring pass used this as its running character count; the cutting pass starts over,
      // since piece_of needs the characters ahead of each piece.
      before = 0;
      // Each round fills one line: with clusters 10 wide and lines of 25, five clusters are laid
      // out as 2, 2 and 1.
      while (at < clusters.size()) {
        size_t stop = at, chars = 0;
        double width = 0;
        while (stop < clusters.size() && fits(width + clusters[stop].width)) {
          width += clusters[stop].width;
          chars += clusters[stop].chars;
          ++stop;
        }
        // Nothing fits. A line that has content is closed and the same cluster is tried on the
        // next one. On an empty line one cluster is taken regardless; without that, a line with no
        // room would keep the loop from ever advancing.
        if (stop == at) {
          if (!current.items.empty()) {
            finish(false);
            continue;
          }
          chars = clusters[stop].chars;
          ++stop;
        }
        const size_t end = clusters[stop - 1].end;
        append(line_item::Text{piece_of(run, start, end, before, chars, total)});
        before += chars;
        start = end;
        at = stop;
        // The line holding the last piece stays open, so that the words after it continue there.
        if (at < clusters.size()) finish(false);
      }
    }
  };

  for (Entry& entry : entries) {
    if (const Marker* m = std::get_if<Marker>(&entry)) {
      // A line break leaves hard_end false, while page and column breaks set it. The line is
      // closed even when it has no items, so two breaks in a row give an empty line between them.
      finish(*m != Marker::Line);
      continue;
    }
    Word& wd = std::get<Word>(entry);
    // Measured afresh for each test below, because finish resets w and moves k: with default
    // stops, a tab that took 22 at x0 = 50 takes 36 at the start of the next line.
    const auto word_width = [&] {
      double sum = 0;
      for (const LineItem& it : wd) sum += width_here(it);
      return sum;
    };
    if (!current.items.empty() && !fits(word_width())) finish(false);
    if (!fits(word_width())) {
      append_cut(wd);
      continue;
    }
    for (LineItem& it : wd) append(std::move(it));
  }
  // Closing the last line unconditionally gives an empty paragraph its one line, and a paragraph
  // ending in a break an empty line after it.
  finish(true);
  return lines;
}

}  // namespace wordlet_layout::line
