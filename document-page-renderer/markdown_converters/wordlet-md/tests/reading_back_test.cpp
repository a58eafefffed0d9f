// The converter's Markdown as a Markdown reader takes it: text that looks like markup, lists under
// ordered items, merged cells, tables inside tables, simple fields and text boxes.
#include <gtest/gtest.h>

#include "document-page-renderer/markdown_converters/wordlet-md/emit.h"
#include "document-page-renderer/markdown_converters/wordlet-md/tests/docx_fixtures.h"

namespace wordlet_md {
namespace {

using wordlet_md_test::markdown;
using wordlet_md_test::p;
using wordlet_md_test::r;

// Plain text item for hand-built blocks; the text is given raw, and the emitter does the escaping.
MdInline text(std::string t) { return MdInline::Text{std::move(t)}; }

// Runs the emitter alone on hand-built blocks, without loading or walking a document, so a failure
// points at the emitter. The options are the same for every check that uses it.
std::string emit(std::vector<MdBlock> blocks) {
  MdDocument doc;
  doc.blocks = std::move(blocks);
  return emit_markdown(doc, {false, true});
}

// Escaping is judged by context: a character is escaped only where a reader would take it for
// markup, so the pairs below come as one that needs it and one that only resembles it.
TEST(ReadingBack, TextThatLooksLikeMarkupIsEscapedAndNothingElse) {
  struct Case {
    std::string text;
    std::string paragraph;
  };
  // An angle bracket is escaped before a letter, slash, exclamation or question mark, but not
  // before a space or an equals sign. List and heading marks need a following space, and seven
  // hash signs are one too many for a heading. An underscore inside a word is left alone, and a
  // backslash is doubled only before a character it would otherwise escape.
  const std::vector<Case> cases = {
      {"Dear <FirstName>, see <topic>", "Dear \\<FirstName>, see \\<topic>"},
      {"a < b and a<=b", "a < b and a<=b"},
      {"</div> and <!-- x --> and <?php", "\\</div> and \\<!-- x --> and \\<?php"},
      {"* Fixed the parser", "\\* Fixed the parser"},
      {"- Removed", "\\- Removed"},
      {"+ Added", "\\+ Added"},
      {"-not a list", "-not a list"},
      {"# Older entries", "\\# Older entries"},
      {"####### seven", "####### seven"},
      {"#hashtag", "#hashtag"},
      {"1. First release", "1\\. First release"},
      {"2024) was the year", "2024\\) was the year"},
      {"1.5 litres", "1.5 litres"},
      {"> quoted", "\\> quoted"},
      {"=====", "\\====="},
      {"---", "\\---"},
      {"2 * 3 and snake_case_name", "2 * 3 and snake_case_name"},
      {"a*b*c and _em_ and ~~gone~~", "a\\*b\\*c and \\_em\\_ and \\~\\~gone\\~\\~"},
      {"[1] and ![x](y)", "\\[1\\] and !\\[x\\](y)"},
      {"`code` and ```", "\\`code\\` and \\`\\`\\`"},
      {"C:\\path\\file and \\*", "C:\\path\\file and \\\\\\*"},
      {"&amp; and &#169; and AT&T", "\\&amp; and \\&#169; and AT&T"},
      {"    four spaces", "four spaces"},
      {"100 % sure, 5 > 3", "100 % sure, 5 > 3"},
  };
  // A paragraph is followed by a blank line, hence the two newlines added to each expectation.
  for (const auto& c : cases) {
    EXPECT_EQ(emit({MdBlock::Paragraph{{text(c.text)}}}), c.paragraph + "\n\n") << c.text;
  }
  // Every line of a block is a line start; inside a table cell none is.
  EXPECT_EQ(emit({MdBlock::Paragraph{{text("a"), MdInline::LineBreak{}, text("- b")}}}), "a  \n\\- b\n\n");
  // The item's text starts right after the marker, where "1." would open a nested list, so it is
  // escaped there as well.
  EXPECT_EQ(emit({MdBlock::ListItem{{text("1. x")}, 0, false}}), "- 1\\. x\n");
  // A pipe would end the cell and has to be escaped, while the leading dash is harmless inside a
  // row.
  EXPECT_EQ(emit({MdBlock::Table{{{{text("- a")}, {text("<b>|c")}}}}}), "| - a | \\<b>\\|c |\n| --- | --- |\n\n");
  // Headings: text escaped, a closing run of "#" kept as text.
  EXPECT_EQ(emit({MdBlock::Heading{{text("Release <version> of C# #")}, 1}}), "# Release \\<version> of C# \\#\n\n");
  // Link text and targets.
  EXPECT_EQ(emit({MdBlock::Paragraph{{MdInline::Link{"https://x.org/a b(c", {text("[see]")}}}}}),
            "[\\[see\\]](<https://x.org/a b(c>)\n\n");
  // Balanced parentheses can stay bare in a target. The one above needs angle brackets because of
  // its space and its unmatched parenthesis.
  EXPECT_EQ(emit({MdBlock::Paragraph{{MdInline::Link{"https://x.org/a_(b)", {text("x")}}}}}),
            "[x](https://x.org/a_(b))\n\n");
  // A code block holding a fence gets a longer one.
  EXPECT_EQ(emit({MdBlock::CodeBlock{"a\n```\nb", std::nullopt}}), "````\na\n```\nb\n````\n\n");
}

// The indent of an item is the sum of its parents' marker widths, three for "1. " and two for "-
// ", not a fixed step for each level.
TEST(ReadingBack, ListItemsAreIndentedUnderTheirParentsMarkers) {
  const auto item = [](uint32_t level, bool ordered, std::string t) {
    return MdBlock::ListItem{{text(std::move(t))}, level, ordered};
  };
  // Traced: b sits at 3 under a, c at 3+2=5, d at 5+3=8, e and f at 8+2=10. Going back to level 1
  // puts g at 3 again, and h at 3+3=6 because g is ordered. The paragraph ends the list and
  // forgets its parents, so i at level 1 falls back to an indent of 2.
  EXPECT_EQ(emit({item(0, true, "a"), item(1, false, "b"), item(2, true, "c"), item(3, false, "d"), item(4, true, "e"),
                  item(4, true, "f"), item(1, true, "g"), item(2, false, "h"), MdBlock::Paragraph{{text("after")}},
                  item(1, false, "i")}),
            "1. a\n   - b\n     1. c\n        - d\n          1. e\n          1. f\n   1. g\n      - h\n\nafter\n\n  - i\n");
}

// The properties element is written only when given, and ahead of the content, where
// WordprocessingML expects it.
std::string cell(const std::string& inner, const std::string& tcpr = "") {
  return "<w:tc>" + (tcpr.empty() ? std::string() : "<w:tcPr>" + tcpr + "</w:tcPr>") + inner + "</w:tc>";
}
std::string row(const std::string& cells) { return "<w:tr>" + cells + "</w:tr>"; }
std::string table(const std::string& rows) { return "<w:tbl>" + rows + "</w:tbl>"; }

// Every output row must have the same number of columns, as Markdown cannot merge cells. Covered
// columns are therefore filled with empty cells.
TEST(ReadingBack, MergedCellsKeepTheCellsAfterThemInTheirColumns) {
  // The second row has two cells, but the first spans three columns, so it yields "wide", two
  // empty cells and then the last text in column four. In the fourth row the continued vertical
  // merge gives an empty second cell, which keeps v and w in columns three and four.
  const std::string body =
      table(row(cell(p(r("a"))) + cell(p(r("b"))) + cell(p(r("c"))) + cell(p(r("d")))) +
            row(cell(p(r("wide")), "<w:gridSpan w:val=\"3\"/>") + cell(p(r("Permission to use")))) +
            row(cell(p(r("x"))) + cell(p(r("tall")), "<w:vMerge w:val=\"restart\"/>") + cell(p(r("y"))) + cell(p(r("z")))) +
            row(cell(p(r("u"))) + cell(p(""), "<w:vMerge/>") + cell(p(r("v"))) + cell(p(r("w"))))) +
      p(r("after"));
  EXPECT_EQ(markdown(body),
            "| a | b | c | d |\n| --- | --- | --- | --- |\n| wide |  |  | Permission to use |\n| x | tall | y | z |\n"
            "| u |  | v | w |\n\nafter\n\n");
}

// Tables inside a cell are flattened to lines of that cell: one line for each row, with the cells
// of a row joined by an escaped pipe.
TEST(ReadingBack, TablesThreeDeepKeepTheirCellsApart) {
  const std::string inner = table(row(cell(p(r("i1"))) + cell(p(r("i2")))) + row(cell(p(r("i3"))) + cell(p(r("i4")))));
  // The inner table stands in the same cell as m1. That cell therefore ends in a table, and m2
  // starts on a new line instead of being joined to i4 with a pipe.
  const std::string middle =
      table(row(cell(p(r("m1")) + inner) + cell(p(r("m2")))) + row(cell(p(r("m3"))) + cell(p(r("m4")))));
  const std::string body = table(row(cell(p(r("o1")) + middle) + cell(p(r("o2")))));
  EXPECT_EQ(markdown(body),
            "| o1  <br/>m1  <br/>i1 \\| i2  <br/>i3 \\| i4  <br/>m2  <br/>m3 \\| m4 | o2 |\n| --- | --- |\n\n");
}

TEST(ReadingBack, SimpleFieldsAsWordWritesThem) {
  // The quotes in the instruction are escaped because it is an attribute value. The location
  // switch adds "#top" to the address. In the second paragraph the numbering field has no target
  // of its own, so its result takes the link of the hyperlink around it and becomes a second link
  // to the same place.
  const std::string body =
      p(r("See ") + "<w:fldSimple w:instr=\" HYPERLINK &quot;https://example.org/a.html&quot; \\l &quot;top&quot; \">" +
        r("the pages") + "</w:fldSimple>") +
      p("<w:hyperlink w:anchor=\"app\">" + r("Appendix ") + "<w:fldSimple w:instr=\" SEQ Appendix \">" + r("seven") +
        "</w:fldSimple></w:hyperlink>" + r(" lists tides."));
  EXPECT_EQ(markdown(body), "See [the pages](https://example.org/a.html#top)\n\n[Appendix ](#app)[seven](#app) lists tides.\n\n");
}

std::string box_paragraphs(const std::string& a, const std::string& b) { return p(r(a)) + p(r(b)); }
// A text box in the newer drawing form: an anchored shape with no picture in it, so only its text
// content can give output.
std::string drawing_box(const std::string& content) {
  return "<w:drawing><wp:anchor distT=\"0\" distB=\"0\" distL=\"0\" distR=\"0\" simplePos=\"0\" relativeHeight=\"1\" "
         "behindDoc=\"0\" locked=\"0\" layoutInCell=\"1\" allowOverlap=\"1\"><wp:simplePos x=\"0\" y=\"0\"/>"
         "<wp:positionH relativeFrom=\"column\"><wp:posOffset>0</wp:posOffset></wp:positionH><wp:positionV "
         "relativeFrom=\"paragraph\"><wp:posOffset>0</wp:posOffset></wp:positionV><wp:extent cx=\"100\" cy=\"100\"/>"
         "<wp:wrapTopAndBottom/><wp:docPr id=\"1\" name=\"Box\"/><a:graphic><a:graphicData>"
         "<wps:wsp><wps:txbx><w:txbxContent>" +
         content + "</w:txbxContent></wps:txbx></wps:wsp></a:graphicData></a:graphic></wp:anchor></w:drawing>";
}
// The older VML form of a text box, which Word writes as the fallback next to a drawing.
std::string vml_box(const std::string& content) {
  return "<w:pict><v:shape><v:textbox><w:txbxContent>" + content + "</w:txbxContent></v:textbox></v:shape></w:pict>";
}

// A box's paragraphs and tables become blocks of their own straight after the anchoring paragraph.
// Inside a table cell, which cannot hold blocks, they are joined to the cell's text.
TEST(ReadingBack, TextBoxesFollowTheParagraphTheyAreAnchoredIn) {
  const std::string both = box_paragraphs("Jumble sale", "Bring baskets");
  // The first paragraph carries the same content twice, as a choice and as its fallback, and it
  // must come out once. The third has nothing but a box, so no empty block stands before the box's
  // own content.
  const std::string body =
      p(r("Notice board") + "<w:r><mc:AlternateContent><mc:Choice Requires=\"wps\">" + drawing_box(both) +
        "</mc:Choice><mc:Fallback>" + vml_box(both) + "</mc:Fallback></mc:AlternateContent></w:r>") +
      p(r("Second") + "<w:r>" + drawing_box(p(r("Choir practice"))) + "</w:r>") +
      p("<w:r>" + vml_box(p(r("Lost umbrella")) + table(row(cell(p(r("in a box")))))) + "</w:r>") +
      table(row(cell(p(r("cell") + "<w:r>" + vml_box(p(r("boxed in a cell"))) + "</w:r>")))) + p(r("End"));
  EXPECT_EQ(markdown(body),
            "Notice board\n\nJumble sale\n\nBring baskets\n\nSecond\n\nChoir practice\n\nLost umbrella\n\n| in a box |\n"
            "| --- |\n\n| cell boxed in a cell |\n| --- |\n\nEnd\n\n");
  // Boxes inside boxes are read a few levels deep, then left out.
  std::string nested = p(r("deepest"));
  // Each pass wraps the previous result in another box, so level7 ends up outermost and "deepest"
  // innermost. level4 is then three boxes down and must appear; level2 is five down and must not.
  for (int i = 0; i < 8; ++i) nested = p(r("level" + std::to_string(i)) + "<w:r>" + vml_box(nested) + "</w:r>");
  const std::string deep = markdown(nested);
  EXPECT_NE(deep.find("level4"), std::string::npos) << deep;
  EXPECT_EQ(deep.find("level2"), std::string::npos) << deep;
}

}  // namespace
}  // namespace wordlet_md
