#include "document-page-renderer/markdown_converters/wordlet/content.h"

#include <utility>

#include "common/unicode.h"

namespace wordlet_oxml {
namespace {

thread_local uint64_t repaired_texts = 0;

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

// What a run says about complex fields, in its content order: each mark stands at `position`, the
// number of content items before it.
struct FieldMark {
  enum class Kind { Begin, Separate, End, Instruction };
  Kind kind = Kind::Begin;
  size_t position = 0;
  std::string text;  // Instruction only
};

// The complex fields open in one paragraph. A HYPERLINK field becomes a hyperlink over the runs of
// its result, from its separator up to its end (or the paragraph's end when it goes on past it).
class FieldState {
 public:
  // The marks of the run just read, which becomes run `index` of `p` with `size` content items.
  OxmlStatus take(std::vector<FieldMark>& marks, size_t index, size_t size, Paragraph& p) {
    for (FieldMark& mark : marks) {
      switch (mark.kind) {
        case FieldMark::Kind::Begin:
          if (open_.size() < kMaxOpen) {
            open_.push_back({});
          } else {
            ++too_deep_;
          }
          break;
        case FieldMark::Kind::Instruction:
          if (too_deep_ == 0 && !open_.empty() && !open_.back().result_start &&
              open_.back().instruction.size() < kMaxInstruction) {
            open_.back().instruction += mark.text;
          }
          break;
        case FieldMark::Kind::Separate:
          if (too_deep_ == 0 && !open_.empty() && !open_.back().result_start) {
            // The result starts in this run when something follows the separator in it.
            open_.back().result_start = mark.position < size ? index : index + 1;
          }
          break;
        case FieldMark::Kind::End:
          if (too_deep_ > 0) {
            --too_deep_;
          } else if (!open_.empty()) {
            Open field = std::move(open_.back());
            open_.pop_back();
            WORDLET_TRY_VOID(link(field, mark.position > 0 ? index + 1 : index, p));
          }
          break;
      }
    }
    marks.clear();
    return {};
  }
  // At the paragraph's end: a link whose field goes on reaches to the last run.
  OxmlStatus finish(Paragraph& p) {
    for (const Open& field : open_) WORDLET_TRY_VOID(link(field, p.runs.size(), p));
    open_.clear();
    return {};
  }

 private:
  struct Open {
    std::string instruction;
    std::optional<size_t> result_start;
  };
  static constexpr size_t kMaxOpen = 64;
  static constexpr size_t kMaxInstruction = 64 * 1024;

  static OxmlStatus link(const Open& field, size_t run_end, Paragraph& p) {
    if (!field.result_start || *field.result_start >= run_end) return {};
    auto target = hyperlink_field_target(field.instruction);
    if (!target) return {};
    Hyperlink h;
    h.target = std::move(target);
    h.run_start = *field.result_start;
    h.run_end = run_end;
    const uint64_t extra = heap_bytes(*h.target);
    return push_record(p.hyperlinks, std::move(h), extra);
  }

