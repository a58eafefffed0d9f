// Loading a package for conversion, the readability heuristics, the notices and the whole road
// from package bytes to Markdown.
#include <gtest/gtest.h>

#include "document-page-renderer/markdown_converters/wordlet-md/tests/docx_fixtures.h"
#include "document-page-renderer/markdown_converters/wordlet-md/tests/printers.h"

namespace wordlet_md {
namespace {

using namespace wordlet_md_test;

// Takes the string by value and moves it into the node, so literals and temporaries both work as
// input in the tables of expected blocks.
MdInline text(std::string t) { return MdInline::Text{std::move(t)}; }

// Reduces warnings to their codes in the order given, duplicates kept, so that a test can pin
// which notices appear and in what sequence without repeating the message texts.
std::vector<std::string> codes(const std::vector<ConversionWarning>& warnings) {
  std::vector<std::string> out;
  for (const auto& w : warnings) out.push_back(w.code);
  return out;
}

// With default Parts, docx_bytes adds no document.xml.rels, so Heading1 has to come from the
// built-in defaults of the style table. Numbering and notes must be nullopt, which differs from a
// part that is present but empty.
TEST(DocxLoading, MainPartWithoutRelationships) {
  const DocxDocument doc = load(p(r("x")));
  ASSERT_NE(doc.styles.find_style("Heading1"), nullptr);
  EXPECT_EQ(doc.styles.find_style("Heading1")->name, "heading 1");
  EXPECT_FALSE(doc.numbering.has_value());
  EXPECT_FALSE(doc.footnotes.has_value());
  EXPECT_FALSE(doc.endnotes.has_value());
  EXPECT_TRUE(doc.images.empty());
  EXPECT_TRUE(doc.hyperlinks.empty());
}

TEST(DocxLoading, MissingMainDocumentPart) {
  // The two archives break the chain at different links: the first has the package relationship
  // but no document entry, the second has the entry but nothing pointing to it. Both must end in
  // the same message, so the entry's usual path is not enough to find it.
  const std::string rels_only = wordlet_test::make_zip(
      {{"[Content_Types].xml", wordlet_test::kContentTypes}, {"_rels/.rels", wordlet_test::kPackageRels}});
  const std::string no_rel = wordlet_test::make_zip(
      {{"[Content_Types].xml", wordlet_test::kContentTypes},
       {"_rels/.rels", R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"/>)"},
       {"word/document.xml", "<w:document/>"}});
  for (const std::string& bytes : {rels_only, no_rel}) {
    auto doc = try_load(bytes);
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().message(), "DOCX package has no main document part");
  }
}

TEST(DocxLoading, StylesAndNumberingParts) {
  Parts bad;
  // The w:name element is left open, so the closing w:style tag does not match and the part is not
  // well-formed. Only the two ends of the message are checked; the wording between them belongs to
  // the XML parser.
  bad.styles = "<w:style w:type=\"paragraph\" w:styleId=\"A\"><w:name w:val=\"x\"></w:style>";
  auto failed = try_load(docx_bytes(p(r("x")), bad));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, wordlet::MarkdownConvertError::Kind::Oxml);
  EXPECT_TRUE(failed.error().message().starts_with("XML error: ")) << failed.error().message();
  EXPECT_TRUE(failed.error().message().ends_with(" (in part /word/styles.xml)")) << failed.error().message();

  Parts missing;
  // Both relationships name entries that are not in the archive. Unlike the malformed part above,
  // that is no error: styles fall back to the defaults, which is why Normal is found, and
  // numbering stays nullopt.
  missing.rels = {{"rS", "styles", "nowhere.xml", std::nullopt}, {"rN", "numbering", "gone.xml", std::nullopt}};
  const DocxDocument doc = load(p(r("x")), missing);
  EXPECT_NE(doc.styles.find_style("Normal"), nullptr);
  EXPECT_FALSE(doc.numbering.has_value());
}

