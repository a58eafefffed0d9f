// The document walk: what each body paragraph, table and note becomes.
#include <gtest/gtest.h>

#include "document-page-renderer/markdown_converters/wordlet-md/tests/docx_fixtures.h"
#include "document-page-renderer/markdown_converters/wordlet-md/tests/printers.h"
#include "document-page-renderer/markdown_converters/wordlet-md/walk.h"

namespace wordlet_md {
namespace {

using namespace wordlet_md_test;

// The same shorthand the paragraph tests use, here for the contents of expected blocks.
MdInline text(std::string t) { return MdInline::Text{std::move(t)}; }
// The expected block for a paragraph that is neither heading, list item, quotation nor code and
// holds one text.
MdBlock para(std::string t) { return MdBlock::Paragraph{{text(std::move(t))}}; }

// Loads the body, walks it and keeps the blocks alone. Tests that look at warnings or notes call
// walk_document themselves.
std::vector<MdBlock> blocks(const std::string& body, const Parts& parts = {}) {
  return walk_document(load(body, parts)).blocks;
}

// Contents paragraphs are recognised by style id at body level and dropped. One warning with their
// total is given for the document, not one for each paragraph.
TEST(DocumentWalk, TableOfContentsParagraphsAreLeftOut) {
  // The heading of the contents counts too, which makes the total 3 for one heading and two
  // entries.
  const MdDocument doc = walk_document(load(styled("TOCHeading", r("Contents")) + styled("TOC1", r("a")) +
                                            styled("TOC2", r("b"))));
  EXPECT_TRUE(doc.blocks.empty());
  ASSERT_EQ(doc.warnings.size(), 1u);
  EXPECT_EQ(doc.warnings[0],
            (ConversionWarning{"toc_skipped", "Skipped 3 table-of-contents paragraph(s) during normalization", 0}));

  // Matching is case-sensitive, so "toc1" stays, and cells are not filtered, so TOC1 inside a
  // table stays as well. As nothing was dropped, there must be no warning.
  const MdDocument kept = walk_document(
      load(styled("toc1", r("lower")) + "<w:tbl><w:tr><w:tc>" + styled("TOC1", r("cell")) + "</w:tc></w:tr></w:tbl>"));
  EXPECT_EQ(kept.blocks,
            (std::vector<MdBlock>{para("lower"), MdBlock::Table{{{Inlines{text("cell")}}}}}));
  EXPECT_TRUE(kept.warnings.empty());
}

// The sources are tried in order: the paragraph's own outline level, a number from 1 to 6 in a
// style id beginning with "Heading", and last the outline level of that style.
TEST(DocumentWalk, HeadingLevels) {
  Parts parts;
  // Heading7 has a heading's name but no outline level, and Heading8 has an outline level, so the
  // two show what happens once the number in the id is out of range.
  parts.styles = R"(<w:style w:type="paragraph" w:styleId="Title"><w:name w:val="Title"/><w:pPr><w:outlineLvl w:val="0"/></w:pPr></w:style>)"
                 R"(<w:style w:type="paragraph" w:styleId="Sub"><w:basedOn w:val="Title"/></w:style>)"
                 R"(<w:style w:type="paragraph" w:styleId="Heading7"><w:name w:val="heading 7"/></w:style>)"
                 R"(<w:style w:type="paragraph" w:styleId="Heading8"><w:pPr><w:outlineLvl w:val="1"/></w:pPr></w:style>)";
  struct Case {
    std::string ppr;
    // Empty when the paragraph has to stay an ordinary one.
    std::optional<uint32_t> level;
  };
  // Outline levels count from 0 and heading levels from 1, with a cap at 6, so 0 gives 1 and 7
  // gives 6. The largest 32-bit value also has to give 6; adding one before capping would wrap it
  // round to 0. The id is matched with its exact case, and what follows "Heading" has to read as a
  // number: a plus sign is accepted, a space or minus is not.
  const std::vector<Case> cases = {
      {"<w:pStyle w:val=\"Normal\"/><w:outlineLvl w:val=\"0\"/>", 1},
      {"<w:outlineLvl w:val=\"7\"/>", 6},
      {"<w:outlineLvl w:val=\"4294967295\"/>", 6},
      {"<w:pStyle w:val=\"Heading3\"/>", 3},
      {"<w:pStyle w:val=\"Heading+2\"/>", 2},
      {"<w:pStyle w:val=\"Heading7\"/>", std::nullopt},
      {"<w:pStyle w:val=\"Heading8\"/>", 2},  // past 6: the style's own outline level
      {"<w:pStyle w:val=\"Heading0\"/>", std::nullopt},
      {"<w:pStyle w:val=\"Heading 1\"/>", std::nullopt},
      {"<w:pStyle w:val=\"Heading-1\"/>", std::nullopt},
      {"<w:pStyle w:val=\"heading1\"/>", std::nullopt},
      {"<w:pStyle w:val=\"Title\"/>", 1},
      {"<w:pStyle w:val=\"Sub\"/>", std::nullopt},  // based-on chains are not followed
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = blocks(p(r("T"), c.ppr), parts);
    // Stops before got[0] is read from an empty result.
    ASSERT_EQ(got.size(), 1u) << c.ppr;
    if (c.level) {
      EXPECT_EQ(got[0], (MdBlock{MdBlock::Heading{{text("T")}, *c.level}})) << c.ppr;
    } else {
      EXPECT_EQ(got[0], para("T")) << c.ppr;
    }
  }
}

// Pairs paragraph properties with the list item they should lead to, shared by the two list tests
// below.
struct ListCase {
  std::string ppr;
  std::optional<std::pair<uint32_t, bool>> item;  // level, ordered; none: a plain paragraph
};

// A one-run paragraph with each case's properties becomes a list item as the case says.
void expect_list_items(const std::vector<ListCase>& cases, const Parts& parts) {
  for (const auto& c : cases) {
    const auto got = blocks(p(r("i"), c.ppr), parts);
    // On failure this leaves the helper only, so the remaining cases are skipped but the calling
    // test carries on.
    ASSERT_EQ(got.size(), 1u) << c.ppr;
    if (c.item) {
      EXPECT_EQ(got[0], (MdBlock{MdBlock::ListItem{{text("i")}, c.item->first, c.item->second}})) << c.ppr;
    } else {
      EXPECT_EQ(got[0], para("i")) << c.ppr;
    }
  }
}

// A paragraph reaches its format in three steps: numId finds the num entry, that names an abstract
// numbering, and ilvl picks the level in it. If any step finds nothing, the paragraph stays plain.
TEST(DocumentWalk, ListItemsFromNumbering) {
  Parts parts;
  // num 1 leads to the definition above, while num 2 names abstract numbering 5, which does not
  // exist. Level 2 has a large indent to show that an indent from the numbering does not turn the
  // item into a quotation.
  parts.numbering = R"(<w:abstractNum w:abstractNumId="0">)"
                    R"(<w:lvl w:ilvl="0"><w:numFmt w:val="bullet"/></w:lvl><w:lvl w:ilvl="1"><w:numFmt w:val="decimal"/></w:lvl>)"
                    R"(<w:lvl w:ilvl="2"><w:numFmt w:val="lowerLetter"/><w:pPr><w:ind w:left="4000"/></w:pPr></w:lvl>)"
                    R"(<w:lvl w:ilvl="3"><w:numFmt w:val="none"/></w:lvl><w:lvl w:ilvl="4"></w:lvl></w:abstractNum>)"
                    R"(<w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num><w:num w:numId="2"><w:abstractNumId w:val="5"/></w:num>)";
  // An empty ilvl leaves the element out, which is different from writing level 0 even though both
  // should end at level 0.
  const auto num = [](const std::string& ilvl, const std::string& id) {
    return "<w:numPr>" + (ilvl.empty() ? "" : "<w:ilvl w:val=\"" + ilvl + "\"/>") + "<w:numId w:val=\"" + id +
           "\"/></w:numPr>";
  };
  // Only the bullet format is unordered. Letters, "none" and a level without a format all count as
  // ordered. The last three cases break the lookup at a different step each: level 5 is not
  // defined, num 9 is unknown, and num 2 leads nowhere.
  const std::vector<ListCase> cases = {
      {num("0", "1"), std::make_pair(0u, false)}, {num("1", "1"), std::make_pair(1u, true)},
      {num("2", "1"), std::make_pair(2u, true)},  {num("3", "1"), std::make_pair(3u, true)},
      {num("4", "1"), std::make_pair(4u, true)},  {num("", "1"), std::make_pair(0u, false)},
      {num("5", "1"), std::nullopt},              {num("0", "9"), std::nullopt},
      {num("0", "2"), std::nullopt},
  };
  expect_list_items(cases, parts);
  // A heading wins over numbering, so a numbered heading does not turn into a list item.
  EXPECT_EQ(blocks(p(r("h"), "<w:pStyle w:val=\"Heading2\"/>" + num("0", "1")), parts),
            (std::vector<MdBlock>{MdBlock::Heading{{text("h")}, 2}}));
  EXPECT_EQ(blocks(p(r("x"), num("0", "1"))), std::vector<MdBlock>{para("x")});  // no numbering part
}

// When the paragraph lacks a numId, the number comes from its style or the nearest style up the
// based-on chain. Unlike heading levels, numbering is inherited.
TEST(DocumentWalk, ListItemsFromTheParagraphStyle) {
  Parts parts;
  // Abstract 0 has two bullet levels and is reached through num 1. Abstract 1 is decimal and is
  // reached through num 5, so the ordered flag tells which of them was used.
  parts.numbering = R"(<w:abstractNum w:abstractNumId="0"><w:lvl w:ilvl="0"><w:numFmt w:val="bullet"/></w:lvl>)"
                    R"(<w:lvl w:ilvl="1"><w:numFmt w:val="bullet"/></w:lvl></w:abstractNum>)"
                    R"(<w:abstractNum w:abstractNumId="1"><w:lvl w:ilvl="0"><w:numFmt w:val="decimal"/></w:lvl></w:abstractNum>)"
                    R"(<w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num><w:num w:numId="5"><w:abstractNumId w:val="1"/></w:num>)";
  // As Word's built-in list styles: the style names the numbering, the paragraph only the style.
  parts.styles =
      R"(<w:style w:type="paragraph" w:styleId="ListBullet"><w:name w:val="List Bullet"/><w:pPr><w:numPr><w:numId w:val="1"/></w:numPr></w:pPr></w:style>)"
      R"(<w:style w:type="paragraph" w:styleId="ListNumber"><w:name w:val="List Number"/><w:pPr><w:numPr><w:numId w:val="5"/></w:numPr></w:pPr></w:style>)"
      R"(<w:style w:type="paragraph" w:styleId="Deep"><w:pPr><w:numPr><w:ilvl w:val="1"/><w:numId w:val="1"/></w:numPr></w:pPr></w:style>)"
      R"(<w:style w:type="paragraph" w:styleId="Child"><w:basedOn w:val="Middle"/></w:style>)"
      R"(<w:style w:type="paragraph" w:styleId="Middle"><w:basedOn w:val="ListNumber"/></w:style>)"
      R"(<w:style w:type="paragraph" w:styleId="LoopA"><w:basedOn w:val="LoopB"/></w:style>)"
      R"(<w:style w:type="paragraph" w:styleId="LoopB"><w:basedOn w:val="LoopA"/></w:style>)"
      R"(<w:style w:type="paragraph" w:styleId="Gone"><w:pPr><w:numPr><w:numId w:val="9"/></w:numPr></w:pPr></w:style>)";
  const auto style = [](const std::string& id) { return "<w:pStyle w:val=\"" + id + "\"/>"; };
  // Child goes through Middle to ListNumber, finds numId 5 and comes out ordered at level 0. Level
  // and number are resolved separately: ListBullet with an own level of 1 still uses num 1 and
  // lands on its second bullet level. The looping styles must end with no numbering instead of
  // running on, and a style naming unknown num 9 gives a plain paragraph.
  const std::vector<ListCase> cases = {
      {style("ListBullet"), std::make_pair(0u, false)},
      {style("ListNumber"), std::make_pair(0u, true)},
      {style("Child"), std::make_pair(0u, true)},  // through the basedOn chain
      {style("Deep"), std::make_pair(1u, false)},  // the style's own level
      // The paragraph's own level goes with the style's numbering.
      {style("ListBullet") + "<w:numPr><w:ilvl w:val=\"1\"/></w:numPr>", std::make_pair(1u, false)},
      // The paragraph's own numbering wins; its numId 0 removes the style's.
      {style("ListBullet") + "<w:numPr><w:numId w:val=\"5\"/></w:numPr>", std::make_pair(0u, true)},
      {style("ListBullet") + "<w:numPr><w:numId w:val=\"0\"/></w:numPr>", std::nullopt},
      {style("LoopA"), std::nullopt},
      {style("Gone"), std::nullopt},
      {style("Missing"), std::nullopt},
  };
  expect_list_items(cases, parts);
}

// Quotations are found by the paragraph's own indent or by the style name, code by the style name
// or by tabs in text of more than one line.
TEST(DocumentWalk, QuotationsAndCodeBlocks) {
  Parts parts;
  // The ids here say nothing about the kind, so the first two styles can only be recognised
  // through their names.
  parts.styles = R"(<w:style w:type="paragraph" w:styleId="Q"><w:name w:val="Intense Quote"/></w:style>)"
                 R"(<w:style w:type="paragraph" w:styleId="B"><w:name w:val="Barcode"/></w:style>)"
                 R"(<w:style w:type="paragraph" w:styleId="Ind"><w:pPr><w:ind w:left="1440"/></w:pPr></w:style>)";
  // Both lines contain a tab, and the break between them is what separates this from a single
  // tabbed line.
  const std::string tabbed_lines = "<w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:t>c</w:t><w:tab/><w:t>d</w:t></w:r>";
  struct Case {
    std::string name;
    std::string paragraph;
    MdBlock block;
  };
  // The indent counts from 720 upwards, so 719 stays a paragraph. "MyCode" is not defined, and the
  // lookup then falls back to the id, which contains "code" when case is ignored; "Barcode"
  // matches in the same way. A break at the very end starts no second line, so the last case
  // remains a paragraph and keeps its LineBreak.
  const std::vector<Case> cases = {
      {"indent 720", p(r("q"), "<w:ind w:left=\"720\"/>"), MdBlock::BlockQuote{{text("q")}}},
      {"indent 719", p(r("q"), "<w:ind w:left=\"719\"/>"), para("q")},
      {"style named quote", styled("Q", r("q")), MdBlock::BlockQuote{{text("q")}}},
      {"style indentation does not count", styled("Ind", r("q")), para("q")},
      {"unknown style id with code", styled("MyCode", r("x")), MdBlock::CodeBlock{"x", std::nullopt}},
      {"style named barcode", styled("B", r("x")), MdBlock::CodeBlock{"x", std::nullopt}},
      {"tabs over two lines", p(tabbed_lines), MdBlock::CodeBlock{"a b\nc d", std::nullopt}},
      {"one line with a tab", p("<w:r><w:t>a</w:t><w:tab/><w:t>b</w:t></w:r>"), para("a b")},
      {"tab and a final break", p("<w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/></w:r>"),
       MdBlock::Paragraph{{text("a b"), MdInline::LineBreak{}}}},
  };
  for (const auto& c : cases) {
    const auto got = blocks(c.paragraph, parts);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0], c.block) << c.name;
  }
}

