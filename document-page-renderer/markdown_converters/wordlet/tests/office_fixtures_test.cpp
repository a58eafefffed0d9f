// Documents written by LibreOffice at test time. Every source is converted by a single soffice
// call for the whole suite, since starting LibreOffice is slow.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "document-page-renderer/markdown_converters/wordlet/tests/test_support.h"

namespace wordlet_oxml {
namespace {

using wordlet_test::all_paragraphs;

// Each piece ends in a space because the pieces are joined into one attribute list and report_fodt
// appends office:version straight after the last one.
const char* kNamespaces = R"(xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
                          R"(xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" )"
                          R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" )"
                          R"(xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" )"
                          R"(xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" )"
                          R"(xmlns:dc="http://purl.org/dc/elements/1.1/" )"
                          R"(xmlns:meta="urn:oasis:names:tc:opendocument:xmlns:meta:1.0" )";

// A4 with 2 cm margins, a header, a footer with the page number, a bold run, a footnote, a list,
// a table with a nested table and a landscape second section.
std::string report_fodt() {
  // The std::string is needed first, since two character pointers cannot be added. Texts, sizes
  // and nesting here are what the tests below look for, so a change has to be made in both places.
  // Each searched text should occur in one paragraph only, because the lookup stops at the first
  // match.
  return std::string(R"(<?xml version="1.0" encoding="UTF-8"?><office:document )") + kNamespaces +
         R"(office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.text">)"
         R"(<office:meta><dc:title>Office Fixture</dc:title><meta:initial-creator>Grace</meta:initial-creator></office:meta>)"
         R"(<office:automatic-styles>)"
         R"(<style:page-layout style:name="pm1"><style:page-layout-properties fo:page-width="21cm" fo:page-height="29.7cm" )"
         R"(fo:margin-top="2cm" fo:margin-bottom="2cm" fo:margin-left="2cm" fo:margin-right="2cm"/></style:page-layout>)"
         R"(<style:style style:name="T1" style:family="text"><style:text-properties fo:font-weight="bold"/></style:style>)"
         R"(<style:style style:name="P1" style:family="paragraph"><style:paragraph-properties fo:text-align="center"/></style:style>)"
         R"(</office:automatic-styles><office:master-styles><style:master-page style:name="Standard" style:page-layout-name="pm1">)"
         R"(<style:header><text:p>Header text</text:p></style:header>)"
         R"(<style:footer><text:p>Footer <text:page-number text:select-page="current">1</text:page-number></text:p></style:footer>)"
         R"(</style:master-page></office:master-styles><office:body><office:text>)"
         R"(<text:h text:outline-level="1">Office Heading</text:h>)"
         R"(<text:p text:style-name="P1">Plain <text:span text:style-name="T1">bold</text:span> text<text:note text:id="ftn1" )"
         R"(text:note-class="footnote"><text:note-citation>1</text:note-citation><text:note-body><text:p>Office note.</text:p>)"
         R"(</text:note-body></text:note></text:p>)"
         R"(<text:list><text:list-item><text:p>first item</text:p></text:list-item><text:list-item><text:p>second item</text:p>)"
         R"(</text:list-item></text:list>)"
         R"(<table:table table:name="Outer"><table:table-column table:number-columns-repeated="2"/><table:table-row>)"
         R"(<table:table-cell><text:p>c11</text:p></table:table-cell><table:table-cell><text:p>c12</text:p>)"
         R"(<table:table table:name="Inner"><table:table-column/><table:table-row><table:table-cell><text:p>inner cell</text:p>)"
         R"(</table:table-cell></table:table-row></table:table></table:table-cell></table:table-row></table:table>)"
         R"(</office:text></office:body></office:document>)";
}

// The conversion runs once for the suite and its results sit in static members, as gtest builds a
// new fixture object for each test. Setup writes the sources, converts them and loads each result
// into docs_ or its error into errors_. The tests then only read, so they can run in any order.
class OfficeFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaving dir_ null is the signal that SetUp reads as "not installed", so the tests are
    // skipped rather than failed.
    if (!wordlet_test::have_tool("soffice")) return;
    dir_ = new wordlet_test::TempDir("office");
    const std::map<std::string, std::string> sources{{"report.fodt", report_fodt()}};
    std::string files;
    for (const auto& [name, text] : sources) {
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // before soffice opens it.
      std::ofstream(dir_->path / name) << text;
      // Names are put into the shell line between single quotes, so a name must not contain one.
      files += " '" + name + "'";
    }
    // The cd makes the source names and the out directory relative to the temporary one. A profile
    // of its own keeps this run apart from a LibreOffice the user may have open, and the timeout
    // turns a hang into a failed command.
    const std::string cmd = "cd '" + dir_->path.string() + "' && timeout 180 soffice --headless --norestore " +
                            "-env:UserInstallation=file://" + (dir_->path / "profile").string() +
                            " --convert-to docx --outdir out" + files + " >/dev/null 2>&1";
    ran_ = std::system(cmd.c_str()) == 0;
    for (const auto& [name, text] : sources) {
      // The extension is swapped, so report.fodt is looked for as out/report.docx. The map key
      // stays the source name.
      const auto out = dir_->path / "out" / (name.substr(0, name.rfind('.')) + ".docx");
      auto loaded = wordlet_test::load_docx(out);
      if (loaded.ok())
        docs_[name] = std::move(loaded).value();
      else
        errors_[name] = loaded.error().message;
    }
  }
  static void TearDownTestSuite() {
    // These members are static and outlive the fixture objects, so they are released by hand once
    // the last test has run.
    docs_.clear();
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    // Skipping or failing in SetUp keeps the test body from running, so the bodies need not check
    // for LibreOffice themselves.
    if (!dir_) GTEST_SKIP() << "LibreOffice is not installed";
    ASSERT_TRUE(ran_) << "soffice failed";
  }
  const wordlet_test::LoadedDocx& doc(const std::string& name) {
    auto it = docs_.find(name);
    if (it == docs_.end()) ADD_FAILURE() << name << ": " << errors_[name];
    return it->second;
  }

  static inline wordlet_test::TempDir* dir_ = nullptr;
  static inline bool ran_ = false;
  static inline std::map<std::string, wordlet_test::LoadedDocx> docs_;
  static inline std::map<std::string, std::string> errors_;
};

