// Style inheritance and list numbering labels.
#include "document-page-renderer/markdown_converters/wordlet-layout/tests/layout_support.h"

namespace wordlet_layout_test {
namespace {

using namespace wordlet_layout::engine;
using wordlet_oxml::NumberFormat;
using wordlet_oxml::Style;
using wordlet_oxml::Styles;
using wordlet_oxml::StyleType;

// The run record is made only when a size or a bold value is given, so a style without either
// leaves run_properties unset instead of holding an empty record.
Style style(std::string id, std::optional<std::string> based_on, std::optional<uint32_t> size,
            std::optional<bool> bold = std::nullopt, StyleType type = StyleType::Paragraph) {
  Style s;
  s.style_id = std::move(id);
  s.style_type = type;
  s.based_on = std::move(based_on);
  // Both operands ask whether the optional holds a value, not what the value is: bold = false or
  // size 0 still creates the record. "Strong" below depends on this, since its explicit false has
  // to switch off the true that comes from "Base".
  if (size || bold) {
    wordlet_oxml::RunProperties r;
    r.size = size;
    r.bold = bold;
    s.run_properties = r;
  }
  return s;
}

std::vector<std::string> ids(const std::vector<const Style*>& chain) {
  std::vector<std::string> out;
  for (const Style* s : chain) out.push_back(s->style_id);
  return out;
}

TEST(StyleInheritance, Chains) {
  Styles sheet;
  // Four irregular shapes in one sheet: A and B are based on each other, C names a parent that
  // does not exist, D is defined twice, and E is based on itself.
  sheet.styles = {style("A", "B", 20), style("B", "A", 22), style("C", "Missing", 24), style("D", "C", 26),
                  style("D", std::nullopt, 99), style("E", "E", 28)};
  struct Case {
    std::string id;
    std::vector<std::string> chain;
  };
  // A chain runs from the named style up through its parents and stops before a style it already
  // holds, so A gives A, B and E gives E alone. The first definition of a repeated id wins: D
  // leads to C, though the second D has no parent. C then ends the chain because "Missing" is not
  // in the sheet, and asking for "Missing" itself gives an empty chain.
  const std::vector<Case> cases = {
      {"A", {"A", "B"}}, {"B", {"B", "A"}}, {"D", {"D", "C"}}, {"E", {"E"}}, {"Missing", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(style_chain(c.id, sheet)), c.chain) << c.id;
}

TEST(StyleInheritance, RunAndParagraphProperties) {
  Styles sheet;
  wordlet_oxml::DocDefaults defaults;
  defaults.run_properties = wordlet_oxml::RunProperties{};
  defaults.run_properties->size = 22;
  defaults.run_properties->color = "111111";
  defaults.paragraph_properties = wordlet_oxml::ParagraphProperties{};
  defaults.paragraph_properties->spacing_after = 160;
  sheet.doc_defaults = defaults;
  Style base = style("Base", std::nullopt, 24, true);
  // The default flag is what makes "Base" apply when no paragraph style is named; the third case
  // and the second paragraph lookup below rely on it.
  base.is_default = true;
  base.paragraph_properties = wordlet_oxml::ParagraphProperties{};
  base.paragraph_properties->spacing_before = 100;
  Style derived = style("Derived", "Base", 28);
  derived.paragraph_properties = wordlet_oxml::ParagraphProperties{};
  derived.paragraph_properties->indent_left = 720;
  Style chr = style("Strong", std::nullopt, 30, false, StyleType::Character);
  sheet.styles = {base, derived, chr};

  struct Case {
    std::string name;
    std::optional<std::string_view> para, chr;
    std::optional<uint32_t> size;
    std::optional<bool> bold;
  };
  // Each expected value comes from the nearest layer that sets it. For "Derived", 28 replaces the
  // 24 of "Base", while bold is still true from "Base"; adding "Strong" turns these into 30 and
  // false. An unknown name falls through to the document defaults, so the size is 22 and bold
  // stays unset, not false.
  const std::vector<Case> cases = {
      {"the named style wins over its parent", "Derived", std::nullopt, 28, true},
      {"a character chain overrides what it sets only", "Derived", "Strong", 30, false},
      {"no paragraph style: the default style with its chain", std::nullopt, std::nullopt, 24, true},
      {"an unknown paragraph style: defaults only, not the default style", "Nope", std::nullopt, 22, std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = resolve_run_properties(c.para, c.chr, sheet);
    EXPECT_EQ(r.size, c.size) << c.name;
    EXPECT_EQ(r.bold, c.bold) << c.name;
    // No style sets a colour, so the default has to come through in every case, the unknown style
    // included.
    EXPECT_EQ(r.color, std::optional<std::string>("111111")) << c.name;
  }
  // One property from each layer: 160 from the document defaults, 100 from "Base" and 720 from
  // "Derived" itself.
  auto p = resolve_paragraph_properties("Derived", sheet);
  EXPECT_EQ(p.spacing_after, 160);
  EXPECT_EQ(p.spacing_before, 100);
  EXPECT_EQ(p.indent_left, 720);
  // With no style named, "Base" applies but nothing based on it does, so the indent of "Derived"
  // must not appear.
  auto d = resolve_paragraph_properties(std::nullopt, sheet);
  EXPECT_EQ(d.spacing_before, 100);
  EXPECT_EQ(d.indent_left, std::nullopt);
  auto empty = resolve_run_properties("X", std::nullopt, Styles{});
  EXPECT_EQ(empty, wordlet_oxml::RunProperties{});
}

// Text, format and start are passed on as they are, unset ones included, so the cases below can
// check what a label falls back to when a level leaves them out.
wordlet_oxml::NumberingLevel level(uint32_t ilvl, std::optional<std::string> text, std::optional<NumberFormat> fmt,
                                   std::optional<uint32_t> start = std::nullopt) {
  wordlet_oxml::NumberingLevel l;
  l.ilvl = ilvl;
  l.level_text = std::move(text);
  l.number_format = fmt;
  l.start = start;
  return l;
}

// Both instances, 1 and 2, point to the same abstract numbering 7. They share their level
// definitions, so any difference between their labels comes from the counters alone.
wordlet_oxml::Numbering numbering(std::vector<wordlet_oxml::NumberingLevel> levels) {
  wordlet_oxml::Numbering n;
  wordlet_oxml::AbstractNumbering a;
  a.abstract_num_id = 7;
  a.levels = std::move(levels);
  n.abstract_numberings.push_back(a);
  n.instances.push_back({1, 7});
  n.instances.push_back({2, 7});
  return n;
}

std::vector<std::string> labels(const wordlet_oxml::Numbering& n, const std::vector<std::pair<uint32_t, uint32_t>>& seq) {
  wordlet_layout::ListCounters counters;
  std::vector<std::string> out;
  for (auto [num, ilvl] : seq) {
    auto l = numbering_label(num, ilvl, n, counters);
    out.push_back(l ? l->text : "<none>");
  }
  return out;
}

TEST(NumberingLabels, Sequences) {
  const auto decimal = numbering({level(0, "%1.", NumberFormat::Decimal), level(1, "%1.%2.", NumberFormat::Decimal)});
  struct Case {
    std::string name;
    wordlet_oxml::Numbering numbering;
    std::vector<std::pair<uint32_t, uint32_t>> sequence;
    std::vector<std::string> labels;
  };
  // Going back to level 0 restarts level 1, hence "2.1." after "1.2." and "2.". A parent level
  // that has not counted yet shows 0, as in "0.1.". Letters start over after Z: start 26 gives
  // "Z", then "A". Bullet text is copied without filling placeholders, so a bullet with no text of
  // its own shows the fallback "%1." literally, while a numbered level with the same fallback
  // gives "1.". In "II.a" each number is written in the format of the level it belongs to.
  const std::vector<Case> cases = {
      {"three at level 0", decimal, {{1, 0}, {1, 0}, {1, 0}}, {"1.", "2.", "3."}},
      {"two levels", decimal, {{1, 0}, {1, 1}, {1, 1}, {1, 0}, {1, 1}}, {"1.", "1.1.", "1.2.", "2.", "2.1."}},
      {"a deeper level first", decimal, {{1, 1}}, {"0.1."}},
      {"instances count apart", decimal, {{1, 0}, {2, 0}, {1, 0}}, {"1.", "1.", "2."}},
      {"unknown instance and level", decimal, {{9, 0}, {1, 5}}, {"<none>", "<none>"}},
      {"roman", numbering({level(0, "%1)", NumberFormat::LowerRoman, 4)}), {{1, 0}, {1, 0}}, {"iv)", "v)"}},
      {"letters", numbering({level(0, "%1", NumberFormat::UpperLetter, 26)}), {{1, 0}, {1, 0}}, {"Z", "A"}},
      {"start 0", numbering({level(0, "%1.", NumberFormat::Decimal, 0)}), {{1, 0}, {1, 0}}, {"0.", "1."}},
      {"start 5", numbering({level(0, "%1.", NumberFormat::Decimal, 5)}), {{1, 0}}, {"5."}},
      {"bullet", numbering({level(0, "\xE2\x80\xA2", NumberFormat::Bullet)}), {{1, 0}}, {"\xE2\x80\xA2"}},
      {"bullet without text", numbering({level(0, std::nullopt, NumberFormat::Bullet)}), {{1, 0}}, {"%1."}},
      {"no placeholder", numbering({level(0, "-", NumberFormat::Decimal)}), {{1, 0}}, {"-"}},
      {"format none", numbering({level(0, "%1", NumberFormat::None)}), {{1, 0}}, {""}},
      {"no text: %1.", numbering({level(0, std::nullopt, std::nullopt)}), {{1, 0}, {1, 0}}, {"1.", "2."}},
      {"ordinal has no suffix", numbering({level(0, "%1", NumberFormat::Ordinal)}), {{1, 0}}, {"1"}},
      {"the other level's format writes its number",
       numbering({level(0, "%1", NumberFormat::UpperRoman), level(1, "%1.%2", NumberFormat::LowerLetter)}),
       {{1, 0}, {1, 0}, {1, 1}},
       {"I", "II", "II.a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(labels(c.numbering, c.sequence), c.labels) << c.name;
}

TEST(NumberingLabels, BulletsLeaveCountersAlone) {
  const auto n = numbering({level(0, "%1.", NumberFormat::Decimal), level(1, "o", NumberFormat::Bullet)});
  // The two bullets sit one level below the numbers and neither advance nor restart them, so the
  // last label is "2.".
  EXPECT_EQ(labels(n, {{1, 0}, {1, 1}, {1, 1}, {1, 0}}), (std::vector<std::string>{"1.", "o", "o", "2."}));
  // Fresh counters show the same thing directly: a bullet label must not even create an entry.
  wordlet_layout::ListCounters counters;
  (void)numbering_label(1, 1, n, counters);
  EXPECT_TRUE(counters.empty());
}

TEST(NumberingLabels, RomanNumerals) {
  struct Case {
    uint32_t value;
    bool upper;
    std::string text;
  };
  // Zero has no numeral and gives an empty string. Above 3999 the M is simply repeated, so 4000 is
  // MMMM. 1994 is built as m, cm, xc, iv.
  const std::vector<Case> cases = {{4, false, "iv"},  {9, false, "ix"},   {14, false, "xiv"}, {1994, false, "mcmxciv"},
                                   {0, true, ""},     {4000, true, "MMMM"}, {3999, true, "MMMCMXCIX"}};
  for (const Case& c : cases) EXPECT_EQ(to_roman(c.value, c.upper), c.text) << c.value;
  wordlet_layout::ListCounters counters;
  // The first call returns the start value itself and only later calls add one. A start of 0
  // therefore gives 0 and then 1, so a stored 0 must not be taken for a counter that does not
  // exist yet.
  EXPECT_EQ(next_list_counter(counters, 1, 8, 0), 0u);
  EXPECT_EQ(next_list_counter(counters, 1, 8, 0), 1u);
  // Plants a counter for instance 1 at level 3, deeper than the level 2 counted next; the calls
  // above left another at level 8.
  counters[{1, 3}] = 5;
  // Level 2 has no entry yet, so its start value 1 comes back, and the entries at levels 3 and 8
  // are erased as a side effect.
  EXPECT_EQ(next_list_counter(counters, 1, 2, 1), 1u);
  EXPECT_EQ(counters.count({1, 3}), 0u) << "a shallower label restarts the deeper levels";
  EXPECT_EQ(counters.count({1, 8}), 0u);
}

}  // namespace
}  // namespace wordlet_layout_test
