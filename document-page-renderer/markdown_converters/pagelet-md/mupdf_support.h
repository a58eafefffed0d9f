// MuPDF plumbing shared by the PDF converter and the page renderer: a context of its own per call
// (MuPDF's warnings kept off standard error), a document opened from a copy of the bytes, and a
// page count that a crafted page tree cannot inflate.
#pragma once

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <string>
#include <string_view>

namespace pagelet_md {

class MupdfContext {
 public:
  MupdfContext();
  ~MupdfContext();
  MupdfContext(const MupdfContext&) = delete;
  MupdfContext& operator=(const MupdfContext&) = delete;

  fz_context* get() const { return ctx_; }
  explicit operator bool() const { return ctx_ != nullptr; }

 private:
  fz_context* ctx_;
};

class OpenedPdf {
 public:
  OpenedPdf() = default;
  ~OpenedPdf();
  OpenedPdf(const OpenedPdf&) = delete;
  OpenedPdf& operator=(const OpenedPdf&) = delete;

  // Opens the document from a copy of `bytes`; false with MuPDF's description in `error()`.
  bool open(fz_context* ctx, std::string_view bytes);
  pdf_document* doc() const { return doc_; }
  const std::string& error() const { return error_; }
  // The page tree's page count, bounded by the number of objects (every page is one).
  int page_count() const;

 private:
  fz_context* ctx_ = nullptr;
  pdf_document* doc_ = nullptr;
  std::string error_;
};

// A loaded page, dropped with its holder.
class LoadedPage {
 public:
  LoadedPage(fz_context* ctx, pdf_document* doc, int index);
  ~LoadedPage();
  LoadedPage(const LoadedPage&) = delete;
  LoadedPage& operator=(const LoadedPage&) = delete;

  fz_page* get() const { return page_; }
  const std::string& error() const { return error_; }

 private:
  fz_context* ctx_;
  fz_page* page_ = nullptr;
  std::string error_;
};

}  // namespace pagelet_md
