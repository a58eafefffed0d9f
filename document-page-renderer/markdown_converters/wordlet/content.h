// The inside of paragraphs and runs: one flat list of runs per paragraph, hyperlinks (elements,
// nested ones included, and HYPERLINK fields) as spans over it, simple fields as one-item runs and
// every other element kept as captured markup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "document-page-renderer/markdown_converters/wordlet/drawing.h"
#include "document-page-renderer/markdown_converters/wordlet/properties.h"

namespace wordlet_oxml {

enum class BreakType { Line, Page, Column };
using BreakKind = BreakType;

struct FieldKind {
  enum class Kind { Page, NumPages, Other };
  Kind kind = Kind::Other;
  std::string instruction;  // Other only: the trimmed instruction
  bool operator==(const FieldKind&) const = default;
};

struct RunText {
  std::string text;
  bool preserve_space = false;
  bool operator==(const RunText&) const = default;
};
struct RunTab {
  bool operator==(const RunTab&) const = default;
};
struct RunBreak {
  BreakType type = BreakType::Line;
  bool operator==(const RunBreak&) const = default;
};
struct RunField {
  FieldKind kind;
  // The text the field showed when the document was saved (the runs inside w:fldSimple), with a
  // tab character per tab and a line feed per break; not part of Run::text().
  std::string result;
  bool operator==(const RunField&) const = default;
};
struct FootnoteReference {
  int32_t id = 0;
  bool operator==(const FootnoteReference&) const = default;
};
struct EndnoteReference {
  int32_t id = 0;
  bool operator==(const EndnoteReference&) const = default;
};

// Variants in this order: Text, Tab, Break, Drawing, Field, FootnoteReference, EndnoteReference.
using RunContent = std::variant<RunText, RunTab, RunBreak, Drawing, RunField, FootnoteReference, EndnoteReference>;

struct Run {
  Shared<RunProperties> properties;
  std::vector<RunContent> content;
  std::vector<std::string> raw_elements;
  // Text items as written, a tab character per Tab and a line feed per Break.
  std::string text() const;
  bool operator==(const Run&) const = default;
};

// A w:hyperlink element, or a HYPERLINK field (fldChar begin, instrText, separate, result runs,
// end) whose address is held in `target` ("url", "url#location" or "#location") with no id.
struct Hyperlink {
  std::optional<std::string> id;
  std::optional<std::string> anchor;
  size_t run_start = 0;
  size_t run_end = 0;  // exclusive
  std::optional<std::string> target;
  bool operator==(const Hyperlink&) const = default;
};

struct RawInline {
  size_t position = 0;  // number of runs before the element
  std::string xml;
  bool operator==(const RawInline&) const = default;
};

using InlineXml = RawInline;

struct Paragraph {
  Shared<ParagraphProperties> properties;
  std::vector<Run> runs;
  std::vector<Hyperlink> hyperlinks;
  std::vector<RawInline> raw_elements;
  std::string text() const;
  bool operator==(const Paragraph&) const = default;
};

OxmlResult<Paragraph> parse_paragraph(XmlReader& reader);
// The address of a HYPERLINK field instruction (HYPERLINK "url" \l "location" \o "tip"), as
// `Hyperlink::target` holds it; none for another field, or one that names neither.
std::optional<std::string> hyperlink_field_target(std::string_view instruction);
// Texts of w:t and w:instrText whose bytes are not UTF-8 are kept with U+FFFD in place of each bad
// sequence. The number of such texts read on this thread since the last call, which resets it.
uint64_t take_repaired_text_count();
OxmlResult<Run> parse_run(XmlReader& reader);
inline std::string paragraph_text(const Paragraph& p) { return p.text(); }

}  // namespace wordlet_oxml
