// Tables: properties, column grid, rows and cells; cells hold paragraphs and nested tables. Spans
// and merges are kept as written, not resolved.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "document-page-renderer/markdown_converters/wordlet/content.h"

namespace wordlet_oxml {

// Tables may nest inside cells; deeper nesting than this fails the read instead of the stack.
inline constexpr int kMaxTableNesting = 64;

struct TableWidth {
  int32_t w = 0;
  std::string type = "dxa";
  bool operator==(const TableWidth&) const = default;
};

struct TableBorders {
  std::optional<Border> top, bottom, left, right, inside_horizontal, inside_vertical;
  bool operator==(const TableBorders&) const = default;
};

struct TableCellMargins {
  std::optional<int32_t> top, bottom, left, right;
  bool operator==(const TableCellMargins&) const = default;
};
using CellMargins = TableCellMargins;

struct TableProperties {
  std::optional<std::string> style;
  std::optional<TableWidth> width;
  std::optional<Justification> justification;
  std::optional<std::string> layout;
  std::optional<TableWidth> indent;
  std::optional<TableBorders> borders;
  std::optional<TableCellMargins> cell_margins;
  std::optional<Shading> shading;
  std::optional<std::string> look;
  bool operator==(const TableProperties&) const = default;
};

struct TableRowProperties {
  std::optional<int32_t> height;
  std::optional<std::string> height_rule;
  std::optional<bool> is_header;
  std::optional<bool> cant_split;
  std::optional<Justification> justification;
  // Grid columns the row leaves empty before its first cell and after its last.
  std::optional<uint32_t> grid_before, grid_after;
  bool operator==(const TableRowProperties&) const = default;
};

enum class VerticalMerge { Restart, Continue };
enum class VerticalAlignment { Top, Center, Bottom };

struct TableCellProperties {
  std::optional<TableWidth> width;
  std::optional<TableBorders> borders;
  std::optional<uint32_t> grid_span;
  std::optional<VerticalMerge> vertical_merge;
  std::optional<VerticalAlignment> vertical_alignment;
  std::optional<Shading> shading;
  std::optional<bool> no_wrap;
  std::optional<std::string> text_direction;
  bool operator==(const TableCellProperties&) const = default;
};

struct BlockContent;

struct TableCell {
  Shared<TableCellProperties> properties;
  std::vector<BlockContent> content;  // Paragraph and Table items only
  bool operator==(const TableCell&) const = default;
};

struct TableRow {
  Shared<TableRowProperties> properties;
  std::vector<TableCell> cells;
  bool operator==(const TableRow&) const = default;
};

struct Table {
  Shared<TableProperties> properties;
  std::vector<int32_t> grid_columns;
  std::vector<TableRow> rows;
  bool operator==(const Table&) const = default;
};

// A block of a body or a cell: a paragraph, a table, or (body only) an element kept as markup.
struct BlockContent {
  struct RawXml {
    std::string xml;
    bool operator==(const RawXml&) const = default;
  };
  std::variant<Paragraph, Table, RawXml> value;
  bool operator==(const BlockContent&) const = default;

  const Paragraph* paragraph() const { return std::get_if<Paragraph>(&value); }
  const Table* table() const { return std::get_if<Table>(&value); }
  const std::string* raw_xml() const {
    const auto* r = std::get_if<RawXml>(&value);
    return r ? &r->xml : nullptr;
  }
};
using BlockElement = BlockContent;
using CellElement = BlockContent;

OxmlResult<Table> parse_table(XmlReader& reader);
OxmlResult<TableProperties> parse_table_properties(XmlReader& reader);
OxmlResult<std::vector<int32_t>> parse_table_grid(XmlReader& reader);
OxmlResult<TableRow> parse_table_row(XmlReader& reader);
OxmlResult<TableRowProperties> parse_table_row_properties(XmlReader& reader);
OxmlResult<TableCell> parse_table_cell(XmlReader& reader);
OxmlResult<TableCellProperties> parse_table_cell_properties(XmlReader& reader);
OxmlResult<TableBorders> parse_table_borders(XmlReader& reader);
OxmlResult<TableCellMargins> parse_table_cell_margins(XmlReader& reader);
inline OxmlResult<TableCellMargins> parse_cell_margins(XmlReader& reader) { return parse_table_cell_margins(reader); }
OxmlResult<TableWidth> parse_table_width(const Event& tag);
OxmlResult<std::optional<int32_t>> read_margin_width(const Event& tag);

}  // namespace wordlet_oxml
