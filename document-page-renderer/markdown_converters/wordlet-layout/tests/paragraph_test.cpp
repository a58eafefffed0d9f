// Run formatting, inline items and paragraph layout, from small hand-written packages laid out
// with the Debian fonts.
#include <cmath>
#include <functional>

#include "document-page-renderer/markdown_converters/wordlet-layout/tests/layout_support.h"

namespace wordlet_layout_test {
namespace {

using namespace wordlet_layout;
using wordlet_layout::engine::layout_paragraph;

// Not a null pointer, so a package made with the default argument still gets a styles part;
// passing nullptr is what leaves the part out.
const char* const kEmptyStyles = "";

// A package whose body is `body`, with a styles part of `styles_inner` unless it is null.
Package package(const std::string& body, const char* styles_inner = kEmptyStyles) {
  Package p;
  p.body = body;
  // The test is on the pointer, not on the text. The relationship and the part go in together: the
  // target "styles.xml" is relative to the word folder, where the part is stored as
  // "word/styles.xml".
  if (styles_inner) {
    p.rels.push_back({"rIdS", "styles", "styles.xml", ""});
    p.parts.push_back({"word/styles.xml", styles_xml(styles_inner)});
  }
  return p;
}

// Keeps the parsed input beside the result laid out from it, so the paragraph and styles that were
// read live as long as the block a test looks at.
struct Laid {
  wordlet::LayoutInput input;
  LayoutResult<ParagraphBlock> block;
};

// Parses the package, takes the body block at `index` and lays it out on a measure of `width`
// points. The list counters are new on each call, so numbering does not go on from one call to the
// next; a test that needs a running list has to call layout_paragraph itself with shared counters.
Laid lay(const Package& pkg, font::FontManager& fonts, size_t index = 0, double width = 468) {
  // The block starts as an error, so on the early return below a caller that checks ok() stops
  // there instead of reading an empty paragraph.
  Laid out{input_of(pkg), qel::Err(wordlet::LayoutError{})};
  ListCounters counters;
  // An index past the end throws from at(); a block of another kind gives a null pointer and is
  // handled below.
  const auto* p = out.input.body.blocks.at(index).paragraph();
  if (!p) {
    // ADD_FAILURE records the failure and goes on. An ASSERT macro cannot stand here, since it
    // returns without a value and this function returns a Laid.
    ADD_FAILURE() << "block " << index << " is not a paragraph";
    return out;
  }
  out.block = layout_paragraph(*p, width, out.input.styles, out.input, fonts, counters);
  return out;
}

// Copies the text runs out in order and passes over list labels, tabs and other items, so an index
// into the result counts text runs and not inline items. Being copies, the runs stay valid after
// the block is gone.
std::vector<TextRun> text_runs(const ParagraphBlock& b) {
  std::vector<TextRun> out;
  for (const auto& item : b.inline_items) {
    if (const auto* t = std::get_if<inline_item::Text>(&item)) out.push_back(t->run);
  }
  return out;
}

// GoogleTest makes a new fixture for each test, so no test sees fonts loaded by another. SetUp
// skips the test when the fonts are missing, and the body of a skipped test is not run; that is
// why fonts() can read the optional without a check.
class ParagraphLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_fonts_installed()) GTEST_SKIP() << "the Debian font packages of the set-up script are missing";
    fonts_.emplace(test_fonts());
  }
  font::FontManager& fonts() { return *fonts_; }
  // Optional so that the manager is built only after SetUp has found the fonts installed.
  std::optional<font::FontManager> fonts_;
};

