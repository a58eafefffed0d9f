// Paired timing for the benchmarks of the storage libraries: each case runs as interleaved rounds
// (this, peer, this, peer, ...), and the line printed is the median over the rounds of the
// per-round ratio, so a drift of the machine's speed during the run touches both sides alike.
//
//   case: this / peer = ratio   (this median, peer median, rounds)
//
// `--case NAME` runs only the cases whose name contains NAME; `--side this|peer` runs one side
// only (for timing each side as a whole process from outside); `--rounds N` sets the rounds;
// `--help` prints the program's cases and these options and exits (testing/bench_help.h).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace qel::bench {

// The options above, for the programs' help texts.
inline constexpr const char* kRoundsOptions =
    "Options:\n"
    "  --case NAME      run only the cases whose name contains NAME\n"
    "  --side this|peer run one side only (to time each side as a whole process from outside)\n"
    "  --rounds N       interleaved rounds per case (default 7); each line gives the median ratio\n"
    "  --help           print this text and exit\n";

struct Options {
  std::string only_case;  // empty: every case
  std::string side;       // empty: both, interleaved
  int rounds = 7;
};

inline Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--case") o.only_case = argv[i + 1];
    else if (a == "--side") o.side = argv[i + 1];
    else if (a == "--rounds") o.rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  return o;
}

inline bool wanted(const Options& o, const std::string& name) {
  return o.only_case.empty() || name.find(o.only_case) != std::string::npos;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline double seconds_of(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Times `iterations` calls of each side per round; prints the ratio line with per-call times.
// `goal` (when above 0) is printed beside it: the largest ratio the case aims at.
inline void pair(const Options& o, const std::string& name, int iterations, const std::function<void()>& self,
                 const std::function<void()>& peer, const char* peer_name, double goal = 0) {
  if (!wanted(o, name)) return;
  std::vector<double> ts, tp, ratios;
  auto run = [&](const std::function<void()>& f) {
    return seconds_of([&] {
             for (int i = 0; i < iterations; ++i) f();
           }) /
           iterations;
  };
  // One untimed call of each warms caches and the statement cache.
  if (o.side != "peer") self();
  if (o.side != "this") peer();
  for (int r = 0; r < o.rounds; ++r) {
    const double a = o.side == "peer" ? 0 : run(self);
    const double b = o.side == "this" ? 0 : run(peer);
    ts.push_back(a);
    tp.push_back(b);
    if (a > 0 && b > 0) ratios.push_back(a / b);
  }
  if (!o.side.empty()) {
    std::printf("%s (%s only): %.1f us per call, median of %d rounds\n", name.c_str(), o.side.c_str(),
                median(o.side == "this" ? ts : tp) * 1e6, o.rounds);
  } else {
    std::printf("%s: this / %s = %.2f   (this %.1f us, peer %.1f us, median of %d rounds)%s\n", name.c_str(),
                peer_name, median(ratios), median(ts) * 1e6, median(tp) * 1e6, o.rounds,
                goal > 0 ? (median(ratios) <= goal ? "  [goal <= " + std::to_string(goal).substr(0, 4) + " met]"
                                                   : "  [goal <= " + std::to_string(goal).substr(0, 4) + " NOT met]")
                               .c_str()
                         : "");
  }
  std::fflush(stdout);
}

}  // namespace qel::bench
