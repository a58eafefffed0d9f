// Document assembly and the layout input gathered from the package.
#include "document-page-renderer/markdown_converters/wordlet-layout/tests/layout_support.h"

namespace wordlet_layout_test {
namespace {

using wordlet::Document;
using wordlet_test::Entry;

const std::string kRelBase = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// Joins the blocks with bars, so one string shows both their texts and their number. An empty
// paragraph leaves nothing between its bars: "a||b" is three blocks.
std::string body_texts(const wordlet_oxml::Body& body) {
  std::string out;
  bool first = true;
  for (const auto& b : body.blocks) {
    if (!first) out += "|";
    first = false;
    if (const auto* p = b.paragraph()) out += wordlet_oxml::paragraph_text(*p);
    else if (b.table()) out += "<table>";
    else out += "<raw>";
  }
  return out;
}

// The relationships are passed as raw XML, which lets a case choose their order and the exact form
// of each target.
std::string package_rels(const std::string& inner) {
  return R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)" +
         inner + "</Relationships>";
}

// Opens small packages that differ in how their parts are linked, and checks which main part,
// styles and core properties are picked up.
TEST(DocumentAssembly, MainPartStylesAndCoreProperties) {
  const std::string doc = std::string(R"(<w:document )") + kW + "><w:body>" + paragraph("main") + "</w:body></w:document>";
  const std::string other = std::string(R"(<w:document )") + kW + "><w:body>" + paragraph("other") + "</w:body></w:document>";
  const std::string styles = styles_xml(R"(<w:style w:type="paragraph" w:styleId="Mine"><w:name w:val="mine"/></w:style>)");
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::string text;
    // The id of the first style tells the source: "Mine" comes from the package's styles part,
    // "Normal" from the built-in styles.
    std::string first_style;
    bool core;
  };
  // In the first case both targets exist, so the text "other" proves that order decides, and its
  // leading slash that an absolute target is resolved. The last case must still open: a missing
  // styles part falls back to the built-in styles, and core properties that do not parse are
  // reported as absent.
  const std::vector<Case> cases = {
      {"the first officeDocument relationship decides",
       {{"_rels/.rels", package_rels(R"(<Relationship Id="a" Type=")" + kRelBase + R"(officeDocument" Target="/word/other.xml"/>)"
                                     R"(<Relationship Id="b" Type=")" + kRelBase + R"(officeDocument" Target="word/document.xml"/>)")},
        {"word/document.xml", doc},
        {"word/other.xml", other}},
       "other", "Normal", false},
      {"a relative styles target",
       {{"_rels/.rels", wordlet_test::kPackageRels},
        {"word/document.xml", doc},
        {"word/_rels/document.xml.rels",
         package_rels(R"(<Relationship Id="s" Type=")" + kRelBase + R"(styles" Target="styles.xml"/>)")},
        {"word/styles.xml", styles}},
       "main", "Mine", false},
      {"an absolute styles target and a core part",
       {{"_rels/.rels", wordlet_test::kPackageRels},
        {"word/document.xml", doc},
        {"word/_rels/document.xml.rels",
         package_rels(R"(<Relationship Id="s" Type=")" + kRelBase + R"(styles" Target="/word/styles.xml"/>)")},
        {"word/styles.xml", styles},
        {"docProps/core.xml",
         R"(<cp:coreProperties xmlns:cp="x" xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>T</dc:title></cp:coreProperties>)"}},
       "main", "Mine", true},
      {"a styles target that is missing, and a broken core part",
       {{"_rels/.rels", wordlet_test::kPackageRels},
        {"word/document.xml", doc},
        {"word/_rels/document.xml.rels",
         package_rels(R"(<Relationship Id="s" Type=")" + kRelBase + R"(styles" Target="nothing.xml"/>)")},
        {"docProps/core.xml", "<cp:coreProperties><dc:title>T</cp:coreProperties>"}},
       "main", "Normal", false},
  };
  for (const Case& c : cases) {
    // The content types are common to the cases, so they are put in here and not listed in each
    // one.
    std::vector<Entry> entries{{"[Content_Types].xml", wordlet_test::kContentTypes}};
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    auto d = Document::from_bytes(wordlet_test::make_zip(entries));
    // Asserted before the value is used, since the lines below dereference the result.
    ASSERT_TRUE(d.ok()) << c.name << ": " << d.error().message();
    EXPECT_EQ(body_texts(d->body()), c.text) << c.name;
    EXPECT_EQ(d->styles().styles.at(0).style_id, c.first_style) << c.name;
    EXPECT_EQ(d->core_properties().has_value(), c.core) << c.name;
  }
  // The built-in styles: Normal and Heading1.
  auto d = Document::from_bytes(Package{paragraph("x")}.to_bytes());
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d->styles().styles.size(), 2u);
  EXPECT_EQ(d->styles().styles[1].style_id, "Heading1");
}

