#include "src/commands/ocr_document.h"

#include "common/unicode.h"
#include "src/commands/handlers.h"
#include "src/document_ocr/document_ocr.h"
#include "src/document_ocr/page_ocr.h"
#include "src/download_manager/download_registry.h"
#include "src/services/registry.h"

namespace qel::commands {

namespace ocr_document {

std::string_view ocr_error_type(const document_ocr::OcrError& error) {
  using document_ocr::DownloadError;
  if (error.download == DownloadError::ModelNotFound || error.download == DownloadError::MmprojNotFound) {
    return "ocr_model_not_configured";
  }
  const std::string& m = error.message;
  auto has = [&](std::string_view part) { return m.find(part) != std::string::npos; };
  if (has("Page numbers are 1-based") || has("outside the rendered document")) return "page_out_of_range";
  if (has("failed to prepare document") || has("failed to render page")) return "document_render_failed";
  // A document that does not open or lay out for counting (a damaged PDF, a DOCX that is no
  // package) cannot be rendered either, whatever the renderer's words.
  if (error.kind == document_ocr::kDocumentUnreadable) return "document_render_failed";
  return "ocr_inference_failed";
}

json::Value ocr_error_value(const document_ocr::OcrError& error) {
  // With its causes: "failed to prepare document …" alone does not tell the user why.
  return json::Value{{"error_type", ocr_error_type(error)}, {"message", error.chain()}, {"status", "error"}};
}

}  // namespace ocr_document

CommandResult handle_ocr_document(const shell::AppHandle& app, ocr_document::OcrDocumentRequest request) {
  const std::string prompt = request.prompt.value_or(std::string(ocr_document::kDefaultPrompt));
  std::optional<std::vector<uint64_t>> pages;
  if (request.page_numbers && !request.page_numbers->empty()) pages = std::move(request.page_numbers);
  // Reading many pages takes long: how many are read goes out as a download's progress does, once
  // the model is loaded.
  std::optional<download_events::UntrackedProgress> shown;
  auto on_page = [&](size_t done, size_t total) {
    if (!shown) {
      const std::string name = unicode::to_valid_utf8(request.document_path.filename().string());
      shown.emplace(download_events::state_emitter(app),
                    download_events::DownloadDescriptor{download_events::DownloadKind::Generic, "OCR of " + name,
                                                        name, std::nullopt, download_events::DownloadSource::Generic});
    }
    shown->running(static_cast<uint8_t>(total ? done * 100 / total : 100));
  };
  auto read = services::registry_of(app)->document_ocr->ocr_document_pages(app, request.document_path, prompt, pages,
                                                                           on_page);
  if (!read) {
    json::Value error = ocr_document::ocr_error_value(read.error());
    if (shown) shown->failed(error["message"].get<std::string>());
    return reject(std::move(error));
  }
  if (shown) shown->completed();
  return shell::Reply(reply_record(ocr_document::OcrDocumentResponse{std::move(*read)}));
}

}  // namespace qel::commands
