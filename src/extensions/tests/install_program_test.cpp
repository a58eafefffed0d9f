// Installs, native calls and uninstalls through the real program (qel-tarvel-headless), with a
// package host on loopback and the native test helper.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string_view>
#include <thread>

#include "src/extensions/commands/tests/install_fixtures.h"
#include "src/extensions/tests/program_answers.h"
#include "testing/headless_program.h"
#include "testing/processes.h"
#include "testing/raw_http.h"

namespace qel::extensions {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ids;
using testing::value_of;

class InstallProgram : public testing::ManagedFolder {
 protected:
  fs::path data() const { return dir_ / "data"; }
};

// Whether one line of `text` holds every one of `parts`.
bool has_line(const std::string& text, const std::vector<std::string>& parts) {
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    if (std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return line.find(p) != line.npos; })) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

TEST_F(InstallProgram, DeveloperAndDashboardInstallsNativeCallsAndUninstalls) {
  fs::path source = native_extension(
      dir_ / "dev", testing::native_manifest(
                        "dev-tool", {"greet"},
                        {"--out", R"({"ok":true,"result":{"from":"dev"}})", "--err", "hello from the helper\n"}));
  fs::path offered =
      native_extension(dir_ / "made" / "offered", testing::native_manifest("offered", {"greet"}, {"--echo"}));
  write(offered / "index.html", "<p>offered page</p>");
  testing::PackageHost host;
  const std::string payload = payload_of(offered, "offered/");
  host.set("/offered.tar.xz", {200, payload});
  host.set("/pkg/extension.json", {200, R"({"id":"offered","name":"Offered","version":"2","payloadSha256":")" +
                                            testing::sha256_hex(payload) + "\"}"});

  std::string error;
  auto program = qel::testing::HeadlessProgram::start(
      QEL_HEADLESS_PATH, {{"QEL_APP_DATA_DIR", data().string()}, {"NO_COLOR", "1"}, {"QEL_LOG", "info"}},
      dir_ / "stderr.log", &error);
  ASSERT_NE(program, nullptr) << error;

  json dev = value_of(program->call("install_developer_extension_from_path", {{"sourcePath", source.string()}}));
  EXPECT_EQ(dev["installType"], "developer");
  EXPECT_EQ(dev["installedPath"], fs::canonical(source).string());
  json listed = value_of(program->call("list_extensions"));
  ASSERT_EQ(ids(listed), std::vector<std::string>{"dev-tool"});
  EXPECT_EQ(listed[0]["installType"], "developer");
  EXPECT_EQ(value_of(program->call("extension_invoke_native",
                                   {{"extensionId", "dev-tool"}, {"functionName", "greet"}, {"args", {{"n", 1}}}})),
            json::parse(R"({"from":"dev"})"));

  json preview = value_of(program->call("preview_dashboard_extension_manifest", {{"packageUrl", host.url("/pkg/")}}));
  EXPECT_EQ(preview["name"], "Offered");
  EXPECT_TRUE(preview["author"].is_null());

  json offer = {{"dashboardExtensionId", "d-1"},
                {"extensionId", "offered"},
                {"name", "Offered"},
                {"version", "2"},
                {"payloadUrl", host.url("/offered.tar.xz")},
                {"payloadSha256", testing::sha256_hex(payload)}};
  json installed = value_of(program->call("install_dashboard_extension", {{"extension", offer}}));
  EXPECT_EQ(installed["installType"], "installed");
  EXPECT_EQ(installed["installedPath"], (data() / "extensions" / "offered").string());

  // The extension server serves the installed page from its own origin.
  std::string base = value_of(program->call("get_extension_base_url"));
  const std::string host_port = base.substr(std::string("http://").size());
  const auto port = static_cast<uint16_t>(std::stoi(host_port.substr(host_port.find(':') + 1)));
  auto page = qel::testing::raw_exchange(
      port, qel::testing::raw_request("GET", "/offered/", "offered.localhost" + host_port.substr(host_port.find(':'))));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->body, "<p>offered page</p>");

  json echoed = value_of(program->call("extension_invoke_native",
                                       {{"extensionId", "offered"}, {"functionName", "greet"}, {"args", nullptr}}));
  EXPECT_EQ(echoed["request"], R"({"args":null,"function":"greet","protocol":"stdio-json-v1"})");
  EXPECT_EQ(echoed["cwd"], (data() / "extensions" / "offered").string());

  const std::string logs = value_of(program->call("get_logs"));
  EXPECT_NE(logs.find("] hello from the helper\n"), std::string::npos) << logs;
  EXPECT_NE(logs.find(R"("side":"native")"), std::string::npos);
  EXPECT_NE(logs.find(R"("side":"native-host")"), std::string::npos);

  EXPECT_TRUE(value_of(program->call("uninstall_extension", {{"extensionId", "offered"}})).is_null());
  EXPECT_TRUE(value_of(program->call("uninstall_extension", {{"extensionId", "dev-tool"}})).is_null());
  EXPECT_TRUE(value_of(program->call("list_extensions")).empty());
  EXPECT_TRUE(fs::exists(source / "extension.json"));
  EXPECT_EQ(program->call("uninstall_extension", {{"extensionId", "offered"}})["error"],
            "extension not found: offered");
  EXPECT_EQ(program->finish(), 0);
  EXPECT_NE(qel::testing::slurp(dir_ / "stderr.log").find("[extension-native:dev-tool:helper:greet:stderr] hello"),
            std::string::npos);
}

