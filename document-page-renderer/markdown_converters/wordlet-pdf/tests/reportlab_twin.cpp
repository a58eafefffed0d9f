#include "document-page-renderer/markdown_converters/wordlet-pdf/tests/reportlab_twin.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace wordlet_pdf::testing {

namespace fs = std::filesystem;
namespace out = wordlet_layout::output;

TempDir::TempDir() {
  std::random_device rd;
  path_ = fs::temp_directory_path() / ("wordlet-pdf-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {

std::string py_string(const std::string& s) {
  std::string r = "'";
  for (unsigned char c : s) {
    if (c == '\\' || c == '\'') {
      r += '\\';
      r += char(c);
    } else if (c < 0x20 || c >= 0x80) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      r += buf;
    } else {
      r += char(c);
    }
  }
  return r + "'";
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace

bool peer_tools_available() {
  return run("/usr/bin/python3 -c 'import reportlab' >/dev/null 2>&1") && run("command -v pdftoppm >/dev/null 2>&1");
}

bool write_reportlab_twin(const out::Page& page, const fs::path& font_path, const fs::path& pdf) {
  std::ostringstream py;
  py.precision(17);
  py << "from reportlab.pdfgen import canvas\n"
        "from reportlab.pdfbase import pdfmetrics\n"
        "from reportlab.pdfbase.ttfonts import TTFont\n"
        "pdfmetrics.registerFont(TTFont('Twin', "
     << py_string(font_path.string()) << "))\n"
     << "H = " << page.height << "\n"
     << "c = canvas.Canvas(" << py_string(pdf.string()) << ", pagesize=(" << page.width << ", H))\n"
     << "c.setLineCap(0)\nc.setLineJoin(0)\nc.setMiterLimit(4)\n";
  int image_no = 0;
  for (const auto& item : page.items) {
    if (const auto* t = std::get_if<out::Text>(&item)) {
      py << "c.setFillColorRGB(" << t->color.r << ", " << t->color.g << ", " << t->color.b << ")\n"
         << "c.setFont('Twin', " << t->font_size << ")\n"
         << "c.drawString(" << t->x << ", H - " << t->y << ", " << py_string(t->text) << ".encode('latin-1').decode('utf-8'))\n";
    } else if (const auto* l = std::get_if<out::Line>(&item)) {
      py << "c.setStrokeColorRGB(" << l->color.r << ", " << l->color.g << ", " << l->color.b << ")\n"
         << "c.setLineWidth(" << l->width << ")\n"
         << "c.line(" << l->x1 << ", H - " << l->y1 << ", " << l->x2 << ", H - " << l->y2 << ")\n";
    } else if (const auto* r = std::get_if<out::Rect>(&item)) {
      py << "c.setFillColorRGB(" << r->color.r << ", " << r->color.g << ", " << r->color.b << ")\n"
         << "c.rect(" << r->x << ", H - " << r->y << " - " << r->height << ", " << r->width << ", " << r->height
         << ", stroke=0, fill=1)\n";
    } else if (const auto* i = std::get_if<out::Image>(&item)) {
      const fs::path file = pdf.parent_path() / ("picture" + std::to_string(image_no++) + ".png");
      std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(i->data.data()),
                                                  std::streamsize(i->data.size()));
      py << "c.drawImage(" << py_string(file.string()) << ", " << i->x << ", H - " << i->y << " - " << i->height
         << ", " << i->width << ", " << i->height << ")\n";
    }
  }
  py << "c.showPage()\nc.save()\n";
  const fs::path script = pdf.parent_path() / "twin.py";
  std::ofstream(script) << py.str();
  return run("/usr/bin/python3 '" + script.string() + "'") && fs::exists(pdf);
}

std::optional<std::vector<uint8_t>> pdftoppm_png(const fs::path& pdf, int dpi, const fs::path& work) {
  const fs::path prefix = work / "peer";
  if (!run("pdftoppm -r " + std::to_string(dpi) + " -png -singlefile '" + pdf.string() + "' '" + prefix.string() +
           "'")) {
    return std::nullopt;
  }
  auto bytes = read_file(work / "peer.png");
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

std::vector<uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace wordlet_pdf::testing
