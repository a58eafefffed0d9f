// Page OCR of PDF and DOCX documents with the dedicated OCR model (ocr_assets.h): chosen pages are
// rendered at 150 dots per inch and read one page per request, all or nothing. The command
// `ocr_document` answers the page texts; ingestion's OCR passes take the whole document's text as
// "## Page N" sections. Both reach it through the document OCR slot of the application's services
// (src/services/registry.h), whose default is the dedicated model of this process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/shell/call.h"
#include "src/commands/ocr_document.h"
#include "src/document_ocr/ocr_assets.h"

namespace qel::document_ocr {

using commands::ocr_document::OcrPageResult;

// The prompt of ingestion's OCR passes.
inline constexpr std::string_view INGESTION_OCR_PROMPT =
    "Read this page exactly as written. Preserve headings, lists, and tables as markdown.";

// Told how many of the pages to read are read (0 before the first), and of how many.
using PageProgress = std::function<void(size_t read, size_t total)>;

class DocumentOcr {
 public:
  virtual ~DocumentOcr() = default;
  // The given pages (1-based, in that order; none: every page) read with `prompt`; `progress`,
  // when given, is told once the model is loaded and after each page.
  virtual OcrResult<std::vector<OcrPageResult>> ocr_document_pages(
      const shell::AppHandle& app, const std::filesystem::path& path, const std::string& prompt,
      const std::optional<std::vector<uint64_t>>& page_numbers, const PageProgress& progress = {}) const = 0;
  // The document's text read by OCR: every page with INGESTION_OCR_PROMPT, joined as "## Page N"
  // sections; or the failure (an interrupted OCR model download carries the kind
  // "download_interrupted").
  virtual Result<std::string> ocr_document_text(const shell::AppHandle& app, const std::filesystem::path& path) const;
};

// "## Page N\n\n" + the trimmed text per page, joined with "\n\n", trimmed.
std::string join_page_texts(const std::vector<OcrPageResult>& pages);

// The dedicated model of this process, fetched and loaded on first use.
std::shared_ptr<const DocumentOcr> dedicated_document_ocr();
// One with its own state and settings (tests).
std::shared_ptr<const DocumentOcr> make_document_ocr(OcrSettings settings);

}  // namespace qel::document_ocr
