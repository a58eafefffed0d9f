/*
 * Turns a web address into Markdown by driving a headless browser over its DevTools connection.
 * browse_and_extract checks the address, launches a Browser, has render load the page in a Tab,
 * and converts the HTML that comes back. Browser owns the process, the connection and the profile
 * folder, and its destructor ends them on success and failure alike. Tab borrows that connection
 * and installs its event callback there, so the tab has to end before the browser does. Its events
 * must be enabled before navigation, because both the wait for the page and the check of each
 * request depend on them.
 */
#include "src/model_engine/rig_tools/web_browsing.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "common/log.h"
#include "common/temporary_files.h"
#include "common/url.h"
#include "platform/runtime/process.h"
#include "src/model_engine/rig_tools/devtools.h"
#include "src/model_engine/rig_tools/html_to_markdown.h"
#include "src/model_engine/rig_tools/private_network.h"
#include "src/model_engine/rig_tools/tool_contract.h"

namespace qel::model_engine::rig_tools::web_browsing {

// The places outside the PATH where the platform keeps a browser (web_browsing_platform.cpp).
std::vector<std::filesystem::path> platform_browser_paths();

namespace {

constexpr const char* kLog = "ponterra_lib::model_engine::rig_tools::web_browsing";
// Chromium writes this phrase to standard error, followed by the WebSocket address that
// wait_for_endpoint cuts out.
constexpr const char* kListening = "DevTools listening on ";

// The order is the preference: find_browser takes the first name it finds, so a stable Chrome wins
// over Chromium or Edge when several are installed.
constexpr const char* kBrowserNames[] = {
    "google-chrome-stable", "google-chrome-beta", "google-chrome-dev", "google-chrome-unstable",
    "chromium", "chromium-browser", "microsoft-edge-stable", "microsoft-edge-beta",
    "microsoft-edge-dev", "chrome", "chrome-browser", "msedge", "microsoft-edge",
};

// The document type and the document element's markup, as the page has them now.
constexpr const char* kPageContent =
    "(() => { let html = ''; if (document.doctype) html = new XMLSerializer().serializeToString(document.doctype); "
    "if (document.documentElement) html += document.documentElement.outerHTML; return html; })()";

// Why connecting to `host` is refused: a private-network address it resolves to, unless the host
// is on the allow list. Names that do not resolve are left to the browser.
std::optional<std::string> refused_host(const std::string& host) {
  // A URL writes an IPv6 host in brackets, which the resolver does not accept: "[::1]" becomes
  // "::1".
  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
  // The allow list is asked first, so an allowed host is not resolved here at all.
  if (host_allowed(bare)) return std::nullopt;
  addrinfo hints{};
  // Without a socket type, getaddrinfo may list the same address once for each kind of socket.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(bare.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
  std::optional<std::string> refusal;
  // The loop goes on until one address is refused, so a name that resolves to a public and a
  // private address is refused as a whole.
  for (addrinfo* a = found; a && !refusal; a = a->ai_next) {
    // NI_NUMERICHOST below writes the address in digits instead of asking for a name by reverse
    // lookup.
    char text[NI_MAXHOST] = {0};
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    refusal = refuse_private_address(bare, text);
  }
  ::freeaddrinfo(found);
  return refusal;
}

// The browser process with its profile folder: both gone when this ends.
class Browser {
 public:
  // The Browser object is created early and filled step by step, so an error return at a later
  // step destroys it and undoes what was already started.
  static Result<std::unique_ptr<Browser>> launch(const BrowseLimits& limits) {
    QEL_TRY(std::filesystem::path executable, find_browser());
    std::error_code ec;
    const std::filesystem::path temporaries = std::filesystem::temp_directory_path(ec);
    if (ec) return Err("cannot create a profile folder: " + ec.message());
    auto profile = files::make_temporary_folder(temporaries, kBrowserProfilePurpose);
    if (!profile.ok()) return Err("cannot create a profile folder: " + profile.error().message);
    // The constructor is private, so std::make_unique cannot be used here.
    auto browser = std::unique_ptr<Browser>(new Browser());
    // From this line on the destructor removes the folder, whichever step fails next.
    browser->profile_ = std::move(profile).value();
    // The browser's temporary files (its singleton socket folder among them) go inside the
    // profile folder, so removing that folder clears everything the browser left, however it
    // ended: one killed before its orderly exit does not clean up after itself.
    const std::filesystem::path temporary = browser->profile_ / "t";
    std::error_code made;
    if (!std::filesystem::create_directory(temporary, made)) {
      return Err("cannot create a profile folder: " + made.message());
    }
    // Standard error is the one stream kept, because the DevTools address arrives there.
    rt::ProcessSpec spec{.program = executable,
                         .args = browser_arguments(browser->profile_),
                         .env = {{"TMPDIR", temporary.string()}},
                         .stdin_mode = rt::Stdio::Null,
                         .stdout_mode = rt::Stdio::Null,
                         .stderr_mode = rt::Stdio::Pipe};
    auto child = rt::ChildProcess::spawn(spec);
    if (!child.ok()) return Err("cannot start " + executable.string() + ": " + child.error().message());
    // The child is stored before the wait for its address, so a browser that never opens its port
    // is still killed by the destructor.
    browser->child_.emplace(std::move(*child));
    QEL_TRY(std::string ws_url, browser->wait_for_endpoint(limits.idle));
    auto connection = devtools::Connection::open(ws_url, limits.idle);
    if (!connection.ok()) return Err(connection.error().message);
    browser->connection_ = std::move(*connection);
    return browser;
  }

