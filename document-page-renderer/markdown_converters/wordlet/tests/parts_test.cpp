// Whole parts: main document, styles, numbering, headers and footers, notes, core properties and
// theme.
#include <gtest/gtest.h>

#include "document-page-renderer/markdown_converters/wordlet/tests/test_support.h"
#include "document-page-renderer/markdown_converters/wordlet/wordlet.h"

namespace wordlet_oxml {
namespace {

// No input, a self-closing body and no body at all give the same result: an empty body with a full
// set of default section properties.
TEST(DocumentPart, DefaultBodyWhenThereIsNone) {
  for (const char* xml : {"", "<w:document><w:body/></w:document>", "<w:document/>"}) {
    auto doc = parse_document(xml);
    ASSERT_TRUE(doc.ok()) << xml;
    EXPECT_TRUE(doc->body.blocks.empty());
    const SectionProperties& s = doc->body.section_properties.value();
    // Sizes are in twentieths of a point, 1440 to the inch: 12240 is 8.5 inches, 15840 is 11
    // inches, and the margins of 1440 are one inch.
    EXPECT_EQ(s.page_width, 12240);
    EXPECT_EQ(s.page_height, 15840);
    EXPECT_EQ(s.orientation, PageOrientation::Portrait);
    EXPECT_EQ(s.margin_top, 1440);
    EXPECT_EQ(s.margin_right, 1440);
    EXPECT_EQ(s.margin_bottom, 1440);
    EXPECT_EQ(s.margin_left, 1440);
    EXPECT_EQ(s.margin_header, 720);
    EXPECT_EQ(s.margin_footer, 720);
    EXPECT_EQ(s.margin_gutter, 0);
    EXPECT_FALSE(s.columns);
    EXPECT_FALSE(s.title_page);
    EXPECT_TRUE(doc->namespaces.empty());
    EXPECT_FALSE(doc->background);
  }
  auto empty_body = parse_document("<w:document><w:body></w:body></w:document>");
  // A body with separate start and end tags counts as present even when empty, so it gets no
  // default section and the field stays unset.
  EXPECT_FALSE(empty_body->body.section_properties);
}

TEST(DocumentPart, BodyBlocksNamespacesAndBackground) {
  auto doc = parse_document(
      R"(<?xml version="1.0"?><w:document xmlns:w="W" xmlns:r="R" xmlns:mc="MC" xmlns:w14="W14" xmlns="D" bad xmlns:wp="WP">)"
      R"(<w:background w:color="FF0000"><v:fill/></w:background><w:body><w:p><w:r><w:t>one</w:t></w:r></w:p>)"
      R"(<w:bookmarkStart w:id="0"/><w:sectPr><w:pgSz w:w="1"/></w:sectPr><w:p/><w:tbl><w:tr/></w:tbl>)"
      R"(<w:sdt><w:sdtContent><w:p><w:r><w:t>in sdt</w:t></w:r></w:p></w:sdtContent></w:sdt>loose text)"
      R"(<w:sectPr><w:pgSz w:w="2"/></w:sectPr><w:p></w:p></w:body><w:unknown><w:body><w:p/></w:body></w:unknown></w:document>)");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  // The declarations for w, r and mc, the default namespace and the attribute without a value are
  // left out; the others are kept in file order.
  EXPECT_EQ(doc->namespaces,
            (std::vector<std::pair<std::string, std::string>>{{"xmlns:w14", "W14"}, {"xmlns:wp", "WP"}}));
  EXPECT_EQ(doc->background, R"(<w:background w:color="FF0000"><v:fill/></w:background>)");
  const auto& blocks = doc->body.blocks;
  // The six blocks are a paragraph, the bookmark, the self-closing paragraph, the table, the sdt
  // and the empty paragraph. Section properties go to their own field, loose text is dropped, and
  // the body nested in the unknown element is skipped with it.
  ASSERT_EQ(blocks.size(), 6u);
  EXPECT_EQ(blocks[0].paragraph()->text(), "one");
  EXPECT_EQ(*blocks[1].raw_xml(), R"(<w:bookmarkStart w:id="0"/>)");
  // The form of the tag decides: a self-closing paragraph is kept as raw markup, while one with a
  // separate end tag, as in the last block, becomes an empty Paragraph.
  EXPECT_EQ(*blocks[2].raw_xml(), "<w:p/>");
  EXPECT_EQ(blocks[3].table()->rows.size(), 0u);
  EXPECT_EQ(*blocks[4].raw_xml(),
            "<w:sdt><w:sdtContent><w:p><w:r><w:t>in sdt</w:t></w:r></w:p></w:sdtContent></w:sdt>");
  EXPECT_EQ(blocks[5].paragraph()->text(), "");
  // Two section elements stand in the body and the later one replaces the earlier, so the width is
  // 2 and not 1.
  EXPECT_EQ(doc->body.section_properties->page_width, 2);
}

TEST(DocumentPart, LastBodyWinsAndFaultsPropagate) {
  auto two = parse_document("<w:body><w:p/></w:body><w:body><w:p></w:p></w:body>");
  ASSERT_TRUE(two.ok());
  // The second body replaces the first and is not added to it. The block that remains is a real
  // paragraph, while the first body's self-closing one would have been raw.
  ASSERT_EQ(two->body.blocks.size(), 1u);
  EXPECT_TRUE(two->body.blocks[0].paragraph());

  // Input that ends inside a body is accepted with what was read so far, including the unfinished
  // sdt as a second block. An unknown element is skipped up to its end tag, so there the missing
  // tag is an error.
  auto cut_body = parse_document("<w:document><w:body><w:p><w:r><w:t>x</w:t></w:r></w:p><w:sdt><w:p>");
  ASSERT_TRUE(cut_body.ok());
  EXPECT_EQ(cut_body->body.blocks.size(), 2u);
  auto cut_unknown = parse_document("<w:document><w:unknown>");
  ASSERT_FALSE(cut_unknown.ok());
  EXPECT_EQ(cut_unknown.error().message(),
            "XML error: ill-formed document: start tag not closed: `</w:unknown>` not found before end of input");
  auto mismatch = parse_document("<w:document><w:body><w:p></w:r></w:body></w:document>");
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message(), "XML error: ill-formed document: expected `</w:p>`, but `</w:r>` was found");
  auto bad_margin = parse_document("<w:body><w:sectPr><w:pgMar w:top=\"1in\"/></w:sectPr></w:body>");
  // Measurements must be whole numbers, so a value with a unit fails the entire document instead
  // of falling back to a default.
  EXPECT_EQ(bad_margin.error().message(), "parse int error: invalid digit found in string");
  EXPECT_EQ(wordlet::DocumentError::from(bad_margin.error()).message(),
            "OXML parsing error: parse int error: invalid digit found in string");
  EXPECT_EQ(wordlet::MarkdownConvertError::from(bad_margin.error()).message(),
            "parse int error: invalid digit found in string");
}

TEST(Styles, ReadsDefaultsAndStyles) {
  auto styles = parse_styles(
      R"(<w:styles><w:docDefaults><w:rPrDefault><w:rPr><w:sz w:val="22"/></w:rPr></w:rPrDefault>)"
      R"(<w:pPrDefault></w:pPrDefault></w:docDefaults><w:latentStyles><w:lsdException w:name="x"/></w:latentStyles>)"
      R"(<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/><w:qFormat/></w:style>)"
      R"(<w:style w:type="paragraph" w:styleId="Heading1"><w:name w:val="heading 1"/><w:basedOn w:val="Normal"/>)"
      R"(<w:next w:val="Normal"/><w:pPr><w:keepNext/></w:pPr><w:rPr><w:b/></w:rPr><w:tblPr/></w:style>)"
      R"(<w:style w:type="character" w:default="true" w:styleId="A&amp;B"><w:name></w:name></w:style>)"
      R"(<w:style w:type="paragraph" w:default="on" w:styleId="Heading1"/>)"
      R"(<w:style><w:name w:val="x"/><w:name/></w:style><w:style w:type="character" w:default="1" w:styleId="Second"></w:style></w:styles>)");
  ASSERT_TRUE(styles.ok()) << styles.error().message();
  // Font sizes are in half-points, so 22 means 11 points.
  EXPECT_EQ(styles->doc_defaults->run_properties->size, 22u);
  EXPECT_FALSE(styles->doc_defaults->paragraph_properties);
  // Five styles remain: Normal, the first Heading1, the one with the ampersand, the one without
  // attributes, and Second. The self-closing Heading1 is not read, so it neither adds a style nor
  // replaces the first.
  ASSERT_EQ(styles->styles.size(), 5u);
  const Style* h = styles->find_style("Heading1");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->name, "heading 1");
  EXPECT_EQ(h->based_on, "Normal");
  EXPECT_EQ(h->next, "Normal");
  EXPECT_EQ(h->paragraph_properties->keep_next, true);
  EXPECT_EQ(h->run_properties->bold, true);
  EXPECT_EQ(styles->find_style("heading1"), nullptr);
  // Style ids keep their XML escapes, so the search text has to carry the same entity. An
  // unescaped ampersand would not match.
  EXPECT_EQ(styles->find_style("A&amp;B")->style_type, StyleType::Character);
  EXPECT_FALSE(styles->find_style("A&amp;B")->name);
  // A style without attributes is kept, with an empty id and the paragraph type as its defaults.
  // Its name is unset because the second name element, which has no value, clears the first.
  EXPECT_EQ(styles->styles[3].style_id, "");
  EXPECT_EQ(styles->styles[3].style_type, StyleType::Paragraph);
  EXPECT_FALSE(styles->styles[3].is_default);
  EXPECT_FALSE(styles->styles[3].name);
  EXPECT_EQ(styles->find_style("")->style_id, "");
  // Both this style and Second are marked as character default, one with true and one with 1, and
  // the first in file order is returned.
  EXPECT_EQ(styles->default_style(StyleType::Character)->style_id, "A&amp;B");
  EXPECT_EQ(styles->default_style(StyleType::Paragraph)->style_id, "Normal");
  EXPECT_EQ(styles->default_style(StyleType::Table), nullptr);

