// The styles part: document defaults and the styles with their properties, the lookups on them,
// and the layering of paragraph properties.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document-page-renderer/markdown_converters/wordlet/properties.h"
#include "document-page-renderer/markdown_converters/wordlet/table.h"

namespace wordlet_oxml {

enum class StyleType { Paragraph, Character, Table, Numbering };

struct DocDefaults {
  std::optional<RunProperties> run_properties;
  std::optional<ParagraphProperties> paragraph_properties;
  bool operator==(const DocDefaults&) const = default;
};

struct Style {
  std::string style_id;
  StyleType style_type = StyleType::Paragraph;
  bool is_default = false;
  std::optional<std::string> name;
  std::optional<std::string> based_on;
  std::optional<std::string> next;
  std::optional<ParagraphProperties> paragraph_properties;
  std::optional<RunProperties> run_properties;
  std::optional<TableProperties> table_properties;  // a table style's tblPr
  bool operator==(const Style&) const = default;
};

struct Styles {
  std::optional<DocDefaults> doc_defaults;
  std::vector<Style> styles;

  // The first style of `type` marked as default.
  const Style* default_style(StyleType type) const;
  // The first style whose id equals `id` byte for byte.
  const Style* find_style(std::string_view id) const;
  // The style `id` and the styles it is based on, nearest first; a loop of `basedOn` ends at the
  // first style met again, a missing style ends the chain.
  std::vector<const Style*> based_on_chain(std::string_view id) const;
};

// The built-in styles used when a package has no styles part.
Styles default_styles();

OxmlResult<Styles> parse_styles(std::string_view xml);
OxmlResult<DocDefaults> parse_doc_defaults(XmlReader& reader);
OxmlResult<Style> parse_style(XmlReader& reader, const Event& start);
OxmlResult<StyleType> parse_style_type(std::string_view text);

inline const Style* find_style(const Styles& s, std::string_view id) { return s.find_style(id); }
inline const Style* default_style(const Styles& s, StyleType type) { return s.default_style(type); }

// Lays `overlay` over `base`: scalar fields one by one; tabs, shading, borders and frame whole;
// the mark's run properties merged field by field; the section never carried over.
void merge_paragraph_properties(ParagraphProperties& base, const ParagraphProperties& overlay);

}  // namespace wordlet_oxml