TEST(DocxLoading, NotesParts) {
  const std::string notes = "<w:footnote w:id=\"1\">" + p(r("first")) + "</w:footnote>";
  Parts two;
  // Two relationships of the same type: the later one decides. Each part holds one note whose id
  // tells them apart, so finding id 2 alone shows that the parts are neither merged nor read first
  // come, first served. The first part is no fallback either when the second is missing.
  two.rels = {{"rF1", "footnotes", "f1.xml", std::nullopt}, {"rF2", "footnotes", "f2.xml", std::nullopt}};
  // The w prefix is bound here to a URI other than the WordprocessingML namespace, and the note is
  // still expected to be read.
  const auto part = [](const std::string& id) {
    return "<w:footnotes xmlns:w=\"x\"><w:footnote w:id=\"" + id + "\"><w:p/></w:footnote></w:footnotes>";
  };
  two.entries = {{"word/f1.xml", part("1")}, {"word/f2.xml", part("2")}};
  const DocxDocument both = load(p(r("x")), two);
  ASSERT_TRUE(both.footnotes.has_value());
  ASSERT_EQ(both.footnotes->size(), 1u);
  EXPECT_EQ(both.footnotes->at(0).id, 2);

  two.entries.pop_back();  // the second part is missing: no footnotes at all
  EXPECT_FALSE(load(p(r("x")), two).footnotes.has_value());
}

TEST(DocxLoading, HyperlinkTargets) {
  Parts parts;
  // docx_bytes writes targets into the XML as they stand, so entities are spelled out here. For
  // the repeated rA the later target wins, and "?q=a&amp;b&#61;2&lt;" is decoded to "?q=a&b=2<".
  // The mode must be exactly "External": rB in lower case and rC without a mode give no link. In
  // rD the "&bogus" that forms no entity is kept literally.
  parts.rels = {{"rA", "hyperlink", "https://old.example/", "External"},
                {"rA", "hyperlink", "https://x.example/?q=a&amp;b&#61;2&lt;", "External"},
                {"rB", "hyperlink", "https://lower.example/", "external"},
                {"rC", "hyperlink", "https://none.example/", std::nullopt},
                {"rD", "hyperlink", "https://x.example/&bogus", "External"}};
  const DocxDocument doc = load(p(r("x")), parts);
  EXPECT_EQ(doc.hyperlinks, (std::map<std::string, std::string>{{"rA", "https://x.example/?q=a&b=2<"},
                                                                {"rD", "https://x.example/&bogus"}}));
}

TEST(DocxLoading, ImageAssets) {
  Parts parts;
  // The relationships cover the ways a target can go: r3 is marked External but its entry exists,
  // so it counts; r7 repeats the target of r1 and gives a second asset under its own id; r9 has no
  // entry and is dropped. r8 climbs out of word/ and gives no asset, although media/a.png exists
  // at the archive root with the bytes "root".
  parts.rels = {{"r1", "image", "media/a.PNG", std::nullopt},  {"r2", "image", "media/b.Jpg", std::nullopt},
                {"r3", "image", "media/c.jpeg", "External"},   {"r4", "image", "media/d.emf", std::nullopt},
                {"r5", "image", "media/plain", std::nullopt},  {"r6", "image", "media.old/image", std::nullopt},
                {"r7", "image", "media/a.PNG", std::nullopt},  {"r8", "image", "../media/a.png", std::nullopt},
                {"r9", "image", "media/none.png", std::nullopt}};
  parts.entries = {{"word/media/a.PNG", "A"},     {"word/media/b.Jpg", "B"},     {"word/media/c.jpeg", "C"},
                   {"word/media/d.emf", "D"},     {"word/media/plain", "P"},     {"word/media.old/image", "O"},
                   {"media/a.png", "root"}};
  const DocxDocument doc = load(p(r("x")), parts);
  // The fields are the relationship id, the file name without its folder, the content type and the
  // bytes. For r6 the dot sits in the folder name "media.old", so the file "image" has no
  // extension and gets the general type.
  const std::vector<ImageAsset> expected = {
      {"r1", "a.PNG", "image/png", "A"},        {"r2", "b.Jpg", "image/jpeg", "B"},
      {"r3", "c.jpeg", "image/jpeg", "C"},      {"r4", "d.emf", "application/octet-stream", "D"},
      {"r5", "plain", "application/octet-stream", "P"}, {"r6", "image", "application/octet-stream", "O"},
      {"r7", "a.PNG", "image/png", "A"}};
  EXPECT_EQ(doc.images, expected);
  // The extension is matched without regard to case, and a name ending in a bare dot has an empty
  // extension, which falls back to the general type like an unknown one.
  EXPECT_EQ(image_content_type("x.TIF"), "image/tiff");
  EXPECT_EQ(image_content_type("x.svg"), "image/svg+xml");
  EXPECT_EQ(image_content_type("x.gif"), "image/gif");
  EXPECT_EQ(image_content_type("x.bmp"), "image/bmp");
  EXPECT_EQ(image_content_type("x."), "application/octet-stream");
}

