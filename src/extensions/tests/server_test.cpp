// The real extension server on a loopback port, with requests sent byte for byte over a plain
// socket: routing on the raw target, containment of files and links, the default document and
// the index walk, developer mounts, methods, the origins (one per extension, by the Host header)
// and the exact headers.
#include "src/extensions/server/server.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "src/extensions/server/page_texts.h"
#include "src/extensions/server/routes.h"
#include "src/extensions/tests/extension_folders.h"
#include "testing/file_bytes.h"
#include "testing/malformed_heads.h"
#include "testing/raw_http.h"

namespace qel::extensions::server {
namespace {

namespace fs = std::filesystem;
using qel::testing::raw_exchange;
using qel::testing::raw_request;
using qel::testing::RawReply;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kJs = "application/javascript; charset=utf-8";
constexpr std::string_view kCss = "text/css; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBytes = "application/octet-stream";
constexpr std::string_view kBlocked = "path traversal blocked";

class Server : public extensions::testing::TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    fs::path ext = root() / "myext";
    write(ext / "index.html", "myext home");
    write(ext / "x.js", "x script");
    write(ext / "Logo.PNG", "png bytes");
    write(ext / "img.png", "png");
    write(ext / "app" / "index.html", "app home");
    write(ext / "%2e%2e" / "x.txt", "literal dots");
    write(ext / "no-ext-dir" / "page", "a file without extension");
    write(root() / "other" / "x", "other x");
    write(root() / "my%20ext" / "index.html", "percent name");
    write(root() / "shared" / "x.css", "shared css");
    write(root() / "shared" / "index.html", "shared home");
    write(root() / "shared" / "qel-extension-theme.css", "not the real stylesheet");
    write(dir_ / "outside" / "secret.txt", "secret");
    fs::create_symlink(dir_ / "outside" / "secret.txt", ext / "escape.txt");
    fs::create_directory_symlink(root() / "other", ext / "into-other");
    // Developer mounts: a link, a marker, a marker naming a file.
    write(dir_ / "linked-src" / "index.html", "linked home");
    fs::create_symlink(dir_ / "outside" / "secret.txt", dir_ / "linked-src" / "leak.txt");
    fs::create_directory_symlink(dir_ / "linked-src", root() / "linked");
    write(dir_ / "marked-src" / "page.html", "marked page");
    marker_mount("marked", (dir_ / "marked-src").string() + "\n");
    marker_mount("badmarker", (dir_ / "outside" / "secret.txt").string());

    auto started = ExtensionServer::start(root());
    ASSERT_TRUE(started.ok()) << started.error().message;
    server_ = std::move(started).value();
    host_ = "127.0.0.1:" + std::to_string(server_->port());
  }
  void TearDown() override {
    server_.reset();
    TempFolder::TearDown();
  }

  // Sent to the origin of the extension the target names (its first name, when that can be an
  // extension id), else to the server's own address; or to `host`.
  RawReply send(std::string_view method, std::string_view target, std::string host = "") {
    if (host.empty()) host = origin_host(target);
    auto reply = raw_exchange(static_cast<uint16_t>(server_->port()), raw_request(method, target, host));
    EXPECT_TRUE(reply.has_value()) << method << " " << target;
    return reply.value_or(RawReply{});
  }

