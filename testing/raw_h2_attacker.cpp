// Raw HTTP/2 attacks on a loopback server, run as a process of its own so that a benchmark can run
// several at once and measure the server apart from them:
//
//   qel_raw_h2_attacker PORT ATTACK N
//
//   rapid-reset  N HEADERS + RST_STREAM(CANCEL) pairs on one connection (Echo, no token), written as
//                fast as the connection takes them; stops when the server closes
//   open-streams N Echo streams on one connection, each a HEADERS and a message prefix announcing
//                100 bytes that never come; the connection is held 8 s
//   big-frame    N connections, each a HEADERS and a DATA frame announcing 4,194,303 bytes and then
//                all of them but the last; held 8 s
//   silent       N connections that send nothing; held 12 s
//   cut-preface  N connections that send the first 10 bytes of the preface; held 12 s
//
// Prints one JSON line of what the server did: the GOAWAY codes and stream resets seen (by code),
// how many connections it closed and how long after their opening.
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "nlohmann/json.hpp"
#include "platform/runtime/process.h"
#include "testing/raw_h2_frames.h"

namespace {

namespace h2 = qel::testing::h2raw;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kEcho = "/qel_dashboard.Dashboard/Echo";

struct Tally {
  std::string attack;
  size_t n = 0;
  size_t opened = 0, failed_connects = 0;
  size_t sent = 0;  // pairs, streams or whole frames written
};

// Reads on every connection until `until` or until the server closed them all.
void hold(std::vector<h2::Connection>& conns, Clock::time_point until) {
  std::vector<pollfd> fds;
  std::vector<size_t> which;
  while (Clock::now() < until) {
    fds.clear();
    which.clear();
    for (size_t i = 0; i < conns.size(); ++i) {
      if (conns[i].answer().closed || conns[i].fd() < 0) continue;
      fds.push_back({conns[i].fd(), POLLIN, 0});
      which.push_back(i);
    }
    if (fds.empty()) return;
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<int64_t>(left, 0, 100)));
    if (ready <= 0) continue;
    for (size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents) conns[which[k]].read(milliseconds(0));
    }
  }
}

void report(const Tally& t, std::vector<h2::Connection>& conns, Clock::time_point started) {
  std::map<std::string, size_t> goaways, resets;
  std::vector<double> closed_ms;
  size_t broken = 0;
  for (auto& c : conns) {
    const h2::Answer& a = c.answer();
    if (a.goaway) ++goaways[std::to_string(*a.goaway)];
    for (const auto& [id, s] : a.streams) {
      if (s.reset) ++resets[std::to_string(*s.reset)];
    }
    if (a.closed && c.closed_at()) {
      closed_ms.push_back(std::chrono::duration<double, std::milli>(*c.closed_at() - c.opened_at()).count());
    }
    broken += !a.broken.empty();
  }
  std::sort(closed_ms.begin(), closed_ms.end());
  nlohmann::json closed_after = nullptr;
  if (!closed_ms.empty()) {
    closed_after = {{"first", closed_ms.front()}, {"median", closed_ms[closed_ms.size() / 2]}, {"last", closed_ms.back()}};
  }
  const nlohmann::json out = {
      {"attack", t.attack},
      {"n", t.n},
      {"connections", t.opened},
      {"failed_connects", t.failed_connects},
      {"sent", t.sent},
      {"goaway", goaways},
      {"resets", resets},
      {"closed", closed_ms.size()},
      {"closed_ms", closed_after},
      {"unreadable", broken},
      {"seconds", std::chrono::duration<double>(Clock::now() - started).count()},
  };
  std::printf("%s\n", out.dump().c_str());
  std::fflush(stdout);
}

