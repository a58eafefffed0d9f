#include "document-page-renderer/markdown_converters/wordlet/notes.h"

#include "document-page-renderer/markdown_converters/wordlet/document.h"

namespace wordlet_oxml {
namespace {

bool is(const Event& ev, std::string_view wanted) { return xml_name_matches(ev.name(), wanted); }

int32_t note_id(const Event& start) {
  int32_t id = 0;
  for_each_sound_attribute(start, [&](std::string_view key, std::string_view value) {
    if (!xml_name_matches(key, "id")) return;
    auto n = parse_i32(check_utf8(value) ? std::string_view("0") : value);
    id = n.ok() ? n.value() : 0;
  });
  return id;
}

// The table a captured table element holds, or none when it does not read as one.
std::optional<Table> table_of(const std::string& xml) {
  // Values read from the captured text are shared within this scope only, which ends before the
  // text goes away.
  SharingScope sharing;
  XmlReader reader(xml);
  auto start = next_event(reader);
  if (!start.ok() || !start->is_start()) return std::nullopt;
  auto table = parse_table(reader);
  if (!table.ok()) return std::nullopt;
  return std::move(table).value();
}

}  // namespace

OxmlResult<HeaderFooter> parse_header_footer(std::string_view xml) {
  RecordBudgetScope budget;
  SharingScope sharing;
  XmlReader reader(xml);
  HeaderFooter hf;
  while (true) {
    WORDLET_TRY(Event ev, next_event(reader));
    if (ev.is_eof()) return hf;
    if (ev.is_start()) {
      if (is(ev, "p")) {
        WORDLET_TRY(Paragraph p, parse_paragraph(reader));
        WORDLET_TRY_VOID(push_record(hf.paragraphs, std::move(p)));
      } else if (is(ev, "hdr") || is(ev, "ftr")) {
        hf.namespaces = namespace_declarations(ev, {"xmlns:w", "xmlns:r"});
      } else {
        WORDLET_TRY(std::string x, capture_element_xml(reader, ev));
        if (is(ev, "tbl")) {
          // The table's records are charged to the part's budget as they are read.
          if (auto table = table_of(x)) hf.tables.push_back(HeaderFooterTable{hf.paragraphs.size(), std::move(*table)});
        }
        const uint64_t extra = heap_bytes(x);
        WORDLET_TRY_VOID(push_record(hf.raw_elements, std::move(x), extra));
      }
    } else if (ev.is_empty() && !is(ev, "hdr") && !is(ev, "ftr")) {
      WORDLET_TRY(std::string x, capture_empty_element_xml(ev));
      const uint64_t extra = heap_bytes(x);
      WORDLET_TRY_VOID(push_record(hf.raw_elements, std::move(x), extra));
    }
  }
}

OxmlResult<std::vector<Note>> parse_notes(std::string_view xml) {
  RecordBudgetScope budget;
  SharingScope sharing;
  XmlReader reader(xml);
  std::vector<Note> notes;
  while (true) {
    WORDLET_TRY(Event ev, next_event(reader));
    if (ev.is_eof()) return notes;
    if (!ev.is_start()) continue;
    if (is(ev, "footnotes") || is(ev, "endnotes")) continue;
    if (!is(ev, "footnote") && !is(ev, "endnote")) {
      WORDLET_TRY_VOID(skip_element(reader, ev.name()));
      continue;
    }
    const int32_t id = note_id(ev);
    if (id <= 0) {
      WORDLET_TRY_VOID(skip_element(reader, ev.name()));
      continue;
    }
    Note note;
    note.id = id;
    while (true) {
      WORDLET_TRY(Event inner, next_event(reader));
      if (inner.is_eof() || (inner.is_end() && (is(inner, "footnote") || is(inner, "endnote")))) break;
      if (!inner.is_start()) continue;
      if (is(inner, "p")) {
        WORDLET_TRY(Paragraph p, parse_paragraph(reader));
        WORDLET_TRY_VOID(push_record(note.paragraphs, std::move(p)));
      } else {
        WORDLET_TRY_VOID(skip_element(reader, inner.name()));
      }
    }
    WORDLET_TRY_VOID(push_record(notes, std::move(note)));
  }
}

const Note* find_note(const std::vector<Note>& notes, int32_t id) {
  for (const auto& n : notes) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

}  // namespace wordlet_oxml
