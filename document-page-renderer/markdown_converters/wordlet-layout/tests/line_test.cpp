// Line breaking: words at break opportunities, pieces, line geometry, filling, heights, tabs and
// leaders.
#include <algorithm>
#include <cmath>

#include "common/unicode.h"

#include "document-page-renderer/markdown_converters/wordlet-layout/src/line.h"
#include "document-page-renderer/markdown_converters/wordlet-layout/src/paginator.h"
#include "document-page-renderer/markdown_converters/wordlet-layout/tests/layout_support.h"

namespace wordlet_layout_test {
namespace {

using namespace wordlet_layout;

// A run of `text` with one glyph per character, each `advance` wide.
TextRun run(const std::string& text, double advance, double ascent = 10, double descent = 3) {
  // Glyph ids count up from 1, so a test can tell from the ids which characters a slice took.
  // Clusters stay empty, which stands for one glyph per character. The default ascent and descent
  // give a natural height of 13.
  TextRun r;
  r.text = text;
  // Characters are counted, not bytes: "héllo" has six bytes but gets five glyphs.
  const size_t n = qel::unicode::char_count(text);
  for (size_t i = 0; i < n; ++i) {
    r.glyph_ids.push_back(uint16_t(i + 1));
    r.advances.push_back(advance);
  }
  r.width = advance * double(n);
  r.ascent = ascent;
  r.descent = descent;
  r.font_size = 12;
  return r;
}

InlineItem text(const std::string& t, double advance = 5) { return inline_item::Text{run(t, advance)}; }

LineParams params(double width) {
  LineParams p;
  p.available_width = width;
  return p;
}

// The runs carry their glyphs already, so a font manager without folders will do. The Leaders
// test, which needs a font for its dots, calls break_lines itself.
std::vector<LayoutLine> lines_of(const std::vector<InlineItem>& items, const LineParams& p) {
  wordlet_layout::font::FontManager no_fonts(std::vector<fs::path>{});
  auto lines = line::break_lines(items, p, no_fonts);
  EXPECT_TRUE(lines.ok());
  // A failure gives an empty list after the EXPECT has recorded it, so callers that index lines
  // check the count with ASSERT first.
  return lines.ok() ? lines.value() : std::vector<LayoutLine>{};
}

// Items other than text become visible marks, so one string shows both the order and the kind of
// the items. A tab is written as a backslash and a t, not as a tab character.
std::string line_text(const LayoutLine& line) {
  std::string out;
  for (const auto& item : line.items) {
    if (const auto* t = std::get_if<line_item::Text>(&item)) out += t->run.text;
    if (const auto* l = std::get_if<line_item::Label>(&item)) out += "[" + l->run.text + "]";
    if (std::holds_alternative<line_item::Tab>(item)) out += "\\t";
    if (std::holds_alternative<line_item::Image>(item)) out += "[img]";
  }
  return out;
}

std::vector<std::string> texts_of(const std::vector<LayoutLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(line_text(l));
  return out;
}

// Characters are 5 wide unless a case says otherwise, so a width of 20 holds four. In "abcd efgh"
// at 30, "abcd " takes 25 and "efgh" needs 20 more, so it wraps. After the cut "aaaa", the
// remaining "a" and "bb " make exactly 20 and share a line. Three advances of 10/3 fill a width of
// 10, so the last run's advance is the overshoot: 0.01 is tolerated, 0.02 is not.
TEST(LineBreaking, WordsAndFilling) {
  struct Case {
    std::string name;
    std::vector<InlineItem> items;
    double width;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"empty", {}, 100, {""}},
      {"two words fit", {text("ab cd")}, 100, {"ab cd"}},
      {"the second word wraps with its space left behind", {text("abcd efgh")}, 30, {"abcd ", "efgh"}},
      {"a word split over two runs may break between them", {text("abc"), text("def")}, 20, {"abc", "def"}},
      {"a run starting with a space gives a word of its own", {text("abcd"), text(" efg")}, 22, {"abcd", " efg"}},
      {"a word wider than the line is cut between its characters", {text("aaaaaaaaaa bb")}, 20,
       {"aaaa", "aaaa", "aa ", "bb"}},
      {"a wide word after another starts the next line before it is cut", {text("b aaaaaaaaaa")}, 20,
       {"b ", "aaaa", "aaaa", "aa"}},
      {"a character wider than the line stands alone", {text("ab", 30), text("c")}, 20, {"a", "b", "c"}},
      {"a cut word goes on into its next run", {text("aaaaa"), text("bb cc")}, 20, {"aaaa", "abb ", "cc"}},
      {"an overshoot of 0.01 still fits", {text("abc", 10.0 / 3), text("d", 0.01)}, 10, {"abcd"}},
      {"an overshoot of 0.02 does not", {text("abc", 10.0 / 3), text("d", 0.02)}, 10, {"abc", "d"}},
      {"breaks", {text("a"), inline_item::LineBreak{}, inline_item::LineBreak{}, text("b")}, 100, {"a", "", "b"}},
      {"a trailing break ends with an empty line", {text("a"), inline_item::LineBreak{}}, 100, {"a", ""}},
      {"a label joins the following word",
       {inline_item::ListLabel{run("1.", 5)}, text("ab")}, 100, {"[1.]ab"}},
      {"a label does not join a word starting with white space",
       {inline_item::ListLabel{run("1.", 5)}, text(" ab")}, 100, {"[1.] ab"}},
      {"a picture joins the following word", {inline_item::Image{InlineImage{30, 30, "rId1"}}, text("ab cd")}, 100,
       {"[img]ab cd"}},
  };
  for (const Case& c : cases) EXPECT_EQ(texts_of(lines_of(c.items, params(c.width))), c.lines) << c.name;
}

TEST(LineBreaking, HardEndsAndHeights) {
  // Page and column breaks make the line before them a hard end, and so does the end of the items.
  // A plain line break does not, so "a" is the one line here without the mark.
  auto lines = lines_of({text("a"), inline_item::LineBreak{}, text("b"), inline_item::PageBreak{}, text("c"),
                         inline_item::ColumnBreak{}, text("d")},
                        params(100));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_FALSE(lines[0].hard_end);
  EXPECT_TRUE(lines[1].hard_end);
  EXPECT_TRUE(lines[2].hard_end);
  EXPECT_TRUE(lines[3].hard_end);

  // The value counts 240ths of the natural height under "auto", under an unknown rule and under no
  // rule: 360 on text 13 high gives 13 × 1.5 = 19.5. Under "exact" and "atLeast" it counts
  // twentieths of a point, so 300 is 15 points. "exact" holds even for a picture 50 high, while
  // "atLeast" gives way to a taller line: 16 + 4 = 20. A line without text or picture has a
  // natural height of 12.
  struct Case {
    std::optional<std::string> rule;
    std::optional<int32_t> value;
    std::vector<InlineItem> items;
    double height;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {}, 12.0},
      {"auto", 360, {}, 18.0},
      {std::nullopt, 240, {text("a")}, 13.0},
      {"exact", 300, {text("a")}, 15.0},
      {"exact", 300, {inline_item::Image{InlineImage{10, 50, "x"}}}, 15.0},
      {"atLeast", 300, {inline_item::Text{run("a", 5, 10.8, 3)}}, 15.0},
      {"atLeast", 300, {inline_item::Text{run("a", 5, 16, 4)}}, 20.0},
      {"auto", 360, {text("a")}, 19.5},
      {"auto", 0, {text("a")}, 0.0},
      {"something else", 480, {text("a")}, 26.0},
      {std::nullopt, std::nullopt, {inline_item::Tab{}}, 12.0},
      // An inline picture 30 high next to 12-point text: 30 plus the text's descent.
      {std::nullopt, std::nullopt, {inline_item::Image{InlineImage{10, 30, "x"}}, text("a")}, 33.0},
  };
  for (const Case& c : cases) {
    LineParams p = params(200);
    p.line_rule = c.rule;
    p.line = c.value;
    auto l = lines_of(c.items, p);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_DOUBLE_EQ(l[0].height, c.height) << c.rule.value_or("none") << " " << c.value.value_or(-1);
  }
}

