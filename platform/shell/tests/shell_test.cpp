// The command bridge, events and plugins, driven through the headless shell.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <thread>

#include "platform/shell/args.h"
#include "platform/shell/headless_shell.h"
#include "platform/shell/plugins.h"
#include "platform/shell/single_instance.h"
#include "platform/shell/ui_assets.h"
#include "platform/shell/tests/written_commands.h"
#include "testing/headless_output.h"

namespace qel::shell {
namespace {

using namespace std::chrono_literals;

TEST(CallContextTest, SettlesExactlyOnceAndRejectsWhenDropped) {
  std::vector<std::pair<bool, Json>> seen;
  auto sink = [&](bool ok, Reply v) { seen.emplace_back(ok, reply_value(v)); };
  {
    CallContext c("cmd_a", sink);
    EXPECT_TRUE(c.resolve(1));
    EXPECT_FALSE(c.reject("late"));
    EXPECT_FALSE(c.pending());
  }
  { CallContext dropped("cmd_b", sink); }
  {
    CallContext a("cmd_c", sink);
    CallContext b = std::move(a);  // the moved-from context settles nothing
    b = CallContext("cmd_d", sink);  // replacing a pending context rejects it
    b.settle(Err("failed"));
  }
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], std::make_pair(true, Json(1)));
  EXPECT_EQ(seen[1], std::make_pair(false, Json("command cmd_b ended without an answer")));
  EXPECT_EQ(seen[2], std::make_pair(false, Json("command cmd_c ended without an answer")));
  EXPECT_EQ(seen[3], std::make_pair(false, Json("failed")));
}

struct Engine {
  int id = 7;
};

TEST(ArgsTest, ShellTexts) {
  auto app = HeadlessShell::create(build_application_context(ui::interface_assets()).value(), nullptr);
  Invocation inv;
  inv.command = "prepare_local_gguf_model";
  inv.app = app;
  inv.body = Json{{"filePath", "/m.gguf"}, {"moveToModelsFolder", "yes"}, {"persistFolder", nullptr}};

  EXPECT_EQ(camel_case("move_to_models_folder"), "moveToModelsFolder");
  EXPECT_EQ(arg<std::string>(inv, "file_path").value(), "/m.gguf");
  auto missing = arg<std::string>(inv, "model_name");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message,
            "invalid args `modelName` for command `prepare_local_gguf_model`: command prepare_local_gguf_model "
            "missing required key modelName");
  auto wrong = arg<bool>(inv, "move_to_models_folder");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message,
            "invalid args `moveToModelsFolder` for command `prepare_local_gguf_model`: type must be boolean, but is "
            "string");
  EXPECT_FALSE(optional_arg<std::string>(inv, "persist_folder").value().has_value());
  EXPECT_FALSE(optional_arg<std::string>(inv, "absent_key").value().has_value());
  EXPECT_FALSE(optional_arg<int>(inv, "file_path").ok());

  inv.body = BytesPayload{"raw"};
  EXPECT_EQ(arg<std::string>(inv, "file_path").error().message,
            "invalid args `filePath` for command `prepare_local_gguf_model`: command prepare_local_gguf_model "
            "expected a value for key filePath but the IPC call used a bytes payload");

  auto unmanaged = state_arg<Engine>(inv, "model_engine");
  ASSERT_FALSE(unmanaged.ok());
  EXPECT_EQ(unmanaged.error().message,
            "state not managed for field `modelEngine` on command `prepare_local_gguf_model`. You must call "
            "`.manage()` before using this command");
  EXPECT_TRUE(app->manage(std::make_shared<Engine>()));
  EXPECT_FALSE(app->manage(std::make_shared<Engine>()));
  EXPECT_EQ(state_arg<Engine>(inv, "model_engine").value()->id, 7);
}

