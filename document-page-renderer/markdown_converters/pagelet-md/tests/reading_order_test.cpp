// What a reader takes from the PDF road's Markdown: text that looks like markup stays text, glyphs
// under /ActualText read as that text, and right-to-left runs come out in reading order.
#include <gtest/gtest.h>

#include "document-page-renderer/markdown_converters/pagelet-md/markdown_text.h"
#include "document-page-renderer/markdown_converters/pagelet-md/pdf_markdown.h"
#include "document-page-renderer/markdown_converters/pagelet-md/tests/pdf_fixtures.h"

namespace pagelet_md {
namespace {

TEST(PdfReadingBack, ParagraphsThatLookLikeMarkupStayText) {
  AssembledPdf a;
  a.blocks = {"* Fixed <parser> crash", "# Older entries", "1. First release", "2 * 3 and snake_case", "- x"};
  EXPECT_EQ(render_markdown(a, {}),
            "\\* Fixed \\<parser> crash\n\n\\# Older entries\n\n1\\. First release\n\n2 * 3 and snake_case\n\n\\- x\n");
}

TEST(PdfReadingBack, LineStartsAreEscapedOnEveryLine) {
  EXPECT_EQ(escape_line_starts("a\n- b\n  # c\n12) d\n===\nplain"), "a\n\\- b\n\\# c\n12\\) d\n\\===\nplain");
  EXPECT_EQ(escape_line_starts("a | b\n--- | :---:\n|-|-|\n- | x"), "a | b\n\\--- | :---:\n\\|-|-|\n\\- | x");
  EXPECT_EQ(escape_line_starts(""), "");
  EXPECT_EQ(escape_inline_text("x\\"), "x\\\\");  // a backslash at the end would join what follows
}

TextAtom atom(std::string text, float left) { return TextAtom{std::move(text), left, 100, 6, 10, 10}; }

TEST(PdfReadingBack, RightToLeftRunsComeOutInReadingOrder) {
  struct Case {
    std::string name;
    std::vector<TextAtom> atoms;
    std::string text;
  };
  // Hebrew alef, bet, gimel read א ב ג; drawn from right to left, gimel stands leftmost.
  const std::string alef = "\xD7\x90", bet = "\xD7\x91", gimel = "\xD7\x92";
  const std::vector<Case> cases = {
      {"right to left word", {atom(gimel, 0), atom(bet, 6), atom(alef, 12)}, alef + bet + gimel},
      {"two words", {atom(gimel, 0), atom(bet, 6), atom(alef, 20), atom(bet, 26)}, bet + alef + " " + bet + gimel},
      {"number inside keeps its order",
       {atom("1", 0), atom("2", 6), atom(alef, 20), atom(bet, 26)},
       bet + alef + " 12"},
      {"left to right line with a right-to-left word",
       {atom("a", 0), atom("b", 6), atom(gimel, 20), atom(bet, 26), atom(alef, 32), atom("c", 46)},
       "ab " + alef + bet + gimel + " c"},
      {"mostly right to left with a Latin word", {atom("o", 0), atom("k", 6), atom(bet, 20), atom(alef, 26), atom(gimel, 32)},
       gimel + alef + bet + " ok"},
      {"left to right only", {atom("a", 0), atom("b", 6)}, "ab"},
  };
  for (const auto& c : cases) {
    auto line = build_line(c.atoms);
    ASSERT_TRUE(line) << c.name;
    EXPECT_EQ(line->text, c.text) << c.name;
  }
}

// Courier glyphs standing for other characters: one span per glyph, one span over two glyphs with
// three characters, a span nested in another, and text after the spans in the same text object.
TEST(PdfReadingBack, GlyphsUnderActualTextReadAsThatText) {
  const std::string content =
      "BT /F1 12 Tf 72 700 Td (Notice ) Tj /Span <</ActualText <FEFF6B228FCE>>> BDC (X) Tj EMC "
      "/Span <</ActualText <FEFF6E2F>>> BDC (X) Tj EMC ( harbour) Tj ET "
      "BT /F1 12 Tf 72 650 Td /Span <</ActualText (abc)>> BDC (XY) Tj /Span <</ActualText (zz)>> BDC (W) Tj EMC EMC "
      "( end) Tj ET "
      "BT /F1 12 Tf 72 600 Td /Span <</MCID 3>> BDC (plain) Tj EMC /Span <</ActualText ()>> BDC (gone) Tj EMC ET";
  auto converted = convert_pdf_to_markdown(pagelet_test::simple_pdf({{content}}), {});
  ASSERT_TRUE(converted.ok()) << converted.error().message();
  EXPECT_EQ(converted->markdown, "Notice \xE6\xAC\xA2\xE8\xBF\x8E\xE6\xB8\xAF harbour\n\nabc end\n\nplain\n");
}

}  // namespace
}  // namespace pagelet_md