// A paragraph framed as a drop cap is joined with the paragraph after it, so the body has one
// block fewer and the letter stands in front of the text: "A" and "pple" become "Apple".
TEST(DocumentAssembly, DropCapsMerge) {
  const std::string drop = R"(<w:framePr w:dropCap="drop" w:lines="3"/>)";
  const std::string table = "<w:tbl><w:tr><w:tc>" + paragraph("cell") + "</w:tc></w:tr></w:tbl>";
  struct Case {
    std::string name;
    std::string body;
    std::string texts;
    int framed;  // index of the block carrying the frame after the merge, -1 for none checked
  };
  // Merging needs text in the drop cap and a paragraph right after it; otherwise the blocks stay
  // apart, and a last or table-followed drop cap keeps its frame. The kind is matched by exact
  // case, so "Drop" does not count. Two in a row merge once: "A" takes in "B", and the result does
  // not go on to take in "c".
  const std::vector<Case> cases = {
      {"merged", paragraph("A", drop) + paragraph("pple"), "Apple", 0},
      {"last block", paragraph("x") + paragraph("A", drop), "x|A", 1},
      {"followed by a table", paragraph("A", drop) + table, "A|<table>", 0},
      {"no text", paragraph("", drop) + paragraph("pple"), "|pple", -1},
      {"kind none", paragraph("A", R"(<w:framePr w:dropCap="none"/>)") + paragraph("pple"), "A|pple", -1},
      {"kind Drop", paragraph("A", R"(<w:framePr w:dropCap="Drop"/>)") + paragraph("pple"), "A|pple", -1},
      {"two in a row", paragraph("A", drop) + paragraph("B", drop) + paragraph("c"), "AB|c", 0},
  };
  for (const Case& c : cases) {
    const Document d = open(Package{c.body});
    EXPECT_EQ(body_texts(d.body()), c.texts) << c.name;
    if (c.framed >= 0) {
      // A wrong index throws here through at(), which fails the test instead of reading past the
      // blocks.
      const auto* p = d.body().blocks.at(size_t(c.framed)).paragraph();
      // The merged paragraph must still carry the frame, as it was the drop cap's and not the
      // receiving paragraph's.
      ASSERT_TRUE(p && p->properties && p->properties->frame) << c.name;
      EXPECT_EQ(p->properties->frame->drop_cap, std::optional<std::string>("drop")) << c.name;
    }
  }
  // Positions recorded by the receiving paragraph move by the runs of the drop cap.
  const Document d = open(Package{paragraph("A", drop) + R"(<w:p><w:hyperlink r:id="x"><w:r><w:t>pple</w:t></w:r></w:hyperlink></w:p>)"});
  const auto* p = d.body().blocks.at(0).paragraph();
  ASSERT_EQ(p->hyperlinks.size(), 1u);
  // In its own paragraph the link covers runs 0 to 1, the end being exclusive. The one run of "A"
  // in front shifts both ends by one; without the shift the link would cover the letter instead of
  // "pple".
  EXPECT_EQ(p->hyperlinks[0].run_start, 1u);
  EXPECT_EQ(p->hyperlinks[0].run_end, 2u);
}