TEST_F(ParagraphLayout, RunSizesAndShifts) {
  struct Case {
    std::string rpr;
    std::string content;  // run content
    double size, shift;
  };
  const std::vector<Case> cases = {
      {"", "<w:t>a</w:t>", 11.0, 0},
      {R"(<w:sz w:val="40"/><w:vertAlign w:val="superscript"/>)", "<w:t>a</w:t>", 11.6, 6.6},
      {R"(<w:sz w:val="40"/><w:vertAlign w:val="subscript"/>)", "<w:t>a</w:t>", 11.6, -2.8},
      {R"(<w:sz w:val="40"/><w:vertAlign w:val="subscript"/><w:position w:val="6"/>)", "<w:t>a</w:t>", 11.6, 0.2},
      {R"(<w:sz w:val="40"/><w:position w:val="-6"/>)", "<w:t>a</w:t>", 20, -3.0},
      {R"(<w:sz w:val="40"/><w:vertAlign w:val="superscript"/>)", R"(<w:footnoteReference w:id="3"/>)", 6.728, 3.828},
      {R"(<w:sz w:val="40"/><w:vertAlign w:val="superscript"/>)", R"(<w:endnoteReference w:id="3"/>)", 6.728, 3.828},
  };
  for (const Case& c : cases) {
    auto laid = lay(package("<w:p><w:r><w:rPr>" + c.rpr + "</w:rPr>" + c.content + "</w:r></w:p>"), fonts());
    ASSERT_TRUE(laid.block.ok()) << laid.block.error().message();
    auto runs = text_runs(laid.block.value());
    // Must be fatal, because the lines below read runs[0].
    ASSERT_EQ(runs.size(), 1u) << c.rpr;
    EXPECT_NEAR(runs[0].font_size, c.size, 1e-9) << c.rpr << c.content;
    EXPECT_NEAR(runs[0].baseline_shift, c.shift, 1e-9) << c.rpr << c.content;
  }
}

// A theme colour wins over w:val when the theme defines it: accent1 gives 4472C4 and not FF0000.
// With no theme, or with accent6, which this theme lacks, the run falls back to w:val. The colour
// "auto" is black, and the highlight "none" is the same as no highlight.
TEST_F(ParagraphLayout, RunColoursAndHighlights) {
  const std::string theme =
      R"(<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><a:themeElements><a:clrScheme name="x">)"
      R"(<a:accent1><a:srgbClr val="4472C4"/></a:accent1></a:clrScheme></a:themeElements></a:theme>)";
  struct Case {
    std::string rpr;
    bool with_theme;
    wordlet_layout::Color color;
    std::optional<wordlet_layout::Color> highlight;
  };
  const std::vector<Case> cases = {
      {"", false, {0, 0, 0, 1}, std::nullopt},
      {R"(<w:color w:val="auto"/>)", false, {0, 0, 0, 1}, std::nullopt},
      {R"(<w:color w:val="1F3864"/>)", false, {31 / 255.0, 56 / 255.0, 100 / 255.0, 1}, std::nullopt},
      {R"(<w:color w:val="FF0000" w:themeColor="accent1"/>)", true, {0x44 / 255.0, 0x72 / 255.0, 0xC4 / 255.0, 1},
       std::nullopt},
      {R"(<w:color w:val="FF0000" w:themeColor="accent1"/>)", false, {1, 0, 0, 1}, std::nullopt},
      {R"(<w:color w:val="FF0000" w:themeColor="accent6"/>)", true, {1, 0, 0, 1}, std::nullopt},
      {R"(<w:highlight w:val="none"/>)", false, {0, 0, 0, 1}, std::nullopt},
      {R"(<w:highlight w:val="yellow"/>)", false, {0, 0, 0, 1}, wordlet_layout::Color{1, 1, 0, 1}},
      {R"(<w:highlight w:val="darkBlue"/>)", false, {0, 0, 0, 1}, wordlet_layout::Color{0, 0, 0.545, 1}},
  };
  for (const Case& c : cases) {
    Package pkg = package("<w:p><w:r><w:rPr>" + c.rpr + "</w:rPr><w:t>a</w:t></w:r></w:p>");
    // The theme is added as a part alone; no relationship is pushed for it here, unlike the styles
    // part.
    if (c.with_theme) pkg.parts.push_back({"word/theme/theme1.xml", theme});
    auto laid = lay(pkg, fonts());
    ASSERT_TRUE(laid.block.ok());
    auto runs = text_runs(laid.block.value());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].color, c.color) << c.rpr;
    // The comparison is exact, so the blue of darkBlue has to be 0.545 itself and not 139 / 255.
    EXPECT_EQ(runs[0].highlight, c.highlight) << c.rpr;
  }
}