// A headless shell running its loop on a thread, with a test dispatcher.
class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = HeadlessShell::create(build_application_context(ui::interface_assets()).value(), output_.sink());
    install_core_plugins(*app_);
    install_opener_plugin(*app_);
    install_dialog_plugin(*app_);
    install_process_plugin(*app_);
    app_->set_spawner([this](std::function<void()> task) {
      ++spawned_;
      std::thread(std::move(task)).detach();
    });
    app_->set_setup([](Shell& s) { return s.create_window({"main", "index.html", "Qel Tarvel", true, true}); });
    app_->set_dispatcher([this](Invocation& inv) { return dispatch(inv); });
    loop_ = std::thread([this] { exit_code_ = app_->run(); });
  }
  void TearDown() override {
    app_->exit(0);
    loop_.join();
  }

  bool dispatch(Invocation& inv) {
    ++dispatched_;
    if (inv.command == "echo") {  // synchronous
      inv.reply.settle(arg<Json>(inv, "value"));
      return true;
    }
    if (inv.command == "echo_later") {  // asynchronous
      auto call = std::make_shared<Invocation>(std::move(inv));
      call->app->spawn([call] { call->reply.settle(arg<Json>(*call, "value")); });
      return true;
    }
    if (inv.command == "fail_structured") {
      inv.reply.reject(Json{{"status", "error"}, {"message", "no model"}});
      return true;
    }
    if (inv.command == "throws_in_task") {
      auto call = std::make_shared<Invocation>(std::move(inv));
      call->app->spawn([call]() mutable {
        auto mine = std::move(call);
        throw std::runtime_error("task failed");
      });
      return true;
    }
    if (testing::dispatch_written(inv)) return true;
    if (inv.command == "emit_three") {
      for (int i = 0; i < 3; ++i) (void)inv.app->emit("progress", i);
      inv.reply.resolve("done");
      return true;
    }
    return false;
  }

  Json call(const std::string& cmd, Json args = Json::object(), CallOrigin origin = CallOrigin::own(),
            std::string window = "main") {
    int id = next_id_++;
    IncomingCall c;
    c.command = cmd;
    c.body = std::move(args);
    c.origin = std::move(origin);
    c.window = c.webview = std::move(window);
    app_->call(id, std::move(c));
    return output_.answer(id);
  }

  std::vector<Json> events(const std::string& name) { return output_.events(name); }

  qel::testing::HeadlessOutput output_;
  std::shared_ptr<HeadlessShell> app_;
  std::thread loop_;
  int exit_code_ = -1;
  int next_id_ = 1;
  std::atomic<int> dispatched_{0};
  std::atomic<int> spawned_{0};
};

TEST_F(Bridge, CommandsAnswerAndUnknownNamesAreNotFound) {
  EXPECT_EQ(call("echo", {{"value", {{"a", 1}}}}), (Json{{"id", 1}, {"ok", true}, {"value", {{"a", 1}}}}));
  EXPECT_EQ(call("echo_later", {{"value", "x"}})["value"], "x");
  EXPECT_EQ(spawned_.load(), 1);
  EXPECT_EQ(call("echo_later", Json::object())["error"],
            "invalid args `value` for command `echo_later`: command echo_later missing required key value");
  for (const char* name : {"Echo", "echo ", "ech", "plugin:menu|new"}) {
    Json r = call(name);
    EXPECT_FALSE(r["ok"].get<bool>());
    EXPECT_EQ(r["error"], std::string("Command ") + name + " not found");
  }
  EXPECT_EQ(call("fail_structured")["error"], (Json{{"status", "error"}, {"message", "no model"}}));
  EXPECT_EQ(call("throws_in_task")["error"], "command throws_in_task ended without an answer");
}

// Written answers keep their member order on the output line; free-form values come out in byte
// order; text that is not JSON never gets out.
TEST_F(Bridge, WrittenAnswersAndEventsPassVerbatim) {
  const std::string record = R"({"zeta":1,"alpha":{"b":true,"a":null}})";
  struct Case {
    std::string command;
    Json args;
    std::string line_after_id;
  } cases[] = {
      {"test_written", {{"text", record}}, R"("ok":true,"value":{"zeta":1,"alpha":{"b":true,"a":null}}})"},
      {"echo", {{"value", Json::parse(record)}}, R"("ok":true,"value":{"alpha":{"a":null,"b":true},"zeta":1}})"},
      {"test_written", {{"text", R"({"zeta":"no","alpha":0})"}, {"ok", false}}, R"("ok":false,"error":{"zeta":"no","alpha":0}})"},
      {"test_written", {{"text", R"({"a":)"}}, R"("ok":false,"error":"command test_written gave an answer that is not valid JSON"})"},
      {"test_written", {{"text", R"({"a":1} {"b":2})"}}, R"("ok":false,"error":"command test_written gave an answer that is not valid JSON"})"},
      {"test_written", {{"text", "{\"b\":\"x\xff\",\"a\":1}"}}, "\"ok\":true,\"value\":{\"b\":\"x\xEF\xBF\xBD\",\"a\":1}}"},
      {"test_emit_written", {{"text", R"({"z":[1,2],"a":"x"})"}}, R"("ok":true,"value":"sent"})"},
      {"test_emit_written", {{"text", "[1,"}}, R"("ok":true,"value":"refused"})"},
  };
  for (const Case& c : cases) {
    int id = next_id_++;
    IncomingCall incoming;
    incoming.command = c.command;
    incoming.body = c.args;
    app_->call(id, std::move(incoming));
    EXPECT_EQ(output_.answer_text(id), "{\"id\":" + std::to_string(id) + "," + c.line_after_id) << c.command;
  }
  std::vector<std::string> events;
  for (const std::string& line : output_.texts()) {
    if (line.starts_with(R"({"event":"written")")) events.push_back(line);
  }
  EXPECT_EQ(events, std::vector<std::string>{R"({"event":"written","payload":{"z":[1,2],"a":"x"}})"});
}

