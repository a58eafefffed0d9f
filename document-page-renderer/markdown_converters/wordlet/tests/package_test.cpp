// Opening packages: hand-written archives for every fault and edge of the package reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "document-page-renderer/markdown_converters/wordlet/opc.h"
#include "document-page-renderer/markdown_converters/wordlet/tests/test_support.h"
#include "platform/zip/reader.h"

namespace wordlet_opc {
namespace {

using wordlet_test::Entry;
using wordlet_test::kContentTypes;
using wordlet_test::kPackageRels;
using wordlet_test::make_zip;

// The main part's content is compared as plain text and not parsed in these tests, so an empty
// element is enough.
const std::string kDoc = "<w:document/>";

// Inserts the inner text as it is, without escaping, so a case can hand the parser repeated
// attributes, a stray end tag or a byte that is not UTF-8.
std::string rels_with(const std::string& inner) {
  return "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" + inner +
         "</Relationships>";
}

// One archive carries both the normal layout and the naming edge cases: a directory entry, an
// upper-case RELS suffix and a backslash in a name.
TEST(Package, OpensPartsRelationshipsAndContentTypes) {
  // The ids mix plain numbers, a foreign prefix and a plus sign to exercise next_id, and the type
  // t/styles occurs twice to show which match a lookup returns.
  const std::string doc_rels = rels_with(
      R"(<Relationship Id="rId3" Type="t/styles" Target="styles.xml"/>)"
      R"(<Relationship Id="rId10" Type="t/hyperlink" Target="https://example.org/?a=1&amp;b=2" TargetMode="External"/>)"
      R"(<Relationship Id="image5" Type="t/image" Target="media/image1.png"/>)"
      R"(<Relationship Id="rId+7" Type="t/styles" Target="second.xml"/>)");
  auto pkg = Package::from_bytes(make_zip({{"[Content_Types].xml", kContentTypes},
                                           {"_rels/.rels", kPackageRels},
                                           {"word/", ""},
                                           {"word/document.xml", kDoc},
                                           {"word/_rels/document.xml.rels", doc_rels},
                                           {"word/styles.xml", "<w:styles/>"},
                                           {"word/styles.RELS", "plain part"},
                                           {"word\\back.xml", "b"}}));
  ASSERT_TRUE(pkg.ok()) << pkg.error().message();
  // Eight entries leave four parts. The content types, the two .rels files and the directory entry
  // are taken out; document.xml, styles.xml, styles.RELS and the backslash name remain.
  EXPECT_EQ(pkg->parts.size(), 4u);
  EXPECT_EQ(pkg->get_part("/word/document.xml").value(), kDoc);
  // Part names carry a leading slash that the zip entry names lack, and the lookup is exact, so a
  // missing slash or a different letter case finds nothing.
  EXPECT_FALSE(pkg->get_part("word/document.xml"));
  EXPECT_FALSE(pkg->get_part("/word/Document.xml"));
  EXPECT_FALSE(pkg->get_part("/word/"));
  // The .rels suffix is matched by case. This entry is therefore an ordinary part, and its text,
  // which is no relationship XML, does not fail the package.
  EXPECT_TRUE(pkg->get_part("/word/styles.RELS"));
  // A backslash stays part of the name and is not turned into a separator, which is why the same
  // name with a slash is absent below.
  EXPECT_TRUE(pkg->get_part("/word\\back.xml"));
  EXPECT_FALSE(pkg->get_part("/word/back.xml"));
  EXPECT_FALSE(pkg->get_part("/[Content_Types].xml"));
  EXPECT_EQ(pkg->content_types.defaults.at("xml"), "application/xml");
  EXPECT_EQ(pkg->content_types.overrides.count("/word/document.xml"), 1u);

  EXPECT_EQ(pkg->main_document_part().value(), "/word/document.xml");
  EXPECT_EQ(pkg->part_relationships.count("/"), 0u);  // the package's own relationships stay apart
  const Relationships* rels = pkg->get_part_relationships("/word/document.xml");
  ASSERT_NE(rels, nullptr);
  ASSERT_EQ(rels->items.size(), 4u);
  // The next id is one above the highest number that follows rId. Here the numbers are 3, 10 and
  // +7, image5 does not count, and 10 + 1 gives 11.
  EXPECT_EQ(rels->next_id, 11u);
  // Two relationships share this type, and the first in file order is returned, so second.xml is
  // not seen.
  EXPECT_EQ(rels->get_by_type("t/styles")->target, "styles.xml");
  // Attribute values keep their XML escapes: the ampersand entity comes back as written, and a
  // caller that needs the real address has to decode it.
  EXPECT_EQ(rels->items[1].target, "https://example.org/?a=1&amp;b=2");
  EXPECT_EQ(rels->items[1].target_mode, "External");
  EXPECT_FALSE(rels->items[0].target_mode);
  EXPECT_EQ(rels->get_by_type("t/nothing"), nullptr);
  // A relative target is joined to the folder of its source part, which yields the slash-led name
  // that get_part expects.
  const auto styles = resolve_part_target("/word/document.xml", rels->get_by_type("t/styles")->target);
  EXPECT_EQ(pkg->get_part(styles).value(), "<w:styles/>");
}

// The content is valid in each archive and just the entry name is wrong: other letter case, an
// extra leading slash, or another part altogether. The lookup of this entry tolerates none of
// them.
TEST(Package, MissingOrMisnamedContentTypesIsPartNotFound) {
  for (const auto& name : {"[content_types].xml", "/[Content_Types].xml", "word/document.xml"}) {
    auto pkg = Package::from_bytes(make_zip({{name, kContentTypes}}));
    ASSERT_FALSE(pkg.ok()) << name;
    EXPECT_EQ(pkg.error().message(), "part not found: [Content_Types].xml");
    EXPECT_EQ(pkg.error().debug(), "PartNotFound(\"[Content_Types].xml\")");
    // The two outer error types wrap the same fault differently: DocumentError puts a prefix
    // before the message, while MarkdownConvertError passes it through unchanged.
    EXPECT_EQ(wordlet::DocumentError::from(pkg.error()).message(),
              "OPC package error: part not found: [Content_Types].xml");
    EXPECT_EQ(wordlet::MarkdownConvertError::from(pkg.error()).message(), "part not found: [Content_Types].xml");
  }
  // An archive with no entries gets past the zip stage and fails for want of its content types,
  // unlike an empty byte string, which is a Zip error.
  auto empty = Package::from_bytes(make_zip({}));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind, OpcError::Kind::PartNotFound);
}

// A package without _rels/.rels still opens, with an empty relationship list whose next id starts
// at 1. The main document is found through relationships alone, so word/document.xml being present
// does not help.
TEST(Package, WithoutPackageRelationshipsHasNoMainDocument) {
  auto pkg = Package::from_bytes(make_zip({{"[Content_Types].xml", kContentTypes}, {"word/document.xml", kDoc}}));
  ASSERT_TRUE(pkg.ok());
  EXPECT_TRUE(pkg->package_relationships.items.empty());
  EXPECT_EQ(pkg->package_relationships.next_id, 1u);
  EXPECT_FALSE(pkg->main_document_part());
  EXPECT_EQ(wordlet::DocumentError::no_document_part().message(), "document has no main document part");
  EXPECT_EQ(wordlet::MarkdownConvertError::no_document_part().message(), "DOCX package has no main document part");
}

TEST(Package, MainDocumentPartTakesFirstTransitionalRelationship) {
  const std::string strict = "http://purl.oclc.org/ooxml/officeDocument/relationships/officeDocument";
  // The archives built here hold no document part at all. main_document_part only resolves a name,
  // so a result does not prove that the part exists.
  auto open_with = [](const std::string& rels) {
    return Package::from_bytes(make_zip({{"[Content_Types].xml", kContentTypes}, {"_rels/.rels", rels}}));
  };
  // Both relationships have the matching type, so the order in the file decides: /first.xml is
  // returned, where the second would have given /second.xml.
  auto two = open_with(rels_with("<Relationship Id=\"a\" Type=\"" + std::string(kOfficeDocumentType) +
                                 "\" Target=\"/first.xml\"/><Relationship Id=\"b\" Type=\"" +
                                 std::string(kOfficeDocumentType) + "\" Target=\"second.xml\"/>"));
  EXPECT_EQ(two->main_document_part().value(), "/first.xml");
  // The type is compared as a whole string, so the strict form of the same relationship does not
  // count and no main part is reported.
  auto only_strict = open_with(rels_with("<Relationship Id=\"a\" Type=\"" + strict + "\" Target=\"d.xml\"/>"));
  EXPECT_FALSE(only_strict->main_document_part());
  auto empty_target =
      open_with(rels_with("<Relationship Id=\"a\" Type=\"" + std::string(kOfficeDocumentType) + "\" Target=\"\"/>"));
  // An empty target still counts as a match and resolves against the package root, which leaves
  // the bare slash.
  EXPECT_EQ(empty_target->main_document_part().value(), "/");
}

TEST(Package, LaterDuplicateEntryWins) {
  // libzip refuses to add a name twice, so the second name is patched after writing.
  std::string zip = make_zip(
      {{"[Content_Types].xml", kContentTypes}, {"word/dupA.xml", "first", true}, {"word/dupB.xml", "second", true}});
  // A zip stores an entry name in the local header and again in the central directory, so the loop
  // patches all occurrences. The new name has the same length, which keeps the archive's offsets
  // valid, and the search moves on because a patched name no longer matches.
  for (size_t at = zip.find("dupB"); at != std::string::npos; at = zip.find("dupB", at)) zip[at + 3] = 'A';
  auto pkg = Package::from_bytes(zip);
  ASSERT_TRUE(pkg.ok()) << pkg.error().message();
  // Entries are taken in archive order and a later one replaces the part already stored under that
  // name.
  EXPECT_EQ(pkg->get_part("/word/dupA.xml").value(), "second");
}

TEST(Package, DamagedArchivesFail) {
  auto not_zip = Package::from_bytes("this is not a zip archive");
  ASSERT_FALSE(not_zip.ok());
  EXPECT_EQ(not_zip.error().kind, OpcError::Kind::Zip);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the zip library's own wording open.
  EXPECT_EQ(not_zip.error().message().rfind("ZIP error: ", 0), 0u);
  // No bytes at all are no archive either, from memory or from a file.
  auto empty = Package::from_bytes("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind, OpcError::Kind::Zip);
  EXPECT_EQ(empty.error().message(), "ZIP error: Not a zip archive");
  // The process id in the file name keeps test runs that go on at the same time from sharing the
  // file.
  const auto empty_file = std::filesystem::temp_directory_path() / ("wordlet_empty_" + std::to_string(::getpid()) + ".docx");
  // Opening the stream creates the file, and closing it with nothing written leaves it at zero
  // bytes.
  std::ofstream(empty_file).close();
  auto opened = Package::open(empty_file);
  // Removal comes before the assertions, because a failed ASSERT returns from the test at once and
  // would leave the file behind.
  std::filesystem::remove(empty_file);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(), "ZIP error: Not a zip archive");

  // A stored entry whose data no longer matches its CRC-32, in a part nothing would read.
  std::string zip = make_zip({{"[Content_Types].xml", kContentTypes}, {"fonts/unused.bin", "CRCPAYLOAD", true}});
  // A stored entry is not compressed, so its payload can be found in the archive bytes and changed
  // there, while the recorded checksum still belongs to the old text.
  zip[zip.find("CRCPAYLOAD")] = 'X';
  auto crc = Package::from_bytes(zip);
  ASSERT_FALSE(crc.ok());
  // Opening reads the data of unused entries too, so the damage is reported here and not at a
  // later get_part. It counts as an I/O error, since the archive's structure is still intact.
  EXPECT_EQ(crc.error().message(), "I/O error: Invalid checksum");
  EXPECT_EQ(wordlet::DocumentError::from(crc.error()).message(), "OPC package error: I/O error: Invalid checksum");

  // Deflated data that no longer inflates.
  std::string deflated = make_zip({{"[Content_Types].xml", kContentTypes}, {"word/a.xml", std::string(5000, 'q')}});
  // The first match is the name in the entry's local header and 10 is the length of that name, so
  // data_at is the byte right after it. The central directory, which repeats the name, is left
  // untouched.
  const size_t data_at = deflated.find("word/a.xml") + 10;
  for (size_t i = data_at; i < data_at + 8; ++i) deflated[i] = static_cast<char>(0xFF);
  auto broken = Package::from_bytes(deflated);
  ASSERT_FALSE(broken.ok());
  // Just the kind is fixed here, with the message printed on failure. As with the checksum, a
  // fault in entry data is Io, while bytes that are no archive are Zip.
  EXPECT_EQ(broken.error().kind, OpcError::Kind::Io)
      << broken.error().message();

  // A path that cannot be opened is told apart from an existing but empty file, which gives a Zip
  // error above.
  auto missing_file = Package::open("/nonexistent/dir/file.docx");
  ASSERT_FALSE(missing_file.ok());
  EXPECT_EQ(missing_file.error().kind, OpcError::Kind::Io);
}

// The bad relationships belong to a custom XML part that nothing in the archive refers to. They
// are parsed on opening all the same, so a single malformed .rels file makes the whole package
// unusable.
TEST(Package, MalformedRelationshipsAnywhereFailTheWholePackage) {
  struct Case {
    std::string rels;
    // Attribute positions count from the first character of the tag name: Relationship takes 0 to
    // 11, the first Id starts at 13, and after nine characters and a space the second starts at
    // 23. The UTF-8 index counts within the attribute value, hence 0.
    const char* message;
  } cases[] = {
      {rels_with(R"(<Relationship Id="rId1" Type="t"/>)"), "invalid relationship XML"},
      {rels_with(R"(<Relationship Id="rId1" Id="rId2" Type="t" Target="x"/>)"),
       "XML attribute error: position 23: duplicated attribute, previous declaration at position 13"},
      {rels_with(R"(<Relationship Id="rId1" Type="t" Target="x"/></Oops>)"),
       "XML error: ill-formed document: expected `</Relationships>`, but `</Oops>` was found"},
      {rels_with("<Relationship Id=\"rId1\" Type=\"t\" Target=\"\xFF\"/>"),
       "UTF-8 error: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    auto pkg = Package::from_bytes(make_zip({{"[Content_Types].xml", kContentTypes},
                                             {"customXml/_rels/item1.xml.rels", c.rels},
                                             {"customXml/item1.xml", "<x/>"}}));
    ASSERT_FALSE(pkg.ok()) << c.message;
    EXPECT_EQ(pkg.error().message(), c.message);
  }
  // A kind without a payload prints as its bare name, whereas PartNotFound prints the part name in
  // brackets.
  EXPECT_EQ(OpcError::invalid_relationship().debug(), "InvalidRelationship");
}

