// Built-in tools benchmark.
// - html_to_markdown over a corpus of saved pages (the HTML manuals that Debian packages install
//   under /usr/share/doc, or the .html files of RIG_TOOLS_BENCH_PAGES) against pandoc -f html -t
//   gfm on the same files, one process per page as a page tool would run it: MB/s of both.
// - browse_and_extract against chromium --headless --dump-dom on the same loopback page: time
//   from the start until the content is back (browser start included in both).
// Prints the ratios at the end. RIG_TOOLS_BENCH_CHROME names the browser (a wrapper that adds
// --no-sandbox when running as root); /usr/bin/chromium by default.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "testing/bench_help.h"
#include "platform/runtime/process.h"
#include "src/model_engine/rig_tools/html_to_markdown.h"
#include "src/model_engine/rig_tools/private_network.h"
#include "src/model_engine/rig_tools/web_browsing.h"
#include "testing/fake_web_server.h"

namespace fs = std::filesystem;
using namespace qel;

namespace {

// The path is what pandoc is given; the text is held in memory, so html_to_markdown is timed
// without reading the disk.
struct Page {
  fs::path path;
  std::string html;
};

std::vector<Page> g_pages;
// Size of the loaded corpus in bytes. One iteration of either corpus benchmark handles all of it,
// so both throughputs are worked out from this one number.
size_t g_bytes = 0;
std::map<std::string, double> g_seconds;  // wall seconds per iteration, by benchmark name
std::unique_ptr<testing::FakeWebServer> g_site;
fs::path g_chrome;

// Keeps at most 60 pages of at least 8192 bytes each. The extension must be exactly ".html";
// ".htm" and ".HTML" are passed over.
void load_corpus() {
  fs::path root = "/usr/share/doc";
  if (const char* dir = std::getenv("RIG_TOOLS_BENCH_PAGES")) root = dir;
  std::vector<fs::path> files;
  // With an error code the walk does not throw on a missing or unreadable root: it yields no
  // files, and main then stops with its message about missing pages.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && it->path().extension() == ".html" && it->file_size(ec) >= 8 * 1024) {
      files.push_back(it->path());
    }
  }
  // Directory order is unspecified; sorting before the cut at 60 picks the same pages on each run
  // over an unchanged tree.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    if (g_pages.size() >= 60) break;
    std::ifstream in(f, std::ios::binary);
    std::string html((std::istreambuf_iterator<char>(in)), {});
    g_bytes += html.size();
    g_pages.push_back({f, std::move(html)});
  }
}

