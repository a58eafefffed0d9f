/*
 * Adapts wordlet to the page-rendering interface. Opening parses the bytes into a document; the
 * first request for a count or a page lays it out, and later requests reuse that layout and one
 * painter. Wordlet errors are passed on as their message text.
 */
#include "document-page-renderer/docx_pages.h"

#include "document-page-renderer/markdown_converters/wordlet-layout/src/document.h"

namespace document_page_renderer {
namespace {

class WordletDocxPageDocument final : public DocxPageDocument {
 public:
  explicit WordletDocxPageDocument(wordlet::Document document) : document_(std::move(document)) {}

  qel::Result<size_t> page_count() override {
    QEL_TRY_VOID(lay_out());
    return layout_->pages.size();
  }

  qel::Result<std::optional<std::string>> render_page(size_t index, double dpi) override {
    QEL_TRY_VOID(lay_out());
    if (!painter_) painter_.emplace(layout_->fonts);
    auto png = wordlet::Document::render_laid_out_page(*layout_, index, dpi, *painter_);
    if (!png.ok()) return qel::Err(png.error().message());
    // An empty optional means there is no such page, which callers must tell apart from an error.
    if (!png->has_value()) return std::optional<std::string>();
    return std::optional<std::string>(std::string((*png)->begin(), (*png)->end()));
  }

 private:
  // Every public method calls this before touching layout_. A failed attempt stores nothing, so
  // the next call tries again.
  qel::Result<void> lay_out() {
    if (layout_) return {};
    auto out = document_.layout();
    if (!out.ok()) return qel::Err(out.error().message());
    layout_.emplace(std::move(out).value());
    return {};
  }

  wordlet::Document document_;
  std::optional<wordlet_layout::output::LayoutOutput> layout_;
  // Declared after layout_, so it is destroyed first.
  std::optional<wordlet_pdf::raster::PagePainter> painter_;  // paints from *layout_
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
  // Built on first use and shared by all callers; it holds no state.
  static const WordletDocxPageRenderer renderer;
  return renderer;
}

}  // namespace document_page_renderer