TEST(LineBreaking, LineGeometry) {
  struct Case {
    double left, right, first, hanging;
    // Entry k is the width taken from the left of line k; lines beyond the end of the list lose
    // nothing.
    std::vector<double> exclusions;
    std::vector<std::pair<double, double>> lines;  // x and available width of lines 0, 1, 2
  };
  const std::vector<Case> cases = {
      {0, 0, 0, 0, {}, {{0, 100}, {0, 100}, {0, 100}}},
      {36, 0, 0, 18, {}, {{18, 82}, {36, 64}, {36, 64}}},
      {36, 10, 20, 0, {}, {{56, 34}, {36, 54}, {36, 54}}},
      {10, 0, -10, 0, {}, {{0, 100}, {10, 90}, {10, 90}}},
      {0, 0, 0, 0, {50, 50}, {{50, 50}, {50, 50}, {0, 100}}},
      {0, 80, 0, 0, {50}, {{50, 0}, {0, 20}, {0, 20}}},
  };
  for (const Case& c : cases) {
    LineParams p = params(100);
    p.indent_left = c.left;
    p.indent_right = c.right;
    p.indent_first_line = c.first;
    p.indent_hanging = c.hanging;
    p.left_exclusions = c.exclusions;
    // The breaks force three lines whatever the width, and a letter too wide for its line still
    // stands on it, so even the case with no room gives three.
    auto l = lines_of({text("a"), inline_item::LineBreak{}, text("b"), inline_item::LineBreak{}, text("c")}, p);
    ASSERT_EQ(l.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_DOUBLE_EQ(l[k].x, c.lines[k].first) << k;
      EXPECT_DOUBLE_EQ(l[k].available_width, c.lines[k].second) << k;
    }
  }
}