TEST_F(ParagraphLayout, RunContent) {
  // Caps with full upper-casing, character spacing, a hidden page break, field placeholders.
  auto caps = lay(package(R"(<w:p><w:r><w:rPr><w:caps/></w:rPr><w:t>straße</w:t></w:r></w:p>)"), fonts());
  ASSERT_TRUE(caps.block.ok());
  // Upper-casing can lengthen the text: the six letters of "straße" become seven, so glyphs cannot
  // be counted from the source text.
  EXPECT_EQ(text_runs(caps.block.value()).at(0).text, "STRASSE");

  auto plain = lay(package(R"(<w:p><w:r><w:t>hello</w:t></w:r></w:p>)"), fonts());
  auto spaced = lay(package(R"(<w:p><w:r><w:rPr><w:spacing w:val="20"/></w:rPr><w:t>hello</w:t></w:r></w:p>)"), fonts());
  auto narrow = lay(package(R"(<w:p><w:r><w:rPr><w:spacing w:val="-20"/></w:rPr><w:t>hello</w:t></w:r></w:p>)"), fonts());
  ASSERT_TRUE(plain.block.ok() && spaced.block.ok() && narrow.block.ok());
  // Spacing is in twentieths of a point, so 20 widens a character by 1 point and -20 narrows it by
  // 1. The last character gets it too: five letters change the width by 5, not by 4.
  const TextRun a = text_runs(plain.block.value()).at(0), b = text_runs(spaced.block.value()).at(0),
                c = text_runs(narrow.block.value()).at(0);
  ASSERT_EQ(a.advances.size(), 5u);
  EXPECT_NEAR(b.width, a.width + 5.0, 1e-9);
  EXPECT_NEAR(c.width, a.width - 5.0, 1e-9);
  for (size_t i = 0; i < 5; ++i) EXPECT_NEAR(b.advances[i], a.advances[i] + 1.0, 1e-9);

  auto hidden = lay(package(R"(<w:p><w:r><w:t>a</w:t></w:r><w:r><w:rPr><w:vanish/></w:rPr><w:br w:type="page"/></w:r></w:p>)"),
                    fonts());
  ASSERT_TRUE(hidden.block.ok());
  // Only the "a" is left. A page break in a hidden run must leave no item, or hidden text would
  // still start a new page.
  EXPECT_EQ(hidden.block->inline_items.size(), 1u);

  auto field = lay(package(R"(<w:p><w:r><w:rPr><w:highlight w:val="yellow"/><w:u w:val="single"/></w:rPr><w:t>x</w:t></w:r>)"
                           R"(<w:fldSimple w:instr=" PAGE "><w:r><w:t>1</w:t></w:r></w:fldSimple><w:fldSimple w:instr="NUMPAGES">)"
                           R"(</w:fldSimple><w:fldSimple w:instr="DATE"></w:fldSimple></w:p>)"),
                   fonts());
  ASSERT_TRUE(field.block.ok());
  auto runs = text_runs(field.block.value());
  // Four pieces of content give three runs: the text, PAGE and NUMPAGES. The empty DATE field
  // yields nothing, while the empty NUMPAGES still gets a run because its kind is known.
  ASSERT_EQ(runs.size(), 3u);
  // The result saved in the document, "1", is replaced by a placeholder; the field kind on the run
  // tells which number belongs there.
  EXPECT_EQ(runs[1].text, "99");
  EXPECT_EQ(runs[1].field, output::FieldKind::PageNumber);
  EXPECT_EQ(runs[2].field, output::FieldKind::PageCount);

  auto marked = lay(package(R"(<w:p><w:r><w:rPr><w:highlight w:val="yellow"/><w:u w:val="single"/></w:rPr>)"
                            R"(<w:t>x</w:t><w:footnoteReference w:id="-4"/></w:r></w:p>)"),
                    fonts());
  ASSERT_TRUE(marked.block.ok());
  // The mark is a run of its own after the "x", with the note's id as its text; ids may be
  // negative. It drops the highlight and underline of the run it stands in, while the "x" before
  // it keeps its highlight.
  auto mark = text_runs(marked.block.value()).at(1);
  EXPECT_EQ(mark.text, "-4");
  EXPECT_EQ(mark.footnote_ref, -4);
  EXPECT_FALSE(mark.highlight);
  EXPECT_FALSE(mark.underline);
  EXPECT_TRUE(text_runs(marked.block.value()).at(0).highlight);

  // A run holding only a tab still resolves its font.
  font::FontManager none(std::vector<fs::path>{});
  auto tab_only = lay(package("<w:p><w:r><w:tab/></w:r></w:p>"), none);
  // The manager holds no fonts, so the error itself proves that a font was looked up for a run
  // without text. The run names no font, and the family asked for is Arial.
  ASSERT_FALSE(tab_only.block.ok());
  EXPECT_EQ(tab_only.block.error().message(), "font not found: No font found for family 'Arial'");
}

