// Run, paragraph and section properties, borders, tabs and the merging of property layers.
#include "document-page-renderer/markdown_converters/wordlet/properties.h"

#include <gtest/gtest.h>

#include "document-page-renderer/markdown_converters/wordlet/styles.h"
#include "document-page-renderer/markdown_converters/wordlet/tests/test_support.h"

namespace wordlet_oxml {
namespace {

using wordlet_test::read_after_first_tag;

// Wraps the inner markup in its element and lets the helper consume that opening tag, so the
// parser starts just inside w:rPr and reads up to the matching end tag. The event for the opening
// tag is ignored, so attributes on it would have no effect here.
OxmlResult<RunProperties> rpr(const std::string& inner) {
  return read_after_first_tag("<w:rPr>" + inner + "</w:rPr>",
                              [](XmlReader& r, const Event&) { return parse_run_properties(r); });
}
// Same arrangement as rpr, for a w:pPr body. Nested w:rPr and w:sectPr elements go in as part of
// the inner text.
OxmlResult<ParagraphProperties> ppr(const std::string& inner) {
  return read_after_first_tag("<w:pPr>" + inner + "</w:pPr>",
                              [](XmlReader& r, const Event&) { return parse_paragraph_properties(r); });
}
// Reads a section on its own, without the w:pPr that surrounds it when it comes through ppr.
OxmlResult<SectionProperties> sectpr(const std::string& inner) {
  return read_after_first_tag("<w:sectPr>" + inner + "</w:sectPr>",
                              [](XmlReader& r, const Event&) { return parse_section_properties(r); });
}

TEST(RunProperties, ReadsEveryField) {
  auto rp =
      rpr(R"(<w:rStyle w:val="Emph"/><w:rFonts w:ascii="Arial" w:hAnsi="Arial" w:hint="eastAsia"/><w:b/>)"
          R"(<w:bCs w:val="0"/><w:i w:val="true"/><w:iCs/><w:strike/><w:dstrike w:val="off"/><w:caps/><w:smallCaps/>)"
          R"(<w:color w:val="auto" w:themeShade="BF"/><w:sz w:val="24"/><w:szCs w:val="+20"/><w:u/>)"
          R"(<w:highlight w:val="yellow"/><w:vertAlign w:val="superscript"/><w:spacing w:val="-6"/><w:w w:val="90"/>)"
          R"(<w:position w:val="-6"/><w:shd w:fill="FFFF00"/><w:lang w:val="en-US"/>)");
  ASSERT_TRUE(rp.ok()) << rp.error().message();
  EXPECT_EQ(rp->style, "Emph");
  EXPECT_EQ(rp->font_ascii, "Arial");
  EXPECT_EQ(rp->font_h_ansi, "Arial");
  // w:hint="eastAsia" names a script but no font, so it must not fill the East Asian font.
  EXPECT_FALSE(rp->font_east_asia);
  EXPECT_EQ(rp->bold, true);
  // A toggle has three states: a bare element is true, w:val="0" or "off" is an explicit false,
  // and an absent element stays unset. Merging depends on the difference between false and unset.
  EXPECT_EQ(rp->bold_cs, false);
  EXPECT_EQ(rp->italic, true);
  EXPECT_EQ(rp->italic_cs, true);
  EXPECT_EQ(rp->double_strike, false);
  // "auto" is kept as text and not resolved to a colour. The w:themeShade beside it does not by
  // itself produce a theme colour.
  EXPECT_EQ(rp->color, "auto");
  EXPECT_FALSE(rp->theme_color);
  EXPECT_EQ(rp->size, 24u);
  // The unsigned parser accepts a leading plus sign, so "+20" reads as 20.
  EXPECT_EQ(rp->size_cs, 20u);
  // A w:u element without w:val means a single underline.
  EXPECT_EQ(rp->underline, Underline::Single);
  EXPECT_EQ(rp->highlight, HighlightColor::Yellow);
  EXPECT_EQ(rp->vertical_align, "superscript");
  EXPECT_EQ(rp->character_spacing, -6);
  EXPECT_EQ(rp->width_scale, 90u);
  EXPECT_EQ(rp->position, -6);
  // Only w:fill is given, so the pattern falls back to "clear" and the pattern colour stays unset.
  EXPECT_EQ(rp->shading, (Shading{"clear", std::nullopt, "FFFF00"}));
  EXPECT_FALSE(rp->vanish);
}

// Repeated elements follow per-element rules: a second w:rFonts adds to the first, a w:vertAlign
// or w:rStyle without w:val clears the earlier value, and a w:sz without w:val leaves it alone.
// Elements written with a separate end tag are passed over.
TEST(RunProperties, LaterElementsReplaceAndOpenFormsAreSkipped) {
  auto rp =
      rpr(R"(<w:vanish w:val="1"/><w:webHidden w:val="0"/><w:rFonts w:eastAsia="MS"/><w:rFonts w:ascii="A"/>)"
          R"(<w:vertAlign w:val="subscript"/><w:vertAlign/><w:rStyle w:val="X"/><w:rStyle/><w:sz w:val="20"/><w:sz/>)"
          R"(<w:b></w:b><w:rFonts w:ascii="Skipped"></w:rFonts><w:u w:val="none"/>)");
  ASSERT_TRUE(rp.ok());
  // w:webHidden writes the same field as w:vanish, so its later "0" overrides the earlier "1".
  EXPECT_EQ(rp->vanish, false);
  EXPECT_EQ(rp->font_east_asia, "MS");
  EXPECT_EQ(rp->font_ascii, "A");
  EXPECT_FALSE(rp->vertical_align);
  EXPECT_FALSE(rp->style);
  // The bare w:sz does not reset the size, so 20 from the element before it survives.
  EXPECT_EQ(rp->size, 20u);
  // The element here is w:b with its own end tag, which is skipped. Bold therefore stays unset,
  // neither true nor false.
  EXPECT_FALSE(rp->bold);
  EXPECT_EQ(rp->underline, Underline::None);
}

// Each row pairs inner markup with the exact error text. Positions count from just after the
// opening angle bracket: in the w:color row the first w:val begins at 8 and, being nine characters
// plus a space long, puts the second at 18. Enumeration names are case-sensitive, so "Yellow"
// fails where "yellow" reads.
TEST(RunProperties, FaultsFailTheRead) {
  wordlet_test::expect_faults(
      {
          {R"(<w:sz w:val="10.5"/>)", "parse int error: invalid digit found in string"},
          {R"(<w:w w:val="-50"/>)", "parse int error: invalid digit found in string"},
          {R"(<w:u w:val="wavyTriple"/>)", "invalid value: invalid ST_Underline: wavyTriple"},
          {R"(<w:highlight w:val="Yellow"/>)", "invalid value: invalid ST_HighlightColor: Yellow"},
          {"<w:rFonts w:hint=\"\xC3\"/>", "UTF-8 error: incomplete utf-8 byte sequence from index 0"},
          {R"(<w:color w:val="1" w:val="2"/>)",
           "XML attribute error: position 18: duplicated attribute, previous declaration at position 8"},
      },
      [](const std::string& input) { return rpr(input); });
}

// A field set in the overlay wins, even when its value is false, and an unset one leaves the
// target as it was. Shading is one unit: the overlay has no pattern colour, so the target's FF0000
// disappears and is not combined with the new fill.
TEST(RunProperties, MergeLaysPresentFieldsOver) {
  RunProperties target;
  target.bold = true;
  target.size = 24;
  target.font_cs = "CS";
  target.shading = Shading{"pct10", std::string("FF0000"), std::string("00FF00")};
  RunProperties overlay;
  overlay.bold = false;
  overlay.size = 28;
  overlay.font_ascii = "A";
  overlay.shading = Shading{"clear", std::nullopt, std::string("FFFFFF")};
  merge_properties(target, overlay);
  EXPECT_EQ(target.bold, false);
  EXPECT_EQ(target.size, 28u);
  EXPECT_EQ(target.font_cs, "CS");
  EXPECT_EQ(target.font_ascii, "A");
  EXPECT_EQ(target.shading, (Shading{"clear", std::nullopt, std::string("FFFFFF")}));
  // An empty overlay must change nothing, and merging onto empty properties must reproduce the
  // overlay. Together these let layers be applied in sequence from a blank start.
  const RunProperties before = target;
  merge_properties(target, RunProperties{});
  EXPECT_EQ(target, before);
  RunProperties empty;
  merge_properties(empty, before);
  EXPECT_EQ(empty, before);
}

TEST(ParagraphProperties, ReadsEveryField) {
  auto pp = ppr(
      R"(<w:pStyle w:val="Heading1"/><w:keepNext/><w:keepLines w:val="0"/><w:pageBreakBefore/>)"
      R"(<w:widowControl w:val="0"/><w:suppressAutoHyphens/><w:numPr><w:ilvl w:val="1"/><w:numId w:val="3"/></w:numPr>)"
      R"(<w:pBdr><w:top w:val="single" w:sz="4" w:space="1" w:color="auto"/><w:left w:val="single"/>)"
      R"(<w:start w:val="double"/><w:between w:val="nil"/><w:diag w:val="single"/></w:pBdr>)"
      R"(<w:shd w:val="clear" w:color="auto" w:fill="EEEEEE"/>)"
      R"(<w:tabs><w:tab w:val="clear" w:pos="720"/><w:tab w:pos="-720" w:leader="dot"/><w:tab w:val="decimal"/></w:tabs>)"
      R"(<w:spacing w:before="240" w:after="0" w:line="360" w:lineRule="auto" w:beforeAutospacing="on" w:afterAutospacing="1"/>)"
      R"(<w:ind w:start="720" w:hanging="360"/><w:jc w:val="both"/><w:outlineLvl w:val="9"/>)"
      R"(<w:framePr w:dropCap="drop" w:lines="3" w:wrap="around"/><w:rPr><w:b/></w:rPr>)"
      R"(<w:sectPr><w:pgSz w:w="11906" w:h="16838"/></w:sectPr>)");
  ASSERT_TRUE(pp.ok()) << pp.error().message();
  EXPECT_EQ(pp->style, "Heading1");
  EXPECT_EQ(pp->keep_next, true);
  EXPECT_EQ(pp->keep_lines, false);
  EXPECT_EQ(pp->page_break_before, true);
  EXPECT_EQ(pp->widow_control, false);
  EXPECT_EQ(pp->suppress_auto_hyphens, true);
  EXPECT_EQ(pp->numbering_level, 1u);
  EXPECT_EQ(pp->numbering_id, 3u);
  ASSERT_TRUE(pp->borders);
  EXPECT_EQ(pp->borders->top, (Border{BorderStyle::Single, 4u, 1u, std::string("auto")}));
  // w:left and w:start share one slot, so the later w:start replaces single with double.
  EXPECT_EQ(pp->borders->left->style, BorderStyle::Double);
  // "nil" is stored as a border whose style is None, which differs from a missing edge such as
  // bottom. The unknown w:diag edge is accepted and has no effect on the others.
  EXPECT_EQ(pp->borders->between->style, BorderStyle::None);
  EXPECT_FALSE(pp->borders->bottom);
  EXPECT_EQ(pp->shading->fill, "EEEEEE");
  ASSERT_EQ(pp->tabs->size(), 3u);
  // Each attribute of a tab has its own fallback: no w:val gives Left, no w:pos gives 0, and no
  // w:leader stays unset. A clear tab is kept in the list as an entry, not applied by the reader.
  EXPECT_EQ((*pp->tabs)[0], (TabStop{720, TabAlignment::Clear, std::nullopt}));
  EXPECT_EQ((*pp->tabs)[1], (TabStop{-720, TabAlignment::Left, TabLeader::Dot}));
  EXPECT_EQ((*pp->tabs)[2], (TabStop{0, TabAlignment::Decimal, std::nullopt}));
  EXPECT_EQ(pp->spacing_before, 240);
  EXPECT_EQ(pp->spacing_after, 0);
  EXPECT_EQ(pp->line_spacing, 360);
  EXPECT_EQ(pp->line_rule, "auto");
  // The autospacing attributes do not take every spelling of true: "on" reads as false, while "1"
  // reads as true.
  EXPECT_EQ(pp->before_autospacing, false);
  EXPECT_EQ(pp->after_autospacing, true);
  // w:start fills the left indent, just as w:left does in the next test. Hanging and first-line
  // indents are separate fields, so setting one leaves the other unset.
  EXPECT_EQ(pp->indent_left, 720);
  EXPECT_EQ(pp->indent_hanging, 360);
  EXPECT_FALSE(pp->indent_first_line);
  EXPECT_EQ(pp->justification, Justification::Both);
  EXPECT_EQ(pp->outline_level, 9u);
  EXPECT_EQ(pp->frame, (FrameProperties{std::string("drop"), 3u}));
  EXPECT_EQ(pp->run_properties->bold, true);
  EXPECT_EQ(pp->section->page_width, 11906);
}

TEST(ParagraphProperties, LastWinsAbsentValuesAndOpenForms) {
  auto pp =
      ppr(R"(<w:pStyle w:val="A"/><w:pStyle/><w:jc w:val="center"/><w:jc/><w:jc w:val="left"></w:jc>)"
          R"(<w:tabs><w:tab w:pos="1"/><w:tab w:pos="2"/></w:tabs><w:tabs><w:tab w:pos="3"/></w:tabs>)"
          R"(<w:numPr><w:numId w:val="3"/></w:numPr><w:framePr w:dropCap="margin"><w:x/></w:framePr>)"
          R"(<w:rPr/><w:sectPr/><w:pBdr/><w:ind w:left="-360"/><w:spacing w:after="120"/><w:spacing w:before="60"/>)");
  ASSERT_TRUE(pp.ok()) << pp.error().message();
  EXPECT_FALSE(pp->style);
  // The bare w:jc keeps the centre value, and the w:jc with its own end tag is passed over, so
  // "left" never applies. A bare w:pStyle behaves differently and clears the style.
  EXPECT_EQ(pp->justification, Justification::Center);
  // A second w:tabs replaces the whole list, so the stops at 1 and 2 are gone and only 3 remains.
  ASSERT_EQ(pp->tabs->size(), 1u);
  EXPECT_EQ((*pp->tabs)[0].position, 3);
  EXPECT_EQ(pp->numbering_id, 3u);
  EXPECT_FALSE(pp->numbering_level);
  // w:framePr is read in its open form too, unlike w:jc, and its child element is ignored.
  EXPECT_EQ(pp->frame->drop_cap, "margin");
  // Self-closed w:rPr, w:sectPr and w:pBdr leave their fields unset; they do not create empty
  // objects.
  EXPECT_FALSE(pp->run_properties);
  EXPECT_FALSE(pp->section);
  EXPECT_FALSE(pp->borders);
  EXPECT_EQ(pp->indent_left, -360);
  // Two w:spacing elements add up attribute by attribute: the second sets only w:before, so 120
  // from the first stays.
  EXPECT_EQ(pp->spacing_after, 120);
  EXPECT_EQ(pp->spacing_before, 60);

  // Input that stops inside a tag is an error, but input that stops between tags ends the read
  // normally and returns what was gathered so far.
  auto cut = read_after_first_tag("<w:pPr><w:pStyle w:val=\"S\"/><w:jc w:val=\"start",
                                  [](XmlReader& r, const Event&) { return parse_paragraph_properties(r); });
  EXPECT_FALSE(cut.ok());  // the tag itself is not closed
  auto ended = read_after_first_tag("<w:pPr><w:pStyle w:val=\"S\"/>",
                                    [](XmlReader& r, const Event&) { return parse_paragraph_properties(r); });
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(ended->style, "S");
}

// Values are checked even where the name is unknown: a w:unknown border edge with a bad style
// fails, and so does an unrecognised w:spacing attribute holding invalid UTF-8. Border sizes and
// numbering ids are unsigned, so a minus sign is a parse error there, while indents and tab
// positions accept one.
TEST(ParagraphProperties, FaultsFailTheRead) {
  wordlet_test::expect_faults(
      {
          {R"(<w:ind w:left="720.5"/>)", "parse int error: invalid digit found in string"},
          {R"(<w:ind w:firstLine="10pt"/>)", "parse int error: invalid digit found in string"},
          {R"(<w:jc w:val="Center"/>)", "invalid value: invalid ST_Jc: Center"},
          {R"(<w:tabs><w:tab w:leader="zigzag"/></w:tabs>)", "invalid value: invalid ST_TabLeader: zigzag"},
          {R"(<w:tabs><w:tab w:pos="1" w:pos="2"/></w:tabs>)",
           "XML attribute error: position 16: duplicated attribute, previous declaration at position 6"},
          {R"(<w:pBdr><w:unknown w:val="zigzag"/></w:pBdr>)", "invalid value: invalid ST_Border: zigzag"},
          {R"(<w:pBdr><w:top w:sz="-4"/></w:pBdr>)", "parse int error: invalid digit found in string"},
          {R"(<w:numPr><w:numId w:val="-1"/></w:numPr>)", "parse int error: invalid digit found in string"},
          {"<w:spacing w:other=\"\xFF\"/>", "UTF-8 error: invalid utf-8 sequence of 1 bytes from index 0"},
      },
      [](const std::string& input) { return ppr(input); });
}

// Merging works at different depths. Plain fields are laid over one by one and run properties are
// merged inside, but tabs and borders are replaced whole, and a section in the overlay is not
// carried over.
TEST(ParagraphProperties, MergeRules) {
  ParagraphProperties base;
  base.justification = Justification::Center;
  base.spacing_before = 100;
  base.tabs = std::vector<TabStop>{{1, TabAlignment::Left, std::nullopt},
                                   {2, TabAlignment::Left, std::nullopt},
                                   {3, TabAlignment::Left, std::nullopt}};
  base.borders = ParagraphBorders{};
  base.borders->top = Border{};
  base.run_properties = RunProperties{};
  base.run_properties->size = 20;
  ParagraphProperties overlay;
  overlay.indent_left = 720;
  overlay.tabs = std::vector<TabStop>{{9, TabAlignment::Left, std::nullopt}};
  overlay.borders = ParagraphBorders{};
  overlay.borders->bottom = Border{};
  overlay.run_properties = RunProperties{};
  overlay.run_properties->bold = true;
  overlay.section = SectionProperties{};
  merge_paragraph_properties(base, overlay);
  EXPECT_EQ(base.justification, Justification::Center);
  EXPECT_EQ(base.spacing_before, 100);
  EXPECT_EQ(base.indent_left, 720);
  // Three stops in the base and one in the overlay leave one, not four.
  ASSERT_EQ(base.tabs->size(), 1u);
  // The base's top edge is lost because the overlay brings its own border set, which has only a
  // bottom.
  EXPECT_FALSE(base.borders->top);
  EXPECT_TRUE(base.borders->bottom);
  EXPECT_EQ(base.run_properties->size, 20u);
  EXPECT_EQ(base.run_properties->bold, true);
  EXPECT_FALSE(base.section);
}

TEST(SectionProperties, ReadsGeometryReferencesAndKeepsTheRest) {
  auto sp = sectpr(
      R"(<w:headerReference w:type="first" r:id="rId8"/><w:headerReference w:type="default" r:id="rId7"/>)"
      R"(<w:headerReference w:type="odd" r:id="rId9"/><w:headerReference r:id=""/><w:footerReference r:id="rId6"/>)"
      R"(<w:pgSz w:w="12240" w:h="15840" w:orient="landscape" w:code="1"/>)"
      R"(<w:pgMar w:top="1440" w:right="1440" w:bottom="-1440" w:left="1000" w:start="1200" w:header="708" w:footer="708" w:gutter="0"/>)"
      R"(<w:pgNumType w:start="1"/><w:cols w:num="2" w:space="708"><w:col w:w="4320"/><w:col w:w="2880" w:space="720"/><w:col></w:col></w:cols>)"
      R"(<w:type w:val="continuous"/><w:titlePg w:val="0"/><w:docGrid w:linePitch="360"/><w:pgSz><w:x/></w:pgSz>)");
  ASSERT_TRUE(sp.ok()) << sp.error().message();
  ASSERT_EQ(sp->header_references.size(), 3u);
  EXPECT_EQ(sp->header_references[0], (HeaderFooterReference{HeaderFooterKind::First, "rId8"}));
  EXPECT_EQ(sp->header_references[1].kind, HeaderFooterKind::Default);
  EXPECT_EQ(sp->header_references[2].kind, HeaderFooterKind::Default);
  // A reference without w:type counts as the default kind.
  EXPECT_EQ(sp->footer_references, (std::vector<HeaderFooterReference>{{HeaderFooterKind::Default, "rId6"}}));
  EXPECT_EQ(sp->page_width, 12240);
  EXPECT_EQ(sp->page_height, 15840);
  EXPECT_EQ(sp->orientation, PageOrientation::Landscape);
  EXPECT_EQ(sp->margin_top, 1440);
  EXPECT_EQ(sp->margin_bottom, -1440);
  // w:left and w:start feed the same margin, so 1200, which comes later, replaces 1000.
  EXPECT_EQ(sp->margin_left, 1200);
  EXPECT_EQ(sp->margin_header, 708);
  EXPECT_EQ(sp->margin_gutter, 0);
  ASSERT_TRUE(sp->columns);
  EXPECT_EQ(sp->columns->count, 2u);
  EXPECT_EQ(sp->columns->space, 708);
  // The third w:col has an end tag of its own and adds no entry. A column without w:space leaves
  // its spacing unset and does not borrow the 708 of the parent.
  EXPECT_EQ(sp->columns->columns, (std::vector<Column>{{4320, std::nullopt}, {2880, 720}}));
  EXPECT_EQ(sp->section_type, SectionType::Continuous);
  // Here the presence of w:titlePg decides: it reads as true even with w:val="0", unlike the
  // paragraph and run toggles.
  EXPECT_EQ(sp->title_page, true);
  // Children the reader does not turn into fields are kept as their source text, in document
  // order. The open-form w:pgSz lands here as well, so it leaves the 12240 by 15840 size
  // untouched.
  EXPECT_EQ(sp->raw_children,
            (std::vector<std::string>{"<w:pgNumType w:start=\"1\"/>", "<w:docGrid w:linePitch=\"360\"/>",
                                      "<w:pgSz><w:x/></w:pgSz>"}));

  // Without w:space the gap between columns reads as 720, and a count of 2 does not invent two
  // column entries. A w:type without w:val leaves the section type unset.
  auto cols = sectpr(R"(<w:cols w:num="2"/><w:type/>)");
  EXPECT_EQ(cols->columns, (Columns{{}, 2u, 720, true, std::nullopt}));
  EXPECT_FALSE(cols->section_type);
  auto ended = read_after_first_tag("<w:sectPr><w:pgSz w:w=\"1\"/>",
                                    [](XmlReader& r, const Event&) { return parse_section_properties(r); });
  EXPECT_EQ(ended->page_width, 1);
}

TEST(SectionProperties, OnlyEmptyColChildrenOfColsAreColumns) {
  struct Case {
    std::string cols;
    std::vector<Column> columns;
  };
  const std::vector<Case> cases = {
      {R"(<w:cols w:num="2"><w:col w:w="100"/><w:col w:w="200" w:space="5"/></w:cols>)", {{100, std::nullopt}, {200, 5}}},
      // A col inside another child of cols is not one of its columns.
      {R"(<w:cols><w:x><w:col w:w="100"/></w:x><w:col w:w="200"/></w:cols>)", {{200, std::nullopt}}},
      {R"(<w:cols><w:a><w:b><w:col w:w="1"/></w:b><w:col w:w="2"/></w:a></w:cols>)", {}},
      // A col with an end tag of its own adds nothing, nor does a col inside it.
      {R"(<w:cols><w:col w:w="100"><w:col w:w="300"/></w:col><w:col w:w="200"/></w:cols>)", {{200, std::nullopt}}},
      // A cols inside a child does not end the outer one.
      {R"(<w:cols><w:x><w:cols></w:cols><w:col w:w="100"/></w:x><w:col w:w="200"/></w:cols>)", {{200, std::nullopt}}},
      // What a passed-over child holds is not read, so a faulty col in it is no fault.
      {R"(<w:cols><w:x><w:col w:w="wide"/></w:x></w:cols>)", {}},
  };
  for (const auto& c : cases) {
    // The w:pgSz after the columns acts as a probe: if the w:cols read stopped too early or ran
    // too far, the width would be missing or stray elements would turn up in raw_children.
    auto sp = sectpr(c.cols + R"(<w:pgSz w:w="11906"/>)");
    ASSERT_TRUE(sp.ok()) << c.cols << ": " << sp.error().message();
    // The columns object exists even when no column qualifies, as in the rows that expect an empty
    // list.
    ASSERT_TRUE(sp->columns) << c.cols;
    EXPECT_EQ(sp->columns->columns, c.columns) << c.cols;
    // The section read goes on after the cols element, which leaves nothing behind.
    EXPECT_EQ(sp->page_width, 11906) << c.cols;
    EXPECT_TRUE(sp->raw_children.empty()) << c.cols;
  }
}

// The w:pgMar rows show that an unknown attribute must still hold an integer. In the w:pgSz row
// the duplicate is found at 15, since the first w:w starts at 7 and takes seven characters and a
// space.
TEST(SectionProperties, Faults) {
  wordlet_test::expect_faults(
      {
          {R"(<w:pgSz w:orient="Landscape"/>)", "invalid value: invalid ST_PageOrientation: Landscape"},
          {R"(<w:pgMar w:top="1in"/>)", "parse int error: invalid digit found in string"},
          {R"(<w:pgMar w:top="1" w:extra="x"/>)", "parse int error: invalid digit found in string"},
          {R"(<w:type w:val="page"/>)", "invalid value: invalid ST_SectionType: page"},
          {R"(<w:cols w:num="-1"/>)", "parse int error: invalid digit found in string"},
          {R"(<w:pgSz w:w="1" w:w="2"/>)",
           "XML attribute error: position 15: duplicated attribute, previous declaration at position 7"},
      },
      [](const std::string& input) { return sectpr(input); });
  // The passing counterpart: an unknown margin attribute is accepted once it is numeric, and
  // w:space is signed, so -1 reads although w:num rejects it.
  EXPECT_TRUE(sectpr(R"(<w:pgMar w:top="1" w:extra="5"/><w:cols w:space="-1"/>)").ok());
}

}  // namespace
}  // namespace wordlet_oxml
