// The layout engine on whole documents: sections and their widths, page geometry, headings,
// headers and footers, and the page finishing steps.
#include <algorithm>

#include "document-page-renderer/markdown_converters/wordlet-layout/tests/layout_support.h"

namespace wordlet_layout_test {
namespace {

using namespace wordlet_layout;

std::string words(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "lorem ipsum dolor ";
  return s;
}

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_fonts_installed()) GTEST_SKIP() << "the Debian font packages of the set-up script are missing";
  }
  output::LayoutOutput lay(const Package& pkg) {
    auto fonts = test_fonts();
    auto out = open(pkg).layout_with(fonts);
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().message());
    return out.ok() ? std::move(out).value() : output::LayoutOutput{};
  }
};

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
  oriented.orientation = wordlet_oxml::PageOrientation::Landscape;
  wordlet_oxml::SectionProperties left;
  left.margin_left = 2880;
  wordlet_oxml::SectionProperties negative;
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
    EXPECT_EQ(std::tie(g.width, g.height, g.margin_top, g.margin_right, g.margin_bottom, g.margin_left, g.header_distance,
                       g.footer_distance),
              std::tie(c.g.width, c.g.height, c.g.margin_top, c.g.margin_right, c.g.margin_bottom, c.g.margin_left,
                       c.g.header_distance, c.g.footer_distance));
    EXPECT_DOUBLE_EQ(content_width(c.s), c.content);
  }
}

TEST(HeadingDetection, StyleIdsAndNames) {
  wordlet_oxml::Styles styles;
  auto named = [](std::string id, std::string name) {
    wordlet_oxml::Style s;
    s.style_id = std::move(id);
    s.name = std::move(name);
    return s;
  };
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
  EXPECT_LE(right_edge(out.pages[0], ""), 72 + 648 + 0.011);
  EXPECT_LE(right_edge(out.pages[1], ""), 144 + 396 + 0.011);
  EXPECT_GT(right_edge(out.pages[1], ""), 500);
  EXPECT_LE(right_edge(out.pages[2], ""), 72 + 468 + 0.011);
  EXPECT_GT(right_edge(out.pages[2], ""), 500);
  for (const auto* t : texts(out.pages[1])) EXPECT_GE(t->x, 144 - 1e-9);
}

TEST_F(Engine, HeadersFootersAndFields) {
  const std::string hdr = std::string(R"(<w:hdr )") + kW + ">";
  const std::string ftr = std::string(R"(<w:ftr )") + kW + ">";
  std::string body;
  for (int i = 0; i < 12; ++i) body += paragraph("page " + std::to_string(i + 1), "<w:pageBreakBefore/>");
  body += R"(<w:sectPr><w:headerReference w:type="default" r:id="h1"/><w:headerReference w:type="even" r:id="h2"/>)"
          R"(<w:headerReference w:type="first" r:id="h3"/><w:footerReference w:type="default" r:id="f1"/><w:titlePg/></w:sectPr>)";
  Package pkg{body};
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
  EXPECT_EQ(page_text(out.pages[2]), "Default headerpage 3Page 3 of 12");
  EXPECT_EQ(page_text(out.pages[1]).find("Even"), std::string::npos);

  // A section referencing only an even-page header has no header/footer set.
  Package even{paragraph("x") + R"(<w:sectPr><w:headerReference w:type="even" r:id="h2"/></w:sectPr>)"};
  even.rels = pkg.rels;
  even.parts = pkg.parts;
  auto lone = lay(even);
  EXPECT_EQ(page_text(lone.pages.at(0)), "x");
}

TEST_F(Engine, OutlineBackgroundPicturesAndMetadata) {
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
    auto out = [&] {
      auto fonts = test_fonts();
      auto bytes = with_bg.to_bytes();
      // Insert the background into the document part of a copy.
      std::string doc = std::string(R"(<?xml version="1.0"?><w:document )") + kW + R"(><w:background w:color=")" + colour +
                        R"("/><w:body>)" + pkg.body + "</w:body></w:document>";
      std::vector<wordlet_test::Entry> parts = pkg.parts;
      parts.push_back({"word/_rels/document.xml.rels",
                       R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                       R"(<Relationship Id="rIdP" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/p.png"/></Relationships>)"});
      auto d = wordlet::Document::from_bytes(wordlet_test::minimal_docx(doc, parts));
      EXPECT_TRUE(d.ok());
      return std::move(d->layout_with(fonts)).value();
    }();
    ASSERT_EQ(out.pages.size(), 2u);
    const bool white = colour == "FFFFFF";
    for (const auto& page : out.pages) {
      const auto* rect = std::get_if<output::Rect>(&page.items.front());
      EXPECT_EQ(rect != nullptr, white) << colour;
      if (rect) {
        EXPECT_EQ(rect->color, (output::Color{1, 1, 1, 1}));
        EXPECT_EQ(rect->width, 612);
      }
    }
    const output::Image* image = nullptr;
    for (const auto& item : out.pages[0].items) {
      if (const auto* i = std::get_if<output::Image>(&item)) image = i;
    }
    ASSERT_TRUE(image);
    EXPECT_EQ(std::string(image->data.begin(), image->data.end()), png);
    EXPECT_EQ(image->content_type, "image/png");
    EXPECT_DOUBLE_EQ(image->width, 10);
    // Heading2 is not among the built-in styles, but its id makes it a heading.
    ASSERT_EQ(out.outline.size(), 2u);
    EXPECT_EQ(out.outline[1].title, "Later");
    EXPECT_EQ(out.outline[1].page_index, 1u);
    EXPECT_EQ(out.outline[1].level, 2u);
    ASSERT_TRUE(out.metadata);
    EXPECT_EQ(out.metadata->title, std::optional<std::string>("T"));
    EXPECT_EQ(out.metadata->author, std::optional<std::string>("Ann"));
    EXPECT_EQ(out.metadata->creator_tool, "wordlet");
    EXPECT_FALSE(out.fonts.empty());
  }
}

