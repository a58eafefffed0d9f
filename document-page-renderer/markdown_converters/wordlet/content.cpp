#include "document-page-renderer/markdown_converters/wordlet/content.h"

namespace wordlet_oxml {
namespace {

bool is(const Event& ev, std::string_view wanted) { return xml_name_matches(ev.name(), wanted); }

// The last sound attribute whose local name is `wanted`; a value that is not UTF-8 gives "".
std::optional<std::string> lenient_attribute(const Event& ev, std::string_view wanted) {
  std::optional<std::string> found;
  for_each_sound_attribute(ev, [&](std::string_view key, std::string_view value) {
    if (!xml_name_matches(key, wanted)) return;
    auto text = to_utf8(value);
    found = text.ok() ? std::move(text).value() : std::string();
  });
  return found;
}

OxmlStatus read_hyperlink(XmlReader& reader, const Event& start, Paragraph& p) {
  Hyperlink link;
  link.id = lenient_attribute(start, "id");
  link.anchor = lenient_attribute(start, "anchor");
  link.run_start = p.runs.size();
  while (true) {
    WORDLET_TRY(Event ev, next_event(reader));
    if (ev.is_eof() || (ev.is_end() && is(ev, "hyperlink"))) break;
    if (!ev.is_start()) continue;
    if (is(ev, "r")) {
      WORDLET_TRY(Run run, parse_run(reader));
      WORDLET_TRY_VOID(push_record(p.runs, std::move(run)));
    } else {
      WORDLET_TRY_VOID(skip_element(reader, ev.name()));
    }
  }
  link.run_end = p.runs.size();
  if (link.run_end > link.run_start && (link.id || link.anchor)) {
    const uint64_t extra = (link.id ? heap_bytes(*link.id) : 0) + (link.anchor ? heap_bytes(*link.anchor) : 0);
    WORDLET_TRY_VOID(push_record(p.hyperlinks, std::move(link), extra));
  }
  return {};
}

bool upper_equals(std::string_view word, std::string_view upper_ascii) {
  // Unicode upper-casing as far as it can yield ASCII capitals: ASCII letters, the dotless i and
  // the long s.
  size_t i = 0, j = 0;
  while (i < word.size() && j < upper_ascii.size()) {
    char c = word[i];
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 32);
      ++i;
    } else if (word.substr(i, 2) == "\xC4\xB1") {
      c = 'I';
      i += 2;
    } else if (word.substr(i, 2) == "\xC5\xBF") {
      c = 'S';
      i += 2;
    } else {
      ++i;
    }
    if (c != upper_ascii[j++]) return false;
  }
  return i == word.size() && j == upper_ascii.size();
}

OxmlStatus read_simple_field(XmlReader& reader, const Event& start, Paragraph& p) {
  const std::string instruction = lenient_attribute(start, "instr").value_or(std::string());
  WORDLET_TRY_VOID(skip_element(reader, start.name()));
  FieldKind kind;
  const std::string_view word = first_word(instruction);
  if (upper_equals(word, "NUMPAGES")) {
    kind.kind = FieldKind::Kind::NumPages;
  } else if (upper_equals(word, "PAGE")) {
    kind.kind = FieldKind::Kind::Page;
  } else {
    kind.kind = FieldKind::Kind::Other;
    kind.instruction = std::string(trim_unicode_space(instruction));
  }
  Run run;
  const uint64_t extra = heap_bytes(kind.instruction);
  WORDLET_TRY_VOID(push_record(run.content, RunContent(RunField{std::move(kind)}), extra));
  WORDLET_TRY_VOID(push_record(p.runs, std::move(run)));
  return {};
}

RunText read_text_item(XmlReader& reader, const Event& start) {
  RunText item;
  for_each_sound_attribute(start, [&](std::string_view key, std::string_view value) {
    if (key == "xml:space") item.preserve_space = value == "preserve";
  });
  auto raw = reader.read_text(start.name());
  if (!raw.ok()) return item;
  auto decoded = unescape_xml(raw.value());
  item.text = decoded ? std::move(*decoded) : std::move(raw).value();
  return item;
}

int32_t note_id(const Event& ev) {
  std::optional<int32_t> id;
  for_each_sound_attribute(ev, [&](std::string_view key, std::string_view value) {
    if (id || !xml_name_matches(key, "id")) return;
    if (check_utf8(value)) {
      id = 0;
      return;
    }
    auto n = parse_i32(value);
    id = n.ok() ? n.value() : 0;
  });
  return id.value_or(0);
}

