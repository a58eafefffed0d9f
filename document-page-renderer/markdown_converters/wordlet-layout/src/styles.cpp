
/*
 * Flattens the layers of a style sheet into one set of paragraph or run properties. The document
 * defaults are merged first, then the properties of the enclosing table's style, then the named
 * style's chain or the default paragraph style. The table layer is not a parameter: a
 * TableStyleScope puts it in thread-local pointers for its own lifetime, so properties must be
 * resolved on the same thread while that scope is alive.
 */
#include "document-page-renderer/markdown_converters/wordlet-layout/src/engine.h"

namespace wordlet_layout::engine {

using wordlet_oxml::ParagraphProperties;
using wordlet_oxml::RunProperties;
using wordlet_oxml::Style;
using wordlet_oxml::Styles;
using wordlet_oxml::StyleType;

namespace {
// Borrowed, so what a scope is given must outlive it. Null means there is no table layer to merge.
thread_local const ParagraphProperties* table_paragraph = nullptr;
thread_local const RunProperties* table_run = nullptr;
}  // namespace

TableStyleScope::TableStyleScope(const ParagraphProperties* paragraph, const RunProperties* run)
    : previous_paragraph_(table_paragraph), previous_run_(table_run) {
  table_paragraph = paragraph;
  table_run = run;
}

// Puts back the saved pair instead of null, so that after a nested table the rest of the outer
// cell sees the outer table's properties again.
TableStyleScope::~TableStyleScope() {
  table_paragraph = previous_paragraph_;
  table_run = previous_run_;
}

const ParagraphProperties* TableStyleScope::paragraph() { return table_paragraph; }
const RunProperties* TableStyleScope::run() { return table_run; }

std::vector<const Style*> style_chain(std::string_view id, const Styles& styles) { return styles.based_on_chain(id); }

ParagraphProperties resolve_paragraph_properties(std::optional<std::string_view> style_id, const Styles& styles) {
  ParagraphProperties result;
  if (styles.doc_defaults && styles.doc_defaults->paragraph_properties)
    wordlet_oxml::merge_paragraph_properties(result, *styles.doc_defaults->paragraph_properties);
  if (table_paragraph) wordlet_oxml::merge_paragraph_properties(result, *table_paragraph);
  if (style_id) {
    const auto chain = style_chain(*style_id, styles);
    // Walked in reverse, so the style at the front of the chain is merged last, over those it is
    // based on.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if ((*it)->paragraph_properties) wordlet_oxml::merge_paragraph_properties(result, *(*it)->paragraph_properties);
    }
  } else if (const Style* d = styles.default_style(StyleType::Paragraph); d && d->paragraph_properties) {
    wordlet_oxml::merge_paragraph_properties(result, *d->paragraph_properties);
  }
  return result;
}

RunProperties resolve_run_properties(std::optional<std::string_view> paragraph_style,
                                     std::optional<std::string_view> character_style, const Styles& styles) {
  RunProperties result;
  if (styles.doc_defaults && styles.doc_defaults->run_properties)
    wordlet_oxml::merge_properties(result, *styles.doc_defaults->run_properties);
  if (table_run) wordlet_oxml::merge_properties(result, *table_run);
  auto merge_chain = [&](std::string_view id) {
    const auto chain = style_chain(id, styles);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if ((*it)->run_properties) wordlet_oxml::merge_properties(result, *(*it)->run_properties);
    }
  };
  std::optional<std::string> p;
  if (paragraph_style) {
    p = std::string(*paragraph_style);
  } else if (const Style* d = styles.default_style(StyleType::Paragraph)) {
    p = d->style_id;
  }
  // The character style's chain comes second and so lies on top of the paragraph style's.
  if (p) merge_chain(*p);
  if (character_style) merge_chain(*character_style);
  return result;
}

}  // namespace wordlet_layout::engine
