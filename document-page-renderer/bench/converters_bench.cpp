// Our converters and page renderer against their peers on the same files, made at start: a long
// DOCX written by pandoc (DOCX -> Markdown vs `pandoc -t gfm`), a long PDF written by reportlab
// (PDF -> Markdown vs `pdftotext`) and its first page at 150 dpi (vs `pdftoppm -r 150`). Each of
// our benchmarks reports `peer_ratio`: our time per call divided by the peer's (below 1 is faster).
// The peers run as processes, start-up included, timed as the median of a few runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "document-page-renderer/file_conversion.h"
#include "document-page-renderer/renderer.h"
#include "testing/bench_help.h"

extern "C" char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Working directory of this process, set by make_corpus before any case runs and deleted at the
// end of main. The benchmark functions read their inputs from it.
fs::path g_dir;

// Gives the command's exit code, or -1 when the shell did not exit normally, so comparing with 0
// covers both kinds of failure.
int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have_tool(const std::string& tool) { return run("command -v '" + tool + "' >/dev/null 2>&1") == 0; }

// Seconds per run of a shell command: the median of `runs` runs; negative when it fails.
double peer_seconds(const std::string& command, int runs = 5) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    // The cd runs in the same shell as the command, so peers can use bare file names. The measured
    // time therefore includes starting that shell; the first failing run ends the measurement.
    if (run("cd '" + g_dir.string() + "' && " + command + " >/dev/null 2>&1") != 0) return -1;
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  // With the default five runs this is index 2, the third smallest, so one slow cold start does
  // not shift the result.
  return times[times.size() / 2];
}

// Seconds of one run of `argv` as a process of its own (no shell), its output to /dev/null;
// negative when it fails.
double process_seconds(const std::vector<std::string>& argv) {
  // The pointers borrow from the strings in `argv`, which stay alive until the child has been
  // spawned. posix_spawnp wants non-const pointers and a null entry at the end.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Started after the file actions are prepared, so the span covers only spawning the process and
  // waiting for its exit.
  const auto start = Clock::now();
  pid_t pid = 0;
  // Looks the program up in PATH and returns an error number directly instead of setting errno.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // Released before rc is examined, so the failure return needs no cleanup of its own.
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

// Takes a copy so that the caller's order survives the sort. An even count averages the middle two
// ({1, 2, 3, 4} gives 2.5), and an empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The one-minute figure, or -1 when the system does not supply it.
double load_average() {
  double l[1] = {0};
  return ::getloadavg(l, 1) == 1 ? l[0] : -1;
}

// A long Markdown text: sections of paragraphs, lists, a table and notes (about 70 DOCX pages).
std::string long_markdown() {
  // The fixed seed makes repeated runs of the program convert the same text, which keeps their
  // times comparable.
  std::mt19937 rng(7);
  const std::vector<std::string> vocab = {"harvest", "river", "council", "budget", "sensor",   "village", "storage",
                                          "pattern", "winter", "report",  "measure", "shoreline", "archive", "method"};
  const auto sentence = [&](int words) {
    std::string s;
    for (int i = 0; i < words; ++i) s += (i ? " " : "") + vocab[rng() % vocab.size()];
    s[0] = static_cast<char>(std::toupper(s[0]));
    return s + ".";
  };
  std::string md = "---\ntitle: Benchmark corpus\n---\n\n";
  for (int section = 0; section < 60; ++section) {
    md += "# Section " + std::to_string(section) + "\n\n";
    for (int p = 0; p < 6; ++p) {
      md += sentence(18) + " **" + sentence(4) + "** *" + sentence(3) + "* " + sentence(25);
      // One footnote reference per section, in its third paragraph; the definition is appended at
      // the section's end. The section number in the label keeps labels unique across the
      // document.
      if (p == 2) md += "[^n" + std::to_string(section) + "]";
      md += "\n\n";
    }
    for (int i = 0; i < 4; ++i) md += "- " + sentence(8) + "\n";
    md += "\n1. " + sentence(6) + "\n2. " + sentence(6) + "\n\n";
    md += "| A | B | C |\n|---|---|---|\n";
    for (int r = 0; r < 5; ++r) md += "| " + sentence(2) + " | " + sentence(3) + " | " + sentence(2) + " |\n";
    md += "\n[^n" + std::to_string(section) + "]: " + sentence(10) + "\n\n";
  }
  return md;
}

// Writes long.pdf to the current directory, so it has to be started from g_dir. Its random
// generator is seeded too, for the same text each time.
const char* kReportlab = R"(from reportlab.lib.pagesizes import letter
from reportlab.platypus import SimpleDocTemplate, Paragraph
from reportlab.lib.styles import getSampleStyleSheet
import random
random.seed(3)
words = "harvest river council budget sensor village storage pattern winter report measure shoreline".split()
styles = getSampleStyleSheet()
story = []
for i in range(600):
    story.append(Paragraph(" ".join(random.choice(words) for _ in range(60)), styles["BodyText"]))
SimpleDocTemplate("long.pdf", pagesize=letter, title="Benchmark").build(story)
)";