TEST(LineBreaking, TabWidths) {
  struct Case {
    double x0;
    std::vector<int32_t> stops;
    double width;
  };
  // Stops are in twentieths of a point, and default stops follow every 36 points. A tab goes to
  // the first stop beyond its start: from 10 to 36 is 26, and from exactly 36 it goes on to 72.
  // Own stops come before the defaults, so 1440 gives 72 rather than 36. From 50 the stop 1000,
  // also at 50, is used up, and the default at 72 leaves 22.
  const std::vector<Case> cases = {
      {10, {}, 26}, {36, {}, 36}, {0, {1440}, 72}, {50, {1000}, 22}, {50, {1000, 2000}, 50},
      // Every stop acts as a left stop whatever its alignment.
      {0, {2880}, 144},
  };
  for (const Case& c : cases) {
    LineParams p = params(500);
    for (int32_t s : c.stops) p.tab_stops.push_back({s, wordlet_oxml::TabAlignment::Right, std::nullopt});
    std::vector<InlineItem> items;
    // A start of 0 needs no run before the tab. The tab is the last item either way, which the
    // lookup by back() relies on.
    if (c.x0 > 0) items.push_back(inline_item::Text{run("x", c.x0)});
    items.push_back(inline_item::Tab{});
    auto l = lines_of(items, p);
    ASSERT_EQ(l.size(), 1u);
    const auto& tab = std::get<line_item::Tab>(l[0].items.back());
    EXPECT_DOUBLE_EQ(tab.width, c.width) << c.x0;
    EXPECT_DOUBLE_EQ(l[0].width, c.x0 + c.width) << "the running width counts the tab as it is drawn";
  }

  // A second tab goes on from where the first one ends.
  auto two = lines_of({text("x", 10), inline_item::Tab{}, inline_item::Tab{}, text("y", 10)}, params(500));
  ASSERT_EQ(two.size(), 1u);
  // The first tab runs from 10 to 36 and the second from 36 to 72; the 10 of "y" brings the line
  // to 82.
  EXPECT_DOUBLE_EQ(std::get<line_item::Tab>(two[0].items[1]).width, 26);
  EXPECT_DOUBLE_EQ(std::get<line_item::Tab>(two[0].items[2]).width, 36);
  EXPECT_DOUBLE_EQ(two[0].width, 82);
}

// The words after a tab to a far stop are fitted from the stop: they wrap inside the line instead
// of running past its end.
TEST(LineBreaking, WordsAfterAFarStopStayInsideTheLine) {
  LineParams p = params(468);
  p.tab_stops.push_back({7600, wordlet_oxml::TabAlignment::Left, std::nullopt});  // 380 points
  std::vector<InlineItem> items = {text("Name"), inline_item::Tab{}};
  for (int i = 0; i < 20; ++i) items.push_back(text("aaaa "));
  const auto l = lines_of(items, p);
  // "Name" and the tab reach 380, which leaves 88 of 468. Three words of 25 end at 455 and a
  // fourth would end at 480, so it wraps. The other 17 take 425 and fit on the second line.
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(line_text(l[0]), "Name\\taaaa aaaa aaaa ");
  for (const auto& line : l) EXPECT_LE(line.width, line.available_width + 0.01) << line_text(line);
}

