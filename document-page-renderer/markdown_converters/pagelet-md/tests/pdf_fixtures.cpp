/*
 * Builds small PDFs as plain text and runs shell commands for the tests. simple_pdf adds objects
 * to a PdfBuilder and puts the returned numbers into later objects as references, so the order of
 * its add calls matters. build then joins the objects and notes byte offsets for the
 * cross-reference table as it goes. The tool checks and the python runner go through run and look
 * only at its exit status.
 */
#include "document-page-renderer/markdown_converters/pagelet-md/tests/pdf_fixtures.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

namespace pagelet_test {

// The size after the push is the object's number, matching the i + 1 that build writes.
int PdfBuilder::add(std::string body) {
  objects_.push_back(std::move(body));
  return static_cast<int>(objects_.size());
}

// /Length counts the data alone, not the newline before endstream: "q Q" gives 3.
std::string PdfBuilder::stream(const std::string& dict_entries, const std::string& data) {
  return fmt::format("<< {} /Length {} >>\nstream\n{}\nendstream", dict_entries, data.size(), data);
}

std::string PdfBuilder::build(int root, std::optional<int> info) const {
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects_.size(); ++i) {
    // Taken before the append, so the offset points at the object's own "N 0 obj" line.
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects_[i]);
  }
  const size_t xref = out.size();
  // Entry 0 heads the free list, hence one entry more than there are objects.
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects_.size() + 1);
  // The format fixes an entry at 20 bytes, so the space before the newline is needed.
  for (size_t off : offsets) out += fmt::format("{:010} 00000 n \n", off);
  out += fmt::format("trailer\n<< /Size {} /Root {} 0 R", objects_.size() + 1, root);
  if (info) out += fmt::format(" /Info {} 0 R", *info);
  out += fmt::format(" >>\nstartxref\n{}\n%%EOF\n", xref);
  return out;
}

std::string simple_pdf(const std::vector<PageSpec>& pages, const std::optional<std::string>& info) {
  PdfBuilder b;
  const int catalog = b.add("<< /Type /Catalog /Pages 2 0 R >>");
  // This must be the second add: the catalog and each page's /Parent name object 2 literally.
  b.add("");  // the page tree, written once the page numbers are known
  const int f1 = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding >>");
  // The advance is 800 and the box 700 units; at size 10 that is 8 and 7 points.
  const int glyph = b.add(PdfBuilder::stream("", "800 0 0 0 700 700 d1 0 0 700 700 re f"));
  const int f3 = b.add(fmt::format(
      "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0] "
      "/CharProcs << /A {0} 0 R /B {0} 0 R >> /Encoding << /Type /Encoding /Differences [65 /A /B] >> "
      "/FirstChar 65 /LastChar 66 /Widths [800 800] /Resources << >> >>",
      glyph));
  std::string kids;
  for (const PageSpec& page : pages) {
    const int contents = b.add(PdfBuilder::stream("", page.content));
    const int p = b.add(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [{}] /Contents {} 0 R /Resources << /Font << /F1 {} 0 R /F3 {} 0 R >> "
        ">> {} >>",
        page.media_box, contents, f1, f3, page.extra));
    kids += fmt::format("{} 0 R ", p);
  }
  std::optional<int> info_obj;
  if (info) info_obj = b.add("<< " + *info + " >>");
  b.set(2, fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size()));
  return b.build(catalog, info_obj);
}

// The text goes into a PDF literal string unescaped, so backslashes and unbalanced parentheses in
// it act as PDF syntax.
std::string text_at(double x, double y, double size, const std::string& text, const std::string& before) {
  return fmt::format("BT {} /F1 {} Tf {} {} Td ({}) Tj ET", before, size, x, y, text);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TempDir::TempDir(const std::string& tag) {
  std::random_device rd;
  path = std::filesystem::temp_directory_path() / fmt::format("pagelet-{}-{}-{:x}", tag, ::getpid(), rd());
  std::filesystem::create_directories(path);
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure instead of throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

int run(const std::string& command) {
  const int status = std::system(command.c_str());
  // A command ended by a signal has no exit status and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have_tool(const std::string& name) { return run("command -v '" + name + "' >/dev/null 2>&1") == 0; }

bool have_python_module(const std::string& module) {
  return run(fmt::format("{} -c 'import {}' >/dev/null 2>&1", kSystemPython, module)) == 0;
}

// The script runs from inside dir, so relative paths in it resolve there.
bool run_python(const std::filesystem::path& dir, const std::string& script) {
  write_file(dir / "make.py", script);
  return run(fmt::format("cd '{}' && {} make.py >/dev/null 2>&1", dir.string(), kSystemPython)) == 0;
}

}  // namespace pagelet_test
