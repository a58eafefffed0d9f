/*
 * Wraps MuPDF's C objects in holders that drop them on destruction, and turns MuPDF's errors into
 * a stored message or a zero page count. The holders keep a plain context pointer, so the
 * MupdfContext must outlive the documents and pages made with it.
 */
#include "document-page-renderer/markdown_converters/pagelet-md/mupdf_support.h"

#include <algorithm>

namespace pagelet_md {
namespace {

void quiet(void*, const char*) {}

}  // namespace

MupdfContext::MupdfContext() : ctx_(fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT)) {
  if (!ctx_) return;
  fz_set_warning_callback(ctx_, quiet, nullptr);
  fz_set_error_callback(ctx_, quiet, nullptr);
}

MupdfContext::~MupdfContext() {
  if (ctx_) fz_drop_context(ctx_);
}

OpenedPdf::~OpenedPdf() {
  if (doc_) pdf_drop_document(ctx_, doc_);
}

bool OpenedPdf::open(fz_context* ctx, std::string_view bytes) {
  ctx_ = ctx;
  fz_buffer* buffer = nullptr;
  fz_stream* stream = nullptr;
  pdf_document* doc = nullptr;
  bool failed = false;
  // MuPDF raises errors by longjmp; without fz_var, values assigned inside the try block could be
  // lost when control lands in the cleanup.
  fz_var(buffer);
  fz_var(stream);
  fz_var(doc);
  fz_try(ctx) {
    buffer = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    stream = fz_open_buffer(ctx, buffer);
    doc = pdf_open_document_with_stream(ctx, stream);
  }
  fz_always(ctx) {
    // Runs on success too, since the document holds its own reference to the stream. Pointers
    // still null after an early failure are accepted.
    fz_drop_stream(ctx, stream);
    fz_drop_buffer(ctx, buffer);
  }
  fz_catch(ctx) { failed = true; }
  if (failed) {
    error_ = fz_caught_message(ctx);
    return false;
  }
  doc_ = doc;
  return true;
}

int OpenedPdf::page_count() const {
  int count = 0;
  int objects = 0;
  fz_var(count);
  fz_var(objects);
  fz_try(ctx_) {
    count = pdf_count_pages(ctx_, doc_);
    objects = pdf_xref_len(ctx_, doc_);
  }
  fz_catch(ctx_) { return 0; }
  // A tree claiming 1000000 pages in a file with 50 objects gives 50.
  return std::max(0, std::min(count, objects));
}

LoadedPage::LoadedPage(fz_context* ctx, pdf_document* doc, int index) : ctx_(ctx) {
  fz_page* page = nullptr;
  bool failed = false;
  fz_var(page);
  // The cast holds because a pdf_page begins with its fz_page.
  fz_try(ctx) { page = reinterpret_cast<fz_page*>(pdf_load_page(ctx, doc, index)); }
  fz_catch(ctx) { failed = true; }
  if (failed) {
    error_ = fz_caught_message(ctx);
    return;
  }
  page_ = page;
}

LoadedPage::~LoadedPage() {
  if (page_) fz_drop_page(ctx_, page_);
}

}  // namespace pagelet_md
