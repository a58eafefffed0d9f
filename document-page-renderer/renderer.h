// One page of a PDF or DOCX document as a PNG image, for the OCR model. The callers check the
// input file, detect its format, count its pages and then render the pages they want one by one.
// Every call loads the document afresh and keeps nothing, except that while a KeepDocxLayout lives
// the last DOCX document opened stays laid out (see there).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "document-page-renderer/docx_pages.h"
#include "document-page-renderer/errors.h"
#include "document-page-renderer/read_file.h"

namespace document_page_renderer {

enum class DocumentFormat : uint8_t { Pdf = 0, Docx = 1 };

struct RenderRequest {
  std::filesystem::path path;
  float dpi = 150.0f;
  DocumentFormat format = DocumentFormat::Pdf;
};

struct PageImage {
  std::string png;
  size_t page_index = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Largest pixmap rendered from a PDF page: 16 bits a side and 2^28 pixels.
inline constexpr uint32_t kMaxPixmapSide = 65535;
inline constexpr uint64_t kMaxPixmapPixels = uint64_t{1} << 28;

// While at least one of these lives, page_count and render_document_page keep the last DOCX
// document they opened, laid out, and use it again for the same file: same path, size and
// modification time, and the same bytes (by their BLAKE3 digest; the file is still read on every
// call). Counting the pages of a document and then rendering them one by one lays it out once
// instead of once per call, with the same answers and page images. The kept document is released
// when the last of these ends. An OCR pass holds one for its duration.
class KeepDocxLayout {
 public:
  KeepDocxLayout();
  ~KeepDocxLayout();
  KeepDocxLayout(const KeepDocxLayout&) = delete;
  KeepDocxLayout& operator=(const KeepDocxLayout&) = delete;
};

// The path's file, links followed: it must be a regular file of at most kMaxInputDocumentBytes
// (read_file.h). Opened without blocking, so a FIFO there is refused at once.
qel::Result<void, RenderError> check_input_file(const std::filesystem::path& path);
// From the file name's extension, in any case: "pdf" or "docx".
RenderResult<DocumentFormat> detect_document_format(const std::filesystem::path& path);
// PDF: the page tree's count. DOCX: the number of laid-out pages, through `docx`.
RenderResult<size_t> page_count(const RenderRequest& request,
                                const DocxPageRenderer& docx = wordlet_docx_page_renderer());
RenderResult<PageImage> render_document_page(const RenderRequest& request, size_t page_index,
                                             const DocxPageRenderer& docx = wordlet_docx_page_renderer());

}  // namespace document_page_renderer
