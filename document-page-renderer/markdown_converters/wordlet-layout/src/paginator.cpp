/*
 * Places laid-out paragraphs and tables on pages as positioned items, moving a cursor down the
 * current column of one shared Paginator. Each section sets the page geometry, then its blocks are
 * placed in order: whole, split, or moved on through next_column, which closes the page after its
 * last column. Body text and footnotes share the height of a page: the cursor grows from the top
 * while footnote_height is held back at the bottom, so a note's room is reserved before the page
 * that holds its mark is closed. Closing a page adds headers and footers and clears the per-page
 * state, so cursor, geometry and room must be read again after any move to another column.
 */
#include "document-page-renderer/markdown_converters/wordlet-layout/src/paginator.h"

#include <algorithm>
#include <cmath>

namespace wordlet_layout::paginator {

namespace {

double block_height(const LayoutBlock& block) {
  if (const auto* p = std::get_if<ParagraphBlock>(&block)) return p->content_height();
  double h = 0;
  for (const auto& row : std::get<TableBlock>(block).rows) h += row.height;
  return h;
}

// Has to add up the same heights by which place_paragraphs moves down, because finish_page uses
// this sum to make the footer end at its distance from the page's bottom edge.
double lines_height(const std::vector<LayoutBlock>& blocks) {
  double h = 0;
  for (const auto& b : blocks) h += block_height(b);
  return h;
}

// Header or footer content from `y` below the top margin down: paragraphs by their lines, tables
// row by row.
void place_paragraphs(const std::vector<LayoutBlock>& blocks, const PageGeometry& g, double y,
                      std::vector<PositionedItem>& items) {
  for (const auto& b : blocks) {
    if (const auto* p = std::get_if<ParagraphBlock>(&b)) {
      place_lines(p->lines, *p, g, y, items);
      y += p->content_height();
      continue;
    }
    const auto& table = std::get<TableBlock>(b);
    for (const auto& row : table.rows) {
      place_table_row(row.cells, table.x + g.margin_left, g.margin_top + y, g, table.borders, items);
      y += row.height;
    }
  }
}

// Builds the rest of a split paragraph. What belongs to its beginning (space before, first line
// offset, drop cap, floats) is left out, and so are the inline items. The caller sets the footnote
// references, because they depend on which lines remain.
ParagraphBlock continuation(const ParagraphBlock& p, std::vector<LayoutLine> lines) {
  ParagraphBlock c;
  c.lines = std::move(lines);
  c.space_after = p.space_after;
  c.indent_left = p.indent_left;
  c.indent_right = p.indent_right;
  c.keep_next = p.keep_next;
  c.widow_control = p.widow_control;
  c.alignment = p.alignment;
  c.right_to_left = p.right_to_left;
  c.borders = p.borders;
  return c;
}

// The least height the block needs to start on a page. An empty paragraph or table gives 0, so a
// keep_next paragraph before it asks for no extra room.
double first_height(const LayoutBlock& block) {
  if (const auto* p = std::get_if<ParagraphBlock>(&block)) return p->lines.empty() ? 0 : p->lines.front().height;
  const auto& t = std::get<TableBlock>(block);
  return t.rows.empty() ? 0 : t.rows.front().height;
}

// Whether a floating picture may stand above the top of its anchor paragraph: one placed on the
// page or the margins, or by a negative offset from its paragraph.
bool reaches_above_anchor(const FloatingObject& f) {
  const bool by_paragraph = f.v_relative_from == 2 || f.v_relative_from == 3;
  return !by_paragraph || (f.v_align == 5 && f.offset_y < 0);
}

// A mark can stand in running text or in a label, so both are looked at. Endnote references are
// passed over, which keeps an endnote with the same id from being taken for the footnote.
bool line_marks(const LayoutLine& line, int32_t id) {
  for (const auto& item : line.items) {
    const TextRun* run = nullptr;
    if (const auto* t = std::get_if<line_item::Text>(&item)) run = &t->run;
    if (const auto* l = std::get_if<line_item::Label>(&item)) run = &l->run;
    if (run && !run->endnote && run->footnote_ref == id) return true;
  }
  return false;
}

// The line of `lines` where the mark of note `id` stands, or lines.size() when none has it.
size_t mark_line(const std::vector<LayoutLine>& lines, int32_t id) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (line_marks(lines[i], id)) return i;
  }
  return lines.size();
}

// The references of `refs` whose marks stand in lines [from, to); with `unmarked`, also those
// whose marks stand in no line.
std::vector<FootnoteRef> refs_in_lines(const std::vector<LayoutLine>& lines, size_t from, size_t to,
                                       const std::vector<FootnoteRef>& refs, bool unmarked) {
  std::vector<FootnoteRef> out;
  for (const auto& r : refs) {
    const size_t at = mark_line(lines, r.id);
    if ((at >= from && at < to) || (unmarked && at == lines.size())) out.push_back(r);
  }
  return out;
}

// Unlike block_height, this counts the space before and after each paragraph, as the height of a
// table cell needs it.
double blocks_height(const std::vector<ParagraphBlock>& blocks) {
  double h = 0;
  for (const auto& b : blocks) h += b.content_height() + b.space_before + b.space_after;
  return h;
}

// The notes referenced in a row's cells, each once.
std::vector<FootnoteRef> row_refs(const LayoutRow& row) {
  std::vector<FootnoteRef> out;
  for (const auto& cell : row.cells) {
    for (const auto& b : cell.blocks) {
      for (const auto& r : b.footnote_refs) {
        if (std::none_of(out.begin(), out.end(), [&](const FootnoteRef& o) { return o.id == r.id; })) out.push_back(r);
      }
    }
  }
  return out;
}

}  // namespace

