// Table layout from hand-written tables, and the drawing of rows.
#include <map>

#include "document-page-renderer/markdown_converters/wordlet-layout/src/paginator.h"
#include "document-page-renderer/markdown_converters/wordlet-layout/tests/layout_support.h"

namespace wordlet_layout_test {
namespace {

using namespace wordlet_layout;

// Paragraphs of exactly 14 points a line, without spacing.
std::string line14(const std::string& text) {
  // The line value is in twentieths of a point, 280 / 20 = 14. The exact rule keeps line height
  // independent of the font, which lets the row heights below be worked out by hand.
  return paragraph(text, R"(<w:spacing w:after="0" w:line="280" w:lineRule="exact"/>)");
}

// The properties element is written only when there is something to put in it, so a plain cell has
// no w:tcPr at all.
std::string cell(const std::string& content, const std::string& tcpr = "") {
  return "<w:tc>" + (tcpr.empty() ? "" : "<w:tcPr>" + tcpr + "</w:tcPr>") + content + "</w:tc>";
}

// Without a grid argument no w:tblGrid is written, and the layout has to derive the columns from
// the cells of the first row.
std::string table(const std::string& rows, const std::string& grid = "", const std::string& tblpr = "") {
  return "<w:tbl>" + (tblpr.empty() ? "" : "<w:tblPr>" + tblpr + "</w:tblPr>") +
         (grid.empty() ? "" : "<w:tblGrid>" + grid + "</w:tblGrid>") + rows + "</w:tbl>";
}

// Widths are in twips, 20 to the point: 9360 is 468 points, the default width of lay().
std::string grid(std::initializer_list<int> cols) {
  std::string g;
  for (int c : cols) g += R"(<w:gridCol w:w=")" + std::to_string(c) + R"("/>)";
  return g;
}

// Lays out the first body block of a small in-memory package, going through the real input reading
// so that the cases can be written as XML.
class TableLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also keeps the test body from running, so lay() can dereference fonts_ without
    // checking it.
    if (!test_fonts_installed()) GTEST_SKIP() << "the Debian font packages of the set-up script are missing";
    fonts_.emplace(test_fonts());
  }
  // The first block of the body has to be a table. Each call replaces input_ and starts with fresh
  // list counters. A failed layout is recorded as a test failure and yields an empty TableBlock.
  TableBlock lay(const std::string& xml, double width = 468) {
    Package pkg{xml};
    pkg.rels.push_back({"rIdS", "styles", "styles.xml", ""});
    pkg.parts.push_back({"word/styles.xml", styles_xml("")});
    input_ = input_of(pkg);
    ListCounters counters;
    auto t = engine::layout_table(*input_.body.blocks.at(0).table(), width, input_.styles, input_, *fonts_, counters);
    EXPECT_TRUE(t.ok());
    return t.ok() ? t.value() : TableBlock{};
  }
  std::optional<font::FontManager> fonts_;
  wordlet::LayoutInput input_;
};

TEST_F(TableLayout, ColumnWidths) {
  const std::string one_row = "<w:tr>" + cell(line14("a")) + cell(line14("b")) + "</w:tr>";
  struct Case {
    std::string name;
    std::string xml;
    std::vector<double> widths;
  };
  // With no grid, the first row spans 2 + 1 = 3 columns of 468 / 3 = 156 points. Grids are scaled
  // in both directions: 150 + 150 grows and 468 + 468 shrinks, both to 234 each. The grid of 234 +
  // 234.5 is 468.5 in total, close enough to 468 to be left alone.
  const std::vector<Case> cases = {
      {"no grid: spans of the first row", table("<w:tr>" + cell(line14("a"), R"(<w:gridSpan w:val="2"/>)") + cell(line14("b")) + "</w:tr>"),
       {156, 156, 156}},
      {"150 + 150 scaled to the width", table(one_row, grid({3000, 3000})), {234, 234}},
      {"within a point of the width: kept", table(one_row, grid({4680, 4690})), {234, 234.5}},
      {"zero widths: equal columns", table(one_row, grid({0, 0})), {234, 234}},
      {"wider than the width: narrowed", table(one_row, grid({9360, 9360})), {234, 234}},
  };
  for (const Case& c : cases) {
    TableBlock t = lay(c.xml);
    EXPECT_EQ(t.column_widths, c.widths) << c.name;
  }
}

