// The layout engine on whole documents: sections and their widths, page geometry, headings,
// headers and footers, and the page finishing steps.
#include <algorithm>

#include "document-page-renderer/markdown_converters/wordlet-layout/tests/layout_support.h"

namespace wordlet_layout_test {
namespace {

using namespace wordlet_layout;

// Each round adds 18 characters, so words(30) is 90 words or 540 characters. That is enough for a
// paragraph to wrap at each page width used below, with its full lines ending near the right
// margin. The result ends with a space.
std::string words(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "lorem ipsum dolor ";
  return s;
}

// Fixture for the tests that lay out a whole package. Skipping in SetUp keeps the test body from
// running at all, so a machine without the expected fonts reports skips rather than wrong
// positions.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_fonts_installed()) GTEST_SKIP() << "the Debian font packages of the set-up script are missing";
  }
  // Opens the package and lays it out with the test fonts. A failure is recorded with its message
  // and gives an output without pages, because ASSERT cannot be used in a function that returns a
  // value. Tests therefore check the page count with ASSERT, or use at(), before they index a
  // page.
  output::LayoutOutput lay(const Package& pkg) {
    auto fonts = test_fonts();
    auto out = open(pkg).layout_with(fonts);
    // The error is read only when there is one, since the message expression is chosen by the same
    // ok() test.
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().message());
    return out.ok() ? std::move(out).value() : output::LayoutOutput{};
  }
};

// Finds the rightmost point reached by the text items that start with the prefix, or by all of
// them when it is empty. The end of an item is its x plus the sum of its advances: an item at 72
// with advances 6 and 4 ends at 82. Without a matching item the result is 0, so a lower bound on
// it also proves that text was found.
double right_edge(const output::Page& page, const std::string& prefix) {
  double right = 0;
  for (const auto* t : texts(page)) {
    if (t->text.rfind(prefix, 0) != 0 && prefix != "") continue;
    double x = t->x;
    for (double a : t->advances) x += a;
    right = std::max(right, x);
  }
  return right;
}

// Section values are in twentieths of a point and the geometry is in points: 15840 gives 792, a
// margin of 2880 gives 144, and 400 gives 20. The expected geometries are listed as width, height,
// the top, right, bottom and left margins, then the header and footer distances.
TEST(PageGeometry, FromSectionProperties) {
  struct Case {
    wordlet_oxml::SectionProperties s;
    PageGeometry g;
    double content;
  };
  wordlet_oxml::SectionProperties letter;
  letter.page_width = 12240;
  letter.page_height = 15840;
  letter.margin_top = letter.margin_bottom = letter.margin_left = letter.margin_right = 1440;
  wordlet_oxml::SectionProperties landscape;
  landscape.page_width = 15840;
  landscape.page_height = 12240;
  wordlet_oxml::SectionProperties oriented;
  // Orientation alone does not swap the sides: with no explicit size the page stays 612 by 792.
  // Landscape output needs the width and height to be given that way round.
  oriented.orientation = wordlet_oxml::PageOrientation::Landscape;
  wordlet_oxml::SectionProperties left;
  left.margin_left = 2880;
  wordlet_oxml::SectionProperties negative;
  // A negative margin is kept as it is and widens the text beyond the page edge: 612 - 72 + 36 =
  // 576 points of content.
  negative.margin_right = -720;
  wordlet_oxml::SectionProperties distances;
  distances.margin_header = 400;
  distances.margin_footer = 600;
  const std::vector<Case> cases = {
      {{}, {}, 468},
      {letter, {}, 468},
      {landscape, {792, 612, 72, 72, 72, 72, 36, 36}, 648},
      {oriented, {}, 468},
      {left, {612, 792, 72, 72, 72, 144, 36, 36}, 396},
      {negative, {612, 792, 72, -36, 72, 72, 36, 36}, 576},
      {distances, {612, 792, 72, 72, 72, 72, 20, 30}, 468},
  };
  for (const Case& c : cases) {
    const PageGeometry g = PageGeometry::from_section(c.s);
    // Tying all eight fields compares them in one expectation, so a wrong field cannot hide behind
    // a right content width.
    EXPECT_EQ(std::tie(g.width, g.height, g.margin_top, g.margin_right, g.margin_bottom, g.margin_left, g.header_distance,
                       g.footer_distance),
              std::tie(c.g.width, c.g.height, c.g.margin_top, c.g.margin_right, c.g.margin_bottom, c.g.margin_left,
                       c.g.header_distance, c.g.footer_distance));
    EXPECT_DOUBLE_EQ(content_width(c.s), c.content);
  }
}