// ---- page closing ----------------------------------------------------------------------------

PageGeometry column_geometry(const PageGeometry& page, uint32_t columns, double space, uint32_t index) {
  if (columns <= 1) return page;
  // A content width of 468 with two columns and a space of 36 gives columns 216 wide; the second
  // begins 252 to the right of the first. The lower bound of 1 keeps the width positive when the
  // gaps take up the whole page.
  const double width = std::max(1.0, (page.content_width() - space * double(columns - 1)) / double(columns));
  PageGeometry g = page;
  g.margin_left = page.margin_left + double(index) * (width + space);
  g.margin_right = page.width - g.margin_left - width;
  return g;
}

// The next column starts at column_top, which lies below the previous section when this one began
// in the middle of a page. Reserved footnote room and the page's floats stay as they are, since
// they belong to the page and not to the column.
void next_column(Paginator& p) {
  if (p.column + 1 >= p.columns) {
    finish_page(p);
    return;
  }
  // The deepest point reached by the columns so far is kept, because a continuous section that
  // follows has to start below it, not below the last column.
  p.column_bottom = std::max(p.column_bottom, p.cursor);
  p.column += 1;
  p.cursor = p.column_top;
  p.geometry = column_geometry(p.page_geometry, p.columns, p.column_space, p.column);
}

void finish_page(Paginator& p) {
  const bool first = p.first_page && p.title_page;
  const PageGeometry& page_geometry = p.page_geometry;
  // Header items go in front of the body items, footer items after them; the body's list is kept
  // (and its room reserved for the next page) so a page's items are not copied around.
  if (p.header_footer) {
    const HeaderFooterSet& set = *p.header_footer;
    const bool even = !first && set.even_pages && p.page_number % 2 == 0;
    std::vector<PositionedItem> header;
    // Positions are relative to the top margin, so a header is usually placed at a negative one: a
    // header distance of 36 with a top margin of 72 gives -36. The first page's header takes
    // precedence over the even one.
    place_paragraphs(first ? set.first_header : even ? set.even_header : set.default_header, page_geometry,
                     page_geometry.header_distance - page_geometry.margin_top, header);
    p.items.insert(p.items.begin(), std::make_move_iterator(header.begin()), std::make_move_iterator(header.end()));
    const auto& footer = first ? set.first_footer : even ? set.even_footer : set.default_footer;
    // The footer is placed upward from the page's bottom. With a height of 792, a footer distance
    // of 36, a footer 20 high and a top margin of 72, y is 664, which is 736 from the page's top,
    // and the footer ends at 756.
    const double fh = lines_height(footer);
    place_paragraphs(footer, page_geometry,
                     page_geometry.height - page_geometry.footer_distance - fh - page_geometry.margin_top, p.items);
  }
  output::Page page;
  page.items = std::move(p.items);
  page.number = p.page_number;
  page.width = page_geometry.width;
  page.height = page_geometry.height;
  p.items = {};
  p.items.reserve(page.items.size());
  p.pages.push_back(std::move(page));
  p.page_geometries.push_back(page_geometry);
  p.column = 0;
  p.column_top = 0;
  p.column_bottom = 0;
  p.geometry = column_geometry(page_geometry, p.columns, p.column_space, 0);
  // Taken over only now, after the headers and footers of the closed page were set, so a page on
  // which a continuous section begins keeps those of the section before.
  if (p.next_header_footer) {
    p.header_footer = std::move(*p.next_header_footer);
    p.next_header_footer.reset();
  }
  p.page_number += 1;
  p.cursor = 0;
  p.has_content = false;
  p.first_page = false;
  // Notes are remembered per page: a note referenced again on a later page needs its room there
  // too.
  p.page_footnote_ids.clear();
  p.page_floats.clear();
  p.footnote_height = 0;
}

// Room that these notes would add to the page. Notes already reserved here cost nothing, and the
// first notes of a page add 6 points once: two new notes of 10 on a page without notes need 26, a
// third one of 10 then needs 10. The list should name each note once, as its entries are added up
// without comparing them to each other.
double footnote_space_needed(const Paginator& p, const std::vector<FootnoteRef>& refs) {
  double needed = 0;
  bool any = false;
  for (const auto& r : refs) {
    if (std::find(p.page_footnote_ids.begin(), p.page_footnote_ids.end(), r.id) != p.page_footnote_ids.end()) continue;
    needed += r.height;
    any = true;
  }
  if (any && p.footnote_height == 0) needed += 6.0;
  return needed;
}

void reserve_footnote_space(Paginator& p, const std::vector<FootnoteRef>& refs) {
  // Has to be computed before the ids are recorded below; afterwards the notes would count as
  // already reserved and need nothing.
  const double r = footnote_space_needed(p, refs);
  if (!(r > 0)) return;
  p.footnote_height += r;
  for (const auto& ref : refs) {
    if (std::find(p.page_footnote_ids.begin(), p.page_footnote_ids.end(), ref.id) == p.page_footnote_ids.end())
      p.page_footnote_ids.push_back(ref.id);
  }
}

output::Line stroke(double x1, double y1, double x2, double y2, double width, Color color,
                    std::optional<std::pair<double, double>> dash) {
  output::Line l;
  l.dash = dash;
  l.x1 = x1;
  l.y1 = y1;
  l.x2 = x2;
  l.y2 = y2;
  l.width = width;
  l.color = color;
  return l;
}

