// An installed extension in qel-tarvel's real window (Xvfb in CI): the program's own assembly on
// the GTK/WebKit shell, with a host page standing in for the interface that embeds two installed
// extensions from the loopback extension server through the real host end of the bridge. The
// first page reads its capability document and stores and reads a value; the second cannot read
// the first one's value. A proxy in the environment is never asked for these loopback pages.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "common/json.h"
#include "platform/shell/args.h"
#include "platform/shell/gtk_shell.h"
#include "src/app.h"
#include "src/dispatcher.h"
#include "src/extensions/tests/extension_folders.h"
#include "testing/free_port.h"

namespace qel::app::testing {
shell::InterfaceAssets extension_window_pages();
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

  auto context = shell::build_application_context(testing::extension_window_pages());
  ASSERT_TRUE(context.ok()) << context.error().message;
  auto created = shell::GtkShell::create(std::move(context).value(), {.web_data_dir = dir_ / "webview"});
  ASSERT_TRUE(created.ok()) << created.error().message;
  std::shared_ptr<shell::GtkShell> window = *created;
  (void)assemble(*window);
  std::map<std::string, Value> reports;
  window->set_dispatcher([&](shell::Invocation& inv) {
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
  ASSERT_FALSE(timed_out) << "the host page did not report";
  window.reset();
  ::unsetenv("QEL_APP_DATA_DIR");
  for (const char* variable : {"http_proxy", "https_proxy", "all_proxy"}) ::unsetenv(variable);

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

}  // namespace
}  // namespace qel::app
