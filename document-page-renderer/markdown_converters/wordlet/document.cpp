/*
 * Builds the main document part in one forward pass over its XML events. parse_document walks the
 * outer elements and, at the body's start tag, lends its reader to parse_body, which lends it in
 * turn to the paragraph, table and section parsers. Each of them leaves the reader past what it
 * consumed, so blocks land in document order.
 */
#include "document-page-renderer/markdown_converters/wordlet/document.h"

namespace wordlet_oxml {
namespace {
bool is(const Event& ev, std::string_view wanted) { return xml_name_matches(ev.name(), wanted); }
}  // namespace

Body default_body() {
  SectionProperties s;
  // Lengths are in twentieths of a point, 1440 to the inch: 12240 / 1440 = 8.5 inches wide, 15840
  // / 1440 = 11 inches high.
  s.page_width = 12240;
  s.page_height = 15840;
  s.orientation = PageOrientation::Portrait;
  s.margin_top = s.margin_right = s.margin_bottom = s.margin_left = 1440;
  s.margin_header = 720;
  s.margin_footer = 720;
  s.margin_gutter = 0;
  Body b;
  b.section_properties = std::move(s);
  return b;
}

std::vector<std::pair<std::string, std::string>> namespace_declarations(
    const Event& root, std::initializer_list<std::string_view> excluded) {
  std::vector<std::pair<std::string, std::string>> out;
  for_each_sound_attribute(root, [&](std::string_view key, std::string_view value) {
    // The colon leaves out a default `xmlns` declaration. Exclusions compare the whole key, so
    // "xmlns:w" does not drop "xmlns:w14".
    if (key.substr(0, 6) != "xmlns:") return;
    for (std::string_view ex : excluded) {
      if (key == ex) return;
    }
    auto k = to_utf8(key);
    auto v = to_utf8(value);
    out.emplace_back(k.ok() ? std::move(k).value() : std::string(), v.ok() ? std::move(v).value() : std::string());
  });
  return out;
}

// Expects the body's start tag to be consumed already. Input that ends early returns the blocks
// read so far.
OxmlResult<Body> parse_body(XmlReader& reader) {
  Body body;
  while (true) {
    WORDLET_TRY(Event ev, next_event(reader));
    if (ev.is_eof()) return body;
    if (ev.is_end()) {
      if (is(ev, "body")) return body;
    } else if (ev.is_start()) {
      if (is(ev, "p")) {
        WORDLET_TRY(Paragraph p, parse_paragraph(reader));
        WORDLET_TRY_VOID(push_record(body.blocks, BlockContent{std::move(p)}));
      } else if (is(ev, "tbl")) {
        WORDLET_TRY(Table t, parse_table(reader));
        WORDLET_TRY_VOID(push_record(body.blocks, BlockContent{std::move(t)}));
      } else if (is(ev, "sectPr")) {
        // A later sectPr directly in the body replaces an earlier one.
        WORDLET_TRY(body.section_properties, parse_section_properties(reader));
      } else {
        WORDLET_TRY(std::string xml, capture_element_xml(reader, ev));
        // Measured before the move below empties `xml`.
        const uint64_t extra = heap_bytes(xml);
        WORDLET_TRY_VOID(push_record(body.blocks, BlockContent{BlockContent::RawXml{std::move(xml)}}, extra));
      }
    } else if (ev.is_empty() && !is(ev, "body")) {
      // A self-closed element has no content to parse, so even an empty p is kept as raw markup.
      WORDLET_TRY(std::string xml, capture_empty_element_xml(ev));
      const uint64_t extra = heap_bytes(xml);
      WORDLET_TRY_VOID(push_record(body.blocks, BlockContent{BlockContent::RawXml{std::move(xml)}}, extra));
    }
  }
}

OxmlResult<DocumentPart> parse_document(std::string_view xml) {
  // Both scopes last until the return, so they span the nested parsers too.
  RecordBudgetScope budget;
  SharingScope sharing;
  XmlReader reader(xml);
  DocumentPart doc;
  std::optional<Body> body;
  while (true) {
    WORDLET_TRY(Event ev, next_event(reader));
    if (ev.is_eof()) break;
    if (ev.is_start()) {
      if (is(ev, "body")) {
        WORDLET_TRY(body, parse_body(reader));
      } else if (is(ev, "document")) {
        // The root is not skipped: the loop goes on into its children, where the body is found.
        doc.namespaces = namespace_declarations(ev, {"xmlns:w", "xmlns:r", "xmlns:mc"});
      } else if (is(ev, "background")) {
        WORDLET_TRY(doc.background, capture_element_xml(reader, ev));
        WORDLET_TRY_VOID(charge_records(heap_bytes(*doc.background)));
      } else {
        WORDLET_TRY_VOID(skip_element(reader, ev.name()));
      }
    } else if (ev.is_empty() && is(ev, "background")) {
      WORDLET_TRY(doc.background, capture_empty_element_xml(ev));
    }
  }
  // Only a missing body gets the default page; one without a sectPr keeps its section unset.
  doc.body = body ? std::move(*body) : default_body();
  return doc;
}

}  // namespace wordlet_oxml