  // The order matters: the close request needs the open connection, the process gets time to act
  // on it, and the folder goes last because a running browser could still write into it.
  ~Browser() {
    // Null when launch failed before the connection opened; the process is then ended without the
    // close request.
    if (connection_) {
      (void)connection_->send("Browser.close", json::Value::object(), std::nullopt);
      connection_.reset();
    }
    if (child_) {
      // A short grace for an orderly exit, then the whole process group goes.
      (void)child_->wait(rt::Deadline::after(std::chrono::seconds(2)));
      (void)child_->signal_group(SIGKILL);
      (void)child_->wait(rt::Deadline::after(std::chrono::seconds(10)));
      child_->release();
    }
    // With an error code, a folder that cannot be removed does not raise a filesystem_error out of
    // the destructor.
    std::error_code ec;
    if (!profile_.empty()) std::filesystem::remove_all(profile_, ec);
  }

  // Valid only on a Browser that launch returned successfully, since the pointer is dereferenced
  // unchecked.
  devtools::Connection& connection() { return *connection_; }

 private:
  Browser() = default;

  // Reads the browser's standard error until it names its DevTools address; the rest of it is
  // drained by a reader of its own.
  Result<std::string> wait_for_endpoint(std::chrono::milliseconds limit) {
    rt::UniqueFd err = child_->take_stderr();
    // One deadline covers the whole wait, so a browser that keeps printing other lines does not
    // extend it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string pending, last_line;
    std::optional<std::string> endpoint;
    char buf[4096];
    while (!endpoint) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Err("the browser did not open its DevTools port in time");
      pollfd p{err.get(), POLLIN, 0};
      // A timeout and an interrupted poll both come back here, and the time left at the top of the
      // loop decides whether to go on.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      ssize_t n = ::read(err.get(), buf, sizeof buf);
      // End of output before the address usually means that the browser quit, so its exit status
      // and its last line become the error message.
      if (n <= 0) {
        // The pipe can close slightly before the process can be waited for, hence the short wait;
        // without a status the message says "closed its output".
        auto status = child_->wait(rt::Deadline::after(std::chrono::seconds(1)));
        std::string how = status.ok() && *status ? (*status)->to_string() : "closed its output";
        std::string said = "the browser exited (" + how + ")" + (last_line.empty() ? "" : ": " + last_line);
        // Chromium will not run as root with its sandbox; the program keeps the sandbox, so the user
        // names a browser command that turns it off.
        if (::geteuid() == 0 && last_line.find("--no-sandbox") != std::string::npos) {
          said += ". The program runs as root, where this browser starts only without its sandbox: set CHROME "
                  "to a browser command that adds --no-sandbox (for instance a script running the browser with it)";
        }
        return Err(std::move(said));
      }
      // A read can end in the middle of a line, so bytes collect here until a newline completes
      // it. "DevTools list" followed by "ening on " and the rest is still recognised.
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (auto at = line.find(kListening); at != std::string::npos) {
          // The address is whatever follows the phrase up to the line's end, with a carriage
          // return already taken off.
          endpoint = line.substr(at + std::strlen(kListening));
          break;
        }
        // Kept for the error message, where the last thing the browser said is often the reason it
        // quit.
        if (!line.empty()) last_line = line;
      }
    }
    // If nobody read the pipe any more, it would fill up and block the browser on its next write
    // to standard error.
    rt::spawn_line_reader(std::move(err), [](std::string_view) { return true; });
    return *endpoint;
  }