TEST(DocxConversion, ImageNotices) {
  Parts parts;
  parts.rels = {{"r1", "image", "media/1.png", std::nullopt}, {"r2", "image", "media/2.png", std::nullopt},
                {"r3", "image", "media/3.png", std::nullopt}};
  parts.entries = {{"word/media/1.png", "1"}, {"word/media/2.png", "2"}, {"word/media/3.png", "3"}};
  const DocxDocument doc = load(p(r("x")), parts);
  // One setting of the two options and whether the images_not_emitted notice is expected. It needs
  // the first option on and the second, which emits images, off; the other two settings tested
  // here stay silent.
  struct Case {
    DocxMarkdownOptions options;
    bool notice;
  };
  for (const Case& c : {Case{{true, false}, true}, Case{{true, true}, false}, Case{{false, false}, false}}) {
    const MarkdownConversion out = convert_docx_to_markdown(doc, c.options);
    // The assets are handed back under each of these settings; the options change the notice, not
    // the list of images.
    EXPECT_EQ(out.images.size(), 3u);
    // This has to stop the test rather than merely record a failure, since back() on an empty
    // vector is undefined. The heuristics notice is what keeps the list from being empty when no
    // image notice is due.
    ASSERT_FALSE(out.warnings.empty());
    EXPECT_EQ(out.warnings.back().code == "images_not_emitted", c.notice);
    if (c.notice) {
      EXPECT_EQ(out.warnings.back().message, "3 image asset(s) were extracted from the DOCX package");
    }
  }
  // The options are those that produced the notice above, but the package holds no images, so
  // there is nothing to report.
  EXPECT_EQ(codes(convert_docx_to_markdown(load(p(r("x"))), {true, false}).warnings),
            std::vector<std::string>{"heuristics_applied"});
}

TEST(DocxConversion, NoticeOrder) {
  Parts parts;
  parts.rels = {{"r1", "image", "media/1.png", std::nullopt}};
  parts.entries = {{"word/media/1.png", "1"}};
  // The order of the codes follows the order of the work: the skipped table of contents is found
  // while walking the body, the heuristics run on the finished blocks, and the image notice comes
  // last. The previous test relies on that when it looks at back().
  const MarkdownConversion out = convert_docx_to_markdown(load(styled("TOC1", r("x")), parts), {true, false});
  EXPECT_EQ(codes(out.warnings), (std::vector<std::string>{"toc_skipped", "heuristics_applied", "images_not_emitted"}));
  // An empty body still counts as a successful conversion: the Markdown is empty, yet the
  // heuristics notice is present, because it reports that the pass ran and not that it changed
  // something.
  const MarkdownConversion empty = convert_docx_to_markdown(load(""), {});
  EXPECT_EQ(empty.markdown, "");
  EXPECT_EQ(empty.warnings, (std::vector<ConversionWarning>{
                                {"heuristics_applied", "Applied readability heuristics for Markdown normalization", 0}}));
}

