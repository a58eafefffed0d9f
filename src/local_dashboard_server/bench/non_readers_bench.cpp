// The loopback HTTP servers while clients ask for a 20 MiB file and never read: the time of a
// 1 KiB extension page (extension server) and of a 1 KiB signed artifact (local artifact file
// server), each fetched 1 s after 2,000 such clients connected to that server, against the same
// fetch with none; and the process's threads and resident size while they are connected.
//
//   non_readers_bench [rounds] [clients]   (3 rounds, 2,000 clients by default)
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/utc_time.h"
#include "platform/http/client.h"
#include "qel_dashboard_server/artifacts/local_storage.h"
#include "src/extensions/server/server.h"
#include "src/local_dashboard_server/artifact_file_server.h"
#include "testing/bench_help.h"
#include "testing/raw_http.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace qel;
using namespace std::chrono_literals;

const std::vector<uint8_t> kKey(32, 7);

std::string signed_target(const std::string& key) {
  const uint64_t expires = *utc::unix_seconds_now() + 3600;
  return "/" + key + "?expires=" + std::to_string(expires) +
         "&signature=" + dashboard_server::artifacts::local_link_signature(kKey, key, expires);
}

// A field of /proc/self/status ("Threads", "VmRSS"), as a number.
double status_field(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(name) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atof(line.c_str() + prefix.size());
  }
  return -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

struct Target {
  const char* name;
  std::string url;       // the small file
  std::string host;      // Host header of the fetch ("" for the default)
  std::string big_head;  // the request a non-reader sends
  uint16_t port;
};

}  // namespace

constexpr std::string_view kHelp =
    "non_readers_bench: a 1 KiB extension page and a 1 KiB signed artifact fetched while clients ask\n"
    "the same server for a 20 MiB file and never read\n"
    "cases:\n"
    "  extension page, artifact 1 KiB: the fetch with no such clients and 1 s after the clients\n"
    "  connected (median and worst of the rounds; -1 for a fetch that failed within 30 s), and the\n"
    "  process's threads and resident size with them connected\n"
    "usage:\n"
    "  non_readers_bench [rounds] [clients]   rounds (default 3), clients per server (default 2000)\n";

int main(int argc, char** argv) {
  qel::bench::answer_help(argc, argv, kHelp);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int clients = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2000;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  const fs::path dir = fs::temp_directory_path() / ("qel-non-readers-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "artifacts");
  fs::create_directories(dir / "extensions" / "bench");
  const std::string big(20u << 20, 'b'), small(1024, 's');
  std::ofstream(dir / "artifacts" / "big.bin", std::ios::binary) << big;
  std::ofstream(dir / "artifacts" / "small.bin", std::ios::binary) << small;
  std::ofstream(dir / "extensions" / "bench" / "big.bin", std::ios::binary) << big;
  std::ofstream(dir / "extensions" / "bench" / "index.html", std::ios::binary) << small;

  auto files_server = app::local_dashboard_server::ArtifactFileServer::start(dir / "artifacts", kKey);
  auto pages_server = extensions::server::ExtensionServer::start(dir / "extensions");
  if (!files_server.ok() || !pages_server.ok()) {
    std::fprintf(stderr, "servers did not start\n");
    return 1;
  }
  const auto pages_port = static_cast<uint16_t>((*pages_server)->port());
  const auto files_port = (*files_server)->port();
  const std::string page_host = "bench.localhost:" + std::to_string(pages_port);
  const std::vector<Target> targets = {
      {"extension page", (*pages_server)->base_url() + "/bench/", page_host,
       qel::testing::raw_request("GET", "/bench/big.bin", page_host), pages_port},
      {"artifact 1 KiB", (*files_server)->base_url() + signed_target("small.bin"), "",
       qel::testing::raw_request("GET", signed_target("big.bin"), "127.0.0.1:" + std::to_string(files_port)),
       files_port},
  };

  http::Client client;
  auto fetch = [&](const Target& t) {
    http::Request request{.url = t.url, .timeouts = {.total = 30s}};
    if (!t.host.empty()) request.headers = {{"Host", t.host}};
    const auto start = Clock::now();
    auto r = client.send(request);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    return r.ok() && r->status == 200 && r->body.size() == 1024 ? s : -1.0;
  };
  struct Figures {
    std::vector<double> none, with;
    double threads = 0, rss_growth = 0;
    int open = 0;
  };
  std::vector<Figures> figures(targets.size());
  for (int round = 0; round < rounds; ++round) {
    for (size_t t = 0; t < targets.size(); ++t) {
      std::this_thread::sleep_for(1s);
      figures[t].none.push_back(fetch(targets[t]));
      const double rss_before = status_field("VmRSS");
      qel::testing::IdleConnections non_readers(targets[t].port, clients, 10s, targets[t].big_head);
      std::this_thread::sleep_for(1s);
      figures[t].with.push_back(fetch(targets[t]));
      figures[t].threads = std::max(figures[t].threads, status_field("Threads"));
      figures[t].rss_growth = std::max(figures[t].rss_growth, (status_field("VmRSS") - rss_before) / 1024);
      figures[t].open = non_readers.still_open();
    }
  }
  std::printf("%-16s %8s %10s %10s %10s %8s %8s %12s\n", "fetch", "clients", "none", "with", "worst", "open",
              "threads", "RSS growth");
  for (size_t t = 0; t < targets.size(); ++t) {
    const Figures& f = figures[t];
    const bool failed = std::any_of(f.with.begin(), f.with.end(), [](double s) { return s < 0; });
    std::printf("%-16s %8d %9.4fs %9.4fs %9.4fs %8d %8.0f %8.1f MiB\n", targets[t].name, clients, median(f.none),
                median(f.with), failed ? -1.0 : *std::max_element(f.with.begin(), f.with.end()), f.open, f.threads,
                f.rss_growth);
  }
  files_server->reset();
  pages_server->reset();
  fs::remove_all(dir);
  return 0;
}