std::optional<output::Line> border_stroke(const wordlet_oxml::Border& border, double x1, double y1, double x2,
                                          double y2) {
  using S = wordlet_oxml::BorderStyle;
  if (border.style == S::None) return std::nullopt;
  // Border sizes are in eighths of a point: 4 gives 0.5 and 12 gives 1.5. Without a size the line
  // is 0.5 wide.
  const double w = border.size ? double(*border.size) / 8.0 : 0.5;
  const Color color =
      (!border.color || *border.color == "auto") ? Color{0, 0, 0, 1} : Color::from_hex(*border.color);
  std::optional<std::pair<double, double>> dash;
  // Dash and gap grow with the line width: a dashed border 1.5 wide has dashes of 4.5 and gaps of
  // 3. Styles not named here get a solid line.
  if (border.style == S::Dotted) dash = std::pair{w, w};
  if (border.style == S::Dashed) dash = std::pair{3 * w, 2 * w};
  if (border.style == S::DotDash || border.style == S::DotDotDash) dash = std::pair{3 * w, w};
  return stroke(x1, y1, x2, y2, w, color, dash);
}

void push_border_line(const wordlet_oxml::Border& border, double x1, double y1, double x2, double y2,
                      std::vector<PositionedItem>& items) {
  auto line = border_stroke(border, x1, y1, x2, y2);
  if (!line) return;
  if (border.style != wordlet_oxml::BorderStyle::Double) {
    items.emplace_back(std::move(*line));
    return;
  }
  // Two solid lines, one on each side of the border's line, a line width away from it.
  const double dx = x2 - x1, dy = y2 - y1;
  const double len = std::hypot(dx, dy);
  double nx = 0, ny = 1;
  // (nx, ny) is the unit vector at right angles to the line; for a horizontal line drawn to the
  // right it is (0, 1). A line of no length keeps the default, which avoids a division by zero.
  if (len != 0) {
    nx = -dy / len;
    ny = dx / len;
  }
  const double ox = line->width * nx, oy = line->width * ny;
  items.emplace_back(stroke(x1 + ox, y1 + oy, x2 + ox, y2 + oy, line->width, line->color));
  items.emplace_back(stroke(x1 - ox, y1 - oy, x2 - ox, y2 - oy, line->width, line->color));
}

// ---- pagination ------------------------------------------------------------------------------

size_t lines_fitting_with_notes(const Paginator& p, const std::vector<LayoutLine>& lines,
                                const std::vector<FootnoteRef>& refs, double room) {
  // Counts how many lines from the top fit into the room together with the notes they mark. With a
  // room of 50, lines of 12 and a first note of 10 marked in the third line, two lines fit: the
  // third would need 36 + 16 = 52. Without the note four lines would fit.
  double sum = 0, notes = 0;
  bool any = p.footnote_height > 0;
  std::vector<int32_t> counted;
  const auto add = [&](const FootnoteRef& r) {
    if (std::find(p.page_footnote_ids.begin(), p.page_footnote_ids.end(), r.id) != p.page_footnote_ids.end()) return;
    if (std::find(counted.begin(), counted.end(), r.id) != counted.end()) return;
    counted.push_back(r.id);
    notes += r.height;
    if (!any) notes += 6.0;
    any = true;
  };
  std::vector<size_t> marks;
  for (const auto& r : refs) {
    marks.push_back(mark_line(lines, r.id));
    // A note marked in no line is charged from the start, so it counts against any split. This
    // agrees with split_paragraph, which gives such notes to the first part.
    if (marks.back() == lines.size()) add(r);
  }
  size_t k = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    sum += lines[i].height;
    for (size_t j = 0; j < refs.size(); ++j) {
      if (marks[j] == i) add(refs[j]);
    }
    // The line's own notes are already in the sum here, so a line goes to the next page if its
    // notes do not fit beside it.
    if (sum + notes > room) break;
    ++k;
  }
  return k;
}

// Places the first line_count lines, ends the column and goes on with the rest in the next one,
// splitting again as long as the rest is too high.
void split_paragraph(const ParagraphBlock& paragraph, size_t line_count, double space_before, Paginator& p) {
  p.cursor += space_before;
  const size_t k = std::min(line_count, paragraph.lines.size());
  const std::vector<LayoutLine> first(paragraph.lines.begin(), paragraph.lines.begin() + long(k));
  place_lines(first, paragraph, p.geometry, p.cursor, p.items);
  // Has to come before next_column: the notes belong to the page of these lines, and closing it
  // clears the reserved room.
  reserve_footnote_space(p, refs_in_lines(paragraph.lines, 0, k, paragraph.footnote_refs, true));
  p.has_content = true;
  next_column(p);
  ParagraphBlock cont =
      continuation(paragraph, std::vector<LayoutLine>(paragraph.lines.begin() + long(k), paragraph.lines.end()));
  cont.footnote_refs = refs_in_lines(paragraph.lines, k, paragraph.lines.size(), paragraph.footnote_refs, false);
  double e = 0;
  for (const auto& l : cont.lines) e += l.height;
  const double room = p.available_height - p.cursor;
  if (e + footnote_space_needed(p, cont.footnote_refs) > room) {
    const size_t g = lines_fitting_with_notes(p, cont.lines, cont.footnote_refs, room);
    // Splitting again only when some but not all lines fit leaves fewer lines at each step, so the
    // recursion ends. Otherwise the rest is placed here in one piece.
    if (g > 0 && g < cont.lines.size()) {
      split_paragraph(cont, g, 0, p);
      return;
    }
  }
  place_lines(cont.lines, cont, p.geometry, p.cursor, p.items);
  reserve_footnote_space(p, cont.footnote_refs);
  p.cursor += e + paragraph.space_after;
  p.has_content = true;
}