// An id beginning with "Heading" is decided by the rest of the id alone; otherwise the name of the
// style with that id must be "heading", in lower case, and a number. Levels run from 1 to 9, a
// leading plus or zero is accepted, and a number too large for 32 bits gives no level rather than
// a wrapped one.
TEST(HeadingDetection, StyleIdsAndNames) {
  wordlet_oxml::Styles styles;
  auto named = [](std::string id, std::string name) {
    wordlet_oxml::Style s;
    s.style_id = std::move(id);
    s.name = std::move(name);
    return s;
  };
  // The style "Heading 1" has a name that would give level 1, yet its id starts with "Heading" and
  // " 1" does not parse, so the name is not consulted. "HeadingChar" shows the same. "Title1" has
  // no such id and takes level 2 from its name.
  styles.styles = {named("Title1", "heading 2"), named("Caps", "Heading 2"), named("Heading 1", "heading 1"),
                   named("HeadingChar", "heading 1"), named("Ten", "heading 10"), named("Plus", "heading +4")};
  struct Case {
    std::string id;
    std::optional<uint32_t> level;
  };
  const std::vector<Case> cases = {
      {"Heading1", 1},         {"Heading01", 1},     {"Heading+3", 3},     {"Heading9", 9},
      {"Heading", std::nullopt}, {"Heading10", std::nullopt}, {"Heading 1", std::nullopt},
      {"HeadingChar", std::nullopt}, {"Heading0", std::nullopt}, {"Heading-1", std::nullopt},
      {"Heading99999999999", std::nullopt}, {"Title1", 2}, {"Caps", std::nullopt}, {"Missing", std::nullopt},
      {"Ten", std::nullopt},   {"Plus", 4},
  };
  for (const Case& c : cases) EXPECT_EQ(engine::heading_level(c.id, styles), c.level) << c.id;
}

// Section properties inside a paragraph close the section which that paragraph ends, so A and B
// share the landscape page, C and D the page with the wide left margin, and E falls into the
// body-level section.
TEST_F(Engine, SectionsAreLaidOutAtTheirOwnWidths) {
  // Section 1: landscape Letter, 648 points of text; section 2: 2-inch left margin, 396 points;
  // the last (body-level) section: default page.
  Package pkg{paragraph("A " + words(30)) +
              paragraph("B " + words(30), R"(<w:sectPr><w:pgSz w:w="15840" w:h="12240" w:orient="landscape"/></w:sectPr>)") +
              paragraph("C " + words(30)) +
              paragraph("D " + words(30), R"(<w:sectPr><w:pgMar w:left="2880"/></w:sectPr>)") + paragraph("E " + words(30))};
  auto out = lay(pkg);
  ASSERT_EQ(out.pages.size(), 3u) << "every section on new pages";
  EXPECT_EQ(out.pages[0].width, 792);
  EXPECT_EQ(out.pages[1].width, 612);
  for (const std::string p : {"A", "B"}) EXPECT_GT(right_edge(out.pages[0], ""), 700) << p;
  // The lower bounds on the right edge show that lines fill the section's width, and the upper
  // bounds that they stop at its margin. On the landscape page the text may reach 72 + 648 = 720,
  // and passing 700 is impossible for a 612-point page. The 0.011 tolerates a line that ends a
  // hair beyond the margin.
  EXPECT_LE(right_edge(out.pages[0], ""), 72 + 648 + 0.011);
  EXPECT_LE(right_edge(out.pages[1], ""), 144 + 396 + 0.011);
  EXPECT_GT(right_edge(out.pages[1], ""), 500);
  EXPECT_LE(right_edge(out.pages[2], ""), 72 + 468 + 0.011);
  EXPECT_GT(right_edge(out.pages[2], ""), 500);
  // The left margin of 2880 twentieths is 144 points, so no text on this page may start further
  // left, not even the first line of a paragraph.
  for (const auto* t : texts(out.pages[1])) EXPECT_GE(t->x, 144 - 1e-9);
}

