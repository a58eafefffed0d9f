// Pagination: laid-out sections distributed over pages, with keep rules, widow and orphan control,
// split paragraphs, repeated table header rows, footnote room, headers and footers, paragraph
// shading and borders; and line placement, which turns lines, rows and floating pictures into
// positioned items.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "document-page-renderer/markdown_converters/wordlet-layout/src/blocks.h"

namespace wordlet_layout::paginator {

using output::OutlineEntry;
using output::Page;
using output::PositionedItem;

// A floating picture with the paragraph it is anchored in, for wrapping other paragraphs around
// it: the anchor's top (below the top margin) and content height, unless the picture belongs to
// the paragraph being wrapped.
struct AnchoredFloat {
  FloatingObject object;
  double anchor_y = 0;
  double anchor_height = 0;
  bool own = false;  // anchored in the paragraph being wrapped, whose lines give its place
};

struct Paginator {
  std::vector<Page> pages;
  std::vector<PositionedItem> items;
  std::vector<OutlineEntry> outline;
  std::vector<int32_t> page_footnote_ids;
  std::vector<AnchoredFloat> page_floats;  // anchored in paragraphs placed on the page
  const font::FontManager* fonts = nullptr;
  double cursor = 0;
  uint64_t page_number = 1;
  double available_height = 0;
  PageGeometry geometry;
  std::optional<HeaderFooterSet> header_footer;
  double footnote_height = 0;
  bool has_content = false;
  bool first_page = true;
  bool title_page = false;
  // The geometry of each finished page: the section's that was current when the page ended.
  std::vector<PageGeometry> page_geometries;
  // Set when a section began on the current page: its headers and footers take over from the
  // next page on, the current page keeping those it began with.
  std::optional<std::optional<HeaderFooterSet>> next_header_footer;
  // Columns of the current section: `geometry` is that of the column being filled, whose margins
  // stand within those of the whole page (`page_geometry`). The columns begin at `column_top`
  // (below an earlier section's content on the page); `column_bottom` is the deepest an earlier
  // column of the page reached.
  PageGeometry page_geometry;
  uint32_t columns = 1;
  double column_space = 36;
  uint32_t column = 0;
  double column_top = 0;
  double column_bottom = 0;
};

struct PaginationResult {
  std::vector<Page> pages;
  std::vector<OutlineEntry> outline;
  // The geometry of the section each page belongs to, one per page.
  std::vector<PageGeometry> geometries;
};

PaginationResult paginate(const std::vector<LayoutSection>& sections, const font::FontManager& fonts);

struct SectionPages {
  std::vector<Page> pages;
  std::vector<OutlineEntry> outline;
};
SectionPages paginate_section(const std::vector<LayoutBlock>& blocks, const PageGeometry& geometry,
                              const std::optional<HeaderFooterSet>& header_footer, bool title_page,
                              const font::FontManager& fonts);

// A body paragraph appended to `blocks`: whole, or, when page or column breaks stand in it, as one
// paragraph per part between the breaks, each part after a break starting a new page (after a
// column break, the next column) and the paragraph's end (space after, keep with
// next) going with the last part. An empty part before the first break is left out (the paragraph
// then starts on the new page), and an empty part after the last break takes no room: what
// follows starts the new page.
void append_page_parts(ParagraphBlock paragraph, std::vector<LayoutBlock>& blocks);

void place_block(size_t index, const std::vector<LayoutBlock>& blocks, Paginator& p);
// Places the first `line_count` lines at the foot of the page and the rest on the following page
// or pages. Each part reserves the room of the notes whose marks stand in its own lines (notes
// without a mark in any line go with the first part), as the notes are set on the page of their
// marks.
void split_paragraph(const ParagraphBlock& paragraph, size_t line_count, double space_before, Paginator& p);

// The number of leading lines that fit in `room` together with the room their new notes need on
// the page (the separator gap counted with the page's first note).
size_t lines_fitting_with_notes(const Paginator& p, const std::vector<LayoutLine>& lines,
                                const std::vector<FootnoteRef>& refs, double room);

// A table row cut at a line boundary so that its first part is at most `room` high: each cell
// keeps the lines that fit (a paragraph may be cut between lines), the rest of every cell goes to
// the second part. None when no line fits or everything does.
std::optional<std::pair<LayoutRow, LayoutRow>> split_row(const LayoutRow& row, double room);

// Places a table row by row: a row that does not fit in the room the page's notes leave (its own
// notes counted) is split at a line boundary, or, when no line fits or the row may not split and
// fits on a page, moved to the next page; header rows are repeated on every following page.
void place_table(const TableBlock& table, Paginator& p);

// ---- page closing ----------------------------------------------------------------------------

// A straight stroke from (x1, y1) to (x2, y2).
output::Line stroke(double x1, double y1, double x2, double y2, double width, Color color,
                    std::optional<std::pair<double, double>> dash = std::nullopt);
// One side of a border as a single stroke: width from its size (0.5 without one), black for no
// colour or "auto", dashes for the dotted and dashed styles; none for the style nil or none. A
// double border gives one solid stroke here.
std::optional<output::Line> border_stroke(const wordlet_oxml::Border& border, double x1, double y1, double x2,
                                          double y2);

void finish_page(Paginator& p);
// Goes on in the next column of the page, or, from the last column, on the next page.
void next_column(Paginator& p);
// The geometry of column `index` of `columns` equal columns `space` apart on `page`.
PageGeometry column_geometry(const PageGeometry& page, uint32_t columns, double space, uint32_t index);
double footnote_space_needed(const Paginator& p, const std::vector<FootnoteRef>& refs);
void reserve_footnote_space(Paginator& p, const std::vector<FootnoteRef>& refs);
void push_border_line(const wordlet_oxml::Border& border, double x1, double y1, double x2, double y2,
                      std::vector<PositionedItem>& items);

// ---- line placement --------------------------------------------------------------------------

// A text item of a shaped run with its first glyph at (x, y), y being the baseline.
output::Text text_item(const TextRun& run, double x, double y);
// Draws `lines` of `paragraph` with its top at `y` below the top margin.
void place_lines(const std::vector<LayoutLine>& lines, const ParagraphBlock& paragraph, const PageGeometry& geometry,
                 double y, std::vector<PositionedItem>& items);
void place_floats(const std::vector<FloatingObject>& floats, const ParagraphBlock& paragraph,
                  const PageGeometry& geometry, double y, std::vector<PositionedItem>& items, bool behind);
// The top-left corner of a floating picture of a paragraph whose top is at `y` below the top
// margin, in page coordinates.
std::pair<double, double> float_position(const FloatingObject& f, const ParagraphBlock& paragraph,
                                         const PageGeometry& geometry, double y);
// `paragraph` with its lines wrapped around the floating pictures, each placed by its own anchor
// paragraph: a picture of another paragraph takes room from this one only where it stands beside
// or above its lines. The lines are broken again until each of them, to the last, has the room
// that the pictures beside its own place take.
ParagraphBlock wrap_around_anchored_floats(const ParagraphBlock& paragraph, const std::vector<AnchoredFloat>& floats,
                                           double y, const PageGeometry& geometry, const font::FontManager& fonts);

// Draws one table row (shading, borders, content) with its top-left corner at (x, y) on the page.
void place_table_row(const std::vector<LayoutCell>& cells, double x, double y, const PageGeometry& geometry,
                     const std::optional<wordlet_oxml::TableBorders>& table_borders,
                     std::vector<PositionedItem>& items);

}  // namespace wordlet_layout::paginator
