#include "document-page-renderer/docx_pages.h"

#include "document-page-renderer/markdown_converters/wordlet-layout/src/document.h"

namespace document_page_renderer {
namespace {

class WordletDocxPageDocument final : public DocxPageDocument {
 public:
  explicit WordletDocxPageDocument(wordlet::Document document) : document_(std::move(document)) {}

  qel::Result<size_t> page_count() override {
    auto count = document_.page_count();
    if (!count.ok()) return qel::Err(count.error().message());
    return count.value();
  }

  qel::Result<std::optional<std::string>> render_page(size_t index, double dpi) override {
    auto png = document_.render_page(index, dpi);
    if (!png.ok()) return qel::Err(png.error().message());
    if (!png->has_value()) return std::optional<std::string>();
    return std::optional<std::string>(std::string((*png)->begin(), (*png)->end()));
  }

 private:
  wordlet::Document document_;
};

class WordletDocxPageRenderer final : public DocxPageRenderer {
 public:
  qel::Result<std::unique_ptr<DocxPageDocument>> open(std::string_view bytes) const override {
    auto document = wordlet::Document::from_bytes(bytes);
    if (!document.ok()) return qel::Err(document.error().message());
    return std::unique_ptr<DocxPageDocument>(new WordletDocxPageDocument(std::move(document).value()));
  }
};

}  // namespace

const DocxPageRenderer& wordlet_docx_page_renderer() {
  static const WordletDocxPageRenderer renderer;
  return renderer;
}

}  // namespace document_page_renderer