  std::filesystem::path profile_;
  std::optional<rt::ChildProcess> child_;
  std::unique_ptr<devtools::Connection> connection_;
};

// One tab of the browser: its navigation state from the page's lifecycle events, and every
// request of the page let through or failed by its target's address.
class Tab {
 public:
  // The callback captures this object's address, so a Tab must stay where it was built. The
  // connection has a single callback slot, so one Tab at a time can use it.
  Tab(devtools::Connection& c, std::string target_id, std::string session)
      : c_(c), target_(std::move(target_id)), session_(std::move(session)) {
    c_.on_event = [this](const json::Value& event) { on_event(event); };
  }
  // Closing the target is a command to the browser itself, so it is sent without the session id.
  ~Tab() {
    (void)c_.send("Target.closeTarget", json::Value{{"targetId", target_}}, std::nullopt);
    // The callback must not outlive the object it points to.
    c_.on_event = nullptr;
  }

  // Must succeed before Page.navigate. From Fetch.enable on, the pattern "*" makes the browser
  // pause each request of the page until on_event answers it.
  Status enable() {
    QEL_TRY_VOID(call("Page.enable"));
    QEL_TRY_VOID(call("Page.setLifecycleEventsEnabled", {{"enabled", true}}));
    QEL_TRY_VOID(call("Fetch.enable", {{"patterns", json::Value::array({{{"urlPattern", "*"}}})}}));
    return Ok();
  }

  // Adds the session id, which directs the command to this tab instead of the browser as a whole.
  Result<json::Value> call(const std::string& method, json::Value params = json::Value::object()) {
    return c_.call(method, std::move(params), session_);
  }

  // Marks the tab navigating after a navigation of `loader` started, unless it is done already.
  void navigation_started(const std::string& loader) {
    loader_ = loader;
    // The idle event may be handled before the reply to Page.navigate names the loader. If "L1" is
    // already in the set, navigating_ becomes false at once; setting it to true regardless would
    // wait for an event that has already passed.
    navigating_ = !idle_loaders_.count(loader);
  }
  bool navigating() const { return navigating_; }

 private:
  // Keeps navigating_ up to date for the loop in render and answers paused requests. Other events
  // are ignored.
  void on_event(const json::Value& event) {
    if (event.value("sessionId", std::string()) != session_) return;
    const std::string method = event.value("method", std::string());
    const json::Value& params = event.contains("params") ? event["params"] : json::Value::object();
    if (method == "Page.lifecycleEvent") {
      // Chromium gives a page's main frame the same id as its target, so this comparison leaves
      // out the events of embedded frames.
      if (params.value("frameId", std::string()) != target_) return;  // the main frame only
      const std::string name = params.value("name", std::string());
      const std::string loader = params.value("loaderId", std::string());
      // A new document has begun in the frame, for example after a script redirect, so the wait
      // starts again and the loader no longer counts as idle.
      if (name == "init") {
        navigating_ = true;
        idle_loaders_.erase(loader);
      } else if (name == "networkAlmostIdle") {
        // Remembered as well as clearing the flag, for navigation_started to look up.
        idle_loaders_.insert(loader);
        navigating_ = false;
      }
    } else if (method == "Fetch.requestPaused") {
      // The answer has to carry this id back, or the browser cannot tell which request it settles.
      const std::string id = params.value("requestId", std::string());
      const std::string request_url = params.contains("request") ? params["request"].value("url", std::string()) : "";
      std::optional<std::string> refusal;
      auto parsed = url::Url::parse(request_url);
      // Only these schemes name a host to connect to here; others, such as "data:", go on without
      // a lookup.
      if (parsed.ok() && (parsed->scheme() == "http" || parsed->scheme() == "https" || parsed->scheme() == "ws" ||
                          parsed->scheme() == "wss") && parsed->host()) {
        const std::string host = *parsed->host();
        auto known = refusals_.find(host);
        // The verdict is kept for the life of the tab, so fifty images from one host cost one
        // blocking name lookup.
        if (known == refusals_.end()) known = refusals_.emplace(host, refused_host(host)).first;
        refusal = known->second;
      }
      // Each paused request gets one answer, fail or continue. One left without an answer would
      // stay pending and could keep the page from becoming idle.
      if (refusal) {
        QEL_DEBUG(kLog, "Request to {} failed: {}", request_url, *refusal);
        (void)c_.send("Fetch.failRequest", {{"requestId", id}, {"errorReason", "AddressUnreachable"}}, session_);
      } else {
        (void)c_.send("Fetch.continueRequest", {{"requestId", id}}, session_);
      }
    }
  }

