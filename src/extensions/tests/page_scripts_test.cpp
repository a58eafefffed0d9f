// The page texts in a real browser: headless chromium loads a test host page that embeds test
// extension pages served by the real extension server (the host page is itself an extension,
// "hostpage", on its own origin http://hostpage.localhost:PORT; each extension on its own
// http://<id>.localhost:PORT, as in the program). The host page writes what
// it saw as JSON into the document, which chromium prints. Virtual time runs the bridge's 1.2 s,
// 15 s and 15 min timers in seconds.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "src/extensions/server/server.h"
#include "src/extensions/tests/isolation_expectations.h"
#include "testing/processes.h"

namespace qel::extensions::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Both paths come from macros that the build has to define as string literals; without them the
// test does not compile.
const fs::path kPages = QEL_EXTENSION_TEST_PAGES;
const fs::path kHostModule = QEL_EXTENSION_HOST_MODULE;
// The same constant decides whether to skip and what gets launched, so the check and the command
// cannot name different programs.
constexpr const char* kChromium = "/usr/bin/chromium";

// One server and one chromium run per host page for the whole suite; each test reads the results.
class PageScripts : public ::testing::Test {
 protected:
  // Runs once, before the first test. The folder is filled completely before the server starts on
  // it. Without the browser it returns at once, which leaves dir_ empty and server_ null; SetUp
  // and TearDownTestSuite both rely on that.
  static void SetUpTestSuite() {
    if (!fs::exists(kChromium)) return;
    // The process id keeps two test processes running at the same time out of each other's folder.
    // Ids are reused by the system, so whatever an earlier run left under this name is removed
    // first.
    dir_ = fs::temp_directory_path() / ("qel-page-scripts-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    const fs::path root = dir_ / "extensions";
    // The embedded pages go under their own id, "pagetest", so that they are served from another
    // origin than the host pages copied next.
    for (const char* page : {"bridge-page.html", "theme-page.html", "css-page.html", "report.js"}) {
      copy(kPages / page, root / "pagetest" / page);
    }
    for (const char* page : {"harness.js", "bridge-host.html", "theme-host.html", "css-host.html", "module-host.html",
                             "isolation-host.html", "isolation-driver.js"}) {
      copy(kPages / page, root / "hostpage" / page);
    }
    // The module gets a fixed name here, whatever the file behind the macro is called, so the host
    // pages can import it by that name.
    copy(kHostModule, root / "hostpage" / "extension-host.js");
    // Both extensions get the same files; only the id in folder and manifest differs. A difference
    // in what they report therefore comes from their identity, not from their code.
    for (const char* id : {"alpha", "beta"}) {
      copy(kPages / "frame.html", root / id / "frame.html");
      copy(kPages / "report.js", root / id / "report.js");
      copy(kPages / "isolation-page.html", root / id / "isolation-page.html");
      // An ofstream does not create folders, so this has to follow the copies, which do. The
      // temporary stream is closed at the end of the statement, so the manifest is completely
      // written before the server starts. The ids go into the JSON unescaped and must stay free of
      // quotes and backslashes.
      std::ofstream(root / id / "extension.json")
          << R"({"id":")" << id << R"(","name":")" << id << R"(","version":"1.0.0","entry":"isolation-page.html"})";
    }
    // An extension in the folder the shared files come from, placed there by hand (no install
    // takes the id "shared"): the isolation scenario asks for its page on alpha's origin.
    copy(kPages / "shared-probe.html", root / "shared" / "probe.html");
    // This too needs the folder that the copy just before has created.
    std::ofstream(root / "shared" / "extension.json")
        << R"({"id":"shared","name":"shared","version":"1.0.0","entry":"probe.html"})";
    // A failed start is not reported here: server_ stays null and the assertion in SetUp then
    // fails for the tests. On success release() hands the server over to the raw pointer, which
    // TearDownTestSuite deletes.
    auto started = ExtensionServer::start(root);
    if (started.ok()) server_ = std::move(started).value().release();
  }
  // Also runs when the suite was skipped: deleting a null pointer does nothing, and the check for
  // an empty dir_ keeps remove_all away from an empty path. The server goes before the folder it
  // serves. The results are cleared so that a repeated run in the same process asks the browser
  // again.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    results_.clear();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // A skip or a fatal failure in SetUp keeps the test body from running, so the bodies may use
  // server_ without checking it.
  void SetUp() override {
    if (!fs::exists(kChromium)) GTEST_SKIP() << "chromium is not installed";
    ASSERT_NE(server_, nullptr);
  }

  // copy_file does not create missing parent folders, hence the first step, which does nothing
  // when they exist. Both calls are the throwing forms, so a missing test page stops the suite's
  // setup instead of showing up later as a page that does not load.
  static void copy(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  }

  // The results the host page wrote, from one chromium run per page.
  static const json& results(const std::string& page, long virtual_ms = 120'000) {
    // The cache is keyed by the page alone, so virtual_ms counts only for the first call with a
    // page; tests that share a page have to pass the same budget, since either may run first.
    // References handed out stay valid while other pages are added, because a map does not move
    // its elements.
    auto found = results_.find(page);
    // A run without usable results is cached as well, so its failure is recorded only in the test
    // that asked first.
    if (found == results_.end()) found = results_.emplace(page, run_host_page(page, virtual_ms)).first;
    return found->second;
  }

  // Builds the address, runs the browser through the shell until its virtual time is used up, and
  // cuts the JSON out of the printed document. The page name goes unescaped into the address and
  // into quoted shell words, so it has to be a plain file name.
  static json run_host_page(const std::string& page, long virtual_ms) {
    // The port is known only once the server runs, so the pages cannot contain it; the query hands
    // them the addresses that need it.
    const std::string port = std::to_string(server_->port());
    const std::string url = "http://hostpage.localhost:" + port + "/hostpage/" + page +
                            "?base=http://pagetest.localhost:" + port + "&server=http://127.0.0.1:" + port;
    // One renderer for both origins, so that virtual time also drives the frames' timers.
    const std::string command = std::string("timeout 180 ") + kChromium +
                                " --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking"
                                " --disable-component-update --disable-sync --disable-site-isolation-trials"
                                " --disable-features=IsolateOrigins,site-per-process --user-data-dir='" +
                                (dir_ / ("profile-" + page)).string() +
                                "' --virtual-time-budget=" + std::to_string(virtual_ms) + " --dump-dom '" + url +
                                "' 2>'" + (dir_ / ("chromium-" + page + ".log")).string() + "'";
    // Standard error goes to a log file in dir_, so the captured text is the document alone. The
    // two limits differ: "timeout" counts 180 real seconds and catches a browser that hangs, while
    // the budget counts virtual milliseconds.
    const std::string dom = qel::testing::command_output(command);
    // This has to match the printed element character for character, including the order of its
    // attributes. The results end at the first closing script tag after it, so no reported string
    // may contain that tag.
    const std::string open = "<script type=\"application/json\" id=\"results\">";
    size_t start = dom.find(open);
    // Without an opening tag the end becomes npos too, so the one check that follows covers both a
    // missing start and a missing end.
    size_t end = start == std::string::npos ? std::string::npos : dom.find("</script>", start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "no results in " << page << "; chromium printed:\n" << dom;
      return json::object();
    }
    // The opening tag is 45 characters long: with start at 100 and end at 200 the JSON begins at
    // 145 and has 55 characters. The last argument turns exceptions off, so malformed text gives a
    // discarded value instead of throwing.
    json parsed = json::parse(dom.substr(start + open.size(), end - start - open.size()), nullptr, false);
    // A scenario that went wrong inside the page leaves an object with a "failed" member.
    // Reporting it here puts the page's own reason ahead of the mismatches that follow from it.
    for (const auto& [name, result] : parsed.items()) {
      EXPECT_FALSE(result.is_object() && result.contains("failed")) << page << " " << name << ": " << result["failed"];
    }
    return parsed;
  }

  // Stays empty when chromium is missing, which tells the teardown that there is nothing to
  // remove.
  static inline fs::path dir_;
  // Owned by the fixture, and shared by its tests: created in SetUpTestSuite, deleted in
  // TearDownTestSuite.
  static inline ExtensionServer* server_ = nullptr;
  static inline std::map<std::string, json> results_;
};

// The part of a page's report that describes a failed call. Reports may hold more members, so they
// are trimmed with only() before they are compared with this.
json rejection(const std::string& name, const std::string& message) {
  return {{"ok", false}, {"name", name}, {"message", message}};
}

// The members of `actual` that `expected` names, for comparing the parts a case is about (an
// empty object in `expected` takes the whole member).
json only(const json& actual, const json& expected) {
  // Only the names in `expected` matter, not its plain values: only({"a":1,"b":2}, {"a":0}) gives
  // {"a":1}. Arrays are not objects, so they are taken whole.
  if (!expected.is_object() || expected.empty() || !actual.is_object()) return actual;
  // Starts as an empty object, since a default json is null and would not equal an expected {}.
  json out = json::object();
  for (const auto& [key, value] : expected.items()) {
    // A missing member is left out rather than added as null, so the comparison afterwards fails
    // and shows that it is absent.
    if (actual.contains(key)) out[key] = only(actual[key], value);
  }
  return out;
}

TEST_F(PageScripts, BridgeRequestsQueueUntilTheHostIsReady) {
  // The stream time-out checked below comes after 900,000 ms, so the default budget of 120,000 ms
  // would end the page too early; 2,000,000 ms leaves room for it. The next test reads the same
  // cached run and has to ask for the same budget.
  const json& r = results("bridge-host.html", 2'000'000);
  const json request_keys = {"__qelExtensionBridge", "kind", "requestId", "extensionId", "command", "args"};

  // Held back until "app:ready", then posted in order; one acknowledging ping for two "app:ready".
  const json& queue = r["queue"];
  EXPECT_EQ(queue["beforeReady"], 0);
  // JSON arrays compare in order, so this fixes the order of the two messages and also the order
  // in which the members of each were set.
  EXPECT_EQ(queue["invokes"], json::parse(R"([
      {"keys": ["__qelExtensionBridge","kind","requestId","extensionId","command","args"], "requestId": 1,
       "extensionId": "pagetest", "command": "first", "args": {"a": 1}},
      {"keys": ["__qelExtensionBridge","kind","requestId","extensionId","command","args"], "requestId": 2,
       "extensionId": "pagetest", "command": "second", "args": {}}])"));
  EXPECT_EQ(queue["acks"], 1);
  EXPECT_EQ(queue["boot"]["phase"], "immediate");
  EXPECT_EQ(queue["report"]["results"],
            json::parse(R"([{"ok": true, "value": "result of first"}, {"ok": true, "value": "result of second"}])"));

  // Without "app:ready" the queue goes out 1.2 s after load.
  EXPECT_GE(r["fallback"]["waited"].get<double>(), 1200);
  // The lower bound is the delay itself; the upper one allows 300 ms for the timer and the
  // messages around it.
  EXPECT_LT(r["fallback"]["waited"].get<double>(), 1500);
  EXPECT_EQ(r["fallback"]["report"]["value"], "ok");

  // Time-outs: 15 s for requests, 15 min for a chat stream; answers after them are ignored.
  const json& timeouts = r["timeouts"];
  // Fatal, because the lines below index three entries, and reading past the end of a const array
  // is undefined.
  ASSERT_EQ(timeouts["report"].size(), 3u);
  // Accepts a time from the limit up to, but not including, 500 ms after it: for 15000 that is
  // 15000 to 15499. An early time-out fails just as a late one does.
  auto after = [&](size_t i, double ms) {
    double at = timeouts["report"][i]["at"].get<double>();
    EXPECT_TRUE(at >= ms && at < ms + 500) << i << ": " << at;
  };
  EXPECT_EQ(timeouts["report"][0]["ok"], false);
  EXPECT_EQ(timeouts["report"][0]["message"], "extension bridge request timeout for 'invoke'");
  after(0, 15000);
  EXPECT_EQ(timeouts["report"][1]["message"], "extension bridge request timeout for 'invoke-native'");
  after(1, 15000);
  EXPECT_EQ(timeouts["report"][2]["message"], "extension bridge request timeout for 'stream-chat'");
  after(2, 900000);
  // A native call names its target in "function" where the other requests have "command"; the key
  // list shows that "command" is not sent along.
  EXPECT_EQ(timeouts["native"],
            json::parse(R"({"keys": ["__qelExtensionBridge","kind","requestId","extensionId","function","args"],
                                                "function": "fn", "args": {"x": 1}})"));
  EXPECT_EQ(timeouts["reportsAfter"], 1);
}

TEST_F(PageScripts, BridgeErrorsUploadsStreamsThemesAndIds) {
  // Reads another part of the run that the test before uses; whichever of the two comes first
  // starts the browser.
  const json& r = results("bridge-host.html", 2'000'000);
  const std::string unknown = "unknown extension bridge error";
  // Entry i belongs to the i-th case of the page, so a new case needs its entry at the same
  // position. The expected texts show the fallbacks: a nested message is found, blank strings are
  // passed over, an object without a usable text appears as its JSON, and "[object Object]" is
  // what JavaScript makes of an object turned into a string.
  const std::vector<json> errors = {
      rejection("ExtensionBridgeError", "boom"),
      rejection("ExtensionBridgeError", unknown),
      rejection("ExtensionBridgeError", unknown),  // no error member at all
      rejection("ExtensionBridgeError", "deep"),
      rejection("ExtensionBridgeError", "m"),
      rejection("ExtensionBridgeError", "E42"),
      rejection("ExtensionBridgeError", "why"),
      rejection("ExtensionBridgeError", "described"),
      rejection("ExtensionBridgeError", "inner"),
      rejection("ExtensionBridgeError", R"({"foo":1})"),
      rejection("ExtensionBridgeError", "[object Object]"),
      rejection("ExtensionBridgeError", "42"),
      rejection("ExtensionBridgeError", unknown),
      rejection("ExtensionBridgeError", R"({"message":"","error":"  "})"),
      rejection("Error", "native failure"),  // an error object arrives as one and is used as it is
      {{"ok", true}, {"value", {{"v", 1}}}},
      {{"ok", true}, {"value", "from-host"}},  // not the answer the page posted to itself
  };
  const json& report = r["errors"]["report"];
  // Sizes first, and fatal, so that the loop does not index past the end of a shorter report.
  ASSERT_EQ(report.size(), errors.size());
  // only() drops what an entry does not mention. Case 3, for one, also carries "bridgeError" and
  // "causeIsBridgeError", which are checked separately below.
  for (size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(only(report[i], errors[i]), errors[i]) << "case " << i;
  EXPECT_EQ(report[3]["bridgeError"], json::parse(R"({"details": {"message": "deep"}})"));
  EXPECT_TRUE(report[3]["causeIsBridgeError"]);
  EXPECT_TRUE(report[0]["bridgeError"].is_null());  // a string is not attached

  // Upload progress reaches the caller only for its own progress id, until the upload settles.
  const json& upload = r["upload"];
  // The first upload brought its own progress id, which has to go out unchanged; the second gets
  // one made for it.
  EXPECT_EQ(upload["args"][0]["args"], json::parse(R"({"workspaceId": "w", "progressId": "p1"})"));
  // The middle of a made id is not predictable, so only its prefix and its ending are compared.
  std::string made = upload["args"][1]["args"]["progressId"];
  EXPECT_TRUE(made.starts_with("filesystem-upload-") && made.ends_with("-2")) << made;
  // The gap at 2 is part of the check: the whole array is compared, so an event for another id, or
  // one after the upload settled, would make it fail.
  EXPECT_EQ(upload["report"]["progress"],
            json::parse(R"([{"progressId": "p1", "seq": 1}, {"progressId": "p1", "seq": 3}])"));

  // Stream callbacks get their own stream's tokens until the final answer.
  const json& stream = r["stream"];
  // Both options have to be present as null, not left out, which is why the key list names them as
  // well.
  EXPECT_EQ(stream["message"],
            json::parse(R"({"keys": ["__qelExtensionBridge","kind","requestId","extensionId","thread",
      "prompt","extraOptions","withDocuments"], "requestId": 1, "thread": {"id": "t"}, "prompt": "hi",
      "extraOptions": null, "withDocuments": null})"));
  // Two plain strings in braces make a JSON array; nlohmann builds an object only when every
  // element is a pair that starts with a string.
  EXPECT_EQ(stream["report"]["tokens"], json({"a", "b"}));
  EXPECT_EQ(stream["report"]["infos"], json::parse(R"([{"n": 1}])"));
  EXPECT_EQ(stream["report"]["done"]["value"], json::parse(R"({"status": "done"})"));
  EXPECT_EQ(stream["report"]["noThread"]["message"], "streamChat requires a 'thread' object");
  EXPECT_EQ(stream["afterId"], 3);  // the refused stream took id 2

  // The bridge keeps "system" as "light"; only prefixed tokens are applied; a throwing listener
  // does not stop the others.
  const json& theme = r["theme"];
  // The theme's name and the effective theme are separate members: the name is "light" here while
  // the page is shown dark. The attribute and the classes compared below follow the effective one.
  EXPECT_EQ(theme["dark"]["state"]["theme"], "light");
  EXPECT_EQ(theme["dark"]["state"]["effectiveTheme"], "dark");
  EXPECT_EQ(theme["dark"]["state"]["designTokenVersion"], 1);
  // The zeros are placeholders, as only() looks at the names alone. "other" is empty because an
  // unset custom property reads as an empty string.
  EXPECT_EQ(only(theme["dark"], {{"dataTheme", 0}, {"rootDark", 0}, {"bodyClasses", 0}, {"primary", 0}, {"other", 0}}),
            json({{"dataTheme", "dark"},
                  {"rootDark", true},
                  {"bodyClasses", "dark"},
                  {"primary", "rgb(1 2 3)"},
                  {"other", ""}}));
  // The class list has to be exactly "light", so a "dark" left over from the change before would
  // fail here.
  EXPECT_EQ(only(theme["light"], {{"dataTheme", 0}, {"rootDark", 0}, {"bodyClasses", 0}}),
            json({{"dataTheme", "light"}, {"rootDark", false}, {"bodyClasses", "light"}}));
  // Entry 0 is the call made on registering, so the change to dark is entry 1.
  ASSERT_EQ(theme["seen"].size(), 3u);  // at once, then per change
  EXPECT_EQ(theme["seen"][1]["effectiveTheme"], "dark");
  EXPECT_EQ(theme["calls"], json::parse(R"([{"v": 1}])"));
  EXPECT_EQ(theme["notCallback"], "onThemeChanged requires a callback");

  // The extension id: the trimmed query parameter, else the first path segment.
  EXPECT_EQ(r["ids"]["blank"]["extensionId"], "pagetest");
  // The id in the query wins over the folder the page is served from, which is "pagetest".
  EXPECT_EQ(r["ids"]["named"]["extensionId"], "abc");

  const json& page_errors = r["errorsOfThePage"];
  // The browser itself puts "Uncaught " in front of the text in an error event; the script threw
  // only the rest.
  EXPECT_EQ(page_errors["error"]["message"], "Uncaught Error: boom-uncaught");
  EXPECT_EQ(page_errors["error"]["extensionId"], "pagetest");
  EXPECT_EQ(page_errors["rejections"][0]["reason"], "rejected");
  EXPECT_EQ(page_errors["rejections"][1]["reason"], "plain reason");
}

// Splits at any run of whitespace, so the space at the end of the lists below gives no empty word.
// The spaces at the line ends are needed: adjacent literals are joined with nothing between them,
// and without a space two tokens would become one.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  // The braces matter: with parentheses this line would declare a function instead of a stream.
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// The design tokens in the stylesheet's order, and those the dark palette leaves as they are.
const std::vector<std::string> kTokens = words(
    "--qel-extension-token-version --qel-extension-font-family --qel-extension-font-family-mono "
    "--qel-extension-font-size-xs --qel-extension-font-size-sm --qel-extension-font-size-base "
    "--qel-extension-font-size-lg --qel-extension-font-size-xl --qel-extension-line-height "
    "--qel-extension-line-height-compact --qel-extension-tooltip-font-size "
    "--qel-extension-tooltip-line-height --qel-extension-space-1 --qel-extension-space-2 "
    "--qel-extension-space-3 --qel-extension-space-4 --qel-extension-space-5 --qel-extension-space-6 "
    "--qel-extension-space-8 --qel-extension-shell-bg --qel-extension-shell-text "
    "--qel-extension-panel-bg --qel-extension-panel-bg-strong --qel-extension-panel-bg-muted "
    "--qel-extension-panel-text --qel-extension-panel-heading --qel-extension-panel-muted "
    "--qel-extension-panel-icon --qel-extension-card-bg --qel-extension-card-hover-bg "
    "--qel-extension-elevated-bg --qel-extension-border --qel-extension-border-subtle "
    "--qel-extension-divider --qel-extension-control-bg --qel-extension-control-hover-bg "
    "--qel-extension-control-active-bg --qel-extension-control-border "
    "--qel-extension-control-placeholder --qel-extension-control-disabled-bg --qel-extension-primary "
    "--qel-extension-primary-strong --qel-extension-primary-soft --qel-extension-primary-text "
    "--qel-extension-secondary-bg --qel-extension-secondary-hover-bg --qel-extension-ghost-hover-bg "
    "--qel-extension-button-text --qel-extension-button-secondary-bg "
    "--qel-extension-button-secondary-bg-hover --qel-extension-button-secondary-bg-active "
    "--qel-extension-button-secondary-border --qel-extension-button-secondary-text "
    "--qel-extension-success --qel-extension-success-soft --qel-extension-warning "
    "--qel-extension-warning-soft --qel-extension-danger --qel-extension-danger-soft "
    "--qel-extension-info --qel-extension-info-soft --qel-extension-focus-ring "
    "--qel-extension-focus-outline --qel-extension-panel-shadow --qel-extension-card-shadow "
    "--qel-extension-elevated-shadow --qel-extension-modal-shadow --qel-extension-radius-panel "
    "--qel-extension-radius-control --qel-extension-radius-detail --qel-extension-radius-circle "
    "--qel-extension-control-height --qel-extension-selector-bg --qel-extension-selector-option-hover-bg "
    "--qel-extension-selector-option-selected-bg --qel-extension-modal-backdrop "
    "--qel-extension-modal-header-bg --qel-extension-list-row-bg --qel-extension-list-row-hover-bg "
    "--qel-extension-list-row-selected-bg --qel-extension-table-header-bg --qel-extension-table-row-bg "
    "--qel-extension-table-row-hover-bg --qel-extension-chat-user-bg --qel-extension-chat-assistant-bg "
    "--qel-extension-composer-bg --qel-extension-danger-action-bg --qel-extension-danger-action-border "
    "--qel-extension-danger-action-text --qel-extension-danger-action-hover-bg "
    "--qel-extension-danger-action-focus-ring --qel-extension-code-bg --qel-extension-code-text "
    "--qel-extension-link --qel-extension-tooltip-bg --qel-extension-tooltip-text "
    "--qel-extension-tooltip-border --qel-extension-tooltip-shadow --qel-extension-tooltip-radius "
    "--qel-extension-host-brand-primary --qel-extension-host-brand-card-shadow "
    "--qel-extension-host-button-text --qel-extension-host-button-text-dark "
    "--qel-extension-host-button-primary-bg --qel-extension-host-button-primary-text "
    "--qel-extension-host-button-primary-hover-bg --qel-extension-host-button-primary-focus-shadow "
    "--qel-extension-host-sidebar-title-gradient --qel-extension-host-button-secondary-bg "
    "--qel-extension-host-button-secondary-bg-hover --qel-extension-host-button-secondary-bg-dark "
    "--qel-extension-host-button-secondary-bg-hover-dark --qel-extension-host-button-secondary-bg-active "
    "--qel-extension-host-button-secondary-bg-active-dark --qel-extension-host-button-secondary-border "
    "--qel-extension-host-button-secondary-border-dark --qel-extension-host-button-secondary-text "
    "--qel-extension-host-button-secondary-text-dark --qel-extension-host-button-secondary-focus-shadow "
    "--qel-extension-host-button-secondary-focus-shadow-dark --qel-extension-host-sidebar-bg "
    "--qel-extension-host-sidebar-bg-dark --qel-extension-host-surface-100 "
    "--qel-extension-host-surface-200 --qel-extension-host-surface-300 --qel-extension-host-surface-500 "
    "--qel-extension-host-surface-700 --qel-extension-host-surface-800 ");
// Each name has to be spelled as in kTokens. The stylesheet test only looks up names from there,
// so a misspelled entry here matches nothing and its token counts as one that changes in dark.
const std::vector<std::string> kSameInDark = words(
    "--qel-extension-token-version --qel-extension-font-family --qel-extension-font-family-mono "
    "--qel-extension-font-size-xs --qel-extension-font-size-sm --qel-extension-font-size-base "
    "--qel-extension-font-size-lg --qel-extension-font-size-xl --qel-extension-line-height "
    "--qel-extension-line-height-compact --qel-extension-tooltip-font-size "
    "--qel-extension-tooltip-line-height --qel-extension-space-1 --qel-extension-space-2 "
    "--qel-extension-space-3 --qel-extension-space-4 --qel-extension-space-5 --qel-extension-space-6 "
    "--qel-extension-space-8 --qel-extension-radius-panel --qel-extension-radius-control "
    "--qel-extension-radius-detail --qel-extension-radius-circle --qel-extension-control-height "
    "--qel-extension-selector-bg --qel-extension-selector-option-hover-bg "
    "--qel-extension-selector-option-selected-bg --qel-extension-modal-backdrop "
    "--qel-extension-list-row-selected-bg --qel-extension-tooltip-shadow --qel-extension-tooltip-radius "
    "--qel-extension-host-brand-primary --qel-extension-host-button-text-dark "
    "--qel-extension-host-sidebar-title-gradient --qel-extension-host-button-secondary-bg-dark "
    "--qel-extension-host-button-secondary-bg-hover-dark "
    "--qel-extension-host-button-secondary-bg-active-dark "
    "--qel-extension-host-button-secondary-border-dark --qel-extension-host-button-secondary-text-dark "
    "--qel-extension-host-button-secondary-focus-shadow-dark --qel-extension-host-sidebar-bg-dark "
    "--qel-extension-host-surface-100 --qel-extension-host-surface-200 --qel-extension-host-surface-300 "
    "--qel-extension-host-surface-500 --qel-extension-host-surface-700 --qel-extension-host-surface-800 ");

TEST_F(PageScripts, ThemeScriptNormalisesAppliesAndConnectsOnce) {
  const json& r = results("theme-host.html");
  // Serves only as the list of members for only(); the values are not compared. The empty object
  // for "designTokens" makes only() take the whole token map, so unexpected tokens show up too.
  const json state = {{"theme", ""},
                      {"effectiveTheme", ""},
                      {"systemPrefersDark", false},
                      {"designTokenVersion", 0},
                      {"designTokens", json::object()}};
  // The version is a double, but nlohmann compares numbers by value, so 1.0 equals a reported 1.
  // Tokens have to be json::object() when there are none, because null does not equal {}.
  auto normalised = [](std::string theme, std::string effective, bool prefers_dark, double version, json tokens) {
    return json{{"theme", theme},
                {"effectiveTheme", effective},
                {"systemPrefersDark", prefers_dark},
                {"designTokenVersion", version},
                {"designTokens", tokens}};
  };
  // Matched by position with the cases of the page. A token value is expected as the string "12",
  // which does not equal the number 12. The system's preference decides the effective theme only
  // where the name is "system": the fifth case prefers dark and still comes out light.
  const std::vector<json> expected = {
      normalised("system", "dark", true, 1, json::object()),  // "System" with a dark system
      normalised("system", "light", false, 1, json::object()),
      normalised("light", "dark", false, 1, json::object()),   // effective "DARK" wins
      normalised("dark", "dark", false, 1, json::object()),    // " Dark " trimmed
      normalised("light", "light", true, 1, json::object()),   // unknown names fall back
      normalised("light", "light", false, 1, json::object()),  // tokens as an array are dropped
      normalised("light", "light", false, 1, {{"--qel-extension-primary", "12"}}),
      normalised("light", "light", false, 0, json::object()),  // null counts as 0
      normalised("light", "light", false, 3, json::object()),
      normalised("light", "light", false, 1, json::object()),
      normalised("light", "light", false, 1, json::object()),
  };
  // Fatal, so that the loop does not run past a shorter array.
  ASSERT_EQ(r["normalize"].size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(only(r["normalize"][i], state), expected[i]) << "case " << i;

  // theme=dark in the address: dark before any host message.
  EXPECT_EQ(only(r["initial"]["snapshot"], {{"dataTheme", 0}, {"rootClasses", 0}, {"bodyClasses", 0}}),
            json({{"dataTheme", "dark"}, {"rootClasses", "dark"}, {"bodyClasses", "dark"}}));

  // Two calls, one connection: one event per host message, none after the cleanup.
  const json& twice = r["twice"];
  EXPECT_TRUE(twice["same"]);
  // The count goes 1 after connecting, 2 after the change, and is still 2 at the end. A second
  // connection would have counted the same message twice.
  EXPECT_EQ(twice["afterInit"], 1);
  EXPECT_EQ(twice["eventsAfterChange"], 2);
  EXPECT_EQ(twice["events"], 2);
  EXPECT_EQ(twice["atOnce"], json({"light", "system"}));
  EXPECT_EQ(twice["notCallback"], "onHostThemeChanged requires a callback");
  EXPECT_EQ(only(twice["dark"]["state"], state),
            normalised("system", "dark", true, 2, {{"--qel-extension-primary", "12"}}));
  // The dataset holds data attributes, which are always strings; that is why the version is "2"
  // here and a number in the state above. The name stays "system" although the page is shown dark.
  EXPECT_EQ(twice["dark"]["dataset"]["qelExtensionTheme"], "system");
  EXPECT_EQ(twice["dark"]["dataset"]["qelExtensionTokenVersion"], "2");
  EXPECT_EQ(twice["dark"]["primary"], "12");
  EXPECT_EQ(twice["final"]["state"]["theme"], "system");  // the message after the cleanup was not applied

  // Through the bridge, which passes "system" on as "light".
  EXPECT_EQ(r["withBridge"]["state"]["theme"], "light");
  // Although the bridge changes the name, the effective theme gets through unchanged, and the
  // page's attribute follows it.
  EXPECT_EQ(r["withBridge"]["state"]["effectiveTheme"], "dark");
  EXPECT_EQ(r["withBridge"]["dataTheme"], "dark");

  // Tokens set earlier stay set.
  EXPECT_EQ(r["applied"]["primary"], "red");
  EXPECT_EQ(r["applied"]["rootClasses"], "light");
}

TEST_F(PageScripts, StylesheetTokensAndDarkSelectors) {
  const json& r = results("css-host.html")["stylesheet"];
  // Compares the order as well, so a token added, removed or moved in the stylesheet needs the
  // same change in kTokens.
  EXPECT_EQ(r["rootTokens"], json(kTokens));
  EXPECT_EQ(r["rootColorScheme"], "light dark");
  // The expected dark palette is kTokens without kSameInDark, in the order of kTokens.
  std::vector<std::string> dark;
  for (const auto& token : kTokens) {
    if (std::find(kSameInDark.begin(), kSameInDark.end(), token) == kSameInDark.end()) dark.push_back(token);
  }
  // kTokens has 128 names and kSameInDark 47, which leaves 81. The fixed count catches slips in
  // the lists themselves: a misspelled name in kSameInDark would give 82.
  ASSERT_EQ(dark.size(), 81u);
  EXPECT_EQ(r["darkTokens"], json(dark));
  EXPECT_EQ(r["darkSelector"], ":root[data-theme=\"dark\"], :root.dark, body.dark");
  // A sample of three tokens. The last two are in kSameInDark, so the dark values below differ
  // only in the primary colour.
  const json light = {{"--qel-extension-primary", "rgb(0 170 157)"},
                      {"--qel-extension-space-4", "1rem"},
                      {"--qel-extension-host-brand-primary", "rgb(0 169 157)"}};
  json dark_values = light;
  dark_values["--qel-extension-primary"] = "rgb(96 165 250)";
  EXPECT_EQ(r["modes"]["light"], light);
  // Each of the three ways to ask for dark has to work alone, matching the three parts of the
  // selector above.
  for (const char* mode : {"dataTheme", "rootClass", "bodyClass"}) EXPECT_EQ(r["modes"][mode], dark_values) << mode;
  EXPECT_GE(r["heights"]["sm"].get<double>(), 32);
  EXPECT_GE(r["heights"]["lg"].get<double>(), 44);
  // With the usual root font size of 16 px, 2.375 times 16 is 38; the tolerance of 1 px allows for
  // rounding in the layout.
  EXPECT_NEAR(r["heights"]["plain"].get<double>(), 38, 1);  // 2.375rem
}

TEST_F(PageScripts, HostModuleTakesTheExtensionFromTheFrame) {
  const json& r = results("module-host.html")["host"];
  // Every relayed call names the frame's own extension, whatever the message said.
  std::map<std::string, std::vector<std::string>> ids_by_command;
  // Groups the calls by command, with the inner command after a colon where there is one:
  // "extension_invoke" with "forged" becomes "extension_invoke:forged".
  for (const auto& call : r["calls"]) {
    const json& args = call["args"];
    std::string command =
        call["cmd"].get<std::string>() + (args.contains("command") ? ":" + args["command"].get<std::string>() : "");
    // A call without an extension id is entered as "-", so the expected table also states which
    // calls carry none.
    if (args.contains("extensionId"))
      ids_by_command[command].push_back(args["extensionId"]);
    else
      ids_by_command[command].push_back("-");
  }
  for (auto& [_, ids] : ids_by_command) std::sort(ids.begin(), ids.end());  // the frames run side by side
  using Ids = std::vector<std::string>;
  // The whole map is compared, so a call that nobody expects fails too. "stream_chat_command" has
  // one entry for two frames because beta's stream is refused before it gets that far.
  EXPECT_EQ(ids_by_command, (std::map<std::string, Ids>{
                                {"extension_invoke:forged", {"alpha", "beta"}},
                                {"extension_invoke:cmd", {"alpha", "beta"}},
                                {"extension_invoke:fail", {"alpha", "beta"}},
                                {"extension_invoke_native", {"alpha", "beta"}},
                                {"add_log", {"-", "-"}},
                                {"stream_chat_command", {"-"}},
                            }));
  // Points into the cached results, which outlive the test body.
  const json* forged_by_beta = nullptr;
  for (const auto& call : r["calls"]) {
    // value() with a default is needed because some calls have no "command", and indexing a const
    // object with a missing key is undefined. The id is read only after the command has matched.
    if (call["args"].value("command", "") == "forged" && call["args"]["extensionId"] == "beta") forged_by_beta = &call;
  }
  ASSERT_NE(forged_by_beta, nullptr);  // beta's message claimed alpha

  for (const auto& call : r["calls"]) {
    if (call["cmd"] == "extension_invoke_native") {
      // The extension id is left out here because the table above has already checked it for both
      // frames.
      EXPECT_EQ(only(call["args"], {{"functionName", 0}, {"args", 0}}),
                json::parse(R"({"functionName": "fn", "args": {"y": 2}})"));
    }
    if (call["cmd"] == "add_log") {
      // Compared whole, so an extension id slipped into a log call would fail here.
      EXPECT_EQ(call["args"], json::parse(R"({"message": "hello", "metadata": {"k": 1}})"));
    }
    if (call["cmd"] == "stream_chat_command") {
      // Only alpha's stream arrives here, hence its id in the channel name. The options have to be
      // passed on as null, not dropped.
      EXPECT_EQ(call["args"],
                json::parse(R"({"modelId": "model-a", "thread": {"id": 1}, "prompt": "p", "extraOptions": null,
                                             "withDocuments": null, "streamEventChannel": "extension-alpha-1"})"));
    }
  }
  // Both listeners of the finished stream have to be gone, and in this order. The channel in the
  // names ties them to alpha's stream.
  EXPECT_EQ(r["unlistened"],
            json({"onMessageToken:extension-alpha-1", "onContextSummarizationNeeded:extension-alpha-1"}));
  ASSERT_EQ(r["reports"].size(), 2u);
  for (const auto& report : r["reports"]) {
    // The two reports may arrive in either order, so the page's own id decides which expectations
    // apply, not the position.
    const bool alpha = report["own"] == "alpha";
    EXPECT_EQ(report["invoke"]["value"], json::parse(R"({"relayed": "extension_invoke"})"));
    EXPECT_EQ(report["failed"]["message"], "native said no");
    EXPECT_EQ(report["theme"]["effectiveTheme"], "dark");  // "theme:changed" came with "app:ready"
    EXPECT_EQ(report["query"], "?theme=dark");
    if (alpha) {
      EXPECT_EQ(report["stream"]["value"], json::parse(R"({"status": "done"})"));
      EXPECT_EQ(report["tokens"], json({"tok1", "tok2"}));
      EXPECT_EQ(report["infos"], json::parse(R"([{"n": 1}])"));
    } else {
      // Beta gets a plain error message when no model is chosen, so a refused stream still settles
      // for the page.
      EXPECT_EQ(report["stream"]["message"], "no model is selected for extension chats");
    }
  }
  std::string src = r["alphaSrc"];
  // Only the end is compared, since the part before it contains the port, which differs from run
  // to run.
  EXPECT_TRUE(src.ends_with("/alpha/frame.html?theme=dark")) << src;
}

// Two extensions in one host page, each on its own origin: the second reaches nothing of the
// first (its window, its bridge, its storage by any id, web storage, cookie, indexedDB, files,
// manifest), while the first keeps all of its own; upload progress reaches only the uploading page.
TEST_F(PageScripts, ExtensionsReachNothingOfEachOther) {
  const json& r = results("isolation-host.html")["isolation"];
  // The port goes along because it is part of both extensions' origins and is known only at run
  // time.
  testing::expect_isolated(r, server_->port());
  // Every call the host relayed named the frame's own extension: beta's three reads are beta's.
  std::map<std::string, int> calls;
  // A missing key starts at 0, so this counts the calls per extension and command under keys such
  // as "beta storage_get".
  for (const auto& call : r["calls"]) ++calls[call["extensionId"].get<std::string>() + " " + call["command"].get<std::string>()];
  // Comparing the whole map also rules out calls that are not listed, such as a write or an upload
  // by beta.
  EXPECT_EQ(calls, (std::map<std::string, int>{{"alpha storage_put", 1},
                                               {"alpha storage_get", 1},
                                               {"alpha filesystem_upload_file", 1},
                                               {"beta storage_get", 3}}));
  // The upload's progress listener has to be removed once the upload is over; one left behind
  // would show here as a count above 0.
  EXPECT_EQ(r["uploadListenersLeft"], 0);
}

}  // namespace
}  // namespace qel::extensions::server