// A paragraph gives a block only if something in it can be seen, and its floating pictures and
// page breaks follow it as picture blocks.
TEST(DocumentWalk, BlankParagraphsAndPictures) {
  Parts parts;
  parts.rels = {{"rIdImg", "image", "media/a.png", std::nullopt}};
  parts.entries = {{"word/media/a.png", "png"}};
  // The picture block expected on either side of the text, marked as not inline.
  const MdBlock floating = MdBlock::Image{{"a.png", "Pic", std::nullopt, false}};
  struct Case {
    std::string name;
    std::string body;
    std::vector<MdBlock> blocks;
  };
  // Early and late pictures both end up behind the paragraph, so "text then floating" and
  // "floating then text" give the same two blocks. A page break yields a picture block with empty
  // fields even when its paragraph is blank and is itself dropped. An inline picture keeps its
  // paragraph, as it counts as content.
  const std::vector<Case> cases = {
      {"white space and breaks", p("<w:r><w:t xml:space=\"preserve\">  </w:t><w:tab/><w:br/></w:r>"), {}},
      {"no runs", p(""), {}},
      {"hidden runs", p(r("x", "<w:vanish/>") + r("y", "<w:webHidden/>")), {}},
      {"only a field that shows nothing", p("<w:fldSimple w:instr=\"PAGE\"></w:fldSimple>"), {}},
      {"a field's shown text", p("<w:fldSimple w:instr=\"PAGE\"><w:r><w:t>1</w:t></w:r></w:fldSimple>"), {para("1")}},
      {"only a floating picture", p(floating_picture("rIdImg")), {}},
      {"text then floating", p(r("t") + floating_picture("rIdImg")), {para("t"), floating}},
      {"floating then text", p(floating_picture("rIdImg") + r("t")), {para("t"), floating}},
      {"inline picture alone", p(inline_picture("rIdImg")),
       {MdBlock::Paragraph{{MdInline::Image{{"a.png", "Pic", std::nullopt, true}}}}}},
      {"page break only", p("<w:r><w:br w:type=\"page\"/></w:r>"), {MdBlock::Image{MdImage{}}}},
      {"page break after text", p(r("t") + "<w:r><w:br w:type=\"page\"/></w:r>"), {para("t"), MdBlock::Image{MdImage{}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(blocks(c.body, parts), c.blocks) << c.name;
}

// Definitions are collected from the references met in body and cells, and then sorted by label. A
// note nobody refers to there gets none.
TEST(DocumentWalk, NoteDefinitionsInLabelOrder) {
  Parts parts;
  // Builds one footnote element; the id is what the references in the body are matched against.
  const auto note = [](int id, const std::string& inner) {
    return "<w:footnote w:id=\"" + std::to_string(id) + "\">" + inner + "</w:footnote>";
  };
  // Note 2 refers to note 10, note 4 holds only a space, and there is no note 7, so each way of
  // lacking content is present once.
  parts.footnotes = note(2, p(r("two") + "<w:r><w:footnoteReference w:id=\"10\"/></w:r>")) + note(10, p(r("ten"))) +
                    note(4, p(r(" "))) + note(5, p(r("in cell")));
  parts.endnotes = "<w:endnote w:id=\"1\">" + p(r("end")) + "</w:endnote>";
  // Works for both kinds, since the element names differ only in the part before "Reference".
  const auto ref = [](const char* kind, int id) {
    return std::string("<w:r><w:") + kind + "Reference w:id=\"" + std::to_string(id) + "\"/></w:r>";
  };
  // Footnote 5 is referred to only from a table cell, which shows that references in cells are
  // collected like those in paragraphs.
  const MdDocument doc = walk_document(
      load(p(r("a") + ref("footnote", 2) + ref("footnote", 10) + ref("endnote", 1) + ref("footnote", 7) +
             ref("footnote", 4)) +
               "<w:tbl><w:tr><w:tc>" + p(ref("footnote", 5)) + "</w:tc></w:tr></w:tbl>",
           parts));
  std::vector<std::string> labels;
  for (const auto& d : doc.footnotes) labels.push_back(d.label);
  // Labels sort as text, so "fn10" comes before "fn2". fn7 is absent for want of a note and fn4
  // because its note is blank; fn10 is there because the body refers to it too.
  EXPECT_EQ(labels, (std::vector<std::string>{"en1", "fn10", "fn2", "fn5"}));
  // A reference made inside a note gives a reference item but no definition of its own.
  EXPECT_EQ(doc.footnotes[2].blocks,
            (std::vector<MdBlock>{MdBlock::Paragraph{{text("two"), MdInline::FootnoteRef{"fn10"}}}}));
  const auto* first = std::get_if<MdBlock::Paragraph>(&doc.blocks.at(0).value);
  ASSERT_NE(first, nullptr);
  // The items are the text, then fn2, fn10, en1 and fn7, which puts fn7 at index 4. The reference
  // stays in the text although it has no definition.
  EXPECT_EQ(first->inlines.at(4), (MdInline{MdInline::FootnoteRef{"fn7"}}));
}

// A Markdown cell holds a single run of inlines, so whatever a Word cell contains has to be
// flattened into one list.
TEST(DocumentWalk, TableCells) {
  const std::string cells = "<w:tc>" + p(r("one")) + p(r("two ")) + "</w:tc>" +           // two paragraphs
                            "<w:tc><w:tbl><w:tr><w:tc>" + p(r("in")) + "</w:tc></w:tr></w:tbl></w:tc>" +  // nested
                            "<w:tc>" + p("") + "</w:tc>" +                                // empty
                            "<w:tc><w:tcPr><w:gridSpan w:val=\"2\"/></w:tcPr>" + p(r("x ", "<w:b/>")) + "</w:tc>";
  const auto got = blocks("<w:tbl><w:tr>" + cells + "</w:tr></w:tbl>");
  // Paragraphs are joined by a separate space item and are not merged afterwards, hence three
  // texts in the first cell. The trailing space of "two " is trimmed, but the one in "x " is kept
  // because it sits inside Strong. A nested table with one cell gives just its text.
  const std::vector<Inlines> row = {{text("one"), text(" "), text("two")},
                                    {text("in")},
                                    {},
                                    {MdInline::Strong{{text("x ")}}},
                                    {}};  // the second column the last cell spans
  EXPECT_EQ(got, (std::vector<MdBlock>{MdBlock::Table{{row}}}));
}

// Each nested row that has content becomes a line of the cell, set off by line breaks from what
// stands before and after it.
TEST(DocumentWalk, NestedTablesKeepTheirTextAsLinesOfTheCell) {
  const auto tc = [](const std::string& inner) { return "<w:tc>" + inner + "</w:tc>"; };
  const auto tbl = [](const std::string& rows) { return "<w:tbl>" + rows + "</w:tbl>"; };
  // The empty cell is skipped, so its neighbours join as "a | b" without a gap, and the empty row
  // gives no line. The last row has a table of its own, whose text follows on a further line.
  const std::string inner = tbl("<w:tr>" + tc(p(r("a"))) + tc(p("")) + tc(p(r("b"))) + "</w:tr>" +  // empty cell
                                "<w:tr>" + tc(p("")) + "</w:tr>" +                                   // empty row
                                "<w:tr>" + tc(p(r("c")) + tbl("<w:tr>" + tc(p(r("deep"))) + "</w:tr>")) + "</w:tr>");
  struct Case {
    std::string cell;
    Inlines inlines;
  };
  const MdInline br = MdInline::LineBreak{};
  // In the last case the nested table has no content, so the two paragraphs are joined by a space,
  // as if they stood side by side.
  const std::vector<Case> cases = {
      {p(r("before")) + inner + p(r("after")),
       {text("before"), br, text("a | b"), br, text("c"), br, text("deep"), br, text("after")}},
      {inner, {text("a | b"), br, text("c"), br, text("deep")}},
      // A blank paragraph after the table adds nothing; an empty nested table nothing at all.
      {inner + p(""), {text("a | b"), br, text("c"), br, text("deep")}},
      {p(r("x")) + tbl("<w:tr>" + tc(p("")) + "</w:tr>") + p(r("y")), {text("x"), text(" "), text("y")}},
  };
  for (const auto& c : cases) {
    const auto got = blocks(tbl("<w:tr>" + tc(c.cell) + "</w:tr>"));
    EXPECT_EQ(got, (std::vector<MdBlock>{MdBlock::Table{{{c.inlines}}}})) << c.cell;
  }
  // The same structure taken through to Markdown: each break inside a row is written as two spaces
  // and a break tag, because a real newline would end the row.
  EXPECT_EQ(markdown(tbl("<w:tr>" + tc(p(r("table")) + tbl("<w:tr>" + tc(p(r("in"))) + "</w:tr>") + p(r("after"))) +
                         "</w:tr>")),
            "| table  <br/>in  <br/>after |\n| --- |\n\n");
}

// The lookup prefers a style's display name and falls back to the id, so the name tests for
// quotations and code also work on undefined styles.
TEST(DocumentWalk, StyleNameLookup) {
  Parts parts;
  parts.styles = R"(<w:style w:type="paragraph" w:styleId="Q"><w:name w:val="Quote"/></w:style>)"
                 R"(<w:style w:type="paragraph" w:styleId="N"/>)";
  const DocxDocument doc = load(p(r("x")), parts);
  // Without a style id there is no name at all, and callers have to handle the empty optional.
  EXPECT_EQ(paragraph_style_name(std::nullopt, doc.styles), std::nullopt);
  EXPECT_EQ(paragraph_style_name("Q", doc.styles), "Quote");
  // This style is defined but has no name element, so the id stands in for it, just as for the
  // undefined one below.
  EXPECT_EQ(paragraph_style_name("N", doc.styles), "N");
  EXPECT_EQ(paragraph_style_name("Gone", doc.styles), "Gone");
}

}  // namespace
}  // namespace wordlet_md