TEST(DocumentAssembly, ContentControlsInsertionsAndDeletions) {
  // Content controls at body, cell and run level, insertions and smart tags are read as their
  // content, with their white space; deletions are left out; <w:p/> is an empty paragraph.
  const std::string body =
      R"(<w:sdt><w:sdtPr><w:alias w:val="x"/></w:sdtPr><w:sdtContent>)" + paragraph("Cover ") +
      R"(<w:sdt><w:sdtContent>)" + paragraph("nested") + R"(</w:sdtContent></w:sdt></w:sdtContent></w:sdt>)"
      R"(<w:p><w:r><w:t xml:space="preserve">a </w:t></w:r><w:sdt><w:sdtContent><w:r><w:t xml:space="preserve"> b </w:t></w:r>)"
      R"(</w:sdtContent></w:sdt><w:ins w:id="1"><w:r><w:t>c</w:t></w:r></w:ins><w:del w:id="2"><w:r><w:delText>gone</w:delText></w:r></w:del>)"
      R"(<w:smartTag w:element="x"><w:smartTagPr/><w:r><w:t>d</w:t></w:r></w:smartTag></w:p><w:p/>)"
      R"(<w:tbl><w:tr><w:sdt><w:sdtContent><w:tc><w:sdt><w:sdtContent>)" + paragraph("in cell") +
      R"(</w:sdtContent></w:sdt></w:tc></w:sdtContent></w:sdt></w:tr></w:tbl>)";
  const Document d = open(Package{body});
  // The third block joins "a ", " b ", "c" and "d", so the two spaces in the middle come from the
  // end of one run and the start of the next. The deleted "gone" does not show, and the empty
  // paragraph gives the two bars side by side.
  EXPECT_EQ(body_texts(d.body()), "Cover |nested|a  b cd||<table>");
  const auto* table = d.body().blocks.back().table();
  ASSERT_TRUE(table);
  // The cell is wrapped in a content control inside the row, yet has to be counted as an ordinary
  // cell of that row.
  ASSERT_EQ(table->rows.at(0).cells.size(), 1u);
  EXPECT_EQ(wordlet_oxml::paragraph_text(*table->rows[0].cells[0].content.at(0).paragraph()), "in cell");
  EXPECT_EQ(wordlet::prepare_part_xml("<a><b></a>"), "<a><b></a>") << "XML that is not well-formed stays as it was";
}

// A font file of 40 bytes: bytes 0 to 39.
std::string fake_font() {
  std::string f;
  for (int i = 0; i < 40; ++i) f.push_back(char(i));
  return f;
}

// XORs the first 32 bytes with a 16-byte key used twice. As XOR undoes itself, the same key
// restores the font. Needs at least 32 bytes of data, and 32 hex digits without braces or dashes.
std::string obfuscate(std::string data, const std::string& guid_digits) {
  uint8_t g[16];
  for (int i = 0; i < 16; ++i) g[i] = uint8_t(std::stoi(guid_digits.substr(size_t(2 * i), 2), nullptr, 16));
  // The first three groups of the GUID are taken with their bytes reversed, the rest in order.
  // Digits that begin 01234567 89AB CDEF 0011 give a key that begins 67 45 23 01 AB 89 EF CD 00
  // 11.
  const uint8_t key[16] = {g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]};
  for (size_t i = 0; i < 32; ++i) data[i] = char(uint8_t(data[i]) ^ key[i % 16]);
  return data;
}

