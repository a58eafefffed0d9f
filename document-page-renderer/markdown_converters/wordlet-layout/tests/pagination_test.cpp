// Pagination, page closing and line placement on laid-out blocks made by the test.
#include <cmath>
#include <tuple>

#include "common/overload.h"
#include "document-page-renderer/markdown_converters/wordlet-layout/src/line.h"
#include "document-page-renderer/markdown_converters/wordlet-layout/src/paginator.h"
#include "document-page-renderer/markdown_converters/wordlet-layout/tests/layout_support.h"

namespace wordlet_layout_test {
namespace {

using namespace wordlet_layout;
using namespace wordlet_layout::paginator;
using output::PositionedItem;

// A run of `text`, one glyph per byte, each `advance` wide.
TextRun run(const std::string& text, double advance = 5, double ascent = 9, double descent = 3) {
  TextRun r;
  r.text = text;
  for (size_t i = 0; i < text.size(); ++i) {
    r.glyph_ids.push_back(uint16_t(i + 1));
    r.advances.push_back(advance);
  }
  r.width = advance * double(text.size());
  r.ascent = ascent;
  r.descent = descent;
  r.font_size = 12;
  return r;
}

LayoutLine line(const std::string& text, double height = 12, double available = 468) {
  LayoutLine l;
  l.items.push_back(line_item::Text{run(text)});
  l.width = 5.0 * double(text.size());
  l.ascent = 9;
  l.descent = 3;
  l.height = height;
  l.available_width = available;
  l.hard_end = true;
  return l;
}

// A paragraph of `n` lines of `height`, the lines named "<name>1", "<name>2", ...
ParagraphBlock para(const std::string& name, size_t n, double height = 12) {
  ParagraphBlock p;
  for (size_t i = 0; i < n; ++i) p.lines.push_back(line(name + std::to_string(i + 1), height));
  return p;
}

std::vector<std::vector<std::string>> page_lines(const std::vector<output::Page>& pages) {
  std::vector<std::vector<std::string>> out;
  for (const auto& page : pages) {
    out.emplace_back();
    for (const auto* t : texts(page)) out.back().push_back(t->text);
  }
  return out;
}

std::vector<size_t> lines_per_page(const std::vector<output::Page>& pages, const std::string& prefix) {
  std::vector<size_t> out;
  for (const auto& page : pages) {
    size_t n = 0;
    for (const auto* t : texts(page)) n += t->text.rfind(prefix, 0) == 0;
    out.push_back(n);
  }
  return out;
}

SectionPages paginate_blocks(std::vector<LayoutBlock> blocks, std::optional<HeaderFooterSet> hf = std::nullopt,
                             bool title = false) {
  font::FontManager none(std::vector<fs::path>{});
  return paginate_section(blocks, PageGeometry{}, hf, title, none);
}

// 53 lines of 12 points fill 636 of the 648 points of a default page.
LayoutBlock filler(size_t lines = 53) { return para("f", lines); }

TEST(Pagination, WidowsAndOrphans) {
  struct Case {
    std::string name;
    size_t filler_lines;  // room left: 648 - 12 × filler_lines
    size_t lines;
    bool widow_control, keep_lines;
    std::vector<size_t> split;  // lines of the paragraph on pages 1 and 2
  };
  const std::vector<Case> cases = {
      {"one of five fits, widow control: moves whole", 53, 5, true, false, {0, 5}},
      {"one of five fits, no widow control: split after one", 53, 5, false, false, {1, 4}},
      {"four of five fit: two lines start the next page", 50, 5, true, false, {3, 2}},
      {"two of three fit: split after two", 52, 3, true, false, {2, 1}},
      {"two lines that do not fit move together", 53, 2, false, false, {0, 2}},
      {"keep lines together moves the paragraph", 50, 5, true, true, {0, 5}},
      {"nothing fits, no widow control: moves whole", 54, 5, false, false, {0, 5}},
  };
  for (const Case& c : cases) {
    ParagraphBlock p = para("p", c.lines);
    p.widow_control = c.widow_control;
    p.keep_lines = c.keep_lines;
    auto pages = paginate_blocks({filler(c.filler_lines), p}).pages;
    ASSERT_EQ(pages.size(), 2u) << c.name;
    EXPECT_EQ(lines_per_page(pages, "p"), c.split) << c.name;
  }
}

TEST(Pagination, TallParagraphsAndBreaks) {
  // Keep-lines paragraph taller than a page after other content: a new page, then split where that
  // page ends.
  ParagraphBlock tall = para("t", 60);
  tall.keep_lines = true;
  auto pages = paginate_blocks({para("a", 2), tall}).pages;
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(lines_per_page(pages, "t"), (std::vector<size_t>{0, 54, 6}));

  // A page break before the first block of a page makes no empty page; later ones do break.
  ParagraphBlock first = para("b", 1);
  first.page_break_before = true;
  ParagraphBlock second = para("c", 1);
  second.page_break_before = true;
  EXPECT_EQ(page_lines(paginate_blocks({first, second}).pages),
            (std::vector<std::vector<std::string>>{{"b1"}, {"c1"}}));

  // Space before is not taken at the top of a page.
  ParagraphBlock spaced = para("s", 1);
  spaced.space_before = 20;
  auto top = paginate_blocks({spaced, spaced}).pages;
  auto t = texts(top.at(0));
  ASSERT_EQ(t.size(), 2u);
  EXPECT_DOUBLE_EQ(t[0]->y, 72 + 9);
  EXPECT_DOUBLE_EQ(t[1]->y, 72 + 12 + 20 + 9);

  // A split paragraph shows its drop cap on the first page only.
  ParagraphBlock dropped = para("d", 5);
  dropped.widow_control = false;
  dropped.drop_cap = DropCap{run("D"), 2, 4.0};
  pages = paginate_blocks({filler(51), dropped}).pages;
  EXPECT_EQ(lines_per_page(pages, "D"), (std::vector<size_t>{1, 0}));
  EXPECT_EQ(lines_per_page(pages, "d"), (std::vector<size_t>{3, 2}));
}

TEST(Pagination, KeepWithNextAndOutline) {
  ParagraphBlock heading = para("h", 1);
  heading.keep_next = true;
  heading.outline_level = 1;
  heading.outline_title = "Heading";
  // The heading fits (room 24), the next paragraph's first line does not.
  auto sp = paginate_blocks({filler(53), heading, para("n", 3)});
  ASSERT_EQ(sp.pages.size(), 2u);
  EXPECT_EQ(lines_per_page(sp.pages, "h"), (std::vector<size_t>{0, 1}));
  ASSERT_EQ(sp.outline.size(), 1u);
  EXPECT_EQ(sp.outline[0].page_index, 0u) << "the entry keeps the page it was taken up on";
  EXPECT_DOUBLE_EQ(sp.outline[0].y, 72 + 636);

  // A following table is judged by its first row.
  TableBlock table;
  LayoutRow row;
  row.height = 30;
  table.rows = {row};
  auto with_table = paginate_blocks({filler(51), heading, table});
  EXPECT_EQ(lines_per_page(with_table.pages, "h"), (std::vector<size_t>{0, 1}));
}

TEST(Pagination, TableRowsAndRepeatedHeaders) {
  TableBlock table;
  table.header_rows = {0, 8};
  for (int r = 0; r < 10; ++r) {
    LayoutRow row;
    row.height = 100;
    LayoutCell cell;
    cell.width = 100;
    cell.height = 100;
    ParagraphBlock p = para("r" + std::to_string(r) + "-", 1);
    cell.blocks.push_back(p);
    row.cells.push_back(cell);
    table.rows.push_back(row);
  }
  auto pages = paginate_blocks({table}).pages;
  EXPECT_EQ(page_lines(pages), (std::vector<std::vector<std::string>>{
                                   {"r0-1", "r1-1", "r2-1", "r3-1", "r4-1", "r5-1"},
                                   {"r0-1", "r6-1", "r7-1", "r8-1", "r9-1"}}));
}

// A one-cell row of `n` lines named "<name>1", ...; cells without margins.
LayoutRow text_row(const std::string& name, size_t n, bool cant_split = false) {
  LayoutRow row;
  LayoutCell cell;
  cell.width = 200;
  cell.blocks.push_back(para(name, n));
  cell.height = 12.0 * double(n);
  row.cells.push_back(cell);
  row.height = cell.height;
  row.cant_split = cant_split;
  return row;
}

TEST(Pagination, RowsThatDoNotFitSplitAtLineBoundaries) {
  // After 40 filler lines (480 points) 168 of the page's 648 are left: 14 lines.
  struct Case {
    std::string name;
    std::vector<LayoutRow> rows;
    std::vector<size_t> per_page;
  };
  LayoutRow two_cells = text_row("c", 80);
  two_cells.cells.push_back(text_row("s", 3).cells.front());
  const std::vector<Case> cases = {
      {"taller than a page", {text_row("c", 80)}, {14, 54, 12}},
      {"taller than the room left", {text_row("c", 30)}, {14, 16}},
      {"may not split and fits a page", {text_row("c", 30, true)}, {0, 30}},
      {"may not split but no page holds it", {text_row("c", 80, true)}, {0, 54, 26}},
      {"a short cell beside a tall one", {two_cells}, {14, 54, 12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableBlock table;
    table.rows = c.rows;
    const auto pages = paginate_blocks({filler(40), table}).pages;
    EXPECT_EQ(lines_per_page(pages, "c"), c.per_page);
    EXPECT_EQ(lines_per_page(pages, "s").front(), c.rows.front().cells.size() > 1 ? 3u : 0u);
    for (const auto& page : pages) {
      for (const auto* t : texts(page)) EXPECT_LE(t->y, 72 + 648) << t->text;
    }
  }
  // Header rows start every page the rest of a split row goes on.
  TableBlock table;
  table.rows = {text_row("h", 1), text_row("c", 80)};
  table.rows[0].is_header = true;
  table.header_rows = {0};
  const auto pages = paginate_blocks({filler(40), table}).pages;
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(lines_per_page(pages, "c"), (std::vector<size_t>{13, 53, 14}));
  for (size_t i = 1; i < pages.size(); ++i) EXPECT_EQ(texts(pages[i]).front()->text, "h1");
}

// `p` with the mark of note `id` (`height` points) at the end of its line `line`, counted from 0.
ParagraphBlock with_note(ParagraphBlock p, size_t line, int32_t id, double height) {
  TextRun mark = run(std::to_string(id));
  mark.footnote_ref = id;
  p.lines[line].items.push_back(line_item::Text{mark});
  p.footnote_refs.push_back({id, height});
  return p;
}

TEST(Pagination, NotesGoWithTheLinesOfTheirMarks) {
  // After 48 filler lines 72 points are left. Each case: the line of the mark in a paragraph of
  // ten lines, its note's height, the lines left on the first page and the room reserved on the
  // page where the paragraph ends.
  struct Case {
    size_t mark_line;
    double note;
    size_t first_page_lines;
    double last_page_room;
  };
  font::FontManager none(std::vector<fs::path>{});
  for (const Case c : {Case{8, 30, 6, 36}, Case{1, 30, 3, 0}, Case{0, 60, 0, 66}, Case{5, 18, 5, 24}}) {
    SCOPED_TRACE(std::to_string(c.mark_line) + " " + std::to_string(c.note));
    std::vector<LayoutBlock> blocks = {filler(48), with_note(para("p", 10), c.mark_line, 7, c.note)};
    Paginator p;
    p.fonts = &none;
    p.available_height = 648;
    for (size_t i = 0; i < blocks.size(); ++i) place_block(i, blocks, p);
    ASSERT_EQ(p.pages.size(), 1u);
    EXPECT_EQ(lines_per_page(p.pages, "p").front(), c.first_page_lines);
    EXPECT_DOUBLE_EQ(p.footnote_height, c.last_page_room);
  }
  // A row is judged with the room of its notes: a one-line row whose 100-point note does not fit
  // beside the 45 filler lines moves to the next page.
  TableBlock table;
  LayoutRow row = text_row("c", 1);
  row.cells.front().blocks.front() = with_note(para("c", 1), 0, 3, 100);
  table.rows = {row};
  EXPECT_EQ(lines_per_page(paginate_blocks({filler(45), table}).pages, "c"), (std::vector<size_t>{0, 1}));
  // A tall row gives the page the lines that fit beside the notes of those lines.
  LayoutRow tall = text_row("c", 30);
  tall.cells.front().blocks.front() = with_note(para("c", 30), 2, 4, 30);
  table.rows = {tall};
  EXPECT_EQ(lines_per_page(paginate_blocks({filler(40), table}).pages, "c"), (std::vector<size_t>{11, 19}));
  // A header row's notes take their room on every page the row is repeated on.
  TableBlock headed;
  headed.rows = {text_row("h", 1), text_row("c", 80)};
  headed.rows[0].cells.front().blocks.front() = with_note(para("h", 1), 0, 5, 20);
  headed.rows[0].is_header = true;
  headed.header_rows = {0};
  Paginator q;
  q.fonts = &none;
  q.available_height = 648;
  place_table(headed, q);
  ASSERT_EQ(q.pages.size(), 1u);
  EXPECT_EQ(lines_per_page(q.pages, "c"), (std::vector<size_t>{50}));
  EXPECT_DOUBLE_EQ(q.footnote_height, 26);
}

TEST(Pagination, ContinuousSectionsGoOnOnThePage) {
  std::vector<LayoutSection> sections(4);
  sections[0].blocks = {filler(10)};
  HeaderFooterSet first, second;
  first.default_header = {para("H", 1)};
  second.default_header = {para("K", 1)};
  sections[0].header_footer = first;
  // Continuous, other margins: 46 of its 60 lines fill the first page.
  sections[1].blocks = {para("b", 60)};
  sections[1].continuous = true;
  sections[1].geometry.margin_left = 100;
  sections[1].geometry.margin_top = 100;
  sections[1].geometry.margin_bottom = 44;
  sections[1].header_footer = second;
  // Continuous on another page size, then a section of its own: new pages.
  sections[2].blocks = {para("c", 1)};
  sections[2].continuous = true;
  sections[2].geometry.width = 842;
  sections[3].blocks = {para("d", 1)};
  font::FontManager none(std::vector<fs::path>{});
  const auto result = paginate(sections, none);
  ASSERT_EQ(result.pages.size(), 4u);
  EXPECT_EQ(lines_per_page(result.pages, "b"), (std::vector<size_t>{46, 14, 0, 0}));
  // The section keeps the place on the page where the previous one ended, at its own margins.
  const auto page1 = texts(result.pages[0]);
  auto b1 = std::find_if(page1.begin(), page1.end(), [](const output::Text* t) { return t->text == "b1"; });
  ASSERT_NE(b1, page1.end());
  EXPECT_DOUBLE_EQ((*b1)->y, 72 + 120 + 9);
  EXPECT_DOUBLE_EQ((*b1)->x, 100);
  // The page keeps the header it began with; the next page takes the new section's.
  EXPECT_EQ(page1.front()->text, "H1");
  EXPECT_EQ(texts(result.pages[1]).front()->text, "K1");
  EXPECT_EQ(result.geometries.size(), 4u);
  EXPECT_EQ(result.geometries[2].width, 842);
}

TEST(Pagination, FootnoteRoom) {
  Paginator p;
  p.page_footnote_ids = {};
  const std::vector<FootnoteRef> two = {{3, 20}, {4, 10}};
  EXPECT_DOUBLE_EQ(footnote_space_needed(p, two), 36.0);
  reserve_footnote_space(p, two);
  EXPECT_DOUBLE_EQ(p.footnote_height, 36.0);
  EXPECT_DOUBLE_EQ(footnote_space_needed(p, two), 0.0);
  EXPECT_DOUBLE_EQ(footnote_space_needed(p, {{5, 8}}), 8.0);

  // A paragraph with notes of 10 and 12 points reserves 28; the room is gone from the page.
  ParagraphBlock noted = para("n", 1);
  noted.footnote_refs = {{1, 10}, {2, 12}};
  ParagraphBlock again = para("m", 1);
  again.footnote_refs = {{2, 12}};
  Paginator fresh;
  reserve_footnote_space(fresh, noted.footnote_refs);
  EXPECT_DOUBLE_EQ(fresh.footnote_height, 28.0);
  reserve_footnote_space(fresh, again.footnote_refs);
  EXPECT_DOUBLE_EQ(fresh.footnote_height, 28.0);
  EXPECT_EQ(fresh.page_footnote_ids, (std::vector<int32_t>{1, 2}));
  // After 49 filler lines the noted line fits (12 + 28 of 60); the second line, whose note is
  // reserved already, needs 12 of the 20 left.
  auto pages = paginate_blocks({filler(49), noted, again}).pages;
  EXPECT_EQ(lines_per_page(pages, "m"), (std::vector<size_t>{1}));
  pages = paginate_blocks({filler(52), noted, again}).pages;
  EXPECT_EQ(lines_per_page(pages, "n"), (std::vector<size_t>{0, 1}));
}

TEST(Pagination, SectionsAndPageClosing) {
  std::vector<LayoutSection> sections(3);
  sections[0].blocks = {filler(), filler()};
  sections[1].blocks = {filler()};
  ParagraphBlock heading = para("h", 1);
  heading.outline_level = 2;
  heading.outline_title = "Third";
  sections[2].blocks = {heading, filler(), filler(), filler()};
  font::FontManager none(std::vector<fs::path>{});
  auto result = paginate(sections, none);
  ASSERT_EQ(result.pages.size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(result.pages[i].number, i + 1);
  ASSERT_EQ(result.outline.size(), 1u);
  EXPECT_EQ(result.outline[0].page_index, 3u);
  EXPECT_EQ(result.outline[0].level, 2u);

  auto empty = paginate({}, none);
  ASSERT_EQ(empty.pages.size(), 1u);
  EXPECT_EQ(empty.pages[0].width, 612);
  EXPECT_EQ(empty.pages[0].height, 792);

  // Headers 36 points below the top edge; a footer of two 12-point lines ending 36 above the
  // bottom; the title page's own header on the first page only.
  HeaderFooterSet hf;
  hf.default_header = {para("H", 1)};
  hf.first_header = {para("F", 1)};
  hf.default_footer = {para("f", 2)};
  auto sp = paginate_blocks({filler(), filler()}, hf, true);
  ASSERT_EQ(sp.pages.size(), 2u);
  auto first = texts(sp.pages[0]);
  EXPECT_EQ(first.front()->text, "F1");
  EXPECT_DOUBLE_EQ(first.front()->y, 36 + 9);
  EXPECT_EQ(texts(sp.pages[1]).front()->text, "H1");
  auto last = texts(sp.pages[1]);
  EXPECT_EQ(last[last.size() - 2]->text, "f1");
  EXPECT_DOUBLE_EQ(last[last.size() - 2]->y, 660 + 72 + 9);
  // A section without blocks is one page with its header and footer.
  auto bare = paginate_blocks({}, hf);
  ASSERT_EQ(bare.pages.size(), 1u);
  EXPECT_EQ(page_text(bare.pages[0]), "H1f1f2");
}

std::vector<output::Line> lines_of(const std::vector<PositionedItem>& items) {
  std::vector<output::Line> out;
  for (const auto& i : items) {
    if (const auto* l = std::get_if<output::Line>(&i)) out.push_back(*l);
  }
  return out;
}

TEST(Pagination, BorderLines) {
  using S = wordlet_oxml::BorderStyle;
  struct Case {
    wordlet_oxml::Border border;
    double x1, y1, x2, y2;
    std::vector<std::array<double, 5>> lines;  // x1, y1, x2, y2, width
    std::optional<std::pair<double, double>> dash;
    output::Color color;
  };
  const std::vector<Case> cases = {
      {{S::Single, 12, std::nullopt, std::nullopt}, 0, 0, 10, 0, {{0, 0, 10, 0, 1.5}}, std::nullopt, {0, 0, 0, 1}},
      {{S::Single, std::nullopt, std::nullopt, "auto"}, 0, 0, 10, 0, {{0, 0, 10, 0, 0.5}}, std::nullopt, {0, 0, 0, 1}},
      {{S::Double, 4, std::nullopt, "FF0000"}, 72, 100, 540, 100, {{72, 100.5, 540, 100.5, 0.5}, {72, 99.5, 540, 99.5, 0.5}},
       std::nullopt, {1, 0, 0, 1}},
      {{S::Double, 4, std::nullopt, std::nullopt}, 5, 5, 5, 5, {{5, 5.5, 5, 5.5, 0.5}, {5, 4.5, 5, 4.5, 0.5}}, std::nullopt,
       {0, 0, 0, 1}},
      {{S::Wave, 8, std::nullopt, std::nullopt}, 0, 0, 10, 0, {{0, 0, 10, 0, 1}}, std::nullopt, {0, 0, 0, 1}},
      {{S::Dotted, 16, std::nullopt, std::nullopt}, 0, 0, 10, 0, {{0, 0, 10, 0, 2}}, std::pair{2.0, 2.0}, {0, 0, 0, 1}},
      {{S::Dashed, 8, std::nullopt, std::nullopt}, 0, 0, 10, 0, {{0, 0, 10, 0, 1}}, std::pair{3.0, 2.0}, {0, 0, 0, 1}},
      {{S::DotDotDash, 8, std::nullopt, std::nullopt}, 0, 0, 10, 0, {{0, 0, 10, 0, 1}}, std::pair{3.0, 1.0}, {0, 0, 0, 1}},
      {{S::None, 8, std::nullopt, std::nullopt}, 0, 0, 10, 0, {}, std::nullopt, {0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    std::vector<PositionedItem> items;
    push_border_line(c.border, c.x1, c.y1, c.x2, c.y2, items);
    auto lines = lines_of(items);
    ASSERT_EQ(lines.size(), c.lines.size()) << int(c.border.style);
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_DOUBLE_EQ(lines[i].x1, c.lines[i][0]);
      EXPECT_DOUBLE_EQ(lines[i].y1, c.lines[i][1]);
      EXPECT_DOUBLE_EQ(lines[i].x2, c.lines[i][2]);
      EXPECT_DOUBLE_EQ(lines[i].y2, c.lines[i][3]);
      EXPECT_DOUBLE_EQ(lines[i].width, c.lines[i][4]);
      EXPECT_EQ(lines[i].dash, c.dash);
      EXPECT_EQ(lines[i].color, c.color);
    }
  }
}

TEST(LinePlacement, AlignmentAndJustification) {
  struct Case {
    uint8_t alignment;
    double x;
  };
  for (const Case& c : std::vector<Case>{{kAlignRight, 172}, {1, 172}, {kAlignCenter, 122}, {kAlignDistribute, 72},
                                         {kAlignLeft, 72}, {kAlignUnset, 72}, {kAlignBoth, 72}}) {
    ParagraphBlock p;
    LayoutLine l = line("aaaaa", 12, 125);  // 25 wide: 100 free
    p.lines = {l};
    p.alignment = c.alignment;
    std::vector<PositionedItem> items;
    place_lines(p.lines, p, PageGeometry{}, 0, items);
    const output::Page page{items, 1, 612, 792};
    EXPECT_DOUBLE_EQ(texts(page).at(0)->x, c.x) << int(c.alignment);
  }
  // 4 spaces and 10 points to spare: 2.5 more per space; the last line is not stretched.
  ParagraphBlock j;
  j.alignment = kAlignBoth;
  LayoutLine first = line("a b c d e", 12, 55);
  first.hard_end = false;
  j.lines = {first, line("f g", 12, 55)};
  std::vector<PositionedItem> items;
  place_lines(j.lines, j, PageGeometry{}, 0, items);
  const output::Page page{items, 1, 612, 792};
  auto t = texts(page);
  EXPECT_EQ(t[0]->advances, (std::vector<double>{5, 7.5, 5, 7.5, 5, 7.5, 5, 7.5, 5}));
  EXPECT_EQ(t[1]->advances, (std::vector<double>{5, 5, 5}));
  // 3 spaces and a tab with 8 points to spare: 2 per space, nothing for the tab.
  LayoutLine tabbed = line("a b c d", 12, 0);
  tabbed.items.push_back(line_item::Tab{std::nullopt, 10});
  tabbed.available_width = 35 + 10 + 8;
  tabbed.hard_end = false;
  j.lines = {tabbed};
  items.clear();
  place_lines(j.lines, j, PageGeometry{}, 0, items);
  const output::Page tab_page{items, 1, 612, 792};
  EXPECT_EQ(texts(tab_page)[0]->advances, (std::vector<double>{5, 7, 5, 7, 5, 7, 5}));
}

TEST(LinePlacement, DecorationsAndPictures) {
  struct Case {
    wordlet_oxml::Underline underline;
    std::vector<std::pair<double, double>> lines;  // y offset from the baseline, width
  };
  const std::vector<Case> cases = {
      {wordlet_oxml::Underline::Single, {{0.9, 12.0 / 18}}},
      {wordlet_oxml::Underline::Double, {{0.9, 0.5}, {0.9 + 1.25, 0.5}}},
      {wordlet_oxml::Underline::Thick, {{0.9, 1.0}}},
      {wordlet_oxml::Underline::Wave, {{0.9, 12.0 / 18}}},
      {wordlet_oxml::Underline::None, {}},
  };
  for (const Case& c : cases) {
    ParagraphBlock p;
    LayoutLine l = line("ab");
    std::get<line_item::Text>(l.items[0]).run.underline = c.underline;
    std::get<line_item::Text>(l.items[0]).run.baseline_shift = 4;
    p.lines = {l};
    std::vector<PositionedItem> items;
    place_lines(p.lines, p, PageGeometry{}, 0, items);
    const double baseline = 72 + 9 - 4;  // raised by 4
    auto lines = lines_of(items);
    ASSERT_EQ(lines.size(), c.lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NEAR(lines[i].y1, baseline + c.lines[i].first, 1e-9);
      EXPECT_NEAR(lines[i].width, c.lines[i].second, 1e-9);
      EXPECT_DOUBLE_EQ(lines[i].x2 - lines[i].x1, 10);
    }
  }
  // A highlight is a rectangle as high as the line, before the text; a link covers the run.
  ParagraphBlock p;
  LayoutLine l = line("ab", 20);
  auto& r = std::get<line_item::Text>(l.items[0]).run;
  r.highlight = output::Color{1, 1, 0, 1};
  r.link = "https://example.org";
  p.lines = {l};
  // A picture behind the text goes first; one in front after the text.
  FloatingObject behind;
  behind.rel_id = "b";
  behind.behind_text = true;
  behind.width = 100;
  behind.h_align = 2;
  behind.h_relative_from = 1;
  FloatingObject front = behind;
  front.rel_id = "f";
  front.behind_text = false;
  p.floats = {behind, front};
  std::vector<PositionedItem> items = {output::Rect{}};
  place_lines(p.lines, p, PageGeometry{}, 0, items);
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(std::get<output::Image>(items[0]).rel_id, std::optional<std::string>("b"));
  EXPECT_DOUBLE_EQ(std::get<output::Image>(items[0]).x, 440);
  EXPECT_DOUBLE_EQ(std::get<output::Rect>(items[2]).height, 20);
  EXPECT_TRUE(std::holds_alternative<output::Text>(items[3]));
  EXPECT_EQ(std::get<output::Link>(items[4]).target, "https://example.org");
  EXPECT_EQ(std::get<output::Image>(items[5]).rel_id, std::optional<std::string>("f"));
}

// Twelve words of 50 points (space included), 12-point lines, on a 468-point measure: four words
// a line, two lines.
ParagraphBlock twelve_words(const wordlet_layout::font::FontManager& fonts) {
  ParagraphBlock p;
  std::string text;
  for (int i = 0; i < 12; ++i) text += "abcdefghi ";
  p.inline_items = {inline_item::Text{run(text, 5)}};
  p.line_params.available_width = 468;
  p.lines = wordlet_layout::line::break_lines(p.inline_items, p.line_params, fonts).value();
  return p;
}

TEST(LinePlacement, WrappingAroundFloats) {
  // Twelve words of 50 points, 12-point lines, on a 468-point measure: four words a line.
  wordlet_layout::font::FontManager none(std::vector<fs::path>{});
  ParagraphBlock p = twelve_words(none);
  ASSERT_EQ(p.lines.size(), 2u);
  // Pictures anchored in the paragraph being wrapped.
  const auto own = [](const FloatingObject& f) { return AnchoredFloat{f, 0, 0, true}; };

  FloatingObject square;
  square.wrap = 1;
  square.h_align = 0;
  square.v_align = 0;
  square.v_relative_from = 2;
  square.h_relative_from = 1;
  square.height = 10;
  square.width = 120;
  square.left_wrap_width = 120;
  auto wrapped = wrap_around_anchored_floats(p, {own(square)}, 0, PageGeometry{}, none);
  EXPECT_DOUBLE_EQ(wrapped.lines[0].x, 120);
  EXPECT_DOUBLE_EQ(wrapped.lines[0].available_width, 348);
  EXPECT_DOUBLE_EQ(wrapped.lines[1].x, 0);

  FloatingObject centred = square;
  centred.h_align = 1;
  auto unchanged = wrap_around_anchored_floats(p, {own(centred)}, 0, PageGeometry{}, none);
  EXPECT_EQ(unchanged.lines.size(), p.lines.size());
  EXPECT_DOUBLE_EQ(unchanged.lines[0].x, 0);

  FloatingObject top_bottom = square;
  top_bottom.wrap = 2;
  top_bottom.height = 80;
  top_bottom.dist_bottom = 10;
  auto pushed = wrap_around_anchored_floats(p, {own(top_bottom)}, 0, PageGeometry{}, none);
  EXPECT_DOUBLE_EQ(pushed.first_line_offset, 90);

  // Placed by an offset from the margin: the lines keep the wider side and stand clear of the
  // picture and its distance from the text; a picture beside the text area takes nothing.
  FloatingObject offset = square;
  offset.h_align = 5;
  offset.dist_left = offset.dist_right = 9;
  offset.right_wrap_width = 120;
  for (const auto& [x, line_x, width] : {std::tuple{0.0, 129.0, 339.0}, std::tuple{348.0, 0.0, 339.0},
                                         std::tuple{40.0, 169.0, 299.0}, std::tuple{500.0, 0.0, 468.0}}) {
    SCOPED_TRACE(x);
    offset.offset_x = x;
    auto moved = wrap_around_anchored_floats(p, {own(offset)}, 0, PageGeometry{}, none);
    EXPECT_DOUBLE_EQ(moved.lines[0].x, line_x);
    EXPECT_DOUBLE_EQ(moved.lines[0].available_width, width);
    EXPECT_DOUBLE_EQ(moved.lines.back().x, 0);
  }

  auto same = wrap_around_anchored_floats(p, {}, 0, PageGeometry{}, none);
  EXPECT_EQ(same.lines.size(), p.lines.size());
  EXPECT_DOUBLE_EQ(same.first_line_offset, 0);
}

TEST(LinePlacement, EveryLineBesideASquarePictureGivesWayToIt) {
  // A picture on the left or the right of a paragraph whose lines, narrowed beside it, grow in
  // number: each line down to the last that meets the picture's box (its distances included)
  // stands clear of it, and the lines below start at the full width again. Twelve words of 50
  // points (space included) take two lines at the full width, far fewer than beside the picture.
  wordlet_layout::font::FontManager none(std::vector<fs::path>{});
  ParagraphBlock p = twelve_words(none);
  struct Case {
    uint8_t h_align;
    double width, height, dist_bottom;
  };
  for (const Case c : {Case{0, 300, 50, 0}, Case{2, 300, 50, 0}, Case{0, 368, 70, 0}, Case{4, 368, 40, 12},
                       Case{0, 200, 30, 0}, Case{2, 418, 100, 0}}) {
    SCOPED_TRACE(std::to_string(c.h_align) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
    FloatingObject f;
    f.wrap = 1;
    f.h_align = c.h_align;
    f.v_align = 0;
    f.v_relative_from = 2;
    f.h_relative_from = 1;
    f.width = c.width;
    f.height = c.height;
    f.dist_bottom = c.dist_bottom;
    f.left_wrap_width = f.right_wrap_width = c.width;
    const auto wrapped = wrap_around_anchored_floats(p, {AnchoredFloat{f, 0, 0, true}}, 0, PageGeometry{}, none);
    ASSERT_GT(wrapped.lines.size(), p.lines.size());
    const bool left = c.h_align == 0;
    double top = wrapped.first_line_offset;
    size_t beside = 0;
    for (size_t k = 0; k < wrapped.lines.size(); ++k) {
      const LayoutLine& line = wrapped.lines[k];
      const bool meets = top < c.height + c.dist_bottom;
      beside += meets;
      EXPECT_DOUBLE_EQ(line.x, meets && left ? c.width : 0) << "line " << k + 1;
      EXPECT_DOUBLE_EQ(line.available_width, meets ? 468 - c.width : 468) << "line " << k + 1;
      top += line.height;
    }
    EXPECT_GT(beside, 1u);
  }
}

}  // namespace
}  // namespace wordlet_layout_test
