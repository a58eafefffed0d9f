// The memory that replies in flight hold in the extension server: clients ask for a 20 MiB file of
// an extension and never read the reply, and the resident size is followed against the size at
// rest (after one whole download of the same file). Two servers are measured: the extension server
// alone in this process, and the real program (qel-tarvel-headless, started as a user runs it,
// with the extension installed in its data folder), whose size is read from /proc/PID/status.
// The clients connect either in groups of 10 (the size sampled between groups) or all at once,
// as fast as they can; each keeps a small receive buffer, so what waits for them lies in the
// server. Each case starts a fresh server. When a server grows past a safety bound the bench opens
// no more clients and says after how many it stopped. At the end the clients close, and a page is
// fetched to show the server still answers.
//
//   reply_memory_bench [clients] [bound MiB] [runs]   (1,000 clients, a 2,048 MiB bound, 3 runs)
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/client.h"
#include "src/extensions/server/server.h"
#include "testing/bench_help.h"
#include "testing/headless_program.h"
#include "testing/raw_http.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace qel;
using namespace std::chrono_literals;

constexpr size_t kFileBytes = 20u << 20;

// What /proc/PID/status tells of a process's size, in MiB, and its thread count; negative values
// when it cannot be read.
struct Size {
  double rss = -1;   // VmRSS
  double anon = -1;  // RssAnon
  int threads = -1;
};

Size size_of(const std::string& status_file) {
  Size s;
  std::ifstream in(status_file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss = std::atof(line.c_str() + 6) / 1024.0;
    if (line.rfind("RssAnon:", 0) == 0) s.anon = std::atof(line.c_str() + 8) / 1024.0;
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atoi(line.c_str() + 8);
  }
  return s;
}

// The largest of each measure seen while sampling for `span`, starting from `seen`.
Size peak_over(const std::string& status_file, Size seen, std::chrono::milliseconds span) {
  for (const auto end = Clock::now() + span; Clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
    const Size now = size_of(status_file);
    seen.rss = std::max(seen.rss, now.rss);
    seen.anon = std::max(seen.anon, now.anon);
    seen.threads = std::max(seen.threads, now.threads);
  }
  return seen;
}

