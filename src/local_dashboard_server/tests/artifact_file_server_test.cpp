// The local artifact file server: the path table over a raw socket (targets go out byte for byte),
// signed links, a link leading out of the root, streaming of a large file and several at once.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <chrono>
#include <thread>

#include "common/utc_time.h"
#include "platform/http/client.h"
#include "qel_dashboard_server/artifacts/local_storage.h"
#include "src/local_dashboard_server/artifact_file_server.h"
#include "testing/file_bytes.h"
#include "testing/malformed_heads.h"
#include "testing/raw_http.h"

namespace qel::app::local_dashboard_server {
namespace {
namespace fs = std::filesystem;
using dashboard_server::artifacts::local_link_signature;

const std::vector<uint8_t> kKey(32, 4);

class FileServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qel-artifact-files-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    write("models/a.gguf", "0123456789");
    write("a%zz", "literal");
    write("sp ace/\xC3\xA9.bin", "e");
    write(".uploads/abc", "partial");
    fs::create_directories(root() / "folder");
    write("../outside.txt", "secret");
    fs::create_symlink(dir_ / "outside.txt", root() / "link.txt");
    auto server = ArtifactFileServer::start(root(), kKey);
    ASSERT_TRUE(server.ok()) << server.error().message;
    server_ = std::move(server).value();
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }
  fs::path root() const { return dir_ / "root"; }
  void write(const std::string& rel, const std::string& bytes) {
    fs::create_directories((root() / rel).parent_path());
    std::ofstream(root() / rel, std::ios::binary) << bytes;
  }
  // The query of a valid link for `key`.
  static std::string signed_query(const std::string& key, uint64_t expires = 0) {
    if (!expires) expires = *utc::unix_seconds_now() + 600;
    return "?expires=" + std::to_string(expires) + "&signature=" + local_link_signature(kKey, key, expires);
  }
  qel::testing::RawReply get(const std::string& target, const std::string& method = "GET") {
    auto reply = qel::testing::raw_exchange(server_->port(),
                                            qel::testing::raw_request(method, target, "127.0.0.1:" + std::to_string(server_->port())));
    EXPECT_TRUE(reply.has_value()) << target;
    return reply.value_or(qel::testing::RawReply{});
  }

  fs::path dir_;
  std::unique_ptr<ArtifactFileServer> server_;
};

TEST_F(FileServer, PathTable) {
  struct Row {
    std::string target;
    int status;
    std::string body;
  };
  const std::string a = signed_query("models/a.gguf");
  const Row rows[] = {
      {"/models/a.gguf" + a, 200, "0123456789"},
      // A link is signed for its key as written; leading and repeated "/" reach the same file.
      {"//models//a.gguf" + signed_query("models//a.gguf"), 200, "0123456789"},
      {"//models//a.gguf" + a, 403, "invalid or expired artifact link"},
      {"/models%2Fa.gguf" + a, 200, "0123456789"},
      {"/a%zz" + signed_query("a%zz"), 200, "literal"},
      {"/sp%20ace/%C3%A9.bin" + signed_query("sp ace/\xC3\xA9.bin"), 200, "e"},
      {"/%2E%2E/outside.txt", 400, "path traversal blocked"},
      {"/a/../models/a.gguf", 400, "path traversal blocked"},
      {"/./models/a.gguf", 400, "path traversal blocked"},
      {"/", 400, "empty artifact path blocked"},
      {"/.uploads/abc", 400, "reserved artifact path blocked"},
      {"/a/.uploads", 400, "reserved artifact path blocked"},
      {"/a/%FF", 400, "invalid artifact path encoding"},
      {"/folder" + signed_query("folder"), 404, "not found"},
      {"/missing" + signed_query("missing"), 404, "not found"},
      {"/link.txt" + signed_query("link.txt"), 400, "path traversal blocked"},
      // Links: none, for another key, expired, tampered.
      {"/models/a.gguf", 403, "invalid or expired artifact link"},
      {"/models/a.gguf" + signed_query("models/b.gguf"), 403, "invalid or expired artifact link"},
      {"/models/a.gguf" + signed_query("models/a.gguf", 1000), 403, "invalid or expired artifact link"},
      {"/models/a.gguf" + a.substr(0, a.size() - 1) + (a.back() == '0' ? "1" : "0"), 403,
       "invalid or expired artifact link"},
      {"/missing", 403, "invalid or expired artifact link"},  // nothing learnt about what exists
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    auto reply = get(row.target);
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.body, row.body);
    EXPECT_EQ(reply.header("Content-Type"),
              row.status == 200 ? "application/octet-stream" : "text/plain; charset=utf-8");
  }
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    auto reply = get("/models/a.gguf" + a, method);
    EXPECT_EQ(reply.status, 405) << method;
    EXPECT_EQ(reply.body, "method not allowed");
  }
  auto head = get("/models/a.gguf" + a, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "10");
  EXPECT_EQ(head.body, "");
  // No answer offers ranges, which no GET honours.
  for (const std::string method : {"GET", "HEAD"}) {
    for (const std::string& target : {"/models/a.gguf" + a, std::string("/missing")}) {
      auto reply = get(target, method);
      EXPECT_NE(reply.header("Accept-Ranges"), "bytes") << method << " " << target;
    }
  }
  EXPECT_EQ(head.header("Accept-Ranges"), "none");
}