  devtools::Connection& c_;
  std::string target_;
  std::string session_;
  std::string loader_;
  bool navigating_ = false;
  // Loader ids that have reported networkAlmostIdle and have not begun again since.
  std::set<std::string> idle_loaders_;
  // Verdicts by host. An empty optional is a verdict too: the host was checked and let through.
  std::map<std::string, std::optional<std::string>> refusals_;
};

// Returns the page's HTML. The Tab is a local object, so each return after its construction also
// closes the tab.
Result<std::string> render(devtools::Connection& c, const std::string& url, const BrowseLimits& limits) {
  // The tab starts on a blank page, so that events and request checks are in place before the
  // wanted address loads.
  auto created = c.call("Target.createTarget", {{"url", "about:blank"}});
  if (!created.ok()) return Err("Failed to create tab: " + created.error().message);
  const std::string target = created->value("targetId", std::string());
  // In flat mode the tab's messages share this one connection and carry a sessionId, which
  // on_event filters by.
  auto attached = c.call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
  if (!attached.ok()) return Err("Failed to create tab: " + attached.error().message);
  Tab tab(c, target, attached->value("sessionId", std::string()));
  if (auto enabled = tab.enable(); !enabled.ok()) return Err("Failed to create tab: " + enabled.error().message);

  auto navigated = tab.call("Page.navigate", {{"url", url}});
  if (!navigated.ok()) return Err("Navigation failed: " + navigated.error().message);
  // Page.navigate can succeed as a command while the load itself failed; the network error then
  // stands in errorText.
  if (navigated->contains("errorText") && (*navigated)["errorText"].is_string() &&
      !(*navigated)["errorText"].get<std::string>().empty()) {
    return Err("Navigation failed: " + (*navigated)["errorText"].get<std::string>());
  }
  tab.navigation_started(navigated->value("loaderId", std::string()));

  // The limit counts from the navigation's reply and is not renewed by events: 20 seconds by
  // default.
  const auto deadline = devtools::Clock::now() + limits.page_load;
  while (tab.navigating()) {
    if (devtools::Clock::now() >= deadline) {
      return Err("Timeout waiting for page load: The event waited for never came");
    }
    // Handling events here is what changes navigating_. The minimum keeps the last round within
    // the deadline: with 30 ms left and a poll of 100 ms, it pumps for 30 ms.
    auto pumped = c.pump_until(std::min(deadline, devtools::Clock::now() + limits.poll));
    if (!pumped.ok()) return Err("Timeout waiting for page load: " + pumped.error().message);
  }

  auto content = tab.call("Runtime.evaluate", {{"expression", kPageContent}, {"returnByValue", true}});
  if (!content.ok()) return Err("Failed to get page content: " + content.error().message);
  // A script that throws still produces a successful reply, with the exception described in this
  // member.
  if (content->contains("exceptionDetails")) {
    const json::Value& details = (*content)["exceptionDetails"];
    std::string text = details.value("text", std::string("exception"));
    if (details.contains("exception") && details["exception"].contains("description")) {
      text += ": " + details["exception"].value("description", std::string());
    }
    return Err("Failed to get page content: " + text);
  }
  const json::Value& value = (*content)["result"];
  // Checked before get, which would throw on a value that is not a string.
  if (!value.contains("value") || !value["value"].is_string()) {
    return Err("Failed to get page content: the page gave no text");
  }
  return value["value"].get<std::string>();
}

}  // namespace

