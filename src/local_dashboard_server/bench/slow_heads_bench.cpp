// The loopback HTTP servers under a slow-head attack: the time of a download (a 1 KiB artifact
// from the artifact file server, an extension page from the extension server) made 1 s and 5 s
// after the attack's sockets were opened, against the same download with none open. The sockets
// are idle (connect, send nothing; opened again when the server closes them), slow (a request
// line, then one more byte on every socket each second, as a client that never finishes its head)
// or half of each, 2,000 in all; or 4,000 whose heads hold about 61 KB of short lines ("\nx"
// repeated) and grow by one more line every 50 ms, so that every read brings a line end to search.
//
//   slow_heads_bench [rounds] [mix]   (5 rounds per figure by default; median and worst are shown;
//                                      mix: run only the mix whose name begins so)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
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
constexpr int kSockets = 2000;
constexpr int kLineSockets = 4000;
// A head of short lines that never ends: "\nx" repeated after a first header line, about 61 KB.
const std::string kLinesHead = "GET /slow HTTP/1.1\r\nA: b" + [] {
  std::string lines;
  for (int i = 0; i < 30500; ++i) lines += "\nx";
  return lines;
}();

std::string signed_link(const std::string& base, const std::string& key) {
  const uint64_t expires = *utc::unix_seconds_now() + 3600;
  return base + "/" + key + "?expires=" + std::to_string(expires) +
         "&signature=" + dashboard_server::artifacts::local_link_signature(kKey, key, expires);
}

