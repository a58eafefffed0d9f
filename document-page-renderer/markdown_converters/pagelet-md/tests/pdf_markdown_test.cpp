// Lines, paragraphs and the Markdown text assembled from text atoms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "document-page-renderer/markdown_converters/pagelet-md/pdf_markdown.h"
#include "document-page-renderer/markdown_converters/pagelet-md/tests/pdf_fixtures.h"

namespace pagelet_md {
namespace {

// With the default height and text size, a space needs a gap above 2 and an atom joins a line
// within 6 of its mean top.
TextAtom atom(std::string text, float left, float top, float width = 5, float height = 10, float font_size = 10) {
  return TextAtom{std::move(text), left, top, width, height, font_size};
}

PdfDocument one_page(std::vector<TextAtom> atoms) {
  PdfDocument doc;
  doc.pages.push_back(PdfPageText{std::move(atoms)});
  return doc;
}

// Callers list the atoms by top, then left, the order PdfPageText promises.
std::vector<std::string> blocks_of(std::vector<TextAtom> atoms) { return assemble_pages(one_page(std::move(atoms))).blocks; }

TEST(PdfMarkdown, SpacesComeFromGapsAboveAFifthOfTheTextSize) {
  struct Case {
    float gap, font_size;
    std::string text;
  };
  // The threshold is the larger of 1.5 and 0.2 x the text size, and the gap must exceed it: at
  // size 10 a gap of 2 gives no space and 2.01 does. Overlapping glyphs (gap -1) and a NaN gap
  // give none either.
  const std::vector<Case> cases = {
      {3, 10, "A B"}, {2.01f, 10, "A B"}, {2, 10, "AB"}, {1, 10, "AB"}, {-1, 10, "AB"},
      {1.51f, 1, "A B"}, {1.5f, 1, "AB"},  // below 7.5 pt the floor of 1.5 holds
      {std::numeric_limits<float>::quiet_NaN(), 10, "AB"},
  };
  for (const auto& c : cases) {
    // A spans 0 to 5, so B's left edge at 5 + gap leaves exactly the gap under test.
    auto line = build_line({atom("A", 0, 100, 5, 10, c.font_size), atom("B", 5 + c.gap, 100, 5, 10, c.font_size)});
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->text, c.text) << c.gap << " at " << c.font_size;
  }
}

TEST(PdfMarkdown, LineTakesItsFirstAtomAndTallestHeight) {
  // The atoms arrive out of order and must be sorted by left edge: w at 0, x at 20, y at 40. Top
  // 100 then comes from w, although y lies higher at 99, while height 12 comes from x because the
  // NaN height must not win. The blanks around x are trimmed, and the single spaces come from the
  // gaps.
  auto line = build_line({atom(" x ", 20, 101, 5, 12), atom("w", 0, 100, 5, 8),
                          atom("y", 40, 99, 5, std::numeric_limits<float>::quiet_NaN())});
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->text, "w x y");
  EXPECT_FLOAT_EQ(line->top, 100);
  EXPECT_FLOAT_EQ(line->left, 0);
  EXPECT_FLOAT_EQ(line->height, 12);
  // White space alone makes no line, and that includes the ideographic space U+3000.
  EXPECT_FALSE(build_line({atom(" ", 0, 0), atom("\xE3\x80\x80", 10, 0)}).has_value());
  EXPECT_FALSE(build_line({}).has_value());
}

TEST(PdfMarkdown, SpaceGlyphsAreSkippedAndSpacesComeOnlyFromGaps) {
  // The drawn space sits between the letters; without it the gap is 1, below the threshold.
  EXPECT_EQ(blocks_of({atom("A", 0, 100), atom(" ", 5, 100, 0.5f), atom("B", 6, 100)}),
            std::vector<std::string>{"AB"});
  // Here the gap left after skipping the drawn space is 18 - 15 = 3, above the threshold of 2, so
  // one space appears.
  EXPECT_EQ(blocks_of({atom("one", 0, 100, 15), atom(" ", 15, 100, 3), atom("two", 18, 100, 15)}),
            std::vector<std::string>{"one two"});
}

