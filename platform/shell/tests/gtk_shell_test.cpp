// The real window under a display (Xvfb in CI): embedded pages, the bridge, events and the
// refusal of other origins.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <webkit2/webkit2.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/repeated_keys.h"
#include "platform/shell/args.h"
#include "platform/shell/gtk_shell.h"
#include "platform/shell/page_message.h"
#include "platform/shell/plugins.h"
#include "platform/shell/ui_assets.h"
#include "platform/shell/tests/written_commands.h"

namespace qel::shell::testing {
InterfaceAssets test_pages();
}

namespace qel::shell {
namespace {

constexpr int kTimeoutMs = 30000;

class GtkWindow : public ::testing::Test {
 public:
  // Starts a shell serving `assets`, whose setup opens `page` in the window "main".
  void start(InterfaceAssets assets, std::string page) {
    auto ctx = build_application_context(std::move(assets));
    ASSERT_TRUE(ctx.ok());
    auto shell = GtkShell::create(std::move(ctx).value(), {});
    ASSERT_TRUE(shell.ok()) << shell.error().message;
    shell_ = *shell;
    install_core_plugins(*shell_);
    install_opener_plugin(*shell_);
    shell_->set_setup([page](Shell& s) { return s.create_window({"main", page, "test", false, true}); });
    shell_->set_dispatcher([this](Invocation& inv) { return dispatch(inv); });
  }

  // Runs the loop until the test ends it; fails after the time-out.
  void run_loop() {
    guint timer = g_timeout_add(kTimeoutMs, +[](gpointer data) -> gboolean {
      static_cast<GtkWindow*>(data)->timed_out_ = true;
      static_cast<GtkWindow*>(data)->shell_->exit(1);
      return G_SOURCE_REMOVE;
    }, this);
    shell_->run();
    if (!timed_out_) g_source_remove(timer);
    ASSERT_FALSE(timed_out_) << "the page did not finish";
  }

  bool dispatch(Invocation& inv) {
    if (inv.command == "test_echo") {
      ++echo_calls_;
      inv.reply.settle(arg<Json>(inv, "value"));
      return true;
    }
    if (testing::dispatch_written(inv)) return true;
    if (inv.command == "test_fail") {
      inv.reply.reject(Json{{"status", "error"}, {"message", "structured"}});
      return true;
    }
    if (inv.command == "start_ticks") {  // events from another thread, while the answer is pending
      auto call = std::make_shared<Invocation>(std::move(inv));
      call->app->spawn([call] {
        for (int i = 0; i < 200; ++i) (void)call->app->emit("tick", i);
        call->reply.resolve(nullptr);
      });
      return true;
    }
    if (inv.command == "report") {
      auto value = arg<Json>(inv, "value");
      auto kind = arg<std::string>(inv, "kind");
      if (kind.ok() && value.ok()) reports_[*kind] = *value;
      inv.reply.resolve(nullptr);
      if (on_report_) on_report_(*kind);
      return true;
    }
    return false;
  }

  std::shared_ptr<GtkShell> shell_;
  std::map<std::string, Json> reports_;
  std::function<void(const std::string&)> on_report_;
  std::atomic<int> echo_calls_{0};
  bool timed_out_ = false;
};

TEST_F(GtkWindow, EmbeddedInterfaceReachesTheNativeSide) {
  start(ui::interface_assets(), "index.html");
  std::string status;
  // Polls the page's status text until the native answer is shown.
  struct Poll {
    GtkWindow* self;
    std::string* status;
  } poll{this, &status};
  guint poller = g_timeout_add(100, +[](gpointer data) -> gboolean {
    auto* p = static_cast<Poll*>(data);
    WebKitWebView* view = p->self->shell_->web_view("main");
    if (!view) return G_SOURCE_CONTINUE;
    const char* script = "document.getElementById('status').textContent";
    webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr,
        +[](GObject* object, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Poll*>(data);
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, nullptr);
          if (!value) return;
          char* text = jsc_value_to_string(value);
          *p->status = text;
          g_free(text);
          g_object_unref(value);
          if (p->status->rfind("Native side ready", 0) == 0) p->self->shell_->exit(0);
        }, p);
    return G_SOURCE_CONTINUE;
  }, &poll);
  run_loop();
  g_source_remove(poller);
  EXPECT_EQ(status, "Native side ready: Qel Tarvel 0.7.33");
}