TEST_F(Bridge, OtherOriginsAndOtherWindowsAreRefused) {
  int before = dispatched_.load();
  auto remote = CallOrigin::remote("http://127.0.0.1:41234/ext/index.html");
  EXPECT_EQ(call("echo", {{"value", 1}}, remote)["error"], "Command echo not allowed by ACL");
  EXPECT_EQ(call("plugin:app|name", {}, remote)["error"], "Command plugin:app|name not allowed by ACL");
  EXPECT_EQ(dispatched_.load(), before);
  EXPECT_EQ(call("plugin:app|name", {}, CallOrigin::own(), "other")["error"],
            "Command plugin:app|name not allowed by ACL");
  // The application's own commands are not governed by the table on its own pages.
  EXPECT_EQ(call("echo", {{"value", 1}}, CallOrigin::own(), "other")["value"], 1);
  EXPECT_EQ(call("plugin:window|close")["error"], "Command plugin:window|close not allowed by ACL");
}

TEST_F(Bridge, AppPluginAnswers) {
  EXPECT_EQ(call("plugin:app|name")["value"], "Qel Tarvel");
  EXPECT_EQ(call("plugin:app|version")["value"], "0.7.33");
  EXPECT_EQ(call("plugin:app|identifier")["value"], "com.qeltarvel.chat");
  EXPECT_EQ(call("plugin:window|get_all_windows")["value"], Json::array({"main"}));
  EXPECT_EQ(call("plugin:dialog|open")["value"], nullptr);
}

TEST_F(Bridge, EventsArriveInEmissionOrderFromAnyThread) {
  std::mutex order;
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        std::lock_guard lock(order);
        ASSERT_TRUE(app_->emit("tick", counter++).ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  call("echo", {{"value", 0}});  // every earlier event is out before this answer
  auto ticks = events("tick");
  ASSERT_EQ(ticks.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(ticks[static_cast<std::size_t>(i)], i);
}

TEST_F(Bridge, EventsBeforeTheAnswerAndFromThePage) {
  call("emit_three");
  call("plugin:event|emit", {{"event", "page/said:hi"}, {"payload", {{"n", 1}}}});
  std::vector<std::string> kinds;
  for (const auto& l : output_.lines()) kinds.push_back(l.contains("event") ? l["event"].get<std::string>() : "answer");
  EXPECT_EQ(kinds, (std::vector<std::string>{"progress", "progress", "progress", "answer", "page/said:hi", "answer"}));
}

TEST_F(Bridge, EventNamesAreChecked) {
  for (const char* bad : {"", "a b", "dot.name", "ünï"}) {
    auto s = app_->emit(bad, 1);
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_EQ(s.error().message, "only alphanumeric, '-', '/', ':', '_' permitted for event names");
  }
  EXPECT_EQ(call("plugin:event|emit", {{"event", "x y"}})["error"],
            "only alphanumeric, '-', '/', ':', '_' permitted for event names");
}

TEST_F(Bridge, NativeListenersSeeEventsInOrder) {
  std::vector<Json> seen;
  auto id = app_->listen("job", [&](const Json& p) { seen.push_back(p); });
  (void)app_->emit("job", 1);
  (void)app_->emit("other", 0);
  (void)app_->emit("job", 2);
  call("echo", {{"value", 0}});
  app_->unlisten(id);
  (void)app_->emit("job", 3);
  call("echo", {{"value", 0}});
  EXPECT_EQ(seen, (std::vector<Json>{1, 2}));
}

TEST_F(Bridge, OpenerOpensOnlyAddressesInScope) {
  EXPECT_TRUE(call("plugin:opener|open_url", {{"url", "https://example.org/docs"}})["ok"].get<bool>());
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "file:///etc/passwd"}})["error"],
            "Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(app_->opened(), std::vector<std::string>{"https://example.org/docs"});
}

TEST_F(Bridge, ProcessExitEndsTheLoopWithItsCode) {
  IncomingCall c;
  c.command = "plugin:process|exit";
  c.body = Json{{"code", 3}};
  app_->call(0, std::move(c));
  loop_.join();
  EXPECT_EQ(exit_code_, 3);
  loop_ = std::thread([] {});
}