TEST(Package, LimitsBoundEntriesAndUncompressedSize) {
  const std::string zip = make_zip(
      {{"[Content_Types].xml", kContentTypes}, {"a.bin", std::string(4096, 'a')}, {"b.bin", std::string(4096, 'b')}});
  PackageLimits few_entries;
  // The archive has three entries including the content types, so a limit of 2 is the largest one
  // that must refuse it.
  few_entries.max_entries = 2;
  auto entries = Package::from_bytes(zip, few_entries);
  ASSERT_FALSE(entries.ok());
  EXPECT_EQ(entries.error().message(), "ZIP error: archive has 3 entries, more than the limit of 2");
  PackageLimits small;
  // The limit lies between one part of 4096 bytes and the two together at 8192, so the running
  // total has to trip it and not a single part. Repeated letters compress well, so the archive's
  // own size would not reveal the excess.
  small.max_total_bytes = 6000;
  auto size = Package::from_bytes(zip, small);
  ASSERT_FALSE(size.ok());
  // The entry limit is reported as a ZIP error and the size limit as an I/O error, so code that
  // sorts faults by kind sees two different ones.
  EXPECT_EQ(size.error().message(), "I/O error: package holds more than 6000 bytes of uncompressed data");
  // The same bytes open under the default limits, which shows that the refusals above come from
  // the limits and not from the archive.
  EXPECT_TRUE(Package::from_bytes(zip).ok());
}

