// The seam to DOCX page layout: open the document's bytes, count its laid-out pages without
// painting them, and paint one page as PNG. Until DOCX layout is built, the implementation in use
// answers every open with "DOCX page rendering not available yet".
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace document_page_renderer {

class DocxPageDocument {
 public:
  virtual ~DocxPageDocument() = default;
  // The number of pages the layout produces.
  virtual qel::Result<size_t> page_count() = 0;
  // The PNG of page `index` at `dpi` dots per inch; nothing when the index is at or past the last
  // page; an error for a page that exists but cannot be painted or encoded.
  virtual qel::Result<std::optional<std::string>> render_page(size_t index, double dpi) = 0;
};

class DocxPageRenderer {
 public:
  virtual ~DocxPageRenderer() = default;
  // The document, or the error that kept it from opening (the bytes are not kept).
  virtual qel::Result<std::unique_ptr<DocxPageDocument>> open(std::string_view bytes) const = 0;
};

// The service name of the placeholder answer.
inline constexpr std::string_view kDocxPageRendering = "DOCX page rendering";

// Answers every open with the shared "not available yet" error.
const DocxPageRenderer& placeholder_docx_page_renderer();

}  // namespace document_page_renderer