// `slow` sockets that trickle a head, `idle` ones that send nothing and `lines` ones that hold a
// long head of short lines and add a line every 50 ms, to `port`, until destroyed.
class Attack {
 public:
  Attack(uint16_t port, int slow, int idle, int lines) {
    for (int i = 0; i < slow + idle + lines; ++i) {
      const int fd = qel::testing::connect_loopback(port);
      if (fd < 0) continue;
      if (i < slow) {
        (void)::send(fd, "GET /slow HTTP/1.1\r\n", 20, MSG_NOSIGNAL);
        slow_.push_back(fd);
      } else if (i < slow + idle) {
        idle_.push_back(fd);
      } else {
        (void)::send(fd, kLinesHead.data(), kLinesHead.size(), MSG_NOSIGNAL);
        lines_.push_back(fd);
      }
    }
    trickle_ = std::thread([this, port] {
      for (int tick = 0; !done_; ++tick) {
        for (int fd : lines_) (void)::send(fd, "\nx", 2, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (tick % 20 == 0) {
          for (int fd : slow_) (void)::send(fd, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          // An idle socket the server closed is opened again, as an attacker would.
          for (int& fd : idle_) {
            char byte;
            if (::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0) {
              ::close(fd);
              fd = qel::testing::connect_loopback(port);
            }
          }
        }
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  ~Attack() {
    done_ = true;
    trickle_.join();
    for (int fd : slow_) ::close(fd);
    for (int fd : idle_) ::close(fd);
    for (int fd : lines_) ::close(fd);
  }
  int open() const { return static_cast<int>(slow_.size() + idle_.size() + lines_.size()); }

 private:
  std::vector<int> slow_, idle_, lines_;
  std::atomic<bool> done_{false};
  std::thread trickle_;
};

struct Target {
  const char* name;
  std::string url;
  std::string host;
  uint16_t port;
  size_t size;
};

// Seconds of one GET of the target; negative when it failed.
double download(http::Client& client, const Target& t) {
  http::Request request{.url = t.url, .timeouts = {.total = std::chrono::seconds(120)}};
  if (!t.host.empty()) request.headers = {{"Host", t.host}};
  const auto start = Clock::now();
  auto r = client.send(request);
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  return r.ok() && r->status == 200 && r->body.size() == t.size ? s : -1;
}

struct Figures {
  std::vector<double> none, at1, at5;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}
double worst(const std::vector<double>& v) {
  if (std::any_of(v.begin(), v.end(), [](double s) { return s < 0; })) return -1;
  return v.empty() ? -1 : *std::max_element(v.begin(), v.end());
}

}  // namespace

constexpr std::string_view kHelp =
    "slow_heads_bench: a download from the loopback HTTP servers while 2,000 sockets are idle or send\n"
    "their request head a byte per second, or 4,000 hold a 61 KB head of short lines and add one\n"
    "every 50 ms\n"
    "cases:\n"
    "  artifact 1 KiB (local artifact file server), extension page (extension server), each with\n"
    "  2,000 idle, 2,000 slow, 1,000 + 1,000, and 4,000 line sockets; the download 1 s and 5 s into\n"
    "  the attack against the same download with none open (rounds interleaved; median and worst)\n"
    "usage:\n"
    "  slow_heads_bench [rounds] [mix]   rounds per figure (default 5); only the mixes whose name\n"
    "                                    begins with mix (\"2000\", \"1000\", \"4000 lines\")\n";

int main(int argc, char** argv) {
  qel::bench::answer_help(argc, argv, kHelp);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string only = argc > 2 ? argv[2] : "";
  const fs::path dir = fs::temp_directory_path() / ("qel-slow-heads-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "artifacts");
  std::ofstream(dir / "artifacts" / "small.bin", std::ios::binary) << std::string(1024, 'x');
  fs::create_directories(dir / "extensions" / "bench");
  std::ofstream(dir / "extensions" / "bench" / "index.html") << "<p>bench</p>";

  auto files = app::local_dashboard_server::ArtifactFileServer::start(dir / "artifacts", kKey);
  auto pages = extensions::server::ExtensionServer::start(dir / "extensions");
  if (!files.ok() || !pages.ok()) {
    std::fprintf(stderr, "servers did not start\n");
    return 1;
  }
  const uint16_t pages_port = static_cast<uint16_t>((*pages)->port());
  const std::vector<Target> targets = {
      {"artifact 1 KiB", signed_link((*files)->base_url(), "small.bin"), "", (*files)->port(), 1024},
      {"extension page", (*pages)->base_url() + "/bench/", "bench.localhost:" + std::to_string(pages_port), pages_port,
       12},
  };
  struct Mix {
    const char* name;
    int slow, idle, lines;
  };
  std::vector<Mix> mixes;
  for (const Mix& mix : std::vector<Mix>{{"2000 idle", 0, kSockets, 0},
                                         {"2000 slow", kSockets, 0, 0},
                                         {"1000+1000", kSockets / 2, kSockets / 2, 0},
                                         {"4000 lines", 0, 0, kLineSockets}}) {
    if (std::string_view(mix.name).starts_with(only)) mixes.push_back(mix);
  }

  http::Client client;
  // figures[target][mix]
  std::vector<std::vector<Figures>> figures(targets.size(), std::vector<Figures>(mixes.size()));
  for (int round = 0; round < rounds; ++round) {
    for (size_t t = 0; t < targets.size(); ++t) {
      for (size_t m = 0; m < mixes.size(); ++m) {
        // After the last attack's sockets were closed and the server has seen them go.
        std::this_thread::sleep_for(1s);
        figures[t][m].none.push_back(download(client, targets[t]));
        const Mix& mix = mixes[m];
        Attack attack(targets[t].port, mix.slow, mix.idle, mix.lines);
        if (attack.open() != mix.slow + mix.idle + mix.lines) {
          std::fprintf(stderr, "only %d sockets opened\n", attack.open());
        }
        const auto begun = Clock::now();
        std::this_thread::sleep_until(begun + 1s);
        figures[t][m].at1.push_back(download(client, targets[t]));
        std::this_thread::sleep_until(begun + 5s);
        figures[t][m].at5.push_back(download(client, targets[t]));
      }
    }
  }
  std::printf("%-16s %-10s %10s %10s %10s %10s %10s %8s\n", "download", "sockets", "none", "at 1 s", "at 5 s",
              "worst 1 s", "worst 5 s", "5s/none");
  for (size_t t = 0; t < targets.size(); ++t) {
    for (size_t m = 0; m < mixes.size(); ++m) {
      const Figures& f = figures[t][m];
      const double none = median(f.none), at5 = median(f.at5);
      std::printf("%-16s %-10s %9.4fs %9.4fs %9.4fs %9.4fs %9.4fs %7.2fx\n", targets[t].name, mixes[m].name, none,
                  median(f.at1), at5, worst(f.at1), worst(f.at5), none > 0 ? at5 / none : 0.0);
    }
  }
  files->reset();
  pages->reset();
  fs::remove_all(dir);
  return 0;
}