TEST_F(ParagraphLayout, DropCaps) {
  // The drop-cap paragraph is merged into the next one at assembly.
  const std::string frame = R"(<w:framePr w:dropCap="drop" w:lines="3"/>)";
  // Two paragraphs go in, but block 0 is already the merged one: the "H" is its drop cap and "ello
  // world" its text.
  auto laid = lay(package(paragraph("H", frame) + paragraph("ello world")), fonts());
  ASSERT_TRUE(laid.block.ok());
  ASSERT_TRUE(laid.block->drop_cap);
  EXPECT_EQ(laid.block->drop_cap->text_run.text, "H");
  EXPECT_EQ(laid.block->drop_cap->lines, 3u);
  EXPECT_EQ(text_runs(laid.block.value()).at(0).text, "ello world");

  // The first visible text gives the drop cap; hidden runs are passed over.
  auto hidden = lay(package(R"(<w:p><w:pPr><w:framePr w:dropCap="margin"/></w:pPr>)"
                            R"(<w:r><w:rPr><w:vanish/></w:rPr><w:t>X</w:t></w:r><w:r><w:t>Hello</w:t></w:r></w:p>)"),
                    fonts());
  ASSERT_TRUE(hidden.block.ok());
  ASSERT_TRUE(hidden.block->drop_cap);
  const auto& dc = *hidden.block->drop_cap;
  EXPECT_EQ(dc.text_run.text, "H");
  // The frame gives no w:lines here, and the drop cap then takes two lines.
  EXPECT_EQ(dc.lines, 2u);
  EXPECT_EQ(text_runs(hidden.block.value()).at(0).text, "ello");
  // One exclusion for each line beside the drop cap, each as wide as the letter plus a gap of 4
  // points. The first line therefore starts at that same distance from the left.
  ASSERT_EQ(hidden.block->line_params.left_exclusions.size(), 2u);
  EXPECT_DOUBLE_EQ(hidden.block->line_params.left_exclusions[0], dc.text_run.width + 4.0);
  EXPECT_DOUBLE_EQ(hidden.block->lines.at(0).x, dc.text_run.width + 4.0);

  auto caps = lay(package(R"(<w:p><w:pPr><w:framePr w:dropCap="drop"/></w:pPr><w:r><w:rPr><w:caps/></w:rPr><w:t>ßa</w:t></w:r></w:p>)"),
                  fonts());
  ASSERT_TRUE(caps.block.ok());
  // Capitals are applied before the first letter is taken: "ßa" becomes "SSA", which splits into
  // "S" and "SA". Taking the letter first would make the drop cap "SS".
  EXPECT_EQ(caps.block->drop_cap->text_run.text, "S");
  EXPECT_EQ(text_runs(caps.block.value()).at(0).text, "SA");

  // The value is matched by case, so "Drop" is no more a drop cap than "none" is.
  for (const std::string kind : {"none", "Drop"}) {
    auto no = lay(package(R"(<w:p><w:pPr><w:framePr w:dropCap=")" + kind + R"("/></w:pPr><w:r><w:t>Hello</w:t></w:r></w:p>)"),
                  fonts());
    ASSERT_TRUE(no.block.ok());
    EXPECT_FALSE(no.block->drop_cap) << kind;
  }
}

