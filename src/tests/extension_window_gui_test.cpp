// Installed extensions in qel-tarvel's real window (Xvfb in CI): the program's own assembly on
// the GTK/WebKit shell, with a host page standing in for the interface that embeds two installed
// extensions from the loopback extension server (each on its own origin) through the real host
// end of the bridge. The first page reads its capability document and stores and reads a value;
// the second cannot read the first one's value, nor reach anything else of it. A proxy in the
// environment is never asked for these loopback pages.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "common/json.h"
#include "platform/shell/args.h"
#include "platform/shell/gtk_shell.h"
#include "src/app.h"
#include "src/dispatcher.h"
#include "src/extensions/tests/extension_folders.h"
#include "src/extensions/tests/isolation_expectations.h"
#include "testing/free_port.h"

namespace qel::app::testing {
shell::InterfaceAssets extension_window_pages();
shell::InterfaceAssets isolation_window_pages();
}

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using json::Value;

// The page of an installed extension: its id, then what the bridge answered, posted to the host.
std::string extension_script(const std::string& id) {
  return "const id = '" + id + R"(';
const bridge = window.qelExtensionBridge;
const settle = (p) => p.then((value) => ({ value }), (error) => ({ error }));
(async () => {
  const report = { info: await settle(bridge.getAppInfo()) };
  if (id === 'first') report.put = await settle(bridge.invoke('storage_put', { key: 'secret', value: 'only mine' }));
  report.get = await settle(bridge.invoke('storage_get', { key: 'secret' }));
  window.parent.postMessage({ __qelWindowTest: true, id, report }, '*');
})();
)";
}

// Runs the program's window on the interface `pages` until the page reports "done" (or a minute
// passes); the reports by kind. `intercept` may answer a call in place of the program. The program
// is assembled once per process: ctest runs each case in a process of its own.
std::map<std::string, Value> run_window(shell::InterfaceAssets pages, const fs::path& web_data_dir,
                                        std::function<bool(shell::GtkShell&, shell::Invocation&)> intercept = {}) {
  std::map<std::string, Value> reports;
  auto context = shell::build_application_context(std::move(pages));
  EXPECT_TRUE(context.ok()) << context.error().message;
  if (!context.ok()) return reports;
  auto created = shell::GtkShell::create(std::move(context).value(), {.web_data_dir = web_data_dir});
  EXPECT_TRUE(created.ok()) << created.error().message;
  if (!created.ok()) return reports;
  std::shared_ptr<shell::GtkShell> window = *created;
  (void)assemble(*window);
  window->set_dispatcher([&](shell::Invocation& inv) {
    if (intercept && intercept(*window, inv)) return true;
    if (inv.command != "report") return dispatch(inv);
    auto kind = shell::arg<std::string>(inv, "kind");
    auto value = shell::arg<Value>(inv, "value");
    if (kind.ok() && value.ok()) reports[*kind] = *value;
    inv.reply.resolve(nullptr);
    window->exit(0);
    return true;
  });
  bool timed_out = false;
  struct Timer {
    shell::GtkShell* window;
    bool* timed_out;
  } timer{window.get(), &timed_out};
  guint source = g_timeout_add(60000, +[](gpointer data) -> gboolean {
    auto* t = static_cast<Timer*>(data);
    *t->timed_out = true;
    t->window->exit(1);
    return G_SOURCE_REMOVE;
  }, &timer);
  window->run();
  if (!timed_out) g_source_remove(source);
  EXPECT_FALSE(timed_out) << "the host page did not report";
  return reports;
}

class ExtensionWindow : public extensions::testing::TempFolder {};

TEST_F(ExtensionWindow, PagesReachTheirOwnStorageThroughTheBridge) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs a display (xvfb-run)";
  const fs::path data = dir_ / "data";
  for (const std::string id : {"first", "second"}) {
    const fs::path folder = extension(id, extensions::testing::manifest_json(id, "", R"(,"permissions":["storage"])"),
                                      data / "extensions");
    write(folder / "index.html",
          "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>"
          "<script src=\"/bridge/extension-bridge.js\"></script><script src=\"page.js\"></script></body></html>");
    write(folder / "page.js", extension_script(id));
  }
  ::setenv("QEL_APP_DATA_DIR", data.c_str(), 1);
  // A proxy in the environment where nothing listens, as on a company machine without no_proxy:
  // the pages of the loopback extension server still load, since they never go through it.
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(qel::testing::free_port());
  for (const char* variable : {"http_proxy", "https_proxy", "all_proxy"}) ::setenv(variable, dead_proxy.c_str(), 1);

  std::map<std::string, Value> reports = run_window(testing::extension_window_pages(), dir_ / "webview");
  for (const char* variable : {"http_proxy", "https_proxy", "all_proxy"}) ::unsetenv(variable);
  ::unsetenv("QEL_APP_DATA_DIR");
  const Value& done = reports["done"];
  ASSERT_FALSE(done.contains("error")) << done.dump();
  const Value& first = done["first"];
  EXPECT_EQ(first["info"]["value"]["extensionId"], "first") << first.dump();
  EXPECT_EQ(first["put"], (Value{{"value", {{"ok", true}}}})) << first.dump();
  EXPECT_EQ(first["get"], (Value{{"value", "only mine"}})) << first.dump();
  const Value& second = done["second"];
  EXPECT_EQ(second["info"]["value"]["extensionId"], "second") << second.dump();
  EXPECT_EQ(second["get"], (Value{{"value", nullptr}})) << second.dump();
}

// Two extensions in the window: the isolation scenario on the program's native side (its real
// extension storage); the upload itself is played by the test, which reports its chunks as the
// program's upload does, through the window's events.
TEST_F(ExtensionWindow, ExtensionsReachNothingOfEachOther) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs a display (xvfb-run)";
  const fs::path data = dir_ / "data";
  const fs::path pages = QEL_EXTENSION_TEST_PAGES;
  for (const std::string id : {"alpha", "beta"}) {
    const fs::path folder = extension(
        id, extensions::testing::manifest_json(id, "", R"(,"permissions":["storage"])"), data / "extensions");
    fs::copy_file(pages / "isolation-page.html", folder / "isolation-page.html");
  }
  ::setenv("QEL_APP_DATA_DIR", data.c_str(), 1);
  std::map<std::string, Value> reports =
      run_window(testing::isolation_window_pages(), dir_ / "webview", [](shell::GtkShell& window, shell::Invocation& inv) {
        if (inv.command != "extension_invoke") return false;
        auto command = shell::arg<std::string>(inv, "command");
        if (!command.ok() || *command != "filesystem_upload_file") return false;
        auto id = shell::arg<std::string>(inv, "extensionId");
        auto args = shell::arg<Value>(inv, "args");
        if (!id.ok() || !args.ok()) return false;
        for (const auto& event : extensions::testing::upload_progress_events(*id, args->value("progressId", ""))) {
          (void)window.emit("extension-filesystem-upload-progress", event);
        }
        inv.reply.resolve(Value{{"status", "ok"}, {"bytesReceived", 3}});
        return true;
      });
  ::unsetenv("QEL_APP_DATA_DIR");
  const Value& done = reports["done"];
  ASSERT_TRUE(done.is_object() && done["srcs"]["alpha"].is_string()) << done.dump();
  ASSERT_FALSE(done.contains("error")) << done.dump();
  const std::string src = done["srcs"]["alpha"];
  const int port = std::stoi(src.substr(src.rfind(':') + 1));
  extensions::testing::expect_isolated(done, port);
}

}  // namespace
}  // namespace qel::app
