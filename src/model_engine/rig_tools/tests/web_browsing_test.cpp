// Browsing with the real Debian chromium against loopback pages: text written by scripts, a page
// that never goes idle, navigation errors, refused private targets, the browser search, and no
// process or profile folder left after any call.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/temporary_files.h"
#include "src/model_engine/rig_tools/extract_webpage_text.h"
#include "src/model_engine/rig_tools/tests/allowed_hosts.h"
#include "src/model_engine/rig_tools/web_browsing.h"
#include "testing/fake_web_server.h"
#include "testing/free_port.h"
#include "testing/processes.h"

namespace qel::model_engine::rig_tools::web_browsing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kScriptPage =
    "<html><body><h1>Static heading</h1><p id=\"x\">placeholder</p>"
    "<script>setTimeout(() => { document.getElementById('x').textContent = 'written by a script'; }, 50);</script>"
    "</body></html>";

// Sets an environment variable for the life of the object, then puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class WebBrowsing : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: the browser's singleton socket lies in TMPDIR, and socket paths hold at most 107 bytes.
    static int counter = 0;
    root_ = fs::path("/tmp") / ("qb-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    fs::remove_all(root_);
    fs::create_directories(root_ / "tmp");
    // The program keeps the browser's sandbox; as root the test browser runs without it.
    wrapper_ = root_ / "chrome";
    std::ofstream(wrapper_) << "#!/bin/sh\necho \"$TMPDIR\" >> '" << (root_ / "launches").string()
                            << "'\nexec /usr/bin/chromium --no-sandbox \"$@\"\n";
    fs::permissions(wrapper_, fs::perms::owner_all);
    tmpdir_.emplace("TMPDIR", (root_ / "tmp").string());
    chrome_.emplace("CHROME", wrapper_.string());
    auto started = qel::testing::FakeWebServer::start();
    ASSERT_TRUE(started.ok()) << started.error().message;
    site_ = std::move(*started);
  }
  void TearDown() override {
    site_.reset();
    chrome_.reset();
    tmpdir_.reset();
    fs::remove_all(root_);
  }

  // The outcome, after checking that the call left no browser process and no profile folder.
  std::string browse(const std::string& url, BrowseLimits limits = {}) {
    auto r = browse_and_extract(url, limits);
    EXPECT_TRUE(fs::is_empty(root_ / "tmp")) << "a profile folder was left behind";
    EXPECT_EQ(processes_mentioning((root_ / "tmp").string()), 0) << "a browser process outlived the call";
    return r.ok() ? "OK " + *r : r.error().message;
  }
  // The temporary folder each browser start was given, in order.
  std::vector<std::string> launch_tmpdirs() {
    std::ifstream in(root_ / "launches");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  int launches() { return static_cast<int>(launch_tmpdirs().size()); }
  static int processes_mentioning(const std::string& text) {
    int n = 0;
    for (const auto& [pid, cmdline] : qel::testing::process_command_lines()) {
      if (cmdline.find(text) != std::string::npos) ++n;
    }
    return n;
  }

  fs::path root_, wrapper_;
  std::optional<ScopedEnv> tmpdir_, chrome_;
  test::AllowedHosts allowed_{"127.0.0.1"};
  std::unique_ptr<qel::testing::FakeWebServer> site_;
};

TEST_F(WebBrowsing, ScriptWrittenTextThatAPlainFetchLacks) {
  site_->set_page("/script", {.body = kScriptPage});
  const std::string rendered = browse(site_->url("/script"));
  EXPECT_EQ(rendered, "OK # Static heading\n\nwritten by a script\n");
  EXPECT_EQ(launches(), 1) << "the browser named by CHROME is used";
  auto plain = extract_webpage_text::extract(site_->url("/script"));
  ASSERT_TRUE(plain.ok()) << plain.error().message;
  EXPECT_EQ(*plain, "# Static heading\n\nplaceholder\n");
  // A page that answers 404 with HTML is taken like any other.
  site_->set_page("/gone", {.status = 404, .body = "<h2>Nothing here</h2>"});
  EXPECT_EQ(browse(site_->url("/gone")), "OK ## Nothing here\n");
}

// The browser keeps its temporary files (the singleton socket's folder among them) inside the
// profile folder, so that nothing it made outlives the call even when it is killed before its
// orderly exit, as happens when it does not close in time on a busy machine.
TEST_F(WebBrowsing, TheBrowsersTemporaryFilesLieInItsProfileFolder) {
  site_->set_page("/p", {.body = "<p>x</p>"});
  ASSERT_EQ(browse(site_->url("/p")), "OK x\n");
  const std::vector<std::string> given = launch_tmpdirs();
  ASSERT_EQ(given.size(), 1u);
  const fs::path tmp = given[0];
  EXPECT_EQ(tmp.parent_path().parent_path(), root_ / "tmp") << tmp;
  EXPECT_EQ(files::temporary_purpose(tmp.parent_path().filename().string()),
            std::optional<std::string>(kBrowserProfilePurpose))
      << tmp;
  EXPECT_FALSE(fs::exists(tmp.parent_path()));
}