TEST(ReadabilityHeuristics, CollapseBlankParagraphsAndDropEmptyImages) {
  const MdBlock blank = MdBlock::Paragraph{{}};
  const MdBlock heading = MdBlock::Heading{{text("H")}, 1};
  const MdBlock body = MdBlock::Paragraph{{text("t")}};
  MdDocument doc;
  // Each run of blank paragraphs shrinks to one, also at the start of the document. The two before
  // the heading become one and the three after it become one, so seven blocks end as four.
  doc.blocks = {blank, blank, heading, blank, blank, blank, body};
  apply_readability_heuristics(doc);
  EXPECT_EQ(doc.blocks, (std::vector<MdBlock>{blank, heading, blank, body}));
  EXPECT_EQ(codes(doc.warnings), std::vector<std::string>{"heuristics_applied"});

  // The block is placed twice in a row, so one block left means it was taken for blank and two
  // mean it was taken for content.
  struct Case {
    std::string name;
    MdBlock block;
    bool blank;
  };
  // Blank means a paragraph made of nothing but line breaks and whitespace text, Unicode spaces
  // included. Emphasis, links and images count as content even when there is nothing in them, and
  // a list item is kept even without inlines, since dropping one would change the list.
  const std::vector<Case> cases = {
      {"line break", MdBlock::Paragraph{{MdInline::LineBreak{}}}, true},
      {"spaces and tabs", MdBlock::Paragraph{{text(" \t\xE2\x80\x83")}}, true},
      {"empty emphasis", MdBlock::Paragraph{{MdInline::Emphasis{{}}}}, false},
      {"empty link", MdBlock::Paragraph{{MdInline::Link{"", {}}}}, false},
      {"image", MdBlock::Paragraph{{MdInline::Image{{"", "", std::nullopt, true}}}}, false},
      {"blank list item", MdBlock::ListItem{{}, 0, false}, false},
  };
  for (const auto& c : cases) {
    MdDocument d;
    d.blocks = {c.block, c.block};
    apply_readability_heuristics(d);
    EXPECT_EQ(d.blocks.size(), c.blank ? 1u : 2u) << c.name;
  }

  // An image block goes when both source and alt text are empty. A title alone does not save the
  // first one, while the alt text saves the second; the third is a default-made image and goes as
  // well.
  std::vector<MdBlock> images = {MdBlock::Image{{"", "", "title", false}}, MdBlock::Image{{"", "alt", std::nullopt, true}},
                                 MdBlock::Image{MdImage{}}};
  remove_empty_image_blocks(images);
  EXPECT_EQ(images, (std::vector<MdBlock>{MdBlock::Image{{"", "alt", std::nullopt, true}}}));
}

// UTF-8 text of characters below U+0800 as UTF-16, little- or big-endian.
std::string utf16(std::string_view utf8, bool little_endian) {
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    // The cast matters because char may be signed: a byte such as 0xC3 would then be negative and
    // pass the b < 0x80 test as if it were ASCII.
    const auto b = static_cast<unsigned char>(utf8[i]);
    // A two-byte sequence gives five bits from the lead byte and six from the next, which ++i
    // consumes. For C3 A9 that is 0x03 << 6 = 0xC0, combined with 0x29 to 0xE9. A three-byte
    // sequence would be cut wrongly, hence the limit stated above.
    const unsigned unit = b < 0x80 ? b : ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3Fu);
    const char low = static_cast<char>(unit & 0xFF), high = static_cast<char>(unit >> 8);
    out += little_endian ? low : high;
    out += little_endian ? high : low;
  }
  return out;
}

TEST(DocxConversion, PartsInUtf16AreRead) {
  const std::string doc = wordlet_test::document_xml(p(r("Caf\xC3\xA9 ") + r("cr\xC3\xA8me", "<w:b/>")));
  struct Case {
    std::string name;
    std::string document;
    std::string package_rels;
  };
  const std::string le_bom = "\xFF\xFE", be_bom = "\xFE\xFF";
  // The cases with a mark leave the relationships in UTF-8, so one package mixes encodings and
  // each part has to be judged by itself. The archives are put together with make_zip because the
  // relationships need encoding too.
  const std::vector<Case> cases = {
      {"little-endian with a byte-order mark", le_bom + utf16(doc, true), wordlet_test::kPackageRels},
      {"big-endian with a byte-order mark", be_bom + utf16(doc, false), wordlet_test::kPackageRels},
      // Without a mark, told by the declaration's first characters; the relationships too.
      {"little-endian without a mark", utf16(doc, true), utf16(wordlet_test::kPackageRels, true)},
      {"big-endian without a mark", utf16(doc, false), utf16(wordlet_test::kPackageRels, false)},
  };
  for (const auto& c : cases) {
    const std::string bytes = wordlet_test::make_zip({{"[Content_Types].xml", wordlet_test::kContentTypes},
                                                      {"_rels/.rels", c.package_rels},
                                                      {"word/document.xml", c.document}});
    auto loaded = try_load(bytes);
    ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.error().message();
    EXPECT_EQ(convert_docx_to_markdown(*loaded, {}).markdown, "Caf\xC3\xA9 **cr\xC3\xA8me**\n\n") << c.name;
  }
  // Without a mark or a declaration a part is UTF-8, as XML says; one in UTF-16 all the same is
  // refused, and the refusal shows none of its NUL bytes.
  const std::string bare = doc.substr(doc.find("?>") + 2);
  for (const bool little_endian : {true, false}) {
    // In UTF-16 each ASCII character carries a zero byte, so "<" becomes 3C 00 in little-endian
    // order. Quoting the offending input in the message would bring those bytes along.
    auto refused = try_load(wordlet_test::minimal_docx(utf16(bare, little_endian)));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message().find('\0'), std::string::npos) << refused.error().message();
  }
}

