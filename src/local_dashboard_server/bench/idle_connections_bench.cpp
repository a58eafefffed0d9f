// The loopback HTTP servers with many idle connections open: the time of a download (1 KiB and
// 64 MiB from the artifact file server, an extension page from the extension server) with 0, 16,
// 64 and 256 sockets that connect and send nothing, against the same download with none open.
//
//   idle_connections_bench [rounds]      (5 rounds per figure by default; the median is shown)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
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

const std::vector<uint8_t> kKey(32, 7);

std::string signed_link(const std::string& base, const std::string& key) {
  const uint64_t expires = *utc::unix_seconds_now() + 3600;
  return base + "/" + key + "?expires=" + std::to_string(expires) +
         "&signature=" + dashboard_server::artifacts::local_link_signature(kKey, key, expires);
}

// Median seconds of `rounds` GETs of `url` (with `host` as Host when given), each with `idle`
// fresh idle sockets open to `port`; negative when a GET failed.
double median_seconds(const std::string& url, const std::string& host, uint16_t port, int idle, int rounds,
                      size_t expected_size) {
  http::Client client;
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    testing::IdleConnections sockets(port, idle);
    if (sockets.established() != idle) return -1;
    const auto start = Clock::now();
    http::Request request{.url = url, .timeouts = {.total = std::chrono::seconds(120)}};
    if (!host.empty()) request.headers = {{"Host", host}};
    auto r = client.send(request);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!r.ok() || r->status != 200 || r->body.size() != expected_size) return -1;
    times.push_back(s);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

constexpr std::string_view kHelp =
    "idle_connections_bench: a download from the loopback HTTP servers while many idle sockets are open\n"
    "cases:\n"
    "  artifact 1 KiB, artifact 64 MiB (local artifact file server), extension page (extension server),\n"
    "  each with 0, 16, 64 and 256 idle sockets open; the median time and the ratio to none open\n"
    "usage:\n"
    "  idle_connections_bench [rounds]   rounds per figure (default 5)\n";

int main(int argc, char** argv) {
  qel::bench::answer_help(argc, argv, kHelp);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path dir = fs::temp_directory_path() / ("qel-idle-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "artifacts");
  std::ofstream(dir / "artifacts" / "small.bin", std::ios::binary) << std::string(1024, 'x');
  {
    std::ofstream big(dir / "artifacts" / "big.bin", std::ios::binary);
    const std::string block(1 << 20, 'y');
    for (int i = 0; i < 64; ++i) big << block;
  }
  fs::create_directories(dir / "extensions" / "bench");
  std::ofstream(dir / "extensions" / "bench" / "index.html") << "<p>bench</p>";

  auto files = app::local_dashboard_server::ArtifactFileServer::start(dir / "artifacts", kKey);
  auto pages = extensions::server::ExtensionServer::start(dir / "extensions");
  if (!files.ok() || !pages.ok()) {
    std::fprintf(stderr, "servers did not start\n");
    return 1;
  }
  const uint16_t files_port = (*files)->port();
  const uint16_t pages_port = static_cast<uint16_t>((*pages)->port());
  struct Target {
    const char* name;
    std::string url;
    std::string host;
    uint16_t port;
    size_t size;
  };
  const std::vector<Target> targets = {
      {"artifact 1 KiB", signed_link((*files)->base_url(), "small.bin"), "", files_port, 1024},
      {"artifact 64 MiB", signed_link((*files)->base_url(), "big.bin"), "", files_port, 64u << 20},
      // The page's own origin, bench.localhost, named in the Host header of a 127.0.0.1 address.
      {"extension page", (*pages)->base_url() + "/bench/", "bench.localhost:" + std::to_string(pages_port), pages_port, 12},
  };
  std::printf("%-16s %10s %10s %10s %10s %8s\n", "download", "0 idle", "16 idle", "64 idle", "256 idle", "256/0");
  for (const auto& t : targets) {
    std::vector<double> s;
    for (int idle : {0, 16, 64, 256}) s.push_back(median_seconds(t.url, t.host, t.port, idle, rounds, t.size));
    std::printf("%-16s %9.4fs %9.4fs %9.4fs %9.4fs %7.2fx\n", t.name, s[0], s[1], s[2], s[3], s[0] > 0 ? s[3] / s[0] : 0.0);
  }
  files->reset();
  pages->reset();
  fs::remove_all(dir);
  return 0;
}