TEST_F(Engine, NotesArea) {
  const std::string notes_head = std::string(R"(<?xml version="1.0"?><w:footnotes )") + kW + ">";
  const std::string endnotes_head = std::string(R"(<?xml version="1.0"?><w:endnotes )") + kW + ">";
  auto ref = [](int id, const char* kind = "footnote") {
    return std::string(R"(<w:r><w:)") + kind + R"(Reference w:id=")" + std::to_string(id) + R"("/></w:r>)";
  };
  // Page 1 (margins of 1 inch): note 1 twice, endnote 3. Page 2 (a section with 2-inch side
  // margins): note 1 again and note 2 with two paragraphs.
  Package pkg{"<w:p><w:r><w:t>one</w:t></w:r>" + ref(1) + ref(1) + ref(3, "endnote") + "</w:p>" +
              R"(<w:p><w:pPr><w:sectPr><w:pgMar w:left="1440" w:right="1440" w:bottom="1440"/></w:sectPr></w:pPr><w:r><w:t>x</w:t></w:r></w:p>)" +
              "<w:p><w:r><w:t>two</w:t></w:r>" + ref(1) + ref(2) + "</w:p>" +
              R"(<w:sectPr><w:pgMar w:left="2880" w:right="2880" w:bottom="2160"/></w:sectPr>)"};
  pkg.rels = {{"fn", "footnotes", "footnotes.xml", ""}, {"en", "endnotes", "endnotes.xml", ""}};
  pkg.parts = {{"word/footnotes.xml", notes_head + R"(<w:footnote w:id="1">)" + paragraph("first note") + "</w:footnote>" +
                                          R"(<w:footnote w:id="2">)" + paragraph("second a") + paragraph("second b") +
                                          "</w:footnote></w:footnotes>"},
               {"word/endnotes.xml", endnotes_head + R"(<w:endnote w:id="3">)" + paragraph("end note") + "</w:endnote></w:endnotes>"}};
  auto out = lay(pkg);
  ASSERT_EQ(out.pages.size(), 2u);
  auto separator = [](const output::Page& page) {
    const output::Line* line = nullptr;
    for (const auto& i : page.items) {
      if (const auto* l = std::get_if<output::Line>(&i)) line = l;
    }
    return line;
  };
  // Page 1: the note once, then the endnote, each with its marker; the separator a third of the
  // text width long at the left margin.
  const std::string p1 = page_text(out.pages[0]);
  EXPECT_NE(p1.find("1first note3end note"), std::string::npos) << p1;
  EXPECT_EQ(p1.find("first note", p1.find("first note") + 1), std::string::npos);
  const output::Line* s1 = separator(out.pages[0]);
  ASSERT_TRUE(s1);
  EXPECT_DOUBLE_EQ(s1->x1, 72);
  EXPECT_NEAR(s1->x2, 72 + 0.33 * 468, 1e-9);
  EXPECT_DOUBLE_EQ(s1->width, 0.5);
  // Page 2 follows its own section's margins.
  const std::string p2 = page_text(out.pages[1]);
  EXPECT_NE(p2.find("1first note2second a2second b"), std::string::npos) << p2;
  const output::Line* s2 = separator(out.pages[1]);
  ASSERT_TRUE(s2);
  EXPECT_DOUBLE_EQ(s2->x1, 144);
  EXPECT_NEAR(s2->x2, 144 + 0.33 * 324, 1e-9);
  // Markers at the left margin, note text 12 points in; the last note line ends on the bottom
  // margin of the page's own section (108 points).
  auto texts2 = texts(out.pages[1]);
  const auto* marker = *std::find_if(texts2.begin(), texts2.end(), [](const output::Text* t) { return t->font_size == 4.64; });
  EXPECT_DOUBLE_EQ(marker->x, 144);
  for (const auto* t : texts2) {
    if (t->text.rfind("second", 0) == 0) {
      EXPECT_DOUBLE_EQ(t->x, 144 + 12);
    }
  }
  const auto* last = texts2.back();
  EXPECT_GT(last->y, 792 - 108 - 12);
  EXPECT_LT(last->y, 792 - 108);
}

}  // namespace
}  // namespace wordlet_layout_test
