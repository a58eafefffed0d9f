// A text-dense letter page at 150 dpi: painted and encoded by the rasteriser, and its reportlab twin
// rendered by `pdftoppm -r 150` (process start, PDF parsing and PNG writing included), so the two
// rates give the ratio against the peer.
#include <benchmark/benchmark.h>

#include "testing/bench_help.h"

#include <cstdlib>
#include <memory>

#include "document-page-renderer/markdown_converters/wordlet-layout/src/font.h"
#include "document-page-renderer/markdown_converters/wordlet-pdf/src/raster.h"
#include "document-page-renderer/markdown_converters/wordlet-pdf/tests/reportlab_twin.h"

namespace {

namespace fs = std::filesystem;
namespace out = wordlet_layout::output;

const fs::path kFontDir = "/usr/share/fonts/truetype/liberation2";
const fs::path kFontFile = kFontDir / "LiberationSans-Regular.ttf";
constexpr int kDpi = 150;

// Input shared by the benchmarks: one page in memory, its fonts, and a PDF twin in a temporary
// directory that lives as long as the fixture. A non-empty error means that the constructor
// stopped early and the page must not be used.
struct Fixture {
  std::unique_ptr<wordlet_layout::font::FontManager> fonts;
  out::LayoutOutput layout;
  wordlet_pdf::testing::TempDir dir;
  bool twin = false;
  std::string error;

  Fixture() {
    if (!fs::exists(kFontFile)) {
      error = "fonts-liberation2 is not installed";
      return;
    }
    fonts = std::make_unique<wordlet_layout::font::FontManager>(std::vector<fs::path>{kFontDir});
    auto id = fonts->resolve_font("Liberation Sans", false, false);
    if (!id.ok()) {
      error = id.error().message();
      return;
    }
    static const char* kWords[] = {"layout", "page", "the", "rasteriser", "of", "glyph", "outline", "and",
                                   "document", "paragraph", "with", "a", "table", "footnote", "image", "line"};
    out::Page page;
    // At 72 points to the inch this is 8.5 by 11 inches, so 150 dpi gives 1275 by 1650 pixels.
    page.width = 612;
    page.height = 792;
    page.number = 1;
    // A fixed seed makes the text the same on each run, so timings can be compared between runs.
    unsigned seed = 1;
    for (int row = 0; row < 62; ++row) {
      std::string s;
      // The test comes before a whole word is added, so a row ends with 100 to 110 characters: 99
      // plus "rasteriser" and its space is the longest case.
      while (s.size() < 100) {
        seed = seed * 1103515245u + 12345u;
        // The index comes from the high bits because the low bits of a generator modulo 2^32
        // repeat after short cycles. Unsigned overflow wraps by definition.
        s += kWords[(seed >> 16) % 16];
        s += ' ';
      }
      auto shaped = fonts->shape_text(*id, s, 10);
      page.items.push_back(out::Text{.glyph_ids = shaped->glyph_ids, .advances = shaped->advances, .text = s,
                                     .x = 54, .y = 60 + row * 11.5, .font_size = 10, .font_id = *id});
      // Rows 9, 19 and so on to 59 get a rule 3 points past the row's own y: row 9 has its text at
      // 163.5 and its rule at 166.5.
      if (row % 10 == 9) {
        const double y = 63 + row * 11.5;
        page.items.push_back(out::Line{.x1 = 54, .y1 = y, .x2 = 558, .y2 = y, .width = 0.5});
      }
    }
    page.items.insert(page.items.begin(),
                      out::Rect{.x = 54, .y = 30, .width = 504, .height = 14, .color = {0.85, 0.85, 0.9, 1}});
    layout.pages.push_back(std::move(page));
    layout.fonts = out::output_fonts(*fonts);

    // Without the peer tools twin stays false and error stays empty, so only the pdftoppm
    // benchmark is skipped.
    if (wordlet_pdf::testing::peer_tools_available()) {
      twin = wordlet_pdf::testing::write_reportlab_twin(layout.pages[0], kFontFile, dir.path() / "twin.pdf");
    }
  }
};

// Built on the first call and kept until exit, so the set-up cost falls outside the timed loops.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PaintAndEncodePage(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    auto png = wordlet_pdf::raster::render_page_to_png(f.layout, 0, kDpi);
    bytes = png ? png->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  // One item is one page, so the reported item rate is pages per second, in the same unit for the
  // rasteriser and its peer.
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.counters["png_bytes"] = double(bytes);
}
BENCHMARK(BM_PaintAndEncodePage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PaintPage(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto pm = wordlet_pdf::raster::paint_page(f.layout.pages[0], f.layout.fonts, kDpi);
    benchmark::DoNotOptimize(pm);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_PaintPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodePage(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  // Painted once before the loop, so that only the encoding is timed.
  auto pm = wordlet_pdf::raster::paint_page(f.layout.pages[0], f.layout.fonts, kDpi);
  for (auto _ : state) {
    auto png = wordlet_pdf::raster::encode_png(*pm);
    benchmark::DoNotOptimize(png);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_EncodePage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PdftoppmTwin(benchmark::State& state) {
  Fixture& f = fixture();
  // This also covers a fixture that stopped on an error, since twin is set last.
  if (!f.twin) {
    state.SkipWithError("python3-reportlab or pdftoppm is missing");
    return;
  }
  for (auto _ : state) {
    auto png = wordlet_pdf::testing::pdftoppm_png(f.dir.path() / "twin.pdf", kDpi, f.dir.path());
    if (!png) {
      state.SkipWithError("pdftoppm failed");
      return;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
// Wall-clock time matters here: pdftoppm works in a process of its own, whose CPU time would not
// count towards this thread's. The other benchmarks use the same clock, which keeps the rates
// comparable.
BENCHMARK(BM_PdftoppmTwin)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

constexpr const char* kHelp =
    "wordlet_pdf_bench: a text-dense US-Letter page at 150 dpi painted and encoded by the rasteriser\n"
    "(also painting alone and encoding alone), and its reportlab twin rendered by `pdftoppm -r 150`\n"
    "(process start, PDF parsing and PNG writing included): the two rates give the ratio.\n";

int main(int argc, char** argv) {
  return qel::bench::run_benchmarks(argc, argv, kHelp);
}