TEST_F(FileServer, StreamsLargeFilesToSeveralClientsAtOnce) {
  std::string big(48 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 7);
  write("big.bin", big);
  const std::string url = server_->base_url() + "/big.bin" + signed_query("big.bin");
  http::Client client;
  std::vector<std::thread> threads;
  std::atomic<int> equal{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto r = client.send({.url = url});
      if (r.ok() && r->status == 200 && r->body == big) ++equal;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(equal.load(), 4);
}

// Range and If-Range change no answer: each is the whole one given without them (the HTTP library
// would answer a part under 200 with Content-Range, a multipart body, 416, or a part of a refusal).
TEST_F(FileServer, RangeHeadersChangeNoAnswer) {
  const std::vector<std::string> ranges = {"Range: bytes=5-",        "Range: bytes=0-1,4-5", "Range: bytes=100-200",
                                           "Range: bytes=-3",        "Range: bytes=abc",     "range: bytes=1-2",
                                           "If-Range: \"x\"\r\nRange: bytes=2-3", "If-Range: \"x\""};
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n";
  for (const std::string method : {"GET", "HEAD"}) {
    for (const std::string& target : {"/models/a.gguf" + signed_query("models/a.gguf"),
                                      "/missing" + signed_query("missing"), std::string("/a/../x"),
                                      std::string("/models/a.gguf")}) {
      const std::string line = method + " " + target + " HTTP/1.1\r\n" + host;
      auto whole = qel::testing::raw_exchange(server_->port(), line + "Connection: close\r\n\r\n");
      ASSERT_TRUE(whole.has_value()) << target;
      for (const auto& range : ranges) {
        SCOPED_TRACE(method + " " + target + " " + range);
        auto r = qel::testing::raw_exchange(server_->port(), line + range + "\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, whole->status);
        auto headers = r->headers, whole_headers = whole->headers;
        for (auto* h : {&headers, &whole_headers}) std::erase_if(*h, [](const auto& kv) { return kv.first == "Date"; });
        EXPECT_EQ(headers, whole_headers);
        EXPECT_EQ(r->body, whole->body);
      }
    }
  }
  EXPECT_EQ(get("/models/a.gguf" + signed_query("models/a.gguf")).body, "0123456789");
}

// The exit status and output of a shell command.
std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {-1, out};
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A client that asks for a part gets the whole file; one that resumes learns that it cannot, and
// its partial file keeps what it had (before, it got "56789" as if it were the whole file).
TEST_F(FileServer, CurlGetsWholeFilesAndCannotResume) {
  if (!fs::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
  const std::string url = server_->base_url() + "/models/a.gguf" + signed_query("models/a.gguf");
  EXPECT_EQ(run("/usr/bin/curl -s -r 5- '" + url + "'"), (std::pair<int, std::string>{0, "0123456789"}));
  EXPECT_EQ(run("/usr/bin/curl -s -r 0-1,4-5 '" + url + "'"), (std::pair<int, std::string>{0, "0123456789"}));
  const fs::path partial = dir_ / "partial.gguf";
  std::ofstream(partial, std::ios::binary) << "01234";
  const auto resumed = run("/usr/bin/curl -s -C 5 -o '" + partial.string() + "' '" + url + "'");
  EXPECT_EQ(resumed.first, 33);  // "server does not support byte ranges"
  EXPECT_EQ(qel::testing::slurp(partial), "01234");
}

// Method tokens the HTTP library does not know are answered as every method but GET and HEAD.
TEST_F(FileServer, UnknownMethodsAreNotAllowed) {
  const std::string a = "/models/a.gguf" + signed_query("models/a.gguf");
  for (const std::string method : {"FOO", "BREW", "PROPFIND", "get", "M-SEARCH"}) {
    auto reply = get(a, method);
    EXPECT_EQ(reply.status, 405) << method;
    EXPECT_EQ(reply.body, "method not allowed") << method;
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8") << method;
  }
  // A request line that is not one stays a bad request.
  for (const std::string line : {"FOO /x\r\n\r\n", "F(O /x HTTP/1.1\r\n\r\n", "FOO /x HTTP/2\r\n\r\n"}) {
    auto r = qel::testing::raw_exchange(server_->port(), line);
    ASSERT_TRUE(r.has_value()) << line;
    EXPECT_EQ(r->status, 400) << line;
  }
}

// On this system a colon is part of a name ("C:" is no drive); "..", roots and backslash ways out
// are refused still.
TEST_F(FileServer, PathNamesFollowThisSystemsRules) {
  write("a:b", "colon");
  write("C:/x.bin", "drive-like");
  write("c:x", "c colon x");
  struct Row {
    std::string target;
    int status;
    std::string body;
  };
  const Row rows[] = {
      {"/a:b" + signed_query("a:b"), 200, "colon"},
      {"/C:/x.bin" + signed_query("C:/x.bin"), 200, "drive-like"},
      {"/C%3A/x.bin" + signed_query("C:/x.bin"), 200, "drive-like"},
      {"/c:x" + signed_query("c:x"), 200, "c colon x"},
      {"/%2Fmodels/a.gguf", 400, "path traversal blocked"},
      {"/%5Cmodels/a.gguf", 400, "path traversal blocked"},
      {"/models%5C..%5C..%5Coutside.txt", 400, "path traversal blocked"},
      {"/models\\..\\..\\outside.txt", 400, "path traversal blocked"},
      {"/C:/../../outside.txt", 400, "path traversal blocked"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    auto reply = get(row.target);
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.body, row.body);
  }
}

// One Host line with a host in it, or a bad request with the server's usual refusal headers.
TEST_F(FileServer, TwoHostsOrAnInvalidHostAreABadRequest) {
  const std::string a = "/models/a.gguf" + signed_query("models/a.gguf");
  const std::string port = ":" + std::to_string(server_->port());
  struct Case {
    std::string host_lines;
    int status;
  };
  const Case cases[] = {
      {"Host: 127.0.0.1" + port, 200},
      {"Host: localhost" + port, 200},
      {"Host: 127%2e0.0.1" + port, 200},  // a name, not decoded into anything
      {"Host: 127.0.0.1" + port + "\r\nHost: 127.0.0.1" + port, 400},
      {"Host: 127.0.0.1" + port + "\r\nHOST: attacker.example", 400},
      {"Host: 127.0.0.1 " + port, 400},
      {"Host: 127.0.0.1" + port + "/a", 400},
      {"Host: a@127.0.0.1" + port, 400},
      {"Host: %GG" + port, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host_lines);
    auto r = qel::testing::raw_exchange(server_->port(),
                                        "GET " + a + " HTTP/1.1\r\n" + c.host_lines + "\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.status == 200 ? "0123456789" : "invalid host header");
    EXPECT_EQ(r->header("Content-Type"),
              c.status == 200 ? "application/octet-stream" : "text/plain; charset=utf-8");
  }
}

// A head the library would read otherwise than its sender meant (white space before a colon, a
// NUL, a folded line, ...) is answered 400 and its connection closed: the request after it on the
// same connection, a smuggled one, is never answered. A well-formed head before the same second
// request gets both answers.
TEST_F(FileServer, MalformedHeadsAreRefusedAndTheirConnectionClosed) {
  const std::string a = "/models/a.gguf" + signed_query("models/a.gguf");
  const std::string host = "127.0.0.1:" + std::to_string(server_->port());
  const std::string second = qel::testing::raw_request("GET", a, host);
  auto fine = qel::testing::raw_exchange(server_->port(), "GET " + a + " HTTP/1.1\r\nHost: " + host +
                                                              "\r\nX-Value: a\tb\r\n\r\n" + second);
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(fine->status, 200);
  EXPECT_TRUE(fine->body.starts_with("0123456789HTTP/1.1 200 ")) << fine->body;
  for (const auto& head : qel::testing::malformed_heads(a, host, second)) {
    SCOPED_TRACE(head.what);
    auto r = qel::testing::raw_exchange(server_->port(), head.bytes);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_EQ(r->body, "");
  }
}

// Sockets that are opened and left idle take no worker away from other clients.
TEST_F(FileServer, AnswersWhileManyIdleConnectionsAreOpen) {
  write("small.bin", std::string(1024, 'x'));
  qel::testing::IdleConnections idle(server_->port(), 256);
  EXPECT_EQ(idle.established(), 256);
  http::Client client;
  // A bound far above any answer's time here: before, 64 idle sockets made this time out.
  auto r = client.send({.url = server_->base_url() + "/small.bin" + signed_query("small.bin"),
                        .timeouts = {.total = std::chrono::seconds(20)}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::string(1024, 'x'));
}

// A reader that stops reading for a while (longer than a socket write may wait on other servers)
// and then goes on receives the whole body.
TEST_F(FileServer, AReaderThatPausesReceivesTheWholeBody) {
  const size_t size = 64 << 20;
  std::string big(size, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  write("big.bin", big);
  const std::string request =
      qel::testing::raw_request("GET", "/big.bin" + signed_query("big.bin"), "127.0.0.1:" + std::to_string(server_->port()));
  auto reply = qel::testing::raw_exchange(server_->port(), request, std::chrono::seconds(120),
                                          {.pause_after = 1 << 20, .pause = std::chrono::seconds(8)});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body.size(), size);
  EXPECT_TRUE(reply->body == big);
}

}  // namespace
}  // namespace qel::app::local_dashboard_server
