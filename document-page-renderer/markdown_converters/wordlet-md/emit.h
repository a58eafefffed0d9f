// Markdown emission: the converter's model written in a small fixed dialect (ATX headings, list
// lines indented under their parents' markers, pipe tables, "> " quotations, fenced code, caret
// notes). Text is escaped only where a Markdown reader would take it as markup
// (pagelet-md/markdown_text.h), so that the Markdown read back holds the document's text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "document-page-renderer/markdown_converters/wordlet-md/records.h"

namespace wordlet_md {

// List levels deeper than this are indented as this one, so a crafted level cannot make the
// output gigabytes long.
inline constexpr uint32_t kMaxListIndentLevel = 64;

std::string emit_markdown(const MdDocument& document, const DocxMarkdownOptions& options);
std::string render_inlines(const Inlines& inlines, const DocxMarkdownOptions& options);
std::string heading_text(const Inlines& inlines);
// Empty when images are not emitted.
std::string render_image(const MdImage& image, const DocxMarkdownOptions& options);
// Appends `text` wrapped in `marker`, leaving the white space at its edges outside the markers.
void wrap_marker(std::string& out, std::string_view marker, std::string_view text);
std::string escape_table_cell(std::string_view text);
std::vector<std::vector<std::string>> render_table_rows(const std::vector<std::vector<Inlines>>& rows, size_t columns,
                                                        const DocxMarkdownOptions& options);

}  // namespace wordlet_md