TEST_F(ParagraphLayout, ParagraphProperties) {
  // Each case carries its own checks, as the cases look at different fields. A failed check is
  // reported at its line inside the lambda.
  struct Case {
    std::string ppr;
    std::function<void(const ParagraphBlock&)> check;
  };
  // Indents and spacing are in twentieths of a point: -720 gives -36, 360 gives 18, 240 gives 12
  // and 120 gives 6. Negative indents are kept. Widow control is on unless switched off, and a
  // fill of "auto" means no shading.
  const std::vector<Case> cases = {
      {"", [](const ParagraphBlock& b) {
         EXPECT_EQ(b.space_before, 0);
         EXPECT_EQ(b.indent_left, 0);
         EXPECT_TRUE(b.widow_control);
         EXPECT_FALSE(b.keep_next);
         EXPECT_FALSE(b.shading);
         EXPECT_EQ(b.alignment, kAlignUnset);
       }},
      {R"(<w:ind w:left="-720" w:right="360"/><w:spacing w:before="240" w:after="120"/>)", [](const ParagraphBlock& b) {
         EXPECT_EQ(b.indent_left, -36);
         EXPECT_EQ(b.indent_right, 18);
         EXPECT_EQ(b.space_before, 12);
         EXPECT_EQ(b.space_after, 6);
       }},
      {R"(<w:shd w:val="clear" w:fill="auto"/>)", [](const ParagraphBlock& b) { EXPECT_FALSE(b.shading); }},
      {R"(<w:shd w:val="clear" w:fill="FF0000"/>)",
       [](const ParagraphBlock& b) { EXPECT_EQ(b.shading, (wordlet_layout::Color{1, 0, 0, 1})); }},
      {R"(<w:keepNext/><w:keepLines/><w:pageBreakBefore/><w:widowControl w:val="0"/><w:jc w:val="both"/>)",
       [](const ParagraphBlock& b) {
         EXPECT_TRUE(b.keep_next && b.keep_lines && b.page_break_before);
         EXPECT_FALSE(b.widow_control);
         EXPECT_EQ(b.alignment, kAlignBoth);
       }},
  };
  for (const Case& c : cases) {
    auto laid = lay(package(paragraph("text", c.ppr)), fonts());
    ASSERT_TRUE(laid.block.ok());
    c.check(laid.block.value());
  }
  // An empty paragraph: one empty line of 12 points; with a label: the label and a tab.
  auto empty = lay(package("<w:p/>"), fonts());
  ASSERT_TRUE(empty.block.ok());
  ASSERT_EQ(empty.block->lines.size(), 1u);
  EXPECT_DOUBLE_EQ(empty.block->lines[0].height, 12.0);
  EXPECT_TRUE(empty.block->lines[0].items.empty());
}

TEST_F(ParagraphLayout, ListLabels) {
  Package pkg = package(R"(<w:p><w:pPr><w:numPr><w:ilvl w:val="0"/><w:numId w:val="1"/></w:numPr></w:pPr></w:p>)"
                        R"(<w:p><w:pPr><w:numPr><w:numId w:val="1"/></w:numPr></w:pPr><w:r><w:t>b</w:t></w:r></w:p>)");
  pkg.rels.push_back({"rIdN", "numbering", "numbering.xml", ""});
  // The level text contains a closing bracket followed by a quote, which would end a plain raw
  // string early; hence the X delimiter on that piece.
  pkg.parts.push_back({"word/numbering.xml",
                       numbering_xml(R"(<w:abstractNum w:abstractNumId="0"><w:lvl w:ilvl="0"><w:start w:val="1"/>)"
                                     R"X(<w:numFmt w:val="lowerLetter"/><w:lvlText w:val="%1)"/>)X"
                                     R"(<w:rPr><w:color w:val="00FF00"/><w:sz w:val="30"/></w:rPr></w:lvl></w:abstractNum>)"
                                     R"(<w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num>)")});
  const wordlet::LayoutInput input = input_of(pkg);
  // One set of counters serves both paragraphs and must outlive the loop, since the second label
  // "b)" depends on the count left by the first. The paragraphs have to be laid out in document
  // order for the same reason.
  ListCounters counters;
  std::vector<ParagraphBlock> blocks;
  for (const auto& b : input.body.blocks) {
    auto laid = layout_paragraph(*b.paragraph(), 468, input.styles, input, fonts(), counters);
    ASSERT_TRUE(laid.ok());
    blocks.push_back(std::move(laid).value());
  }
  ASSERT_EQ(blocks[0].inline_items.size(), 2u) << "a label and a tab";
  const auto& label = std::get<inline_item::ListLabel>(blocks[0].inline_items[0]).run;
  EXPECT_EQ(label.text, "a)");
  // The label takes its format from the list level, not from the paragraph: 30 half points are 15
  // points, and the colour is the level's green.
  EXPECT_EQ(label.font_size, 15);
  EXPECT_EQ(label.color, (wordlet_layout::Color{0, 1, 0, 1}));
  EXPECT_TRUE(std::holds_alternative<inline_item::Tab>(blocks[0].inline_items[1]));
  // The second paragraph gives no w:ilvl and is counted at level 0, so it follows "a)" in the same
  // list.
  EXPECT_EQ(std::get<inline_item::ListLabel>(blocks[1].inline_items[0]).run.text, "b)");
}

