#include "document-page-renderer/docx_pages.h"

#include "common/not_available.h"

namespace document_page_renderer {
namespace {

class PlaceholderDocxPageRenderer final : public DocxPageRenderer {
 public:
  qel::Result<std::unique_ptr<DocxPageDocument>> open(std::string_view) const override {
    return qel::Err(qel::not_available_yet(kDocxPageRendering));
  }
};

}  // namespace

const DocxPageRenderer& placeholder_docx_page_renderer() {
  static const PlaceholderDocxPageRenderer renderer;
  return renderer;
}

}  // namespace document_page_renderer