  // Type names are matched by case, and an unknown one fails the part instead of falling back to
  // the paragraph type.
  EXPECT_EQ(parse_styles(R"(<w:styles><w:style w:type="Paragraph"></w:style></w:styles>)").error().message(),
            "invalid value: invalid style type: Paragraph");
  EXPECT_EQ(parse_styles(R"(<w:styles><w:style w:styleId="a" w:styleId="b"></w:style></w:styles>)").error().kind,
            OxmlError::Kind::XmlAttr);
  auto two_defaults = parse_styles(
      R"(<w:docDefaults><w:rPrDefault><w:rPr><w:b/></w:rPr></w:rPrDefault></w:docDefaults><w:docDefaults></w:docDefaults>)");
  // A later docDefaults replaces the earlier one as a whole. Nothing is merged, so the bold
  // setting is gone.
  EXPECT_EQ(two_defaults->doc_defaults, DocDefaults{});
  auto other_root = parse_styles(R"(<x:other><w:style w:styleId="A"></w:style></x:other>)");
  // An unknown root is skipped together with its content, so the style inside is not found, yet
  // parsing succeeds.
  EXPECT_TRUE(other_root->styles.empty());
}

// The built-in set holds a body style and one heading. Normal has no paragraph properties of its
// own, so its layout comes from the document defaults checked at the end.
TEST(Styles, BuiltInDefaults) {
  const Styles s = default_styles();
  ASSERT_EQ(s.styles.size(), 2u);
  const Style& normal = s.styles[0];
  EXPECT_EQ(normal.style_id, "Normal");
  EXPECT_EQ(normal.name, "Normal");
  EXPECT_TRUE(normal.is_default);
  EXPECT_FALSE(normal.paragraph_properties);
  const Style& h = *s.find_style("Heading1");
  EXPECT_EQ(h.name, "heading 1");
  EXPECT_EQ(h.based_on, "Normal");
  EXPECT_EQ(h.next, "Normal");
  EXPECT_EQ(h.style_type, StyleType::Paragraph);
  EXPECT_EQ(h.paragraph_properties->spacing_before, 240);
  EXPECT_EQ(h.run_properties->color, "2F5496");
  // This is 32 half-points, or 16 points, against the 11 points of the document default below.
  EXPECT_EQ(h.run_properties->size, 32u);
  const RunProperties& rp = *s.doc_defaults->run_properties;
  EXPECT_EQ(rp.font_cs, "Times New Roman");
  EXPECT_EQ(rp.size, 22u);
  EXPECT_FALSE(rp.bold || rp.italic || rp.strike || rp.double_strike || rp.vanish);
  EXPECT_EQ(s.doc_defaults->paragraph_properties->line_spacing, 259);
}

