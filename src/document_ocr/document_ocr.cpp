/*
 * Supplies a document OCR whose text reading fails with a not-available error, handed out as one
 * shared instance that is built on the first request and reused afterwards.
 */
#include "src/document_ocr/document_ocr.h"

#include "common/not_available.h"

namespace qel::document_ocr {
namespace {

class DocumentOcrNotAvailable final : public DocumentOcr {
 public:
  Result<std::string> ocr_document_text(const shell::AppHandle&, const std::filesystem::path&) const override {
    return Err(not_available_yet("document OCR"));
  }
};

}  // namespace

std::shared_ptr<const DocumentOcr> document_ocr_not_available() {
  static const auto placeholder = std::make_shared<const DocumentOcrNotAvailable>();
  return placeholder;
}

}  // namespace qel::document_ocr