TEST_F(ParagraphLayout, SymbolBulletsAndCharactersTheFontLacks) {
  // Bullets as Word, LibreOffice and python-docx write them: private-use characters in Symbol or
  // Wingdings, whose stand-ins have no glyphs there. Each is drawn as the character it shows.
  struct Case {
    std::string font, text, label;
  };
  // The first three labels are private-use characters that must be replaced; the last is an
  // ordinary letter in a text font and must come through unchanged.
  for (const Case& c : {Case{"Symbol", "\uF0B7", "\u2022"}, Case{"Wingdings", "\uF0A7", "\u25AA"},
                        Case{"Wingdings", "\uF0D8", "\u27A2"}, Case{"Courier New", "o", "o"}}) {
    SCOPED_TRACE(c.font);
    Package pkg = package(R"(<w:p><w:pPr><w:numPr><w:ilvl w:val="0"/><w:numId w:val="1"/></w:numPr></w:pPr>)"
                          R"(<w:r><w:t>item</w:t></w:r></w:p>)");
    pkg.rels.push_back({"rIdN", "numbering", "numbering.xml", ""});
    pkg.parts.push_back({"word/numbering.xml",
                         numbering_xml(R"(<w:abstractNum w:abstractNumId="0"><w:lvl w:ilvl="0"><w:numFmt w:val="bullet"/>)"
                                       R"(<w:lvlText w:val=")" + c.text + R"("/><w:rPr><w:rFonts w:ascii=")" + c.font +
                                       R"(" w:hAnsi=")" + c.font + R"("/></w:rPr></w:lvl></w:abstractNum>)"
                                       R"(<w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num>)")});
    auto laid = lay(pkg, fonts());
    ASSERT_TRUE(laid.block.ok());
    const auto& label = std::get<inline_item::ListLabel>(laid.block->inline_items.at(0)).run;
    EXPECT_EQ(label.text, c.label);
    ASSERT_EQ(label.glyph_ids.size(), 1u);
    // Glyph 0 is the missing-glyph box in TrueType and OpenType fonts, so the right text alone
    // would not show that the bullet can be drawn.
    EXPECT_NE(label.glyph_ids[0], 0) << "drawn as a missing glyph";
  }
  // A run in Liberation Sans with a star it lacks: the star comes from DejaVu Sans, the words
  // around it from the run's own font; a character no face has stays with the run's font.
  Package pkg = package(paragraph("red \u2605 star \U000F0000 end", "", R"(<w:rFonts w:ascii="Liberation Sans"/>)"));
  auto laid = lay(pkg, fonts());
  ASSERT_TRUE(laid.block.ok());
  const auto runs = text_runs(*laid.block);
  // The run is cut only where the font changes. The character that no face has causes no cut,
  // which is why the third run reaches from the space after the star to the end.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].text, "red ");
  EXPECT_EQ(runs[1].text, "\u2605");
  EXPECT_EQ(runs[2].text, " star \U000F0000 end");
  EXPECT_EQ(fonts().font(runs[0].font_id)->name, "Liberation Sans");
  EXPECT_EQ(fonts().font(runs[1].font_id)->name, "DejaVu Sans");
  EXPECT_EQ(runs[2].font_id, runs[0].font_id);
  for (const auto& r : runs) EXPECT_EQ(r.font_size, runs[0].font_size);
  EXPECT_NE(runs[1].glyph_ids.at(0), 0);
  // A mark goes with the character it follows, though the run's font has it.
  laid = lay(package(paragraph("x\u2605\u0301y", "", R"(<w:rFonts w:ascii="Liberation Sans"/>)")), fonts());
  ASSERT_TRUE(laid.block.ok());
  std::vector<std::string> pieces;
  for (const auto& r : text_runs(*laid.block)) pieces.push_back(r.text);
  // Choosing a font for each character by itself would put the accent in one run with the "y",
  // away from the star it belongs to.
  EXPECT_EQ(pieces, (std::vector<std::string>{"x", "\u2605\u0301", "y"}));
}