// Seconds per peer run, filled in by make_corpus. A negative value means not measured, and
// time_calls then leaves the peer counters out.
struct Peers {
  double pandoc = -1, pdftotext = -1, pdftoppm = -1;
};
Peers g_peers;

// Times `call` (which answers a result) per iteration and reports the ratio to the peer's time.
template <class Call>
void time_calls(benchmark::State& state, const fs::path& input, const char* missing, double peer, Call call) {
  if (!fs::exists(input)) return state.SkipWithError(missing);
  // Summed by hand beside the library's own timing because the ratio needs the seconds spent in
  // `call` as a number here.
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto result = call();
    total += std::chrono::duration<double>(Clock::now() - start).count();
    // Checked after the clock has been read, so the test adds nothing to the measured span.
    if (!result.ok()) return state.SkipWithError("the call failed");
    benchmark::DoNotOptimize(result);
  }
  // Without a peer time the case still reports its own time. Otherwise, 2 s over 10 iterations
  // against a peer of 0.5 s gives 0.2 / 0.5 = 0.4.
  if (state.iterations() == 0 || peer <= 0) return;
  state.counters["peer_ratio"] = (total / static_cast<double>(state.iterations())) / peer;
  state.counters["peer_ms"] = peer * 1000.0;
}

void BM_DocxToMarkdown(benchmark::State& state) {
  const fs::path path = g_dir / "long.docx";
  time_calls(state, path, "long.docx could not be made (pandoc missing?)", g_peers.pandoc,
             [&] { return document_page_renderer::docx_file_to_markdown(path, {false, true}); });
}

void BM_PdfToMarkdown(benchmark::State& state) {
  const fs::path path = g_dir / "long.pdf";
  time_calls(state, path, "long.pdf could not be made (reportlab missing?)", g_peers.pdftotext,
             [&] { return document_page_renderer::pdf_file_to_markdown(path, {}); });
}

void BM_PdfPageAt150Dpi(benchmark::State& state) {
  const fs::path path = g_dir / "long.pdf";
  // The resolution and page index 0 below must match the "-r 150 -f 1 -l 1" given to pdftoppm in
  // make_corpus, or the ratio compares different work.
  const document_page_renderer::RenderRequest request{path, 150.0f, document_page_renderer::DocumentFormat::Pdf};
  time_calls(state, path, "long.pdf could not be made (reportlab missing?)", g_peers.pdftoppm,
             [&] { return document_page_renderer::render_document_page(request, 0); });
}

// PDF -> Markdown of `path` against `pdftotext path out.txt` as a whole process, in interleaved
// rounds (each iteration: the peer once, then ours once); peer_ratio is the median of the rounds'
// ratios, peer_ms the peer's median, load_avg the one-minute load average at the end.
void pdf_rounds(benchmark::State& state, const fs::path& path) {
  if (!fs::exists(path)) return state.SkipWithError("the PDF could not be made (qpdf missing?)");
  if (!have_tool("pdftotext")) return state.SkipWithError("pdftotext is missing");
  // Absolute paths, because process_seconds starts the program without changing to g_dir.
  const std::vector<std::string> peer = {"pdftotext", path.string(), (g_dir / "peer.txt").string()};
  std::vector<double> ratios, peers;
  for (auto _ : state) {
    // Keeps the peer's run out of the time the library reports for this case.
    state.PauseTiming();
    const double p = process_seconds(peer);
    state.ResumeTiming();
    // Also protects the division below: p is the divisor of the round's ratio.
    if (p <= 0) return state.SkipWithError("pdftotext failed");
    const auto start = Clock::now();
    auto result = document_page_renderer::pdf_file_to_markdown(path, {});
    const double ours = std::chrono::duration<double>(Clock::now() - start).count();
    if (!result.ok()) return state.SkipWithError("the call failed");
    benchmark::DoNotOptimize(result);
    // Each ratio pairs two runs made moments apart, so a load change that slows both largely
    // cancels. Ours 1, 2, 9 against 2, 4, 6 gives 0.5, 0.5, 1.5 and a median of 0.5.
    ratios.push_back(ours / p);
    peers.push_back(p);
  }
  state.counters["peer_ratio"] = median(ratios);
  state.counters["peer_ms"] = median(peers) * 1000.0;
  state.counters["load_avg"] = load_average();
}

// These three are registered before main starts, when their input files do not exist yet; that is
// why time_calls tests for the input when the case runs. UseRealTime goes by wall time, the same
// measure as the peers' times.
BENCHMARK(BM_DocxToMarkdown)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PdfToMarkdown)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PdfPageAt150Dpi)->Unit(benchmark::kMillisecond)->UseRealTime();

