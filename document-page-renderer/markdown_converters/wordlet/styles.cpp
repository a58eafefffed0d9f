/*
 * Builds a Styles value from the styles XML, looks styles up in it and layers paragraph
 * properties. parse_styles hands its reader to parse_doc_defaults or parse_style right after their
 * Start event, and these consume input through the matching end tag before the outer loop goes on.
 * An error from a nested reader ends the whole parse, so no partial Styles comes back. The lookups
 * return pointers into Styles::styles, which hold only while that vector is neither changed nor
 * destroyed. They never add the document defaults, which a caller has to apply itself.
 */
#include "document-page-renderer/markdown_converters/wordlet/styles.h"

#include <algorithm>

namespace wordlet_oxml {
namespace {

bool is(const Event& ev, std::string_view wanted) { return xml_name_matches(ev.name(), wanted); }

// Reads the wrapper (rPrDefault or pPrDefault) whose Start was just read; `inner` names the
// properties element and `read` its reader.
template <class T, class Read>
OxmlResult<std::optional<T>> read_default(XmlReader& reader, std::string_view wrapper, std::string_view inner,
                                          Read read) {
  // Stays absent when the wrapper holds no inner element or only a self-closing one, since only
  // Start events are looked at. A second inner element replaces the first.
  std::optional<T> found;
  while (true) {
    WORDLET_TRY(Event ev, next_event(reader));
    // Nested elements are consumed whole below, so an end tag of this name closes the wrapper
    // itself. The end of input also stops the loop, with what was read so far.
    if (ev.is_eof() || (ev.is_end() && is(ev, wrapper))) return found;
    if (!ev.is_start()) continue;
    if (is(ev, inner)) {
      WORDLET_TRY(found, read(reader));
    } else {
      WORDLET_TRY_VOID(skip_element(reader, ev.name()));
    }
  }
}

}  // namespace

const Style* Styles::default_style(StyleType type) const {
  for (const auto& s : styles) {
    if (s.is_default && s.style_type == type) return &s;
  }
  return nullptr;
}

const Style* Styles::find_style(std::string_view id) const {
  for (const auto& s : styles) {
    if (s.style_id == id) return &s;
  }
  return nullptr;
}

std::vector<const Style*> Styles::based_on_chain(std::string_view id) const {
  std::vector<const Style*> chain;
  // find_style returns the first match, so an id met twice yields the same pointer and comparing
  // pointers detects a loop. With A based on B and B based on A, the chain from A is A, B: the
  // third lookup gives A again and stops. An unknown starting id gives an empty chain.
  for (const Style* style = find_style(id); style; style = style->based_on ? find_style(*style->based_on) : nullptr) {
    if (std::find(chain.begin(), chain.end(), style) != chain.end()) break;
    chain.push_back(style);
  }
  return chain;
}

// Both styles keep the Paragraph type and only Normal is marked as default, so default_style finds
// Normal for Paragraph and null for the other types. Normal carries no properties of its own; its
// look comes from doc_defaults.
Styles default_styles() {
  Styles s;
  DocDefaults d;
  RunProperties rp;
  rp.font_ascii = rp.font_h_ansi = rp.font_east_asia = "Calibri";
  rp.font_cs = "Times New Roman";
  rp.size = rp.size_cs = 22;
  ParagraphProperties pp;
  pp.spacing_after = 160;
  pp.line_spacing = 259;
  pp.line_rule = "auto";
  d.run_properties = rp;
  d.paragraph_properties = pp;
  s.doc_defaults = d;

  Style normal;
  normal.style_id = "Normal";
  normal.name = "Normal";
  normal.is_default = true;
  s.styles.push_back(normal);

  Style heading;
  heading.style_id = "Heading1";
  heading.name = "heading 1";
  heading.based_on = "Normal";
  heading.next = "Normal";
  ParagraphProperties hp;
  hp.keep_next = true;
  hp.keep_lines = true;
  hp.spacing_before = 240;
  hp.spacing_after = 0;
  RunProperties hr;
  hr.bold = hr.bold_cs = true;
  hr.color = "2F5496";
  hr.size = hr.size_cs = 32;
  heading.paragraph_properties = hp;
  heading.run_properties = hr;
  s.styles.push_back(heading);
  return s;
}

// The comparison is exact, case included. Other text is an error that parse_style passes on, so
// one unknown type fails the whole part.
OxmlResult<StyleType> parse_style_type(std::string_view text) {
  if (text == "paragraph") return StyleType::Paragraph;
  if (text == "character") return StyleType::Character;
  if (text == "table") return StyleType::Table;
  if (text == "numbering") return StyleType::Numbering;
  return qel::Err(OxmlError::invalid_value("invalid style type: " + std::string(text)));
}

OxmlResult<DocDefaults> parse_doc_defaults(XmlReader& reader) {
  DocDefaults d;
  while (true) {
    WORDLET_TRY(Event ev, next_event(reader));
    if (ev.is_eof() || (ev.is_end() && is(ev, "docDefaults"))) return d;
    if (!ev.is_start()) continue;
    if (is(ev, "rPrDefault")) {
      WORDLET_TRY(d.run_properties, read_default<RunProperties>(reader, "rPrDefault", "rPr", parse_run_properties));
    } else if (is(ev, "pPrDefault")) {
      WORDLET_TRY(d.paragraph_properties,
                  read_default<ParagraphProperties>(reader, "pPrDefault", "pPr", parse_paragraph_properties));
    } else {
      WORDLET_TRY_VOID(skip_element(reader, ev.name()));
    }
  }
}

OxmlResult<Style> parse_style(XmlReader& reader, const Event& start) {
  Style s;
  AttrIter it(start);
  while (auto a = it.next()) {
    if (!a->ok()) return qel::Err(OxmlError::xml_attr(a->error().message));
    const std::string_view key = a->value().key;
    const bool id = xml_name_matches(key, "styleId"), type = xml_name_matches(key, "type"),
               dflt = xml_name_matches(key, "default");
    // Other attributes are passed over before decoding, so bad UTF-8 in them does not fail the
    // style; a malformed pair does, whatever its name.
    if (!id && !type && !dflt) continue;
    auto value = to_utf8(a->value().value);
    if (!value.ok()) return qel::Err(OxmlError::utf8(value.error()));
    if (id) {
      s.style_id = std::move(value).value();
    } else if (type) {
      WORDLET_TRY(s.style_type, parse_style_type(value.value()));
    } else {
      s.is_default = value.value() == "1" || value.value() == "true";
    }
  }
  while (true) {
    WORDLET_TRY(Event ev, next_event(reader));
    if (ev.is_eof() || (ev.is_end() && is(ev, "style"))) return s;
    // Property groups are taken from Start events and single-value elements from self-closing
    // ones. An element in the other form is skipped or ignored and leaves its field as it was.
    if (ev.is_start()) {
      if (is(ev, "pPr")) {
        WORDLET_TRY(s.paragraph_properties, parse_paragraph_properties(reader));
      } else if (is(ev, "rPr")) {
        WORDLET_TRY(s.run_properties, parse_run_properties(reader));
      } else if (is(ev, "tblPr")) {
        WORDLET_TRY(s.table_properties, parse_table_properties(reader));
      } else {
        WORDLET_TRY_VOID(skip_element(reader, ev.name()));
      }
    } else if (ev.is_empty()) {
      if (is(ev, "name")) {
        WORDLET_TRY(s.name, read_val_attribute(ev));
      } else if (is(ev, "basedOn")) {
        WORDLET_TRY(s.based_on, read_val_attribute(ev));
      } else if (is(ev, "next")) {
        WORDLET_TRY(s.next, read_val_attribute(ev));
      }
    }
  }
}

OxmlResult<Styles> parse_styles(std::string_view xml) {
  // Must be open before the first push_record, because charge_records counts nothing without a
  // scope.
  RecordBudgetScope budget;
  XmlReader reader(xml);
  Styles styles;
  while (true) {
    WORDLET_TRY(Event ev, next_event(reader));
    if (ev.is_eof()) return styles;
    if (!ev.is_start()) continue;
    if (is(ev, "docDefaults")) {
      WORDLET_TRY(styles.doc_defaults, parse_doc_defaults(reader));
    } else if (is(ev, "style")) {
      WORDLET_TRY(Style s, parse_style(reader, ev));
      WORDLET_TRY_VOID(push_record(styles.styles, std::move(s)));
    } else if (!is(ev, "styles")) {
      WORDLET_TRY_VOID(skip_element(reader, ev.name()));
    }
  }
}

// The base is the more general layer. A chain from based_on_chain is nearest first, so it has to
// be laid on from its back to its front.
void merge_paragraph_properties(ParagraphProperties& b, const ParagraphProperties& o) {
  // For an optional field the test is presence, not value: over a base with spacing_after 160 and
  // line_spacing 259, an overlay that sets only spacing_after to 0 gives 0 and leaves 259.
  auto take = [](auto& dst, const auto& src) {
    if (src) dst = src;
  };
  take(b.style, o.style);
  take(b.justification, o.justification);
  take(b.spacing_before, o.spacing_before);
  take(b.spacing_after, o.spacing_after);
  take(b.line_spacing, o.line_spacing);
  take(b.line_rule, o.line_rule);
  take(b.before_autospacing, o.before_autospacing);
  take(b.after_autospacing, o.after_autospacing);
  take(b.indent_left, o.indent_left);
  take(b.indent_right, o.indent_right);
  take(b.indent_first_line, o.indent_first_line);
  take(b.indent_hanging, o.indent_hanging);
  take(b.keep_next, o.keep_next);
  take(b.keep_lines, o.keep_lines);
  take(b.page_break_before, o.page_break_before);
  take(b.widow_control, o.widow_control);
  take(b.suppress_auto_hyphens, o.suppress_auto_hyphens);
  take(b.bidi, o.bidi);
  take(b.outline_level, o.outline_level);
  take(b.numbering_level, o.numbering_level);
  take(b.numbering_id, o.numbering_id);
  take(b.tabs, o.tabs);
  take(b.shading, o.shading);
  take(b.borders, o.borders);
  take(b.frame, o.frame);
  if (o.run_properties) {
    if (b.run_properties)
      merge_properties(*b.run_properties, *o.run_properties);
    else
      b.run_properties = o.run_properties;
  }
}

}  // namespace wordlet_oxml