// Checks which header and footer a page receives, first by the title-page switch alone and then
// together with the even and odd setting. The page text is compared whole, so a header or footer
// that should be absent is noticed as well as a wrong one.
TEST_F(Engine, HeadersFootersAndFields) {
  const std::string hdr = std::string(R"(<w:hdr )") + kW + ">";
  const std::string ftr = std::string(R"(<w:ftr )") + kW + ">";
  std::string body;
  // A break before each paragraph puts one on each page. The first paragraph's break must not
  // leave a blank page in front, or there would be 13 pages. Twelve pages also bring the page
  // fields to two digits.
  for (int i = 0; i < 12; ++i) body += paragraph("page " + std::to_string(i + 1), "<w:pageBreakBefore/>");
  body += R"(<w:sectPr><w:headerReference w:type="default" r:id="h1"/><w:headerReference w:type="even" r:id="h2"/>)"
          R"(<w:headerReference w:type="first" r:id="h3"/><w:footerReference w:type="default" r:id="f1"/><w:titlePg/></w:sectPr>)";
  Package pkg{body};
  // The ids here must match the r:id values of the references in the section properties; the
  // targets are relative to the word folder, where the parts below are placed.
  pkg.rels = {{"h1", "header", "header1.xml", ""}, {"h2", "header", "header2.xml", ""}, {"h3", "header", "header3.xml", ""},
              {"f1", "footer", "footer1.xml", ""}};
  pkg.parts = {{"word/header1.xml", hdr + paragraph("Default header") + "</w:hdr>"},
               {"word/header2.xml", hdr + paragraph("Even header") + "</w:hdr>"},
               {"word/header3.xml", hdr + paragraph("First header") + "</w:hdr>"},
               {"word/footer1.xml", ftr + R"(<w:p><w:r><w:t xml:space="preserve">Page </w:t></w:r><w:fldSimple w:instr="PAGE"><w:r><w:t>1</w:t></w:r></w:fldSimple>)"
                                    R"(<w:r><w:t xml:space="preserve"> of </w:t></w:r><w:fldSimple w:instr="NUMPAGES"><w:r><w:t>1</w:t></w:r></w:fldSimple></w:p>)" + "</w:ftr>"}};
  auto out = lay(pkg);
  ASSERT_EQ(out.pages.size(), 12u);
  // The title page takes the first-page header, and no footer: the section has no first-page one.
  EXPECT_EQ(page_text(out.pages[0]), "First headerpage 1");
  // The text comes in the order header, body, footer. Both fields store "1" as their saved result
  // in the footer part, so "Page 3 of 12" proves that they are computed for the page and for the
  // finished document.
  EXPECT_EQ(page_text(out.pages[2]), "Default headerpage 3Page 3 of 12");
  // Page 2 is an even page and the section does reference an even header, but without the setting
  // that reference has no effect.
  EXPECT_EQ(page_text(out.pages[1]).find("Even"), std::string::npos);

  // With even and odd headers set apart in the settings, even pages carry the even header and the
  // even footer, which this section lacks; the title page keeps its own.
  const std::string settings = std::string(R"(<?xml version="1.0"?><w:settings )") + kW + ">";
  // An element without a value means on, and a value of "0" means off. The second round therefore
  // expects the same pages as a document that lacks the setting.
  for (const std::string value : {"", R"( w:val="0")"}) {
    // Each round works on its own copy; adding to the shared package would leave two settings
    // parts in the second round.
    Package parity = pkg;
    parity.rels.push_back({"s1", "settings", "settings.xml", ""});
    parity.parts.push_back({"word/settings.xml", settings + "<w:zoom w:percent=\"100\"/><w:evenAndOddHeaders" + value +
                                                     "/></w:settings>"});
    auto by_parity = lay(parity);
    ASSERT_EQ(by_parity.pages.size(), 12u);
    EXPECT_EQ(page_text(by_parity.pages[0]), "First headerpage 1");
    // With the setting on, page 2 has no footer text: the missing even footer is not replaced by
    // the default one.
    EXPECT_EQ(page_text(by_parity.pages[1]), value.empty() ? "Even headerpage 2" : "Default headerpage 2Page 2 of 12");
    EXPECT_EQ(page_text(by_parity.pages[2]), "Default headerpage 3Page 3 of 12");
    // The last page is even too, so it shows that the choice holds to the end of the document and
    // is not made once near its start.
    EXPECT_EQ(page_text(by_parity.pages[11]), value.empty() ? "Even headerpage 12" : "Default headerpage 12Page 12 of 12");
  }

  // A section referencing only an even-page header has no header/footer set.
  Package even{paragraph("x") + R"(<w:sectPr><w:headerReference w:type="even" r:id="h2"/></w:sectPr>)"};
  // The relationships and parts are reused so that h2 resolves to a real header. The missing
  // header text is then due to the kind of reference and not to a broken link.
  even.rels = pkg.rels;
  even.parts = pkg.parts;
  auto lone = lay(even);
  EXPECT_EQ(page_text(lone.pages.at(0)), "x");
}

