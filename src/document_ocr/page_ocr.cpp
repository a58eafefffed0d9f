/*
 * Reads the requested pages of a PDF or DOCX with the dedicated OCR model and returns one text per
 * page. A call first settles the document and its page list, which needs no network, then
 * completes the model files, and after that takes the run lock, loads the backend and alternates
 * rendering with reading. The first failing step ends the call, and texts already read are
 * dropped. Ingestion's plain-text form takes the same path without a page list and joins the
 * results under page headings.
 */
#include "src/document_ocr/page_ocr.h"

#include <mutex>

#include <fmt/format.h>

#include "common/encoding.h"
#include "common/environment.h"
#include "common/unicode.h"
#include "src/document_ocr/document_ocr.h"

namespace qel::document_ocr {
namespace fs = std::filesystem;
namespace renderer = document_page_renderer;

namespace {

// Leaves the kind empty; a caller that wants the error recognised sets it afterwards.
OcrError from_render_error(const renderer::RenderError& e) {
  OcrError out(e.message);
  out.causes = e.causes;
  return out;
}

// The text after the file name's last dot; none without one, or when the only dot leads.
std::optional<std::string> extension_of(const fs::path& path) {
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  // "a.tar.gz" gives "gz" and ".pdf" gives none, while "scan." gives an empty extension that is
  // refused later as invalid.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!unicode::is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

// Touches ASCII letters alone, so the bytes of multi-byte UTF-8 characters pass through unchanged.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

class DedicatedDocumentOcr final : public DocumentOcr {
 public:
  explicit DedicatedDocumentOcr(OcrSettings settings) : model_(std::make_unique<OcrModel>(std::move(settings))) {}

  OcrResult<std::vector<OcrPageResult>> ocr_document_pages(
      const shell::AppHandle& app, const fs::path& path, const std::string& prompt,
      const std::optional<std::vector<uint64_t>>& page_numbers, const PageProgress& progress) const override {
    const std::string shown = path.string();
    // Counting the pages and rendering them one by one lay a DOCX document out once for the pass.
    const renderer::KeepDocxLayout keep_layout;
    auto document = prepare_document_for_ocr(path);
    if (!document) return Err(OcrError("failed to prepare document " + shown, document.error()));
    // Settled before the assets, so a bad page number costs no download. An empty list is valid:
    // it still loads the backend and gives an empty result.
    QEL_TRY(std::vector<uint64_t> pages, resolve_page_numbers(*document, page_numbers));

    QEL_TRY_VOID(model_->ensure_ocr_assets(app));
    QEL_TRY(fs::path models_dir, model_->models_dir(app));
    QEL_TRY(auto paths, ocr_asset_paths(models_dir));
    const auto& [model_path, mmproj_path] = paths;
    std::error_code ec;
    // With the error-code overload a failed query reads as a missing file instead of throwing.
    if (!fs::is_regular_file(model_path, ec)) return Err(OcrError::download_error(DownloadError::ModelNotFound, model_path));
    if (!fs::is_regular_file(mmproj_path, ec)) {
      return Err(OcrError::download_error(DownloadError::MmprojNotFound, mmproj_path));
    }

    // Taken after the asset step, so a long download does not block a run in progress. It is held
    // until the return, which keeps two calls' pages apart at the server.
    std::lock_guard run(model_->run_lock());
    QEL_TRY(auto backend, model_->load_dedicated_ocr_model(model_path, mmproj_path));
    const json::Value options = ocr_model_options();
    std::vector<OcrPageResult> results;
    results.reserve(pages.size());
    if (progress) progress(0, pages.size());
    for (const uint64_t n : pages) {
      // The subtraction cannot wrap: resolve_page_numbers has already refused 0.
      auto image = renderer::render_document_page(*document, static_cast<size_t>(n - 1));
      if (!image) {
        // With its causes in the message: the OCR command's answer shows the message alone.
        return Err(OcrError(fmt::format("failed to render page {} for OCR: {}", n, image.error().chain())));
      }
      model_engine::models::rig::OcrImageInput input{static_cast<uint32_t>(image->page_index + 1),
                                                     encoding::base64_encode(image->png), "image/png"};
      // The base64 copy is what gets sent; the raw image would otherwise stay in memory while the
      // server reads the page.
      image->png.clear();
      auto texts = backend->ocr_images(prompt, {std::move(input)}, options);
      if (!texts) return Err(OcrError("failed to OCR document " + shown + ": " + texts.error().message));
      // An empty list is a failure, but a list holding an empty string is the text of a blank
      // page.
      if (texts->empty()) {
        return Err(OcrError(fmt::format("failed to OCR page {} from {}: OCR returned no text", n, shown)));
      }
      results.push_back({n, std::move(texts->back())});
      // Runs with the run lock held, so the callback must not start another OCR call on this
      // object.
      if (progress) progress(results.size(), pages.size());
    }
    return results;
  }

 private:
  // Held by pointer so that the const page call can still take the locks and replace the backend.
  std::unique_ptr<OcrModel> model_;
};

}  // namespace

OcrResult<RenderableDocument> inspect_document(const fs::path& path, float dpi) {
  auto checked = renderer::check_input_file(path);
  if (!checked) return Err(from_render_error(checked.error()));
  auto format = renderer::detect_document_format(path);
  if (!format) return Err(from_render_error(format.error()));
  return RenderableDocument{path, dpi, *format};
}

OcrResult<RenderableDocument> prepare_document_for_ocr(const fs::path& path) {
  auto ext = extension_of(path);
  if (!ext) return Err(OcrError("Extension (i.e. .pdf) is required!"));
  const std::string lower = ascii_lower(*ext);
  if (lower == "pdf" || lower == "docx") return inspect_document(path, OCR_RENDER_DPI);
  return Err(OcrError("Extension invalid for OCR ingestion: " + lower));
}

OcrResult<std::vector<uint64_t>> resolve_page_numbers(const RenderableDocument& document,
                                                      const std::optional<std::vector<uint64_t>>& page_numbers) {
  auto count = renderer::page_count(document);
  if (!count) {
    OcrError unreadable = from_render_error(count.error());
    unreadable.kind = std::string(kDocumentUnreadable);
    return Err(std::move(unreadable));
  }
  if (!page_numbers) {
    std::vector<uint64_t> all;
    for (uint64_t n = 1; n <= *count; ++n) all.push_back(n);
    return all;
  }
  // Order and duplicates are kept: {3, 1, 3} reads page 3 twice.
  for (const uint64_t n : *page_numbers) {
    if (n == 0) return Err(OcrError("Page numbers are 1-based and must be greater than zero"));
    if (n > *count) return Err(OcrError(fmt::format("Requested page {} is outside the rendered document", n)));
  }
  return *page_numbers;
}

Result<std::string> DocumentOcr::ocr_document_text(const shell::AppHandle& app, const fs::path& path) const {
  auto pages = ocr_document_pages(app, path, std::string(INGESTION_OCR_PROMPT), std::nullopt);
  if (!pages) return Err(pages.error().to_error());
  return join_page_texts(*pages);
}

std::string join_page_texts(const std::vector<OcrPageResult>& pages) {
  std::string out;
  for (const auto& page : pages) {
    // An empty page keeps its heading; the final trim removes the blank lines left when it comes
    // last.
    if (!out.empty()) out += "\n\n";
    out += fmt::format("## Page {}\n\n", page.page_number);
    out += unicode::trim(page.text);
  }
  return std::string(unicode::trim(out));
}

std::shared_ptr<const DocumentOcr> dedicated_document_ocr() {
  // Initialised once, even with concurrent first callers; later changes of the environment
  // variable have no effect.
  static const auto process_wide = [] {
    OcrSettings settings;
    if (auto secs = env::seconds_from_env(
            kOcrHeadTimeoutVariable, std::chrono::duration_cast<std::chrono::seconds>(settings.head_timeout))) {
      settings.head_timeout = *secs;
    }
    return make_document_ocr(std::move(settings));
  }();
  return process_wide;
}

std::shared_ptr<const DocumentOcr> make_document_ocr(OcrSettings settings) {
  return std::make_shared<const DedicatedDocumentOcr>(std::move(settings));
}

}  // namespace qel::document_ocr
