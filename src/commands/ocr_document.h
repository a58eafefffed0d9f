// The request of the command that reads a document's pages with the OCR model.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/codec.h"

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

}  // namespace qel::commands::ocr_document