// One document carries headings, an inline picture, core properties and a page background. It is
// laid out twice, with an explicit white background and with "auto", and apart from the background
// the expectations are the same.
TEST_F(Engine, OutlineBackgroundPicturesAndMetadata) {
  // A real 4 by 4 picture, 4 bytes per pixel, with each byte 255, which is opaque white. The
  // encoded bytes are kept as a string so that they can serve as a package part and be compared
  // with the output later.
  const std::string png = [] {
    auto bytes = encode_png_rgba(std::vector<uint8_t>(4 * 4 * 4, 255), 4, 4);
    return std::string(bytes.begin(), bytes.end());
  }();
  const std::string picture = R"(<w:p><w:r><w:drawing><wp:inline><wp:extent cx="127000" cy="127000"/><a:graphic><a:graphicData>)"
                              R"(<pic:pic><pic:blipFill><a:blip r:embed="rIdP"/></pic:blipFill></pic:pic></a:graphicData></a:graphic>)"
                              R"(</wp:inline></w:drawing></w:r></w:p>)";
  for (const std::string colour : {"FFFFFF", "auto"}) {
    Package pkg{paragraph("Intro", R"(<w:pStyle w:val="Heading1"/>)") + picture +
                paragraph("Later", R"(<w:pStyle w:val="Heading2"/><w:pageBreakBefore/>)")};
    pkg.rels = {{"rIdP", "image", "media/p.png", ""}};
    pkg.parts = {{"word/media/p.png", png},
                 {"docProps/core.xml", R"(<cp:coreProperties xmlns:cp="x" xmlns:dc="http://purl.org/dc/elements/1.1/">)"
                                       R"(<dc:title>T</dc:title><dc:creator>Ann</dc:creator></cp:coreProperties>)"}};
    // The background element precedes the body.
    Package with_bg = pkg;
    // The document part is put together by hand here, because the background element stands beside
    // the body while the package's body field holds only what goes inside it.
    auto out = [&] {
      auto fonts = test_fonts();
      auto bytes = with_bg.to_bytes();
      // Insert the background into the document part of a copy.
      std::string doc = std::string(R"(<?xml version="1.0"?><w:document )") + kW + R"(><w:background w:color=")" + colour +
                        R"("/><w:body>)" + pkg.body + "</w:body></w:document>";
      std::vector<wordlet_test::Entry> parts = pkg.parts;
      // The package's own relationship list is not used on this path, so the picture's
      // relationship has to be written out again under the same id, or the picture could not be
      // found.
      parts.push_back({"word/_rels/document.xml.rels",
                       R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                       R"(<Relationship Id="rIdP" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/p.png"/></Relationships>)"});
      auto d = wordlet::Document::from_bytes(wordlet_test::minimal_docx(doc, parts));
      EXPECT_TRUE(d.ok());
      return std::move(d->layout_with(fonts)).value();
    }();
    ASSERT_EQ(out.pages.size(), 2u);
    const bool white = colour == "FFFFFF";
    // The background is drawn per page and must be the first item of each, ahead of the text and
    // the picture. White is still drawn when it is asked for by value; "auto" draws no rectangle
    // in that place.
    for (const auto& page : out.pages) {
      const auto* rect = std::get_if<output::Rect>(&page.items.front());
      EXPECT_EQ(rect != nullptr, white) << colour;
      if (rect) {
        EXPECT_EQ(rect->color, (output::Color{1, 1, 1, 1}));
        // The rectangle covers the full page width of 612 points and not just the 468 points
        // between the margins.
        EXPECT_EQ(rect->width, 612);
      }
    }
    const output::Image* image = nullptr;
    for (const auto& item : out.pages[0].items) {
      if (const auto* i = std::get_if<output::Image>(&item)) image = i;
    }
    ASSERT_TRUE(image);
    // The picture's bytes must reach the output unchanged, without being decoded and encoded
    // again.
    EXPECT_EQ(std::string(image->data.begin(), image->data.end()), png);
    EXPECT_EQ(image->content_type, "image/png");
    // The extent is given in English Metric Units, 12700 to the point, so 127000 becomes 10
    // points. The picture's 4 pixels play no part in its size.
    EXPECT_DOUBLE_EQ(image->width, 10);
    // Heading2 is not among the built-in styles, but its id makes it a heading.
    ASSERT_EQ(out.outline.size(), 2u);
    EXPECT_EQ(out.outline[1].title, "Later");
    // Page indexes count from zero: "Later" starts the second page because of its break before,
    // and so has index 1.
    EXPECT_EQ(out.outline[1].page_index, 1u);
    EXPECT_EQ(out.outline[1].level, 2u);
    ASSERT_TRUE(out.metadata);
    EXPECT_EQ(out.metadata->title, std::optional<std::string>("T"));
    // The author comes from the creator element of the core properties, whereas the creator tool
    // below is the engine's own name and does not come from the document.
    EXPECT_EQ(out.metadata->author, std::optional<std::string>("Ann"));
    EXPECT_EQ(out.metadata->creator_tool, "wordlet");
    EXPECT_FALSE(out.fonts.empty());
  }
}

