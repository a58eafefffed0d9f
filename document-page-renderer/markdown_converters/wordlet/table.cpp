/*
 * Reads a table element into rows, cells and their content, along with the property records
 * attached to them. read_table, read_row and read_cell call each other in that order, and
 * read_cell calls read_table again for a table inside a cell, so nesting in the input becomes
 * recursion here. They share one reader: a callee starts just after its element's Start event and
 * returns after the matching end tag, or at the end of input with what it has. An error at any
 * depth is passed up and ends the outermost read without a partial table.
 */
#include "document-page-renderer/markdown_converters/wordlet/table.h"

#include <optional>

#include <fmt/format.h>

namespace wordlet_oxml {
namespace {

bool is(const Event& ev, std::string_view wanted) { return xml_name_matches(ev.name(), wanted); }

// `depth` is the number of tables open at this point, the current one included. Rows and cells
// pass it on unchanged; only read_cell adds 1, for a table it contains.
OxmlResult<Table> read_table(XmlReader& reader, int depth);
OxmlResult<TableRow> read_row(XmlReader& reader, int depth);
OxmlResult<TableCell> read_cell(XmlReader& reader, int depth);

// Without a val attribute the field keeps its earlier value; a val that parse_justification
// refuses fails the read.
OxmlStatus read_jc(const Event& ev, std::optional<Justification>& field) {
  WORDLET_TRY(auto val, read_val_attribute(ev));
  if (val) {
    WORDLET_TRY(field, parse_justification(*val));
  }
  return {};
}

OxmlResult<Table> read_table(XmlReader& reader, int depth) {
  // The bound limits the recursion, and with it the call stack, on deeply nested input. The
  // outermost table has depth 1, so kMaxTableNesting levels are read and the next one fails the
  // whole read.
  if (depth > kMaxTableNesting) {
    return qel::Err(OxmlError::unexpected_element(fmt::format("tbl nested deeper than {} tables", kMaxTableNesting)));
  }
  Table t;
  while (true) {
    WORDLET_TRY(Event ev, next_event(reader));
    if (ev.is_eof() || (ev.is_end() && is(ev, "tbl"))) return t;
    if (!ev.is_start()) continue;
    if (is(ev, "tblPr")) {
      // parse_table_properties has to stop right after the tblPr end tag: read_shared keeps a
      // value for later elements with the same bytes only when the reader ends exactly there.
      WORDLET_TRY(t.properties, read_shared<TableProperties>(reader, ev.name(), parse_table_properties));
    } else if (is(ev, "tblGrid")) {
      WORDLET_TRY(t.grid_columns, parse_table_grid(reader));
    } else if (is(ev, "tr")) {
      WORDLET_TRY(TableRow row, read_row(reader, depth));
      // The budget is charged before the list grows. At size 4 and capacity 4 the next row costs
      // 16 + 4 * sizeof(TableRow); while there is spare capacity it costs nothing here.
      WORDLET_TRY_VOID(push_record(t.rows, std::move(row)));
    } else {
      WORDLET_TRY_VOID(skip_element(reader, ev.name()));
    }
  }
}

OxmlResult<TableRow> read_row(XmlReader& reader, int depth) {
  TableRow row;
  while (true) {
    WORDLET_TRY(Event ev, next_event(reader));
    if (ev.is_eof() || (ev.is_end() && is(ev, "tr"))) return row;
    if (!ev.is_start()) continue;
    if (is(ev, "trPr")) {
      WORDLET_TRY(row.properties, read_shared<TableRowProperties>(reader, ev.name(), parse_table_row_properties));
    } else if (is(ev, "tc")) {
      WORDLET_TRY(TableCell cell, read_cell(reader, depth));
      WORDLET_TRY_VOID(push_record(row.cells, std::move(cell)));
    } else {
      WORDLET_TRY_VOID(skip_element(reader, ev.name()));
    }
  }
}

// Paragraphs and nested tables go into the one content list in the order they are met, so their
// sequence in the cell is kept.
OxmlResult<TableCell> read_cell(XmlReader& reader, int depth) {
  TableCell cell;
  while (true) {
    WORDLET_TRY(Event ev, next_event(reader));
    if (ev.is_eof() || (ev.is_end() && is(ev, "tc"))) return cell;
    if (!ev.is_start()) continue;
    if (is(ev, "tcPr")) {
      WORDLET_TRY(cell.properties, read_shared<TableCellProperties>(reader, ev.name(), parse_table_cell_properties));
    } else if (is(ev, "p")) {
      WORDLET_TRY(Paragraph p, parse_paragraph(reader));
      WORDLET_TRY_VOID(push_record(cell.content, BlockContent{std::move(p)}));
    } else if (is(ev, "tbl")) {
      WORDLET_TRY(Table nested, read_table(reader, depth + 1));
      WORDLET_TRY_VOID(push_record(cell.content, BlockContent{std::move(nested)}));
    } else {
      WORDLET_TRY_VOID(skip_element(reader, ev.name()));
    }
  }
}

}  // namespace

// These entry points expect the Start event to have been read already. Entering at a row or cell
// still counts one enclosing table, so a table inside it has depth 2.
OxmlResult<Table> parse_table(XmlReader& reader) { return read_table(reader, 1); }
OxmlResult<TableRow> parse_table_row(XmlReader& reader) { return read_row(reader, 1); }
OxmlResult<TableCell> parse_table_cell(XmlReader& reader) { return read_cell(reader, 1); }

OxmlResult<std::vector<int32_t>> parse_table_grid(XmlReader& reader) {
  std::vector<int32_t> grid;
  while (true) {
    WORDLET_TRY(Event ev, next_event(reader));
    if (ev.is_eof() || (ev.is_end() && is(ev, "tblGrid"))) return grid;
    if (!ev.is_empty() || !is(ev, "gridCol")) continue;
    WORDLET_TRY(std::optional<int32_t> width, read_margin_width(ev));
    // A gridCol without a width still takes a place as 0, so later columns keep their index:
    // widths 2000, none, 3000 give {2000, 0, 3000}.
    WORDLET_TRY_VOID(push_record(grid, width.value_or(0)));
  }
}

OxmlResult<TableWidth> parse_table_width(const Event& tag) {
  TableWidth w;
  WORDLET_TRY_VOID(for_each_attribute(tag, [&](std::string_view key, std::string value) -> OxmlStatus {
    if (xml_name_matches(key, "w")) {
      // A number that parse_i32 refuses becomes 0 and the read goes on, unlike in
      // read_margin_width, where a bad number is an error.
      auto n = parse_i32(value);
      w.w = n.ok() ? n.value() : 0;
    } else if (xml_name_matches(key, "type")) {
      w.type = std::move(value);
    }
    return {};
  }));
  return w;
}

// Keeps a missing attribute apart from a bad one: no `w` gives a successful but absent value,
// while text that read_i32 refuses is an error.
OxmlResult<std::optional<int32_t>> read_margin_width(const Event& tag) {
  WORDLET_TRY(auto text, read_last_attribute(tag, "w"));
  if (!text) return std::optional<int32_t>();
  WORDLET_TRY(int32_t width, read_i32(*text));
  return std::optional<int32_t>(width);
}

OxmlResult<TableBorders> parse_table_borders(XmlReader& reader) {
  TableBorders b;
  while (true) {
    WORDLET_TRY(Event ev, next_event(reader));
    // Table and cell properties share this reader, so it stops at the end tag of either wrapper.
    if (ev.is_eof() || (ev.is_end() && (is(ev, "tblBorders") || is(ev, "tcBorders")))) return b;
    if (!ev.is_empty()) continue;
    // Parsed before the name is checked, so a fault parse_border reports fails the read even for
    // an element that matches no side below.
    WORDLET_TRY(Border border, parse_border(ev));
    if (is(ev, "top"))
      b.top = std::move(border);
    else if (is(ev, "bottom"))
      b.bottom = std::move(border);
    else if (is(ev, "left") || is(ev, "start"))
      b.left = std::move(border);
    else if (is(ev, "right") || is(ev, "end"))
      b.right = std::move(border);
    else if (is(ev, "insideH"))
      b.inside_horizontal = std::move(border);
    else if (is(ev, "insideV"))
      b.inside_vertical = std::move(border);
  }
}

OxmlResult<TableCellMargins> parse_table_cell_margins(XmlReader& reader) {
  TableCellMargins m;
  while (true) {
    WORDLET_TRY(Event ev, next_event(reader));
    if (ev.is_eof() || (ev.is_end() && is(ev, "tblCellMar"))) return m;
    if (!ev.is_empty()) continue;
    // Stays null for an element that names no side, whose width is then never read. `left` and
    // `start` fill the same field, so the later one wins, and one without a width makes the side
    // absent again.
    std::optional<int32_t>* side = nullptr;
    if (is(ev, "top"))
      side = &m.top;
    else if (is(ev, "bottom"))
      side = &m.bottom;
    else if (is(ev, "left") || is(ev, "start"))
      side = &m.left;
    else if (is(ev, "right") || is(ev, "end"))
      side = &m.right;
    if (side) {
      WORDLET_TRY(*side, read_margin_width(ev));
    }
  }
}

// Borders and cell margins are read only from elements with separate start and end tags, the
// remaining properties only from self-closing ones. A self-closing tblBorders therefore leaves the
// borders unset.
OxmlResult<TableProperties> parse_table_properties(XmlReader& reader) {
  TableProperties tp;
  while (true) {
    WORDLET_TRY(Event ev, next_event(reader));
    if (ev.is_eof() || (ev.is_end() && is(ev, "tblPr"))) return tp;
    if (ev.is_start()) {
      if (is(ev, "tblBorders")) {
        WORDLET_TRY(tp.borders, parse_table_borders(reader));
      } else if (is(ev, "tblCellMar")) {
        WORDLET_TRY(tp.cell_margins, parse_table_cell_margins(reader));
      } else {
        WORDLET_TRY_VOID(skip_element(reader, ev.name()));
      }
    } else if (ev.is_empty()) {
      if (is(ev, "tblStyle")) {
        WORDLET_TRY(tp.style, read_val_attribute(ev));
      } else if (is(ev, "tblW")) {
        WORDLET_TRY(tp.width, parse_table_width(ev));
      } else if (is(ev, "jc")) {
        WORDLET_TRY_VOID(read_jc(ev, tp.justification));
      } else if (is(ev, "tblLayout")) {
        // The layout is written in `w:type`; some writers put it in `w:val`. `type` wins when both
        // are there; with neither the layout stays as it was.
        std::optional<std::string> type, val;
        WORDLET_TRY_VOID(for_each_attribute(ev, [&](std::string_view key, std::string value) -> OxmlStatus {
          if (xml_name_matches(key, "type")) type = std::move(value);
          if (xml_name_matches(key, "val")) val = std::move(value);
          return {};
        }));
        if (type) {
          tp.layout = std::move(*type);
        } else if (val) {
          tp.layout = std::move(*val);
        }
      } else if (is(ev, "tblInd")) {
        WORDLET_TRY(tp.indent, parse_table_width(ev));
      } else if (is(ev, "shd")) {
        WORDLET_TRY(tp.shading, parse_shading(ev));
      } else if (is(ev, "tblLook")) {
        WORDLET_TRY(auto val, read_val_attribute(ev));
        // A tblLook without val keeps an earlier look, whereas a tblStyle without val clears an
        // earlier style.
        if (val) tp.look = std::move(val);
      }
    }
  }
}

OxmlResult<TableRowProperties> parse_table_row_properties(XmlReader& reader) {
  TableRowProperties rp;
  while (true) {
    WORDLET_TRY(Event ev, next_event(reader));
    if (ev.is_eof() || (ev.is_end() && is(ev, "trPr"))) return rp;
    if (!ev.is_empty()) continue;  // start tags are ignored, not skipped
    if (is(ev, "trHeight")) {
      WORDLET_TRY_VOID(for_each_attribute(ev, [&](std::string_view key, std::string value) -> OxmlStatus {
        if (xml_name_matches(key, "val")) {
          // On a bad number the macro returns from the lambda only; for_each_attribute hands that
          // error back and the outer macro then leaves the function.
          WORDLET_TRY(rp.height, read_i32(value));
        } else if (xml_name_matches(key, "hRule")) {
          rp.height_rule = std::move(value);
        }
        return {};
      }));
    } else if (is(ev, "tblHeader")) {
      rp.is_header = true;
    } else if (is(ev, "cantSplit")) {
      rp.cant_split = true;
    } else if (is(ev, "jc")) {
      WORDLET_TRY_VOID(read_jc(ev, rp.justification));
    } else if (is(ev, "gridBefore") || is(ev, "gridAfter")) {
      WORDLET_TRY(auto val, read_val_attribute(ev));
      if (val) {
        // The parentheses make the whole choice the target. Without them an assignment after it
        // would bind to rp.grid_after alone, and gridBefore would store nothing.
        WORDLET_TRY((is(ev, "gridBefore") ? rp.grid_before : rp.grid_after), read_u32(*val));
      }
    }
  }
}

OxmlResult<TableCellProperties> parse_table_cell_properties(XmlReader& reader) {
  TableCellProperties cp;
  while (true) {
    WORDLET_TRY(Event ev, next_event(reader));
    if (ev.is_eof() || (ev.is_end() && is(ev, "tcPr"))) return cp;
    if (ev.is_start()) {
      if (is(ev, "tcBorders")) {
        WORDLET_TRY(cp.borders, parse_table_borders(reader));
      } else {
        // Skipping the whole element keeps its self-closing children from being taken for
        // properties of this cell.
        WORDLET_TRY_VOID(skip_element(reader, ev.name()));
      }
      continue;
    }
    if (!ev.is_empty()) continue;
    if (is(ev, "tcW")) {
      WORDLET_TRY(cp.width, parse_table_width(ev));
    } else if (is(ev, "gridSpan")) {
      WORDLET_TRY(auto val, read_val_attribute(ev));
      if (val) {
        WORDLET_TRY(cp.grid_span, read_u32(*val));
      }
    } else if (is(ev, "vMerge")) {
      WORDLET_TRY(auto val, read_val_attribute(ev));
      // Only the exact text "restart" begins a merge; a missing val or other text means Continue.
      // A cell without the element keeps the field's initial value.
      cp.vertical_merge = (val && *val == "restart") ? VerticalMerge::Restart : VerticalMerge::Continue;
    } else if (is(ev, "vAlign")) {
      WORDLET_TRY(auto val, read_val_attribute(ev));
      // Without val the alignment stays as it was; with one, text other than "center" and "bottom"
      // gives Top and no error.
      if (val) {
        cp.vertical_alignment = *val == "center"   ? VerticalAlignment::Center
                                : *val == "bottom" ? VerticalAlignment::Bottom
                                                   : VerticalAlignment::Top;
      }
    } else if (is(ev, "shd")) {
      WORDLET_TRY(cp.shading, parse_shading(ev));
    } else if (is(ev, "noWrap")) {
      cp.no_wrap = true;
    } else if (is(ev, "textDirection")) {
      WORDLET_TRY(auto val, read_val_attribute(ev));
      if (val) cp.text_direction = std::move(val);
    }
  }
}

}  // namespace wordlet_oxml
