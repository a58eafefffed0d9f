// Download benchmark: one file served by Debian's nginx on loopback, fetched by the download
// subsystem's batch in this process (probe, transfer into the temporary file, size checks,
// rename), by the qel-tarvel-headless program through `http_download_command` (its progress
// events included), and by `curl -s -o` into the same folder. Per run: wall time, CPU time and,
// for the batch, how far the process's resident memory grew while it ran, for 256 MiB, 512 MiB
// and 2 GiB files (DOWNLOAD_BENCH_SIZES_MIB, comma-separated, to change). The program's CPU is
// counted two ways, on a fresh application-data folder (its first start) and on a used one (set up
// by an earlier start): its whole life (launch, the call, exit; curl's figure holds its own launch
// too), and the call alone (its process's CPU from the call's sending to its answer, sent once the
// start-up work has ended); its wall time is the call's. Prints the
// wall and CPU ratios against curl at the end. Every file lives in a fresh temporary folder that
// is removed afterwards.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/runtime/process.h"
#include "src/download_manager/http_download.h"
#include "testing/bench_help.h"
#include "testing/headless_program.h"
#include "testing/nginx.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path g_dir;
std::unique_ptr<qel::testing::Nginx> g_nginx;
struct Figures {
  double wall = 0, cpu = 0, call_cpu = 0;
  int runs = 0;
};
std::map<std::pair<std::string, int64_t>, Figures> g_figures;

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }
double cpu_of(int who) {
  rusage u{};
  getrusage(who, &u);
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

long rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Samples the resident size while it lives; the largest growth over the start.
class RssWatch {
 public:
  RssWatch() : base_(rss_bytes()), peak_(base_), thread_([this] {
    while (!done_) {
      peak_ = std::max(peak_.load(), rss_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }) {}
  double growth_mib() {
    done_ = true;
    thread_.join();
    return static_cast<double>(peak_ - base_) / (1 << 20);
  }

 private:
  long base_;
  std::atomic<long> peak_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

std::string file_name(int64_t mib) { return "model-" + std::to_string(mib) + ".bin"; }
std::string url_of(int64_t mib) { return g_nginx->base_url() + "/" + file_name(mib); }

void record(benchmark::State& state, const std::string& name, double wall, double cpu, double call_cpu = 0) {
  auto& f = g_figures[{name, state.range(0)}];
  f.wall += wall;
  f.cpu += cpu;
  f.call_cpu += call_cpu;
  ++f.runs;
  state.SetIterationTime(wall);
}

void BM_Curl(benchmark::State& state) {
  const fs::path out = g_dir / "out" / "curl.bin";
  for (auto _ : state) {
    fs::remove(out);
    const double cpu0 = cpu_of(RUSAGE_CHILDREN);
    const auto t0 = Clock::now();
    qel::rt::ProcessSpec launch;
    launch.program = "curl";
    launch.args = {"-s", "--noproxy", "*", "-o", out.string(), url_of(state.range(0))};
    auto done = qel::rt::run_to_end(launch);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!done.ok() || !done->success()) state.SkipWithError("curl failed");
    record(state, "curl", wall, cpu_of(RUSAGE_CHILDREN) - cpu0);
  }
  fs::remove(out);
}

void BM_Batch(benchmark::State& state) {
  const fs::path out = g_dir / "out" / file_name(state.range(0));
  double growth = 0;
  for (auto _ : state) {
    fs::remove(out);
    RssWatch watch;
    const double cpu0 = cpu_of(RUSAGE_SELF);
    const auto t0 = Clock::now();
    auto batch = qel::http_download::start_download_batch(
        {{qel::url::Url::parse(url_of(state.range(0))).value(), out}}, std::nullopt);
    int last = -1;
    if (batch.ok()) {
      while (auto v = batch->progress.recv()) last = *v;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    growth = std::max(growth, watch.growth_mib());
    if (last != 100 || fs::file_size(out) != static_cast<uint64_t>(state.range(0)) << 20) {
      state.SkipWithError("the batch did not complete");
    }
    record(state, "batch", wall, cpu_of(RUSAGE_SELF) - cpu0);
  }
  state.counters["rss_growth_MiB"] = growth;
  fs::remove(out);
}

// The CPU time of process `pid` so far (all its threads, the ended ones included), in seconds.
double process_cpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::stringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Waits until the program's start-up work (the local dashboard's seeding among it) has ended: its
// CPU time stands still over 200 ms, or 20 s have passed.
void settle(pid_t pid) {
  double before = process_cpu(pid);
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double now = process_cpu(pid);
    if (now == before) return;
    before = now;
  }
}

// The environment of the program on the application-data folder in `root`.
std::map<std::string, std::optional<std::string>> program_env(const fs::path& root) {
  return {{"QEL_APP_DATA_DIR", (root / "data").string()}, {"XDG_CONFIG_HOME", (root / "config").string()},
          {"XDG_DATA_HOME", (root / "xdg-data").string()}, {"LLAMA_CPP_INSTALL_DIR", (root / "llama").string()},
          {"QEL_LOG", "warn"},                             {"NO_COLOR", "1"}};
}

// The program on an application-data folder, started, asked for the file through
// `http_download_command` once its start-up work has ended, and closed; its whole life's CPU is its
// rusage once it is reaped, the wall time the call's alone. On a fresh folder each run (its first
// start: the local dashboard's account is made), or on one that an earlier start (not counted)
// has set up, as a person's is: `used`.
void run_program(benchmark::State& state, bool used) {
  const fs::path root = g_dir / (used ? "program-used" : "program");
  const fs::path out = root / "data" / "files" / file_name(state.range(0));
  const auto env = program_env(root);
  if (used) {
    fs::remove_all(root);
    fs::create_directories(root);
    std::string error;
    auto first = qel::testing::HeadlessProgram::start(QEL_HEADLESS_PATH, env, root / "stderr.log", &error);
    if (!first) {
      state.SkipWithError(("the program did not start: " + error).c_str());
      return;
    }
    settle(first->pid());
    (void)first->finish(std::chrono::minutes(1));
  }
  for (auto _ : state) {
    if (used) {
      fs::remove(out);
    } else {
      fs::remove_all(root);
      fs::create_directories(root);
    }
    const double cpu0 = cpu_of(RUSAGE_CHILDREN);
    std::string error;
    auto program = qel::testing::HeadlessProgram::start(QEL_HEADLESS_PATH, env, root / "stderr.log", &error);
    if (!program) {
      state.SkipWithError(("the program did not start: " + error).c_str());
      break;
    }
    settle(program->pid());
    const double call_cpu0 = process_cpu(program->pid());
    const auto call0 = Clock::now();
    const auto answer = program->call(
        "http_download_command",
        {{"urlAndOutputNames", qel::testing::HeadlessProgram::Json::array(
                                   {qel::testing::HeadlessProgram::Json::array({url_of(state.range(0)), file_name(state.range(0))})})},
         {"persistFolder", "files"}},
        std::chrono::minutes(10));
    const double call_cpu = process_cpu(program->pid()) - call_cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - call0).count();
    const auto status = program->finish(std::chrono::minutes(1));
    const bool done = answer.value("ok", false) && answer["value"].value("status", "") == "done";
    std::error_code ec;
    if (!done || !status || *status != 0 || fs::file_size(out, ec) != static_cast<uint64_t>(state.range(0)) << 20) {
      state.SkipWithError(("the program's download did not complete: " + answer.dump()).c_str());
    }
    record(state, used ? "program-used" : "program", wall, cpu_of(RUSAGE_CHILDREN) - cpu0, call_cpu);
  }
  fs::remove_all(root);
}

void BM_Program(benchmark::State& state) { run_program(state, false); }
void BM_ProgramUsed(benchmark::State& state) { run_program(state, true); }

std::vector<int64_t> sizes() {
  std::vector<int64_t> out;
  const char* env = std::getenv("DOWNLOAD_BENCH_SIZES_MIB");
  std::stringstream list(env && *env ? env : "256,512,2048");
  for (std::string item; std::getline(list, item, ',');) out.push_back(std::stoll(item));
  return out;
}

}  // namespace

