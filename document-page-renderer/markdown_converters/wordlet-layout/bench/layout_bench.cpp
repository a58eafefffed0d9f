// A 75-page document (written by the peer corpus script) laid out and rendered to 150-dpi PNG
// pages, against LibreOffice converting it to PDF plus pdftoppm rendering that PDF; and the loop
// of the page renderer that feeds the OCR model: count the pages, then render every page, each
// call laying the whole document out again.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "document-page-renderer/markdown_converters/wordlet-layout/src/document.h"
#include "testing/bench_help.h"

namespace {

namespace fs = std::filesystem;

// Writes the document once into a temporary folder and keeps both its raw bytes, for benchmarks
// that time opening, and an opened copy. The flag turns true only after the last step, so a return
// on the way leaves it false; the destructor still removes the folder then.
struct Fixture {
  fs::path dir;
  std::string bytes;
  std::optional<wordlet::Document> doc;
  bool ok = false;

  Fixture() {
    std::random_device rd;
    // The random suffix keeps runs at the same time out of each other's folder.
    dir = fs::temp_directory_path() / ("wordlet-bench-" + std::to_string(rd()));
    fs::create_directories(dir);
    // The script path is joined to its neighbours as a string literal, so the macro has to expand
    // to a quoted string.
    const std::string cmd = "/usr/bin/python3 '" WL_CORPUS_SCRIPT "' '" + dir.string() + "' long >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    std::ifstream in(dir / "long.docx", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    bytes = ss.str();
    auto d = wordlet::Document::from_bytes(bytes);
    if (!d.ok()) return;
    doc.emplace(std::move(d).value());
    ok = true;
  }
  ~Fixture() {
    // Taking an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built on first use and shared by the benchmarks, so the slow setup happens once and before any
// timed loop; destroyed at process exit.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// A macro and not a function, because its return has to leave the benchmark itself.
#define NEED_FIXTURE(state)                                                          \
  if (!fixture().ok) {                                                               \
    (state).SkipWithError("python3-docx is needed to write the benchmark document"); \
    return;                                                                          \
  }

// The document was opened by the fixture, so opening it is not part of the time.
void BM_LayoutDocument(benchmark::State& state) {
  NEED_FIXTURE(state);
  size_t pages = 0;
  for (auto _ : state) {
    auto out = fixture().doc->layout();
    pages = out.ok() ? out->pages.size() : 0;
    benchmark::DoNotOptimize(pages);
  }
  state.counters["pages"] = double(pages);
  state.counters["layouts_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LayoutDocument)->Unit(benchmark::kMillisecond);

void BM_OpenAndRenderAllPages150(benchmark::State& state) {
  NEED_FIXTURE(state);
  size_t pages = 0;
  for (auto _ : state) {
    // The fixture has already opened these same bytes, so the result is used without a check.
    auto doc = wordlet::Document::from_bytes(fixture().bytes);
    auto pngs = doc->render_pages(150);
    pages = pngs.ok() ? pngs->size() : 0;
  }
  state.counters["pages"] = double(pages);
  state.counters["pages_per_s"] =
      benchmark::Counter(double(state.iterations()) * double(pages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpenAndRenderAllPages150)->Unit(benchmark::kMillisecond)->Iterations(3);

// The page renderer's loop: open and count, then for every page open again and render that page.
void BM_OcrLoop150(benchmark::State& state) {
  NEED_FIXTURE(state);
  size_t pages = 0;
  for (auto _ : state) {
    auto doc = wordlet::Document::from_bytes(fixture().bytes);
    auto count = doc->page_count();
    pages = count.ok() ? count.value() : 0;
    for (size_t i = 0; i < pages; ++i) {
      auto again = wordlet::Document::from_bytes(fixture().bytes);
      auto png = again->render_page(i, 150);
      benchmark::DoNotOptimize(png);
    }
  }
  state.counters["pages"] = double(pages);
  // One pass counts as pages + 1 layouts: one for the count and one for each page, so 76 for 75
  // pages.
  state.counters["layouts_per_s"] =
      benchmark::Counter(double(state.iterations()) * double(pages + 1), benchmark::Counter::kIsRate);
}
// A single iteration, since one pass already opens the document once more than it has pages.
BENCHMARK(BM_OcrLoop150)->Unit(benchmark::kMillisecond)->Iterations(1);

// LibreOffice converting the same file to PDF, then pdftoppm rendering every page at 150 dpi.
void BM_SofficeAndPdftoppm150(benchmark::State& state) {
  NEED_FIXTURE(state);
  // LibreOffice locks its user profile, so a profile of its own keeps an instance already running
  // from getting in the way.
  const fs::path profile = fixture().dir / "profile";
  const fs::path out = fixture().dir / "peer";
  fs::create_directories(out);
  bool failed = false;
  for (auto _ : state) {
    const std::string convert = "cd '" + fixture().dir.string() +
                                "' && soffice --headless --norestore -env:UserInstallation=file://" + profile.string() +
                                " --convert-to pdf --outdir '" + out.string() + "' long.docx >/dev/null 2>&1";
    const std::string render =
        "pdftoppm -r 150 -png '" + (out / "long.pdf").string() + "' '" + (out / "page").string() + "' >/dev/null 2>&1";
    // The second command runs only if the first succeeded, as it reads the PDF written by it.
    failed = std::system(convert.c_str()) != 0 || std::system(render.c_str()) != 0;
  }
  if (failed) state.SkipWithError("soffice or pdftoppm failed");
}
// The work is done in child processes, so the wall time is the figure to compare; this process's
// CPU time leaves it out.
BENCHMARK(BM_SofficeAndPdftoppm150)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

constexpr const char* kHelp =
    "wordlet_document_bench: a 75-page DOCX (written by tests/peer/make_corpus.py with python-docx)\n"
    "laid out, and rendered to 150-dpi PNG pages, against LibreOffice converting it to PDF plus\n"
    "pdftoppm rendering that PDF; and the page renderer's loop of old (count, then every page opened\n"
    "and laid out again).\n";

int main(int argc, char** argv) {
  return qel::bench::run_benchmarks(argc, argv, kHelp);
}
