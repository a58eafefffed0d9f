// DOCX page images along the OCR road (count the pages, then render them one by one through
// document_page_renderer, while a KeepDocxLayout lives as during an OCR pass) against LibreOffice
// converting the same document to PDF plus pdftoppm rendering its pages, in interleaved rounds
// (ours, peer, ours, peer, ...); every line gives the median of the per-round ratios:
//
//   all_pages: this / soffice + pdftoppm = 0.52   (this 61.2 s, peer 118.0 s, median of 3 rounds)  [goal <= 1.50 met]
//
// Cases:
//   all_pages   every page of the document at the resolution        soffice --convert-to pdf, then
//               (page count first, each page its own call)          pdftoppm -r DPI -png, all pages
//   one_page    one page of the document laid out already: painted,  pdftoppm -r DPI -f N -l N -png of
//               encoded and its size read (pages spread over those   the same page of LibreOffice's
//               both layouts have, one per round)                    PDF (made once at start)
//   fresh_page  for information: the same pages the old way, the     the same pdftoppm
//               document opened and laid out for every page
//
// The document is written at start by make_corpus.py (python-docx): "long513", about 513 pages,
// unless --docx names one. The peers run as processes, start-up included.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "document-page-renderer/renderer.h"
#include "platform/docdb/bench/rounds.h"
#include "testing/bench_help.h"
#include "testing/processes.h"

namespace {

namespace fs = std::filesystem;
namespace dpr = document_page_renderer;

constexpr const char* kHelp = R"(page_images_bench: DOCX page images along the OCR road (count the pages, then render them one
by one through the page renderer while a KeepDocxLayout lives, as an OCR pass does) against
LibreOffice -> PDF -> pdftoppm of the same document, in interleaved rounds; each line gives the
median of the per-round ratios.