// An install ends with a rescan that replaces every extension's entry: the calls on the installed
// set or on any extension sent behind it (a listing, a description of another extension, a
// refresh, another install or uninstall, a call of an extension) wait while it waits for its
// payload, and find the rescanned set; those sent before it are answered at once, and a call that
// names no extension is answered meanwhile.
TEST_F(InstallProgram, CallsOnTheInstalledSetSentBehindAnInstallFindItsRescan) {
  fs::path offered = native_extension(dir_ / "made" / "offered", testing::native_manifest("offered", {"greet"}, {"--echo"}));
  fs::path other = native_extension(dir_ / "other", testing::native_manifest("other", {"greet"}, {"--echo"}));
  fs::path third = native_extension(dir_ / "third", testing::native_manifest("third", {"greet"}, {"--echo"}));
  testing::PackageHost host;
  const std::string payload = payload_of(offered, "offered/");
  host.set("/offered.tar.xz", {200, payload});
  host.hold("/offered.tar.xz");
  std::string error;
  auto program = qel::testing::HeadlessProgram::start(
      QEL_HEADLESS_PATH, {{"QEL_APP_DATA_DIR", data().string()}, {"NO_COLOR", "1"}, {"QEL_LOG", "info"}},
      dir_ / "stderr.log", &error);
  ASSERT_NE(program, nullptr) << error;
  ASSERT_EQ(value_of(program->call("install_developer_extension_from_path", {{"sourcePath", other.string()}}))["id"],
            "other");
  EXPECT_EQ(ids(value_of(program->call("list_extensions"))), std::vector<std::string>{"other"});

  const json offer = {{"dashboardExtensionId", "d-1"}, {"extensionId", "offered"}, {"name", "Offered"}, {"version", "2"},
                      {"payloadUrl", host.url("/offered.tar.xz")}, {"payloadSha256", testing::sha256_hex(payload)}};
  const int install = program->send("install_dashboard_extension", {{"extension", offer}});
  for (int i = 0; i < 6000 && host.holding() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(host.holding(), 1) << "the payload is asked for";
  // Sent behind the install, in this order.
  const std::vector<int> behind = program->send_all(
      {{"extension_invoke", {{"extensionId", "offered"}, {"command", "get_app_info"}, {"args", nullptr}}},
       {"get_extension_info", {{"extensionId", "offered"}}},
       {"list_extensions", json::object()},
       {"get_extension_info", {{"extensionId", "other"}}},
       {"refresh_extensions", json::object()},
       {"install_developer_extension_from_path", {{"sourcePath", third.string()}}},
       {"uninstall_extension", {{"extensionId", "third"}}},
       {"extension_invoke", {{"extensionId", "other"}, {"command", "get_app_info"}, {"args", nullptr}}}});
  ASSERT_EQ(behind.size(), 8u);
  // Calls that name no extension are answered meanwhile.
  EXPECT_FALSE(program->call("get_system_info", json::object(), std::chrono::seconds(60)).is_null());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(program->answer(install, std::chrono::seconds(0)).is_null()) << "the install still waits for its payload";
  for (int id : behind) EXPECT_TRUE(program->answer(id, std::chrono::seconds(0)).is_null()) << "answered before the install";

  host.release();
  const auto bound = std::chrono::seconds(60);
  EXPECT_EQ(value_of(program->answer(install, bound))["installType"], "installed");
  EXPECT_EQ(value_of(program->answer(behind[0], bound))["extensionId"], "offered");
  EXPECT_EQ(value_of(program->answer(behind[1], bound))["id"], "offered");
  EXPECT_EQ(ids(value_of(program->answer(behind[2], bound))), (std::vector<std::string>{"offered", "other"}));
  EXPECT_EQ(value_of(program->answer(behind[3], bound))["id"], "other");
  EXPECT_TRUE(value_of(program->answer(behind[4], bound)).is_null());
  EXPECT_EQ(value_of(program->answer(behind[5], bound))["id"], "third");
  EXPECT_TRUE(value_of(program->answer(behind[6], bound)).is_null());
  EXPECT_EQ(value_of(program->answer(behind[7], bound))["extensionId"], "other");
  EXPECT_EQ(ids(value_of(program->call("list_extensions"))), (std::vector<std::string>{"offered", "other"}));
  EXPECT_EQ(program->finish(), 0);
}

// Reinstalling a dashboard extension over its installed copy, again and again, while its page is
// loaded without pause: every load finds one whole copy (the old page or the new one), never none.
TEST_F(InstallProgram, APageLoadedDuringReinstallsAlwaysFindsOneWholeCopy) {
  testing::PackageHost host;
  std::vector<json> offers;
  for (const std::string version : {"1", "2"}) {
    const fs::path folder = dir_ / "made" / ("v" + version);
    write(folder / "extension.json",
          R"({"id":"swapped","name":"Swapped","version":")" + version + R"(","entry":"index.html"})");
    write(folder / "index.html", "<p>version " + version + "</p>");
    const std::string payload = payload_of(folder);
    host.set("/v" + version + ".tar.xz", {200, payload});
    offers.push_back({{"dashboardExtensionId", "d-" + version},
                      {"extensionId", "swapped"},
                      {"name", "Swapped"},
                      {"version", version},
                      {"payloadUrl", host.url("/v" + version + ".tar.xz")},
                      {"payloadSha256", testing::sha256_hex(payload)}});
  }
  std::string error;
  auto program = qel::testing::HeadlessProgram::start(
      QEL_HEADLESS_PATH, {{"QEL_APP_DATA_DIR", data().string()}, {"NO_COLOR", "1"}}, dir_ / "stderr.log", &error);
  ASSERT_NE(program, nullptr) << error;
  ASSERT_EQ(value_of(program->call("install_dashboard_extension", {{"extension", offers[0]}}))["installType"],
            "installed");
  const std::string base = value_of(program->call("get_extension_base_url"));
  const std::string host_port = base.substr(std::string("http://").size());
  const auto port = static_cast<uint16_t>(std::stoi(host_port.substr(host_port.find(':') + 1)));
  const std::string page_request =
      qel::testing::raw_request("GET", "/swapped/", "swapped.localhost" + host_port.substr(host_port.find(':')));

  std::atomic<bool> installing{true};
  std::atomic<int> loads{0};
  std::vector<std::string> failures;
  std::thread pages([&] {
    while (installing) {
      auto page = qel::testing::raw_exchange(port, page_request);
      ++loads;
      if (!page || (page->body != "<p>version 1</p>" && page->body != "<p>version 2</p>")) {
        failures.push_back(page ? std::to_string(page->status) + " " + page->body : "no answer");
      }
    }
  });
  for (int i = 1; i <= 80; ++i) {
    const json installed = value_of(program->call("install_dashboard_extension", {{"extension", offers[i % 2]}}));
    EXPECT_EQ(installed["installType"], "installed") << installed;
  }
  installing = false;
  pages.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << loads << " page loads failed, the first: "
                                << failures.front();
  EXPECT_GT(loads, 80);
  EXPECT_EQ(program->finish(), 0);
}

// An id the extension server can never serve is refused on every road, with its reason, before
// anything of the package is written: a path the server answers itself, and an id longer than a
// host name label (63 characters), which names no origin <id>.localhost. The start-up scan
// leaves such a folder out with an ERROR line.
TEST_F(InstallProgram, IdsTheServerCannotServeAreRefusedOnEveryRoad) {
  const std::string too_long(64, 'l');
  const std::string too_long_text =
      "extension id may be at most 63 characters long (it is the host name label of the extension's origin, "
      "<id>.localhost)";
  testing::PackageHost host;
  write(data() / "extensions" / "bridge" / "extension.json", testing::manifest_json("bridge"));
  write(data() / "extensions" / "bridge" / "index.html", "<p>placed by hand</p>");
  write(data() / "extensions" / "long" / "extension.json", testing::manifest_json(too_long));
  write(data() / "extensions" / "kept" / "extension.json", testing::manifest_json("kept"));
  std::string error;
  auto program = qel::testing::HeadlessProgram::start(
      QEL_HEADLESS_PATH, {{"QEL_APP_DATA_DIR", data().string()}, {"NO_COLOR", "1"}}, dir_ / "stderr.log", &error);
  ASSERT_NE(program, nullptr) << error;
  EXPECT_EQ(ids(value_of(program->call("list_extensions"))), std::vector<std::string>{"kept"});
  const std::string log = program->log();
  for (const auto& [folder, reason] : {std::pair<std::string, std::string>{"long", too_long_text},
                                       {"bridge", "extension id 'bridge' is reserved"}}) {
    EXPECT_TRUE(has_line(log, {"ERROR", "extension entry left out", (data() / "extensions" / folder).string(), reason}))
        << log;
  }
  fs::remove_all(data() / "extensions" / "bridge");
  fs::remove_all(data() / "extensions" / "long");

  for (const std::string& id : {std::string("shared"), std::string("bridge"), too_long}) {
    SCOPED_TRACE(id);
    const std::string refused = id == too_long ? too_long_text
                                               : "extension id '" + id + "' is reserved: the extension server answers '/" +
                                                     id + "/' itself";
    const fs::path source = dir_ / "src" / id;
    write(source / "extension.json", testing::manifest_json(id));
    write(source / "index.html", "<script>/* reads another extension's storage */</script>");

    EXPECT_EQ(value_of(program->call("validate_extension", {{"path", source.string()}})),
              json({{"valid", false}, {"errors", {refused}}}));
    EXPECT_EQ(program->call("install_developer_extension_from_path", {{"sourcePath", source.string()}})["error"],
              "extension validation failed: " + refused);

    const std::string payload = payload_of(source, "pkg/");
    host.set("/" + id + ".tar.xz", {200, payload});
    json offer = {{"dashboardExtensionId", "d-" + id}, {"extensionId", id},
                  {"name", id},  {"version", "1.0.0"},
                  {"payloadUrl", host.url("/" + id + ".tar.xz")}, {"payloadSha256", testing::sha256_hex(payload)}};
    EXPECT_EQ(program->call("install_dashboard_extension", {{"extension", offer}})["error"],
              "dashboard extension validation failed: " + refused);

    EXPECT_FALSE(fs::exists(data() / "extensions" / id));
  }
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(data() / "extensions")) entries.push_back(entry.path().filename());
  EXPECT_EQ(entries, std::vector<std::string>{"kept"});  // no staging folder left either
  EXPECT_EQ(ids(value_of(program->call("list_extensions"))), std::vector<std::string>{"kept"});
  EXPECT_EQ(program->finish(), 0);
}

