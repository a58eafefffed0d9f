// OCR of whole documents for ingestion: every page of a PDF or DOCX read by the dedicated OCR
// model and joined as "## Page N" sections. Reached through the document OCR slot of the
// application's services (src/services/registry.h); until the OCR model is built the slot holds
// the placeholder, which fails with "document OCR not available yet".
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "common/result.h"
#include "platform/shell/call.h"

namespace qel::document_ocr {

class DocumentOcr {
 public:
  virtual ~DocumentOcr() = default;
  // The document's text read by OCR, or the failure (an interrupted OCR model download carries
  // the kind vector_db::kDownloadInterruptedKind, "download_interrupted").
  virtual Result<std::string> ocr_document_text(const shell::AppHandle& app, const std::filesystem::path& path) const = 0;
};

std::shared_ptr<const DocumentOcr> document_ocr_not_available();

}  // namespace qel::document_ocr