void BM_HtmlToMarkdown(benchmark::State& state) {
  for (auto _ : state) {
    // DoNotOptimize keeps the compiler from dropping a conversion whose result is otherwise
    // unused.
    for (const auto& page : g_pages) benchmark::DoNotOptimize(model_engine::rig_tools::html_to_markdown(page.html));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
}

void BM_PandocGfm(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& page : g_pages) {
      auto out = rt::run_captured({.program = "pandoc", .args = {"-f", "html", "-t", "gfm", page.path.string()}});
      // Marks the run as failed but does not leave the inner loop, so the remaining pages of this
      // pass are still converted. Recorder leaves failed runs out of the ratios.
      if (!out.ok() || !out->status.success()) state.SkipWithError("pandoc failed");
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
}

// A page of `depth` nested <div> elements around one word: the time per byte stays the same as
// the depth grows (the levels past the depth limit are flattened).
void BM_HtmlToMarkdownDeep(benchmark::State& state) {
  // Each level adds 11 bytes and the word 4, so a depth of 20000 makes a page of 220004 bytes and
  // a depth of 300000 one about 15 times as large.
  const auto depth = static_cast<size_t>(state.range(0));
  std::string page;
  for (size_t i = 0; i < depth; ++i) page += "<div>";
  page += "deep";
  for (size_t i = 0; i < depth; ++i) page += "</div>";
  for (auto _ : state) {
    auto md = model_engine::rig_tools::html_to_markdown(page);
    // Checks the text too, so that a fast conversion which loses the innermost word does not count
    // as a result.
    if (md != "deep\n") state.SkipWithError("deep page converted wrongly");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}

// The rows exist only after the script has run: the source holds 'row ' and a counter, never the
// text "row 199". Finding that text, the last row of the loop, therefore proves that the page was
// rendered and not merely fetched. The two browser benchmarks rely on this.
constexpr const char* kScriptPage =
    "<html><body><h1>Benchmark page</h1><div id=\"list\"></div><script>"
    "const l = document.getElementById('list');"
    "for (let i = 0; i < 200; ++i) { const p = document.createElement('p'); p.textContent = 'row ' + i; l.appendChild(p); }"
    "</script></body></html>";

void BM_BrowseAndExtract(benchmark::State& state) {
  for (auto _ : state) {
    auto page = model_engine::rig_tools::web_browsing::browse_and_extract(g_site->url("/page"));
    if (!page.ok() || page->find("row 199") == std::string::npos) state.SkipWithError("browse_and_extract failed");
  }
}

void BM_ChromiumDumpDom(benchmark::State& state) {
  for (auto _ : state) {
    auto out = rt::run_captured({.program = g_chrome, .args = {"--headless", "--disable-gpu", "--dump-dom", g_site->url("/page")}});
    if (!out.ok() || out->out.find("row 199") == std::string::npos) state.SkipWithError("chromium --dump-dom failed");
  }
}

// Takes down the time of each run on its way to the console, so that main can compare benchmarks
// after they have all finished. A later run of the same name replaces the earlier one.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // A failed run leaves no entry, so its lookup in main gives 0 and the ratio line is not
      // printed.
      if (run.error_occurred) continue;
      // Wall time per iteration: pandoc and the browsers do their work in child processes.
      g_seconds[run.benchmark_name()] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

constexpr const char* kHelp = R"(rig_tools_bench: the built-in tools against their peers.

Cases:
  html_to_markdown     over a corpus of saved pages (the HTML manuals under /usr/share/doc, or the
                       .html files of RIG_TOOLS_BENCH_PAGES), MB/s
  pandoc_gfm           the peer: pandoc -f html -t gfm on the same files, one process per page
  browse_and_extract   a loopback page, from the start until the content is back
  chromium_dump_dom    the peer: chromium --headless --dump-dom on the same page
The ratios are printed at the end.

Environment:
  RIG_TOOLS_BENCH_PAGES    folder of .html pages to use instead of /usr/share/doc
  RIG_TOOLS_BENCH_CHROME   the browser (default /usr/bin/chromium)

Options: --help (this text), and the benchmark library's flags (--benchmark_filter=REGEX, ...).
)";

int main(int argc, char** argv) {
  qel::bench::answer_help(argc, argv, kHelp);
  load_corpus();
  if (g_pages.empty()) {
    std::fprintf(stderr, "no saved pages found\n");
    return 1;
  }
  std::fprintf(stderr, "corpus: %zu pages, %.2f MB\n", g_pages.size(), g_bytes / 1e6);
  g_chrome = std::getenv("RIG_TOOLS_BENCH_CHROME") ? std::getenv("RIG_TOOLS_BENCH_CHROME") : "/usr/bin/chromium";
  ::setenv("CHROME", g_chrome.c_str(), 1);
  ::setenv(model_engine::rig_tools::kAllowedHostsVariable, "127.0.0.1", 1);
  g_site = std::move(*testing::FakeWebServer::start());
  g_site->set_page("/page", {.body = kScriptPage});

  benchmark::RegisterBenchmark("html_to_markdown", BM_HtmlToMarkdown)->Unit(benchmark::kMillisecond);
  // The arguments become part of the names, as in "html_to_markdown_deep/20000", and the summary
  // below looks two of them up by that text.
  benchmark::RegisterBenchmark("html_to_markdown_deep", BM_HtmlToMarkdownDeep)
      ->Unit(benchmark::kMillisecond)
      ->Arg(20000)
      ->Arg(80000)
      ->Arg(300000);
  // One iteration is enough here, as it already starts one process per page, up to 60. A fixed
  // iteration count is also appended to the benchmark's name, which is why the summary looks names
  // up by prefix.
  benchmark::RegisterBenchmark("pandoc_gfm", BM_PandocGfm)->Unit(benchmark::kMillisecond)->Iterations(1);
  benchmark::RegisterBenchmark("browse_and_extract", BM_BrowseAndExtract)->Unit(benchmark::kMillisecond)->Iterations(5);
  benchmark::RegisterBenchmark("chromium_dump_dom", BM_ChromiumDumpDom)->Unit(benchmark::kMillisecond)->Iterations(5);
  benchmark::Initialize(&argc, argv);
  Recorder reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // Gives the first recorded name that starts with the prefix. The map is sorted, so plain
  // "html_to_markdown" comes before its "_deep" variants. The result is 0 when the benchmark was
  // filtered out or failed.
  auto seconds = [](const char* prefix) -> double {
    for (const auto& [name, s] : g_seconds) {
      if (name.rfind(prefix, 0) == 0) return s;
    }
    return 0;
  };
  // With 6,000,000 bytes in 0.05 s the first figure is 120 MB/s. The factor is pandoc's time over
  // ours, so above 1 means that html_to_markdown is faster.
  if (double ours = seconds("html_to_markdown"), pandoc = seconds("pandoc_gfm"); ours > 0 && pandoc > 0) {
    std::printf("html_to_markdown %.1f MB/s, pandoc -f html -t gfm %.3f MB/s (wall): %.0fx\n", g_bytes / ours / 1e6,
                g_bytes / pandoc / 1e6, pandoc / ours);
  }
  // A time factor near 15 means that the cost per byte does not grow with the depth; a quadratic
  // conversion would come out near 225.
  if (double shallow = seconds("html_to_markdown_deep/20000"), deep = seconds("html_to_markdown_deep/300000");
      shallow > 0 && deep > 0) {
    std::printf("html_to_markdown of 300000 nested divs %.0f ms, of 20000 %.0f ms: %.1fx the time for 15x the page\n",
                deep * 1e3, shallow * 1e3, deep / shallow);
  }
  // This factor is the other way up from the pandoc one: below 1 means that browse_and_extract is
  // the faster of the two.
  if (double ours = seconds("browse_and_extract"), dump = seconds("chromium_dump_dom"); ours > 0 && dump > 0) {
    std::printf("browse_and_extract %.0f ms, chromium --headless --dump-dom %.0f ms to content: %.2fx the time\n",
                ours * 1e3, dump * 1e3, ours / dump);
  }
  // Destroys the server while main is still running, rather than leaving it to the destruction of
  // globals.
  g_site.reset();
  return 0;
}