// The member names of the object at `pointer` in JSON text, in the order the text has them.
std::vector<std::string> keys_in_text_order(const std::string& text, const std::string& pointer) {
  auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
  std::vector<std::string> keys;
  if (parsed.is_discarded()) return keys;
  for (const auto& item : parsed.at(nlohmann::ordered_json::json_pointer(pointer)).items()) keys.push_back(item.key());
  return keys;
}

// The program itself, headless, driven through standard input and output.
TEST(HeadlessProgram, AnswersCallsAndEventsAsJsonLines) {
  auto dir = std::filesystem::temp_directory_path() / ("qel-headless-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "m.gguf") << "GGUF";
  std::ofstream(dir / "in") << R"({"id":1,"cmd":"plugin:app|name"}
{"id":2,"cmd":"plugin:event|emit","args":{"event":"step","payload":1}}
{"id":3,"cmd":"plugin:event|emit","args":{"event":"step","payload":2}}
{"id":4,"cmd":"plugin:app|name","origin":"http://127.0.0.1:5555/frame.html"}
{"id":5,"cmd":"get_setting"}
not json
{"id":6,"cmd":"get_system_info"}
{"id":7,"cmd":"prepare_local_gguf_model","args":{"filePath":")" +
                                   (dir / "m.gguf").string() + R"(","moveToModelsFolder":false}}
)";
  std::string command = "QEL_APP_DATA_DIR='" + dir.string() + "' '" QEL_HEADLESS_PATH "' < '" +
                        (dir / "in").string() + "' > '" + (dir / "out").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream out(dir / "out");
  std::vector<Json> lines;
  std::map<int, std::string> answer_texts;
  for (std::string line; std::getline(out, line);) {
    if (line.empty() || line[0] != '{') continue;
    lines.push_back(Json::parse(line));
    if (lines.back().contains("id")) answer_texts[lines.back()["id"].get<int>()] = line;
  }
  std::filesystem::remove_all(dir);
  auto answer = [&](int id) {
    for (const auto& l : lines) {
      if (l.contains("id") && l["id"] == id) return l;
    }
    return Json();
  };
  EXPECT_EQ(answer(1)["value"], "Qel Tarvel");
  EXPECT_EQ(answer(4)["error"], "Command plugin:app|name not allowed by ACL");
  EXPECT_EQ(answer(5)["error"], "Command get_setting not found");
  std::vector<Json> steps;
  for (const auto& l : lines) {
    if (l.value("event", "") == "step") steps.push_back(l["payload"]);
  }
  EXPECT_EQ(steps, (std::vector<Json>{1, 2}));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), Json{{"error", "invalid input line"}}), 1);
  // A declared record arrives in field order, a free-form object in byte order of its keys.
  EXPECT_EQ(keys_in_text_order(answer_texts[6], "/value"), (std::vector<std::string>{"vram", "ram"}));
  EXPECT_EQ(keys_in_text_order(answer_texts[6], "/value/vram"),
            (std::vector<std::string>{"available", "unavailable", "total"}));
  EXPECT_EQ(keys_in_text_order(answer_texts[6], "/value/ram"),
            (std::vector<std::string>{"available", "practical_available", "free", "inactive_or_cached", "unavailable",
                                      "total"}));
  EXPECT_EQ(keys_in_text_order(answer_texts[7], "/value"),
            (std::vector<std::string>{"filename", "path", "size", "status"}));
  EXPECT_EQ(keys_in_text_order(answer_texts[7], ""), (std::vector<std::string>{"id", "ok", "value"}));
}

TEST(SingleInstanceTest, SecondStartHandsOverItsArguments) {
  auto dir = std::filesystem::temp_directory_path() / ("qel-si-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto socket = dir / "app.sock";
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::vector<std::string>, std::string>> seen;
  auto first = SingleInstance::acquire(socket, {}, "/", [&](std::vector<std::string> args, std::string cwd) {
    std::lock_guard lock(mu);
    seen.emplace_back(std::move(args), std::move(cwd));
    cv.notify_all();
  });
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_TRUE(*first);
  auto second = SingleInstance::acquire(socket, {"--open", "x y"}, "/work/here", nullptr);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);  // handed over; this start ends
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !seen.empty(); }));
    EXPECT_EQ(seen[0].first, (std::vector<std::string>{"--open", "x y"}));
    EXPECT_EQ(seen[0].second, "/work/here");
  }
  first->reset();
  EXPECT_FALSE(std::filesystem::exists(socket));
  // A socket file left behind by an instance that died does not block the next start.
  std::ofstream(socket) << "";
  auto third = SingleInstance::acquire(socket, {}, "/", nullptr);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(*third);
  third->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qel::shell