TEST_F(GtkWindow, PageInvokesCommandsAndReceivesEventsInOrder) {
  start(testing::test_pages(), "bridge.html");
  on_report_ = [this](const std::string& kind) {
    if (kind == "ticks") shell_->exit(0);
  };
  run_loop();
  EXPECT_EQ(reports_["echo"], (Json{{"n", 42}, {"text", "héllo"}}));
  EXPECT_EQ(reports_["error"], (Json{{"status", "error"}, {"message", "structured"}}));
  EXPECT_EQ(reports_["missing"], "Command no_such_command not found");
  EXPECT_EQ(reports_["bytes"],
            "invalid args `value` for command `test_echo`: command test_echo expected a value for key value but the "
            "IPC call used a bytes payload");
  Json expected = Json::array();
  for (int i = 0; i < 200; ++i) expected.push_back(i);
  EXPECT_EQ(reports_["ticks"], expected);
}

// Written answers (also those written in pieces, gathered here), errors and event payloads reach
// the page as the objects they describe, members in the written order; free-form values in byte
// order; text that is not JSON never reaches the page.
TEST_F(GtkWindow, WrittenAnswersKeepTheirMemberOrderOnThePage) {
  start(testing::test_pages(), "ordered.html");
  on_report_ = [this](const std::string& kind) {
    if (kind == "ordered") shell_->exit(0);
  };
  run_loop();
  EXPECT_EQ(reports_["ordered"], (Json{
                                     {"record", "resolved zeta,alpha|b,a"},
                                     {"free", "resolved alpha,zeta|a,b"},
                                     {"error", "rejected zeta,alpha|b,a"},
                                     {"malformed", "rejected string:command test_written gave an answer that is not valid JSON"},
                                     {"pieces", "resolved zeta,alpha|b,a"},
                                     {"broken", "rejected string:broken"},
                                     {"script", "resolved string:refused"},
                                     {"emitted", "resolved string:sent"},
                                     {"event", "zeta,alpha|b,a"},
                                     {"injected", "undefined"},
                                 }));
}

// Arguments nesting deeper than the bound are refused at the window's intake, before the command
// and before the permission check: 200,000 levels from a page used to overflow the main thread's
// stack while the shell copied them.
TEST_F(GtkWindow, DeeplyNestedArgumentsAreRefusedAtTheIntake) {
  start(testing::test_pages(), "deep.html");
  on_report_ = [this](const std::string& kind) {
    if (kind == "deep") shell_->exit(0);
  };
  run_loop();
  const std::string refused = "arguments of command test_echo nest deeper than 128 levels";
  EXPECT_EQ(reports_["deep"], (Json{
                                  {"deepest", "resolved 255"},
                                  {"deeper", "rejected " + refused},
                                  {"raw", Json{{"ok", false}, {"v", refused}}.dump()},
                                  {"after", "resolved 12"},
                              }));
  EXPECT_EQ(echo_calls_.load(), 2);
}

// The window's messages keep the keys their text repeated inside the arguments, as the headless
// program's lines do, so that record readers can refuse them.
TEST(PageMessage, KeysRepeatedInTheArgumentsAreKept) {
  auto call = read_page_message(R"({"s":"k","cmd":"x","args":{"r":{"a":1,"a":2},"l":[{"b":1,"b":2}]}})", "k",
                                "http://127.0.0.1:1/page.html", "main");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(std::get<Json>(call->body), Json::parse(R"({"r":{"a":2},"l":[{"b":2}]})"));
  ASSERT_NE(call->repeated_keys, nullptr);
  EXPECT_TRUE(call->repeated_keys->member("r")->repeats("a"));
  EXPECT_TRUE(call->repeated_keys->member("l")->element(0)->repeats("b"));
  auto plain = read_page_message(R"({"s":"k","cmd":"x","args":{"a":1},"cmd":"y"})", "k", "", "main");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->repeated_keys, nullptr);
}