constexpr const char* kChromium = "/usr/bin/chromium";

// The page chromium shows at `address`, as its DOM after the scripts ran.
std::string chromium_dom(const fs::path& dir, const std::string& address) {
  const std::string command = std::string("timeout 120 ") + kChromium +
                              " --headless --no-sandbox --disable-gpu --no-first-run --no-proxy-server"
                              " --disable-background-networking --disable-component-update --disable-sync"
                              " --user-data-dir='" +
                              (dir / "profile").string() + "' --dump-dom '" + address + "' 2>'" +
                              (dir / "chromium.log").string() + "'";
  return qel::testing::command_output(command);
}

// An id of 63 characters, the longest, is installed, and chromium loads its page from the
// extension's origin.
TEST_F(InstallProgram, AnIdOfSixtyThreeCharactersIsServedToChromium) {
  if (!fs::exists(kChromium)) GTEST_SKIP() << "chromium is not installed";
  const std::string id = "longest-" + std::string(55, 'x');
  ASSERT_EQ(id.size(), 63u);
  const fs::path source = dir_ / "src" / "longest";
  write(source / "extension.json", testing::manifest_json(id));
  write(source / "index.html", "<p id=\"page\">the page of the longest id</p><script>document.getElementById('page')"
                               ".dataset.origin = location.origin;</script>");
  std::string error;
  auto program = qel::testing::HeadlessProgram::start(
      QEL_HEADLESS_PATH, {{"QEL_APP_DATA_DIR", data().string()}, {"NO_COLOR", "1"}}, dir_ / "stderr.log", &error);
  ASSERT_NE(program, nullptr) << error;
  json installed = value_of(program->call("install_developer_extension_from_path", {{"sourcePath", source.string()}}));
  EXPECT_EQ(installed["id"], id);
  const std::string base = value_of(program->call("get_extension_base_url"));
  const std::string origin = "http://" + id + ".localhost" + base.substr(base.rfind(':'));

  const std::string dom = chromium_dom(dir_, origin + "/" + id + "/");
  EXPECT_NE(dom.find("the page of the longest id"), std::string::npos) << dom;
  EXPECT_NE(dom.find("data-origin=\"" + origin + "\""), std::string::npos) << dom;
  EXPECT_EQ(program->finish(), 0);
}

