// Table layout (column widths, cells laid out at their content width, row heights) and the
// drawing of one row onto a page.
#include <algorithm>
#include <cmath>

#include "document-page-renderer/markdown_converters/wordlet-layout/src/engine.h"
#include "document-page-renderer/markdown_converters/wordlet-layout/src/paginator.h"

namespace wordlet_layout {

namespace {

// Sums the blocks with their spacing, without the cell margins, which the caller adds. A
// continuation of a vertical merge counts as zero, so it cannot stretch its row by content.
// place_table_row repeats this sum to align the content, so the two must stay in step.
double cell_content_height(const LayoutCell& cell) {
  if (cell.merged_continuation) return 0;
  double h = 0;
  for (const auto& b : cell.blocks) h += b.content_height() + b.space_before + b.space_after;
  return h;
}

// Gives the grid columns in points. Without a grid the available width is split evenly over the
// columns counted in the first row. With one, twentieths of a point are converted and scaled in
// proportion: 2880 and 1440 become 144 and 72, and with 432 available they are doubled to 288 and
// 144.
std::vector<double> column_widths(const wordlet_oxml::Table& table, double available) {
  std::vector<double> widths;
  if (table.grid_columns.empty()) {
    uint64_t count = 0;
    if (!table.rows.empty()) {
      const auto& first = table.rows.front();
      for (const auto& cell : first.cells) count += cell.properties ? cell.properties->grid_span.value_or(1) : 1;
      if (first.properties) count += uint64_t(first.properties->grid_before.value_or(0)) + first.properties->grid_after.value_or(0);
    }
    // A table without rows or cells still gets one column, which keeps the division below from
    // dividing by zero.
    count = std::max<uint64_t>(count, 1);
    // A crafted span cannot make the grid larger than a page could ever show.
    count = std::min<uint64_t>(count, 63 * 1024);
    widths.assign(count, available / double(count));
    return widths;
  }
  double total = 0;
  for (int32_t g : table.grid_columns) {
    widths.push_back(double(g) / 20.0);
    total += widths.back();
  }
  // A grid within one point of the available width is kept unscaled. One that adds up to almost
  // nothing is split evenly instead, because scaling would divide by that sum.
  if (total <= 0.01 || std::fabs(total - available) <= 1.0) {
    if (total < 0.01) std::fill(widths.begin(), widths.end(), available / double(widths.size()));
  } else {
    for (double& w : widths) w *= available / total;
  }
  return widths;
}

// What a table takes from its style (the style it names, else the document's default table style)
// and the styles that one is based on: borders and cell margins side by side, the paragraph and
// run properties of its cells.
struct TableStyle {
  // Borders, paragraph and run stay empty when neither the styles nor the table set them;
  // layout_table turns an empty paragraph or run into a null pointer for its scope.
  std::optional<wordlet_oxml::TableBorders> borders;
  wordlet_oxml::TableCellMargins cell_margins;
  std::optional<wordlet_oxml::ParagraphProperties> paragraph;
  std::optional<wordlet_oxml::RunProperties> run;
};

// Copies only the sides that are set in the source and leaves the others as they were. If a style
// sets top and bottom and the table sets only top, the result has the table's top and the style's
// bottom.
template <class T, class M>
void take_sides(std::optional<T>& into, const std::optional<T>& from, std::initializer_list<M T::*> sides) {
  if (!from) return;
  if (!into) into.emplace();
  for (M T::*side : sides) {
    if ((*from).*side) (*into).*side = (*from).*side;
  }
}

// Applies the chain from its far end to the style itself and then the table's own properties, so
// the later and more specific layer wins for each side. Paragraph and run properties come from the
// styles alone.
TableStyle table_style(const wordlet_oxml::Table& table, const wordlet_oxml::Styles& styles) {
  using TB = wordlet_oxml::TableBorders;
  using CM = wordlet_oxml::TableCellMargins;
  TableStyle out;
  std::vector<const wordlet_oxml::Style*> chain;
  if (table.properties && table.properties->style) {
    chain = styles.based_on_chain(*table.properties->style);
  } else if (const auto* d = styles.default_style(wordlet_oxml::StyleType::Table)) {
    chain = styles.based_on_chain(d->style_id);
  }
  // Kept optional while merging because take_sides works on optionals; it is unwrapped after the
  // last layer.
  std::optional<CM> margins;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const wordlet_oxml::Style& s = **it;
    if (s.table_properties) {
      take_sides(out.borders, s.table_properties->borders,
                 {&TB::top, &TB::bottom, &TB::left, &TB::right, &TB::inside_horizontal, &TB::inside_vertical});
      take_sides(margins, s.table_properties->cell_margins, {&CM::top, &CM::bottom, &CM::left, &CM::right});
    }
    if (s.paragraph_properties) {
      if (!out.paragraph) out.paragraph.emplace();
      wordlet_oxml::merge_paragraph_properties(*out.paragraph, *s.paragraph_properties);
    }
    if (s.run_properties) {
      if (!out.run) out.run.emplace();
      wordlet_oxml::merge_properties(*out.run, *s.run_properties);
    }
  }
  if (table.properties) {
    take_sides(out.borders, table.properties->borders,
               {&TB::top, &TB::bottom, &TB::left, &TB::right, &TB::inside_horizontal, &TB::inside_vertical});
    take_sides(margins, table.properties->cell_margins, {&CM::top, &CM::bottom, &CM::left, &CM::right});
  }
  if (margins) out.cell_margins = *margins;
  return out;
}

}  // namespace

