/*
 * Picks a reader by the file name's extension and returns the document's trimmed text. The
 * extension is taken once, lower-cased, and every branch fills the same string. DOCX and PDF share
 * one converter path, which checks the input itself and refuses results with hardly any content.
 * Office files are checked before their reader opens them, and CSV and HTML are read under the
 * same renderer's size limit. The first failure is returned and no other reader is tried.
 */
#include "src/vector_db/extraction/document_text.h"

#include <fstream>
#include <sstream>

#include "common/files.h"
#include "common/log.h"
#include "common/unicode.h"
#include "document-page-renderer/file_conversion.h"
#include "document-page-renderer/renderer.h"
#include "src/model_engine/rig_tools/html_to_markdown.h"
#include "src/vector_db/document_store.h"
#include "src/vector_db/extraction/office_markdown.h"

namespace qel::vector_db {
namespace {

constexpr const char* kLog = "ponterra_lib::vector_db";
constexpr size_t kMinimumContent = 20;

// A document read whole: a regular file (opened without blocking) of at most the renderer's
// input limit.
Result<std::string> read_utf8_file(const std::filesystem::path& path) {
  QEL_TRY(std::string text, files::read_regular_file(path, document_page_renderer::kMaxInputDocumentBytes));
  if (!unicode::is_valid_utf8(text)) return Err("stream did not contain valid UTF-8");
  return text;
}

// Counts code points, not bytes, so the content minimum means the same in every script: "a é" is
// four bytes but counts 2.
size_t visible_chars(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    char32_t c = 0;
    const auto b = static_cast<unsigned char>(text[i]);
    const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // Keeps the payload bits of the lead byte: for "é" (C3 A9) the length is 2, the mask 0x1F
    // leaves 3, and the next byte makes it 0xE9. Input that ends inside a sequence stops the inner
    // loop early.
    c = len == 1 ? b : b & (0x7F >> len);
    for (size_t k = 1; k < len && i + k < text.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i = start + len;
    if (!unicode::is_white_space(c)) ++count;
  }
  return count;
}

Result<std::string> converted_markdown(const std::filesystem::path& path) {
  using document_page_renderer::DocumentFormat;
  // The detected format, not the extension, chooses the converter from here on; whatever is not
  // DOCX is converted as PDF.
  auto format = document_page_renderer::detect_document_format(path);
  if (!format.ok()) return Err(format.error().message);
  if (auto usable = document_page_renderer::check_input_file(path); !usable.ok()) return Err(usable.error().chain());
  std::string markdown;
  if (*format == DocumentFormat::Docx) {
    auto converted = document_page_renderer::docx_file_to_markdown(path, {.report_image_assets = false, .emit_images = true});
    if (!converted.ok()) {
      QEL_DEBUG(kLog, "DOCX conversion of {} failed: {}", path.string(), converted.error().message());
      return Err("failed to convert DOCX " + path.string() + " to Markdown: " + converted.error().message());
    }
    markdown = std::move(converted->markdown);
  } else {
    pagelet_md::PdfMarkdownOptions options;
    options.unused_5 = true;
    options.unused_6 = true;
    auto converted = document_page_renderer::pdf_file_to_markdown(path, options);
    if (!converted.ok()) {
      QEL_DEBUG(kLog, "PDF conversion of {} failed: {}", path.string(), converted.error().message());
      return Err("failed to convert PDF " + path.string() + " to Markdown: " + converted.error().message());
    }
    markdown = std::move(converted->markdown);
  }
  // A view into `markdown`, hence the copy on return. With 19 visible characters the result is an
  // error, with 20 it is accepted.
  const std::string_view trimmed = unicode::trim(markdown);
  if (visible_chars(trimmed) < kMinimumContent)
    return Err("Markdown extraction produced too little content for " + path.string());
  return std::string(trimmed);
}

}  // namespace

Result<std::string> lowercase_extension(const std::filesystem::path& path) {
  auto name = file_name_string(path);
  if (!name.ok()) return Err("Extension (i.e. .pdf) is required!");
  const size_t dot = name->rfind('.');
  // A leading dot marks a hidden file, not an extension: ".pdf" is refused, "a.tar.GZ" gives "gz".
  // A name ending in a dot passes with an empty extension, which extract_document_text then
  // rejects as invalid.
  if (dot == std::string::npos || dot == 0) return Err("Extension (i.e. .pdf) is required!");
  std::string ext = name->substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

bool is_ocr_capable(const std::filesystem::path& path) {
  auto ext = lowercase_extension(path);
  return ext.ok() && (*ext == "pdf" || *ext == "docx");
}

Result<std::string> extract_document_text(const std::filesystem::path& path) {
  QEL_TRY(std::string ext, lowercase_extension(path));
  std::string text;
  if (ext == "docx" || ext == "pdf") {
    QEL_TRY(text, converted_markdown(path));
  } else if (ext == "pptx" || ext == "pptm" || ext == "ppt") {
    if (auto usable = document_page_renderer::check_input_file(path); !usable.ok()) return Err(usable.error().chain());
    QEL_TRY(text, presentation_to_markdown(path));
  } else if (ext == "xlsx" || ext == "xlsm" || ext == "xls") {
    if (auto usable = document_page_renderer::check_input_file(path); !usable.ok()) return Err(usable.error().chain());
    QEL_TRY(text, spreadsheet_to_markdown(path));
  } else if (ext == "csv") {
    QEL_TRY(text, read_utf8_file(path));
  } else if (ext == "html" || ext == "htm") {
    QEL_TRY(std::string html, read_utf8_file(path));
    text = model_engine::rig_tools::html_to_markdown(html);
  } else {
    return Err("Extension invalid: " + ext);
  }
  // Only DOCX and PDF have a content minimum, so a blank CSV succeeds here with empty text;
  // build_chunk_rows is what reports a text without chunks.
  return std::string(unicode::trim(text));
}

}  // namespace qel::vector_db