TEST_F(TableLayout, SettingsCellsAndRows) {
  const std::string row = "<w:tr>" + cell(line14("a")) + "</w:tr>";
  // An indent in dxa is a length, 720 / 20 = 36 points; the same number typed as pct is not, and
  // gives no indent.
  EXPECT_DOUBLE_EQ(lay(table(row, grid({9360}), R"(<w:tblInd w:w="720" w:type="dxa"/>)")).x, 36);
  EXPECT_DOUBLE_EQ(lay(table(row, grid({9360}), R"(<w:tblInd w:w="720" w:type="pct"/>)")).x, 0);

  // Default margins 0, 0, 5.4, 5.4: a 100-point cell lays out at 89.2 points.
  TableBlock narrow = lay(table(row, grid({2000})), 100);
  ASSERT_EQ(narrow.rows.size(), 1u);
  const LayoutCell& c = narrow.rows[0].cells[0];
  EXPECT_DOUBLE_EQ(c.margin_left, 5.4);
  EXPECT_DOUBLE_EQ(c.margin_top, 0);
  EXPECT_DOUBLE_EQ(c.blocks.at(0).lines.at(0).available_width, 89.2);
  // This cell has no w:tcPr and reports 3. The wide cell further down has one without w:vAlign and
  // reports 0, so the two cases are kept apart.
  EXPECT_EQ(c.v_align, 3);

  // A 720-twip row with one 14-point line is 36 high; three lines with 2-point margins 46.
  TableBlock heights = lay(table(R"(<w:tr><w:trPr><w:trHeight w:val="720" w:hRule="exact"/></w:trPr>)" + cell(line14("a")) +
                                     "</w:tr><w:tr>" + cell(line14("a") + line14("b") + line14("c")) + "</w:tr>",
                                 grid({9360}), R"(<w:tblCellMar><w:top w:w="40" w:type="dxa"/><w:bottom w:w="40" w:type="dxa"/></w:tblCellMar>)"));
  ASSERT_EQ(heights.rows.size(), 2u);
  // The exact rule settles the height at 36, although the content with its margins needs only 14 +
  // 2 + 2 = 18.
  EXPECT_DOUBLE_EQ(heights.rows[0].height, 36);
  EXPECT_DOUBLE_EQ(heights.rows[1].height, 46);
  EXPECT_DOUBLE_EQ(heights.rows[1].cells[0].height, 46);

  // Spans, merges, shading, alignment and header rows.
  TableBlock t = lay(table(R"(<w:tr><w:trPr><w:tblHeader/></w:trPr>)" + cell(line14("wide"), R"(<w:gridSpan w:val="2"/><w:shd w:val="clear" w:fill="auto"/>)") +
                               cell(line14("x"), R"(<w:vMerge w:val="restart"/><w:shd w:val="clear" w:fill="00FF00"/><w:vAlign w:val="bottom"/>)") + "</w:tr>"
                               "<w:tr>" + cell(line14("a")) + cell(line14("b")) + cell(line14("hidden"), R"(<w:vMerge/>)") + "</w:tr>",
                           grid({1000, 2000, 3000})));
  EXPECT_EQ(t.header_rows, (std::vector<uint64_t>{0}));
  EXPECT_TRUE(t.rows[0].is_header);
  const auto& wide = t.rows[0].cells[0];
  // The grid of 6000 twips is 300 points and is scaled to 468. The cell spans the first two
  // columns, 1000 + 2000 of the 6000, so it gets half the width, 234.
  EXPECT_DOUBLE_EQ(wide.width, 468.0 / 6000 * 3000);
  // A fill of "auto" names no colour and must leave the shading unset, unlike the 00FF00 of the
  // next cell.
  EXPECT_FALSE(wide.shading);
  EXPECT_EQ(wide.v_align, 0);
  const auto& merged = t.rows[0].cells[1];
  // This counts grid columns, not cells: the second cell of the row starts at column 2 because the
  // first covers columns 0 and 1.
  EXPECT_EQ(merged.grid_column, 2u);
  EXPECT_EQ(merged.shading, (output::Color{0, 1, 0, 1}));
  EXPECT_EQ(merged.v_align, 2);
  // A w:vMerge without a value continues the merge from the row above. The cell keeps its place in
  // the row, but its paragraph "hidden" is dropped.
  const auto& cont = t.rows[1].cells[2];
  EXPECT_TRUE(cont.merged_continuation);
  EXPECT_TRUE(cont.blocks.empty());
  EXPECT_TRUE(cont.last_row);
}