TEST(Numbering, ReadsDefinitionsAndLooksUpInstances) {
  auto n = parse_numbering(
      R"(<w:numbering><w:numPicBullet w:numPicBulletId="0"><w:pict/></w:numPicBullet>)"
      R"(<w:abstractNum w:abstractNumId="1"><w:nsid w:val="1"/><w:multiLevelType w:val="hybridMultilevel"/>)"
      R"(<w:lvl w:ilvl="0"><w:start w:val="+3"/><w:numFmt w:val="bullet"/><w:lvlText w:val="&#61623;"/><w:lvlJc w:val="left"/>)"
      R"(<w:pPr><w:ind w:left="720" w:hanging="360"/></w:pPr><w:rPr><w:rFonts w:ascii="Symbol"/></w:rPr></w:lvl>)"
      R"(<w:lvl w:ilvl="0"><w:numFmt w:val="decimalZero"/><w:lvlText w:val="%1."/><w:lvlText/><w:start w:val="2"/><w:start/></w:lvl>)"
      R"(<w:lvl><w:numFmt w:val="none"/><w:numFmt/></w:lvl><w:lvl w:ilvl="1"/></w:abstractNum>)"
      R"(<w:abstractNum><w:lvl w:ilvl="2"><w:numFmt w:val="Bullet"/></w:lvl></w:abstractNum><w:abstractNum w:abstractNumId="5"/>)"
      R"(<w:num w:numId="1"><w:abstractNumId w:val="1"/><w:lvlOverride w:ilvl="0"><w:startOverride w:val="5"/></w:lvlOverride></w:num>)"
      R"(<w:num w:numId="2"><w:abstractNumId w:val="9"/></w:num><w:num w:numId="2"><w:abstractNumId w:val="1"/></w:num>)"
      R"(<w:num w:numId="3"></w:num><w:num w:numId="4"/></w:numbering>)");
  ASSERT_TRUE(n.ok()) << n.error().message();
  // The self-closing definition with id 5 is not read, which leaves two.
  ASSERT_EQ(n->abstract_numberings.size(), 2u);
  const AbstractNumbering& a = n->abstract_numberings[0];
  EXPECT_EQ(a.abstract_num_id, 1u);
  EXPECT_EQ(a.multi_level_type, "hybridMultilevel");
  // Two levels claim ilvl 0 and both are kept in file order, the level without an ilvl is kept as
  // well, and the self-closing level is dropped. A level's index is therefore not its ilvl.
  ASSERT_EQ(a.levels.size(), 3u);
  // A leading plus sign is accepted when reading numbers, so +3 gives 3.
  EXPECT_EQ(a.levels[0].start, 3u);
  EXPECT_EQ(a.levels[0].number_format, NumberFormat::Bullet);
  EXPECT_EQ(a.levels[0].level_text, "&#61623;");
  EXPECT_EQ(a.levels[0].justification, Justification::Left);
  EXPECT_EQ(a.levels[0].paragraph_properties->indent_left, 720);
  EXPECT_EQ(a.levels[0].run_properties->font_ascii, "Symbol");
  EXPECT_EQ(a.levels[1].ilvl, 0u);
  // Formats without a value of their own are read as Decimal: decimalZero here, and below the
  // capitalised Bullet, which does not match bullet.
  EXPECT_EQ(a.levels[1].number_format, NumberFormat::Decimal);
  // Empty repeats act differently by element: lvlText without a value clears the earlier text,
  // while start and numFmt without one leave the values 2 and None in place.
  EXPECT_FALSE(a.levels[1].level_text);
  EXPECT_EQ(a.levels[1].start, 2u);
  EXPECT_EQ(a.levels[2].number_format, NumberFormat::None);
  EXPECT_EQ(n->abstract_numberings[1].abstract_num_id, 0u);
  EXPECT_EQ(n->abstract_numberings[1].levels[0].number_format, NumberFormat::Decimal);

  ASSERT_EQ(n->instances.size(), 4u);
  // The four instances are 1, 2, 2 and 3, as the self-closing one is not read. Number 3 names no
  // definition, so its reference is 0.
  EXPECT_EQ(n->instances[3], (NumberingInstance{3, 0}));
  EXPECT_EQ(n->abstract_numbering_for(1), &a);
  EXPECT_EQ(n->abstract_numbering_for(2), nullptr);  // the first num 2 names a missing definition
  // Number 3 refers to definition 0, and the second definition has that id because its own is
  // missing, so the two defaults meet.
  EXPECT_EQ(n->abstract_numbering_for(3), &n->abstract_numberings[1]);
  // An instance number that is not in the part gives null, as does one that refers to a missing
  // definition.
  EXPECT_EQ(abstract_numbering_for(n.value(), 7), nullptr);

  // Pairs of input and expected message. Ids are unsigned 32-bit numbers, so a minus sign or a
  // space counts as an invalid digit, and 4294967296 is one past the largest value.
  wordlet_test::expect_faults(
      {
          {R"(<w:abstractNum w:abstractNumId="-1"></w:abstractNum>)", "parse int error: invalid digit found in string"},
          {R"(<w:abstractNum w:abstractNumId="4294967296"></w:abstractNum>)",
           "parse int error: number too large to fit in target type"},
          {R"(<w:abstractNum><w:lvl w:ilvl="a"></w:lvl></w:abstractNum>)",
           "parse int error: invalid digit found in string"},
          {R"(<w:abstractNum><w:lvl><w:start w:val=""/></w:lvl></w:abstractNum>)",
           "parse int error: cannot parse integer from empty string"},
          {R"(<w:abstractNum><w:lvl><w:lvlJc w:val="middle"/></w:lvl></w:abstractNum>)",
           "invalid value: invalid ST_Jc: middle"},
          {R"(<w:num w:numId="1"><w:abstractNumId w:val=" 1"/></w:num>)",
           "parse int error: invalid digit found in string"},
      },
      [](const std::string& input) { return parse_numbering(input); });
  EXPECT_TRUE(parse_numbering(R"(<w:abstractNum w:abstractNumId="4294967295"></w:abstractNum>)").ok());
  // Self-closing definitions are dropped before their attributes are read, so the id of -1 that
  // fails above does no harm here.
  EXPECT_TRUE(parse_numbering(R"(<w:abstractNum w:abstractNumId="-1"/>)")->abstract_numberings.empty());
}

