// Text atoms of a PDF: every glyph that a page's content draws, with its box in PDF points measured
// from the top of the page, collected page by page through MuPDF's content interpreter. Glyphs
// drawn inside marked content with /ActualText carry that text instead of their own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/result.h"

namespace pagelet_md {

inline constexpr std::string_view kInvalidPdf = "invalid or unsupported PDF";
inline constexpr std::string_view kEncryptedPdf = "encrypted PDFs are not supported yet";

struct PdfConvertError {
  enum class Kind { Load, Io };
  Kind kind = Kind::Load;
  std::string text;    // Load: kInvalidPdf or kEncryptedPdf
  std::error_code io;  // Io: the operating-system error, also the cause

  static PdfConvertError invalid() { return {Kind::Load, std::string(kInvalidPdf), {}}; }
  static PdfConvertError encrypted() { return {Kind::Load, std::string(kEncryptedPdf), {}}; }
  static PdfConvertError from_io(std::error_code e) { return {Kind::Io, {}, e}; }

  // Load: "failed to load PDF: {text}"; Io: the OS error's own text.
  std::string message() const;
  bool operator==(const PdfConvertError&) const = default;
};

template <class T>
using PdfResult = qel::Result<T, PdfConvertError>;

struct TextAtom {
  std::string text;  // UTF-8 text of the glyph
  float left = 0;    // smallest x of the box
  float top = 0;     // page height minus the largest y of the box
  float width = 0;
  float height = 0;
  float font_size = 1;  // effective text size, at least 1
};

struct PdfPageText {
  std::vector<TextAtom> atoms;  // sorted by top, then left (stable)
};

struct PdfDocument {
  std::vector<PdfPageText> pages;
  std::optional<std::string> title;  // present exactly when the information dictionary has a Title
};

// Opens the PDF with the empty password and collects the text atoms of every page.
PdfResult<PdfDocument> load_pdf_document(std::string_view bytes);
// The same extraction a page at a time: `visit` gets each page's sorted atoms in page order (the
// list is reused for the next page); the result is the title.
PdfResult<std::optional<std::string>> visit_pdf_pages(std::string_view bytes,
                                                     const std::function<void(PdfPageText&)>& visit);

// A PDF text string as UTF-8: UTF-16BE or UTF-8 behind their byte-order marks, else
// PDFDocEncoding. Bytes that do not decode become U+FFFD.
std::string decode_pdf_text_string(std::string_view bytes);

}  // namespace pagelet_md