// An extension copied into the extensions folder under a folder name other than its id is listed
// with that folder, and its page loads from it: the server finds the folder that declares the id.
TEST_F(InstallProgram, AnExtensionInAFolderNamedOtherwiseIsServedFromThatFolder) {
  if (!fs::exists(kChromium)) GTEST_SKIP() << "chromium is not installed";
  const fs::path folder = data() / "extensions" / "myext-1.2";
  write(folder / "extension.json", testing::manifest_json("myext"));
  write(folder / "index.html", "<p id=\"page\">the page of myext</p>");
  write(folder / "app" / "index.html", "<p>the app of myext</p>");
  std::string error;
  auto program = qel::testing::HeadlessProgram::start(
      QEL_HEADLESS_PATH, {{"QEL_APP_DATA_DIR", data().string()}, {"NO_COLOR", "1"}}, dir_ / "stderr.log", &error);
  ASSERT_NE(program, nullptr) << error;
  json info = value_of(program->call("get_extension_info", {{"extensionId", "myext"}}));
  EXPECT_EQ(info["installedPath"], folder.string()) << info;
  const std::string base = value_of(program->call("get_extension_base_url"));
  const std::string origin = "http://myext.localhost" + base.substr(base.rfind(':'));
  EXPECT_NE(chromium_dom(dir_, origin + "/myext/").find("the page of myext"), std::string::npos);
  EXPECT_NE(chromium_dom(dir_, origin + "/myext/app/settings").find("the app of myext"), std::string::npos);
  EXPECT_EQ(program->finish(), 0);
}