TEST(HeaderFooter, ParagraphsNamespacesAndRawElements) {
  auto hf = parse_header_footer(
      R"(<w:hdr xmlns="D" xmlns:w="W" xmlns:r="R" xmlns:wp="WP" bad><w:p><w:r><w:t>top</w:t></w:r></w:p>)"
      R"(<w:tbl><w:tr/></w:tbl><w:p/><w:p><w:fldSimple w:instr="PAGE"/></w:p></w:hdr>)");
  ASSERT_TRUE(hf.ok());
  EXPECT_EQ(hf->namespaces, (std::vector<std::pair<std::string, std::string>>{{"xmlns:wp", "WP"}}));
  // Two elements become paragraphs; the self-closing one goes to the raw elements instead,
  // together with the table.
  ASSERT_EQ(hf->paragraphs.size(), 2u);
  EXPECT_EQ(hf->paragraphs[0].text(), "top");
  EXPECT_EQ(hf->raw_elements, (std::vector<std::string>{"<w:tbl><w:tr/></w:tbl>", "<w:p/>"}));
  // The same function reads headers and footers, and the result has the same shape for both.
  auto footer = parse_header_footer(R"(<w:hdr><w:p><w:r><w:t>f</w:t></w:r></w:p></w:hdr>)");
  EXPECT_EQ(footer->paragraphs.size(), 1u);
  // Tables are also read as tables, with the number of paragraphs before them; one that does not
  // read as a table stays a raw element only.
  ASSERT_EQ(hf->tables.size(), 1u);
  // The position is the number of parsed paragraphs before the table, here one, so a caller can
  // put tables and paragraphs back in order.
  EXPECT_EQ(hf->tables[0].position, 1u);
  auto tables = parse_header_footer(
      R"(<w:hdr><w:tbl><w:tr><w:tc><w:p><w:r><w:t>a</w:t></w:r></w:p></w:tc></w:tr></w:tbl><w:p/>)"
      R"(<w:tbl><w:tblPr><w:tblBorders><w:top w:val="dashBigGap"/></w:tblBorders></w:tblPr></w:tbl>)"
      R"(<w:p><w:r><w:t>x</w:t></w:r></w:p><w:tbl><w:tr><w:tc><w:p/></w:tc></w:tr><w:tr><w:tc><w:p/></w:tc></w:tr></w:tbl></w:hdr>)");
  ASSERT_TRUE(tables.ok());
  // The three tables and the self-closing paragraph are all kept as raw elements, including the
  // table whose border style cannot be read.
  EXPECT_EQ(tables->raw_elements.size(), 4u);
  // The table with the unknown border is missing from this list, but it does not fail the part as
  // the same fault in a number or an enumeration can elsewhere.
  ASSERT_EQ(tables->tables.size(), 2u);
  EXPECT_EQ(tables->tables[0].position, 0u);
  EXPECT_EQ(tables->tables[0].table.rows.at(0).cells.at(0).content.at(0).paragraph()->text(), "a");
  // This is the third table in the file. Just one parsed paragraph precedes it, because the
  // self-closing one is not counted.
  EXPECT_EQ(tables->tables[1].position, 1u);
  EXPECT_EQ(tables->tables[1].table.rows.size(), 2u);
}

