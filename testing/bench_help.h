// `--help` for the benchmark programs: what a program measures, its cases and its options, printed
// before anything is made or run; the program then exits with status 0.
//
//   int main(int argc, char** argv) {
//     qel::bench::answer_help(argc, argv, kHelp);                 // hand-written case list
//     qel::bench::answer_help_listing_cases(argc, argv, kHelp);   // Google Benchmark programs:
//     ...                                                          // the registered cases listed
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace qel::bench {

// True when "--help" or "-h" is one of the arguments.
inline bool help_asked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a(argv[i]);
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

// When help is asked: prints `text` and exits 0.
inline void answer_help(int argc, char** argv, std::string_view text) {
  if (!help_asked(argc, argv)) return;
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (!text.empty() && text.back() != '\n') std::fputc('\n', stdout);
  std::fflush(stdout);
  std::exit(0);
}

// The flags every Google Benchmark program takes, for help texts.
inline constexpr std::string_view kBenchmarkLibraryOptions =
    "  --benchmark_filter=REGEX        run only the cases whose name matches\n"
    "  --benchmark_list_tests          list the cases and exit\n"
    "  --benchmark_repetitions=N       repeat every case N times\n"
    "  --benchmark_format=console|json|csv, --benchmark_out=FILE\n"
    "                                  where and how the figures are written\n";

// For a Google Benchmark program whose cases are registered by now: when help is asked, prints
// `text`, then the registered cases (as --benchmark_list_tests names them) and the library's
// options, and exits 0 without running a case.
inline void answer_help_listing_cases(int argc, char** argv, std::string_view text) {
  if (!help_asked(argc, argv)) return;
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (!text.empty() && text.back() != '\n') std::fputc('\n', stdout);
  std::fputs("\nCases:\n", stdout);
  std::fflush(stdout);
  std::string self = argc > 0 ? argv[0] : "bench";
  std::string list = "--benchmark_list_tests=true";
  std::vector<char*> args = {self.data(), list.data(), nullptr};
  int count = 2;
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  std::fputs("\nOptions of the benchmark library:\n", stdout);
  std::fwrite(kBenchmarkLibraryOptions.data(), 1, kBenchmarkLibraryOptions.size(), stdout);
  std::fflush(stdout);
  std::exit(0);
}

// The whole main of a Google Benchmark program that makes nothing of its own: `--help`, the
// library's flags, every registered case.
inline int run_benchmarks(int argc, char** argv, std::string_view help) {
  answer_help_listing_cases(argc, argv, help);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace qel::bench
