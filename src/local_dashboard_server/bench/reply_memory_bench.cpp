// The memory that replies in flight hold in the extension server: clients ask for a 20 MiB file of
// an extension and never read the reply, and the program's resident size is followed against its
// size at rest (after one whole download of the same file). The clients connect in groups of 10;
// each keeps a small receive buffer, so what waits for them lies in the server. When the program
// grows past a safety bound the bench opens no more clients and says after how many it stopped.
// At the end the clients close, and a page is fetched to show the server still answers.
//
//   reply_memory_bench [clients] [bound MiB]   (1,000 clients and a 2,048 MiB bound by default)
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

#include "platform/http/client.h"
#include "src/extensions/server/server.h"
#include "testing/bench_help.h"
#include "testing/raw_http.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace qel;
using namespace std::chrono_literals;

constexpr size_t kFileBytes = 20u << 20;

// VmRSS of this process in MiB; negative when it cannot be read.
double resident_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return -1;
}

// The largest resident size seen while sampling for `span`.
double peak_over(std::chrono::milliseconds span) {
  double peak = resident_mib();
  for (const auto end = Clock::now() + span; Clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
    peak = std::max(peak, resident_mib());
  }
  return peak;
}

}  // namespace

constexpr std::string_view kHelp =
    "reply_memory_bench: the extension server's resident size while clients ask for a 20 MiB file\n"
    "and never read the reply\n"
    "cases:\n"
    "  the resting size (after one whole download), the largest size while the clients are open,\n"
    "  the growth over rest, the size once they closed, and a page fetched afterwards\n"
    "usage:\n"
    "  reply_memory_bench [clients] [bound]   clients (default 1000); no more clients are opened\n"
    "                                         once the program grew by bound MiB (default 2048)\n";

int main(int argc, char** argv) {
  qel::bench::answer_help(argc, argv, kHelp);
  const int clients = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const double bound_mib = argc > 2 ? std::max(64, std::atoi(argv[2])) : 2048;
  const fs::path dir = fs::temp_directory_path() / ("qel-reply-memory-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "extensions" / "bench");
  {
    std::string bytes(kFileBytes, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream(dir / "extensions" / "bench" / "big.bin", std::ios::binary) << bytes;
    std::ofstream(dir / "extensions" / "bench" / "index.html") << "<p>bench</p>";
  }
  auto pages = extensions::server::ExtensionServer::start(dir / "extensions");
  if (!pages.ok()) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  const auto port = static_cast<uint16_t>((*pages)->port());
  const std::string host = "bench.localhost:" + std::to_string(port);
  const std::string request = "GET /bench/big.bin HTTP/1.1\r\nHost: " + host + "\r\n\r\n";

  http::Client client;
  auto fetch = [&](const std::string& path, size_t size) {
    const auto start = Clock::now();
    auto r = client.send({.url = (*pages)->base_url() + path, .headers = {{"Host", host}},
                          .timeouts = {.total = 60s}});
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    return r.ok() && r->status == 200 && r->body.size() == size ? s : -1.0;
  };
  const double whole = fetch("/bench/big.bin", kFileBytes);
  std::this_thread::sleep_for(1s);
  const double resting = resident_mib();

  std::vector<int> open;
  bool stopped = false;
  double peak = resting;
  while (static_cast<int>(open.size()) < clients && !stopped) {
    for (int i = 0; i < 10 && static_cast<int>(open.size()) < clients; ++i) {
      const int fd = qel::testing::connect_loopback(port);
      if (fd < 0) break;
      const int small = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
      (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      open.push_back(fd);
    }
    peak = std::max(peak, peak_over(200ms));
    stopped = peak - resting > bound_mib;
  }
  if (!stopped) peak = std::max(peak, peak_over(5s));
  const int opened = static_cast<int>(open.size());
  for (int fd : open) ::close(fd);
  std::this_thread::sleep_for(3s);
  const double after = resident_mib();
  const double page = fetch("/bench/", 12);

  std::printf("one whole download of 20 MiB   %8.3f s\n", whole);
  std::printf("resting size                   %8.1f MiB\n", resting);
  std::printf("clients opened                 %8d%s\n", opened, stopped ? "  (stopped at the bound)" : "");
  std::printf("largest size with them open    %8.1f MiB\n", peak);
  std::printf("growth over rest               %8.1f MiB\n", peak - resting);
  std::printf("size 3 s after they closed     %8.1f MiB\n", after);
  std::printf("a page afterwards              %8.4f s\n", page);
  pages->reset();
  fs::remove_all(dir);
  return 0;
}
