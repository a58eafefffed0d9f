// The steps of page OCR that need neither network nor model: which document, which pages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "document-page-renderer/renderer.h"
#include "src/document_ocr/ocr_assets.h"

namespace qel::document_ocr {

inline constexpr float OCR_RENDER_DPI = 150.0f;

using RenderableDocument = document_page_renderer::RenderRequest;

// The input file checked, then its format from the extension.
OcrResult<RenderableDocument> inspect_document(const std::filesystem::path& path, float dpi);
// "Extension (i.e. .pdf) is required!", "Extension invalid for OCR ingestion: {ext}", or the
// renderer's check of the file.
OcrResult<RenderableDocument> prepare_document_for_ocr(const std::filesystem::path& path);
// The kind of the error of a document that cannot be opened or laid out to count its pages.
inline constexpr std::string_view kDocumentUnreadable = "document_unreadable";

// The pages to read: the given list unchanged once every number lies in 1..count, else every page.
// A document that cannot be counted fails with the renderer's error, of kind kDocumentUnreadable.
OcrResult<std::vector<uint64_t>> resolve_page_numbers(const RenderableDocument& document,
                                                      const std::optional<std::vector<uint64_t>>& page_numbers);

}  // namespace qel::document_ocr