// Cuts a row at the given height, cell by cell: what fits goes to the first part, the rest to the
// second. Returns nothing when no cell could place any content or when nothing is left over, so a
// caller that gets two parts has made progress and still has something to place.
std::optional<std::pair<LayoutRow, LayoutRow>> split_row(const LayoutRow& row, double room) {
  LayoutRow head, tail;
  head.cant_split = tail.cant_split = row.cant_split;
  bool placed = false, left = false;
  for (const auto& cell : row.cells) {
    LayoutCell a = cell, b = cell;
    a.last_row = false;
    b.first_row = false;
    a.blocks.clear();
    b.blocks.clear();
    // A cell that continues a merge gives neither part any content or height, but it stays in both
    // so that their cells still match the columns.
    if (!cell.merged_continuation) {
      // The bottom margin is kept free in the first part: with a room of 100 and margins of 5,
      // content starts at 5 and may reach 95.
      const double limit = room - cell.margin_bottom;
      double used = cell.margin_top;
      bool cut = false;
      for (const auto& block : cell.blocks) {
        // After the first block that does not fit, the remaining blocks all go to the second part,
        // even a small one that would still fit; otherwise the content would change its order.
        if (cut) {
          b.blocks.push_back(block);
          continue;
        }
        if (block.nested_table) {
          // A row of a table in the cell: whole where it fits, else split as rows are, its first
          // part in this part of the cell and the rest in the next.
          const double top = used + block.space_before;
          // For a block that holds a nested row, first_line_offset is that row's height, as piece
          // sets it below.
          if (top + block.first_line_offset <= limit) {
            a.blocks.push_back(block);
            used = top + block.first_line_offset + block.space_after;
            placed = true;
            continue;
          }
          cut = true;
          auto parts = split_row(block.nested_table->rows[block.nested_row], limit - top);
          if (!parts) {
            b.blocks.push_back(block);
            continue;
          }
          const auto piece = [&](LayoutRow row) {
            // The part gets a new table with one row, hence nested_row 0. The nested table itself
            // must stay unchanged, as the row being split still refers to it.
            auto table = std::make_shared<TableBlock>();
            const TableBlock& nested = *block.nested_table;
            table->column_widths = nested.column_widths;
            table->borders = nested.borders;
            table->width = nested.width;
            table->x = nested.x;
            ParagraphBlock out = block;
            // Height and footnote references are read before the row is moved into the table
            // below.
            out.first_line_offset = row.height;
            out.footnote_refs = row_refs(row);
            table->rows.push_back(std::move(row));
            out.nested_table = std::move(table);
            out.nested_row = 0;
            return out;
          };
          ParagraphBlock head_part = piece(std::move(parts->first));
          head_part.space_after = 0;
          a.blocks.push_back(std::move(head_part));
          placed = true;
          ParagraphBlock tail_part = piece(std::move(parts->second));
          tail_part.space_before = 0;
          b.blocks.push_back(std::move(tail_part));
          continue;
        }
        double h = used + block.space_before + block.first_line_offset;
        size_t k = 0;
        while (k < block.lines.size() && h + block.lines[k].height <= limit) h += block.lines[k++].height;
        // The second condition matters for a block without lines: k equals the line count at once,
        // although its offset alone may go past the limit.
        if (k == block.lines.size() && h <= limit) {
          a.blocks.push_back(block);
          used = h + block.space_after;
          // A block without lines goes to the first part but does not count as progress, so a
          // split that places nothing else is refused.
          placed = placed || k > 0;
          continue;
        }
        cut = true;
        if (k > 0) {
          ParagraphBlock part = block;
          part.lines.assign(block.lines.begin(), block.lines.begin() + long(k));
          part.footnote_refs = refs_in_lines(block.lines, 0, k, block.footnote_refs, true);
          part.space_after = 0;
          a.blocks.push_back(std::move(part));
          placed = true;
        }
        ParagraphBlock rest =
            continuation(block, std::vector<LayoutLine>(block.lines.begin() + long(k), block.lines.end()));
        // Notes marked in no line go to the first part when there is one, and to this one only
        // when k is 0, so their room is counted once.
        rest.footnote_refs = refs_in_lines(block.lines, k, block.lines.size(), block.footnote_refs, k == 0);
        // No line was placed, so the rest still begins the paragraph and keeps what belongs to its
        // start.
        if (k == 0) {
          rest.first_line_offset = block.first_line_offset;
          rest.drop_cap = block.drop_cap;
          rest.floats = block.floats;
          rest.nested_table = block.nested_table;
          rest.nested_row = block.nested_row;
        }
        b.blocks.push_back(std::move(rest));
      }
      left = left || !b.blocks.empty();
      // Both parts carry the full cell margins. Five lines of 12 with margins of 5 above and below
      // are 70 high; cut after the third line they become 46 and 34.
      a.height = blocks_height(a.blocks) + cell.margin_top + cell.margin_bottom;
      b.height = blocks_height(b.blocks) + cell.margin_top + cell.margin_bottom;
    }
    head.height = std::max(head.height, cell.merged_continuation ? 0.0 : a.height);
    tail.height = std::max(tail.height, cell.merged_continuation ? 0.0 : b.height);
    head.cells.push_back(std::move(a));
    tail.cells.push_back(std::move(b));
  }
  if (!placed || !left) return std::nullopt;
  // Cells may have been cut at different heights; each one is stretched to the height of its
  // part's tallest cell.
  for (auto& c : head.cells) c.height = head.height;
  for (auto& c : tail.cells) c.height = tail.height;
  return std::pair{std::move(head), std::move(tail)};
}