TEST(Notes, KeepsPositiveIdsOnly) {
  auto notes = parse_notes(
      R"(<w:footnotes><w:footnote w:type="separator" w:id="-1"><w:p><w:r><w:separator/></w:r></w:p></w:footnote>)"
      R"(<w:footnote w:id="0"><w:p/></w:footnote><w:footnote w:id="1"><w:tbl><w:tr/></w:tbl><w:p><w:r><w:t>one</w:t></w:r></w:p></w:footnote>)"
      R"(<w:endnote w:id="2" x:id="7"><w:p><w:r><w:t>two</w:t></w:r></w:p></w:endnote><w:footnote w:id="x"><w:p/></w:footnote>)"
      R"(<w:footnote w:id="3" w:id="4"></w:footnote><w:footnote w:id="8"/><w:footnote w:id="2"></w:footnote></w:footnotes>)");
  ASSERT_TRUE(notes.ok()) << notes.error().message();
  // The kept ids are 1, 7, 3 and 2. Ids of -1 and 0, the id that is no number and the self-closing
  // note are dropped without an error.
  ASSERT_EQ(notes->size(), 4u);
  EXPECT_EQ((*notes)[0].id, 1);
  // The table inside the note is passed over, and the paragraph after it is still read.
  ASSERT_EQ((*notes)[0].paragraphs.size(), 1u);
  EXPECT_EQ((*notes)[0].paragraphs[0].text(), "one");
  // Attributes are matched by the name after the prefix and the last one wins, so x:id replaces
  // w:id and the note gets 7, not 2.
  EXPECT_EQ((*notes)[1].id, 7);
  // A repeated w:id does not fail the notes, as a repeated attribute does in styles; the first
  // value, 3, stands.
  EXPECT_EQ((*notes)[2].id, 3);
  EXPECT_TRUE((*notes)[2].paragraphs.empty());
  // Since the endnote was read as 7, the search for 2 reaches the last footnote.
  EXPECT_EQ(find_note(notes.value(), 2), &(*notes)[3]);
  EXPECT_EQ(find_note(notes.value(), 7)->paragraphs[0].text(), "two");
  EXPECT_EQ(find_note(notes.value(), 0), nullptr);
  // A note that is not kept must be skipped to its end tag, so input that stops inside it is an
  // error. A kept note that is cut off, as below, returns the paragraphs read so far.
  auto cut = parse_notes(R"(<w:footnotes><w:footnote w:id="0"><w:p>)");
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind, OxmlError::Kind::Xml);
  auto ended = parse_notes(R"(<w:footnotes><w:footnote w:id="5"><w:p><w:r><w:t>x</w:t></w:r></w:p>)");
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(ended->at(0).paragraphs.size(), 1u);
}