// Streams on one connection, each made of `make(id)`, written in batches.
template <class Make>
size_t write_streams(h2::Connection& c, size_t n, Make make) {
  constexpr size_t kBatch = 256;
  size_t sent = 0;
  uint32_t id = 1;
  std::string batch;
  while (sent < n) {
    batch.clear();
    const size_t upto = std::min(n, sent + kBatch);
    for (size_t i = sent; i < upto; ++i, id += 2) batch += make(id);
    if (!c.send(batch)) break;
    sent = upto;
  }
  return sent;
}

// N connections opened one after the other; `first` is sent on each as it opens.
std::vector<h2::Connection> connect_all(int port, size_t n, bool preface, std::string_view first, Tally& t) {
  std::vector<h2::Connection> conns;
  conns.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto c = h2::Connection::open(port, preface);
    if (!c) {
      ++t.failed_connects;
      continue;
    }
    ++t.opened;
    if (!first.empty()) c->send(first);
    conns.push_back(std::move(*c));
  }
  return conns;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: qel_raw_h2_attacker PORT rapid-reset|open-streams|big-frame|silent|cut-preface N\n");
    return 2;
  }
  qel::rt::raise_open_file_limit();
  const int port = std::atoi(argv[1]);
  const std::string attack = argv[2];
  const long long count = std::atoll(argv[3]);
  if (port <= 0 || port > 65535 || count < 1) {
    std::fprintf(stderr, "a port and a positive count, please\n");
    return 2;
  }
  Tally t{attack, static_cast<size_t>(count)};
  const auto started = Clock::now();
  std::vector<h2::Connection> conns;
  if (attack == "rapid-reset" || attack == "open-streams") {
    auto c = h2::Connection::open(port);
    if (!c) {
      t.failed_connects = 1;
      report(t, conns, started);
      return 1;
    }
    t.opened = 1;
    conns.push_back(std::move(*c));
    h2::Connection& one = conns.front();
    if (attack == "rapid-reset") {
      t.sent = write_streams(one, t.n, [](uint32_t id) {
        return h2::request_headers(id, kEcho, false) + h2::rst_stream(id, h2::kCancel);
      });
      // What the server answers once the last pair is in.
      one.read(milliseconds(5000), [](const h2::Answer& a) { return a.closed; });
    } else {
      const std::string prefix = h2::grpc_message("", 0, 100);
      t.sent = write_streams(one, t.n, [&](uint32_t id) {
        return h2::request_headers(id, kEcho, false) + h2::data(id, prefix, false);
      });
      hold(conns, started + std::chrono::seconds(8));
    }
  } else if (attack == "big-frame") {
    constexpr uint32_t kAnnounced = 4'194'303;
    // The DATA frame's head announces the whole length; its payload follows apart.
    std::string data_head = h2::frame(h2::kData, 0, 1, "");
    data_head[0] = static_cast<char>(kAnnounced >> 16);
    data_head[1] = static_cast<char>(kAnnounced >> 8);
    data_head[2] = static_cast<char>(kAnnounced);
    const std::string head = h2::request_headers(1, kEcho, false) + data_head;
    conns = connect_all(port, t.n, true, head, t);
    const std::string body(kAnnounced - 1, '\0');
    std::atomic<size_t> next{0}, whole{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w) {
      writers.emplace_back([&] {
        for (size_t i; (i = next.fetch_add(1)) < conns.size() && Clock::now() < started + std::chrono::seconds(8);) {
          conns[i].set_stall_limit(milliseconds(1000));
          if (conns[i].send(body)) ++whole;
        }
      });
    }
    for (auto& w : writers) w.join();
    t.sent = whole;
    hold(conns, started + std::chrono::seconds(8));
  } else if (attack == "silent" || attack == "cut-preface") {
    const std::string first = attack == "silent" ? "" : std::string(h2::kPreface.substr(0, 10));
    conns = connect_all(port, t.n, false, first, t);
    t.sent = conns.size();
    hold(conns, started + std::chrono::seconds(12));
  } else {
    std::fprintf(stderr, "unknown attack: %s\n", attack.c_str());
    return 2;
  }
  report(t, conns, started);
  return 0;
}