namespace {

// `split_row` at the room the page has, its first part's new notes counted: the room shrinks
// until the part and its notes fit.
std::optional<std::pair<LayoutRow, LayoutRow>> split_row_on_page(const LayoutRow& row, double room,
                                                                  const Paginator& p) {
  double r = room;
  for (int attempt = 0; attempt < 64 && r > 0; ++attempt) {
    auto parts = split_row(row, r);
    if (!parts) return std::nullopt;
    const double over = parts->first.height + footnote_space_needed(p, row_refs(parts->first)) - room;
    if (over <= 0) return parts;
    // With a room of 100, a part 95 high and a first note of 10, the need is 111, so the next try
    // uses 89. The step of at least 0.5 keeps the room shrinking when the excess is tiny, and the
    // loop gives up after 64 tries.
    r -= std::max(over, 0.5);
  }
  return std::nullopt;
}

}  // namespace

void place_table(const TableBlock& table, Paginator& p) {
  const auto place = [&](const LayoutRow& row) {
    // The column's left margin: a row may go on in the next column.
    place_table_row(row.cells, table.x + p.geometry.margin_left, p.geometry.margin_top + p.cursor, p.geometry,
                    table.borders, p.items);
    p.cursor += row.height;
  };
  const auto next_page = [&](size_t r) {
    next_column(p);
    for (uint64_t j : table.header_rows) {
      // Only header rows above row r are repeated: one not yet placed will come in its turn, and
      // the rest of a split header row is not preceded by itself. has_content is not set here, so
      // a new page with nothing but repeated headers still counts as empty in the loop below.
      if (j >= r) continue;
      // A repeated row's notes are set on this page too.
      place(table.rows[j]);
      reserve_footnote_space(p, row_refs(table.rows[j]));
    }
  };
  for (size_t r = 0; r < table.rows.size(); ++r) {
    // Owns the remaining part of a split row while `row` points to it, so it must live as long as
    // the loop below.
    std::optional<LayoutRow> rest;
    const LayoutRow* row = &table.rows[r];
    // Each pass ends the loop, places a part, or moves the row on to the next column. It cannot
    // move on forever: a new page has has_content false, and there the row is split or placed as
    // it is.
    for (;;) {
      // Computed again in each pass, because the cursor and the reserved notes change with each
      // part placed and each new column.
      const double room = p.available_height - p.footnote_height - p.cursor;
      if (row->height + footnote_space_needed(p, row_refs(*row)) <= room) break;
      // A row that may split, or one that does not fit on a page of its own either, gives this page
      // the lines that fit.
      if (!row->cant_split || !p.has_content) {
        if (auto parts = split_row_on_page(*row, room, p)) {
          place(parts->first);
          reserve_footnote_space(p, row_refs(parts->first));
          p.has_content = true;
          next_page(r);
          // The old `row` may point into `rest`, so this assignment has to come after its last
          // use.
          rest = std::move(parts->second);
          row = &*rest;
          continue;
        }
      }
      // Nothing of it fits on an empty page: it is placed anyway.
      if (!p.has_content) break;
      next_page(r);
    }
    place(*row);
    reserve_footnote_space(p, row_refs(*row));
    p.has_content = true;
  }
}