// One broken folder in `extensions` blocks no other install, refresh or removal: it is left out of
// the set (logged at ERROR), and after every change the answer, the listed set and the disk agree.
// An install whose id another folder already holds is refused before the folder changes.
TEST_F(InstallProgram, OneBrokenFolderBlocksNoOtherChange) {
  const fs::path extensions = data() / "extensions";
  write(extensions / "broken" / "extension.json", R"({"id": "broken", "name": "Broken"})");
  extension("kept", testing::manifest_json("kept"), extensions);
  const fs::path source = extension("dev-source", testing::manifest_json("dev-tool"), dir_);
  const fs::path offered = extension("offered", testing::manifest_json("offered"), dir_ / "made");
  testing::PackageHost host;
  const std::string payload = payload_of(offered, "offered/");
  host.set("/offered.tar.xz", {200, payload});
  json offer = {{"dashboardExtensionId", "d-1"}, {"extensionId", "offered"},
                {"name", "Offered"},             {"version", "1.0.0"},
                {"payloadUrl", host.url("/offered.tar.xz")}, {"payloadSha256", testing::sha256_hex(payload)}};

  std::string error;
  auto program = qel::testing::HeadlessProgram::start(
      QEL_HEADLESS_PATH, {{"QEL_APP_DATA_DIR", data().string()}, {"NO_COLOR", "1"}}, dir_ / "stderr.log", &error);
  ASSERT_NE(program, nullptr) << error;
  auto listed = [&] { return ids(value_of(program->call("list_extensions"))); };
  auto on_disk = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(extensions)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(listed(), std::vector<std::string>{"kept"});

  json dev = value_of(program->call("install_developer_extension_from_path", {{"sourcePath", source.string()}}));
  EXPECT_EQ(dev["id"], "dev-tool");
  EXPECT_EQ(listed(), (std::vector<std::string>{"dev-tool", "kept"}));
  json installed = value_of(program->call("install_dashboard_extension", {{"extension", offer}}));
  EXPECT_EQ(installed["installedPath"], (extensions / "offered").string());
  EXPECT_EQ(listed(), (std::vector<std::string>{"dev-tool", "kept", "offered"}));
  EXPECT_EQ(on_disk(), (std::vector<std::string>{"broken", "dev-tool", "kept", "offered"}));

  EXPECT_TRUE(value_of(program->call("refresh_extensions")).is_null());
  EXPECT_EQ(listed(), (std::vector<std::string>{"dev-tool", "kept", "offered"}));

  EXPECT_TRUE(value_of(program->call("uninstall_extension", {{"extensionId", "kept"}})).is_null());
  EXPECT_TRUE(value_of(program->call("uninstall_extension", {{"extensionId", "offered"}})).is_null());
  EXPECT_EQ(listed(), std::vector<std::string>{"dev-tool"});
  EXPECT_EQ(on_disk(), (std::vector<std::string>{"broken", "dev-tool"}));
  EXPECT_EQ(program->call("get_extension_info", {{"extensionId", "kept"}})["error"], "extension not found: kept");

  // A second folder holding an id already installed: nothing is written, and nothing changes.
  extension("another-name", testing::manifest_json("twin"), extensions);
  EXPECT_TRUE(value_of(program->call("refresh_extensions")).is_null());
  const fs::path twin = extension("twin-source", testing::manifest_json("twin"), dir_);
  EXPECT_EQ(program->call("install_developer_extension_from_path", {{"sourcePath", twin.string()}})["error"],
            "duplicate extension id discovered: twin");
  EXPECT_EQ(on_disk(), (std::vector<std::string>{"another-name", "broken", "dev-tool"}));
  EXPECT_EQ(listed(), (std::vector<std::string>{"dev-tool", "twin"}));
  EXPECT_EQ(value_of(program->call("get_extension_info", {{"extensionId", "twin"}}))["installedPath"],
            (extensions / "another-name").string());

  // The broken folder, repaired, is listed at the next refresh.
  write(extensions / "broken" / "extension.json", testing::manifest_json("broken"));
  EXPECT_TRUE(value_of(program->call("refresh_extensions")).is_null());
  EXPECT_EQ(listed(), (std::vector<std::string>{"broken", "dev-tool", "twin"}));
  EXPECT_TRUE(has_line(program->log(), {"ERROR", "extension entry left out", (extensions / "broken").string(),
                                         "missing field `version`"}))
      << program->log();

  // A stray folder holding an installed id, named to sort before the installed entry: the entry
  // keeps its place at the refresh, the stray one is left out and named, and the uninstall removes
  // the listed entry (the stray folder, then the only one of the id, is what the rescan finds).
  const json dev_info = value_of(program->call("get_extension_info", {{"extensionId", "dev-tool"}}));
  extension("a-stray", testing::manifest_json("dev-tool"), extensions);
  EXPECT_TRUE(value_of(program->call("refresh_extensions")).is_null());
  EXPECT_EQ(listed(), (std::vector<std::string>{"broken", "dev-tool", "twin"}));
  EXPECT_EQ(value_of(program->call("get_extension_info", {{"extensionId", "dev-tool"}})), dev_info);
  EXPECT_TRUE(has_line(program->log(), {"ERROR", "extension entry left out", (extensions / "a-stray").string(),
                                         "duplicate extension id discovered: dev-tool"}))
      << program->log();
  EXPECT_TRUE(value_of(program->call("uninstall_extension", {{"extensionId", "dev-tool"}})).is_null());
  EXPECT_FALSE(fs::exists(extensions / "dev-tool"));
  EXPECT_TRUE(fs::exists(extensions / "a-stray"));
  EXPECT_EQ(value_of(program->call("get_extension_info", {{"extensionId", "dev-tool"}}))["installedPath"],
            (extensions / "a-stray").string());
  EXPECT_EQ(program->finish(), 0);
}