// In UTF-8 the byte E9 opens a three-byte sequence, but a space follows it. Just that byte is
// replaced: the space, the rest of the run and the next paragraph must come through unchanged.
TEST(DocxConversion, TextThatIsNotUtf8KeepsItsRun) {
  // One Latin-1 byte: the run stays, the byte becomes U+FFFD.
  EXPECT_EQ(markdown(p(r("Caf\xE9 au lait")) + p(r("next"))), "Caf\xEF\xBF\xBD au lait\n\nnext\n\n");
}

TEST(DocxConversion, WholeDocument) {
  Parts parts;
  parts.styles = R"(<w:style w:type="paragraph" w:styleId="Heading1"><w:name w:val="heading 1"/></w:style>)";
  parts.footnotes = "<w:footnote w:id=\"1\">" + p(r("A note.")) + "</w:footnote>";
  parts.rels = {{"rL", "hyperlink", "https://example.org/a?b=1&amp;c=2", "External"}};
  // The two empty paragraphs and the one holding a page break leave no trace in the expected text.
  // The footnote with id 1 gets the label fn1, and its definition moves behind the body. The
  // "&amp;" of the link target comes out as a plain "&".
  const std::string body = styled("Heading1", r("Title")) + p("") + p("") +
                           p(r("Plain ") + r("bold", "<w:b/>") + r(" and ") +
                             "<w:hyperlink r:id=\"rL\">" + r("a link") + "</w:hyperlink>" +
                             "<w:r><w:footnoteReference w:id=\"1\"/></w:r>") +
                           p("<w:r><w:br w:type=\"page\"/></w:r>") + p(r("End."));
  EXPECT_EQ(markdown(body, parts),
            "# Title\n\nPlain **bold** and [a link](https://example.org/a?b=1&c=2)[^fn1]\n\nEnd.\n\n"
            "[^fn1]: A note.\n");
}