Cases (the peer in brackets):
  all_pages    every page at the resolution, the page count first   [soffice --convert-to pdf, then
               (goal <= 1.5)                                         pdftoppm -r DPI -png, all pages]
  one_page     one page of the document laid out already: painted,   [pdftoppm -r DPI -f N -l N of
               encoded, its size read (goal <= 1.2)                   the same page of LibreOffice's PDF]
  fresh_page   for information: one page the old way, the document   [the same pdftoppm]
               opened and laid out anew for it
The page cases pick their pages among those both layouts have (the first min(ours, LibreOffice's)).

Options:
  --case NAME    run only the cases whose name contains NAME
  --rounds N     rounds of all_pages (default 3); the page cases take 5 times as many
  --dpi D        resolution of both sides (default 96)
  --docx FILE    the document (default: written at start by make_corpus.py long513, python-docx)
  --help         this text
)";

void die(const std::string& what) {
  std::fprintf(stderr, "page_images_bench: %s\n", what.c_str());
  std::exit(1);
}

bool run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The page count pdfinfo reads from a PDF; 0 when it gives none.
size_t pdf_page_count(const fs::path& pdf) {
  const std::string info = qel::testing::command_output("pdfinfo " + quoted(pdf) + " 2>/dev/null");
  for (size_t at = info.find("Pages:"); at != std::string::npos; at = info.find("Pages:", at + 1)) {
    if (at == 0 || info[at - 1] == '\n') return std::strtoull(info.c_str() + at + 6, nullptr, 10);
  }
  return 0;
}

struct Sides {
  std::function<void(int round)> self, peer;
};

// Interleaved rounds (the order flips every round); prints the median ratio line.
void rounds(const std::string& name, int n, const Sides& sides, const char* peer_name, double goal) {
  std::vector<double> ts, tp, ratios;
  for (int r = 0; r < n; ++r) {
    double a = 0, b = 0;
    if (r % 2 == 0) {
      a = qel::bench::seconds_of([&] { sides.self(r); });
      b = qel::bench::seconds_of([&] { sides.peer(r); });
    } else {
      b = qel::bench::seconds_of([&] { sides.peer(r); });
      a = qel::bench::seconds_of([&] { sides.self(r); });
    }
    ts.push_back(a);
    tp.push_back(b);
    ratios.push_back(a / b);
  }
  const double ratio = qel::bench::median(ratios);
  std::printf("%s: this / %s = %.2f   (this %.3f s, peer %.3f s, median of %d rounds; ratios %.2f..%.2f)", name.c_str(),
              peer_name, ratio, qel::bench::median(ts), qel::bench::median(tp), n,
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
  if (goal > 0) std::printf("  [goal <= %.2f %s]", goal, ratio <= goal ? "met" : "NOT met");
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  qel::bench::answer_help(argc, argv, kHelp);
  std::string only;
  int n = 3;
  float dpi = 96.0f;
  fs::path docx;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--case") only = argv[i + 1];
    else if (a == "--rounds") n = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--dpi") dpi = static_cast<float>(std::atof(argv[i + 1]));
    else if (a == "--docx") docx = argv[i + 1];
    else die("unknown option " + a + " (see --help)");
  }
  const auto wanted = [&](const std::string& name) { return only.empty() || name.find(only) != std::string::npos; };

  const fs::path dir = fs::temp_directory_path() / ("page-images-bench-" + std::to_string(getpid()));
  fs::create_directories(dir / "out");
  if (docx.empty()) {
    docx = dir / "long513.docx";
    std::printf("writing the document with python-docx ...\n");
    std::fflush(stdout);
    if (!run("/usr/bin/python3 " + quoted(PAGE_IMAGES_CORPUS_SCRIPT) + " " + quoted(dir) + " long513 >/dev/null")) {
      die("make_corpus.py failed (python3-docx and python3-pil are needed)");
    }
  }
  const std::string profile = "-env:UserInstallation=file://" + (dir / "profile").string();
  const std::string convert = "soffice --headless --norestore " + profile + " --convert-to pdf --outdir " +
                              quoted(dir / "out") + " " + quoted(docx) + " >/dev/null 2>&1";
  const fs::path pdf = dir / "out" / (docx.stem().string() + ".pdf");
  const std::string res = std::to_string(static_cast<int>(dpi));
  // LibreOffice's first start writes its profile: once here, untimed, with the PDF the page cases use.
  if (!run(convert)) die("soffice failed");

  const dpr::RenderRequest request{docx, dpi, dpr::DocumentFormat::Docx};
  size_t pages = 0;
  {
    auto count = dpr::page_count(request);
    if (!count.ok()) die(count.error().chain());
    pages = *count;
  }
  const size_t peer_pages = pdf_page_count(pdf);
  if (peer_pages == 0) die("pdfinfo found no pages in " + pdf.string());
  // The page cases render the same page on both sides, so they pick among the pages both have:
  // the two layouts need not end with the same page count.
  const size_t common_pages = std::min(pages, peer_pages);
  std::printf("%s: %zu pages laid out here; LibreOffice's PDF: %s, %zu pages; %s dpi\n", docx.filename().c_str(),
              pages, pdf.filename().c_str(), peer_pages, res.c_str());
  std::fflush(stdout);

  const auto render = [&](size_t index) {
    auto page = dpr::render_document_page(request, index);
    if (!page.ok()) die(page.error().chain());
  };
  const auto pdftoppm_page = [&](size_t index) {
    const std::string n1 = std::to_string(index + 1);
    if (!run("pdftoppm -r " + res + " -f " + n1 + " -l " + n1 + " -png " + quoted(pdf) + " " + quoted(dir / "out" / "one"))) {
      die("pdftoppm failed");
    }
  };
  const auto page_of_round = [&](int round) {
    return (static_cast<size_t>(round) * 97 + common_pages / 3) % common_pages;
  };

  if (wanted("all_pages")) {
    rounds("all_pages", n,
           {[&](int) {
              const dpr::KeepDocxLayout keep;
              auto count = dpr::page_count(request);
              if (!count.ok()) die(count.error().chain());
              for (size_t i = 0; i < *count; ++i) render(i);
            },
            [&](int) {
              if (!run(convert)) die("soffice failed");
              if (!run("pdftoppm -r " + res + " -png " + quoted(pdf) + " " + quoted(dir / "out" / "page"))) {
                die("pdftoppm failed");
              }
            }},
           "soffice + pdftoppm", 1.5);
  }
  if (wanted("one_page")) {
    const dpr::KeepDocxLayout keep;
    render(0);  // lays the document out, untimed
    rounds("one_page", n * 5, {[&](int r) { render(page_of_round(r)); }, [&](int r) { pdftoppm_page(page_of_round(r)); }},
           "pdftoppm", 1.2);
  }
  if (wanted("fresh_page")) {
    rounds("fresh_page", n, {[&](int r) { render(page_of_round(r)); }, [&](int r) { pdftoppm_page(page_of_round(r)); }},
           "pdftoppm", 0);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
