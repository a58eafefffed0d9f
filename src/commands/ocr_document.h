// The request and the answer of the command that reads a document's pages with the OCR model.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.h"
#include "common/json.h"

namespace qel::document_ocr {
struct OcrError;
}

namespace qel::commands::ocr_document {

struct OcrDocumentRequest {
  std::filesystem::path document_path;
  std::optional<std::string> prompt;
  std::optional<std::vector<uint64_t>> page_numbers;  // 1-based
};

constexpr auto qel_record(codec::tag<OcrDocumentRequest>) {
  using namespace codec;
  using R = OcrDocumentRequest;
  return record<R>("OcrDocumentRequest", required("documentPath", &R::document_path),
                   optional("prompt", &R::prompt),
                   optional<OptionalOf<ListOf<Usize>>>("pageNumbers", &R::page_numbers));
}

// The text read from one page.
struct OcrPageResult {
  uint64_t page_number = 0;  // 1-based
  std::string text;
  bool operator==(const OcrPageResult&) const = default;
};

constexpr auto qel_record(codec::tag<OcrPageResult>) {
  using namespace codec;
  using R = OcrPageResult;
  return record<R>("OcrPageResult", required<Usize>("pageNumber", &R::page_number), required("text", &R::text));
}

// The prompt of a request without one.
inline constexpr std::string_view kDefaultPrompt = "Read this page";

// Every page of one request, in the order read.
struct OcrDocumentResponse {
  std::vector<OcrPageResult> pages;
  bool operator==(const OcrDocumentResponse&) const = default;
};

constexpr auto qel_record(codec::tag<OcrDocumentResponse>) {
  using namespace codec;
  using R = OcrDocumentResponse;
  return record<R>("OcrDocumentResponse", required("pages", &R::pages));
}

// The command's error code of an OCR failure: "ocr_model_not_configured" (a model or projector
// file missing), "page_out_of_range", "document_render_failed" (also a document that does not open
// for counting its pages) or "ocr_inference_failed", by the failure's own message.
std::string_view ocr_error_type(const document_ocr::OcrError& error);
// {"error_type": code, "message": the failure's message followed by its causes, "status": "error"}.
json::Value ocr_error_value(const document_ocr::OcrError& error);

}  // namespace qel::commands::ocr_document
