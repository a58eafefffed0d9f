/*
 * Reads header, footer and note parts by pulling events from one XmlReader until the input ends.
 * Paragraphs go to parse_paragraph, and other content is either kept as markup (headers and
 * footers) or skipped (notes). Records are stored through push_record, whose failure ends the
 * whole parse with an error. The root element is never skipped, because its children are met by
 * the same loop.
 */
#include "document-page-renderer/markdown_converters/wordlet/notes.h"

#include "document-page-renderer/markdown_converters/wordlet/document.h"

namespace wordlet_oxml {
namespace {

bool is(const Event& ev, std::string_view wanted) { return xml_name_matches(ev.name(), wanted); }

// Yields 0 when the id is absent, is not valid UTF-8 or does not parse as a number, and
// parse_notes drops such a note. If several attributes match, the last one decides.
int32_t note_id(const Event& start) {
  int32_t id = 0;
  for_each_sound_attribute(start, [&](std::string_view key, std::string_view value) {
    if (!xml_name_matches(key, "id")) return;
    auto n = parse_i32(check_utf8(value) ? std::string_view("0") : value);
    id = n.ok() ? n.value() : 0;
  });
  return id;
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
        // Taken after the start tag has been read, so a rewind lands just inside the element,
        // where parse_table and skip_element expect to begin.
        const XmlReader::Mark start = reader.mark();
        WORDLET_TRY(std::string x, capture_element_xml(reader, ev));
        if (is(ev, "tbl")) {
          // The captured element is read again as a table; one that does not read stays only a raw
          // element, unless what failed was the budget.
          reader.rewind(start);
          auto table = parse_table(reader);
          if (table.ok()) {
            // The position counts the paragraphs stored so far: after two paragraphs and a table,
            // the table gets position 2. A second table directly behind it also gets 2, and the
            // order in the vector keeps them apart.
            WORDLET_TRY_VOID(push_record(hf.tables, HeaderFooterTable{hf.paragraphs.size(), std::move(table).value()}));
          } else {
            // Running out of budget is not a fault of this table, so it must end the parse and not
            // be taken for an unreadable table.
            if (record_budget_refused()) return qel::Err(std::move(table).error());
            reader.rewind(start);
            // The failed attempt may have stopped anywhere inside the table. Going back and
            // skipping it whole keeps its inner paragraphs from being read as paragraphs of the
            // header.
            WORDLET_TRY_VOID(skip_element(reader, ev.name()));
          }
        }
        // Measured before the push, because the string is moved away in that call.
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
    // Ids of 0 and below are commonly used for separator notes, which are not text that a
    // reference points to. Dropping them also keeps the rule that a stored id is 1 or more.
    if (id <= 0) {
      WORDLET_TRY_VOID(skip_element(reader, ev.name()));
      continue;
    }
    Note note;
    note.id = id;
    while (true) {
      WORDLET_TRY(Event inner, next_event(reader));
      // Input that ends inside a note is not an error here: the note is stored with the paragraphs
      // read so far.
      if (inner.is_eof() || (inner.is_end() && (is(inner, "footnote") || is(inner, "endnote")))) break;
      if (!inner.is_start()) continue;
      if (is(inner, "p")) {
        WORDLET_TRY(Paragraph p, parse_paragraph(reader));
        WORDLET_TRY_VOID(push_record(note.paragraphs, std::move(p)));
      } else {
        // Skipping the whole element means that paragraphs nested in it, such as those in a table
        // cell, do not become paragraphs of the note.
        WORDLET_TRY_VOID(skip_element(reader, inner.name()));
      }
    }
    WORDLET_TRY_VOID(push_record(notes, std::move(note)));
  }
}

// Scans in order, so the earlier of two notes with the same id wins. The pointer refers into the
// vector and is valid only while that vector is alive and unchanged.
const Note* find_note(const std::vector<Note>& notes, int32_t id) {
  for (const auto& n : notes) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

}  // namespace wordlet_oxml