Result<std::filesystem::path> find_browser() {
  // An empty variable counts as unset, and one naming a missing file falls through to the search
  // below instead of failing.
  if (const char* chrome = std::getenv("CHROME"); chrome && *chrome) {
    std::error_code ec;
    if (std::filesystem::exists(chrome, ec)) return std::filesystem::path(chrome);
  }
  const char* path = std::getenv("PATH");
  for (const char* name : kBrowserNames) {
    // PATH may be unset, and a null pointer must not be turned into a string.
    auto found = rt::find_program(name, path ? path : "");
    if (found.ok()) return *found;
  }
  for (const auto& p : platform_browser_paths()) {
    std::error_code ec;
    if (std::filesystem::exists(p, ec)) return p;
  }
  return Err("Could not auto detect a chrome executable");
}

// Port 0 lets the browser choose a free port, so simultaneous launches do not collide. It is also
// why the address has to be read from its output.
std::vector<std::string> browser_arguments(const std::filesystem::path& profile) {
  return {"--remote-debugging-port=0",
          "--remote-debugging-address=127.0.0.1",
          "--user-data-dir=" + profile.string(),
          "--headless",
          "--disable-gpu",
          "--no-first-run",
          "--no-default-browser-check",
          "--disable-default-apps",
          "--disable-extensions",
          "--disable-component-extensions-with-background-pages",
          "--disable-background-networking",
          "--disable-sync",
          "--disable-breakpad",
          "--disable-popup-blocking",
          "--disable-prompt-on-repost",
          "--metrics-recording-only",
          "--password-store=basic",
          "--use-mock-keychain",
          "--enable-automation",
          "about:blank"};
}

Result<std::string> browse_and_extract(const std::string& url_text, const BrowseLimits& limits) {
  QEL_DEBUG(kLog, "Starting headless browser for: {}", url_text);
  auto parsed = url::Url::parse(url_text);
  if (!parsed.ok() || (parsed->scheme() != "http" && parsed->scheme() != "https")) return Err("Invalid URL");
  if (parsed->host()) {
    // Refusing here saves launching a browser. Redirects and the page's own requests are checked
    // later, in on_event.
    if (auto refusal = refused_host(*parsed->host())) return Err("Navigation failed: " + *refusal);
  }
  auto browser = Browser::launch(limits);
  if (!browser.ok()) return Err("Failed to launch browser: " + browser.error().message);
  // A placeholder, since a Result needs a value or an error; render's outcome replaces it.
  Result<std::string> html = Err("Failed to get page content: no content");
  // The JSON accessors throw when a member has an unexpected type, and callers expect a failure as
  // a Result.
  try {
    html = render((*browser)->connection(), url_text, limits);
  } catch (const std::exception& e) {
    // A message of the browser that is not the protocol's shape.
    html = Err(std::string("Failed to get page content: ") + e.what());
  }
  if (!html.ok()) return Err(std::move(html).error());
  // The conversion has its own limit, counted from here, so a slow page load does not shorten it.
  auto markdown = html_to_markdown(*html, rt::Deadline::after(limits.convert));
  if (!markdown.ok()) return Err("Failed to convert page: " + markdown.error().message);
  return std::move(markdown).value();
}

std::string BrowseAndExtractTool::name() const { return "browse_and_extract"; }

agent::ToolDefinition BrowseAndExtractTool::definition(const std::string&) const {
  return {"browse_and_extract",
          "Extract text from a webpage by rendering it in a headless browser. Handles JavaScript and dynamic content.",
          object_schema({{"url", "string", "URL of the webpage to browse"}}, {"url"})};
}

// Runs with the default limits. The page is returned as a JSON string literal, not as bare
// Markdown.
Result<std::string> BrowseAndExtractTool::call(const std::string& arguments) const {
  QEL_TRY(BrowseAndExtractParameters p, decode_arguments<BrowseAndExtractParameters>(arguments));
  QEL_TRY(std::string page, browse_and_extract(p.url));
  return encode_output(page);
}

void clear_killed_browser_profiles() {
  std::error_code ec;
  const std::filesystem::path temporaries = std::filesystem::temp_directory_path(ec);
  // Clearing is best effort: without a temporary folder it ends silently and reports nothing.
  if (ec) return;
  (void)files::clear_killed_temporaries(
      temporaries, {.max_depth = 0, .purpose = [](std::string_view purpose) { return purpose == kBrowserProfilePurpose; }});
}

}  // namespace qel::model_engine::rig_tools::web_browsing
