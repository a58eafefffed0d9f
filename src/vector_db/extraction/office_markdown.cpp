/*
 * Turns presentations and spreadsheets into Markdown, one "##" section per slide or sheet. The two
 * public readers choose by extension: a legacy .ppt or .xls goes to an outside converter run by
 * run_tool, whose output is cut at form feeds, and anything else is opened as an OOXML package.
 * There the main part gives the order of slides or sheets, relationship ids lead to their parts,
 * and a pull parser collects paragraphs or cells. Both spreadsheet paths end in markdown_table. An
 * error in any step ends the whole document, with no partial text returned.
 */
#include "src/vector_db/extraction/office_markdown.h"

#include <csignal>
#include <map>
#include <optional>
#include <thread>

#include "common/footprint.h"
#include "common/unicode.h"
#include "document-page-renderer/markdown_converters/wordlet/opc.h"
#include "document-page-renderer/markdown_converters/wordlet/xml_reader.h"
#include "platform/runtime/process.h"

namespace qel::vector_db {
namespace {

namespace fs = std::filesystem;
using wordlet_oxml::EventKind;
using wordlet_oxml::XmlReader;

// An id is accepted only together with the expected type, so an entry that leads to something
// else, such as a chart sheet in a workbook, is not read as a worksheet.
constexpr std::string_view kRelSlide = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide";
constexpr std::string_view kRelWorksheet =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";
constexpr std::string_view kRelSharedStrings =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings";

// Prefixes are the writer's choice, so tags are compared by what follows the colon: "a:p" and "p"
// both give "p".
std::string_view local_name(std::string_view qualified) {
  const size_t colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// The value of attribute `name` (local name) of a start tag, unescaped.
std::optional<std::string> attribute(const wordlet_oxml::Event& tag, std::string_view name) {
  wordlet_oxml::AttrIter it(tag);
  while (auto a = it.next()) {
    // A malformed attribute is skipped rather than failing the part; the first match wins.
    if (!a->ok()) continue;
    if (local_name((*a)->key) == name) return wordlet_oxml::unescape_xml((*a)->value);
  }
  return std::nullopt;
}

std::string xml_error(std::string_view part, const wordlet_oxml::XmlError& e) {
  return "XML error: " + e.message + " (in part " + std::string(part) + ")";
}

// The raw content of the element just started, unescaped.
Result<std::string> element_text(XmlReader& reader, std::string_view name, std::string_view part) {
  // Callers pass the qualified name as it stands in the start tag, not the local one, since the
  // end tag carries the prefix too.
  auto raw = reader.read_text(name);
  if (!raw.ok()) return Err(xml_error(part, raw.error()));
  auto text = wordlet_oxml::unescape_xml(*raw);
  if (!text) return Err("XML error: invalid character reference (in part " + std::string(part) + ")");
  return *text;
}

Result<wordlet_oxml::Event> next_event(XmlReader& reader, std::string_view part) {
  auto ev = reader.next();
  if (!ev.ok()) return Err(xml_error(part, ev.error()));
  return *ev;
}

Result<wordlet_opc::Package> open_package(const fs::path& path, std::string_view what) {
  auto package = wordlet_opc::Package::open(path);
  if (!package.ok()) return Err("failed to read " + std::string(what) + " " + path.string() + ": " + package.error().message());
  return std::move(package).value();
}

// The part a relationship of `source` points at, found by id.
std::optional<std::string> relationship_target(const wordlet_opc::Package& package, std::string_view source,
                                               std::string_view id, std::string_view type) {
  const auto* rels = package.get_part_relationships(source);
  if (!rels) return std::nullopt;
  // A relationship with a target mode is passed over, so external targets, which are no parts of
  // the package, are not followed. The target is resolved against the source part because it may
  // be relative to it.
  for (const auto& r : rels->items)
    if (r.id == id && r.rel_type == type && !r.target_mode) return wordlet_opc::resolve_part_target(source, r.target);
  return std::nullopt;
}

std::optional<std::string> office_document_part(const wordlet_opc::Package& package) {
  return package.main_document_part();
}

// ---- presentations ----

// The slide's paragraphs (<a:p>), each the text of its runs and fields.
Result<std::vector<std::string>> slide_paragraphs(std::string_view xml, std::string_view part) {
  XmlReader reader(xml);
  std::vector<std::string> paragraphs;
  // Holds a value only inside a paragraph, so text and breaks elsewhere are ignored and a
  // self-closed <a:p/> adds nothing. A line break becomes a space to keep the words apart:
  // "Q1<a:br/>Results" gives "Q1 Results".
  std::optional<std::string> paragraph;
  for (;;) {
    QEL_TRY(wordlet_oxml::Event ev, next_event(reader, part));
    if (ev.kind == EventKind::Eof) break;
    const std::string_view name = local_name(ev.name());
    if (ev.kind == EventKind::Start && name == "p") {
      paragraph = std::string();
    } else if (ev.kind == EventKind::End && name == "p" && paragraph) {
      // The view points into `paragraph`, so it must be copied out before the reset below. Blank
      // paragraphs are dropped.
      const std::string_view text = unicode::trim(*paragraph);
      if (!text.empty()) paragraphs.emplace_back(text);
      paragraph.reset();
    } else if (ev.kind == EventKind::Start && name == "t" && paragraph) {
      QEL_TRY(std::string text, element_text(reader, ev.name(), part));
      *paragraph += text;
    } else if ((ev.kind == EventKind::Empty || ev.kind == EventKind::Start) && name == "br" && paragraph) {
      *paragraph += ' ';
    }
  }
  return paragraphs;
}

// Works in two passes: the main part is read to the end for the slide order, then each slide part
// is opened. The names of slide parts say nothing about their order in the show.
Result<std::string> pptx_to_markdown(const fs::path& path) {
  QEL_TRY(wordlet_opc::Package package, open_package(path, "presentation"));
  const auto presentation = office_document_part(package);
  if (!presentation) return Err("failed to read presentation " + path.string() + ": it has no main part");
  const auto xml = package.get_part(*presentation);
  if (!xml) return Err("failed to read presentation " + path.string() + ": missing part " + *presentation);
  // Slides in the order of the slide list.
  std::vector<std::string> slides;
  XmlReader reader(*xml);
  for (;;) {
    QEL_TRY(wordlet_oxml::Event ev, next_event(reader, *presentation));
    if (ev.kind == EventKind::Eof) break;
    if ((ev.kind == EventKind::Empty || ev.kind == EventKind::Start) && local_name(ev.name()) == "sldId") {
      // r:id shares the local name "id" with the slide number attribute: take the prefixed one.
      wordlet_oxml::AttrIter it(ev);
      while (auto a = it.next()) {
        if (a->ok() && (*a)->key != "id" && local_name((*a)->key) == "id") {
          // An entry whose relationship does not resolve is left out, and later slides move up in
          // the numbering. A relationship that resolves to an absent part fails the document in
          // the loop below.
          if (auto target = relationship_target(package, *presentation, (*a)->value, kRelSlide)) slides.push_back(*target);
        }
      }
    }
  }
  std::string out;
  for (size_t i = 0; i < slides.size(); ++i) {
    const auto slide = package.get_part(slides[i]);
    if (!slide) return Err("failed to read presentation " + path.string() + ": missing part " + slides[i]);
    QEL_TRY(std::vector<std::string> paragraphs, slide_paragraphs(*slide, slides[i]));
    if (!out.empty()) out += "\n\n";
    // The heading is written even for a slide without text, so the numbers keep matching the
    // collected list.
    out += "## Slide " + std::to_string(i + 1);
    for (const auto& p : paragraphs) out += "\n\n" + p;
  }
  return out;
}

// ---- spreadsheets ----

Result<std::vector<std::string>> shared_strings(std::string_view xml, std::string_view part) {
  XmlReader reader(xml);
  std::vector<std::string> out;
  std::optional<std::string> item;
  int phonetic = 0;  // inside <rPh>: reading aids, not cell text
  for (;;) {
    QEL_TRY(wordlet_oxml::Event ev, next_event(reader, part));
    if (ev.kind == EventKind::Eof) break;
    const std::string_view name = local_name(ev.name());
    if (ev.kind == EventKind::Start && name == "si") {
      item = std::string();
    } else if (ev.kind == EventKind::Empty && name == "si") {
      // A self-closed item has no end event, so its empty entry is added here; without it each
      // later index would point one string too far.
      out.emplace_back();
    } else if (ev.kind == EventKind::End && name == "si" && item) {
      out.push_back(std::move(*item));
      item.reset();
    } else if (ev.kind == EventKind::Start && name == "rPh") {
      ++phonetic;
    } else if (ev.kind == EventKind::End && name == "rPh") {
      --phonetic;
    } else if (ev.kind == EventKind::Start && name == "t" && item) {
      // The text is read even inside a reading aid, and then dropped.
      QEL_TRY(std::string text, element_text(reader, ev.name(), part));
      if (phonetic == 0) *item += text;
    }
  }
  return out;
}

// "BC12" -> 54 (0-based column of the cell reference); none for a reference without letters.
std::optional<size_t> column_of(std::string_view ref) {
  size_t col = 0, letters = 0;
  for (char c : ref) {
    // Letters act as base-26 digits from 1 to 26: "BC" is 2 * 26 + 3 = 55, less one below for the
    // 0-based 54. Three letters reach at most 18277 ("ZZZ"), so the sum cannot overflow; `put`
    // applies the format's limit.
    if (c >= 'A' && c <= 'Z') {
      col = col * 26 + static_cast<size_t>(c - 'A' + 1);
      if (++letters > 3) return std::nullopt;
    } else {
      break;
    }
  }
  if (letters == 0) return std::nullopt;
  return col - 1;
}

constexpr size_t kMaxColumns = 16384;  // the format's own limit (XFD)

// Rows are returned in document order and their row numbers are not read, so rows absent from the
// sheet leave no gap in the table. Numbers come out as stored, without their display format, and a
// formula cell gives its saved result because only <v> is read.
Result<std::vector<std::vector<std::string>>> sheet_rows(std::string_view xml, std::string_view part,
                                                         const std::vector<std::string>& strings) {
  XmlReader reader(xml);
  std::vector<std::vector<std::string>> rows;
  std::optional<std::vector<std::string>> row;
  std::string type;
  std::optional<size_t> column;
  std::string value;
  bool in_cell = false;
  // Stores the finished cell at its column, or after the row's last cell when it has no reference.
  // Skipped columns are padded: "A1" followed by "C1" gives three cells with an empty one between.
  // The limit is tested before the resize, so a column past XFD is dropped instead of growing the
  // row.
  auto put = [&] {
    if (!row) return;
    const size_t at = column.value_or(row->size());
    if (at >= kMaxColumns) return;
    if (row->size() <= at) row->resize(at + 1);
    (*row)[at] = value;
  };
  for (;;) {
    QEL_TRY(wordlet_oxml::Event ev, next_event(reader, part));
    if (ev.kind == EventKind::Eof) break;
    const std::string_view name = local_name(ev.name());
    if (ev.kind == EventKind::Start && name == "row") {
      row.emplace();
    } else if (ev.kind == EventKind::End && name == "row" && row) {
      rows.push_back(std::move(*row));
      row.reset();
    } else if ((ev.kind == EventKind::Start || ev.kind == EventKind::Empty) && name == "c" && row) {
      // A cell without a type attribute is a number, the format's default.
      type = attribute(ev, "t").value_or("n");
      column = attribute(ev, "r") ? column_of(*attribute(ev, "r")) : std::nullopt;
      // Cleared for each cell, since `value` is shared by the whole sheet and inline text is
      // appended to it.
      value.clear();
      in_cell = ev.kind == EventKind::Start;
      // A self-closed cell has no end event and never reaches `put`. Without a reference it must
      // still take up a place, or the cells after it would shift left; with one, a later
      // referenced cell pads over it.
      if (!in_cell && !column) row->emplace_back();
    } else if (ev.kind == EventKind::End && name == "c" && in_cell) {
      put();
      in_cell = false;
    } else if (ev.kind == EventKind::Start && name == "v" && in_cell) {
      QEL_TRY(std::string v, element_text(reader, ev.name(), part));
      if (type == "s") {
        size_t index = 0;
        bool ok = !v.empty();
        // The bound is tested after each digit and a failure stops the accumulation, so a long
        // number cannot overflow. With 12 strings, "11" is accepted, while "12" and "120" fail at
        // their second digit and give an empty cell.
        for (char c : v) ok = ok && c >= '0' && c <= '9' && (index = index * 10 + static_cast<size_t>(c - '0')) < strings.size();
        value = ok ? strings[index] : std::string();
      } else if (type == "b") {
        value = v == "1" ? "TRUE" : "FALSE";
      } else {
        value = std::move(v);
      }
    } else if (ev.kind == EventKind::Start && name == "t" && in_cell && type == "inlineStr") {
      // Inline text may be split over several runs, so each piece is appended.
      QEL_TRY(std::string t, element_text(reader, ev.name(), part));
      value += t;
    }
  }
  return rows;
}

Result<std::string> xlsx_to_markdown(const fs::path& path) {
  QEL_TRY(wordlet_opc::Package package, open_package(path, "spreadsheet"));
  const auto workbook = office_document_part(package);
  if (!workbook) return Err("failed to read spreadsheet " + path.string() + ": it has no main part");
  const auto xml = package.get_part(*workbook);
  if (!xml) return Err("failed to read spreadsheet " + path.string() + ": missing part " + *workbook);

  // Filled before any sheet is read, because shared cells are looked up in it. A workbook without
  // such a part leaves it empty.
  std::vector<std::string> strings;
  if (const auto* rels = package.get_part_relationships(*workbook)) {
    if (const auto* shared = rels->get_by_type(kRelSharedStrings)) {
      const std::string target = wordlet_opc::resolve_part_target(*workbook, shared->target);
      if (const auto part = package.get_part(target)) {
        QEL_TRY(strings, shared_strings(*part, target));
      }
    }
  }

  std::vector<std::pair<std::string, std::string>> sheets;  // name, part
  XmlReader reader(*xml);
  for (;;) {
    QEL_TRY(wordlet_oxml::Event ev, next_event(reader, *workbook));
    if (ev.kind == EventKind::Eof) break;
    if ((ev.kind == EventKind::Empty || ev.kind == EventKind::Start) && local_name(ev.name()) == "sheet") {
      // The fallback number counts the sheets collected so far: after two of them an unnamed one
      // becomes "Sheet 3". The sheet's visibility is not looked at, so hidden sheets are included.
      const std::string name = attribute(ev, "name").value_or("Sheet " + std::to_string(sheets.size() + 1));
      wordlet_oxml::AttrIter it(ev);
      while (auto a = it.next()) {
        if (a->ok() && (*a)->key != "id" && local_name((*a)->key) == "id") {
          if (auto target = relationship_target(package, *workbook, (*a)->value, kRelWorksheet))
            sheets.emplace_back(name, *target);
        }
      }
    }
  }
  std::string out;
  for (const auto& [name, part] : sheets) {
    const auto sheet = package.get_part(part);
    if (!sheet) return Err("failed to read spreadsheet " + path.string() + ": missing part " + part);
    QEL_TRY(auto rows, sheet_rows(*sheet, part, strings));
    if (!out.empty()) out += "\n\n";
    // A sheet without cells keeps its heading and gets no table.
    out += "## " + name;
    const std::string table = markdown_table(rows);
    if (!table.empty()) out += "\n\n" + table;
  }
  return out;
}

// ---- the catdoc tools ----

Result<std::string> run_tool(const std::string& program, std::vector<std::string> args, const OfficeReaderOptions& options) {
  rt::ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.stdin_mode = rt::Stdio::Null;
  spec.stdout_mode = rt::Stdio::Pipe;
  spec.stderr_mode = rt::Stdio::Pipe;
  auto child = rt::ChildProcess::spawn(spec);
  if (!child.ok()) return Err("failed to run " + program + ": " + child.error().message());
  std::string out, err;
  bool too_long = false;
  // The readers work for the call that runs the converter (common/footprint.h).
  std::thread out_reader(footprint::carried([&, fd = child->take_stdout()]() mutable {
    rt::read_lines(std::move(fd), [&](std::string_view line) {
      // The added 1 is the newline put back below, so output of exactly the limit still fits.
      if (out.size() + line.size() + 1 > options.max_tool_output) {
        too_long = true;
        return false;
      }
      out.append(line).push_back('\n');
      return true;
    });
  }));
  std::thread err_reader(footprint::carried([&, fd = child->take_stderr()]() mutable {
    rt::read_lines(std::move(fd), [&](std::string_view line) {
      // Lines past the cap are still read, only not kept, so a talkative tool does not stall on a
      // full pipe. The size is tested before the append, so the last line kept may run past 4096
      // bytes.
      if (err.size() < 4096) err.append(line).push_back('\n');
      return true;
    });
  }));
  auto status = child->wait(rt::Deadline::after(options.tool_time_limit));
  // A wait that succeeded without a value means the time limit passed first.
  const bool timed_out = status.ok() && !status->has_value();
  // Must come before the joins: a process still holding the write end of a pipe would keep its
  // reader from seeing the end of the stream.
  child->release();  // kills what is left of its process group
  out_reader.join();
  err_reader.join();
  if (!status.ok()) return Err("failed to run " + program + ": " + status.error().message());
  // Has to precede the exit check, since after a timeout there is no exit status to dereference.
  if (timed_out) return Err(program + " did not finish within " + std::to_string(options.tool_time_limit.count()) + " ms");
  if (!(*status)->success())
    return Err(program + " failed (" + (*status)->to_string() + "): " + std::string(unicode::trim(err)));
  if (too_long) return Err(program + " wrote more text than a document may hold");
  return unicode::to_valid_utf8(out);
}

// Cuts at form feeds, the separator both tools are told to write. Blank pages at the end are
// dropped, those in between stay so that numbering holds: "a\f\fb\f" gives "a", "" and "b", and
// "b" remains number 3. Text that is blank throughout gives no pages.
std::vector<std::string> split_pages(const std::string& text) {
  std::vector<std::string> pages;
  size_t start = 0;
  for (size_t at = text.find('\f'); at != std::string::npos; at = text.find('\f', start)) {
    pages.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  pages.push_back(text.substr(start));
  while (!pages.empty() && unicode::trim(pages.back()).empty()) pages.pop_back();
  return pages;
}

// One line of xls2csv's output (quote mode 2: strings quoted, quotes doubled) as cells.
std::vector<std::string> csv_cells(std::string_view line) {
  // Starts with one cell, so a line without commas gives one cell and a trailing comma adds an
  // empty last one. For example, "a ""b""",5 becomes the cells a "b" and 5.
  std::vector<std::string> cells(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      // The doubled quote is tested before the closing one; otherwise its first half would end the
      // quoted part.
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        cells.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cells.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      cells.emplace_back();
    } else {
      cells.back() += c;
    }
  }
  return cells;
}

}  // namespace

// The first row becomes the header, and short rows are padded to the widest: {a, b}, {1} gives two
// columns with an empty cell beside 1. The result is empty when no row has a cell, and has no
// final newline.
std::string markdown_table(const std::vector<std::vector<std::string>>& rows) {
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.size());
  if (width == 0) return {};
  auto cell = [](const std::string& text) {
    std::string out;
    for (char c : unicode::trim(text)) {
      // A bare pipe would start a new column and a line break would end the row, so one is escaped
      // and the other becomes a space.
      if (c == '|') out += "\\|";
      else if (c == '\n' || c == '\r') out += ' ';
      else out += c;
    }
    return out;
  };
  std::string out;
  for (size_t r = 0; r < rows.size(); ++r) {
    out += "|";
    for (size_t c = 0; c < width; ++c) out += " " + (c < rows[r].size() ? cell(rows[r][c]) : std::string()) + " |";
    out += "\n";
    if (r == 0) {
      out += "|";
      for (size_t c = 0; c < width; ++c) out += " --- |";
      out += "\n";
    }
  }
  // A width above zero means at least one row was written, so there is a final newline to remove.
  out.pop_back();
  return out;
}

Result<std::string> presentation_to_markdown(const fs::path& path, const OfficeReaderOptions& options) {
  std::string ext = path.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext != ".ppt") return pptx_to_markdown(path);
  // The slide separator passed with -b must stay the character split_pages cuts at, or all slides
  // would merge into one.
  QEL_TRY(std::string text, run_tool("catppt", {"-d", "utf-8", "-b", "\f", path.string()}, options));
  std::string out;
  const auto slides = split_pages(text);
  for (size_t i = 0; i < slides.size(); ++i) {
    if (!out.empty()) out += "\n\n";
    out += "## Slide " + std::to_string(i + 1);
    // A blank slide between others keeps its heading without a body.
    const std::string_view body = unicode::trim(slides[i]);
    if (!body.empty()) out += "\n\n" + std::string(body);
  }
  return out;
}