TEST_F(TableLayout, NestedTablesAreLaidOutAsTables) {
  const std::string nested = table("<w:tr>" + cell(line14("n1")) + cell(line14("n2")) + "</w:tr><w:tr>" + cell(line14("n3")) +
                                   cell(line14("n4")) + "</w:tr>");
  TableBlock t = lay(table("<w:tr>" + cell(line14("before") + nested + line14("after")) + "</w:tr>", grid({9360})));
  // The cell: its paragraphs with a block per row of the nested table between them, each as tall
  // as its row.
  const auto& blocks = t.rows.at(0).cells.at(0).blocks;
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(std::get<line_item::Text>(blocks[0].lines.at(0).items.at(0)).run.text, "before");
  EXPECT_EQ(std::get<line_item::Text>(blocks[3].lines.at(0).items.at(0)).run.text, "after");
  // Blocks 1 and 2 stand for rows 0 and 1 of the nested table, hence i - 1. They have no lines, so
  // their height has to come from the nested row.
  for (size_t i : {1u, 2u}) {
    ASSERT_TRUE(blocks[i].nested_table);
    EXPECT_EQ(blocks[i].nested_row, i - 1);
    EXPECT_TRUE(blocks[i].lines.empty());
    EXPECT_DOUBLE_EQ(blocks[i].content_height(), blocks[i].nested_table->rows[i - 1].height);
    // Without this bound the comparison above would also hold if both heights were zero.
    EXPECT_GT(blocks[i].content_height(), 10);
  }
  // Drawn, the nested cells stand side by side, row under row, inside the outer cell.
  std::vector<output::PositionedItem> items;
  const PageGeometry g;
  paginator::place_table_row(t.rows[0].cells, 72, 100, g, t.borders, items);
  // The six texts are all different, so each can serve as the key to its own position.
  std::map<std::string, std::pair<double, double>> at;
  for (const auto& i : items) {
    if (const auto* x = std::get_if<output::Text>(&i)) at[x->text] = {x->x, x->y};
  }
  ASSERT_EQ(at.size(), 6u);
  EXPECT_DOUBLE_EQ(at["n1"].second, at["n2"].second);
  EXPECT_GT(at["n2"].first, at["n1"].first + 100);
  EXPECT_DOUBLE_EQ(at["n1"].first, at["n3"].first);
  EXPECT_LT(at["before"].second, at["n1"].second);
  EXPECT_LT(at["n1"].second, at["n3"].second);
  EXPECT_LT(at["n3"].second, at["after"].second);
  EXPECT_GT(at["n1"].first, at["before"].first);  // inside the outer cell's margin
}