// Covers footnotes at the foot of the page that refers to them and endnotes after the body. Both
// kinds use id 3, so a lookup that ignored the kind would put "foot three" into the output.
TEST_F(Engine, NotesArea) {
  const std::string notes_head = std::string(R"(<?xml version="1.0"?><w:footnotes )") + kW + ">";
  const std::string endnotes_head = std::string(R"(<?xml version="1.0"?><w:endnotes )") + kW + ">";
  // Builds a run that holds only a reference mark. The kind is joined to "Reference", so "endnote"
  // gives an endnoteReference element; the default is a footnote.
  auto ref = [](int id, const char* kind = "footnote") {
    return std::string(R"(<w:r><w:)") + kind + R"(Reference w:id=")" + std::to_string(id) + R"("/></w:r>)";
  };
  // Page 1 (margins of 1 inch): note 1 twice, endnote 3 (a footnote has the same id). Page 2 (a
  // section with 2-inch side margins): note 1 again and note 2 with two paragraphs. Page 3: the
  // endnote.
  Package pkg{"<w:p><w:r><w:t>one</w:t></w:r>" + ref(1) + ref(1) + ref(3, "endnote") + "</w:p>" +
              R"(<w:p><w:pPr><w:sectPr><w:pgMar w:left="1440" w:right="1440" w:bottom="1440"/></w:sectPr></w:pPr><w:r><w:t>x</w:t></w:r></w:p>)" +
              "<w:p><w:r><w:t>two</w:t></w:r>" + ref(1) + ref(2) + "</w:p>" +
              R"(<w:sectPr><w:pgMar w:left="2880" w:right="2880" w:bottom="2160"/></w:sectPr>)"};
  pkg.rels = {{"fn", "footnotes", "footnotes.xml", ""}, {"en", "endnotes", "endnotes.xml", ""}};
  pkg.parts = {{"word/footnotes.xml", notes_head + R"(<w:footnote w:id="1">)" + paragraph("first note") + "</w:footnote>" +
                                          R"(<w:footnote w:id="2">)" + paragraph("second a") + paragraph("second b") +
                                          "</w:footnote>" + R"(<w:footnote w:id="3">)" + paragraph("foot three") +
                                          "</w:footnote></w:footnotes>"},
               {"word/endnotes.xml", endnotes_head + R"(<w:endnote w:id="3">)" + paragraph("end note") + "</w:endnote></w:endnotes>"}};
  auto out = lay(pkg);
  ASSERT_EQ(out.pages.size(), 3u);
  // Gives the last line stroke on the page, or null if there is none. The documents of this test
  // have no borders or rules of their own, so a stroke found here is the separator above the
  // notes.
  auto separator = [](const output::Page& page) {
    const output::Line* line = nullptr;
    for (const auto& i : page.items) {
      if (const auto* l = std::get_if<output::Line>(&i)) line = l;
    }
    return line;
  };
  // Page 1: the note once with its marker, the endnote's mark in Roman numerals and neither the
  // endnote nor the footnote of its id; the separator a third of the text width long at the left
  // margin.
  const std::string p1 = page_text(out.pages[0]);
  EXPECT_NE(p1.find("one11iii"), std::string::npos) << p1;
  // "one11iii" is 8 characters long, so the remainder begins right after the marks: the second
  // paragraph's "x", then the marker 1 and the note text. Comparing the whole rest shows that
  // nothing follows the note.
  EXPECT_EQ(p1.substr(p1.find("one11iii") + 8), "x1first note") << p1;
  // The second search starts one character after the first hit, so it finds a repeat of the note
  // if there is one. Two references on a page must give one note.
  EXPECT_EQ(p1.find("first note", p1.find("first note") + 1), std::string::npos);
  const output::Line* s1 = separator(out.pages[0]);
  ASSERT_TRUE(s1);
  EXPECT_DOUBLE_EQ(s1->x1, 72);
  // The text is 612 - 2 × 72 = 468 points wide, so the stroke runs for 154.44 points and ends at
  // 226.44.
  EXPECT_NEAR(s1->x2, 72 + 0.33 * 468, 1e-9);
  EXPECT_DOUBLE_EQ(s1->width, 0.5);
  // Page 2 follows its own section's margins.
  const std::string p2 = page_text(out.pages[1]);
  // Note 1 is set again because this page refers to it too, and it keeps its number. The marker
  // leads only the first paragraph of a note: "second b" follows without one.
  EXPECT_NE(p2.find("1first note2second a2second b"), std::string::npos) << p2;
  const output::Line* s2 = separator(out.pages[1]);
  ASSERT_TRUE(s2);
  EXPECT_DOUBLE_EQ(s2->x1, 144);
  // Side margins of 144 leave 612 - 288 = 324 points of text, so the separator is 106.92 points
  // long here.
  EXPECT_NEAR(s2->x2, 144 + 0.33 * 324, 1e-9);
  // Markers at the left margin, note text 12 points in; the last note line ends on the bottom
  // margin of the page's own section (108 points).
  auto texts2 = texts(out.pages[1]);
  // The note marker is told apart by its exact size of 4.64 points. The reference marks in the
  // body text come earlier on the page but have another size, so the first match is a marker in
  // the notes area.
  const auto* marker = *std::find_if(texts2.begin(), texts2.end(), [](const output::Text* t) { return t->font_size == 4.64; });
  EXPECT_DOUBLE_EQ(marker->x, 144);
  for (const auto* t : texts2) {
    if (t->text.rfind("second", 0) == 0) {
      EXPECT_DOUBLE_EQ(t->x, 144 + 12);
    }
  }
  const auto* last = texts2.back();
  // The text area ends at 792 - 108 = 684, and the last baseline must lie less than 12 points
  // above that. Notes are thus stacked up from the bottom margin and do not simply follow the body
  // text.
  EXPECT_GT(last->y, 792 - 108 - 12);
  EXPECT_LT(last->y, 792 - 108);
  // Page 3: the endnote, led by its mark, at the top of the text area and without a notes area.
  EXPECT_EQ(page_text(out.pages[2]), "iiiend note");
  EXPECT_EQ(separator(out.pages[2]), nullptr);
  auto texts3 = texts(out.pages[2]);
  ASSERT_FALSE(texts3.empty());
  // The mark that leads the endnote is flagged both as a note reference and as an endnote.
  EXPECT_TRUE(texts3.front()->note_ref && texts3.front()->endnote);
  EXPECT_DOUBLE_EQ(texts3.front()->x, 144);
  EXPECT_LT(texts3.back()->y, 72 + 20);
}

