// Tables: properties, grid, rows, cells, nesting and the nesting bound.
#include "document-page-renderer/markdown_converters/wordlet/table.h"

#include <gtest/gtest.h>

#include "document-page-renderer/markdown_converters/wordlet/tests/test_support.h"

namespace wordlet_oxml {
namespace {

using wordlet_test::read_after_first_tag;

// Parses `inner` as the content of a table. The opening tag is consumed first, because parse_table
// expects a reader that already stands inside the element. With `close` false the input ends
// without the table's end tag.
OxmlResult<Table> table(const std::string& inner, bool close = true) {
  return read_after_first_tag("<w:tbl>" + inner + (close ? "</w:tbl>" : ""),
                              [](XmlReader& r, const Event&) { return parse_table(r); });
}

// The layout is read from `w:type`, else from `w:val`; without either it stays absent.
TEST(Table, ReadsTheLayoutFromTypeOrVal) {
  struct Case {
    const char* element;
    std::optional<std::string> layout;
  };
  // The third and fourth cases give both attributes with different values, in either order. A
  // reader taking the first one it meets would fail the third, and one taking the last would fail
  // the fourth.
  const Case cases[] = {{R"(<w:tblLayout w:type="fixed"/>)", "fixed"},
                        {R"(<w:tblLayout w:val="fixed"/>)", "fixed"},
                        {R"(<w:tblLayout w:val="autofit" w:type="fixed"/>)", "fixed"},
                        {R"(<w:tblLayout w:type="autofit" w:val="fixed"/>)", "autofit"},
                        {R"(<w:tblLayout/>)", std::nullopt}};
  for (const auto& c : cases) {
    auto t = table(std::string("<w:tblPr>") + c.element + "</w:tblPr>");
    ASSERT_TRUE(t.ok()) << c.element << ": " << t.error().message();
    // An empty tblLayout still leaves the properties present, with the layout absent in them.
    ASSERT_TRUE(t->properties) << c.element;
    EXPECT_EQ(t->properties->layout, c.layout) << c.element;
  }
}

// One large table covers the ordinary readings together with odd spellings: signs on numbers,
// missing attributes, start and end for the sides, and content wrapped in sdt.
TEST(Table, ReadsPropertiesGridRowsAndCells) {
  auto t = table(
      R"(<w:tblPr><w:tblStyle w:val="Grid"/><w:tblW w:w="5000" w:type="pct"/><w:jc w:val="center"/>)"
      R"(<w:tblLayout w:type="fixed"/><w:tblInd w:w="-108" w:type="dxa"/><w:shd w:fill="DDDDDD"/><w:tblLook w:val="04A0" w:firstRow="1"/>)"
      R"(<w:tblBorders><w:top w:val="single" w:sz="4"/><w:start w:val="single"/><w:end w:val="double"/><w:insideH w:val="nil"/><w:insideV w:val="dotted"/><w:tl2br w:val="single"/></w:tblBorders>)"
      R"(<w:tblCellMar><w:top w:w="0" w:type="dxa"/><w:left w:type="dxa"/><w:end w:w="108"/></w:tblCellMar></w:tblPr>)"
      R"(<w:tblGrid><w:gridCol w:w="4675"/><w:gridCol/><w:gridCol w:w="+5"/></w:tblGrid>)"
      R"(<w:tr><w:trPr><w:trHeight w:val="400" w:hRule="exact"/><w:tblHeader w:val="0"/><w:cantSplit w:val="false"/><w:jc w:val="end"/><w:gridBefore w:val="1"/><w:gridAfter w:val="2"/></w:trPr>)"
      R"(<w:tc><w:tcPr><w:tcW w:w="auto"/><w:gridSpan w:val="+2"/><w:vMerge w:val="restart"/><w:vAlign w:val="bottom"/>)"
      R"(<w:shd w:val="clear" w:fill="FF0000"/><w:noWrap w:val="0"/><w:textDirection w:val="btLr"/>)"
      R"(<w:tcBorders><w:bottom w:val="single"/></w:tcBorders></w:tcPr><w:p><w:r><w:t>a</w:t></w:r></w:p>)"
      R"(<w:tbl><w:tr><w:tc><w:p><w:r><w:t>inner</w:t></w:r></w:p></w:tc></w:tr></w:tbl><w:p/><w:p></w:p>)"
      R"(<w:sdt><w:sdtContent><w:p><w:r><w:t>hidden</w:t></w:r></w:p></w:sdtContent></w:sdt></w:tc>)"
      R"(<w:tc><w:tcPr><w:vMerge/><w:vAlign w:val="top"/></w:tcPr><w:tcPr><w:vMerge w:val="Restart"/><w:vAlign/></w:tcPr></w:tc><w:tc/></w:tr>)"
      R"(<w:sdt><w:sdtContent><w:tr><w:tc/></w:tr></w:sdtContent></w:sdt><w:tr/>)");
  ASSERT_TRUE(t.ok()) << t.error().message();
  const TableProperties& tp = *t->properties;
  EXPECT_EQ(tp.style, "Grid");
  // Width and unit are kept as written: 5000 with "pct" is not converted.
  EXPECT_EQ(tp.width, (TableWidth{5000, "pct"}));
  EXPECT_EQ(tp.justification, Justification::Center);
  EXPECT_EQ(tp.layout, "fixed");
  EXPECT_EQ(tp.indent, (TableWidth{-108, "dxa"}));
  EXPECT_EQ(tp.shading->fill, "DDDDDD");
  EXPECT_EQ(tp.look, "04A0");
  EXPECT_EQ(tp.borders->top->size, 4u);
  // The start and end borders land in left and right.
  EXPECT_EQ(tp.borders->left->style, BorderStyle::Single);
  EXPECT_EQ(tp.borders->right->style, BorderStyle::Double);
  EXPECT_EQ(tp.borders->inside_horizontal->style, BorderStyle::None);
  EXPECT_EQ(tp.borders->inside_vertical->style, BorderStyle::Dotted);
  // No bottom border is in the markup, so the field stays absent instead of holding a default
  // border.
  EXPECT_FALSE(tp.borders->bottom);
  // A top margin of 0 is a value of its own, unlike the left one, which has a type but no w:w and
  // so stays absent. The end margin fills the last field.
  EXPECT_EQ(tp.cell_margins, (TableCellMargins{0, std::nullopt, std::nullopt, 108}));
  // A gridCol without a width counts as 0 and keeps its place, so the later columns don't shift.
  // "+5" reads as 5.
  EXPECT_EQ(t->grid_columns, (std::vector<int32_t>{4675, 0, 5}));

  // Of the three rows in the markup one is kept: the row inside the sdt and the self-closing
  // `<w:tr/>` add nothing.
  ASSERT_EQ(t->rows.size(), 1u);
  const TableRow& row = t->rows[0];
  // The two flags are expected true although their w:val is "0" and "false": the presence of the
  // element decides here, not its value. The alignment "end" reads as Right.
  EXPECT_EQ(row.properties, (TableRowProperties{400, std::string("exact"), true, true, Justification::Right, 1u, 2u}));
  // The self-closing third cell adds no entry, so the row has two.
  ASSERT_EQ(row.cells.size(), 2u);
  const TableCell& cell = row.cells[0];
  const TableCellProperties& cp = *cell.properties;
  // The width "auto" is no number and has no type beside it; it reads as 0 in "dxa" instead of
  // failing.
  EXPECT_EQ(cp.width, (TableWidth{0, "dxa"}));
  EXPECT_EQ(cp.grid_span, 2u);
  EXPECT_EQ(cp.vertical_merge, VerticalMerge::Restart);
  EXPECT_EQ(cp.vertical_alignment, VerticalAlignment::Bottom);
  EXPECT_EQ(cp.shading->fill, "FF0000");
  // As with the row flags, noWrap counts as set by being there, whatever its w:val.
  EXPECT_EQ(cp.no_wrap, true);
  EXPECT_EQ(cp.text_direction, "btLr");
  EXPECT_TRUE(cp.borders->bottom);
  // The entries are the paragraph "a", the nested table and one empty paragraph. The two spellings
  // of an empty paragraph add one entry between them, and the paragraph inside the sdt adds none.
  ASSERT_EQ(cell.content.size(), 3u);
  EXPECT_EQ(cell.content[0].paragraph()->text(), "a");
  ASSERT_NE(cell.content[1].table(), nullptr);
  EXPECT_EQ(cell.content[1].table()->rows[0].cells[0].content[0].paragraph()->text(), "inner");
  EXPECT_EQ(cell.content[2].paragraph()->text(), "");
  const TableCellProperties& second = *row.cells[1].properties;
  // "Restart" with a capital is not the keyword "restart", so the cell reads as a continuation and
  // no fault is raised.
  EXPECT_EQ(second.vertical_merge, VerticalMerge::Continue);
  EXPECT_FALSE(second.vertical_alignment);  // the later tcPr replaces the earlier one whole
}

// Absent parts stay absent, and input that stops early gives what was read up to there.
TEST(Table, EmptyAndCutShort) {
  auto empty = table("");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->properties);
  EXPECT_TRUE(empty->grid_columns.empty());
  EXPECT_TRUE(empty->rows.empty());
  // The text ends with the cell, row and table all still open. Each of them is kept with its
  // content, so the paragraph is found in its usual place.
  auto cut = table("<w:tr><w:tc><w:p><w:r><w:t>x</w:t></w:r></w:p>", false);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->rows.at(0).cells.at(0).content.at(0).paragraph()->text(), "x");
  // The nested tblGrid's end tag already ends the reading of the grid. Column 1 and the nested
  // column 2 are therefore collected, while column 3 comes after that end and is left out.
  auto grid_change = table(
      R"(<w:tblGrid><w:gridCol w:w="1"/><w:tblGridChange><w:tblGrid><w:gridCol w:w="2"/></w:tblGrid></w:tblGridChange><w:gridCol w:w="3"/></w:tblGrid>)");
  ASSERT_TRUE(grid_change.ok());
  EXPECT_EQ(grid_change->grid_columns, (std::vector<int32_t>{1, 2}));
}

