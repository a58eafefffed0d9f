// PDFs for tests: small ones written byte by byte, and helpers that run the peers (reportlab
// through Debian's own python, qpdf) in a temp folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pagelet_test {

// Objects numbered from 1 in the order added; build() writes the header, the objects, a correct
// cross-reference table and the trailer.
class PdfBuilder {
 public:
  int add(std::string body);
  void set(int number, std::string body) { objects_.at(static_cast<size_t>(number - 1)) = std::move(body); }
  static std::string stream(const std::string& dict_entries, const std::string& data);
  std::string build(int root, std::optional<int> info = std::nullopt) const;

 private:
  std::vector<std::string> objects_;
};

struct PageSpec {
  PageSpec(std::string content_, std::string media_box_ = "0 0 612 792", std::string extra_ = "")
      : content(std::move(content_)), media_box(std::move(media_box_)), extra(std::move(extra_)) {}
  std::string content;  // the page's content stream
  std::string media_box;
  std::string extra;  // more page dictionary entries, e.g. "/Rotate 90"
};

// A document whose pages share the resources /F1 (Courier: every glyph 600 units wide, WinAnsi)
// and /F3 (a Type 3 font drawing "A" and "B" with its own widths of 800). `info` is the
// information dictionary's content, e.g. "/Title (Report)".
std::string simple_pdf(const std::vector<PageSpec>& pages, const std::optional<std::string>& info = std::nullopt);

// A page content drawing `text` with /F1 at `size` points from (x, y).
std::string text_at(double x, double y, double size, const std::string& text, const std::string& before = "");

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const std::string& tag);
  ~TempDir();
};

bool have_tool(const std::string& name);
// Debian's interpreter, which carries reportlab and python-docx (another python3 may come first on PATH).
inline constexpr const char* kSystemPython = "/usr/bin/python3";
bool have_python_module(const std::string& module);
// Runs `script` with the system python in `dir`; true on exit status 0.
bool run_python(const std::filesystem::path& dir, const std::string& script);
// Runs a shell command; its exit status.
int run(const std::string& command);

}  // namespace pagelet_test
