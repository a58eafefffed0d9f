/*
 * Turns a DOCX or PDF path into Markdown through steps that each return a Result: the first failed
 * step ends the chain, and its error is handed back in the converter's error type. Both bodies are
 * function try blocks, so a bad_alloc thrown anywhere in them comes back as an I/O error. Other
 * exceptions pass on to the caller.
 */
#include "document-page-renderer/file_conversion.h"

#include <new>
#include <system_error>

#include "document-page-renderer/markdown_converters/wordlet-md/convert.h"
#include "document-page-renderer/read_file.h"

namespace document_page_renderer {

// Memory running out while a document is converted ends that conversion with an error; the
// budgets of the readers keep it from happening on their account.
qel::Result<pagelet_md::MarkdownConversion, wordlet::MarkdownConvertError> docx_file_to_markdown(
    const std::filesystem::path& path, const wordlet_md::DocxMarkdownOptions& options) try {
  auto package = wordlet_opc::Package::open(path);
  if (!package.ok()) return qel::Err(wordlet::MarkdownConvertError::from(std::move(package).error()));
  // The loader takes the package by move, so package must not be used after this line.
  auto document = wordlet_md::load_docx_document(std::move(package).value());
  if (!document.ok()) return qel::Err(std::move(document).error());
  return wordlet_md::convert_docx_to_markdown(document.value(), options);
} catch (const std::bad_alloc&) {
  return qel::Err(wordlet::MarkdownConvertError::from_io(std::make_error_code(std::errc::not_enough_memory).message()));
}

qel::Result<pagelet_md::MarkdownConversion, pagelet_md::PdfConvertError> pdf_file_to_markdown(
    const std::filesystem::path& path, const pagelet_md::PdfMarkdownOptions& options) try {
  auto bytes = read_whole_file(path);
  if (!bytes.ok()) return qel::Err(pagelet_md::PdfConvertError::from_io(bytes.error()));
  return pagelet_md::convert_pdf_to_markdown(bytes.value(), options);
} catch (const std::bad_alloc&) {
  return qel::Err(pagelet_md::PdfConvertError::from_io(std::make_error_code(std::errc::not_enough_memory)));
}

}  // namespace document_page_renderer