// Matches on part of the text, so runs split by the converter or extra characters around the words
// do no harm. The result is null if nothing matches, which callers must check before use.
const Paragraph* find(const Body& body, std::string_view text) {
  for (const auto* p : all_paragraphs(body)) {
    if (p->text().find(text) != std::string::npos) return p;
  }
  return nullptr;
}

TEST_F(OfficeFixture, PageGeometryHeaderAndFooter) {
  if (!docs_.count("report.fodt")) return (void)doc("report.fodt");
  const auto& d = doc("report.fodt");
  const SectionProperties& s = d.document.body.section_properties.value();
  // Sizes are in twentieths of a point, 1440 to the inch: 21 cm / 2.54 * 1440 is 11905.5, written
  // as 11906, and 29.7 cm gives 16837.8, written as 16838.
  EXPECT_EQ(s.page_width, 11906);
  EXPECT_EQ(s.page_height, 16838);
  // 2 cm is 1133.9, and the tolerance allows for rounding on the way. The 0 makes a missing margin
  // fail the check instead of throwing.
  EXPECT_NEAR(s.margin_left.value_or(0), 1134, 2);
  ASSERT_FALSE(s.header_references.empty());
  ASSERT_FALSE(s.footer_references.empty());
  // Follows the whole chain from the section's relationship id to a target name to a part that is
  // really in the package.
  EXPECT_EQ(d.package.get_part(d.target_of(s.header_references[0].relationship_id)).has_value(), true);
  ASSERT_EQ(d.headers.size(), 1u);
  ASSERT_EQ(d.footers.size(), 1u);
  EXPECT_NE(d.headers[0].paragraphs.at(0).text().find("Header text"), std::string::npos);
  // Only part of the text is compared, because the footer also holds a page number.
  EXPECT_NE(d.footers[0].paragraphs.at(0).text().find("Footer"), std::string::npos);
  ASSERT_TRUE(d.core);
  EXPECT_EQ(d.core->title, "Office Fixture");
}

TEST_F(OfficeFixture, RunsNotesListsAndTables) {
  if (!docs_.count("report.fodt")) return (void)doc("report.fodt");
  const auto& d = doc("report.fodt");
  const Paragraph* heading = find(d.document.body, "Office Heading");
  ASSERT_NE(heading, nullptr);
  ASSERT_TRUE(heading->properties && heading->properties->style);
  // The style id is looked up rather than compared with a fixed name, so the test does not depend
  // on how LibreOffice names its heading style.
  const Style* style = d.styles.find_style(*heading->properties->style);
  ASSERT_NE(style, nullptr);
  EXPECT_EQ(style->style_type, StyleType::Paragraph);

  const Paragraph* plain = find(d.document.body, "Plain");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->properties->justification, Justification::Center);
  bool bold = false;
  std::optional<int32_t> note;
  for (const auto& r : plain->runs) {
    // Needs the bold span to arrive as a run of its own. Comparing the optional with true also
    // covers the unset case, which counts as not bold.
    if (r.text() == "bold") bold = r.properties && r.properties->bold == true;
    for (const auto& item : r.content) {
      if (const auto* ref = std::get_if<FootnoteReference>(&item)) note = ref->id;
    }
  }
  EXPECT_TRUE(bold);
  ASSERT_TRUE(note);
  // The id found in the run must lead to the note's text, which ties the body and the footnotes
  // part together.
  const Note* n = find_note(d.footnotes, *note);
  ASSERT_NE(n, nullptr);
  EXPECT_NE(n->paragraphs.at(0).text().find("Office note."), std::string::npos);

  const Paragraph* item = find(d.document.body, "first item");
  ASSERT_NE(item, nullptr);
  ASSERT_TRUE(d.numbering);
  ASSERT_TRUE(item->properties && item->properties->numbering_id);
  // A list paragraph holds only a numbering id, and this checks that the id leads on to a
  // definition in the numbering part.
  EXPECT_NE(d.numbering->abstract_numbering_for(*item->properties->numbering_id), nullptr);

  const Table* outer = nullptr;
  // Only top-level blocks are walked, so the nested table cannot be taken for the outer one.
  for (const auto& b : d.document.body.blocks) {
    if (b.table()) outer = b.table();
  }
  ASSERT_NE(outer, nullptr);
  ASSERT_EQ(outer->rows.size(), 1u);
  // An assertion rather than an expectation, since the second cell is indexed without a bounds
  // check below.
  ASSERT_EQ(outer->rows[0].cells.size(), 2u);
  EXPECT_EQ(outer->grid_columns.size(), 2u);
  const auto& second_cell = outer->rows[0].cells[1].content;
  const Table* inner = nullptr;
  // The cell starts with its own paragraph, c12, so the nested table has to be searched for among
  // the blocks.
  for (const auto& b : second_cell) {
    if (b.table()) inner = b.table();
  }
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->rows.at(0).cells.at(0).content.at(0).paragraph()->text(), "inner cell");
}

}  // namespace
}  // namespace wordlet_oxml
