// The converters' entries for document ingestion: a file named by a path, converted to Markdown.
#pragma once

#include <filesystem>

#include "common/result.h"
#include "document-page-renderer/markdown_converters/pagelet-md/pdf_markdown.h"
#include "document-page-renderer/markdown_converters/wordlet-md/records.h"

namespace document_page_renderer {

// Opens the package, loads what the conversion needs and converts it.
qel::Result<pagelet_md::MarkdownConversion, wordlet::MarkdownConvertError> docx_file_to_markdown(
    const std::filesystem::path& path, const wordlet_md::DocxMarkdownOptions& options);
// Reads the file (a read failure is the Io variant) and converts its bytes.
qel::Result<pagelet_md::MarkdownConversion, pagelet_md::PdfConvertError> pdf_file_to_markdown(
    const std::filesystem::path& path, const pagelet_md::PdfMarkdownOptions& options);

}  // namespace document_page_renderer