TEST(Package, OpensFromPathAndFromReader) {
  const auto dir = std::filesystem::temp_directory_path() / ("wordlet_pkg_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "a.docx";
  const std::string zip = wordlet_test::minimal_docx(kDoc);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before Package::open reads it.
  std::ofstream(path, std::ios::binary) << zip;
  auto from_path = Package::open(path);
  ASSERT_TRUE(from_path.ok());
  std::ifstream in(path, std::ios::binary);
  auto from_reader = Package::from_reader(in);
  ASSERT_TRUE(from_reader.ok());
  // Comparing the complete part collections shows that both ways of opening lead to the same names
  // and contents.
  EXPECT_EQ(from_path->parts, from_reader->parts);
  std::filesystem::remove_all(dir);
}

// A package as 7z writes it with each zip method it offers: every part reads back unchanged.
TEST(Package, OpensPackagesOfEveryZipMethod) {
  wordlet_test::TempDir dir("methods");
  std::string body;
  // Four hundred numbered paragraphs give the compressors a part of some length, repetitive but
  // not constant, so decoding has real work to do.
  for (int i = 0; i < 400; ++i) body += "<w:p><w:r><w:t>Paragraph " + std::to_string(i) + " of the body.</w:t></w:r></w:p>";
  const std::string doc = wordlet_test::document_xml(body);
  std::filesystem::create_directories(dir.path / "src/_rels");
  std::filesystem::create_directories(dir.path / "src/word");
  // The files are laid out on disk just as they must be named in the archive, because 7z takes
  // entry names from the relative paths.
  std::ofstream(dir.path / "src/[Content_Types].xml", std::ios::binary) << kContentTypes;
  std::ofstream(dir.path / "src/_rels/.rels", std::ios::binary) << kPackageRels;
  std::ofstream(dir.path / "src/word/document.xml", std::ios::binary) << doc;
  struct Case {
    const char* option;
    uint16_t method;
  };
  // The option is the name 7z takes on its command line, and the number is the method id that the
  // zip format records for it in the entry.
  for (const Case c : {Case{"Deflate", 8}, Case{"Deflate64", 9}, Case{"BZip2", 12}, Case{"LZMA", 14}, Case{"XZ", 95},
                       Case{"PPMd", 98}}) {
    SCOPED_TRACE(c.option);
    const auto docx = dir.path / (std::string(c.option) + ".docx");
    // Changing into src keeps that folder out of the entry names. The quotes around the content
    // types name stop the shell from reading its square brackets as a pattern.
    const std::string command = "cd '" + (dir.path / "src").string() + "' && 7z a -tzip -mm=" + c.option + " '" +
                                docx.string() + "' '[Content_Types].xml' _rels word >/dev/null 2>&1";
    // A missing 7z fails the test instead of skipping it, since a skip would leave the less common
    // methods unchecked without notice.
    ASSERT_EQ(std::system(command.c_str()), 0) << "7z (p7zip-full) is needed: " << command;
    std::ifstream in(docx, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The archive is first opened at the zip level to confirm which method was used; had 7z picked
    // another one, the round trip below would prove nothing about this one.
    auto archive = qel::zip::Reader::open_bytes(bytes);
    ASSERT_TRUE(archive.ok());
    // The flag guards against an empty check: if no entry had the document's name, the loop would
    // finish without comparing a method.
    bool checked = false;
    for (uint64_t i = 0; i < archive->entry_count(); ++i) {
      if (archive->entry(i)->name == "word/document.xml") {
        EXPECT_EQ(archive->entry(i)->method, c.method);
        checked = true;
      }
    }
    EXPECT_TRUE(checked);
    auto pkg = Package::open(docx);
    ASSERT_TRUE(pkg.ok()) << pkg.error().message();
    EXPECT_EQ(pkg->get_part("/word/document.xml").value(), doc);
    EXPECT_EQ(pkg->main_document_part(), "/word/document.xml");
  }
}

TEST(ContentTypes, ReadsOnlySelfClosingUnprefixedElements) {
  // The input packs the cases into one text: a leading byte order mark, keys that differ by case,
  // a repeated key, an element with a separate end tag and one with a prefix.
  auto ct = parse_content_types(
      "\xEF\xBB\xBF<Types><Default Extension=\"PNG\" ContentType=\"a\"/><Default Extension=\"png\" ContentType=\"b\"/>"
      "<Default Extension=\"png\" ContentType=\"c\"/><Default Extension=\"gif\" ContentType=\"g\"></Default>"
      "<x:Override PartName=\"/p\" ContentType=\"q\"/><Override PartName=\"word/a.xml\" ContentType=\"o\"/></Types>");
  ASSERT_TRUE(ct.ok());
  // Two defaults remain, PNG and png, because keys keep their case. The gif element has a separate
  // end tag and is passed over.
  EXPECT_EQ(ct->defaults.size(), 2u);
  EXPECT_EQ(ct->defaults.at("PNG"), "a");
  // The last of two equal extensions wins, so c replaces b.
  EXPECT_EQ(ct->defaults.at("png"), "c");
  EXPECT_EQ(ct->overrides.size(), 1u);
  // The part name is stored as written, with no leading slash added, and the prefixed Override is
  // not counted.
  EXPECT_EQ(ct->overrides.at("word/a.xml"), "o");
  // Empty input is accepted and not treated as a fault; an element that lacks a required
  // attribute, as below, is one.
  EXPECT_TRUE(parse_content_types("").ok());

  EXPECT_EQ(parse_content_types("<Types><Default Extension=\"png\"/></Types>").error().message(),
            "invalid content types XML");
  EXPECT_EQ(parse_content_types("<Types><Override ContentType=\"x\"/></Types>").error().debug(), "InvalidContentTypes");
  EXPECT_EQ(parse_content_types("<Default Extension=\"a\" Extension=\"b\" ContentType=\"c\"/>").error().kind,
            OpcError::Kind::XmlAttr);
}

TEST(Relationships, NextIdAndSourceNames) {
  struct Case {
    const char* ids;
    // The highest number counts, not the last: 3, 12 and 7 give 13. A minus sign, other letter
    // case or a number beyond 32 bits is ignored, leaving 1, while +5 is read as 5. After
    // 4294967295, the largest 32-bit value, the next id wraps to 0.
    uint32_t next;
  } cases[] = {
      {"rId3 rId10 image5 rId+7", 11},  {"rId rIdx", 1}, {"rId3 rId12 rId7", 13},
      {"rId-1 RID9 rId99999999999", 1}, {"rId+5", 6},    {"rId4294967295", 0},
  };
  for (const auto& c : cases) {
    std::string inner;
    std::string ids = c.ids;
    // Splits the list at spaces. The last id has no space after it, so its end is the string's
    // length, and start then passes that length and stops the loop.
    for (size_t start = 0; start < ids.size();) {
      size_t end = ids.find(' ', start);
      if (end == std::string::npos) end = ids.size();
      inner += "<Relationship Id=\"" + ids.substr(start, end - start) + "\" Type=\"t\" Target=\"x\"/>";
      start = end + 1;
    }
    auto rels = parse_relationships(rels_with(inner));
    ASSERT_TRUE(rels.ok());
    EXPECT_EQ(rels->next_id, c.next) << c.ids;
  }
  // The source name is found by dropping the _rels folder and the .rels ending and making sure of
  // one leading slash.
  EXPECT_EQ(relationships_source_part_name("word/_rels/document.xml.rels"), "/word/document.xml");
  EXPECT_EQ(relationships_source_part_name("word/_rels/header1.xml.rels"), "/word/header1.xml");
  EXPECT_EQ(relationships_source_part_name("/word/_rels/document.xml.rels"), "/word/document.xml");
  // The _rels folder is not required, and as the next case shows, it is also dropped when it
  // stands at the front of the path.
  EXPECT_EQ(relationships_source_part_name("word/document.xml.rels"), "/word/document.xml");
  EXPECT_EQ(relationships_source_part_name("_rels/word/document.xml.rels"), "/word/document.xml");
  // Repeated .rels endings are all removed, so a.rels.rels belongs to /word/a and not to
  // /word/a.rels.
  EXPECT_EQ(relationships_source_part_name("word/_rels/a.rels.rels"), "/word/a");
  EXPECT_EQ(relationships_source_part_name("custom.rels"), "/custom");
}

TEST(Relationships, TargetResolution) {
  struct Case {
    const char* source;
    const char* target;
    const char* result;
  } cases[] = {
      {"/word/document.xml", "styles.xml", "/word/styles.xml"},
      {"/word/document.xml", "media/image1.png", "/word/media/image1.png"},
      {"/word/document.xml", "/customXml/item1.xml", "/customXml/item1.xml"},
      {"/word/document.xml", "../customXml/item1.xml", "/word/../customXml/item1.xml"},
      {"document.xml", "styles.xml", "/styles.xml"},
      {"/word/document.xml", "", "/word/"},
  };
  // A relative target is appended to the source up to its last slash, and an absolute one is taken
  // as it is. Parent steps stay in the result uncollapsed, a source without a slash resolves at
  // the root, and an empty target gives just the folder.
  for (const auto& c : cases) EXPECT_EQ(resolve_part_target(c.source, c.target), c.result);
}

}  // namespace
}  // namespace wordlet_opc