// A data folder whose `extensions` holds the extension "bench": a page and the 20 MiB file.
void write_extension(const fs::path& extensions) {
  const fs::path folder = extensions / "bench";
  fs::create_directories(folder);
  std::string bytes(kFileBytes, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::ofstream(folder / "big.bin", std::ios::binary) << bytes;
  std::ofstream(folder / "index.html") << "<p>bench</p>";
  std::ofstream(folder / "extension.json")
      << R"({"id":"bench","name":"Bench","version":"1.0.0","entry":"index.html"})";
}

struct Options {
  int clients = 1000;
  double bound_mib = 2048;
  bool together = false;
};

// One case against the server at `base_url` (http://127.0.0.1:PORT) whose process reports its
// size in `status_file`; prints one line of results.
void measure(const std::string& label, const std::string& base_url, const std::string& status_file,
             const Options& options) {
  const auto port = static_cast<uint16_t>(std::stoi(base_url.substr(base_url.rfind(':') + 1)));
  const std::string host = "bench.localhost:" + std::to_string(port);
  const std::string request = "GET /bench/big.bin HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  http::Client client;
  auto fetch = [&](const std::string& path, size_t size) {
    const auto start = Clock::now();
    auto r = client.send({.url = base_url + path, .headers = {{"Host", host}}, .timeouts = {.total = 60s}});
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    return r.ok() && r->status == 200 && r->body.size() == size ? s : -1.0;
  };
  const double whole = fetch("/bench/big.bin", kFileBytes);
  std::this_thread::sleep_for(3s);
  const Size resting = size_of(status_file);

  std::vector<int> open;
  bool stopped = false;
  Size peak = resting;
  const size_t group = options.together ? static_cast<size_t>(options.clients) : 10;
  while (static_cast<int>(open.size()) < options.clients && !stopped) {
    for (size_t i = 0; i < group && static_cast<int>(open.size()) < options.clients; ++i) {
      const int fd = qel::testing::connect_loopback(port);
      if (fd < 0) break;
      const int small = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
      (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      open.push_back(fd);
    }
    peak = peak_over(status_file, peak, 200ms);
    stopped = peak.rss - resting.rss > options.bound_mib;
  }
  if (!stopped) peak = peak_over(status_file, peak, 5s);
  const int opened = static_cast<int>(open.size());
  for (int fd : open) ::close(fd);
  std::this_thread::sleep_for(3s);
  const Size after = size_of(status_file);
  const double page = fetch("/bench/", 12);

  std::printf("%-34s %7.3f %7.1f %5d%s %7.1f %7.1f %7.1f %7d %7d %7.1f %8.4f\n", label.c_str(), whole, resting.rss,
              opened, stopped ? "!" : " ", peak.rss, peak.rss - resting.rss, peak.anon - resting.anon,
              resting.threads, peak.threads, after.rss, page);
  std::fflush(stdout);
}

// The extension server alone, in this process.
void in_process(const fs::path& dir, const std::string& label, const Options& options) {
  write_extension(dir / "extensions");
  auto pages = extensions::server::ExtensionServer::start(dir / "extensions");
  if (!pages.ok()) {
    std::printf("%-34s server did not start\n", label.c_str());
    return;
  }
  measure(label, (*pages)->base_url(), "/proc/self/status", options);
}

// The real program, with the extension installed in its data folder.
void through_program(const fs::path& dir, const std::string& label, const Options& options) {
  write_extension(dir / "data" / "extensions");
  std::string error;
  auto program = qel::testing::HeadlessProgram::start(
      QEL_HEADLESS_PATH, {{"QEL_APP_DATA_DIR", (dir / "data").string()}, {"NO_COLOR", "1"}}, dir / "stderr.log",
      &error);
  if (!program) {
    std::printf("%-34s program did not start: %s\n", label.c_str(), error.c_str());
    return;
  }
  const auto base = program->call("get_extension_base_url");
  if (!base.value("ok", false)) {
    std::printf("%-34s no extension base address: %s\n", label.c_str(), base.dump().c_str());
    return;
  }
  measure(label, base["value"].get<std::string>(), "/proc/" + std::to_string(program->pid()) + "/status", options);
  (void)program->finish();
}

}  // namespace

constexpr std::string_view kHelp =
    "reply_memory_bench: the resident size of the extension server while clients ask for a 20 MiB\n"
    "file and never read the reply, in this process and through the real program\n"
    "cases (each run, each on a fresh server):\n"
    "  server, in groups of 10       the extension server alone in this process\n"
    "  server, all at once\n"
    "  program, in groups of 10      qel-tarvel-headless with the extension installed\n"
    "  program, all at once\n"
    "columns: one whole download (s), resting VmRSS (MiB), clients opened (! when stopped at the\n"
    "  bound), largest VmRSS with them open, its growth over rest, the growth of RssAnon, threads\n"
    "  at rest and at most, VmRSS 3 s after the clients closed, a page fetched afterwards (s)\n"
    "usage:\n"
    "  reply_memory_bench [clients] [bound] [runs]   clients (default 1000); no more clients are\n"
    "                                                opened once a server grew by bound MiB (default\n"
    "                                                2048); runs of every case (default 3)\n";

int main(int argc, char** argv) {
  qel::bench::answer_help(argc, argv, kHelp);
  Options options;
  options.clients = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  options.bound_mib = argc > 2 ? std::max(64, std::atoi(argv[2])) : 2048;
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const fs::path dir = fs::temp_directory_path() / ("qel-reply-memory-bench-" + std::to_string(::getpid()));

  std::printf("%-34s %7s %7s %6s %7s %7s %7s %7s %7s %7s %8s\n", "case", "whole", "rest", "open", "largest",
              "growth", "anon+", "thr", "thr max", "closed", "page");
  const std::vector<std::pair<std::string, std::function<void(const fs::path&, const std::string&, const Options&)>>>
      servers = {{"server", in_process}, {"program", through_program}};
  for (int run = 1; run <= runs; ++run) {
    for (const auto& [name, serve] : servers) {
      for (const bool together : {false, true}) {
        Options o = options;
        o.together = together;
        const std::string label = name + (together ? ", all at once" : ", in groups of 10") + " #" + std::to_string(run);
        fs::remove_all(dir);
        serve(dir, label, o);
      }
    }
  }
  fs::remove_all(dir);
  return 0;
}