  std::vector<Open> open_;
  size_t too_deep_ = 0;  // begins past kMaxOpen, matched by the next ends
};

OxmlResult<Run> read_run(XmlReader& reader, std::vector<FieldMark>* marks);

OxmlStatus read_simple_field(XmlReader& reader, const Event& start, Paragraph& p) {
  // The attribute as written: its references ("&quot;" around a HYPERLINK's address) are decoded
  // here; one that does not decode stays as written.
  std::string instruction = lenient_attribute(start, "instr").value_or(std::string());
  if (auto decoded = unescape_xml(instruction)) instruction = std::move(*decoded);
  // A field never closed fails as before; its shown text is read on a second pass.
  const XmlReader::Mark inside = reader.mark();
  WORDLET_TRY_VOID(skip_element(reader, start.name()));
  const size_t after = reader.position();
  reader.rewind(inside);
  std::string result;
  while (reader.position() < after) {
    WORDLET_TRY(Event ev, next_event(reader));
    if (ev.is_eof() || (ev.is_end() && reader.position() >= after)) break;
    if (!ev.is_start()) continue;
    if (is(ev, "r")) {
      WORDLET_TRY(Run run, read_run(reader, nullptr));
      result += run.text();
    } else {
      WORDLET_TRY_VOID(skip_element(reader, ev.name()));
    }
  }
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
  const uint64_t extra = heap_bytes(kind.instruction) + heap_bytes(result);
  WORDLET_TRY_VOID(push_record(run.content, RunContent(RunField{std::move(kind), std::move(result)}), extra));
  WORDLET_TRY_VOID(push_record(p.runs, std::move(run)));
  if (auto target = hyperlink_field_target(instruction)) {
    Hyperlink h;
    h.target = std::move(target);
    h.run_start = p.runs.size() - 1;
    h.run_end = p.runs.size();
    const uint64_t link_extra = heap_bytes(*h.target);
    WORDLET_TRY_VOID(push_record(p.hyperlinks, std::move(h), link_extra));
  }
  return {};
}

// A w:hyperlink whose Start was just read, with the hyperlinks inside it: each is a span over the
// runs it holds. An outer link stands before the links inside it, so that theirs hold for their
// own runs.
OxmlStatus read_hyperlink(XmlReader& reader, const Event& start, Paragraph& p, FieldState& fields) {
  const auto opened = [&](const Event& ev) {
    Hyperlink link;
    link.id = lenient_attribute(ev, "id");
    link.anchor = lenient_attribute(ev, "anchor");
    link.run_start = p.runs.size();
    return link;
  };
  std::vector<Hyperlink> open{opened(start)};
  std::vector<Hyperlink> closed;  // inner links first, as they close
  std::vector<FieldMark> marks;
  while (!open.empty()) {
    WORDLET_TRY(Event ev, next_event(reader));
    if (ev.is_eof() || (ev.is_end() && is(ev, "hyperlink"))) {
      Hyperlink link = std::move(open.back());
      open.pop_back();
      link.run_end = p.runs.size();
      if (link.run_end > link.run_start && (link.id || link.anchor)) closed.push_back(std::move(link));
      if (ev.is_eof()) continue;
    } else if (!ev.is_start()) {
      continue;
    } else if (is(ev, "r")) {
      WORDLET_TRY(Run run, read_run(reader, &marks));
      WORDLET_TRY_VOID(fields.take(marks, p.runs.size(), run.content.size(), p));
      WORDLET_TRY_VOID(push_record(p.runs, std::move(run)));
    } else if (is(ev, "hyperlink")) {
      open.push_back(opened(ev));
    } else if (is(ev, "fldSimple")) {
      WORDLET_TRY_VOID(read_simple_field(reader, ev, p));
    } else {
      WORDLET_TRY_VOID(skip_element(reader, ev.name()));
    }
  }
  for (auto it = closed.rbegin(); it != closed.rend(); ++it) {
    const uint64_t extra = (it->id ? heap_bytes(*it->id) : 0) + (it->anchor ? heap_bytes(*it->anchor) : 0);
    WORDLET_TRY_VOID(push_record(p.hyperlinks, std::move(*it), extra));
  }
  return {};
}

std::optional<FieldMark::Kind> field_char_type(const Event& ev) {
  std::optional<FieldMark::Kind> kind;
  for_each_sound_attribute(ev, [&](std::string_view key, std::string_view value) {
    if (kind || !xml_name_matches(key, "fldCharType")) return;
    if (value == "begin") kind = FieldMark::Kind::Begin;
    if (value == "separate") kind = FieldMark::Kind::Separate;
    if (value == "end") kind = FieldMark::Kind::End;
  });
  return kind;
}

// The content of a text element whose Start was just read, references decoded (one that does not
// decode stays as written). Bytes that are not UTF-8 become U+FFFD and are counted; an element
// that is never closed gives "".
std::string read_element_text(XmlReader& reader, const Event& start) {
  auto span = reader.skip_to_end(start.name());
  if (!span.ok()) return {};
  std::string raw(reader.input().substr(span->begin, span->end - span->begin));
  if (check_utf8(raw)) {
    raw = qel::unicode::to_valid_utf8(raw);
    ++repaired_texts;
  }
  auto decoded = unescape_xml(raw);
  return decoded ? std::move(*decoded) : std::move(raw);
}

RunText read_text_item(XmlReader& reader, const Event& start) {
  RunText item;
  for_each_sound_attribute(start, [&](std::string_view key, std::string_view value) {
    if (key == "xml:space") item.preserve_space = value == "preserve";
  });
  item.text = read_element_text(reader, start);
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

namespace {

OxmlResult<Run> read_run(XmlReader& reader, std::vector<FieldMark>* marks) {
  Run run;
  const auto mark = [&](FieldMark::Kind kind, std::string text = {}) {
    if (marks) marks->push_back({kind, run.content.size(), std::move(text)});
  };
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
        if (is(ev, "fldChar")) {
          if (auto kind = field_char_type(ev)) mark(*kind);
        } else if (is(ev, "instrText") && marks) {
          const XmlReader::Mark inside = reader.mark();
          mark(FieldMark::Kind::Instruction, read_element_text(reader, ev));
          reader.rewind(inside);
        }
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
      } else if (is(ev, "fldChar")) {
        if (auto kind = field_char_type(ev)) mark(*kind);
      }
    }
  }
}

}  // namespace