// Source folders whose names end in a blank or a tab: each installs, is listed and served from
// the folder the marker names exactly.
TEST_F(InstallProgram, ASourceFolderWhoseNameEndsInWhiteSpaceInstalls) {
  std::string error;
  auto program = qel::testing::HeadlessProgram::start(QEL_HEADLESS_PATH, {{"QEL_APP_DATA_DIR", data().string()}},
                                                      dir_ / "stderr.log", &error);
  ASSERT_NE(program, nullptr) << error;
  for (const std::string& name : {std::string("odd0 "), std::string("odd1\t")}) {
    const std::string id = name.substr(0, 4);
    const fs::path source = extension(name, testing::manifest_json(id), dir_);
    json dev = value_of(program->call("install_developer_extension_from_path", {{"sourcePath", source.string()}}));
    EXPECT_EQ(dev["id"], id) << dev;
  }
  EXPECT_EQ(ids(value_of(program->call("list_extensions"))), (std::vector<std::string>{"odd0", "odd1"}));
  EXPECT_EQ(program->finish(), 0);
}

// A source that is the install entry itself, lies inside it or holds it would lose its files when
// the entry is cleared: it is refused with everything left in place.
TEST_F(InstallProgram, ASourceOverlappingItsInstallEntryIsRefusedBeforeAnythingIsRemoved) {
  const fs::path entry = extension("kept", testing::manifest_json("kept"), data() / "extensions");
  const fs::path inner = extension("inner", testing::manifest_json("kept"), entry);
  write(data() / "extension.json", testing::manifest_json("kept"));
  write(data() / "index.html", "<p>holder</p>");
  fs::create_directory_symlink(entry, dir_ / "link-to-entry");

  std::string error;
  auto program = qel::testing::HeadlessProgram::start(QEL_HEADLESS_PATH, {{"QEL_APP_DATA_DIR", data().string()}},
                                                      dir_ / "stderr.log", &error);
  ASSERT_NE(program, nullptr) << error;
  for (const fs::path& source : {entry, inner, data(), dir_ / "link-to-entry"}) {
    EXPECT_EQ(program->call("install_developer_extension_from_path", {{"sourcePath", source.string()}})["error"],
              "source path overlaps the extension's install folder: " + source.string());
  }
  EXPECT_TRUE(fs::exists(entry / "extension.json"));
  EXPECT_TRUE(fs::exists(inner / "index.html"));
  EXPECT_FALSE(fs::exists(entry / ".qel-dev-source"));
  json listed = value_of(program->call("list_extensions"));
  ASSERT_EQ(ids(listed), std::vector<std::string>{"kept"});
  EXPECT_EQ(listed[0]["installType"], "installed");
  EXPECT_EQ(program->finish(), 0);
}

}  // namespace
}  // namespace qel::extensions