// A loopback server standing in for an extension's pages.
class OtherOrigin : public GtkWindow {
 public:
  void SetUp() override {
    server_.Get("/frame.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"(<!doctype html><script>
        (async function () {
          const out = { bridge: typeof window.__QEL__ };
          try { out.parentBridge = typeof parent.__QEL__; } catch (e) { out.parentBridge = 'blocked'; }
          const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qel;
          if (!h) { out.call = 'no handler'; } else {
            try { out.call = await h.postMessage(JSON.stringify({ s: 'guess', cmd: 'test_echo', args: { value: 1 } })); }
            catch (e) { out.call = 'threw: ' + e; }
          }
          parent.postMessage(out, '*');
        })();
      </script>)", "text/html");
    });
    server_.Get("/away.html", [this](const httplib::Request&, httplib::Response& res) {
      ++away_hits_;
      res.set_content("<!doctype html><p>elsewhere</p>", "text/html");
    });
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
  }
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> away_hits_{0};
};

TEST_F(OtherOrigin, IframeCannotCallCommands) {
  start(testing::test_pages(), "frame.html?port=" + std::to_string(port_));
  on_report_ = [this](const std::string& kind) {
    if (kind == "iframe") shell_->exit(0);
  };
  run_loop();
  const Json& r = reports_["iframe"];
  EXPECT_EQ(r["bridge"], "undefined");
  EXPECT_EQ(r["parentBridge"], "blocked");
  // The handler is reachable from the frame, but the call is refused without reaching the command.
  EXPECT_EQ(r["call"], R"({"ok":false,"v":"Command test_echo not allowed by ACL"})");
  EXPECT_EQ(echo_calls_.load(), 0);
}

TEST_F(OtherOrigin, WindowDoesNotNavigateAway) {
  start(testing::test_pages(), "navigate.html?port=" + std::to_string(port_));
  on_report_ = [&](const std::string& kind) {
    if (kind != "loaded") return;
    g_signal_connect(shell_->web_view("main"), "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) -> gboolean {
                       auto* self = static_cast<OtherOrigin*>(data);
                       self->shell_->exit(0);
                       return FALSE;
                     }),
                     this);
  };
  run_loop();
  EXPECT_EQ(away_hits_.load(), 1);  // the address was asked for, and its page refused
  std::string uri = webkit_web_view_get_uri(shell_->web_view("main"));
  EXPECT_EQ(uri.rfind("qel://localhost/navigate.html", 0), 0u) << uri;
}

}  // namespace
}  // namespace qel::shell

namespace qel::shell {
namespace {

TEST_F(GtkWindow, ClosingTheLastWindowEndsTheLoop) {
  start(ui::interface_assets(), "index.html");
  shell_->post([this] { gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(shell_->web_view("main")))); });
  run_loop();
  EXPECT_TRUE(shell_->window_labels().empty());
}

// A call still under way when the last window closes is answered before the loop ends: what it
// writes after the close is in place once run() returns.
TEST_F(GtkWindow, ClosingTheLastWindowAnswersTheCallsUnderWayFirst) {
  start(ui::interface_assets(), "index.html");
  struct Late {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    bool written = false;
    bool answered = false;
  };
  auto late = std::make_shared<Late>();
  shell_->set_dispatcher([late](Invocation& inv) {
    if (inv.command != "write_after_close") return false;
    auto call = std::make_shared<Invocation>(std::move(inv));
    call->app->spawn([late, call] {
      std::unique_lock lock(late->mu);
      late->cv.wait(lock, [&] { return late->closed; });
      late->written = true;
      lock.unlock();
      call->reply.resolve(nullptr);
    });
    return true;
  });
  shell_->post([this, late] {
    IncomingCall call;
    call.command = "write_after_close";
    shell_->handle_call(std::move(call), [late](bool, Reply) {
      std::lock_guard lock(late->mu);
      late->answered = true;
    });
    gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(shell_->web_view("main"))));
    std::lock_guard lock(late->mu);
    late->closed = true;
    late->cv.notify_all();
  });
  run_loop();
  std::lock_guard lock(late->mu);
  EXPECT_TRUE(late->written);
  EXPECT_TRUE(late->answered);
}

// The message dialogs among the toplevel windows: (primary text, secondary text, type).
struct ShownMessage {
  std::string text;
  std::string secondary;
  GtkMessageType type;
  GtkWidget* widget;
};
std::vector<ShownMessage> shown_messages() {
  std::vector<ShownMessage> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
    gchar* text = nullptr;
    gchar* secondary = nullptr;
    GtkMessageType type{};
    g_object_get(l->data, "text", &text, "secondary-text", &secondary, "message-type", &type, nullptr);
    out.push_back({text ? text : "", secondary ? secondary : "", type, GTK_WIDGET(l->data)});
    g_free(text);
    g_free(secondary);
  }
  g_list_free(all);
  return out;
}

