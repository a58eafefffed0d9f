// Formatting records read from identical markup are shared; sharing changes no value and no fault.
#include <gtest/gtest.h>

#include "document-page-renderer/markdown_converters/wordlet/document.h"
#include "document-page-renderer/markdown_converters/wordlet/tests/test_support.h"

namespace wordlet_oxml {
namespace {

// Moves the reader to just behind the start tag of the body and lets parse_body take over from
// there. Input that ends before such a tag gives an empty Body and no fault, while a fault on the
// way is passed on.
OxmlResult<Body> body_of(const std::string& xml, bool share) {
  // The scope sits in an optional outside the `if` so that it stays open until the function
  // returns, and so covers the whole of parse_body.
  std::optional<SharingScope> scope;
  if (share) scope.emplace();
  XmlReader reader(xml);
  while (true) {
    auto ev = next_event(reader);
    if (!ev.ok()) return qel::Err(std::move(ev).error());
    if (ev->is_eof()) return Body{};
    if (ev->is_start() && xml_name_matches(ev->name(), "body")) return parse_body(reader);
  }
}

// `rpr` is a complete rPr element or nothing. Both strings go in unescaped, so the text must
// already be valid XML.
std::string run(const std::string& rpr, const std::string& text) {
  return "<w:r>" + rpr + "<w:t>" + text + "</w:t></w:r>";
}

// kBold and kItalic have the same size and differ in one element, so telling them apart takes the
// whole markup.
const std::string kBold = "<w:rPr><w:b/><w:sz w:val=\"24\"/></w:rPr>";
const std::string kItalic = "<w:rPr><w:i/><w:sz w:val=\"24\"/></w:rPr>";
const std::string kPpr = "<w:pPr><w:jc w:val=\"center\"/><w:rPr><w:b/></w:rPr></w:pPr>";

// Reads each body twice, without and with a SharingScope, and expects the same outcome. Cells,
// rows and the table are doubled so that their property records repeat too, not just those of runs
// and paragraphs.
TEST(Sharing, ReadsTheSameValuesAndFaultsAsWithout) {
  const std::string cell = "<w:tc><w:tcPr><w:tcW w:w=\"100\" w:type=\"dxa\"/></w:tcPr><w:p>" + run(kBold, "c") + "</w:p></w:tc>";
  const std::string row = "<w:tr><w:trPr><w:cantSplit/></w:trPr>" + cell + cell + "</w:tr>";
  const std::string table = "<w:tbl><w:tblPr><w:tblW w:w=\"0\" w:type=\"auto\"/></w:tblPr>" + row + row + "</w:tbl>";
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"repeated and interleaved records",
       "<w:p>" + kPpr + run(kBold, "a") + run(kItalic, "b") + run(kBold, "c") + "</w:p><w:p>" + kPpr + run(kBold, "d") +
           "</w:p>" + table + table},
      {"a record holding a nested copy of its own element",
       "<w:p>" + run("<w:rPr><w:b/><w:rPrChange><w:rPr><w:i/></w:rPr></w:rPrChange></w:rPr>", "a") +
           run("<w:rPr><w:b/><w:rPrChange><w:rPr><w:i/></w:rPr></w:rPrChange></w:rPr>", "b") + "</w:p>"},
      {"a good record, then a faulty one", "<w:p>" + run(kBold, "a") + run("<w:rPr><w:sz w:val=\"big\"/></w:rPr>", "b") + "</w:p>"},
      {"a faulty record twice", "<w:p>" + run("<w:rPr><w:u w:val=\"zigzag\"/></w:rPr>", "a") +
                                    run("<w:rPr><w:u w:val=\"zigzag\"/></w:rPr>", "b") + "</w:p>"},
      {"a copy cut off by the end of the part", "<w:p>" + run(kBold, "a") + "<w:r><w:rPr><w:b/><w:sz w:val=\"24\"/>"},
      {"a copy with a mismatched end tag", "<w:p>" + run(kBold, "a") + "<w:r><w:rPr><w:b/><w:sz w:val=\"24\"/></w:pPr>"},
  };
  for (const auto& c : cases) {
    const std::string xml = wordlet_test::document_xml(c.body);
    auto plain = body_of(xml, false);
    auto shared = body_of(xml, true);
    // Both reads must agree on success first, since the branches below take value() or error()
    // from both.
    ASSERT_EQ(plain.ok(), shared.ok()) << c.name;
    if (plain.ok()) {
      EXPECT_EQ(plain.value(), shared.value()) << c.name;
    } else {
      // Compares the whole errors; the message is printed just to help find the case.
      EXPECT_EQ(plain.error(), shared.error()) << c.name << ": " << shared.error().message();
    }
  }
}

TEST(Sharing, IdenticalMarkupSharesOneRecordAndAChangeStaysWithItsHolder) {
  // The test opens no SharingScope, so the equal pointers below show that parse_document shares by
  // itself.
  auto doc = parse_document(wordlet_test::document_xml("<w:p>" + kPpr + run(kBold, "a") + run(kItalic, "b") + run(kBold, "c") +
                                                       "</w:p><w:p>" + kPpr + "</w:p>"));
  ASSERT_TRUE(doc.ok());
  const auto& blocks = doc->body.blocks;
  ASSERT_EQ(blocks.size(), 2u);
  const Paragraph& first = *blocks[0].paragraph();
  ASSERT_EQ(first.runs.size(), 3u);
  EXPECT_EQ(first.runs[0].properties.pointer(), first.runs[2].properties.pointer());
  EXPECT_NE(first.runs[0].properties.pointer(), first.runs[1].properties.pointer());
  // Sharing reaches across paragraphs: both were read from the same kPpr text.
  EXPECT_EQ(first.properties.pointer(), blocks[1].paragraph()->properties.pointer());
  EXPECT_EQ(first.runs[0].properties->bold, true);

  // The copied run starts out with the same record as first.runs[0]. mutate() must give the copy a
  // record of its own before the write, or runs 0 and 2 would lose their bold as well.
  wordlet_oxml::Run changed = first.runs[0];
  changed.properties.mutate().bold = false;
  EXPECT_EQ(first.runs[0].properties->bold, true);
  EXPECT_EQ(first.runs[2].properties->bold, true);
  EXPECT_EQ(changed.properties->bold, false);
  EXPECT_NE(changed, first.runs[0]);
  changed.properties.mutate().bold = true;
  EXPECT_EQ(changed, first.runs[0]);  // equal by value, though no longer shared
}

}  // namespace
}  // namespace wordlet_oxml