OxmlResult<Run> parse_run(XmlReader& reader) { return read_run(reader, nullptr); }

OxmlResult<Paragraph> parse_paragraph(XmlReader& reader) {
  Paragraph p;
  FieldState fields;
  std::vector<FieldMark> marks;
  while (true) {
    WORDLET_TRY(Event ev, next_event(reader));
    if (ev.is_eof() || (ev.is_end() && is(ev, "p"))) {
      WORDLET_TRY_VOID(fields.finish(p));
      return p;
    }
    if (ev.is_start()) {
      if (is(ev, "pPr")) {
        WORDLET_TRY(p.properties, read_shared<ParagraphProperties>(reader, ev.name(), parse_paragraph_properties));
      } else if (is(ev, "r")) {
        WORDLET_TRY(Run run, read_run(reader, &marks));
        WORDLET_TRY_VOID(fields.take(marks, p.runs.size(), run.content.size(), p));
        WORDLET_TRY_VOID(push_record(p.runs, std::move(run)));
      } else if (is(ev, "hyperlink")) {
        WORDLET_TRY_VOID(read_hyperlink(reader, ev, p, fields));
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

namespace {

struct Token {
  std::string text;
  bool quoted = false;
};

// The words of a field instruction: runs of characters between spaces, or texts in double quotes
// (where a backslash makes the next backslash or quote a character of the text).
std::vector<Token> instruction_tokens(std::string_view text) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < text.size()) {
    if (is_xml_space(text[i])) {
      ++i;
      continue;
    }
    Token token;
    if (text[i] == '"') {
      token.quoted = true;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"')) ++i;
        token.text += text[i];
      }
      ++i;
    } else {
      while (i < text.size() && !is_xml_space(text[i])) token.text += text[i++];
    }
    out.push_back(std::move(token));
  }
  return out;
}

}  // namespace

std::optional<std::string> hyperlink_field_target(std::string_view instruction) {
  const std::vector<Token> tokens = instruction_tokens(instruction);
  if (tokens.empty() || tokens[0].quoted || !upper_equals(tokens[0].text, "HYPERLINK")) return std::nullopt;
  std::optional<std::string> address, location;
  for (size_t i = 1; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (!t.quoted && t.text.size() == 2 && t.text[0] == '\\') {
      // \l (location), \o (tooltip) and \t (target frame) take an argument; \m and \n none.
      const char which = static_cast<char>(t.text[1] | 0x20);
      if ((which == 'l' || which == 'o' || which == 't') && i + 1 < tokens.size()) {
        ++i;
        if (which == 'l') location = tokens[i].text;
      }
    } else if (!address) {
      address = t.text;
    }
  }
  const std::string fragment = location && !location->empty() ? "#" + *location : std::string();
  if (address && !address->empty()) return *address + fragment;
  if (!fragment.empty()) return fragment;
  return std::nullopt;
}

uint64_t take_repaired_text_count() { return std::exchange(repaired_texts, 0); }

}  // namespace wordlet_oxml
