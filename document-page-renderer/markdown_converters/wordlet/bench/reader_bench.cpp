// The DOCX reader against python-docx on one long document: peak memory and time of a whole
// process that opens the file and reads the main document, its styles and numbering, then visits
// every paragraph, run and table cell. The document is written at start by make_docx.py (about
// 17.6 MB of XML, 1.3 MB zipped) unless one is given.
//
// The reader and the peer run as child processes in turn (the order flips every round); peak
// memory is the child's maximum resident set, time its user + system CPU time. Every line gives the
// median over the rounds:
//
//   peak memory: wordlet / python-docx = 0.21  (wordlet 60.1 MB, python-docx 287.0 MB)
//   peak memory: wordlet / document XML = 3.41  (XML 17.6 MB; the goal is at most 4)
//   time: wordlet / python-docx = 0.09  (wordlet 0.33 s, python-docx 3.72 s)
//
// wordlet_reader_bench [--rounds N] [--docx FILE]
// wordlet_reader_bench --read FILE   (one read, as a child runs it)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/bench_help.h"
#include "document-page-renderer/markdown_converters/wordlet/wordlet.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";
constexpr std::string_view kRelStyles = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles";
constexpr std::string_view kRelNumbering = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/numbering";

struct Counts {
  size_t paragraphs = 0, runs = 0, text = 0, tables = 0;
};

void visit(const std::vector<wordlet_oxml::BlockContent>& blocks, Counts& counts) {
  for (const auto& block : blocks) {
    if (const auto* p = block.paragraph()) {
      ++counts.paragraphs;
      for (const auto& run : p->runs) {
        ++counts.runs;
        counts.text += run.text().size();
      }
    } else if (const auto* t = block.table()) {
      ++counts.tables;
      for (const auto& row : t->rows) {
        for (const auto& cell : row.cells) visit(cell.content, counts);
      }
    }
  }
}

int read_one(const char* path) {
  auto package = wordlet_opc::Package::open(path);
  if (!package.ok()) {
    std::fprintf(stderr, "cannot open %s\n", path);
    return 1;
  }
  const auto main = package->main_document_part();
  const auto bytes = main ? package->get_part(*main) : std::nullopt;
  if (!bytes) return 1;
  auto document = wordlet_oxml::parse_document(*bytes);
  if (!document.ok()) return 1;
  const wordlet_opc::Relationships* rels = package->get_part_relationships(*main);
  size_t styles = 0, numbering = 0;
  if (const auto* rel = rels ? rels->get_by_type(kRelStyles) : nullptr) {
    if (auto part = package->get_part(wordlet_opc::resolve_part_target(*main, rel->target))) {
      auto parsed = wordlet_oxml::parse_styles(*part);
      if (parsed.ok()) styles = parsed->styles.size();
    }
  }
  if (const auto* rel = rels ? rels->get_by_type(kRelNumbering) : nullptr) {
    if (auto part = package->get_part(wordlet_opc::resolve_part_target(*main, rel->target))) {
      auto parsed = wordlet_oxml::parse_numbering(*part);
      if (parsed.ok()) numbering = parsed->instances.size();
    }
  }
  Counts counts;
  visit(document->body.blocks, counts);
  std::printf("paragraphs %zu, runs %zu, text %zu, tables %zu, styles %zu, numbering %zu\n", counts.paragraphs, counts.runs,
              counts.text, counts.tables, styles, numbering);
  return 0;
}

struct Usage {
  double cpu_s = 0;
  double peak_mb = 0;
};

// Runs `argv` with its output thrown away; its CPU time and peak resident set.
Usage run_child(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0]);
    std::exit(1);
  }
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return {seconds(ru.ru_utime) + seconds(ru.ru_stime), static_cast<double>(ru.ru_maxrss) * 1024.0 / 1e6};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Decompressed size of the main document part.
double xml_megabytes(const std::string& path) {
  auto package = wordlet_opc::Package::open(path);
  const auto main = package.ok() ? package->main_document_part() : std::nullopt;
  const auto bytes = main ? package->get_part(*main) : std::nullopt;
  return bytes ? static_cast<double>(bytes->size()) / 1e6 : 0;
}

}  // namespace

constexpr const char* kHelp = R"(wordlet_reader_bench: the DOCX reader against python-docx on one long document (about 17.6 MB
of XML, written by make_docx.py unless one is given): peak memory and CPU time of a whole process
that opens the file, reads the main document, styles and numbering, and visits every paragraph, run
and table cell. Children run in turn (the order flips every round); each line is a median.

Cases: peak memory against python-docx, peak memory against the document's XML size (goal <= 4),
time against python-docx.

Usage:
  wordlet_reader_bench [--rounds N] [--docx FILE]   (5 rounds by default)
  wordlet_reader_bench --read FILE                  one read, as a child runs it
  wordlet_reader_bench --help                       this text
)";

int main(int argc, char** argv) {
  qel::bench::answer_help(argc, argv, kHelp);
  int rounds = 5;
  std::string docx;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--read") && i + 1 < argc) return read_one(argv[i + 1]);
    if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--docx") && i + 1 < argc) {
      docx = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--rounds N] [--docx FILE] | --read FILE\n", argv[0]);
      return 2;
    }
  }
  const fs::path bench_dir = WORDLET_BENCH_DIR;
  fs::path temp;
  if (docx.empty()) {
    temp = fs::temp_directory_path() / ("wordlet_reader_bench_" + std::to_string(getpid()));
    fs::create_directories(temp);
    docx = (temp / "long.docx").string();
    run_child({kPython, (bench_dir / "make_docx.py").string(), docx});
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::vector<std::string> ours = {self, "--read", docx};
  const std::vector<std::string> peer = {kPython, (bench_dir / "read_python_docx.py").string(), docx};

  std::vector<double> our_mb, peer_mb, our_s, peer_s, mb_ratio, s_ratio;
  for (int r = 0; r < rounds; ++r) {
    Usage a, b;
    if (r % 2 == 0) {
      a = run_child(ours);
      b = run_child(peer);
    } else {
      b = run_child(peer);
      a = run_child(ours);
    }
    our_mb.push_back(a.peak_mb);
    peer_mb.push_back(b.peak_mb);
    our_s.push_back(a.cpu_s);
    peer_s.push_back(b.cpu_s);
    mb_ratio.push_back(a.peak_mb / b.peak_mb);
    s_ratio.push_back(a.cpu_s / b.cpu_s);
  }
  const double xml = xml_megabytes(docx);
  std::printf("document: %s, %.2f MB zipped, %.2f MB of XML in the main part\n", docx.c_str(),
              static_cast<double>(fs::file_size(docx)) / 1e6, xml);
  std::printf("peak memory: wordlet / python-docx = %.2f  (wordlet %.1f MB, python-docx %.1f MB)\n", median(mb_ratio),
              median(our_mb), median(peer_mb));
  std::printf("peak memory: wordlet / document XML = %.2f  (XML %.1f MB; the goal is at most 4)\n",
              median(our_mb) / xml, xml);
  std::printf("time: wordlet / python-docx = %.2f  (wordlet %.2f s, python-docx %.2f s)\n", median(s_ratio), median(our_s),
              median(peer_s));
  if (!temp.empty()) fs::remove_all(temp);
  return 0;
}