constexpr const char* kHelp = R"(download_bench: one file served by Debian's nginx on loopback, fetched by the download
subsystem's batch in this process (probe, transfer into the temporary file, size checks, rename),
by qel-tarvel-headless through `http_download_command`, and by `curl -s -o` into the same folder;
wall time, CPU time and resident-memory growth per run, and the wall and CPU ratios against curl at
the end (the program's CPU over its whole life and over the call alone).

Cases: "curl -o/SIZE", "batch/SIZE", "program/SIZE" (a fresh application-data folder each run) and
"program-used/SIZE" (a folder an earlier, uncounted start has set up) for each size in MiB (256, 512
and 2048 by default).

Environment:
  DOWNLOAD_BENCH_SIZES_MIB   comma-separated sizes in MiB (default 256,512,2048)

Options: --help (this text), and the benchmark library's flags (--benchmark_filter=REGEX, ...).
)";

int main(int argc, char** argv) {
  qel::bench::answer_help(argc, argv, kHelp);
  g_dir = fs::temp_directory_path() / ("qel-download-bench-" + std::to_string(getpid()));
  fs::create_directories(g_dir / "www");
  fs::create_directories(g_dir / "out");
  for (int64_t mib : sizes()) {
    // Sparse: nginx serves it from the page cache; both clients fetch the same bytes.
    const fs::path source = g_dir / "www" / file_name(mib);
    std::ofstream{source};
    fs::resize_file(source, static_cast<uintmax_t>(mib) << 20);
    for (auto* b : {benchmark::RegisterBenchmark("curl -o", BM_Curl), benchmark::RegisterBenchmark("batch", BM_Batch),
                    benchmark::RegisterBenchmark("program", BM_Program),
                    benchmark::RegisterBenchmark("program-used", BM_ProgramUsed)}) {
      b->Arg(mib)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
    }
  }
  auto nginx = qel::testing::Nginx::start(g_dir / "www", g_dir / "nginx");
  if (!nginx.ok()) {
    std::fprintf(stderr, "%s\n", nginx.error().message.c_str());
    fs::remove_all(g_dir);
    return 1;
  }
  g_nginx = std::move(*nginx);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (int64_t mib : sizes()) {
    const auto& curl = g_figures[{"curl", mib}];
    if (!curl.runs) continue;
    const auto per_run = [](double total, int runs) { return 1000 * total / runs; };
    if (const auto& batch = g_figures[{"batch", mib}]; batch.runs) {
      std::printf("%lld MiB: batch/curl wall %.2f (%.0f ms vs %.0f ms), cpu %.2f (%.0f ms vs %.0f ms)\n",
                  static_cast<long long>(mib), (batch.wall / batch.runs) / (curl.wall / curl.runs),
                  per_run(batch.wall, batch.runs), per_run(curl.wall, curl.runs),
                  (batch.cpu / batch.runs) / (curl.cpu / curl.runs), per_run(batch.cpu, batch.runs),
                  per_run(curl.cpu, curl.runs));
    }
    for (const char* name : {"program", "program-used"}) {
      const auto& program = g_figures[{name, mib}];
      if (!program.runs) continue;
      std::printf("%lld MiB: %s/curl wall %.2f (%.0f ms vs %.0f ms), cpu %.2f (%.0f ms vs %.0f ms), "
                  "the call's cpu %.2f (%.0f ms)\n",
                  static_cast<long long>(mib), name, (program.wall / program.runs) / (curl.wall / curl.runs),
                  per_run(program.wall, program.runs), per_run(curl.wall, curl.runs),
                  (program.cpu / program.runs) / (curl.cpu / curl.runs), per_run(program.cpu, program.runs),
                  per_run(curl.cpu, curl.runs), (program.call_cpu / program.runs) / (curl.cpu / curl.runs),
                  per_run(program.call_cpu, program.runs));
    }
  }
  g_nginx.reset();
  fs::remove_all(g_dir);
  return 0;
}