// Cuts a paragraph at its page and column breaks into one block per part, each later block asking
// for the break before it. A paragraph of five lines with a break ending the third becomes blocks
// of three and two lines.
void append_page_parts(ParagraphBlock paragraph, std::vector<LayoutBlock>& blocks) {
  auto is_break = [](const InlineItem& item) {
    return std::holds_alternative<inline_item::PageBreak>(item) ||
           std::holds_alternative<inline_item::ColumnBreak>(item);
  };
  const size_t breaks = size_t(std::count_if(paragraph.inline_items.begin(), paragraph.inline_items.end(), is_break));
  // Every break ends a line of its own; the last line ends the paragraph.
  size_t break_lines = 0;
  for (size_t k = 0; k + 1 < paragraph.lines.size(); ++k) break_lines += paragraph.lines[k].hard_end;
  // Items and lines are matched by counting breaks. When the lines do not show as many forced ends
  // as there are breaks, the match would be wrong, and the paragraph stays whole.
  if (breaks == 0 || break_lines != breaks) {
    blocks.emplace_back(std::move(paragraph));
    return;
  }
  std::vector<ParagraphBlock> parts;
  std::vector<int32_t> assigned;
  auto item = paragraph.inline_items.begin();
  auto line = paragraph.lines.begin();
  bool after_column_break = false;
  for (size_t part = 0; part <= breaks; ++part) {
    ParagraphBlock b;
    auto item_end = std::find_if(item, paragraph.inline_items.end(), is_break);
    b.inline_items.assign(std::make_move_iterator(item), std::make_move_iterator(item_end));
    const bool column_break =
        item_end != paragraph.inline_items.end() && std::holds_alternative<inline_item::ColumnBreak>(*item_end);
    // The break itself is stepped over and belongs to neither part.
    item = item_end == paragraph.inline_items.end() ? item_end : item_end + 1;
    // The equal counts checked above ensure that a line with hard_end is found for each break, so
    // one past it is still within the list.
    auto line_end = part < breaks
                        ? std::find_if(line, paragraph.lines.end(), [](const LayoutLine& l) { return l.hard_end; }) + 1
                        : paragraph.lines.end();
    b.lines.assign(std::make_move_iterator(line), std::make_move_iterator(line_end));
    line = line_end;
    b.line_params = paragraph.line_params;
    b.shading = paragraph.shading;
    b.borders = paragraph.borders;
    b.indent_left = paragraph.indent_left;
    b.indent_right = paragraph.indent_right;
    b.keep_lines = paragraph.keep_lines;
    b.widow_control = paragraph.widow_control;
    b.alignment = paragraph.alignment;
    b.right_to_left = paragraph.right_to_left;
    // A note's room goes with the part where its first reference stands.
    for (const auto& it : b.inline_items) {
      const auto* t = std::get_if<inline_item::Text>(&it);
      if (!t || !t->run.footnote_ref) continue;
      const int32_t id = *t->run.footnote_ref;
      auto ref = std::find_if(paragraph.footnote_refs.begin(), paragraph.footnote_refs.end(),
                              [&](const FootnoteRef& r) { return r.id == id; });
      if (ref == paragraph.footnote_refs.end() || std::find(assigned.begin(), assigned.end(), id) != assigned.end())
        continue;
      assigned.push_back(id);
      b.footnote_refs.push_back(*ref);
    }
    if (part > 0) {
      // The lines after a break are no first line: re-breaking them keeps their indents.
      b.page_break_before = true;
      // The kind of break that ended the part before, remembered from the previous round, decides
      // between a new column and a new page.
      b.column_break_before = after_column_break;
      b.line_params.indent_first_line = 0;
      b.line_params.indent_hanging = 0;
      b.line_params.left_exclusions.clear();
    }
    parts.push_back(std::move(b));
    after_column_break = column_break;
  }
  // What belongs to the paragraph's start goes to the first part and what belongs to its end to
  // the last, so the space before and after is not repeated at each break.
  ParagraphBlock& first = parts.front();
  first.drop_cap = std::move(paragraph.drop_cap);
  first.floats = std::move(paragraph.floats);
  first.outline_title = std::move(paragraph.outline_title);
  first.outline_level = paragraph.outline_level;
  first.space_before = paragraph.space_before;
  first.page_break_before = paragraph.page_break_before;
  parts.back().space_after = paragraph.space_after;
  parts.back().keep_next = paragraph.keep_next;
  const bool empty_start =
      std::all_of(first.lines.begin(), first.lines.end(), [](const LayoutLine& l) { return l.items.empty(); });
  size_t from = 0;
  if (empty_start && !first.drop_cap && first.floats.empty() && first.footnote_refs.empty()) {
    // Nothing before the first break: the paragraph begins on the new page.
    ParagraphBlock& second = parts[1];
    second.outline_title = std::move(first.outline_title);
    second.outline_level = first.outline_level;
    second.space_before = first.space_before;
    from = 1;
  }
  ParagraphBlock& last = parts.back();
  if (std::all_of(last.lines.begin(), last.lines.end(), [](const LayoutLine& l) { return l.items.empty(); })) {
    // Nothing after the last break: the paragraph's mark stays with the break, and the new page
    // starts with what follows (an empty part of no height holds the break).
    last.lines.clear();
    last.inline_items.clear();
    last.space_after = 0;
    last.shading.reset();
    last.borders.reset();
  }
  for (size_t i = from; i < parts.size(); ++i) blocks.emplace_back(std::move(parts[i]));
}

