// The loopback server layer under a real cpp-httplib server on a loopback port, with clients on
// plain sockets: request heads that are slow, never begin, grow too large or come many at once;
// pipelined requests; header values as sent; what the library would decide by itself.
#include "platform/http/loopback_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/raw_http.h"

namespace qel::http {
namespace {

using namespace std::chrono_literals;

// A server whose one answer tells what the handler saw: the target, the Host and X-Value headers
// as received, and whether a Range header reached it.
class Served {
 public:
  explicit Served(LoopbackLimits limits = {}) : server_(limits) {
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (req.target == "/file") {
        res.status = 200;
        EXPECT_TRUE(send_file_body(res, {file_, kFileBytes}, "application/octet-stream").ok());
        return httplib::Server::HandlerResponse::Handled;
      }
      if (req.target == "/slow-answer") std::this_thread::sleep_for(400ms);
      if (req.target == "/together") {
        res.status = 200;
        res.set_content(wait_for_the_others() ? "together" : "alone", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
      }
      res.status = host_header_acceptable(req) ? 200 : 400;
      res.set_content(req.target + "|" + req.get_header_value("Host") + "|" + req.get_header_value("X-Value") + "|" +
                          (req.has_header("Range") || req.has_header("If-Range") ? "range" : "whole"),
                      "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    });
    auto port = bind_loopback_server(server_);
    EXPECT_TRUE(port.ok());
    port_ = static_cast<uint16_t>(port.value_or(0));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Served() {
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    server_.stop();
    thread_.join();
  }
  uint16_t port() const { return port_; }

  // "/together" answers once this many of its requests are being answered at the same time.
  static constexpr int kTogether = 100;

  // The body of "/file": 2 MiB of a pattern, from an open file.
  static constexpr size_t kFileBytes = 2u << 20;
  static std::string file_bytes() {
    std::string bytes(kFileBytes, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    return bytes;
  }

 private:
  static std::shared_ptr<const int> open_file() {
    const int fd = ::memfd_create("loopback-body", MFD_CLOEXEC);
    const std::string bytes = file_bytes();
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return std::shared_ptr<const int>(new int(fd), [](const int* p) {
      ::close(*p);
      delete p;
    });
  }
  // Whether kTogether handlers of "/together" were inside at once within 30 s.
  bool wait_for_the_others() {
    std::unique_lock lock(together_mu_);
    ++together_;
    together_cv_.notify_all();
    return together_cv_.wait_for(lock, 30s, [&] { return together_ >= kTogether; });
  }
  std::mutex together_mu_;
  std::condition_variable together_cv_;
  int together_ = 0;
  const std::shared_ptr<const int> file_ = open_file();
  LoopbackServer server_;
  uint16_t port_ = 0;
  std::thread thread_;
};

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// What arrives on `fd` until the server closes it, or none if it stays open past `limit`.
std::optional<std::string> read_until_closed(int fd, std::chrono::milliseconds limit) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

// A head that keeps arriving, a byte at a time, is cut off once its time is up: answered 408 and
// closed while the client would still go on sending.
TEST(LoopbackServer, ASlowHeadIsCutOffAtItsLimit) {
  Served served({.idle = 5s, .head = 600ms, .max_head_bytes = kLoopbackMaxHeadBytes});
  const int fd = qel::testing::connect_loopback(served.port());
  ASSERT_GE(fd, 0);
  send_all(fd, "GET /slow HTTP/1.1\r\n");
  std::optional<std::string> reply;
  for (int i = 0; i < 100 && !reply; ++i) {  // 10 s of sending at most
    send_all(fd, "X");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) reply = read_until_closed(fd, 5s);
  }
  ::close(fd);
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 408 ")) << *reply;
}

// A connection that sends nothing is closed after the idle limit; one whose head grows past the
// size limit is answered 431 and closed.
TEST(LoopbackServer, IdleAndOversizedHeadsAreClosed) {
  Served served({.idle = 300ms, .head = 5s, .max_head_bytes = 2048});
  const int idle = qel::testing::connect_loopback(served.port());
  ASSERT_GE(idle, 0);
  EXPECT_EQ(read_until_closed(idle, 10s), "");
  ::close(idle);

  const int large = qel::testing::connect_loopback(served.port());
  ASSERT_GE(large, 0);
  send_all(large, "GET / HTTP/1.1\r\nX-Value: " + std::string(4096, 'v'));
  auto reply = read_until_closed(large, 10s);
  ::close(large);
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 431 ")) << *reply;
  // Just under the limit is fine.
  auto fits = qel::testing::raw_exchange(served.port(), "GET / HTTP/1.1\r\nX-Value: " + std::string(1800, 'v') +
                                                            "\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->status, 200);
}

// Two thousand connections whose heads keep trickling in (a byte per connection every 200 ms,
// for as long as the test runs) and a thousand idle ones hold no worker: a request made meanwhile
// is answered (before, it waited for as long as the trickle went on).
TEST(LoopbackServer, ManySlowHeadsDelayNoOtherRequest) {
  Served served;
  std::vector<int> slow;
  for (int i = 0; i < 2000; ++i) {
    const int fd = qel::testing::connect_loopback(served.port());
    if (fd < 0) break;
    send_all(fd, "GET /slow HTTP/1.1\r\n");
    slow.push_back(fd);
  }
  ASSERT_EQ(slow.size(), 2000u);
  qel::testing::IdleConnections idle(served.port(), 1000);
  EXPECT_EQ(idle.established(), 1000);
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (int round = 0; round < 100 && !done; ++round) {  // 20 s at most
      for (int fd : slow) (void)::send(fd, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(200ms);
    }
  });
  std::this_thread::sleep_for(300ms);
  auto reply = qel::testing::raw_exchange(served.port(), qel::testing::raw_request("GET", "/page", "h"), 8s);
  done = true;
  trickle.join();
  for (int fd : slow) ::close(fd);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "/page|h||whole");
}

// A head that arrives a byte at a time is found wherever its pieces split the line ends: the
// search goes on where the last one stopped (lines may end in CR LF or in LF alone).
TEST(LoopbackServer, AHeadArrivingAByteAtATimeIsFound) {
  Served served;
  for (const std::string head : {"GET /crlf HTTP/1.1\r\nX-Value: v\r\nConnection: close\r\n\r\n",
                                 "GET /lf HTTP/1.1\nX-Value: v\nConnection: close\n\n",
                                 "GET /mixed HTTP/1.1\nX-Value: v\r\nConnection: close\n\r\n"}) {
    SCOPED_TRACE(head);
    const int fd = qel::testing::connect_loopback(served.port());
    ASSERT_GE(fd, 0);
    for (char c : head) {
      send_all(fd, std::string_view(&c, 1));
      std::this_thread::sleep_for(3ms);  // each byte its own read, as far as the server can tell
    }
    auto reply = read_until_closed(fd, 10s);
    ::close(fd);
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 ")) << *reply;
    EXPECT_NE(reply->find("||v|whole"), std::string::npos) << *reply;
  }
}

// Requests sent back to back on one connection are each answered, in order; the last one closes.
TEST(LoopbackServer, PipelinedRequestsAreAnsweredInOrder) {
  Served served;
  const int fd = qel::testing::connect_loopback(served.port());
  ASSERT_GE(fd, 0);
  send_all(fd, "GET /one HTTP/1.1\r\nHost: h\r\n\r\nGET /two HTTP/1.1\r\nHost: h\r\n\r\n"
               "GET /three HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  auto replies = read_until_closed(fd, 10s);
  ::close(fd);
  ASSERT_TRUE(replies.has_value());
  const size_t one = replies->find("/one|h"), two = replies->find("/two|h"), three = replies->find("/three|h");
  ASSERT_NE(one, std::string::npos) << *replies;
  ASSERT_NE(two, std::string::npos) << *replies;
  ASSERT_NE(three, std::string::npos) << *replies;
  EXPECT_LT(one, two);
  EXPECT_LT(two, three);
}

// A file body goes out after its head, whole, before the reply to the next pipelined request; a
// HEAD of the same file gets the head alone.
TEST(LoopbackServer, AFileBodyIsSentWholeBetweenPipelinedReplies) {
  Served served;
  const int fd = qel::testing::connect_loopback(served.port());
  ASSERT_GE(fd, 0);
  send_all(fd, "GET /file HTTP/1.1\r\nHost: h\r\n\r\nHEAD /file HTTP/1.1\r\nHost: h\r\n\r\n"
               "GET /two HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  auto replies = read_until_closed(fd, 20s);
  ::close(fd);
  ASSERT_TRUE(replies.has_value());
  const std::string length = "Content-Length: " + std::to_string(Served::kFileBytes) + "\r\n";
  const size_t head_end = replies->find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  const std::string first_head = replies->substr(0, head_end);
  EXPECT_TRUE(first_head.starts_with("HTTP/1.1 200 OK")) << first_head;
  EXPECT_NE((first_head + "\r\n").find(length), std::string::npos) << first_head;
  ASSERT_GE(replies->size(), head_end + 4 + Served::kFileBytes);
  EXPECT_TRUE(replies->compare(head_end + 4, Served::kFileBytes, Served::file_bytes()) == 0);
  const std::string rest = replies->substr(head_end + 4 + Served::kFileBytes);
  const size_t second_end = rest.find("\r\n\r\n");
  ASSERT_NE(second_end, std::string::npos) << rest.substr(0, 300);
  EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 OK")) << rest.substr(0, 300);
  EXPECT_NE(rest.substr(0, second_end + 2).find(length), std::string::npos) << rest.substr(0, 300);
  const std::string third = rest.substr(second_end + 4);
  EXPECT_TRUE(third.starts_with("HTTP/1.1 200 OK")) << third.substr(0, 300);
  EXPECT_NE(third.find("/two|h"), std::string::npos) << third.substr(0, 300);
}

// Outside a LoopbackServer's handler there is no body to give the file to: the reply is left
// untouched and the answer is an error.
TEST(LoopbackServer, AFileBodyOutsideAHandlerIsAnError) {
  httplib::Response res;
  auto fd = std::make_shared<const int>(-1);
  EXPECT_FALSE(send_file_body(res, {fd, 10}, "application/octet-stream").ok());
  EXPECT_FALSE(res.has_header("Content-Type"));
  EXPECT_FALSE(res.has_header("Content-Length"));
}

// Header values reach the handler as sent (the library would percent-decode them), Range and
// If-Range never reach it, and a request that announces a body is answered and its connection
// closed (its body is never read, so it cannot be taken for a next request).
TEST(LoopbackServer, HandlersSeeTheRequestAsSentButRanges) {
  Served served;
  auto raw = qel::testing::raw_exchange(
      served.port(), "GET /a%2Fb HTTP/1.1\r\nHost: my%2eext\r\nX-Value: 100%25 %zz\r\nRange: bytes=1-2\r\n"
                     "If-Range: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->body, "/a%2Fb|my%2eext|100%25 %zz|whole");
  EXPECT_FALSE(raw->header("Content-Range").has_value());

  const int fd = qel::testing::connect_loopback(served.port());
  ASSERT_GE(fd, 0);
  send_all(fd, "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 38\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n");
  auto replies = read_until_closed(fd, 10s);
  ::close(fd);
  ASSERT_TRUE(replies.has_value());
  EXPECT_NE(replies->find("/p|h||whole"), std::string::npos) << *replies;
  EXPECT_NE(replies->find("Connection: close"), std::string::npos) << *replies;
  EXPECT_EQ(replies->find("/smuggled"), std::string::npos) << *replies;
}

// Handlers that hold their worker until many others are being answered too each get a worker of
// their own: the pool grows past the workers it starts at once while none of them is free.
TEST(LoopbackServer, HandlersThatWaitForEachOtherEachGetAWorker) {
  Served served;
  std::vector<int> fds;
  for (int i = 0; i < Served::kTogether; ++i) {
    const int fd = qel::testing::connect_loopback(served.port());
    ASSERT_GE(fd, 0);
    send_all(fd, "GET /together HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    fds.push_back(fd);
  }
  for (const int fd : fds) {
    auto reply = read_until_closed(fd, 60s);
    ::close(fd);
    ASSERT_TRUE(reply.has_value());
    EXPECT_NE(reply->find("\r\n\r\ntogether"), std::string::npos) << *reply;
  }
}

// A server stopped while a worker is still answering waits for that answer and ends whole (the
// worker then closes its connection instead of handing it back).
TEST(LoopbackServer, StopsWhileARequestIsBeingAnswered) {
  int fd = -1;
  {
    Served served;
    fd = qel::testing::connect_loopback(served.port());
    ASSERT_GE(fd, 0);
    send_all(fd, "GET /slow-answer HTTP/1.1\r\nHost: h\r\n\r\n");
    std::this_thread::sleep_for(100ms);
  }
  auto reply = read_until_closed(fd, 5s);
  ::close(fd);
  ASSERT_TRUE(reply.has_value());
  EXPECT_NE(reply->find("/slow-answer|h||whole"), std::string::npos) << *reply;
}

}  // namespace
}  // namespace qel::http