namespace engine {

// Lays out a table in one pass over its rows. Each cell's paragraphs are set at the width of its
// spanned columns less the margins, nested tables go through this same function, and the row's
// height is known only once its cells are done. The list counters are shared by reference, so
// cells must be visited in document order.
LayoutResult<TableBlock> layout_table(const wordlet_oxml::Table& table, double available_width,
                                      const wordlet_oxml::Styles& styles, const LayoutInput& input,
                                      font::FontManager& fonts, ListCounters& counters,
                                      std::optional<double> note_width) {
  TableBlock block;
  // The outermost call passes its own available width on as the note width, so paragraphs in
  // deeper cells still receive that width and not the narrower one of their cell.
  const double notes = note_width.value_or(available_width);
  block.column_widths = column_widths(table, available_width);
  for (double w : block.column_widths) block.width += w;
  // In points, 5.4 being 108 twentieths. Each side is replaced only if the style or the table sets
  // it.
  double margin_top = 0, margin_bottom = 0, margin_left = 5.4, margin_right = 5.4;
  // The table's own borders and margins side by side over its style's.
  const TableStyle style = table_style(table, styles);
  if (table.properties) {
    const auto& tp = *table.properties;
    // Only an indent given as "dxa", in twentieths of a point, moves the table: 720 becomes 36
    // points. With another type x keeps its initial value.
    if (tp.indent && tp.indent->type == "dxa") block.x = double(tp.indent->w) / 20.0;
  }
  block.borders = style.borders;
  {
    const auto& m = style.cell_margins;
    if (m.top) margin_top = double(*m.top) / 20.0;
    if (m.bottom) margin_bottom = double(*m.bottom) / 20.0;
    if (m.left) margin_left = double(*m.left) / 20.0;
    if (m.right) margin_right = double(*m.right) / 20.0;
  }
  // Holds pointers into style, which therefore has to be declared before it and live as long. A
  // nested table opens a scope of its own, with nulls if its style has no such properties, so the
  // outer table's do not reach into it.
  const TableStyleScope in_table(style.paragraph ? &*style.paragraph : nullptr, style.run ? &*style.run : nullptr);
  const size_t columns = block.column_widths.size();
  for (size_t r = 0; r < table.rows.size(); ++r) {
    const auto& row = table.rows[r];
    LayoutRow out;
    if (row.properties && row.properties->is_header.value_or(false)) {
      block.header_rows.push_back(r);
      out.is_header = true;
    }
    out.cant_split = row.properties && row.properties->cant_split.value_or(false);
    // A row may begin some grid columns in; the columns it skips stay empty.
    uint64_t cursor = row.properties ? std::min<uint64_t>(row.properties->grid_before.value_or(0), columns) : 0;
    for (const auto& cell : row.cells) {
      LayoutCell lc;
      if (cell.properties) {
        const auto& cp = *cell.properties;
        lc.span = cp.grid_span.value_or(1);
        lc.borders = cp.borders;
        if (cp.shading && cp.shading->fill && *cp.shading->fill != "auto")
          lc.shading = Color::from_hex(*cp.shading->fill);
        lc.merged_continuation = cp.vertical_merge == wordlet_oxml::VerticalMerge::Continue;
        lc.v_align = cp.vertical_alignment == wordlet_oxml::VerticalAlignment::Center   ? 1
                     : cp.vertical_alignment == wordlet_oxml::VerticalAlignment::Bottom ? 2
                                                                                       : 0;
      }
      // With columns of 100, 50 and 50 points, a cell at cursor 1 spanning 2 gets left 100 and
      // width 100. Both loops stop at the grid's end, so an oversized span adds no width and reads
      // nothing past the vector.
      for (uint64_t c = 0; c < cursor && c < columns; ++c) lc.left += block.column_widths[c];
      for (uint64_t c = cursor; c < cursor + lc.span && c < columns; ++c) lc.width += block.column_widths[c];
      lc.margin_left = margin_left;
      lc.margin_top = margin_top;
      lc.margin_bottom = margin_bottom;
      // Margins wider than the cell would make this negative, hence the floor of zero.
      const double content_width = std::max(0.0, lc.width - margin_left - margin_right);
      if (!lc.merged_continuation) {
        for (const auto& element : cell.content) {
          if (const auto* p = element.paragraph()) {
            QEL_TRY(ParagraphBlock pb, layout_paragraph(*p, content_width, styles, input, fonts, counters, notes));
            lc.blocks.push_back(std::move(pb));
          } else if (const auto* t = element.table()) {
            // A nested table stands in its cell as a block per row, so the cell's row can be split
            // between them; each holds the notes of its row's cells.
            QEL_TRY(TableBlock laid, layout_table(*t, content_width, styles, input, fonts, counters, notes));
            // Shared by the blocks of all its rows, so the nested table lives as long as any one
            // of them, wherever that block ends up.
            auto nested = std::make_shared<const TableBlock>(std::move(laid));
            for (size_t i = 0; i < nested->rows.size(); ++i) {
              ParagraphBlock row;
              // A block of this kind has no lines; the height of the nested row is carried in this
              // field.
              row.first_line_offset = nested->rows[i].height;
              row.nested_table = nested;
              row.nested_row = i;
              for (const auto& nested_cell : nested->rows[i].cells) {
                for (const auto& b : nested_cell.blocks) {
                  for (const auto& ref : b.footnote_refs) {
                    // Compared by id, so a note referred to from several cells of the nested row
                    // is listed once.
                    if (std::none_of(row.footnote_refs.begin(), row.footnote_refs.end(),
                                     [&](const FootnoteRef& r) { return r.id == ref.id; }))
                      row.footnote_refs.push_back(ref);
                  }
                }
              }
              lc.blocks.push_back(std::move(row));
            }
          }
        }
      }
      lc.height = cell_content_height(lc) + margin_top + margin_bottom;
      // The grid position counts the skipped columns and the spans before this cell, so it can
      // differ from the cell's index in the row.
      lc.grid_column = cursor;
      cursor += lc.span;
      lc.first_row = r == 0;
      lc.last_row = r + 1 == table.rows.size();
      out.cells.push_back(std::move(lc));
    }
    // The tallest cell sets the row's height, and a height given in the row's properties only
    // raises it. With cells of 20 and 34 points, a given 800 makes the row 40, while a given 400
    // leaves it at 34.
    for (const auto& c : out.cells) out.height = std::max(out.height, c.height);
    if (row.properties && row.properties->height)
      out.height = std::max(out.height, double(*row.properties->height) / 20.0);
    // Cells share the final height, so that their shading and bottom borders end on the same line.
    for (auto& c : out.cells) c.height = out.height;
    block.rows.push_back(std::move(out));
  }
  return block;
}

}  // namespace engine