TEST(LayoutInput, EmbeddedFonts) {
  const std::string digits = "0123456789ABCDEF0011223344556677";
  const std::string guid = "{01234567-89AB-CDEF-0011-223344556677}";
  Package pkg{paragraph("x")};
  // An .odttf part counts only if its name is a full GUID, which rules out font1, the name with
  // seven digits in its first group and the one ending in x, whose data is also just 31 bytes
  // long. A .TTF part is taken by its extension in either case, with its bytes unchanged. The font
  // table and the text file are no fonts.
  pkg.parts = {
      {"word/fonts/" + guid + ".odttf", obfuscate(fake_font(), digits)},
      {"word/fonts/{00000000-0000-0000-0000-000000000000}.odttf", fake_font()},
      {"word/fonts/font1.odttf", fake_font()},
      {"word/fonts/{0123456-89AB-CDEF-0011-223344556677}.odttf", fake_font()},
      {"word/fonts/" + guid + "x.odttf", fake_font().substr(0, 31)},
      {"word/fonts/Arial.TTF", "arial bytes"},
      {"word/fontTable.xml", "<w:fonts/>"},
      {"word/fonts/readme.txt", "text"},
  };
  const wordlet::LayoutInput in = input_of(pkg);
  // Keyed by name, so the comparison does not depend on the order of the fonts and still fails on
  // one too many.
  std::map<std::string, std::string> fonts;
  for (const auto& f : in.embedded_fonts) fonts[f.name] = std::string(f.data.begin(), f.data.end());
  EXPECT_EQ(fonts, (std::map<std::string, std::string>{{guid, fake_font()},
                                                       {"{00000000-0000-0000-0000-000000000000}", fake_font()},
                                                       {"Arial", "arial bytes"}}));
  // One digit short of the 32 that make up a key, so no font comes back.
  EXPECT_FALSE(wordlet::deobfuscate_embedded_font("0123456789ABCDEF001122334455667", fake_font()));
}

