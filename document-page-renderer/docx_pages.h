// The seam to DOCX page layout: open the document's bytes, count its laid-out pages without
// painting them, and paint one page as PNG. The implementation in use lays documents out with
// wordlet (wordlet::Document).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace document_page_renderer {

// One opened document. Not safe for use by several threads at once.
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

// Documents opened with wordlet::Document::from_bytes; the page count is the number of laid-out
// pages, a page is wordlet::Document::render_page (a page that cannot be painted is an error).
// A document is laid out once, when first asked, and its pages are painted from that layout, one
// after another through one painter (its font faces and pixel buffers reused): the same bytes as
// laying the document out anew for every page.
const DocxPageRenderer& wordlet_docx_page_renderer();

}  // namespace document_page_renderer
