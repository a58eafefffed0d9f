// The record budget of the part readers: parts whose few bytes of XML stand for many bytes of
// records are refused once what they build passes the budget, and the budget counts what the
// records really take (the allocator's own count while they live).
#include <gtest/gtest.h>
#include <malloc.h>

#include <functional>
#include <string>

#include "document-page-renderer/markdown_converters/wordlet/tests/test_support.h"
#include "document-page-renderer/markdown_converters/wordlet/wordlet.h"

namespace wordlet_oxml {
namespace {

constexpr const char* kW = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";

std::string times(const std::string& unit, size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

template <class F>
std::string numbered(size_t n, F unit) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit(i);
  return out;
}

std::string body(const std::string& inner) {
  return std::string("<w:document ") + kW + "><w:body>" + inner + "</w:body></w:document>";
}

struct Case {
  const char* name;
  std::string xml;
  // Reads the part and keeps its records alive while `measure` runs; the reader's status.
  std::function<OxmlStatus(std::string_view, const std::function<void()>& measure)> read;
};

template <class Parse>
auto reader_of(Parse parse) {
  return [parse](std::string_view xml, const std::function<void()>& measure) -> OxmlStatus {
    auto read = parse(xml);
    if (!read.ok()) return qel::Err(std::move(read).error());
    measure();
    return {};
  };
}

std::vector<Case> cases(size_t n) {
  const auto document = reader_of(parse_document);
  return {
      {"one-letter runs", body("<w:p>" + times("<w:r><w:t>a</w:t></w:r>", n) + "</w:p>"), document},
      {"empty paragraphs", body(times("<w:p/>", n)), document},
      {"paragraphs with a run", body(times("<w:p><w:r><w:t>ab</w:t></w:r></w:p>", n)), document},
      {"empty cells", body("<w:tbl><w:tr>" + times("<w:tc><w:p></w:p></w:tc>", n) + "</w:tr></w:tbl>"), document},
      {"distinct run properties",
       body("<w:p>" + numbered(n, [](size_t i) { return "<w:r><w:rPr><w:sz w:val=\"" + std::to_string(i) + "\"/></w:rPr></w:r>"; }) +
            "</w:p>"),
       document},
      {"styles",
       std::string("<w:styles ") + kW + ">" +
           numbered(n, [](size_t i) { return "<w:style w:styleId=\"s" + std::to_string(i) + "\"></w:style>"; }) +
           "</w:styles>",
       reader_of(parse_styles)},
      {"numbering levels",
       std::string("<w:numbering ") + kW + "><w:abstractNum w:abstractNumId=\"1\">" +
           times("<w:lvl w:ilvl=\"0\"></w:lvl>", n) + "</w:abstractNum></w:numbering>",
       reader_of(parse_numbering)},
      {"notes",
       std::string("<w:footnotes ") + kW + ">" +
           numbered(n, [](size_t i) { return "<w:footnote w:id=\"" + std::to_string(i + 1) + "\"><w:p></w:p></w:footnote>"; }) +
           "</w:footnotes>",
       reader_of(parse_notes)},
      {"header markup", std::string("<w:hdr ") + kW + ">" + times("<w:bookmarkStart w:id=\"1\" w:name=\"a\"/>", n) + "</w:hdr>",
       reader_of(parse_header_footer)},
  };
}

size_t allocated() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;  // small blocks and the ones given their own mapping
}

TEST(RecordBudget, EachKindOfCheapMarkupIsCountedAsTheRecordsItBuilds) {
  for (const Case& c : cases(20000)) {
    SCOPED_TRACE(c.name);
    RecordBudget budget;
    size_t before = 0, held = 0;
    {
      const RecordBudgetScope scope(budget);
      before = allocated();
      ASSERT_TRUE(c.read(c.xml, [&] { held = allocated() - before; }).ok());
    }
    // The records take many times their markup, and the budget counts them within a quarter.
    EXPECT_GT(held, c.xml.size()) << "markup of " << c.xml.size() << " bytes";
    EXPECT_GT(budget.used(), held * 3 / 4) << "held " << held;
    EXPECT_LT(budget.used(), held * 2) << "held " << held;
  }
}

TEST(RecordBudget, PartsPastTheBudgetAreRefusedAndACallerNamesThePart) {
  for (const Case& c : cases(20000)) {
    SCOPED_TRACE(c.name);
    RecordBudget small(c.xml.size());  // records never fit in the bytes of their markup
    const RecordBudgetScope scope(small, "/word/part.xml");
    const OxmlStatus read = c.read(c.xml, [] {});
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), "I/O error: the document's records would take more than " +
                                          std::to_string(c.xml.size()) + " bytes (in part /word/part.xml)");
    EXPECT_TRUE(small.refused());
  }
}

TEST(RecordBudget, PartsShareTheBudgetOfTheScopeTheirCallerKeeps) {
  const std::vector<Case> all = cases(2000);
  RecordBudget each_alone;
  {
    const RecordBudgetScope scope(each_alone);
    ASSERT_TRUE(all[0].read(all[0].xml, [] {}).ok());
  }
  // Room for the first part and a little more: the second part, read under the same scope, passes.
  RecordBudget shared(each_alone.used() + 1000);
  {
    const RecordBudgetScope scope(shared);
    ASSERT_TRUE(all[0].read(all[0].xml, [] {}).ok());
    EXPECT_EQ(shared.used(), each_alone.used());
    EXPECT_FALSE(all[5].read(all[5].xml, [] {}).ok());
  }
  // Without a scope of the caller's, every part has a budget of its own.
  EXPECT_TRUE(all[0].read(all[0].xml, [] {}).ok());
  EXPECT_TRUE(all[5].read(all[5].xml, [] {}).ok());
}

TEST(RecordBudget, AHeaderTablePastTheBudgetFailsTheRead) {
  // Enough cells that the cell list grows by a block larger than the captured markup.
  const std::string xml = std::string("<w:hdr ") + kW + "><w:tbl><w:tr>" + times("<w:tc><w:p></w:p></w:tc>", 17) +
                          "</w:tr></w:tbl></w:hdr>";
  RecordBudget roomy;
  {
    const RecordBudgetScope scope(roomy);
    auto read = parse_header_footer(xml);
    ASSERT_TRUE(read.ok());
    ASSERT_EQ(read->tables.size(), 1u);
    EXPECT_EQ(read->tables[0].table.rows.at(0).cells.size(), 17u);
  }
  // Under every smaller budget the read fails: it never gives the header without its table.
  for (uint64_t limit = 0; limit < roomy.used(); ++limit) {
    RecordBudget small(limit);
    const RecordBudgetScope scope(small, "/word/header1.xml");
    auto read = parse_header_footer(xml);
    ASSERT_FALSE(read.ok()) << "budget " << limit << " of " << roomy.used();
    ASSERT_EQ(read.error().message(), "I/O error: the document's records would take more than " +
                                          std::to_string(limit) + " bytes (in part /word/header1.xml)");
  }
}

TEST(RecordBudget, ElementsNestedTooDeeplyAreAnXmlError) {
  const std::string deep = times("<a>", kMaxElementDepth + 1) + times("</a>", kMaxElementDepth + 1);
  auto read = parse_document(deep);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), "XML error: ill-formed document: elements nested deeper than 10000 levels");
  const std::string fine = times("<a>", kMaxElementDepth) + times("</a>", kMaxElementDepth);
  EXPECT_TRUE(parse_document(fine).ok());
}

}  // namespace
}  // namespace wordlet_oxml