TEST(PdfMarkdown, AtomsJoinTheLastLineWithinItsTolerance) {
  struct Case {
    std::string name;
    std::vector<TextAtom> atoms;
    std::vector<std::string> blocks;
  };
  // An atom outside the tolerance starts a new line, but that line is close enough to stay in the
  // same paragraph, so the split shows up as a space: "x2" against "x 2". The tolerance is the
  // larger of 4 and 0.6 x the height of the joining atom. For the mean cases that is 4, since 0.6
  // x 5 is only 3: a top of 105.2 lies 3.7 from the mean 101.5 and joins, while 105.6 lies 4.1
  // away and does not.
  const std::vector<Case> cases = {
      // A superscript comes first in page order; the text after it (10 high) joins within 6.
      {"superscript within", {atom("2", 6, 94, 3, 6), atom("x", 0, 100)}, {"x2"}},
      {"superscript beyond", {atom("2", 6, 93.9f, 3, 6), atom("x", 0, 100)}, {"2 x"}},
      // A subscript 6 high joins within max(3.6, 4) = 4 of the line's mean top.
      {"subscript within", {atom("x", 0, 100), atom("2", 6, 104, 3, 6)}, {"x2"}},
      {"subscript beyond", {atom("x", 0, 100), atom("2", 6, 104.1f, 3, 6)}, {"x 2"}},
      // Tall glyphs widen the tolerance: 0.6 x 20 = 12.
      {"tall glyph", {atom("a", 0, 100), atom("B", 6, 111, 5, 20)}, {"aB"}},
      // The mean of the tops decides, not the first top: 100 and 103 give 101.5.
      {"mean of the group", {atom("a", 0, 100, 5, 5), atom("b", 5, 103, 5, 5), atom("c", 10, 105.2f, 5, 5)}, {"abc"}},
      {"beyond the mean", {atom("a", 0, 100, 5, 5), atom("b", 5, 103, 5, 5), atom("c", 10, 105.6f, 5, 5)}, {"ab c"}},
      // Two columns at the same height are one line.
      {"two columns interleave",
       {atom("left1", 0, 100, 25), atom("right1", 300, 100, 30), atom("left2", 0, 112, 25), atom("right2", 300, 112, 30)},
       {"left1 right1 left2 right2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(blocks_of(c.atoms), c.blocks) << c.name;
}

TEST(PdfMarkdown, ParagraphsEndOnVerticalGapsAndIndentation) {
  // The previous line is at top 100 with height 10; its bottom is at 110.
  struct Case {
    float top, left;
    bool same_paragraph;
  };
  // Both limits are inclusive, and the indentation limit holds in either direction. The vertical
  // gap runs from the bottom of the previous line to the top of the next: 122 - 110 = 12.
  const std::vector<Case> cases = {
      {122, 0, true},       // gap 12 = 1.2 x 10
      {122.5f, 0, false},   // gap 12.5
      {112, 18, true},      // indented by 18
      {112, -18, true},
      {112, 18.5f, false},  // indented by more than 18
      {112, -18.5f, false},
  };
  for (const auto& c : cases) {
    auto blocks = blocks_of({atom("first", 0, 100, 25), atom("second", c.left, c.top, 30)});
    EXPECT_EQ(blocks.size(), c.same_paragraph ? 1u : 2u) << c.top << "/" << c.left;
    if (c.same_paragraph) {
      EXPECT_EQ(blocks[0], "first second");
    }
  }
  // Small text: the floor of 10 holds (1.2 x 4 = 4.8).
  EXPECT_EQ(blocks_of({atom("a", 0, 100, 2, 4), atom("b", 0, 113.9f, 2, 4)}).size(), 1u);
  // The first line ends at 104, so this gap is 10.1 and passes the floor; the one before is 9.9
  // and does not.
  EXPECT_EQ(blocks_of({atom("a", 0, 100, 2, 4), atom("b", 0, 114.1f, 2, 4)}).size(), 2u);
}

TEST(PdfMarkdown, TextIsKeptAsDrawn) {
  // A hyphen at a line end is not taken as a word break: it stays, and the line join still adds
  // its space.
  EXPECT_EQ(blocks_of({atom("exam-", 0, 100, 25), atom("ple", 0, 112, 15)}), std::vector<std::string>{"exam- ple"});
  // Drawn characters that mean something in Markdown are not escaped, so this block will read as a
  // heading and the next as a list item.
  EXPECT_EQ(blocks_of({atom("#", 0, 100), atom("Title", 10, 100, 25)}), std::vector<std::string>{"# Title"});
  EXPECT_EQ(blocks_of({atom("*", 0, 100), atom("item", 10, 100, 20)}), std::vector<std::string>{"* item"});
}

TEST(PdfMarkdown, PagesNeverShareAParagraphAndEmptyPagesWarn) {
  PdfDocument doc;
  doc.pages.push_back(PdfPageText{{atom("end", 0, 700, 15)}});
  doc.pages.push_back(PdfPageText{});
  doc.pages.push_back(PdfPageText{});
  doc.pages.push_back(PdfPageText{{atom("start", 0, 0, 25)}});
  doc.pages.push_back(PdfPageText{{atom(" ", 0, 0)}});  // only white space: no warning
  // "end" and "start" must stay apart through the page boundary alone, and the two empty pages
  // between them add no blocks. Messages count pages from 1, so the second page is "page 2".
  const AssembledPdf out = assemble_pages(doc);
  EXPECT_EQ(out.blocks, (std::vector<std::string>{"end", "start"}));
  // Stops the test on a wrong count, since the next lines index into the warnings.
  ASSERT_EQ(out.warnings.size(), 2u);
  EXPECT_EQ(out.warnings[0], (ConversionWarning{"page_without_text", "page 2 produced no text atoms", 1}));
  EXPECT_EQ(out.warnings[1].message, "page 3 produced no text atoms");
}

TEST(PdfMarkdown, Writing) {
  struct Case {
    std::string name;
    std::vector<std::string> blocks;
    std::optional<std::string> title;
    PdfMarkdownOptions options;
    std::string markdown;
  };
  PdfMarkdownOptions front;
  front.front_matter = true;
  PdfMarkdownOptions rule;
  rule.rule_if_empty = true;
  PdfMarkdownOptions ingestion;  // what document ingestion passes
  ingestion.unused_5 = ingestion.unused_6 = true;
  const std::vector<Case> cases = {
      {"blocks", {"a", "b"}, std::nullopt, ingestion, "a\n\nb\n"},
      {"nothing", {}, std::nullopt, ingestion, "\n"},
      {"nothing with rule", {}, std::nullopt, rule, "---\n"},
      {"title off", {"a"}, "T", ingestion, "a\n"},
      {"title", {"a"}, "T", front, "---\ntitle: \"T\"\n---\n\na\n"},
      {"empty title", {}, "", front, "---\ntitle: \"\"\n---\n\n\n"},
      {"empty title with rule", {}, "", PdfMarkdownOptions{true, false, false, true}, "---\ntitle: \"\"\n---\n\n\n"},
      {"quote", {}, "\"", front, "---\ntitle: \"\\\"\"\n---\n\n\n"},
      {"escapes", {}, std::string("a\\b\b\t\n\f\r\x01\x1f\xC3\xA9", 12), front,
       "---\ntitle: \"a\\\\b\\b\\t\\n\\f\\r\\u0001\\u001f\xC3\xA9\"\n---\n\n\n"},
  };
  for (const auto& c : cases) {
    // Filled by hand, so a failure here points at render_markdown and not at the line or paragraph
    // assembly.
    AssembledPdf a;
    a.blocks = c.blocks;
    a.title = c.title;
    EXPECT_EQ(render_markdown(a, c.options), c.markdown) << c.name;
  }
}

TEST(PdfMarkdown, NormalizeText) {
  // Runs of white space shrink to one space and the ends are trimmed; U+00A0 and U+3000 count as
  // white space. The literal is split before c because c is a hex digit and would otherwise extend
  // the \xA0 escape.
  EXPECT_EQ(normalize_text("  a \t b\xC2\xA0" "c\xE3\x80\x80\n"), "a b c");
  EXPECT_EQ(normalize_text(""), "");
  EXPECT_EQ(normalize_text(" \xE2\x80\x8B "), "\xE2\x80\x8B");  // zero-width space is no white space
  EXPECT_EQ(normalize_text("a\xFF b"), "a\xFF b");              // stray bytes pass through
}

TEST(PdfMarkdown, ConvertsAWrittenPdf) {
  // PDF y grows upwards, so 686 is the line below 700. Those baselines are 14 points apart and
  // form one paragraph; the drop to 600 starts another. The second page draws only an inline
  // image, so it has no atoms and must warn.
  const std::string bytes = pagelet_test::simple_pdf(
      {{pagelet_test::text_at(72, 700, 12, "First line of") + " " + pagelet_test::text_at(72, 686, 12, "a paragraph.") +
        " " + pagelet_test::text_at(72, 600, 12, "Another one.")},
       {"q 10 0 0 10 50 600 cm BI /W 1 /H 1 /CS /G /BPC 8 ID \x80 EI Q"}},
      "/Title (Doc)");
  PdfMarkdownOptions options;
  options.front_matter = true;
  auto r = convert_pdf_to_markdown(bytes, options);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->markdown, "---\ntitle: \"Doc\"\n---\n\nFirst line of a paragraph.\n\nAnother one.\n");
  ASSERT_EQ(r->warnings.size(), 1u);
  EXPECT_EQ(r->warnings[0].message, "page 2 produced no text atoms");
  EXPECT_TRUE(r->images.empty());

  auto bad = convert_pdf_to_markdown("not a pdf", options);
  ASSERT_FALSE(bad.ok());
  // Equality compares kind, text and error code, so an Io error would not pass.
  EXPECT_EQ(bad.error(), PdfConvertError::invalid());
}

}  // namespace
}  // namespace pagelet_md