// A setup that fails is said on screen with its reason; the loop ends with exit code 1 only once
// the message is closed. A notice shows beside the window and leaves the loop running.
TEST_F(GtkWindow, ASetupFailureIsShownAndEndsTheLoopWhenClosed) {
  auto ctx = build_application_context(ui::interface_assets());
  ASSERT_TRUE(ctx.ok());
  auto created = GtkShell::create(std::move(ctx).value(), {});
  ASSERT_TRUE(created.ok()) << created.error().message;
  shell_ = *created;
  shell_->set_setup([](Shell&) -> Status { return Err("the application-data folder /d is already in use"); });
  shell_->show_notice("A folder was moved aside", "Moved /d/main_db aside to /d/main_db.set-aside-1");
  std::vector<ShownMessage> seen;
  bool closed = false;
  // Looks until both messages show, then closes the failure's (as its button does).
  struct Look {
    std::vector<ShownMessage>* seen;
    bool* closed;
  } look{&seen, &closed};
  guint poll = g_timeout_add(50, +[](gpointer data) -> gboolean {
    auto* l = static_cast<Look*>(data);
    *l->seen = shown_messages();
    if (l->seen->size() < 2) return G_SOURCE_CONTINUE;
    for (const auto& m : *l->seen) {
      if (m.type == GTK_MESSAGE_ERROR) {
        *l->closed = true;
        gtk_dialog_response(GTK_DIALOG(m.widget), GTK_RESPONSE_CLOSE);
      }
    }
    return G_SOURCE_REMOVE;
  }, &look);
  guint timer = g_timeout_add(kTimeoutMs, +[](gpointer data) -> gboolean {
    static_cast<GtkWindow*>(data)->timed_out_ = true;
    static_cast<GtkWindow*>(data)->shell_->exit(2);
    return G_SOURCE_REMOVE;
  }, this);
  const int code = shell_->run();
  if (!timed_out_) g_source_remove(timer);
  if (!closed) g_source_remove(poll);
  ASSERT_FALSE(timed_out_) << "the messages did not show";
  EXPECT_TRUE(closed);
  EXPECT_EQ(code, 1);
  ASSERT_EQ(seen.size(), 2u);
  std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.type < b.type; });
  EXPECT_EQ(seen[0].type, GTK_MESSAGE_WARNING);
  EXPECT_EQ(seen[0].text, "A folder was moved aside");
  EXPECT_EQ(seen[0].secondary, "Moved /d/main_db aside to /d/main_db.set-aside-1");
  EXPECT_EQ(seen[1].type, GTK_MESSAGE_ERROR);
  EXPECT_EQ(seen[1].text, "Qel Tarvel could not start");
  EXPECT_EQ(seen[1].secondary, "the application-data folder /d is already in use");
  // The notice stays until its own button closes it.
  for (const auto& m : shown_messages()) gtk_widget_destroy(m.widget);
}

// The program itself: a second start while one runs hands over to it and ends.
TEST(Program, SecondStartEndsAndTheFirstKeepsRunning) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("qel-program-" + std::to_string(getpid()));
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  std::string env = "XDG_RUNTIME_DIR='" + (dir / "run").string() + "' QEL_APP_DATA_DIR='" + (dir / "data").string() + "' ";
  pid_t first = fork();
  if (first == 0) {
    setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    setenv("QEL_APP_DATA_DIR", (dir / "data").c_str(), 1);
    execl(QEL_PROGRAM_PATH, QEL_PROGRAM_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(first, 0);
  fs::path socket = dir / "run" / "com.qeltarvel.chat.sock";
  for (int i = 0; i < 500 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(socket));
  int second = std::system((env + "'" QEL_PROGRAM_PATH "'").c_str());
  EXPECT_EQ(second, 0);
  int status = 0;
  EXPECT_EQ(waitpid(first, &status, WNOHANG), 0);  // still running
  kill(first, SIGTERM);
  waitpid(first, &status, 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qel::shell
