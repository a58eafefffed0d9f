// The same page drawn by a second renderer: a reportlab script that puts a page's items into a PDF
// (text by its characters in the given font file, lines, rectangles, pictures), rendered with
// pdftoppm. Used by the peer test and the benchmark.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "document-page-renderer/markdown_converters/wordlet-layout/src/output.h"

namespace wordlet_pdf::testing {

// A fresh folder under the temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Whether /usr/bin/python3 with reportlab and pdftoppm are both there.
bool peer_tools_available();

// Writes the PDF twin of `page` (one page of the same size) to `pdf`; text items are drawn from
// their `text` with the font file at `font_path`. Picture files are written beside the PDF.
bool write_reportlab_twin(const wordlet_layout::output::Page& page, const std::filesystem::path& font_path,
                          const std::filesystem::path& pdf);

// Renders page 1 of `pdf` at `dpi` with pdftoppm; the PNG bytes, or none when it fails.
std::optional<std::vector<uint8_t>> pdftoppm_png(const std::filesystem::path& pdf, int dpi,
                                                 const std::filesystem::path& work);

std::vector<uint8_t> read_file(const std::filesystem::path& path);

}  // namespace wordlet_pdf::testing