TEST(CoreProperties, ReadsTheEightTexts) {
  auto cp = parse_core_properties(
      R"(<cp:coreProperties><dc:title>  Annual report  </dc:title><dc:creator>A &amp; B</dc:creator>)"
      R"(<dc:subject>A<!--c-->B</dc:subject><dc:description><![CDATA[cdata]]></dc:description>)"
      R"(<cp:keywords>one, two</cp:keywords><cp:keywords>   </cp:keywords><cp:lastModifiedBy>old</cp:lastModifiedBy>)"
      R"(<cp:lastModifiedBy>&nbsp;</cp:lastModifiedBy><x:y:created>2024-01-02T03:04:05Z</x:y:created>)"
      R"(<dcterms:modified><b>inner</b>after</dcterms:modified><cp:category>c</cp:category></cp:coreProperties>)");
  ASSERT_TRUE(cp.ok());
  // White space around the text is trimmed.
  EXPECT_EQ(cp->title, "Annual report");
  // Entities are decoded here, unlike in style ids and relationship targets, which keep them as
  // written.
  EXPECT_EQ(cp->creator, "A & B");
  // The comment splits the text in two, and each piece replaces the one before, so B is left and
  // not AB.
  EXPECT_EQ(cp->subject, "B");
  // CDATA is not taken as text, so the field stays unset.
  EXPECT_FALSE(cp->description);
  // A repeated element holding only white space does not overwrite the earlier value.
  EXPECT_EQ(cp->keywords, "one, two");
  // This entity is not one of the five that XML defines, so its text cannot be decoded and the
  // earlier value stays, without an error.
  EXPECT_EQ(cp->last_modified_by, "old");
  // The name is matched after its last colon, so even a doubled prefix is accepted.
  EXPECT_EQ(cp->created, "2024-01-02T03:04:05Z");
  // Text inside a child element or after one does not count as the property's own.
  EXPECT_FALSE(cp->modified);
  EXPECT_EQ(parse_core_properties("").value(), CoreProperties{});
  EXPECT_EQ(parse_core_properties("<cp:core><dc:title").error().kind, OxmlError::Kind::Xml);
}