// Places one paragraph, which must be what stands at the index. When it has to move, the function
// advances the column and calls itself, so that floats, wrapping and room are worked out again for
// the new place from the unchanged block.
void place_block(size_t index, const std::vector<LayoutBlock>& blocks, Paginator& p) {
  const ParagraphBlock& para = std::get<ParagraphBlock>(blocks[index]);
  const double sb = p.cursor == 0 ? 0 : para.space_before;

  // Floating pictures the paragraph flows around: those already on the page, its own, and those of
  // the following paragraphs that will still fit on this page, each placed by its own anchor
  // paragraph. A picture placed below the top of a following paragraph cannot reach this one
  // (which ends above that top) and is left out: where that paragraph will stand is only
  // foreseen, while the pictures on the page and this paragraph's own may still move it.
  std::vector<AnchoredFloat> floats = p.page_floats;
  for (const auto& f : para.floats) floats.push_back(AnchoredFloat{f, 0, 0, true});
  // Follows where the coming blocks would end if nothing moved. The search stops at a forced break
  // or at the first block that would pass the page's end, as pictures from there on belong to a
  // later page.
  double y = p.cursor + sb + para.content_height() + para.space_after;
  for (size_t j = index + 1; j < blocks.size(); ++j) {
    if (const auto* next = std::get_if<ParagraphBlock>(&blocks[j])) {
      if (next->page_break_before) break;
      if (y != 0) y += next->space_before;
      const double top = y;
      y += next->content_height() + next->space_after;
      if (y > p.available_height - p.footnote_height) break;
      for (const auto& f : next->floats) {
        if (!reaches_above_anchor(f)) continue;
        floats.push_back(AnchoredFloat{f, top, next->content_height(), false});
      }
    } else {
      for (const auto& row : std::get<TableBlock>(blocks[j]).rows) y += row.height;
      if (y > p.available_height - p.footnote_height) break;
    }
  }
  // Without pictures to flow around, the paragraph is used as it is (wrapping would only copy it).
  std::optional<ParagraphBlock> wrapped;
  // Wrapping breaks the lines anew from the inline items, so a paragraph without them keeps the
  // lines it has.
  if (!floats.empty() && !para.inline_items.empty())
    wrapped = wrap_around_anchored_floats(para, floats, p.cursor + sb, p.geometry, *p.fonts);
  const ParagraphBlock& p2 = wrapped ? *wrapped : para;

  const double fh = footnote_space_needed(p, p2.footnote_refs);
  const double content = p2.content_height();
  const double total = content + sb;
  // With 648 available, 26 reserved for earlier notes, 10 needed for new ones and the cursor at
  // 500, the room is 112.
  const double room = p.available_height - p.footnote_height - fh - p.cursor;
  const size_t n = p2.lines.size();

  // Moving on is tried only when the page has content. On an empty page it would gain nothing and
  // the calls would not end.
  if (total > room && p.has_content) {
    if (p2.keep_lines || n <= 2) {
      next_column(p);
      place_block(index, blocks, p);
      return;
    }
    // The new notes are not subtracted here, because the function adds them line by line; taking
    // off fh as well would count them twice.
    const size_t k = lines_fitting_with_notes(
        p, p2.lines, p2.footnote_refs, p.available_height - p.footnote_height - p.cursor - sb - p2.first_line_offset);
    if (k < 2 && p2.widow_control) {
      next_column(p);
      // With widow control, a place for fewer than two lines is left empty. Of five lines, one
      // that fits moves the whole paragraph, four that fit are cut to three so that two go on, and
      // three are split as they are. Asking for k > 2 ensures that giving up a line still leaves
      // two here.
      place_block(index, blocks, p);
    } else if (k > 2 && n - k < 2 && p2.widow_control) {
      split_paragraph(p2, k - 1, sb, p);
    } else if (k == 0) {
      next_column(p);
      place_block(index, blocks, p);
    } else {
      split_paragraph(p2, k, sb, p);
    }
    return;
  }

  const bool column_top = p.cursor == 0 || (p.column > 0 && p.cursor == p.column_top);
  // Gets here with too little room only when the page has no content yet, so the paragraph is
  // split at the column's top, without its space before. If not even one line fits, it is placed
  // whole further down.
  if (total + fh > p.available_height - p.footnote_height - p.cursor && column_top) {
    const size_t k = lines_fitting_with_notes(p, p2.lines, p2.footnote_refs,
                                              p.available_height - p.footnote_height - p.cursor - p2.first_line_offset);
    if (k > 0 && k < n) {
      split_paragraph(p2, k, 0, p);
      return;
    }
  }
  if (index + 1 < blocks.size() && p2.keep_next) {
    const double first = first_height(blocks[index + 1]);
    // With 648 available and the cursor at 600, a space before of 12, content of 24 and a
    // following first line of 14 reach 650, so this paragraph moves on to stay with the next
    // block.
    if (p.cursor + sb + content + first > p.available_height - p.footnote_height && p.has_content) next_column(p);
  }
  // Reserved only after the decision above, so the notes count on the page where the paragraph
  // ends up.
  reserve_footnote_space(p, p2.footnote_refs);
  // The column's top is tested again because the cursor may have changed since the space before
  // was first worked out.
  p.cursor += p.cursor == 0 || (p.column > 0 && p.cursor == p.column_top) ? 0 : para.space_before;
  const PageGeometry& g = p.geometry;
  const double width = g.width - g.margin_left - g.margin_right - p2.indent_left - p2.indent_right;
  // Goes into the list ahead of the lines: items are painted in order, and a later rectangle would
  // cover the text.
  if (p2.shading) p.items.emplace_back(output::Rect{g.margin_left + p2.indent_left, g.margin_top + p.cursor, width,
                                                    content, *p2.shading});
  if (p2.borders) {
    const double top = g.margin_top + p.cursor, left = g.margin_left + p2.indent_left;
    auto space = [](const std::optional<wordlet_oxml::Border>& b) { return b && b->space ? double(*b->space) : 0.0; };
    const auto& b = *p2.borders;
    if (b.top) push_border_line(*b.top, left, top - space(b.top), left + width, top - space(b.top), p.items);
    if (b.bottom)
      push_border_line(*b.bottom, left, top + content + space(b.bottom), left + width, top + content + space(b.bottom),
                       p.items);
    if (b.left) push_border_line(*b.left, left - space(b.left), top, left - space(b.left), top + content, p.items);
    if (b.right)
      push_border_line(*b.right, left + width + space(b.right), top, left + width + space(b.right), top + content,
                       p.items);
  }
  place_lines(p2.lines, p2, g, p.cursor, p.items);
  // Recorded before the cursor moves on, since the pictures are placed by the top of this
  // paragraph. Later paragraphs on the page read the list to flow around them.
  for (const auto& f : p2.floats) p.page_floats.push_back(AnchoredFloat{f, p.cursor, content, false});
  p.cursor += content + p2.space_after;
  p.has_content = true;
}