// A proxy in the environment is not asked for the page on loopback, whichever variable names it
// (the browser keeps the user's proxy for other hosts).
TEST_F(WebBrowsing, AProxyInTheEnvironmentIsNotUsedForLoopback) {
  site_->set_page("/script", {.body = kScriptPage});
  const std::string dead = "http://127.0.0.1:" + std::to_string(qel::testing::free_port());
  for (const char* variable : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
    ScopedEnv proxy(variable, dead);
    ScopedEnv no_list("no_proxy", std::nullopt);
    EXPECT_EQ(browse(site_->url("/script")), "OK # Static heading\n\nwritten by a script\n") << variable;
  }
}

TEST_F(WebBrowsing, AddressesThatStartNoBrowser) {
  for (const char* url : {"example.com/page", "file:///etc/hostname", "data:text/html,<p>x</p>", "about:blank"}) {
    EXPECT_EQ(browse(url), "Invalid URL") << url;
  }
  {
    // Private-network targets are refused before a browser starts.
    ScopedEnv no_list(kAllowedHostsVariable, std::nullopt);
    EXPECT_EQ(browse(site_->url("/")), "Navigation failed: connection to loopback address 127.0.0.1 refused; add 127.0.0.1 to "
              "QEL_TOOLS_ALLOWED_HOSTS (comma-separated) to allow it");
  }
  EXPECT_EQ(launches(), 0);
  {
    ScopedEnv no_chrome("CHROME", (root_ / "missing").string());
    ScopedEnv no_path("PATH", (root_ / "empty-path").string());
    EXPECT_EQ(browse(site_->url("/")), "Failed to launch browser: Could not auto detect a chrome executable");
  }
  {
    ScopedEnv broken("CHROME", "/bin/false");
    const std::string failed = browse(site_->url("/"));
    EXPECT_EQ(failed.rfind("Failed to launch browser: ", 0), 0u) << failed;
  }
  if (::geteuid() == 0 && fs::exists("/usr/bin/chromium")) {
    // As root the real browser refuses to start with its sandbox: the error says what to do.
    ScopedEnv plain("CHROME", "/usr/bin/chromium");
    const std::string failed = browse(site_->url("/"));
    EXPECT_EQ(failed.rfind("Failed to launch browser: the browser exited", 0), 0u) << failed;
    EXPECT_NE(failed.find("set CHROME to a browser command that adds --no-sandbox"), std::string::npos) << failed;
  }
}

TEST_F(WebBrowsing, NavigationErrorsAndTheLoadTimeLimit) {
  // What a browse costs on this machine besides the page itself (the browser's start dominates).
  auto refused_at = std::chrono::steady_clock::now();
  EXPECT_EQ(browse("http://127.0.0.1:" + std::to_string(qel::testing::free_port()) + "/"),
            "Navigation failed: net::ERR_CONNECTION_REFUSED");
  const auto baseline = std::chrono::steady_clock::now() - refused_at;
  // Four requests that never finish keep the network from going idle.
  std::string busy = "<p>busy page</p>";
  for (int i = 0; i < 4; ++i) {
    site_->set_page("/hang" + std::to_string(i), {.body = "....", .content_type = "image/png", .stall_after = 0});
    busy += "<img src=\"/hang" + std::to_string(i) + "\">";
  }
  site_->set_page("/busy", {.body = busy});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(browse(site_->url("/busy"), {.page_load = 1500ms}),
            "Timeout waiting for page load: The event waited for never came");
  // Well below the default limit of 20 s on top of the browser's own cost.
  EXPECT_LT(std::chrono::steady_clock::now() - started, baseline + 12s);
}

TEST_F(WebBrowsing, RequestsToPrivateAddressesFailInThePage) {
  const std::string secret_url = "http://localhost:" + std::to_string(site_->port()) + "/secret.png";
  site_->set_page("/secret.png", {.body = "x", .content_type = "image/png"});
  site_->set_page("/page", {.body = "<p>visible</p><img src=\"" + secret_url + "\">"});
  // The image stays in the page's markup; its request never reached the server.
  EXPECT_EQ(browse(site_->url("/page")), "OK visible\n\n![](" + secret_url + ")\n");
  EXPECT_TRUE(site_->targets("/secret.png").empty());
  EXPECT_FALSE(site_->targets("/page").empty());
}

TEST(WebBrowsingTool, DefinitionAndArguments) {
  BrowseAndExtractTool tool;
  EXPECT_EQ(json::dump(tool.definition("").parameters),
            R"({"properties":{"url":{"description":"URL of the webpage to browse","type":"string"}},"required":["url"],"type":"object"})");
  EXPECT_EQ(tool.call("{}").error().message, "missing field `url` at line 1 column 2");
  EXPECT_EQ(tool.call(R"({"url":"ftp://x/"})").error().message, "Invalid URL");
  const auto args = browser_arguments("/p");
  EXPECT_NE(std::find(args.begin(), args.end(), "--headless"), args.end());
  EXPECT_EQ(std::find(args.begin(), args.end(), "--no-sandbox"), args.end());
}

}  // namespace
}  // namespace qel::model_engine::rig_tools::web_browsing