TEST(Theme, ColoursFontsAndNames) {
  auto t = parse_theme(
      R"(<a:theme><a:themeElements><a:clrScheme name="Office"><a:dk1><a:sysClr val="windowText" lastClr="000000"/></a:dk1>)"
      R"(<a:lt1><a:sysClr val="window"/></a:lt1><a:dk2><a:srgbClr val="44546A"><a:alpha val="1"/></a:srgbClr></a:dk2>)"
      R"(<a:srgbClr val="000001"/><a:lt2><a:srgbClr val="111111"/><a:srgbClr val="E7E6E6"/></a:lt2>)"
      R"(<a:accent1><a:srgbClr val="4472C4"/></a:accent1><a:hlink><a:srgbClr val="0563C1"/></a:hlink>)"
      R"(<a:folHlink><a:srgbClr val="954F72"/></a:folHlink></a:clrScheme><a:fontScheme><a:majorFont>)"
      R"(<a:latin typeface="Calibri Light"/><a:ea typeface=""/></a:majorFont><a:minorFont><a:latin typeface="Calibri"/>)"
      R"(<a:latin/></a:minorFont></a:fontScheme></a:themeElements></a:theme>)");
  ASSERT_TRUE(t.ok());
  // For a system colour the recorded lastClr is preferred; lt1 below has none, so the system name
  // in val is returned and the result need not be a hex value.
  EXPECT_EQ(t->dk1, "000000");
  EXPECT_EQ(t->lt1, "window");
  // A colour with child elements, here an alpha, has separate start and end tags and is not read.
  // The stray colour that follows lies outside a slot and goes nowhere.
  EXPECT_FALSE(t->dk2);
  // Two colours stand in this slot and the later one wins.
  EXPECT_EQ(t->lt2, "E7E6E6");
  EXPECT_EQ(t->major_font, "Calibri Light");
  // A second latin element without a typeface clears the font read before it. The empty ea element
  // in the major font has no such effect.
  EXPECT_FALSE(t->minor_font);
  EXPECT_EQ(t->color("text1"), "000000");
  EXPECT_EQ(t->color("background2"), "E7E6E6");
  EXPECT_EQ(t->color("hyperlink"), "0563C1");
  EXPECT_EQ(t->color("followedHyperlink"), "954F72");
  EXPECT_EQ(theme_color(t.value(), "accent1"), "4472C4");
  // Colour names are matched by case, and an unknown one such as tx1 gives no value. The same
  // answer comes for accent2, which this theme does not set, so callers cannot tell the two apart.
  EXPECT_FALSE(t->color("Text1"));
  EXPECT_FALSE(t->color("none"));
  EXPECT_FALSE(t->color("tx1"));
  EXPECT_FALSE(t->color("accent2"));
  EXPECT_EQ(parse_theme("<a:theme><a:clrScheme").error().kind, OxmlError::Kind::Xml);
}

}  // namespace
}  // namespace wordlet_oxml