TEST_F(ParagraphLayout, HyperlinkRangesAndNoteHeights) {
  Package pkg = package(R"(<w:p><w:r><w:t>a</w:t></w:r><w:hyperlink r:id="rIdL"><w:r><w:t>b</w:t></w:r><w:r><w:t>c</w:t></w:r></w:hyperlink>)"
                        R"(<w:r><w:t>d</w:t></w:r><w:hyperlink r:id="rIdU"><w:r><w:t>e</w:t></w:r></w:hyperlink></w:p>)");
  pkg.rels.push_back({"rIdL", "hyperlink", "https://example.org/x", "External"});
  // The mode is matched by case: "external" in small letters does not count, so the "e" gets no
  // link although its target is given.
  pkg.rels.push_back({"rIdU", "hyperlink", "https://example.org/y", "external"});
  auto laid = lay(pkg, fonts());
  ASSERT_TRUE(laid.block.ok());
  std::vector<std::optional<std::string>> links;
  for (const auto& r : text_runs(laid.block.value())) links.push_back(r.link);
  // Both runs inside the first hyperlink carry the target, and the "d" after it does not.
  EXPECT_EQ(links, (std::vector<std::optional<std::string>>{std::nullopt, "https://example.org/x",
                                                            "https://example.org/x", std::nullopt, std::nullopt}));

  const std::string notes_head = std::string(R"(<?xml version="1.0"?><w:footnotes )") + kW + ">";
  const std::string endnotes_head = std::string(R"(<?xml version="1.0"?><w:endnotes )") + kW + ">";
  Package notes = package(R"(<w:p><w:r><w:t>x</w:t><w:footnoteReference w:id="1"/><w:footnoteReference w:id="1"/>)"
                          R"(<w:footnoteReference w:id="2"/><w:endnoteReference w:id="3"/><w:footnoteReference w:id="9"/>)"
                          R"(<w:footnoteReference w:id="4"/></w:r></w:p>)");
  notes.rels.push_back({"rIdF", "footnotes", "footnotes.xml", ""});
  notes.rels.push_back({"rIdE", "endnotes", "endnotes.xml", ""});
  // Note 1: one line; note 2: two empty paragraphs; endnote 3 takes no room on the page although
  // a footnote has its id; note 4 refers to itself.
  notes.parts.push_back({"word/footnotes.xml",
                         notes_head + R"(<w:footnote w:id="1"><w:p><w:r><w:t>one</w:t></w:r></w:p></w:footnote>)"
                                      R"(<w:footnote w:id="2"><w:p/><w:p/></w:footnote>)"
                                      R"(<w:footnote w:id="3"><w:p/></w:footnote>)"
                                      R"(<w:footnote w:id="4"><w:p><w:r><w:footnoteReference w:id="4"/></w:r></w:p></w:footnote>)"
                                      "</w:footnotes>"});
  notes.parts.push_back({"word/endnotes.xml",
                         endnotes_head + R"(<w:endnote w:id="3"><w:p/><w:p/><w:p/></w:endnote>)" + "</w:endnotes>"});
  auto with_notes = lay(notes, fonts());
  ASSERT_TRUE(with_notes.block.ok());
  const auto& refs = with_notes.block->footnote_refs;
  // Six marks give three entries, in the order of their first marks. Note 1 is entered once though
  // marked twice, endnote 3 is left out, and note 9 has no text in the package and so no height.
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0].id, 1);
  EXPECT_GT(refs[0].height, 10);
  EXPECT_EQ(refs[1].id, 2);
  // Two empty paragraphs of 12 points each.
  EXPECT_DOUBLE_EQ(refs[1].height, 24.0);
  // The note that refers to itself still gets one entry, so measuring a note must not go on
  // measuring the notes marked inside it without end.
  EXPECT_EQ(refs[2].id, 4);
  // The endnote's mark is its id in Roman numerals.
  std::vector<std::string> marks;
  for (const auto& r : text_runs(with_notes.block.value())) {
    if (r.footnote_ref) marks.push_back(r.text + (r.endnote ? "e" : "f"));
  }
  // Marks are not merged or dropped as the entries above are: the second mark of note 1 and the
  // mark of the undefined note 9 are both shown.
  EXPECT_EQ(marks, (std::vector<std::string>{"1f", "1f", "2f", "iiie", "9f", "4f"}));
}

