// PDF to Markdown by geometry alone: atoms whose tops lie close together form a line, gaps between
// atoms decide the spaces (right-to-left runs are put in reading order), and the vertical gap and
// indentation between lines end paragraphs. Every paragraph is written as Markdown text, escaped
// where a reader would take it as markup (markdown_text.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document-page-renderer/markdown_converters/pagelet-md/conversion.h"
#include "document-page-renderer/markdown_converters/pagelet-md/pdf_text.h"

namespace pagelet_md {

struct PdfMarkdownOptions {
  bool front_matter = false;  // a front-matter block with the title, when the document has one
  bool unused_2 = false;
  bool unused_3 = false;
  bool rule_if_empty = false;  // "---" when nothing else was written
  bool unused_5 = false;
  bool unused_6 = false;
};

struct TextLine {
  std::string text;  // normalised, never empty
  float top = 0;     // of the line's leftmost atom
  float height = 0;  // the largest atom height
  float left = 0;    // of the line's leftmost atom
};

struct AssembledPdf {
  std::vector<std::string> blocks;  // the paragraphs of all pages, trimmed and non-empty
  std::optional<std::string> title;
  std::vector<ConversionWarning> warnings;  // one "page_without_text" per page without atoms
};

PdfResult<MarkdownConversion> convert_pdf_to_markdown(std::string_view bytes, const PdfMarkdownOptions& options);
AssembledPdf assemble_pages(const PdfDocument& document);
// One page's paragraphs (and its warning) appended to `out`; `number` counts from 1.
void assemble_page(const PdfPageText& page, size_t number, AssembledPdf& out);
// One line from a group of atoms; nothing when its text is empty.
std::optional<TextLine> build_line(std::vector<TextAtom> group);
// Splits at runs of Unicode white space and joins the pieces with one space.
std::string normalize_text(std::string_view text);
std::string render_markdown(const AssembledPdf& assembled, const PdfMarkdownOptions& options);

}  // namespace pagelet_md