  std::string origin_host(std::string_view target) const {
    std::string_view path = target.substr(0, target.find('?'));
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string_view first = path.substr(0, path.find_first_of("/\\"));
    const bool id_like = !first.empty() && std::all_of(first.begin(), first.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    return id_like ? std::string(first) + ".localhost:" + std::to_string(server_->port()) : host_;
  }

  std::unique_ptr<ExtensionServer> server_;
  std::string host_;
};

TEST_F(Server, AnswersByTheRawRequestTarget) {
  struct Case {
    std::string target;
    int status;
    std::string body;
    std::string_view type;
  };
  const std::vector<Case> cases = {
      {"/bridge/extension-bridge.js", 200, std::string(bridge_script()), kJs},
      {"/bridge/extension-bridge.js?v=2", 200, std::string(bridge_script()), kJs},
      {"/shared/qel-extension-theme.css", 200, std::string(theme_stylesheet()), kCss},
      {"/shared/qel-extension-theme.js", 200, std::string(theme_script()), kJs},
      {"/shared/x.css", 200, "shared css", kCss},
      {"/shared/./x.css", 200, "shared css", kCss},
      {"/shared/", 404, "not found", kText},
      {"/shared//x.css", 400, std::string(kBlocked), kText},
      {"/shared/../myext/x.js", 400, std::string(kBlocked), kText},
      {"/shared", 200, "shared home", kHtml},
      {"/", 400, std::string(kBlocked), kText},
      {"///", 400, std::string(kBlocked), kText},
      {"/myext", 200, "myext home", kHtml},
      {"/myext/", 200, "myext home", kHtml},
      {"/myext?page=2", 200, "myext home", kHtml},
      {"/myext/x.js", 200, "x script", kJs},
      {"/myext/./x.js", 200, "x script", kJs},
      {"/myext//x.js", 200, "x script", kJs},
      {"/myext/app", 200, "app home", kHtml},
      {"/myext/app/settings", 200, "app home", kHtml},
      {"/myext/app/settings/deep", 200, "app home", kHtml},
      {"/myext/elsewhere/route", 200, "myext home", kHtml},
      {"/myext/no-ext-dir/page", 200, "a file without extension", kBytes},
      {"/myext/app/missing.png", 404, "not found", kText},
      {"/myext/Logo.PNG", 200, "png bytes", kBytes},
      {"/myext/img.png", 200, "png", "image/png"},
      {"/myext/../other/x", 400, std::string(kBlocked), kText},
      {"/myext/sub/../x", 400, std::string(kBlocked), kText},
      {"/../x", 400, std::string(kBlocked), kText},
      {"/./myext/x", 400, std::string(kBlocked), kText},
      {"/myext\\..\\other\\x", 400, std::string(kBlocked), kText},
      {"/\\myext/x.js", 400, std::string(kBlocked), kText},
      {"/myext\\x.js", 200, "x script", kJs},
      {"/C:/myext/x.js", 400, std::string(kBlocked), kText},
      {"/shared/c:x.css", 400, std::string(kBlocked), kText},
      {"/myext/%2e%2e/x.txt", 200, "literal dots", kBytes},
      {"/myext/%2e%2e/%2e%2e/other/x", 200, "myext home", kHtml},  // names taken literally
      {"/my%20ext/", 404, "not found", kText},  // no origin can serve a name that is not an id
      {"/myext/escape.txt", 400, std::string(kBlocked), kText},
      {"/myext/into-other/x", 400, std::string(kBlocked), kText},
      {"/linked/", 200, "linked home", kHtml},
      {"/linked/leak.txt", 400, std::string(kBlocked), kText},
      {"/marked/page.html", 200, "marked page", kHtml},
      {"/badmarker/x", 400,
       "developer extension source path is not a directory: " + (dir_ / "outside" / "secret.txt").string(), kText},
      {"/nosuch/x", 404, "not found", kText},  // no extension installed under that id: no path told
  };
  for (const auto& c : cases) {
    RawReply r = send("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.header("Content-Type").value_or(""), c.type) << c.target;
  }
}

TEST_F(Server, EveryAnswerButMethodNotAllowedForbidsCaching) {
  const std::vector<std::string> cached = {"cache-control", "content-length", "content-type", "expires", "pragma"};
  auto names = [](const RawReply& r) {
    std::vector<std::string> n;
    for (const auto& name : r.header_names()) {
      if (name != "connection" && name != "keep-alive") n.push_back(name);
    }
    std::sort(n.begin(), n.end());
    return n;
  };
  for (const char* target : {"/myext/x.js", "/myext/none.js", "/../x", "/bridge/extension-bridge.js"}) {
    RawReply r = send("GET", target);
    EXPECT_EQ(names(r), cached) << target;
    EXPECT_EQ(r.header("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
    EXPECT_EQ(r.header("Pragma"), "no-cache");
    EXPECT_EQ(r.header("Expires"), "0");
  }
  RawReply post = send("POST", "/myext/x.js");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "method not allowed");
  EXPECT_EQ(names(post), (std::vector<std::string>{"content-length", "content-type"}));
  EXPECT_EQ(post.header("Content-Type"), kText);
  EXPECT_EQ(send("DELETE", "/myext/x.js").status, 405);
}

TEST_F(Server, HeadAnswersLikeGetWithoutABody) {
  for (const char* target : {"/myext/x.js", "/myext/none.js", "/../x"}) {
    RawReply get = send("GET", target);
    RawReply head = send("HEAD", target);
    EXPECT_EQ(head.status, get.status) << target;
    // The HTTP layer adds "Accept-Ranges" to its HEAD answers; everything else is the GET's.
    std::erase_if(head.headers, [](const auto& h) { return h.first == "Accept-Ranges"; });
    EXPECT_EQ(head.headers, get.headers) << target;
    EXPECT_EQ(head.body, "") << target;
  }
}

TEST_F(Server, EachOriginServesItsOwnExtensionOnly) {
  const std::string port = ":" + std::to_string(server_->port());
  struct Case {
    std::string host;
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"myext.localhost" + port, "/myext/x.js", 200, "x script"},
      {"MyExt.LocalHost" + port, "/myext/x.js", 200, "x script"},
      {"other.localhost" + port, "/other/x", 200, "other x"},
      // Another extension's path on an extension's origin, or on the server's own address.
      {"other.localhost" + port, "/myext/x.js", 404, "not found"},
      {"myext.localhost" + port, "/other/x", 404, "not found"},
      {"myext.localhost" + port, "/other", 404, "not found"},
      {"myext.localhost" + port, "/shared", 404, "not found"},
      {"127.0.0.1" + port, "/myext/x.js", 404, "not found"},
      {"localhost" + port, "/myext/", 404, "not found"},
      {"nosuch.localhost" + port, "/myext/x.js", 404, "not found"},
      // The page texts and shared files on every origin.
      {"other.localhost" + port, "/bridge/extension-bridge.js", 200, std::string(bridge_script())},
      {"127.0.0.1" + port, "/shared/x.css", 200, "shared css"},
      {"myext.localhost" + port, "/shared/x.css", 200, "shared css"},
      // Path checks come first.
      {"other.localhost" + port, "/myext/../other/x", 400, std::string(kBlocked)},
      // Hosts that are none of the server's origins.
      {"attacker.example" + port, "/myext/x.js", 403, "forbidden host"},
      {"127.0.0.1:1", "/myext/x.js", 403, "forbidden host"},
      {"127.0.0.1", "/myext/x.js", 403, "forbidden host"},
      {"localhost", "/myext/x.js", 403, "forbidden host"},
      {"127.0.0.1" + port + "0", "/myext/x.js", 403, "forbidden host"},
      {"myext.localhost", "/myext/x.js", 403, "forbidden host"},
      {"myext.localhost:1", "/myext/x.js", 403, "forbidden host"},
      {"a.myext.localhost" + port, "/myext/x.js", 403, "forbidden host"},
      {".localhost" + port, "/myext/x.js", 403, "forbidden host"},
      {"myext.localhost." + port, "/myext/x.js", 403, "forbidden host"},
      {"myext.localhost.attacker.example" + port, "/myext/x.js", 403, "forbidden host"},
      {"myext.attacker.example" + port, "/myext/x.js", 403, "forbidden host"},
  };
  for (const auto& c : cases) {
    RawReply r = send("GET", c.target, c.host);
    EXPECT_EQ(r.status, c.status) << c.host << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.host << " " << c.target;
    EXPECT_EQ(r.header("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0") << c.host << " " << c.target;
  }
  // No Host header at all.
  auto bare = raw_exchange(static_cast<uint16_t>(server_->port()), "GET /myext/x.js HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->status, 403);
  // A foreign host learns nothing of the methods either.
  EXPECT_EQ(send("POST", "/myext/x.js", "attacker.example" + port).status, 403);
  EXPECT_EQ(extension_origin("myext", server_->port()), "http://myext.localhost" + port);
}

// Methods the HTTP library does not know are answered like every method but GET and HEAD.
TEST_F(Server, UnknownMethodsAreNotAllowed) {
  for (const std::string method : {"FOO", "get", "PROPFIND", "M-SEARCH"}) {
    auto r = raw_exchange(static_cast<uint16_t>(server_->port()),
                          raw_request(method, "/myext/x.js", origin_host("/myext/x.js")));
    ASSERT_TRUE(r.has_value()) << method;
    EXPECT_EQ(r->status, 405) << method;
    EXPECT_EQ(r->body, "method not allowed") << method;
    EXPECT_EQ(r->header("Content-Type"), kText) << method;
    EXPECT_FALSE(r->header("Cache-Control").has_value()) << method;
  }
  // A request line that is not one stays a bad request.
  for (const std::string line : {"FOO /myext/x.js\r\n\r\n", "F(O /x HTTP/1.1\r\n\r\n", "FOO /x HTTP/2\r\n\r\n"}) {
    auto r = raw_exchange(static_cast<uint16_t>(server_->port()), line);
    ASSERT_TRUE(r.has_value()) << line;
    EXPECT_EQ(r->status, 400) << line;
  }
}

// The headers of a reply but its date, in the order received.
std::vector<std::pair<std::string, std::string>> without_date(const RawReply& r) {
  auto headers = r.headers;
  std::erase_if(headers, [](const auto& h) { return h.first == "Date"; });
  return headers;
}

// Range and If-Range change no answer: each is the whole one given without them, status, headers
// and body alike (the HTTP library would answer a part under the whole's status, a multipart
// body, 416, or a part of a 404's text).
TEST_F(Server, RangeHeadersChangeNoAnswer) {
  const std::vector<std::string> ranges = {"Range: bytes=5-",        "Range: bytes=0-1,4-5", "Range: bytes=100-200",
                                           "Range: bytes=-3",        "Range: bytes=abc",     "range: bytes=1-2",
                                           "If-Range: \"x\"\r\nRange: bytes=2-3", "If-Range: \"x\""};
  for (const std::string method : {"GET", "HEAD"}) {
    for (const std::string target : {"/myext/x.js", "/myext/", "/bridge/extension-bridge.js",
                                     "/shared/qel-extension-theme.js", "/shared/x.css", "/myext/none.js", "/../x"}) {
      const std::string line = method + " " + target + " HTTP/1.1\r\nHost: " + origin_host(target) + "\r\n";
      auto whole = raw_exchange(static_cast<uint16_t>(server_->port()), line + "Connection: close\r\n\r\n");
      ASSERT_TRUE(whole.has_value()) << target;
      for (const auto& range : ranges) {
        SCOPED_TRACE(method + " " + target + " " + range);
        auto r = raw_exchange(static_cast<uint16_t>(server_->port()), line + range + "\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, whole->status);
        EXPECT_EQ(without_date(*r), without_date(*whole));
        EXPECT_EQ(r->body, whole->body);
      }
    }
  }
  auto page = send("GET", "/myext/x.js");
  EXPECT_EQ(page.body, "x script");
  EXPECT_EQ(send("GET", "/myext/none.js").body, "not found");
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

// A client that asks for a part gets the whole; one that resumes learns that it cannot, and its
// partial file keeps what it had (it took the tail for the whole before).
TEST_F(Server, CurlGetsWholeAnswersAndCannotResume) {
  if (!fs::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
  const std::string url = server_->base_url() + "/myext/x.js";
  const std::string host = " -H 'Host: " + origin_host("/myext/x.js") + "'";
  EXPECT_EQ(run("/usr/bin/curl -s -r 2-4" + host + " '" + url + "'"), (std::pair<int, std::string>{0, "x script"}));
  EXPECT_EQ(run("/usr/bin/curl -s -r 0-0" + host + " '" + server_->base_url() + "/myext/none.js'"),
            (std::pair<int, std::string>{0, "not found"}));
  const fs::path partial = dir_ / "partial.js";
  write(partial, "x s");
  const auto resumed = run("/usr/bin/curl -s -C 3 -o '" + partial.string() + "'" + host + " '" + url + "'");
  EXPECT_EQ(resumed.first, 33);  // "server does not support byte ranges"
  EXPECT_EQ(qel::testing::slurp(partial), "x s");
}

// One Host line, taken as sent: a percent-escape is no way into an origin, and a request with two
// Host lines or with one that is no host is a bad request.
TEST_F(Server, TheHostIsOneHostAsSent) {
  const std::string port = ":" + std::to_string(server_->port());
  struct Case {
    std::string host_lines;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"Host: myext.localhost" + port, 200, "x script"},
      {"Host: \t myext.localhost" + port + " ", 200, "x script"},
      {"Host: myext%2elocalhost" + port, 403, "forbidden host"},
      {"Host: %6Dyext.localhost" + port, 403, "forbidden host"},
      {"Host: myext.localhost%3A" + port.substr(1), 403, "forbidden host"},
      {"Host: [::1]" + port, 403, "forbidden host"},
      {"Host: myext.localhost" + port + "\r\nHost: myext.localhost" + port, 400, "invalid host header"},
      {"Host: myext.localhost" + port + "\r\nHost: attacker.example", 400, "invalid host header"},
      {"Host: attacker.example\r\nhost: myext.localhost" + port, 400, "invalid host header"},
      {"Host: my ext.localhost" + port, 400, "invalid host header"},
      {"Host: myext.localhost" + port + "/x", 400, "invalid host header"},
      {"Host: user@myext.localhost" + port, 400, "invalid host header"},
      {"Host: myext.localhost:8o", 400, "invalid host header"},
      {"Host: [::1" + port, 400, "invalid host header"},
      {"Host: %zzmyext.localhost" + port, 400, "invalid host header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host_lines);
    auto r = raw_exchange(static_cast<uint16_t>(server_->port()),
                          "GET /myext/x.js HTTP/1.1\r\n" + c.host_lines + "\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->header("Content-Type"), c.status == 200 ? kJs : kText);
    EXPECT_EQ(r->header("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
  }
}

// A head the library would read otherwise than its sender meant (white space before a colon, a
// NUL in the Host value, a folded line, ...) is answered 400 and its connection closed: the
// request after it on the same connection, a smuggled one, is never answered. A well-formed head
// before the same second request gets both answers.
TEST_F(Server, MalformedHeadsAreRefusedAndTheirConnectionClosed) {
  const std::string host = origin_host("/myext/x.js");
  const std::string second = raw_request("GET", "/myext/x.js", host);
  const auto port = static_cast<uint16_t>(server_->port());
  auto fine = raw_exchange(port, "GET /myext/x.js HTTP/1.1\r\nHost: " + host + "\r\nX-Value: a\tb\r\n\r\n" + second);
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(fine->status, 200);
  EXPECT_TRUE(fine->body.starts_with("x scriptHTTP/1.1 200 ")) << fine->body;
  for (const auto& head : qel::testing::malformed_heads("/myext/x.js", host, second)) {
    SCOPED_TRACE(head.what);
    auto r = raw_exchange(port, head.bytes);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_EQ(r->body, "");
  }
}

// A file larger than one piece is sent from the open file as the client reads: whole, with its
// length, to a client that pauses, and to several at once; HEAD tells the length alone.
TEST_F(Server, LargeFilesAreSentWhole) {
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 7);
  write(root() / "myext" / "big.bin", big);
  const auto port = static_cast<uint16_t>(server_->port());
  const std::string host = origin_host("/myext/big.bin");
  auto paused = raw_exchange(port, raw_request("GET", "/myext/big.bin", host), std::chrono::seconds(30),
                             {.pause_after = 100'000, .pause = std::chrono::milliseconds(500)});
  ASSERT_TRUE(paused.has_value());
  EXPECT_EQ(paused->status, 200);
  EXPECT_EQ(paused->header("Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(paused->header("Content-Type"), kBytes);
  EXPECT_EQ(paused->header("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
  EXPECT_TRUE(paused->body == big) << paused->body.size();
  std::vector<std::thread> clients;
  std::atomic<int> whole{0};
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      auto r = raw_exchange(port, raw_request("GET", "/myext/big.bin", host), std::chrono::seconds(30));
      if (r && r->status == 200 && r->body == big) ++whole;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(whole.load(), 4);
  auto head = send("HEAD", "/myext/big.bin");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(head.body, "");
}

// The shared files are served on every origin, so a folder "shared" that holds an extension (a
// manifest, a developer marker) is served on none: an extension's files never run on another's
// origin. The texts carried in the program stay.
TEST_F(Server, ASharedFolderHoldingAnExtensionIsServedNowhere) {
  for (const char* holder : {"extension.json", ".qel-dev-source"}) {
    write(root() / "shared" / holder, extensions::testing::manifest_json("shared"));
    for (const std::string& host : {origin_host("/myext/"), host_}) {
      SCOPED_TRACE(std::string(holder) + " " + host);
      EXPECT_EQ(send("GET", "/shared/x.css", host).status, 404);
      EXPECT_EQ(send("GET", "/shared/x.css", host).body, "not found");
      EXPECT_EQ(send("GET", "/shared/qel-extension-theme.css", host).body, theme_stylesheet());
    }
    fs::remove(root() / "shared" / holder);
  }
  EXPECT_EQ(send("GET", "/shared/x.css", origin_host("/myext/")).body, "shared css");
}

// An extension in a folder not named by its id is served from the one folder whose manifest
// declares the id, as the scan lists it (a developer mount read through); an id that two folders
// declare, or that only an invalid manifest declares, is served from none.
TEST_F(Server, AnIdIsServedFromTheOneFolderDeclaringIt) {
  using extensions::testing::manifest_json;
  write(root() / "named-1.2" / "extension.json", manifest_json("named"));
  write(root() / "named-1.2" / "index.html", "named home");
  write(dir_ / "dev-src" / "extension.json", manifest_json("devnamed"));
  write(dir_ / "dev-src" / "index.html", "dev home");
  marker_mount("dev-copy", (dir_ / "dev-src").string());
  for (const char* folder : {"twice-a", "twice-b"}) {
    write(root() / folder / "extension.json", manifest_json("twice"));
    write(root() / folder / "index.html", folder);
  }
  write(root() / "broken-1" / "extension.json", R"({"id":"broken","name":"Broken"})");
  write(root() / "broken-1" / "index.html", "broken home");
  EXPECT_EQ(send("GET", "/named/").body, "named home");
  EXPECT_EQ(send("GET", "/devnamed/").body, "dev home");
  EXPECT_EQ(send("GET", "/twice/").status, 404);
  EXPECT_EQ(send("GET", "/broken/").status, 404);
}

// Sockets that are opened and left idle take no worker away from the pages.
TEST_F(Server, AnswersWhileManyIdleConnectionsAreOpen) {
  qel::testing::IdleConnections idle(static_cast<uint16_t>(server_->port()), 256);
  EXPECT_EQ(idle.established(), 256);
  // A bound far above any answer's time here: before, 64 idle sockets held the answer past it.
  auto r = raw_exchange(static_cast<uint16_t>(server_->port()),
                        raw_request("GET", "/myext/x.js", origin_host("/myext/x.js")), std::chrono::seconds(20));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "x script");
}

TEST_F(Server, FilesAreReadAtEachRequest) {
  EXPECT_EQ(send("GET", "/late/").status, 404);
  write(root() / "late" / "index.html", "installed later");
  EXPECT_EQ(send("GET", "/late/").body, "installed later");
  fs::remove_all(root() / "late");
  EXPECT_EQ(send("GET", "/late/").status, 404);
}

TEST(ServerStart, TheBaseAddressHasNoTrailingSlash) {
  auto base = start_extension_server(fs::temp_directory_path());
  ASSERT_TRUE(base.ok());
  EXPECT_TRUE(base->starts_with("http://127.0.0.1:")) << *base;
  EXPECT_NE(base->back(), '/');
}

TEST(ServedFiles, TheMountFolderMustLieDirectlyUnderTheRoot) {
  fs::path root = fs::temp_directory_path() / ("qel-served-" + std::to_string(getpid()));
  fs::create_directories(root / "a" / "b");
  std::ofstream(root / "a" / "b" / "f.txt") << "f";
  auto direct = read_served_file(root, {root / "a", root / "a", root / "a" / "b" / "f.txt"});
  ASSERT_TRUE(direct.ok());
  ASSERT_TRUE(direct->has_value());
  EXPECT_EQ((*direct)->size(), 1u);
  EXPECT_EQ((*direct)->read_all(), "f");
  auto deeper = read_served_file(root, {root / "a" / "b", root / "a" / "b", root / "a" / "b" / "f.txt"});
  ASSERT_FALSE(deeper.ok());
  EXPECT_EQ(deeper.error().message, kBlocked);
  EXPECT_FALSE(read_served_file(root, {root / "a", root / "a", root / "a" / "b"})->has_value());  // a folder
  fs::remove_all(root);
}

TEST(ContentTypes, ByTheExactExtensionOfTheLastName) {
  const std::vector<std::pair<std::string, std::string_view>> cases = {{"a/index.html", kHtml},
                                                                       {"x.js", kJs},
                                                                       {"s.css", kCss},
                                                                       {"d.json", "application/json; charset=utf-8"},
                                                                       {"i.svg", "image/svg+xml"},
                                                                       {"i.png", "image/png"},
                                                                       {"i.jpg", "image/jpeg"},
                                                                       {"i.jpeg", "image/jpeg"},
                                                                       {"i.JPG", kBytes},
                                                                       {".html", kBytes},
                                                                       {"archive.tar.gz", kBytes},
                                                                       {"noext", kBytes},
                                                                       {"a.b/c", kBytes},
                                                                       {"x.html.", kBytes}};
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for_path(path), type) << path;
}

}  // namespace
}  // namespace qel::extensions::server