TEST_F(TableLayout, DrawingRows) {
  // Border sizes are in eighths of a point: 8 is 1 point, 16 is 2 and 4 is 0.5.
  const std::string borders =
      R"(<w:tblBorders><w:top w:val="single" w:sz="8"/><w:bottom w:val="single" w:sz="16"/><w:left w:val="dotted" w:sz="8"/>)"
      R"(<w:right w:val="double" w:sz="8"/><w:insideH w:val="single" w:sz="4" w:color="FF0000"/><w:insideV w:val="nil"/></w:tblBorders>)";
  // A height of 1200 twips makes the first row 60 points high, more than its single 14-point line
  // needs, which leaves room for the bottom alignment to show.
  TableBlock t = lay(table(R"(<w:tr><w:trPr><w:trHeight w:val="1200"/></w:trPr>)" +
                               cell(line14("top"), R"(<w:tcBorders><w:top w:val="dashed" w:sz="8" w:color="auto"/></w:tcBorders>)") +
                               cell(line14("bottom"), R"(<w:vAlign w:val="bottom"/>)") + "</w:tr><w:tr>" + cell(line14("c")) +
                               cell(line14("d"), R"(<w:vMerge/><w:shd w:val="clear" w:fill="0000FF"/>)") + "</w:tr>",
                           grid({4680, 4680}), borders));
  std::vector<output::PositionedItem> items;
  const PageGeometry g;
  paginator::place_table_row(t.rows[0].cells, 72, 100, g, t.borders, items);
  std::vector<output::Line> lines;
  // These pointers lead into items, so they can be used only until items is cleared for the second
  // row.
  std::vector<const output::Text*> text;
  for (const auto& i : items) {
    if (const auto* l = std::get_if<output::Line>(&i)) lines.push_back(*l);
    if (const auto* x = std::get_if<output::Text>(&i)) text.push_back(x);
  }
  // Cell 1: its own dashed top, the inside-horizontal bottom, the dotted left; the inside
  // vertical (nil) draws nothing. Cell 2: top, bottom, and a single solid line for the double right.
  ASSERT_EQ(lines.size(), 6u);
  // Lines come cell by cell in the order top, bottom, left, right, and the indices below depend on
  // it. The cell's own dashed top takes the place of the table's single one.
  EXPECT_EQ(lines[0].dash, (std::optional<std::pair<double, double>>{{3, 2}}));
  // The row starts at 100 and is 60 high. Another row follows, so its lower edge takes the
  // inside-horizontal border, red and 4 / 8 = 0.5 wide, not the table's bottom border.
  EXPECT_DOUBLE_EQ(lines[1].y1, 160);
  EXPECT_EQ(lines[1].color, (output::Color{1, 0, 0, 1}));
  EXPECT_DOUBLE_EQ(lines[1].width, 0.5);
  EXPECT_EQ(lines[2].dash, (std::optional<std::pair<double, double>>{{1, 1}}));
  EXPECT_DOUBLE_EQ(lines[5].x1, 72 + 468);
  EXPECT_FALSE(lines[5].dash);
  // Content: top-aligned at the row top; bottom-aligned 60 - 14 = 46 lower.
  ASSERT_EQ(text.size(), 2u);
  EXPECT_DOUBLE_EQ(text[0]->x, 72 + 5.4);
  // The distance from the row top to the text's y depends on the font. Subtracting it below
  // cancels the font out and leaves only the shift made by the alignment.
  const double ascent_top = text[0]->y - 100;
  EXPECT_NEAR(text[1]->y - 100 - ascent_top, 46, 1e-9);
  EXPECT_DOUBLE_EQ(text[1]->x, 72 + 234 + 5.4);

  // A merged continuation shows its shading and borders but no content.
  items.clear();
  // The second row is placed at 160, where the first one ended.
  paginator::place_table_row(t.rows[1].cells, 72, 160, g, t.borders, items);
  size_t rects = 0, texts = 0;
  for (const auto& i : items) {
    rects += std::holds_alternative<output::Rect>(i);
    texts += std::holds_alternative<output::Text>(i);
  }
  // The one rectangle is the blue fill of the continued cell, and the one text is "c", since "d"
  // is not drawn. The cell above has no restart mark; the bare w:vMerge alone makes this a
  // continuation.
  EXPECT_EQ(rects, 1u);
  EXPECT_EQ(texts, 1u);
}

}  // namespace
}  // namespace wordlet_layout_test