TEST(LineBreaking, Leaders) {
  SKIP_WITHOUT_TEST_FONTS();
  auto fonts = test_fonts();
  auto id = fonts.resolve_font(std::string_view("Liberation Sans"), false, false);
  ASSERT_TRUE(id.ok());
  // The full stop of Liberation Sans is 569/2048 em: at this size it is 3 points wide.
  const double size = 3.0 * 2048 / 569;
  auto dot = fonts.shape_text(id.value(), ".", size);
  ASSERT_TRUE(dot.ok());
  ASSERT_NEAR(dot->advances[0], 3.0, 1e-9);
  struct Case {
    double x0;  // where the tab starts
    int32_t stop;
    wordlet_oxml::TabLeader leader;
    size_t glyphs;  // 0: no leader
  };
  // Each dot but the last advances 1.5 times its own width, here 4.5, and the last keeps its plain
  // 3. The last stop lies 100000 points out, where the dots would number 22221, so the cap on
  // glyphs decides the count.
  const std::vector<Case> cases = {
      {0, 2000, wordlet_oxml::TabLeader::Dot, 21},        // floor((100 - 1.5) / 4.5)
      {0, 2000, wordlet_oxml::TabLeader::None, 0},
      {99.2, 2000, wordlet_oxml::TabLeader::Dot, 0},      // a tab 0.8 wide
      {0, 2000, wordlet_oxml::TabLeader::MiddleDot, 0},   // step 1.5 × advance of "·"
      {0, 2000000, wordlet_oxml::TabLeader::Dot, line::kMaxLeaderGlyphs},
  };
  for (const Case& c : cases) {
    // The line must be wider than the farthest stop, at 100000 points, so that width does not
    // limit the tab.
    LineParams p = params(200000);
    p.tab_stops.push_back({c.stop, wordlet_oxml::TabAlignment::Left, c.leader});
    // The run is added even when it is 0 wide, since it is what carries the font and size the dots
    // are measured in.
    TextRun lead = run("x", c.x0);
    lead.font_id = id.value();
    lead.font_size = size;
    auto lines = line::break_lines({inline_item::Text{lead}, inline_item::Tab{}}, p, fonts);
    ASSERT_TRUE(lines.ok());
    const auto& tab = std::get<line_item::Tab>(lines->at(0).items.back());
    // The advance of "·" is not fixed in the table, so the expected count is worked out from the
    // leader's last glyph, which keeps its plain advance.
    if (c.leader == wordlet_oxml::TabLeader::MiddleDot) {
      ASSERT_TRUE(tab.leader);
      const double a = tab.leader->advances.back();
      EXPECT_EQ(tab.leader->glyph_ids.size(), size_t(std::floor((100 - 0.5 * a) / (1.5 * a))));
      continue;
    }
    if (c.glyphs == 0) {
      EXPECT_FALSE(tab.leader) << c.x0;
      continue;
    }
    ASSERT_TRUE(tab.leader);
    EXPECT_EQ(tab.leader->glyph_ids.size(), c.glyphs);
    EXPECT_EQ(tab.leader->text.size(), c.glyphs);
    // The dots need not fill the tab: 21 of them take 20 × 4.5 + 3 = 93 of 100. The leader still
    // reports the full width of the tab.
    EXPECT_DOUBLE_EQ(tab.leader->width, tab.width);
    EXPECT_NEAR(tab.leader->advances.front(), 4.5, 1e-9);
    EXPECT_NEAR(tab.leader->advances.back(), 3.0, 1e-9);
  }
}

TEST(LineBreaking, PiecesTakeGlyphsByCharacterShare) {
  TextRun r = run("héllo wörld", 2);
  // Offsets are in bytes. "é" takes two, so byte 7 is the "w", the seventh character, and the
  // slice starts at glyph 7.
  TextRun piece = line::slice_run(r, 7, r.text.size());
  EXPECT_EQ(piece.text, "wörld");
  EXPECT_EQ(piece.glyph_ids, (std::vector<uint16_t>{7, 8, 9, 10, 11}));
  EXPECT_DOUBLE_EQ(piece.width, 10);
  // Fewer glyphs than characters (a ligature): shares of the byte length, rounded.
  TextRun lig = run("office", 1);
  lig.glyph_ids = {1, 2, 3, 4};
  lig.advances = {1, 2, 3, 4};
  // Without clusters, bytes 3 to 6 of 6 map to glyphs 2 to 4 of 4, which are the ids 3 and 4 with
  // advances 3 + 4 = 7.
  TextRun tail = line::slice_run(lig, 3, 6);
  EXPECT_EQ(tail.glyph_ids, (std::vector<uint16_t>{3, 4}));
  EXPECT_DOUBLE_EQ(tail.width, 7);
  // Each offset is the end of a word with its trailing space, and the end of the text is the last
  // one.
  EXPECT_EQ(line::break_opportunities("ab cd"), (std::vector<size_t>{3, 5}));
  EXPECT_EQ(line::break_opportunities("ab"), (std::vector<size_t>{2}));
}