namespace paginator {

namespace {

void push_cell_border(const std::optional<wordlet_oxml::Border>& border, double x1, double y1, double x2, double y2,
                      std::vector<PositionedItem>& items) {
  if (!border) return;
  // A cell border is always one stroke, a double border included.
  if (auto line = border_stroke(*border, x1, y1, x2, y2)) items.emplace_back(std::move(*line));
}

// A side set on the cell wins over the table's. The result is a reference into one of the
// arguments, or to the static empty value, since a temporary would be gone on return; it must not
// outlive the arguments.
const std::optional<wordlet_oxml::Border>& pick(const std::optional<wordlet_oxml::TableBorders>& own,
                                                std::optional<wordlet_oxml::Border> wordlet_oxml::TableBorders::*side,
                                                const std::optional<wordlet_oxml::TableBorders>& table,
                                                std::optional<wordlet_oxml::Border> wordlet_oxml::TableBorders::*fallback) {
  static const std::optional<wordlet_oxml::Border> kNone;
  if (own && ((*own).*side)) return (*own).*side;
  if (table) return (*table).*fallback;
  return kNone;
}

}  // namespace

// Emits each cell's shading first, then its borders, then its content. x and y are page positions
// of the row's corner, whereas place_lines is given a top measured from the page's top margin.
void place_table_row(const std::vector<LayoutCell>& cells, double x, double y, const PageGeometry& geometry,
                     const std::optional<wordlet_oxml::TableBorders>& table_borders,
                     std::vector<PositionedItem>& items) {
  using TB = wordlet_oxml::TableBorders;
  for (size_t i = 0; i < cells.size(); ++i) {
    const LayoutCell& cell = cells[i];
    const double left = x + cell.left;
    const double w = cell.width, h = cell.height;
    if (cell.shading) items.emplace_back(output::Rect{left, y, w, h, *cell.shading});
    push_cell_border(pick(cell.borders, &TB::top, table_borders, cell.first_row ? &TB::top : &TB::inside_horizontal),
                     left, y, left + w, y, items);
    push_cell_border(
        pick(cell.borders, &TB::bottom, table_borders, cell.last_row ? &TB::bottom : &TB::inside_horizontal), left,
        y + h, left + w, y + h, items);
    // The outer left and right borders go by the position in the row and not by grid column, so
    // the first cell takes the table's left border even where the row skips columns before it.
    push_cell_border(pick(cell.borders, &TB::left, table_borders, i == 0 ? &TB::left : &TB::inside_vertical), left, y,
                     left, y + h, items);
    push_cell_border(
        pick(cell.borders, &TB::right, table_borders, i + 1 == cells.size() ? &TB::right : &TB::inside_vertical),
        left + w, y, left + w, y + h, items);
    if (!cell.merged_continuation) {
      double content = 0;
      for (const auto& b : cell.blocks) content += b.content_height() + b.space_before + b.space_after;
      double offset = 0;
      // With h 60, a top margin of 4 and content of 20, centring moves the content down by 18 and
      // bottom alignment by 36. Content taller than the room gives zero, so it is never moved
      // above the cell's top margin.
      if (cell.v_align == 1) offset = std::max((h - cell.margin_top - content) / 2, 0.0);
      if (cell.v_align == 2) offset = std::max(h - cell.margin_top - content, 0.0);
      // Only the copy gets the cell's left edge as its margin, so the lines start inside the cell
      // while the page's own geometry stays intact for nested rows.
      PageGeometry g = geometry;
      g.margin_left = left + cell.margin_left;
      // With y 200, a cell margin of 4, no offset and a page margin of 72, this is 132. The nested
      // call below adds the page margin back, because it expects a page position.
      double top = y + cell.margin_top + offset - geometry.margin_top;
      for (const auto& b : cell.blocks) {
        if (b.nested_table) {
          // Draws just the one row that this block stands for, with the nested table's own indent
          // and borders.
          const TableBlock& nested = *b.nested_table;
          place_table_row(nested.rows[b.nested_row].cells, g.margin_left + nested.x, geometry.margin_top + top, geometry,
                          nested.borders, items);
        } else {
          place_lines(b.lines, b, g, top, items);
        }
        top += b.content_height() + b.space_before + b.space_after;
      }
    }
  }
}

}  // namespace paginator

}  // namespace wordlet_layout
