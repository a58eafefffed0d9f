// The error codes of the OCR-document command, chosen by the OCR failure's kind and message.
#include <gtest/gtest.h>

#include "src/commands/ocr_document.h"
#include "src/document_ocr/document_ocr.h"
#include "src/document_ocr/page_ocr.h"

namespace qel::commands::ocr_document {
namespace {

using document_ocr::DownloadError;
using document_ocr::OcrError;

// Checks which error code the command picks for an OCR failure and the JSON it sends for failures
// and results. A table feeds errors to ocr_error_type, one error goes through ocr_error_value to
// its full text, and the last test writes page lists. This helper sets the kind by hand, since the
// constructor takes only the message.
OcrError unreadable(std::string message) {
  OcrError e(std::move(message));
  e.kind = std::string(document_ocr::kDocumentUnreadable);
  return e;
}

TEST(OcrDocumentErrors, CodesFollowTheFirstRuleThatHolds) {
  // Only the outer error decides: a page-range message as the cause of "failed to load dedicated
  // OCR model" still gives ocr_inference_failed. The page phrase in the middle of a longer
  // message, spelled "1-Based", does not count either.
  const struct {
    OcrError error;
    std::string_view code;
  } cases[] = {
      {OcrError::download_error(DownloadError::ModelNotFound, "/m/GLM-OCR.Q4_K_M.gguf"), "ocr_model_not_configured"},
      {OcrError::download_error(DownloadError::MmprojNotFound, "/m/p.gguf"), "ocr_model_not_configured"},
      {OcrError("Page numbers are 1-based and must be greater than zero"), "page_out_of_range"},
      {OcrError("Requested page 4 is outside the rendered document"), "page_out_of_range"},
      {OcrError("failed to prepare document /d/notes.txt", OcrError("Extension invalid for OCR ingestion: txt")),
       "document_render_failed"},
      {OcrError("failed to render page 2 for OCR"), "document_render_failed"},
      {OcrError::download_error(DownloadError::DownloadCancelled), "ocr_inference_failed"},
      {OcrError::download_error(DownloadError::DownloadPaused), "ocr_inference_failed"},
      {OcrError("failed to load dedicated OCR model", OcrError("Requested page 1 is outside the rendered document")),
       "ocr_inference_failed"},
      {OcrError("failed to OCR document /d/a.pdf: Page numbers are 1-Based"), "ocr_inference_failed"},
      {unreadable("failed to load PDF /d/a.pdf: invalid or unsupported PDF"), "document_render_failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ocr_error_type(c.error), c.code) << c.error.message;
  }
  // The reply joins the message and its cause with a colon and a blank.
  EXPECT_EQ(json::dump(ocr_error_value(OcrError("failed to render page 2 for OCR", OcrError("cause")))),
            R"({"error_type":"document_render_failed","message":"failed to render page 2 for OCR: cause","status":"error"})");
}

// Pages keep the order they were given in, here 3 before 1, and are not sorted by number.
TEST(OcrDocumentErrors, ResponseWritesPagesInOrder) {
  const OcrDocumentResponse response{{{3, "c \"q\""}, {1, "a"}}};
  EXPECT_EQ(codec::to_text(response), R"({"pages":[{"pageNumber":3,"text":"c \"q\""},{"pageNumber":1,"text":"a"}]})");
  EXPECT_EQ(codec::to_text(OcrDocumentResponse{}), R"({"pages":[]})");
}

}  // namespace
}  // namespace qel::commands::ocr_document