void make_corpus() {
  // The process id keeps simultaneous runs from sharing a directory.
  g_dir = fs::temp_directory_path() / ("converters-bench-" + std::to_string(::getpid()));
  fs::create_directories(g_dir);
  const std::string cd = "cd '" + g_dir.string() + "' && ";
  // Each stream is a temporary that closes at the end of its statement, so the files are fully
  // written before pandoc and Python open them.
  std::ofstream(g_dir / "long.md") << long_markdown();
  std::ofstream(g_dir / "make.py") << kReportlab;
  // The peer is timed only once long.docx exists; if either step fails, pandoc stays at -1 and the
  // benchmark skips itself for lack of its input.
  if (have_tool("pandoc") && run(cd + "pandoc long.md -o long.docx") == 0) {
    g_peers.pandoc = peer_seconds("pandoc -f docx -t gfm long.docx -o peer.md");
  }
  if (run(cd + "/usr/bin/python3 make.py >/dev/null 2>&1") == 0) {
    if (have_tool("pdftotext")) g_peers.pdftotext = peer_seconds("pdftotext long.pdf peer.txt");
    if (have_tool("pdftoppm")) g_peers.pdftoppm = peer_seconds("pdftoppm -r 150 -f 1 -l 1 -png long.pdf peer");
  }
  // The Debian PDFs of /usr/share/doc, and a manual of 1,000 pages made of them (qpdf).
  std::vector<fs::path> debian;
  // The error-code overloads keep a missing or unreadable directory from throwing; the walk just
  // ends and the list may stay empty.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator("/usr/share/doc", fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec) && it->path().extension() == ".pdf") debian.push_back(it->path());
  // Directory order is unspecified. Sorting fixes both the case names and the page order of the
  // joined manual.
  std::sort(debian.begin(), debian.end());
  std::set<std::string> names;
  for (const auto& path : debian) {
    // PDFs in different directories can share a stem; a second "guide" is registered as "guide_",
    // so each case can be told apart.
    std::string name = path.stem().string();
    while (!names.insert(name).second) name += "_";
    // The path is captured by value because the case runs after make_corpus has returned and its
    // list is gone. Seven fixed iterations mean seven rounds, so the median is one of the measured
    // ratios.
    benchmark::RegisterBenchmark(("BM_PdfToMarkdownDebian/" + name).c_str(),
                                 [path](benchmark::State& state) { pdf_rounds(state, path); })
        ->Iterations(7)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  if (!debian.empty() && have_tool("qpdf")) {
    std::string pages;
    // Repeats the whole list 40 times to collect enough pages for the 1-1000 cut that follows.
    for (int i = 0; i < 40; ++i)
      for (const auto& path : debian) pages += " '" + path.string() + "'";
    if (run(cd + "qpdf --empty --pages" + pages + " -- joined.pdf >/dev/null 2>&1 && qpdf --empty --pages joined.pdf 1-1000 -- "
                 "manual.pdf >/dev/null 2>&1") == 0)
      fs::remove(g_dir / "joined.pdf", ec);
  }
  // Registered whether or not qpdf produced the file; pdf_rounds skips the case when manual.pdf is
  // absent.
  benchmark::RegisterBenchmark("BM_PdfToMarkdownManual1000Pages",
                               [](benchmark::State& state) { pdf_rounds(state, g_dir / "manual.pdf"); })
      ->Iterations(5)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  // A peer that could not be timed shows as -1.000. Using stderr keeps this line out of results
  // written to stdout.
  std::fprintf(stderr, "peers (seconds per run): pandoc -t gfm %.3f, pdftotext %.3f, pdftoppm -r 150 %.3f\n",
               g_peers.pandoc, g_peers.pdftotext, g_peers.pdftoppm);
}

}  // namespace

constexpr const char* kHelp =
    "converters_bench: our converters and page renderer against their peers on files made at start\n"
    "(a long DOCX written by pandoc, a long PDF written by reportlab), the peers run as processes:\n"
    "DOCX -> Markdown [pandoc -t gfm], PDF -> Markdown [pdftotext], the PDF's first page at 150 dpi\n"
    "[pdftoppm -r 150]. Each case reports peer_ms and peer_ratio (our time / the peer's).\n"
    "Made at start, so not listed below: BM_PdfToMarkdownDebian/NAME for each PDF under /usr/share/doc\n"
    "and BM_PdfToMarkdownManual1000Pages (the first 1,000 pages of those PDFs joined by qpdf), each\n"
    "PDF -> Markdown against the whole pdftotext process in interleaved rounds (median of the\n"
    "rounds' ratios; load_avg is the load average after them). Goal: peer_ratio <= 0.8.\n";

int main(int argc, char** argv) {
  qel::bench::answer_help_listing_cases(argc, argv, kHelp);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Has to come before the run: it sets g_dir, times the peers and registers further cases. It
  // follows the argument check, so a mistyped option ends the program before any files are made.
  make_corpus();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // Comes after the last case, since they all read from g_dir; the error code keeps a failed
  // deletion from throwing.
  fs::remove_all(g_dir, ec);
  return 0;
}
