// The real extension server on a loopback port, with requests sent byte for byte over a plain
// socket: routing on the raw target, containment of files and links, the default document and
// the index walk, developer mounts, methods, the Host check and the exact headers.
#include "src/extensions/server/server.h"

#include <gtest/gtest.h>

#include "src/extensions/server/page_texts.h"
#include "src/extensions/server/routes.h"
#include "src/extensions/tests/extension_folders.h"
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

  RawReply send(std::string_view method, std::string_view target, std::string host = "") {
    auto reply =
        raw_exchange(static_cast<uint16_t>(server_->port()), raw_request(method, target, host.empty() ? host_ : host));
    EXPECT_TRUE(reply.has_value()) << method << " " << target;
    return reply.value_or(RawReply{});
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
      {"/my%20ext/", 200, "percent name", kHtml},
      {"/myext/escape.txt", 400, std::string(kBlocked), kText},
      {"/myext/into-other/x", 400, std::string(kBlocked), kText},
      {"/linked/", 200, "linked home", kHtml},
      {"/linked/leak.txt", 400, std::string(kBlocked), kText},
      {"/marked/page.html", 200, "marked page", kHtml},
      {"/badmarker/x", 400,
       "developer extension source path is not a directory: " + (dir_ / "outside" / "secret.txt").string(), kText},
      {"/nosuch/x", 400,
       "read extension metadata failed: " + (root() / "nosuch").string() + ": No such file or directory", kText},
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

TEST_F(Server, OnlyRequestsAddressedToThisServerAreAnswered) {
  const std::string port = std::to_string(server_->port());
  EXPECT_EQ(send("GET", "/myext/x.js", "localhost:" + port).body, "x script");
  EXPECT_EQ(send("GET", "/myext/x.js", "LocalHost:" + port).body, "x script");
  for (const std::string& host : std::vector<std::string>{"attacker.example:" + port, "127.0.0.1:1", "127.0.0.1",
                                                          "localhost", "127.0.0.1:" + port + "0"}) {
    RawReply r = send("GET", "/myext/x.js", host);
    EXPECT_EQ(r.status, 403) << host;
    EXPECT_EQ(r.body, "forbidden host") << host;
    EXPECT_EQ(r.header("Content-Type"), kText);
    EXPECT_EQ(r.header("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
  }
  // No Host header at all.
  auto bare = raw_exchange(static_cast<uint16_t>(server_->port()), "GET /myext/x.js HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->status, 403);
  // A foreign host learns nothing of the methods either.
  EXPECT_EQ(send("POST", "/myext/x.js", "attacker.example:" + port).status, 403);
}

TEST_F(Server, FilesAreReadAtEachRequest) {
  EXPECT_EQ(send("GET", "/late/").status, 400);
  write(root() / "late" / "index.html", "installed later");
  EXPECT_EQ(send("GET", "/late/").body, "installed later");
  fs::remove_all(root() / "late");
  EXPECT_EQ(send("GET", "/late/").status, 400);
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
  EXPECT_EQ(direct->value_or(""), "f");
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