// A run of `text` shaped in `family` at 11 points, as paragraph layout makes it.
TextRun shaped_run(font::FontManager& fonts, const std::string& family, const std::string& text) {
  TextRun r;
  auto id = fonts.resolve_font(family, false, false);
  // A font that cannot be resolved or text that cannot be shaped gives an empty run, so the caller
  // must check for glyphs before relying on the result.
  if (!id.ok()) return r;
  auto shaped = fonts.shape_text(*id, text, 11);
  if (!shaped.ok()) return r;
  r.text = text;
  r.glyph_ids = shaped->glyph_ids;
  r.advances = shaped->advances;
  // Clusters hold, for each glyph, the byte offset of its first character. They let a slice find
  // the right glyphs where ligatures or marks break the one-to-one match.
  r.clusters = shaped->clusters;
  r.width = shaped->width;
  r.font_id = *id;
  r.font_size = 11;
  r.ascent = 10;
  r.descent = 3;
  return r;
}

TEST(LineBreaking, PiecesHoldTheGlyphsOfTheirOwnCharacters) {
  SKIP_WITHOUT_TEST_FONTS();
  auto fonts = test_fonts();
  struct Case {
    std::string family;
    std::string text;
    bool ligatures;      // the shaper makes fewer glyphs than characters
    bool right_to_left;  // glyphs in visual order: the pieces' glyphs stand in reverse
  };
  const std::vector<Case> cases = {
      {"Carlito", "The office staff affirmed fifty efficient attitudes: text, pushed down, and bottom of the fjord ",
       true, false},
      // Combining marks: a base letter and its marks are one cluster.
      {"Carlito", "cafe\xCC\x81 nai\xCC\x88ve re\xCC\x81sume\xCC\x81 fi\xCC\x81n affi\xCC\x82t", true, false},
      {"DejaVu Sans", "a\xCC\x81\xCC\x82 b\xCC\xA3 se\xCC\x81jour", false, false},
      {"Liberation Sans", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD7\xA2\xD7\x95\xD7\x9C\xD7\x9D \xD7\x98\xD7\x95\xD7\x91",
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const TextRun r = shaped_run(fonts, c.family, c.text);
    ASSERT_FALSE(r.glyph_ids.empty());
    if (c.ligatures) {
      EXPECT_LT(r.glyph_ids.size(), qel::unicode::char_count(c.text));
    }
    // Room for the widest word: no word is cut.
    double widest = 0;
    size_t from = 0;
    for (size_t end : line::break_opportunities(c.text)) {
      // The slices follow one another without gaps, each from the last break to the next, so the
      // maximum covers the whole text.
      widest = std::max(widest, line::slice_run(r, from, end).width);
      from = end;
    }
    const auto lines = lines_of({inline_item::Text{r}}, params(widest));
    std::vector<TextRun> pieces;
    for (const auto& line : lines) {
      for (const auto& item : line.items) pieces.push_back(std::get<line_item::Text>(item).run);
    }
    // Words that share a line stay separate items, so the pieces match the break opportunities in
    // number however the lines fall.
    ASSERT_EQ(pieces.size(), line::break_opportunities(c.text).size());
    // The run's glyphs are in visual order, so the first word's glyphs stand at its end. Joining
    // the pieces backwards restores the order of the run for the comparison below.
    if (c.right_to_left) std::reverse(pieces.begin(), pieces.end());
    std::vector<uint16_t> glyphs;
    std::vector<double> advances;
    std::string text;
    for (const auto& piece : pieces) {
      glyphs.insert(glyphs.end(), piece.glyph_ids.begin(), piece.glyph_ids.end());
      advances.insert(advances.end(), piece.advances.begin(), piece.advances.end());
      // Each word is drawn with the glyphs it has when shaped alone.
      const TextRun alone = shaped_run(fonts, c.family, piece.text);
      EXPECT_EQ(piece.glyph_ids, alone.glyph_ids) << "\"" << piece.text << "\"";
      // Clusters are kept where a glyph is not one character of its own.
      if (piece.clusters.empty()) {
        EXPECT_EQ(piece.glyph_ids.size(), qel::unicode::char_count(piece.text)) << piece.text;
      } else {
        EXPECT_EQ(piece.clusters.size(), piece.glyph_ids.size());
      }
      double width = 0;
      for (double a : piece.advances) width += a;
      EXPECT_DOUBLE_EQ(piece.width, width);
    }
    EXPECT_EQ(glyphs, r.glyph_ids) << "every glyph once";
    EXPECT_EQ(advances, r.advances);

    // One point of room: every word is cut into its characters, a ligature kept with the first of
    // its characters, and still every glyph is drawn once.
    std::vector<TextRun> cut;
    for (const auto& line : lines_of({inline_item::Text{r}}, params(1))) {
      ASSERT_EQ(line.items.size(), 1u);
      cut.push_back(std::get<line_item::Text>(line.items[0]).run);
      // A later character of a ligature has no glyph of its own. Cut off by itself it would make
      // an empty piece, which this catches.
      EXPECT_FALSE(cut.back().glyph_ids.empty()) << cut.back().text;
    }
    EXPECT_GT(cut.size(), pieces.size());
    if (c.right_to_left) std::reverse(cut.begin(), cut.end());
    std::vector<uint16_t> cut_glyphs;
    for (const auto& piece : cut) cut_glyphs.insert(cut_glyphs.end(), piece.glyph_ids.begin(), piece.glyph_ids.end());
    EXPECT_EQ(cut_glyphs, r.glyph_ids);
  }
}

TEST(LineBreaking, JustifiedSpacesOpenWhereTheSpacesAre) {
  SKIP_WITHOUT_TEST_FONTS();
  auto fonts = test_fonts();
  const TextRun r = shaped_run(fonts, "Carlito", "office affirmed fifty staff attitudes of the efficient firm");
  // Without a ligature, glyph and character indexes would agree, and a space looked up by the
  // wrong index would go unnoticed.
  ASSERT_LT(r.glyph_ids.size(), qel::unicode::char_count(r.text));
  ParagraphBlock p;
  p.alignment = kAlignBoth;
  // At 0.6 of the full width the text must wrap, so the first line ends at a word and has slack to
  // spread.
  p.lines = lines_of({inline_item::Text{r}}, params(r.width * 0.6));
  ASSERT_GE(p.lines.size(), 2u);
  std::vector<output::PositionedItem> items;
  const std::vector<LayoutLine> first(p.lines.begin(), p.lines.begin() + 1);
  paginator::place_lines(first, p, PageGeometry{}, 0, items);
  size_t k = 0, with_ligatures = 0;
  double stretched = 0;
  for (const auto& item : first[0].items) {
    const TextRun& piece = std::get<line_item::Text>(item).run;
    with_ligatures += !piece.clusters.empty();
    const output::Text* drawn = nullptr;
    // The index steps past the match before the loop ends, so the next piece searches from the
    // item after it. Items that are not text are skipped.
    for (; k < items.size() && !drawn; ++k) drawn = std::get_if<output::Text>(&items[k]);
    ASSERT_TRUE(drawn);
    ASSERT_EQ(drawn->advances.size(), piece.advances.size());
    for (size_t g = 0; g < piece.advances.size(); ++g) {
      const double added = drawn->advances[g] - piece.advances[g];
      // The glyph's first character (the text is ASCII): its cluster, or the g-th character where
      // every glyph is one character.
      const size_t at = piece.clusters.empty() ? g : piece.clusters[g];
      const bool space = piece.text[at] == ' ';
      if (space) {
        // This covers the space left at the end of the line too: it is widened like those between
        // words.
        EXPECT_GT(added, 0) << piece.text;
      } else {
        EXPECT_DOUBLE_EQ(added, 0) << piece.text << " glyph " << g;
      }
      stretched += added;
    }
  }
  // At least one piece must have clusters, or the lookup through them above was not exercised.
  EXPECT_GT(with_ligatures, 0u);
  EXPECT_NEAR(first[0].width + stretched, first[0].available_width, 1e-6) << "the line fills its width";
}

}  // namespace
}  // namespace wordlet_layout_test