// A bad value fails the whole table, however deep it lies: the last case sits in the properties of
// a paragraph inside a cell. The UTF-8 case shows that an attribute with an unknown name is
// checked too, with the index counted from the start of its value.
TEST(Table, Faults) {
  wordlet_test::expect_faults(
      {
          {R"(<w:tblGrid><w:gridCol w:w=""/></w:tblGrid>)", "parse int error: cannot parse integer from empty string"},
          {R"(<w:tblGrid><w:gridCol w:w="1.5"/></w:tblGrid>)", "parse int error: invalid digit found in string"},
          {R"(<w:tr><w:tc><w:tcPr><w:gridSpan w:val="-1"/></w:tcPr></w:tc></w:tr>)",
           "parse int error: invalid digit found in string"},
          {R"(<w:tr><w:trPr><w:trHeight w:val=""/></w:trPr></w:tr>)",
           "parse int error: cannot parse integer from empty string"},
          {R"(<w:tr><w:trPr><w:gridBefore w:val="-2"/></w:trPr></w:tr>)", "parse int error: invalid digit found in string"},
          {R"(<w:tblPr><w:jc w:val="middle"/></w:tblPr>)", "invalid value: invalid ST_Jc: middle"},
          {R"(<w:tr><w:trPr><w:jc w:val="Left"/></w:trPr></w:tr>)", "invalid value: invalid ST_Jc: Left"},
          {R"(<w:tr><w:tc><w:tcPr><w:tcBorders><w:tl2br w:val="zig"/></w:tcBorders></w:tcPr></w:tc></w:tr>)",
           "invalid value: invalid ST_Border: zig"},
          {R"(<w:tblPr><w:tblCellMar><w:top w:w="x"/></w:tblCellMar></w:tblPr>)",
           "parse int error: invalid digit found in string"},
          {"<w:tblPr><w:tblW w:w=\"1\" w:x=\"\xFF\"/></w:tblPr>",
           "UTF-8 error: invalid utf-8 sequence of 1 bytes from index 0"},
          {R"(<w:tr><w:tc><w:p><w:pPr><w:jc w:val="x"/></w:pPr></w:p></w:tc></w:tr>)",
           "invalid value: invalid ST_Jc: x"},
      },
      [](const std::string& input) { return table(input); });
}

// The bound itself is still accepted and one level more is refused.
TEST(Table, NestingIsBounded) {
  auto nested = [](int depth) {
    std::string xml;
    // Builds `depth` tables, each inside the one cell of the table before it. The first tag is
    // consumed by the helper, so the outermost table counts as level one.
    for (int i = 0; i < depth; ++i) xml += "<w:tbl><w:tr><w:tc>";
    for (int i = 0; i < depth; ++i) xml += "</w:tc></w:tr></w:tbl>";
    return read_after_first_tag(xml, [](XmlReader& r, const Event&) { return parse_table(r); });
  };
  EXPECT_TRUE(nested(kMaxTableNesting).ok());
  auto deep = nested(kMaxTableNesting + 1);
  ASSERT_FALSE(deep.ok());
  // The message spells out 64, so a change of kMaxTableNesting has to be made in this text as
  // well.
  EXPECT_EQ(deep.error().message(), "unexpected element: tbl nested deeper than 64 tables");
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_FALSE(nested(100000).ok());
}

}  // namespace
}  // namespace wordlet_oxml