BreakType break_type(const Event& ev) {
  std::optional<BreakType> type;
  for_each_sound_attribute(ev, [&](std::string_view key, std::string_view value) {
    if (type || !xml_name_matches(key, "type")) return;
    type = value == "page" ? BreakType::Page : value == "column" ? BreakType::Column : BreakType::Line;
  });
  return type.value_or(BreakType::Line);
}

}  // namespace

std::string Run::text() const {
  std::string out;
  for (const auto& item : content) {
    if (const auto* t = std::get_if<RunText>(&item))
      out += t->text;
    else if (std::holds_alternative<RunTab>(item))
      out += '\t';
    else if (std::holds_alternative<RunBreak>(item))
      out += '\n';
  }
  return out;
}

std::string Paragraph::text() const {
  std::string out;
  for (const auto& run : runs) out += run.text();
  return out;
}

OxmlResult<Run> parse_run(XmlReader& reader) {
  Run run;
  while (true) {
    WORDLET_TRY(Event ev, next_event(reader));
    if (ev.is_eof()) return run;
    if (ev.is_end()) {
      if (is(ev, "r")) return run;
    } else if (ev.is_start()) {
      if (is(ev, "rPr")) {
        WORDLET_TRY(run.properties, read_shared<RunProperties>(reader, ev.name(), parse_run_properties));
      } else if (is(ev, "t")) {
        RunText text = read_text_item(reader, ev);
        const uint64_t extra = heap_bytes(text.text);
        WORDLET_TRY_VOID(push_record(run.content, RunContent(std::move(text)), extra));
      } else if (is(ev, "drawing")) {
        WORDLET_TRY(Drawing d, parse_drawing(reader));
        WORDLET_TRY_VOID(push_record(run.content, RunContent(std::move(d))));
      } else {
        WORDLET_TRY(std::string xml, capture_element_xml(reader, ev));
        const uint64_t extra = heap_bytes(xml);
        WORDLET_TRY_VOID(push_record(run.raw_elements, std::move(xml), extra));
      }
    } else if (ev.is_empty()) {
      if (is(ev, "tab")) {
        WORDLET_TRY_VOID(push_record(run.content, RunContent(RunTab{})));
      } else if (is(ev, "br")) {
        WORDLET_TRY_VOID(push_record(run.content, RunContent(RunBreak{break_type(ev)})));
      } else if (is(ev, "footnoteReference")) {
        WORDLET_TRY_VOID(push_record(run.content, RunContent(FootnoteReference{note_id(ev)})));
      } else if (is(ev, "endnoteReference")) {
        WORDLET_TRY_VOID(push_record(run.content, RunContent(EndnoteReference{note_id(ev)})));
      }
    }
  }
}

OxmlResult<Paragraph> parse_paragraph(XmlReader& reader) {
  Paragraph p;
  while (true) {
    WORDLET_TRY(Event ev, next_event(reader));
    if (ev.is_eof()) return p;
    if (ev.is_end()) {
      if (is(ev, "p")) return p;
    } else if (ev.is_start()) {
      if (is(ev, "pPr")) {
        WORDLET_TRY(p.properties, read_shared<ParagraphProperties>(reader, ev.name(), parse_paragraph_properties));
      } else if (is(ev, "r")) {
        WORDLET_TRY(Run run, parse_run(reader));
        WORDLET_TRY_VOID(push_record(p.runs, std::move(run)));
      } else if (is(ev, "hyperlink")) {
        WORDLET_TRY_VOID(read_hyperlink(reader, ev, p));
      } else if (is(ev, "fldSimple")) {
        WORDLET_TRY_VOID(read_simple_field(reader, ev, p));
      } else {
        WORDLET_TRY(std::string xml, capture_element_xml(reader, ev));
        const uint64_t extra = heap_bytes(xml);
        WORDLET_TRY_VOID(push_record(p.raw_elements, RawInline{p.runs.size(), std::move(xml)}, extra));
      }
    } else if (ev.is_empty() && !is(ev, "p")) {
      WORDLET_TRY(std::string xml, capture_empty_element_xml(ev));
      const uint64_t extra = heap_bytes(xml);
      WORDLET_TRY_VOID(push_record(p.raw_elements, RawInline{p.runs.size(), std::move(xml)}, extra));
    }
  }
}

}  // namespace wordlet_oxml