TEST_F(ParagraphLayout, AnchoredPictures) {
  // 100 × 50 pixels whose visible pixels stand in columns 10 to 59, drawn 200 points wide.
  std::vector<uint8_t> rgba(100 * 50 * 4, 0);
  for (int y = 0; y < 50; ++y) {
    // Alpha is the fourth byte of a pixel. Column 10 has alpha 32 and counts as visible; column
    // 70, set below to 31, does not. Were 31 to count, the right edge would move from column 60 to
    // 71.
    for (int x = 10; x < 60; ++x) rgba[(size_t(y) * 100 + size_t(x)) * 4 + 3] = x == 10 ? 32 : 255;
    rgba[(size_t(y) * 100 + 70) * 4 + 3] = 31;
  }
  const std::vector<uint8_t> png = wordlet_layout_test::encode_png_rgba(rgba, 100, 50);
  auto extent = engine::measure_opaque_extent(png, 200);
  ASSERT_TRUE(extent);
  // The first value is the distance from the picture's left side to the right edge of the visible
  // pixels: 60 / 100 × 200 = 120. The second is the distance from their left edge to the picture's
  // right side: 90 / 100 × 200 = 180.
  EXPECT_DOUBLE_EQ(extent->first, 120.0);
  EXPECT_DOUBLE_EQ(extent->second, 180.0);
  // Bytes that are no picture give no extent instead of a width of zero.
  EXPECT_FALSE(engine::measure_opaque_extent(std::vector<uint8_t>(100, 0), 200));

  const std::string anchor =
      R"(<w:p><w:r><w:drawing><wp:anchor distT="12700" distB="25400" distL="0" distR="0" behindDoc="1">)"
      R"(<wp:positionH relativeFrom="margin"><wp:align>right</wp:align></wp:positionH>)"
      R"(<wp:positionV relativeFrom="paragraph"><wp:posOffset>-127000</wp:posOffset></wp:positionV>)"
      R"(<wp:extent cx="2540000" cy="457200"/><wp:wrapSquare wrapText="bothSides"/>)"
      R"(<a:graphic><a:graphicData><pic:pic><pic:blipFill><a:blip r:embed="rIdP"/></pic:blipFill></pic:pic></a:graphicData></a:graphic>)"
      R"(</wp:anchor></w:drawing></w:r></w:p>)";
  // Both rounds store the same PNG bytes; only the name of the part differs. Under the jpeg name
  // the visible pixels are not measured, and the text keeps clear of the full 200 points.
  for (const std::string type : {"png", "jpeg"}) {
    Package pkg = package(anchor);
    pkg.rels.push_back({"rIdP", "image", "media/p." + type, ""});
    pkg.parts.push_back({"word/media/p." + type, std::string(png.begin(), png.end())});
    auto laid = lay(pkg, fonts());
    ASSERT_TRUE(laid.block.ok());
    ASSERT_EQ(laid.block->floats.size(), 1u);
    // An anchored picture is kept apart from the text, so it takes no place in any line.
    EXPECT_TRUE(laid.block->inline_items.empty());
    const FloatingObject& f = laid.block->floats[0];
    // The drawing uses 12700 units to the point: 2540000 gives 200, 457200 gives 36, and the
    // offset of -127000 gives -10, above the paragraph.
    EXPECT_DOUBLE_EQ(f.width, 200);
    EXPECT_DOUBLE_EQ(f.height, 36);
    EXPECT_DOUBLE_EQ(f.left_wrap_width, type == "png" ? 120 : 200);
    EXPECT_DOUBLE_EQ(f.right_wrap_width, type == "png" ? 180 : 200);
    EXPECT_DOUBLE_EQ(f.dist_top, 1);
    EXPECT_DOUBLE_EQ(f.dist_bottom, 2);
    EXPECT_DOUBLE_EQ(f.offset_y, -10);
    EXPECT_TRUE(f.behind_text);
    // The numbers stand for the settings in the anchor above: square wrap is 1, right alignment 2,
    // a vertical offset in place of an alignment 5, margin 1 and paragraph 2. The pagination tests
    // build their floats with the same numbers.
    EXPECT_EQ(f.wrap, 1);
    EXPECT_EQ(f.h_align, 2);
    EXPECT_EQ(f.v_align, 5);
    EXPECT_EQ(f.h_relative_from, 1);
    EXPECT_EQ(f.v_relative_from, 2);
  }
  // Without a picture reference: no float and no item.
  auto none = lay(package(R"(<w:p><w:r><w:drawing><wp:anchor><wp:extent cx="1" cy="1"/></wp:anchor></w:drawing></w:r></w:p>)"),
                  fonts());
  ASSERT_TRUE(none.block.ok());
  EXPECT_TRUE(none.block->floats.empty());
}

}  // namespace
}  // namespace wordlet_layout_test