Result<std::string> spreadsheet_to_markdown(const fs::path& path, const OfficeReaderOptions& options) {
  std::string ext = path.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext != ".xls") return xlsx_to_markdown(path);
  // Quote mode 2 is the form csv_cells parses, so the two have to change together.
  QEL_TRY(std::string text, run_tool("xls2csv", {"-d", "utf-8", "-q", "2", "-b", "\f", path.string()}, options));
  std::string out;
  const auto sheets = split_pages(text);
  for (size_t i = 0; i < sheets.size(); ++i) {
    std::vector<std::vector<std::string>> rows;
    size_t start = 0;
    const std::string& sheet = sheets[i];
    // The last line may lack a newline: for "a\nb" the end falls back to the size 3, and `start`
    // becomes 4 and ends the loop. After a final newline one more pass sees an empty line, which
    // is skipped as blank.
    while (start <= sheet.size()) {
      size_t end = sheet.find('\n', start);
      if (end == std::string::npos) end = sheet.size();
      std::string_view line(sheet.data() + start, end - start);
      // A line of commas alone is not blank and stays as a row of empty cells.
      if (!unicode::trim(line).empty()) rows.push_back(csv_cells(line));
      start = end + 1;
    }
    if (!out.empty()) out += "\n\n";
    // The split output is only numbered, so headings here count sheets instead of naming them.
    out += "## Sheet " + std::to_string(i + 1);
    const std::string table = markdown_table(rows);
    if (!table.empty()) out += "\n\n" + table;
  }
  return out;
}

}  // namespace qel::vector_db