// Lists where page and column breaks may stand and the text expected on each page, then checks
// positions, spacing, outline and borders around a break.
TEST_F(Engine, PageAndColumnBreaksEndThePage) {
  const std::string br = R"(<w:r><w:br w:type="page"/></w:r>)";
  const std::string col = R"(<w:r><w:br w:type="column"/></w:r>)";
  // Spaces are preserved so that the trailing space in "one " survives and can be expected in the
  // page text.
  auto run = [](const std::string& t) { return R"(<w:r><w:t xml:space="preserve">)" + t + "</w:t></w:r>"; };
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> pages;  // each page's text
  };
  const std::vector<Case> cases = {
      {"inside a paragraph",
       "<w:p>" + run("one ") + br + run("two ") + br + run("three") + "</w:p>",
       {"one ", "two ", "three"}},
      {"a column break in one column", "<w:p>" + run("one") + col + run("two") + "</w:p>", {"one", "two"}},
      // python-docx's add_page_break: a paragraph holding the break alone.
      {"a paragraph of its own", paragraph("one") + "<w:p>" + br + "</w:p>" + paragraph("two"), {"one", "two"}},
      {"two breaks give an empty page",
       paragraph("one") + "<w:p>" + br + br + "</w:p>" + paragraph("two"),
       {"one", "", "two"}},
      {"at the end of a paragraph", "<w:p>" + run("one") + br + "</w:p>" + paragraph("two"), {"one", "two"}},
      {"a line break does not", "<w:p>" + run("one") + "<w:r><w:br/></w:r>" + run("two") + "</w:p>", {"onetwo"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = lay(Package{c.body});
    std::vector<std::string> pages;
    for (const auto& page : out.pages) pages.push_back(page_text(page));
    // Comparing the whole lists also checks the number of pages. For two breaks in one paragraph
    // the middle page must exist and be empty.
    EXPECT_EQ(pages, c.pages);
  }

  // The rest of a paragraph starts the new page at the top margin without its first-line indent,
  // and the paragraph's space after goes with its last part; a heading cut by a break keeps its
  // outline entry on the page where it begins.
  Package pkg{
      R"(<w:p><w:pPr><w:pStyle w:val="Heading1"/><w:spacing w:after="2000"/><w:ind w:firstLine="720"/></w:pPr>)" +
      run("before") + br + run("after") + "</w:p>" + paragraph("next")};
  auto out = lay(pkg);
  ASSERT_EQ(out.pages.size(), 2u);
  auto t1 = texts(out.pages[0]);
  auto t2 = texts(out.pages[1]);
  ASSERT_EQ(t1.size(), 1u);
  ASSERT_EQ(t2.size(), 2u);
  // The first-line indent of 720 twentieths is 36 points. It applies to "before", while "after"
  // starts at the plain margin because it continues the same paragraph.
  EXPECT_DOUBLE_EQ(t1[0]->x, 72 + 36);
  EXPECT_EQ(t2[0]->text, "after");
  EXPECT_DOUBLE_EQ(t2[0]->x, 72);
  EXPECT_LT(t2[0]->y, 72 + 20);
  // The space after is 2000 / 20 = 100 points, so the two baselines on page 2 lie more than 100
  // apart. Had it been spent on page 1, they would be about one line apart.
  EXPECT_GT(t2[1]->y - t2[0]->y, 100) << "the space after follows the paragraph's last line";
  // The heading spans two pages but must give a single entry, with the index of the page where it
  // starts.
  ASSERT_EQ(out.outline.size(), 1u);
  EXPECT_EQ(out.outline[0].page_index, 0u);

  // A bordered, shaded paragraph ending with a break draws its box on its own page only.
  auto boxed = lay(Package{R"(<w:p><w:pPr><w:pBdr><w:top w:val="single" w:sz="8"/><w:bottom w:val="single" w:sz="8"/></w:pBdr>)"
                           R"(<w:shd w:val="clear" w:fill="FFFF00"/></w:pPr>)" +
                           run("boxed") + br + "</w:p>" + paragraph("plain")});
  ASSERT_EQ(boxed.pages.size(), 2u);
  // Counts strokes and filled rectangles together, which covers both the borders and the shading.
  auto drawn = [](const output::Page& page) {
    return std::count_if(page.items.begin(), page.items.end(), [](const output::PositionedItem& i) {
      return std::holds_alternative<output::Line>(i) || std::holds_alternative<output::Rect>(i);
    });
  };
  // Three items make up the box: the top border, the bottom border and the fill. The trailing
  // break must not carry an empty rest of the box to the next page.
  EXPECT_EQ(drawn(boxed.pages[0]), 3);
  EXPECT_EQ(drawn(boxed.pages[1]), 0);
}

// The footnote itself holds an item of the same numbered list. If finding the note's height
// advanced the list counter, "second" would be numbered 3 instead of 2.
TEST_F(Engine, MeasuringNotesLeavesListNumbersAlone) {
  const std::string num = R"(<w:numPr><w:ilvl w:val="0"/><w:numId w:val="1"/></w:numPr>)";
  // Builds a paragraph in list 1 at level 0. The extra run goes after the text, which is where the
  // first item gets its footnote reference.
  auto item = [&](const std::string& text, const std::string& extra = "") {
    return "<w:p><w:pPr>" + num + R"(</w:pPr><w:r><w:t>)" + text + "</w:t></w:r>" + extra + "</w:p>";
  };
  Package pkg{item("first", R"(<w:r><w:footnoteReference w:id="1"/></w:r>)") + item("second") + item("third")};
  pkg.rels = {{"rIdN", "numbering", "numbering.xml", ""}, {"fn", "footnotes", "footnotes.xml", ""}};
  pkg.parts = {{"word/numbering.xml",
                numbering_xml(R"(<w:abstractNum w:abstractNumId="0"><w:lvl w:ilvl="0"><w:start w:val="1"/>)"
                              R"(<w:numFmt w:val="decimal"/><w:lvlText w:val="%1."/></w:lvl></w:abstractNum>)"
                              R"(<w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num>)")},
               {"word/footnotes.xml", std::string(R"(<?xml version="1.0"?><w:footnotes )") + kW +
                                          R"(><w:footnote w:id="1">)" + item("noted") + "</w:footnote></w:footnotes>"}};
  auto out = lay(pkg);
  ASSERT_EQ(out.pages.size(), 1u);
  const std::string text = page_text(out.pages[0]);
  // The label and the text stand next to each other in the page text, so "1.first" ties the number
  // to its own item.
  EXPECT_NE(text.find("1.first"), std::string::npos) << text;
  EXPECT_NE(text.find("2.second"), std::string::npos) << text;
  EXPECT_NE(text.find("3.third"), std::string::npos) << text;
  // The note, set after the body, continues the list.
  EXPECT_NE(text.find("4.noted"), std::string::npos) << text;
}

// Tables must be laid out in headers and footers as well as in the body. The same bordered 2 by 2
// table is placed in both, and a page break gives two pages that must each repeat it.
TEST_F(Engine, HeaderAndFooterTablesAreDrawn) {
  const std::string hdr = std::string(R"(<w:hdr )") + kW + ">";
  const std::string ftr = std::string(R"(<w:ftr )") + kW + ">";
  // A cell is 2880 twentieths or 144 points wide, matching the grid columns of the table below.
  auto cell = [](const std::string& t) {
    return R"(<w:tc><w:tcPr><w:tcW w:w="2880" w:type="dxa"/></w:tcPr>)" + paragraph(t) + "</w:tc>";
  };
  const std::string borders =
      R"(<w:tblPr><w:tblBorders><w:top w:val="single" w:sz="8"/><w:left w:val="single" w:sz="8"/>)"
      R"(<w:bottom w:val="single" w:sz="8"/><w:right w:val="single" w:sz="8"/>)"
      R"(<w:insideH w:val="single" w:sz="8"/><w:insideV w:val="single" w:sz="8"/></w:tblBorders></w:tblPr>)";
  const std::string table =
      "<w:tbl>" + borders + R"(<w:tblGrid><w:gridCol w:w="2880"/><w:gridCol w:w="2880"/></w:tblGrid>)" + "<w:tr>" +
      cell("Acme") + cell("Invoice") + "</w:tr><w:tr>" + cell("Street 1") + cell("No 7") + "</w:tr></w:tbl>";
  Package pkg{
      paragraph("Body") + "<w:p><w:r><w:br w:type=\"page\"/></w:r></w:p>" + paragraph("More") +
      R"(<w:sectPr><w:headerReference w:type="default" r:id="h1"/><w:footerReference w:type="default" r:id="f1"/>)"
      R"(<w:pgMar w:top="2880" w:bottom="2880" w:left="1440" w:right="1440" w:header="720" w:footer="720"/></w:sectPr>)"};
  pkg.rels = {{"h1", "header", "header1.xml", ""}, {"f1", "footer", "footer1.xml", ""}};
  pkg.parts = {{"word/header1.xml", hdr + paragraph("Above") + table + paragraph("Below") + "</w:hdr>"},
               {"word/footer1.xml", ftr + table + "<w:p/></w:ftr>"}};
  auto out = lay(pkg);
  ASSERT_EQ(out.pages.size(), 2u);
  for (const auto& page : out.pages) {
    // The header's paragraphs and table in their order, from the header distance down; the
    // footer's table above its empty paragraph, ending on the footer distance.
    const std::string text = page_text(page);
    // The expected start is 28 characters long and covers the paragraph and the four cells, row by
    // row. "Below" is looked for separately.
    EXPECT_EQ(text.substr(0, 28), "AboveAcmeInvoiceStreet 1No 7") << text;
    EXPECT_NE(text.find("Below"), std::string::npos) << text;
    double acme_y = 0, below_y = 0, above_y = 0;
    std::vector<double> footer_ys;
    for (const auto* t : texts(page)) {
      if (t->text == "Above") above_y = t->y;
      // "Acme" occurs twice on a page, in the header and in the footer. Zero stands for not seen
      // yet, so only the first one, from the header, is kept.
      if (t->text == "Acme" && acme_y == 0) acme_y = t->y;
      if (t->text == "Below") below_y = t->y;
      // The middle of the page, 792 / 2 = 396, separates the footer's copy of the table from the
      // header's.
      if (t->text == "Acme" && t->y > 396) footer_ys.push_back(t->y);
    }
    EXPECT_GT(above_y, 36);
    EXPECT_LT(above_y, acme_y);
    EXPECT_LT(acme_y, below_y);
    // The whole header has to end above the top margin of 2880 twentieths, which is 144 points.
    EXPECT_LT(below_y, 144);
    ASSERT_EQ(footer_ys.size(), 1u);
    EXPECT_GT(footer_ys[0], 792 - 144);
    // The footer distance is 720 twentieths, so its text must stay above 792 - 36 = 756 and, by
    // the check before, below the body area's end at 648.
    EXPECT_LT(footer_ys[0], 792 - 36);
    // Cell borders: horizontal strokes in the header and in the footer area, none in the body.
    size_t header_rules = 0, footer_rules = 0;
    for (const auto& item : page.items) {
      const auto* l = std::get_if<output::Line>(&item);
      // Vertical strokes are passed over; a stroke counts as horizontal if both its ends have the
      // same y.
      if (!l || l->y1 != l->y2) continue;
      EXPECT_TRUE(l->y1 < 144 || l->y1 > 792 - 144) << l->y1;
      (l->y1 < 396 ? header_rules : footer_rules) += 1;
    }
    // Two rows need a rule at the top, between them and at the bottom, so three is the least. More
    // are accepted, since a rule may be drawn in one piece per cell.
    EXPECT_GE(header_rules, 3u);
    EXPECT_GE(footer_rules, 3u);
  }
}

}  // namespace
}  // namespace wordlet_layout_test