namespace {

// Sets the section's geometry and headers but not the cursor, has_content or the page number. The
// page before must therefore have been closed by finish_page, and page numbers run on through the
// sections.
void begin_section(Paginator& p, const PageGeometry& geometry, const std::optional<HeaderFooterSet>& header_footer,
                   bool title_page, uint32_t columns = 1, double column_space = 36) {
  p.page_geometry = geometry;
  p.columns = std::max<uint32_t>(columns, 1);
  p.column_space = column_space;
  p.column = 0;
  p.column_top = 0;
  p.column_bottom = 0;
  p.geometry = column_geometry(geometry, p.columns, column_space, 0);
  p.available_height = geometry.height - geometry.margin_top - geometry.margin_bottom;
  p.header_footer = header_footer;
  p.next_header_footer.reset();
  p.title_page = title_page;
  p.first_page = true;
}

// A section that begins on the current page: from here on its margins hold (the cursor keeps
// its place on the page), its headers and footers from the next page.
void continue_section(Paginator& p, const PageGeometry& geometry, const std::optional<HeaderFooterSet>& header_footer,
                      uint32_t columns, double column_space) {
  // Below the deepest column of the section before.
  p.cursor = std::max(p.cursor, p.column_bottom);
  // The cursor counts from the top margin, so it is converted to the new one: at 200 with a margin
  // of 72 it stands 272 down the page, which is 182 with a margin of 90. This needs the old
  // geometry and has to come before that is replaced. A negative result is raised to 0.
  p.cursor = std::max(0.0, p.cursor + p.geometry.margin_top - geometry.margin_top);
  p.page_geometry = geometry;
  p.columns = std::max<uint32_t>(columns, 1);
  p.column_space = column_space;
  p.column = 0;
  // Later columns of this section start here as well, so they do not run over the section above.
  p.column_top = p.cursor;
  p.column_bottom = 0;
  p.geometry = column_geometry(geometry, p.columns, column_space, 0);
  p.available_height = geometry.height - geometry.margin_top - geometry.margin_bottom;
  p.next_header_footer = header_footer;
}

void place_blocks(const std::vector<LayoutBlock>& blocks, Paginator& p) {
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (const auto* table = std::get_if<TableBlock>(&blocks[i])) {
      place_table(*table, p);
      continue;
    }
    const auto& para = std::get<ParagraphBlock>(blocks[i]);
    // On a page without content the break is already fulfilled; acting on it would leave a blank
    // page.
    if (para.page_break_before && p.has_content) {
      if (para.column_break_before)
        next_column(p);
      else
        finish_page(p);
    }
    if (para.outline_level && para.outline_title)
      p.outline.push_back(
          OutlineEntry{*para.outline_title, p.page_number - 1, p.geometry.margin_top + p.cursor, *para.outline_level});
    place_block(i, blocks, p);
  }
}

bool same_page_size(const PageGeometry& a, const PageGeometry& b) { return a.width == b.width && a.height == b.height; }

}  // namespace

SectionPages paginate_section(const std::vector<LayoutBlock>& blocks, const PageGeometry& geometry,
                              const std::optional<HeaderFooterSet>& header_footer, bool title_page,
                              const font::FontManager& fonts) {
  Paginator p;
  p.fonts = &fonts;
  begin_section(p, geometry, header_footer, title_page);
  place_blocks(blocks, p);
  // A section without content still yields one page.
  if (p.has_content || p.pages.empty()) finish_page(p);
  return SectionPages{std::move(p.pages), std::move(p.outline)};
}

PaginationResult paginate(const std::vector<LayoutSection>& sections, const font::FontManager& fonts) {
  PaginationResult result;
  if (sections.empty()) {
    output::Page page;
    page.number = 1;
    page.width = 612;
    page.height = 792;
    result.pages.push_back(std::move(page));
    // The list of geometries gets an entry too, so it stays as long as the list of pages.
    result.geometries.push_back(PageGeometry{});
    return result;
  }
  // One paginator for the whole document: a section starts a new page unless its break is
  // continuous and its pages are of the same size, in which case it goes on below the previous
  // section's last content.
  Paginator p;
  p.fonts = &fonts;
  for (size_t s = 0; s < sections.size(); ++s) {
    const LayoutSection& section = sections[s];
    const size_t first = p.pages.size();
    // Going on with the page needs one that is still open with content. p.geometry may be that of
    // a column, but columns change only the margins, so its size is the page's.
    if (s > 0 && section.continuous && p.has_content && same_page_size(p.geometry, section.geometry)) {
      continue_section(p, section.geometry, section.header_footer, section.columns, section.column_space);
    } else {
      begin_section(p, section.geometry, section.header_footer, section.title_page, section.columns,
                    section.column_space);
    }
    place_blocks(section.blocks, p);
    // Looks ahead with the same conditions that the next round uses to continue a section. Both
    // must be changed together: a page left open here but not continued there would be given the
    // next section's geometry and headers.
    const bool next_joins = s + 1 < sections.size() && sections[s + 1].continuous && p.has_content &&
                            same_page_size(p.geometry, sections[s + 1].geometry);
    // A section that has not closed any page gets one here even when it is empty, unless the next
    // section continues on it.
    if (!next_joins && (p.has_content || p.pages.size() == first)) finish_page(p);
  }
  result.pages = std::move(p.pages);
  result.outline = std::move(p.outline);
  result.geometries = std::move(p.page_geometries);
  for (size_t i = 0; i < result.pages.size(); ++i) result.pages[i].number = i + 1;
  return result;
}

}  // namespace wordlet_layout::paginator