TEST(DocxConversion, WrappedContentStandsInPlace) {
  struct Case {
    std::string name;
    std::string body;
    std::string markdown;
  };
  // Properties of a content control, not content: neither the alias "Field" nor the placeholder
  // flag may reach the output or suppress the text beside it.
  const std::string sdt_pr = "<w:sdtPr><w:alias w:val=\"Field\"/><w:showingPlcHdr/></w:sdtPr>";
  // Wrappers are expected to vanish while their content keeps its place. Inserted and moved-in
  // text counts, deleted and moved-away text does not. Unwrapping must leave run spacing alone:
  // "This is", " very " and "good" join to "This is very good". The last case shows that the
  // table-of-contents rule still applies to a paragraph that was wrapped.
  const std::vector<Case> cases = {
      {"block content control",
       "<w:sdt>" + sdt_pr + "<w:sdtContent>" + p(r("first")) + p(r("second")) + "</w:sdtContent></w:sdt>",
       "first\n\nsecond\n\n"},
      {"inline content control", p(r("a ") + "<w:sdt>" + sdt_pr + "<w:sdtContent>" + r("b") + "</w:sdtContent></w:sdt>" + r(" c")),
       "a b c\n\n"},
      {"insertion keeps its spaces", p(r("This is") + "<w:ins w:id=\"1\" w:author=\"A\">" + r(" very ") + "</w:ins>" + r("good")),
       "This is very good\n\n"},
      {"deletion stays out",
       p(r("keep ") + "<w:del w:id=\"2\" w:author=\"A\"><w:r><w:delText>gone </w:delText></w:r></w:del>" + r("this")),
       "keep this\n\n"},
      {"moves", p("<w:moveFrom><w:r><w:t>old</w:t></w:r></w:moveFrom><w:moveTo>" + r("new") + "</w:moveTo>"), "new\n\n"},
      {"smart tag", p(r("at ") + "<w:smartTag w:element=\"place\"><w:smartTagPr/>" + r("Home") + "</w:smartTag>"),
       "at Home\n\n"},
      {"bold insertion inside a hyperlink", p("<w:hyperlink w:anchor=\"x\"><w:ins>" + r("in", "<w:b/>") + "</w:ins></w:hyperlink>"),
       "[**in**](#x)\n\n"},
      {"content control around a cell",
       "<w:tbl><w:tr><w:sdt><w:sdtContent><w:tc>" + p(r("cell")) + "</w:tc></w:sdtContent></w:sdt></w:tr></w:tbl>",
       "| cell |\n| --- |\n\n"},
      {"content control in a cell",
       "<w:tbl><w:tr><w:tc><w:sdt><w:sdtContent>" + p(r("inner")) + "</w:sdtContent></w:sdt></w:tc></w:tr></w:tbl>",
       "| inner |\n| --- |\n\n"},
      {"table of contents in a content control",
       "<w:sdt><w:sdtContent>" + styled("TOC1", r("entry")) + "</w:sdtContent></w:sdt>" + p(r("body")), "body\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(markdown(c.body), c.markdown) << c.name;

  Parts parts;
  // The same unwrapping has to happen in the notes part, not just in the main document.
  parts.footnotes = "<w:footnote w:id=\"1\"><w:p><w:ins>" + r("noted") + "</w:ins></w:p></w:footnote>";
  EXPECT_EQ(markdown(p("<w:r><w:footnoteReference w:id=\"1\"/></w:r>"), parts), "[^fn1]\n\n[^fn1]: noted\n");
}

// A keyword the format does not know stops the load instead of being replaced by a default. The
// message carries the keyword, its simple type and the part, and the second package shows that a
// style no text uses is checked too.
TEST(DocxConversion, KeywordsOutsideTheFormatFailNamingPartAndKeyword) {
  auto doc = try_load(docx_bytes(p(r("x"), "<w:pBdr><w:top w:val=\"dashBigGap\" w:sz=\"4\"/></w:pBdr>")));
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().message(), "invalid value: invalid ST_Border: dashBigGap (in part /word/document.xml)");

  Parts parts;
  parts.styles = R"(<w:style w:type="character" w:styleId="U"><w:rPr><w:u w:val="wavyTriple"/></w:rPr></w:style>)";
  auto styles = try_load(docx_bytes(p(r("x")), parts));
  ASSERT_FALSE(styles.ok());
  EXPECT_EQ(styles.error().message(), "invalid value: invalid ST_Underline: wavyTriple (in part /word/styles.xml)");

  // Inside a tracked insertion the same keyword fails the same way: the text stands in place.
  auto inserted = try_load(docx_bytes(p("<w:ins>" + r("x", "<w:u w:val=\"wavyTriple\"/>") + "</w:ins>")));
  ASSERT_FALSE(inserted.ok());
  EXPECT_EQ(inserted.error().part, "/word/document.xml");

  // Keywords of the format that the model has no value of its own for read as the nearest one.
  EXPECT_EQ(markdown(p(r("small gaps", "<w:u w:val=\"wavyHeavy\"/>"),
                       "<w:jc w:val=\"thaiDistribute\"/><w:pBdr><w:top w:val=\"dashSmallGap\" w:sz=\"4\"/>"
                       "<w:bottom w:val=\"apples\" w:sz=\"10\"/></w:pBdr>")),
            "small gaps\n\n");
}

}  // namespace
}  // namespace wordlet_md