// Gathers headers, footers, notes, links and pictures by following the main part's relationships,
// with broken and missing targets mixed in.
TEST(LayoutInput, PartsReachedThroughTheMainPart) {
  const std::string hdr_head = std::string(R"(<?xml version="1.0"?><w:hdr )") + kW + ">";
  const std::string notes_head = std::string(R"(<?xml version="1.0"?><w:footnotes )") + kW + ">";
  // The header and the footer use this same XML. What its rId1 means depends on the part it stands
  // in, which the checks at the end rely on. The extent of 12700 is one point.
  const std::string picture = R"(<w:p><w:r><w:drawing><wp:inline><wp:extent cx="12700" cy="12700"/><a:graphic><a:graphicData>)"
                              R"(<pic:pic><pic:blipFill><a:blip r:embed="rId1"/></pic:blipFill></pic:pic></a:graphicData></a:graphic>)"
                              R"(</wp:inline></w:drawing></w:r></w:p>)";
  Package pkg{paragraph("x")};
  // The broken header and the missing picture are left out without failing the rest. The link
  // marked "external" is dropped because the mode is compared by exact case. Both rId5 and rId6
  // name footnotes, and the later one decides.
  pkg.rels = {
      {"rId1", "image", "media/main.png", ""},      {"rId2", "header", "header1.xml", ""},
      {"rId3", "header", "broken.xml", ""},         {"rId4", "footer", "footer1.xml", ""},
      {"rId5", "footnotes", "footnotes.xml", ""},   {"rId6", "footnotes", "broken.xml", ""},
      {"rId7", "hyperlink", "https://a.example", "External"}, {"rId8", "hyperlink", "https://b.example", "external"},
      {"rId9", "image", "media/photo.JPG", ""},     {"rId10", "image", "media/missing.png", ""},
      {"rId11", "image", "media/x.emf", ""},
  };
  // Only header1.xml comes with a relationships part; footer1.xml has none on purpose, so its rId1
  // leads nowhere.
  pkg.parts = {
      {"word/media/main.png", "main picture"},
      {"word/media/photo.JPG", "jpeg"},
      {"word/media/x.emf", "emf"},
      {"word/media/header.png", "header picture"},
      {"word/header1.xml", hdr_head + picture + "</w:hdr>"},
      {"word/_rels/header1.xml.rels",
       package_rels(R"(<Relationship Id="rId1" Type=")" + kRelBase + R"(image" Target="media/header.png"/>)")},
      {"word/footer1.xml", std::string(R"(<w:ftr )") + kW + ">" + picture + "</w:ftr>"},
      {"word/broken.xml", "<w:hdr><w:p></w:r></w:hdr>"},
      {"word/footnotes.xml", notes_head + R"(<w:footnote w:id="1"><w:p/></w:footnote></w:footnotes>)"},
  };
  const wordlet::LayoutInput in = input_of(pkg);
  EXPECT_EQ(in.headers.size(), 1u);
  EXPECT_TRUE(in.headers.count("rId2"));
  EXPECT_TRUE(in.footers.count("rId4"));
  EXPECT_FALSE(in.footnotes) << "the second footnotes relationship names a broken part";
  EXPECT_EQ(in.hyperlinks, (std::map<std::string, std::string>{{"rId7", "https://a.example"}}));
  EXPECT_FALSE(in.theme);
  // Reduced to plain pairs of bytes and type, so that a single comparison also catches an
  // unexpected extra picture.
  std::map<std::string, std::pair<std::string, std::string>> images;
  for (const auto& [id, img] : in.images) images[id] = {std::string(img.data.begin(), img.data.end()), img.content_type};
  // Built from the part's name and the id, which keeps the header's rId1 apart from the main
  // part's rId1 in the one map.
  const std::string header_key = wordlet::header_footer_image_key("/word/header1.xml", "rId1");
  EXPECT_EQ(images, (std::map<std::string, std::pair<std::string, std::string>>{
                        {"rId1", {"main picture", "image/png"}},
                        {"rId9", {"jpeg", "image/jpeg"}},
                        {"rId11", {"emf", "image/png"}},
                        {header_key, {"header picture", "image/png"}}}));
  // The header's picture is its own; the footer, without relationships of its own, finds none
  // (not the main part's rId1).
  const auto& header_drawing = std::get<wordlet_oxml::Drawing>(in.headers.at("rId2").paragraphs.at(0).runs.at(0).content.at(0));
  // The drawing's reference is rewritten to the same key under which the picture was stored; a
  // plain rId1 would find the main part's picture.
  EXPECT_EQ(header_drawing.inline_->embed, header_key);
  const auto& footer_drawing = std::get<wordlet_oxml::Drawing>(in.footers.at("rId4").paragraphs.at(0).runs.at(0).content.at(0));
  // The key is written even where there is no picture for it, so the lookup misses instead of
  // falling through to the main part.
  EXPECT_EQ(footer_drawing.inline_->embed, wordlet::header_footer_image_key("/word/footer1.xml", "rId1"));
  EXPECT_FALSE(in.images.count(footer_drawing.inline_->embed));

  // Without relationships of the main part nothing is gathered, and the document still lays out.
  const wordlet::LayoutInput bare = input_of(Package{paragraph("x")});
  EXPECT_TRUE(bare.headers.empty() && bare.footers.empty() && bare.images.empty() && bare.hyperlinks.empty());
  EXPECT_FALSE(bare.footnotes || bare.endnotes);
}

// The type is derived from the name alone: these paths have no data behind them.
TEST(LayoutInput, PictureTypes) {
  struct Case {
    std::string name, type;
  };
  // Extensions are matched without regard to case, as JPG and BMP show. One with no type of its
  // own here, such as emf, and a name without an extension both give image/png.
  const std::vector<Case> cases = {{"/word/media/a.png", "image/png"},  {"/word/media/photo.JPG", "image/jpeg"},
                                   {"/x.jpeg", "image/jpeg"},            {"/x.gif", "image/gif"},
                                   {"/x.BMP", "image/bmp"},              {"/x.tif", "image/tiff"},
                                   {"/x.tiff", "image/tiff"},            {"/word/media/image1.emf", "image/png"},
                                   {"/word/media/noext", "image/png"}};
  for (const Case& c : cases) EXPECT_EQ(wordlet::image_content_type(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace wordlet_layout_test
