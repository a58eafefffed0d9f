// Time of one scan of the installed font folders (what creating a font manager costs).
#include <benchmark/benchmark.h>

#include "testing/bench_help.h"

#include "document-page-renderer/markdown_converters/wordlet-layout/src/font.h"

namespace {

using wordlet_layout::font::FontDatabase;

// Every face file parsed anew.
void BM_ScanInstalledFonts(benchmark::State& state) {
  const auto folders = wordlet_layout::font::system_font_folders();
  size_t faces = 0;
  for (auto _ : state) {
    FontDatabase db;
    db.load_folders(folders, false);
    faces = db.size();
    benchmark::DoNotOptimize(faces);
  }
  state.counters["faces"] = static_cast<double>(faces);
}
BENCHMARK(BM_ScanInstalledFonts)->Unit(benchmark::kMillisecond);

// The folders walked and the files compared with the process's last scan, which is reused.
void BM_RescanUnchangedFonts(benchmark::State& state) {
  const auto folders = wordlet_layout::font::system_font_folders();
  FontDatabase().load_folders(folders);
  size_t faces = 0;
  for (auto _ : state) {
    FontDatabase db;
    db.load_folders(folders);
    faces = db.size();
    benchmark::DoNotOptimize(faces);
  }
  state.counters["faces"] = static_cast<double>(faces);
}
BENCHMARK(BM_RescanUnchangedFonts)->Unit(benchmark::kMillisecond);

// What a render call pays before layout: system folders listed, fonts indexed.
void BM_NewFontManager(benchmark::State& state) {
  for (auto _ : state) {
    wordlet_layout::font::FontManager fm;
    benchmark::DoNotOptimize(fm);
  }
}
BENCHMARK(BM_NewFontManager)->Unit(benchmark::kMillisecond);

void BM_ResolveAndShape(benchmark::State& state) {
  wordlet_layout::font::FontManager fm;
  for (auto _ : state) {
    auto id = fm.resolve_font("Calibri", false, false);
    if (!id.ok()) {
      state.SkipWithError("Calibri does not resolve");
      return;
    }
    auto shaped = fm.shape_text(*id, "The quick brown fox jumps over the lazy dog.", 11);
    benchmark::DoNotOptimize(shaped);
  }
}
BENCHMARK(BM_ResolveAndShape)->Unit(benchmark::kMicrosecond);

}  // namespace

constexpr const char* kHelp =
    "wordlet_layout_bench: what creating a font manager costs: one scan of the installed font folders\n"
    "(every face parsed anew, and again with nothing changed), a new font manager, and resolving and\n"
    "shaping a run. No peer; times per call.\n";

int main(int argc, char** argv) {
  return qel::bench::run_benchmarks(argc, argv, kHelp);
}
