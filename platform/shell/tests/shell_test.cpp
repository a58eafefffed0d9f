// The command bridge, events and plugins, driven through the headless shell.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "common/repeated_keys.h"
#include "platform/shell/args.h"
#include "platform/shell/headless_shell.h"
#include "platform/shell/intake.h"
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

// A sink that does not take pieces gets them gathered into one text, or their error as a rejection.
TEST(CallContextTest, PiecesAreGatheredForSinksThatDoNotTakeThem) {
  std::vector<std::pair<bool, std::string>> seen;
  auto sink = [&](bool ok, Reply v) {
    const auto* written = std::get_if<WrittenJson>(&v);
    seen.emplace_back(ok, written && !written->pieces ? written->text : "not gathered: " + reply_text(v));
  };
  auto pieces = [](std::vector<std::string> parts, bool fail) {
    return WrittenJson::by_pieces([parts, fail](const WrittenJson::Put& put) -> Result<void, Json> {
      for (const auto& p : parts) put(p);
      if (fail) return Err(Json{{"error", "io"}});
      return {};
    });
  };
  CallContext("whole", sink).resolve(pieces({"[1,", "\"a\xff\"", "]"}, false));
  CallContext("broken", sink).resolve(pieces({"[1]"}, true));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(true, std::string("[1,\"a\xEF\xBF\xBD\"]")));
  EXPECT_FALSE(seen[1].first);
  EXPECT_EQ(seen[1].second, "not gathered: {\"error\":\"io\"}");
}

// Values the same down to the kind of each number (an unsigned 5 and a signed 5 compare equal).
bool same_value(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (x.key() != y.key() || !same_value(*x, *y)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b || (a.is_number_float() && a.dump() == b.dump());
}

// The quick reading of plain call lines gives what the full reading gives, for the plain lines and
// for the near misses it leaves to the full reading.
TEST(CallLineTest, QuickReadingAgreesWithTheFullOne) {
  const std::string lines[] = {
      R"({"id":1,"cmd":"is_debug_mode"})",
      " \t{ \"id\" : 7 , \"cmd\" : \"x\" } \r",
      R"({"cmd":"x","id":"text id","window":"w2","origin":"http://127.0.0.1:5555/a.html"})",
      R"({"id":0,"cmd":"x"})",
      R"({"id":-0,"cmd":"x"})",
      R"({"id":-12,"cmd":"x"})",
      R"({"id":007,"cmd":"x"})",
      R"({"id":1.5e3,"cmd":"x"})",
      R"({"id":1e400,"cmd":"x"})",
      R"({"id":1234567890123456789,"cmd":"x"})",
      R"({"id":12345678901234567890,"cmd":"x"})",
      R"({"id":99999999999999999999,"cmd":"x"})",
      R"({"id":true,"cmd":"x"})",
      R"({"id":null,"cmd":"x"})",
      R"({"id":nul,"cmd":"x"})",
      R"({"id":[1,{"k":null}],"cmd":"x"})",
      R"({"id":"a\"b","cmd":"x\u0041"})",
      "{\"id\":\"\xc3\xa9\",\"cmd\":\"x\"}",
      "{\"id\":\"\xff\",\"cmd\":\"x\"}",
      "{\"id\":1,\"cmd\":\"tab\there\"}",
      R"({"cmd":"x","args":{"a":[1,"]}",{"b":"\\"}],"c":{}},"window":"main"})",
      R"({"cmd":"x","args":{}})",
      R"({"cmd":"x","args":{ }})",
      R"({"cmd":"x","args":[]})",
      R"({"cmd":"x","args":"{}"})",
      R"({"cmd":"x","args":{"a":1})",
      R"({"cmd":"x","args":{"a":1]})",
      R"({"cmd":"x","args":{"s":"\u0000"}})",
      R"({"cmd":"x","cmd":"y"})",
      R"({"cmd":"x","args":{"r":{"a":1,"a":2},"l":[{"b":1},{"b":1,"b":2}]}})",
      R"({"cmd":"x","args":{"r":{"a":{"c":1,"c":2},"a":3}}})",
      R"({"cmd":"x","args":{"a":1},"args":{"b":1,"b":2}})",
      R"({"cmd":"x","args":{"a":1,"a":2}})",
      R"({"cmd":"x","extra":[1,2]})",
      R"({"\u0063md":"x"})",
      R"({"cmd":"x",})",
      R"({"cmd":"x"} x)",
      R"({"cmd":"x"}})",
      "\xEF\xBB\xBF{\"cmd\":\"x\"}",
      std::string("{\"cmd\":\"x\"}\0", 12),
      R"({"cmd":"x","origin":5})",
      R"({"cmd":"x","origin":null})",
      R"({"cmd":"x","origin":"\u0068ttp://a"})",
      R"({"cmd":"x","window":5})",
      R"({"cmd":"x","window":"\u0077"})",
      R"({"cmd":5})",
      R"({"cmd":"x)",
      R"({})",
      R"({"id":5})",
      R"([1,2])",
      "",
      R"({"id":)" + std::string(200, '[') + std::string(200, ']') + R"(,"cmd":"x"})",
      R"({"id":)" + std::string(100, '[') + std::string(100, ']') + R"(,"cmd":"x"})",
  };
  for (const std::string& text : lines) {
    SCOPED_TRACE(text.substr(0, 80));
    CallLine quick = read_call_line(text), full = read_call_line_in_full(text);
    EXPECT_EQ(quick.error, full.error);
    ASSERT_EQ(quick.id.has_value(), full.id.has_value());
    if (quick.id) {
      EXPECT_TRUE(same_value(*quick.id, *full.id)) << quick.id->dump() << " " << full.id->dump();
    }
    ASSERT_EQ(quick.call.has_value(), full.call.has_value());
    if (!quick.call) continue;
    EXPECT_EQ(quick.call->command, full.call->command);
    EXPECT_TRUE(same_value(std::get<Json>(quick.call->body), std::get<Json>(full.call->body)));
    EXPECT_EQ(quick.call->window, full.call->window);
    EXPECT_EQ(quick.call->webview, full.call->webview);
    EXPECT_EQ(quick.call->origin.local, full.call->origin.local);
    EXPECT_EQ(quick.call->origin.url, full.call->origin.url);
    ASSERT_EQ(!quick.call->repeated_keys, !full.call->repeated_keys);
    if (quick.call->repeated_keys) {
      EXPECT_TRUE(*quick.call->repeated_keys == *full.call->repeated_keys);
    }
  }
}

// Keys repeated inside the arguments are kept beside them, by their path; the value holds the last.
TEST(CallLineTest, KeysRepeatedInTheArgumentsAreKept) {
  for (const CallLine& line : {read_call_line(R"({"cmd":"x","args":{"r":{"a":1,"a":2},"l":[{"b":1},{"b":1,"b":2}]}})"),
                               read_call_line_in_full(R"({"cmd":"x","args":{"r":{"a":1,"a":2},"l":[{"b":1},{"b":1,"b":2}]}})")}) {
    ASSERT_TRUE(line.call.has_value());
    EXPECT_EQ(std::get<Json>(line.call->body), Json::parse(R"({"r":{"a":2},"l":[{"b":1},{"b":2}]})"));
    const auto& repeats = line.call->repeated_keys;
    ASSERT_NE(repeats, nullptr);
    EXPECT_TRUE(repeats->member("r")->repeats("a"));
    EXPECT_EQ(repeats->member("l")->element(0), nullptr);
    EXPECT_TRUE(repeats->member("l")->element(1)->repeats("b"));
  }
  // The line's own members may repeat (the last counts) without marking the arguments.
  EXPECT_EQ(read_call_line(R"({"cmd":"x","args":{"a":1},"id":1,"id":2})").call->repeated_keys, nullptr);
  EXPECT_EQ(read_call_line(R"({"cmd":"x","args":{"a":1,"a":2},"args":{"a":1}})").call->repeated_keys, nullptr);
}

// The answer line writes scalars and plain strings itself; it must give the serializer's bytes.
TEST(CallLineTest, AnswerLinesAreTheSerializersText) {
  const Json values[] = {nullptr, true, false, 0, 7u, -7, std::int64_t{-9223372036854775807 - 1},
                         std::uint64_t{18446744073709551615u}, 1.5, "plain", "quote \" here", "back\\slash",
                         "tab\t", std::string("nul\0", 4), "\x7f", "\xc3\xa9", "\xff bad", Json::object(),
                         Json{{"b", 1}, {"a", {1, "x"}}}};
  for (const Json& v : values) {
    std::string expected = v.dump(-1, ' ', false, Json::error_handler_t::replace);
    EXPECT_EQ(answer_line(v, true, v), R"({"id":)" + expected + R"(,"ok":true,"value":)" + expected + "}");
    EXPECT_EQ(answer_line(1, false, v), R"({"id":1,"ok":false,"error":)" + expected + "}");
  }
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
// Keeps the loop in a task that waits until release() (or the end of the hold), so that what is
// queued meanwhile is taken up in one go.
class LoopHold {
 public:
  explicit LoopHold(HeadlessShell& app) : state_(std::make_shared<State>()) {
    app.post([state = state_] {
      std::unique_lock lock(state->mu);
      state->cv.wait(lock, [&] { return state->go; });
    });
  }
  ~LoopHold() { release(); }
  void release() {
    {
      std::lock_guard lock(state_->mu);
      state_->go = true;
    }
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;
  };
  std::shared_ptr<State> state_;
};

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = HeadlessShell::create(build_application_context(ui::interface_assets()).value(), output_.sink());
    app_->set_part_output(output_.parts());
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
    if (inv.command == "hold") {  // asynchronous, answers once the test lets one held call go
      auto call = std::make_shared<Invocation>(std::move(inv));
      call->app->spawn([this, call] {
        std::unique_lock lock(hold_mu_);
        ++holding_;
        ++held_total_;
        started_.push_back(arg<int>(*call, "value").value());
        most_holding_ = std::max(most_holding_, holding_);
        hold_cv_.notify_all();
        hold_cv_.wait(lock, [&] { return releases_ > 0; });
        --releases_;
        --holding_;
        lock.unlock();
        call->reply.resolve(arg<Json>(*call, "value").value());
      });
      return true;
    }
    if (inv.command == "wait_aside") {  // as hold, its place set aside while it waits
      auto call = std::make_shared<Invocation>(std::move(inv));
      call->app->spawn([this, call] {
        const CallContext::Running running(call->reply);
        {
          const CallWaits waits;
          std::unique_lock lock(hold_mu_);
          ++held_total_;
          hold_cv_.notify_all();
          hold_cv_.wait(lock, [&] { return aside_releases_ > 0; });
          --aside_releases_;
        }
        call->reply.resolve(arg<Json>(*call, "value").value());
      });
      return true;
    }
    if (inv.command == "emit_later") {  // asynchronous, its events from the task's thread
      auto call = std::make_shared<Invocation>(std::move(inv));
      call->app->spawn([call] {
        for (int i = 0; i < 200; ++i) (void)call->app->emit("step", i);
        call->reply.resolve("done");
      });
      return true;
    }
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

  // Queues a call without waiting for its answer; answers its id.
  int send(const std::string& cmd, Json args = Json::object()) {
    int id = next_id_++;
    IncomingCall c;
    c.command = cmd;
    c.body = std::move(args);
    app_->call(id, std::move(c));
    return id;
  }
  // Waits until `count` hold calls have started in all.
  bool held(int count) {
    std::unique_lock lock(hold_mu_);
    return hold_cv_.wait_for(lock, 10s, [&] { return held_total_ >= count; });
  }
  void release(int count) {
    std::lock_guard lock(hold_mu_);
    releases_ += count;
    hold_cv_.notify_all();
  }

  qel::testing::HeadlessOutput output_;
  std::shared_ptr<HeadlessShell> app_;
  std::thread loop_;
  int exit_code_ = -1;
  int next_id_ = 1;
  std::atomic<int> dispatched_{0};
  std::atomic<int> spawned_{0};
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  int holding_ = 0, held_total_ = 0, most_holding_ = 0, releases_ = 0;
  int aside_releases_ = 0;  // of the wait_aside calls
  std::vector<int> started_;  // the values of the hold calls, in the order they started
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
      // The writer's own text is not parsed again; its UTF-8 is still mended.
      {"test_writer_text", {{"text", record}}, R"("ok":true,"value":{"zeta":1,"alpha":{"b":true,"a":null}}})"},
      {"test_writer_text", {{"text", "{\"b\":\"x\xff\",\"a\":1}"}}, "\"ok\":true,\"value\":{\"b\":\"x\xEF\xBF\xBD\",\"a\":1}}"},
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

// An answer written in pieces goes out as they are put, its "ok" last: an error once some are
// out ends the line with that error; one before any is the usual error line.
TEST_F(Bridge, AnswersWrittenInPiecesGoOutAsTheyArePut) {
  const Json io = {{"error", "io"}, {"message", "disk"}};
  struct Case {
    Json args;
    std::string line_after_id;
  } cases[] = {
      {{{"parts", {"[", "1", ",2", "]"}}}, R"("value":[1,2],"ok":true})"},
      {{{"parts", {"[1,", "\"x\xff\"", "]"}}}, "\"value\":[1,\"x\xEF\xBF\xBD\"],\"ok\":true}"},
      {{{"parts", {"[", "1", ",2", "]"}}, {"failAfter", 2}, {"close", "]"}}, R"("value":[1],"ok":false,"error":"broken"})"},
      {{{"parts", {"[", "1"}}, {"failAfter", 0}, {"error", io}}, R"("ok":false,"error":{"error":"io","message":"disk"}})"},
      {{{"parts", Json::array()}}, R"("ok":true,"value":null})"},
  };
  // The same lines whether the answer is made on the loop or on the answering call's task.
  for (bool off_loop : {false, true}) {
    for (const Case& c : cases) {
      int id = next_id_++;
      IncomingCall incoming;
      incoming.command = "test_pieces";
      Json args = c.args;
      args["offLoop"] = off_loop;
      incoming.body = std::move(args);
      app_->call(id, std::move(incoming));
      EXPECT_EQ(output_.answer_text(id), "{\"id\":" + std::to_string(id) + "," + c.line_after_id)
          << c.args.dump() << (off_loop ? " off the loop" : "");
    }
  }
}

// An answer in pieces longer than the shell gathers goes out as it is made, from its own task:
// the answers and events written meanwhile come whole, right behind it, and the loop goes on
// taking up calls.
TEST_F(Bridge, ALongAnswerInPiecesLetsTheOthersThrough) {
  const std::string mib(size_t{1} << 20, 'x');
  Json parts = Json::array({"["});
  for (int i = 0; i < 12; ++i) parts.push_back(std::string(i ? "," : "") + "\"" + mib + "\"");
  parts.push_back("]");
  std::string expected = "{\"value\":[";
  for (int i = 0; i < 12; ++i) expected += std::string(i ? "," : "") + "\"" + mib + "\"";
  expected += "],\"ok\":true}";
  for (int round = 0; round < 3; ++round) {
    const int big = next_id_++;
    IncomingCall incoming;
    incoming.command = "test_pieces";
    incoming.body = Json{{"parts", parts}, {"offLoop", true}};
    app_->call(big, std::move(incoming));
    std::vector<int> small;
    for (int i = 0; i < 20; ++i) {
      small.push_back(next_id_++);
      IncomingCall echo;
      echo.command = "echo";
      echo.body = Json{{"value", i}};
      app_->call(small.back(), std::move(echo));
    }
    const std::string line = output_.answer_text(big);
    EXPECT_TRUE(line == "{\"id\":" + std::to_string(big) + "," + expected.substr(1)) << line.size();
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(output_.answer_text(small[i]), "{\"id\":" + std::to_string(small[i]) + ",\"ok\":true,\"value\":" +
                                                    std::to_string(i) + "}");
    }
  }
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

// `levels` arrays inside each other around a 0, parsed from text (nothing recursive builds it).
Json nested(int levels) {
  return Json::parse(std::string(static_cast<std::size_t>(levels), '[') + "0" +
                     std::string(static_cast<std::size_t>(levels), ']'));
}

// Copying or writing such arguments recursed once per level and overflowed the stack; the intake
// refuses them before the permission check and the command, and stays at its bound.
TEST_F(Bridge, ArgumentsNestingTooDeepAreRefusedAtTheIntake) {
  const std::string refused = "arguments of command echo nest deeper than 128 levels";
  struct Case {
    int levels;  // inside the argument object, itself one level
    bool accepted;
  } cases[] = {{0, true}, {127, true}, {128, false}, {100000, false}};
  for (const Case& c : cases) {
    int before = dispatched_.load();
    Json args = Json::object();
    args["value"] = c.levels ? nested(c.levels) : Json(0);
    Json answer = call("echo", std::move(args));
    if (c.accepted) {
      EXPECT_TRUE(answer["ok"].get<bool>()) << c.levels;
      EXPECT_EQ(dispatched_.load(), before + 1);
    } else {
      EXPECT_EQ(answer["error"], refused) << c.levels;
      EXPECT_EQ(dispatched_.load(), before);
    }
  }
  Json deep = Json::object();
  deep["value"] = nested(100000);
  EXPECT_EQ(call("plugin:app|name", std::move(deep), CallOrigin::remote("http://127.0.0.1:1/"))["error"],
            "arguments of command plugin:app|name nest deeper than 128 levels");
}

// Every asynchronous call holds a runtime thread while it runs: the intake lets at most the limit
// of calls be under way; the rest wait their turn in arrival order, synchronous ones included.
TEST_F(Bridge, CallsBeyondTheLimitWaitTheirTurn) {
  app_->set_max_calls_in_flight(2);
  std::vector<int> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(send("hold", {{"value", i}}));
  int echo = send("echo", {{"value", "after"}});
  ASSERT_TRUE(held(2));
  std::this_thread::sleep_for(100ms);  // room for a third call to start, were it let through
  EXPECT_EQ(spawned_.load(), 2);
  EXPECT_TRUE(output_.answer(echo, 0ms).is_null());

  release(1);
  ASSERT_TRUE(held(3));
  app_->set_max_calls_in_flight(3);  // a larger limit lets the next waiting call start at once
  ASSERT_TRUE(held(4));
  release(4);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(output_.answer(ids[static_cast<std::size_t>(i)])["value"], i);
  EXPECT_EQ(output_.answer(echo)["value"], "after");
  {
    std::lock_guard lock(hold_mu_);
    EXPECT_EQ(most_holding_, 3);
    ASSERT_EQ(started_.size(), 5u);
    EXPECT_EQ(std::min(started_[0], started_[1]), 0);  // the first two started together
    EXPECT_EQ(std::vector<int>(started_.begin() + 2, started_.end()), (std::vector<int>{2, 3, 4}));
  }
  // The places are all given back.
  app_->set_max_calls_in_flight(1);
  EXPECT_EQ(call("echo", {{"value", 1}})["value"], 1);
  EXPECT_EQ(app_->max_calls_in_flight(), 1u);
}

// A call that waits for something another call or the user ends gives its place up meanwhile, and
// the controls are never held: neither fills the limit.
TEST_F(Bridge, WaitingCallsAndControlsTakeNoPlaceBehindTheLimit) {
  app_->set_max_calls_in_flight(1);
  std::vector<int> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(send("wait_aside", {{"value", i}}));
  ASSERT_TRUE(held(3));  // each set its place aside, so the next one got in
  EXPECT_EQ(call("echo", {{"value", "between"}})["value"], "between");
  int hold = send("hold", {{"value", 7}});  // takes the one place
  ASSERT_TRUE(held(4));
  int echo = send("echo", {{"value", "held"}});
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(output_.answer(echo, 0ms).is_null());
  {
    std::lock_guard lock(hold_mu_);
    aside_releases_ = 3;  // the waiting calls go on: they take their places back past the limit
    hold_cv_.notify_all();
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(output_.answer(ids[static_cast<std::size_t>(i)])["value"], i);
  EXPECT_TRUE(output_.answer(echo, 0ms).is_null());
  release(1);
  EXPECT_EQ(output_.answer(hold)["value"], 7);
  EXPECT_EQ(output_.answer(echo)["value"], "held");
  EXPECT_EQ(call("echo", {{"value", 1}})["value"], 1);  // every place given back
}

TEST_F(Bridge, ControlsAreNeverHeldBehindTheLimit) {
  app_->set_never_held([](std::string_view command) { return command == "echo_later"; });
  app_->set_max_calls_in_flight(1);
  int hold = send("hold", {{"value", 1}});
  ASSERT_TRUE(held(1));
  int echo = send("echo", {{"value", "held"}});
  EXPECT_EQ(call("echo_later", {{"value", "control"}})["value"], "control");  // past the waiting echo
  EXPECT_TRUE(output_.answer(echo, 0ms).is_null());
  release(1);
  EXPECT_EQ(output_.answer(hold)["value"], 1);
  EXPECT_EQ(output_.answer(echo)["value"], "held");
}

// A control passes the calls waiting for room, but not those on its thing that arrived before it
// (also one that only reads it): they go on with it, first, with those that one of them would
// overtake (a chain through "b"), while the waiting calls on other things stay in line.
TEST_F(Bridge, AControlTakesTheEarlierCallsOnItsThingPastTheLimit) {
  app_->set_never_held([](std::string_view command) { return command == "echo_later"; });
  // The thing is the "on" argument's text ("x" or "x,b": two things); a trailing "?" only reads it.
  app_->set_named_things([](const IncomingCall& call, const AppHandle&) {
    std::map<std::string, bool> things;
    const Json* args = std::get_if<Json>(&call.body);
    if (!args || !args->contains("on")) return things;
    std::string on = (*args)["on"];
    const bool reads = on.ends_with("?");
    if (reads) on.pop_back();
    for (size_t at = 0; at <= on.size();) {
      const size_t comma = std::min(on.find(',', at), on.size());
      things.emplace(on.substr(at, comma - at), reads);
      at = comma + 1;
    }
    return things;
  });
  app_->set_max_calls_in_flight(1);
  int hold = send("hold", {{"value", 1}});
  ASSERT_TRUE(held(1));
  int chained = send("echo", {{"value", "chained"}, {"on", "b"}});
  int first = send("echo", {{"value", "first"}, {"on", "x,b"}});
  int other = send("echo", {{"value", "other"}, {"on", "y"}});
  int reading = send("echo", {{"value", "reading"}, {"on", "x?"}});
  int control = send("echo_later", {{"value", "control"}, {"on", "x"}});
  EXPECT_EQ(output_.answer(control)["value"], "control");
  EXPECT_EQ(output_.answer(first)["value"], "first");
  EXPECT_EQ(output_.answer(chained)["value"], "chained");
  EXPECT_EQ(output_.answer(reading)["value"], "reading");
  const std::vector<std::string> texts = output_.texts();
  auto at = [&](int id) {
    const std::string head = "{\"id\":" + std::to_string(id) + ",";
    return std::find_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(head); }) -
           texts.begin();
  };
  EXPECT_LT(at(chained), at(first));
  EXPECT_LT(at(first), at(reading));
  EXPECT_LT(at(reading), at(control));
  EXPECT_TRUE(output_.answer(other, 0ms).is_null());
  release(1);
  EXPECT_EQ(output_.answer(hold)["value"], 1);
  EXPECT_EQ(output_.answer(other)["value"], "other");
}

// Lines taken up in one go keep the order of their own tasks: the answers of synchronous calls go
// out behind what was queued before them (here the events of emit_three), and a line that is no
// call is answered when it is taken up.
TEST_F(Bridge, AnswersOfLinesTakenUpTogetherKeepTheirPlace) {
  LoopHold hold(*app_);
  const std::string lines[] = {R"({"id":1,"cmd":"echo","args":{"value":0}})", R"({"id":2,"cmd":"emit_three"})",
                               R"({"id":3,"cmd":"echo","args":{"value":1}})", "not json",
                               R"({"id":4,"cmd":"echo","args":{"value":2}})"};
  std::vector<std::string_view> views(std::begin(lines), std::end(lines));
  app_->call_lines(views);
  hold.release();
  ASSERT_EQ(output_.answer(4)["value"], 2);
  std::vector<std::string> texts = output_.texts();
  EXPECT_EQ(texts, (std::vector<std::string>{R"({"error":"invalid input line"})", R"({"id":1,"ok":true,"value":0})",
                                             R"({"event":"progress","payload":0})", R"({"event":"progress","payload":1})",
                                             R"({"event":"progress","payload":2})",
                                             R"({"id":2,"ok":true,"value":"done"})", R"({"id":3,"ok":true,"value":1})",
                                             R"({"id":4,"ok":true,"value":2})"}));
}

// Input lines wait for a busy loop up to the cap; the readers beyond it wait in call_line (their
// input stays in the pipe) and all go on once the loop takes lines up again, none lost.
TEST_F(Bridge, InputLinesBeyondTheCapWaitInTheirReaders) {
  LoopHold hold(*app_);
  constexpr int kPerReader = 400;
  std::atomic<int> fed{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      for (int i = 0; i < kPerReader; ++i) {
        int id = 1000 * (r + 1) + i;
        app_->call_line(R"({"id":)" + std::to_string(id) + R"(,"cmd":"echo","args":{"value":)" +
                        std::to_string(id) + "}}");
        ++fed;
      }
    });
  }
  auto wait_fed = [&](int count) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (fed >= count) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  EXPECT_TRUE(wait_fed(HeadlessShell::kMaxQueuedLines));
  std::this_thread::sleep_for(50ms);  // room for a line past the cap, were it let through
  EXPECT_EQ(fed.load(), HeadlessShell::kMaxQueuedLines);
  hold.release();
  bool all_fed = wait_fed(2 * kPerReader);
  if (!all_fed) app_->exit(0);  // frees a stuck reader
  for (auto& t : readers) t.join();
  ASSERT_TRUE(all_fed);
  for (int r = 0; r < 2; ++r) {
    for (int i = 0; i < kPerReader; ++i) {
      int id = 1000 * (r + 1) + i;
      ASSERT_EQ(output_.answer(id)["value"], id);
    }
  }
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

TEST_F(Bridge, EventsOfATaskComeBeforeItsAnswerInOrder) {
  for (int round = 0; round < 5; ++round) {
    const size_t before = output_.lines().size();
    call("emit_later");
    const auto lines = output_.lines();
    ASSERT_EQ(lines.size(), before + 201);
    for (size_t i = 0; i < 200; ++i) {
      ASSERT_EQ(lines[before + i]["event"], "step") << i;
      ASSERT_EQ(lines[before + i]["payload"], i) << i;
    }
    EXPECT_EQ(lines.back()["value"], "done");
  }
}

TEST_F(Bridge, EventLinesRenderTheirStringsAsTheFreeFormValueDoes) {
  const std::string label = "w\"\\\n\x01\x7f é 🙂";
  const Json payload = {{"text", "tab\there \xff"}, {"n", 1.5}};
  ASSERT_TRUE(app_->emit_to(label, "page/tick:1", payload).ok());
  ASSERT_TRUE(app_->emit_to("bad \xff", "page/tick:2", WrittenJson(R"({"z":1,"a":2})")).ok());
  call("echo", {{"value", 0}});
  auto dump = [](const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); };
  const auto texts = output_.texts();
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts[texts.size() - 3],
            dump(Json{{"event", "page/tick:1"}, {"payload", payload}, {"window", label}}));
  EXPECT_EQ(texts[texts.size() - 2], R"({"event":"page/tick:2","payload":{"z":1,"a":2},"window":)" +
                                         dump(Json("bad \xff")) + "}");
}

TEST_F(Bridge, EventNamesAreChecked) {
  // Letters and digits of any script pass, with '-', '/', ':' and '_'.
  for (const char* good : {"onUploadProgress_\u03a9-/:_9", "\u00fcn\u00ef", "\u0438\u043c\u044f", "\u540d\u524d",
                           "\u0663\u0664", "\u2163x", "\U0001d400"}) {
    EXPECT_TRUE(app_->emit(good, 1).ok()) << good;
    EXPECT_EQ(call("plugin:event|listen", {{"event", good}, {"handler", 1}})["ok"], true) << good;
  }
  // Spaces, punctuation and symbols of any script, and bytes that are not UTF-8, do not.
  for (const char* bad : {"", "a b", "dot.name", "a\u00b7b", "a\u2014b", "a\u00a0b", "\U0001f642", "a\xff-b",
                          "a\xce"}) {
    auto s = app_->emit(bad, 1);
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_EQ(s.error().message, "only alphanumeric, '-', '/', ':', '_' permitted for event names");
    EXPECT_EQ(call("plugin:event|listen", {{"event", bad}, {"handler", 1}})["error"],
              "only alphanumeric, '-', '/', ':', '_' permitted for event names")
        << bad;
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

// The exit command ends the loop once the calls sent before it are answered: two calls still
// under way are answered when they end, then the loop ends with the exit's code; a call sent
// after the exit is refused and never reaches the dispatcher.
TEST_F(Bridge, ProcessExitAnswersTheCallsSentBeforeIt) {
  const int first = send("hold", {{"value", 1}});
  const int second = send("hold", {{"value", 2}});
  ASSERT_TRUE(held(2));
  const int exit_call = send("plugin:process|exit", {{"code", 4}});
  const int dispatched = dispatched_.load();
  EXPECT_EQ(call("echo", {{"value", 9}})["error"], "the program is ending");
  EXPECT_EQ(dispatched_.load(), dispatched);
  release(2);
  loop_.join();
  EXPECT_EQ(exit_code_, 4);
  EXPECT_EQ(output_.answer(first, 1s)["value"], 1);
  EXPECT_EQ(output_.answer(second, 1s)["value"], 2);
  EXPECT_EQ(output_.answer(exit_call, 1s)["ok"], true);
  loop_ = std::thread([] {});
}

// Start-up that the setup hook leaves running: a call it lets through is answered at once while no
// call is held; any other call, and every call behind a held one, waits for the start-up's end.
// Then the held calls are passed on in arrival order, or, when it failed, refused with the failure
// and the loop ends with exit code 1.
TEST(HeldCalls, CallsWaitForTheStartUpThatTheSetupLeftRunning) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the start-up fails" : "the start-up succeeds");
    qel::testing::HeadlessOutput output;
    auto app = HeadlessShell::create(build_application_context(ui::interface_assets()).value(), output.sink());
    app->set_setup([](Shell& s) {
      s.hold_calls([](std::string_view command) { return command == "early"; });
      return Ok();
    });
    std::atomic<int> dispatched{0};
    app->set_dispatcher([&](Invocation& inv) {
      ++dispatched;
      inv.reply.resolve(Json(inv.command));
      return true;
    });
    int code = -1;
    std::thread loop([&] { code = app->run(); });
    auto send = [&](int id, const char* command) {
      IncomingCall c;
      c.command = command;
      app->call(id, std::move(c));
    };
    // What the loop had taken up before a task posted now is done once that task has run.
    auto loop_caught_up = [&] {
      auto done = std::make_shared<std::promise<void>>();
      auto ran = done->get_future();
      app->post([done] { done->set_value(); });
      return ran.wait_for(10s) == std::future_status::ready;
    };

    send(1, "early");
    EXPECT_EQ(output.answer(1), (Json{{"id", 1}, {"ok", true}, {"value", "early"}}));
    send(2, "late");
    send(3, "early");
    ASSERT_TRUE(loop_caught_up());
    EXPECT_EQ(dispatched.load(), 1);
    EXPECT_TRUE(app->holding_calls());

    app->setup_finished(fails ? Status(Err("the dashboard did not start")) : Ok());
    const Json failure = Json("setup failed: the dashboard did not start");
    EXPECT_EQ(output.answer(2), fails ? (Json{{"id", 2}, {"ok", false}, {"error", failure}})
                                      : (Json{{"id", 2}, {"ok", true}, {"value", "late"}}));
    EXPECT_EQ(output.answer(3), fails ? (Json{{"id", 3}, {"ok", false}, {"error", failure}})
                                      : (Json{{"id", 3}, {"ok", true}, {"value", "early"}}));
    std::vector<Json> ids;
    for (const Json& line : output.lines()) ids.push_back(line["id"]);
    EXPECT_EQ(ids, (std::vector<Json>{1, 2, 3}));
    if (fails) {
      loop.join();
      EXPECT_EQ(code, 1);
      EXPECT_EQ(dispatched.load(), 1);
      continue;
    }
    EXPECT_FALSE(app->holding_calls());
    send(4, "late");
    EXPECT_EQ(output.answer(4)["value"], "late");
    app->exit(0);
    loop.join();
    EXPECT_EQ(code, 0);
  }
}

// A call that ran early and is still under way when the start-up fails is answered with the
// failure, like the held ones; its own answer, coming later, goes nowhere.
TEST(HeldCalls, AnEarlyCallStillRunningIsAnsweredWithTheFailure) {
  qel::testing::HeadlessOutput output;
  auto app = HeadlessShell::create(build_application_context(ui::interface_assets()).value(), output.sink());
  app->set_setup([](Shell& s) {
    s.hold_calls([](std::string_view command) { return command == "early"; });
    return Ok();
  });
  std::promise<CallContext> running;
  app->set_dispatcher([&](Invocation& inv) {
    running.set_value(std::move(inv.reply));  // answered later
    return true;
  });
  int code = -1;
  std::thread loop([&] { code = app->run(); });
  IncomingCall early;
  early.command = "early";
  app->call(1, std::move(early));
  auto ran = running.get_future();
  ASSERT_EQ(ran.wait_for(10s), std::future_status::ready);
  CallContext reply = ran.get();
  IncomingCall late;
  late.command = "late";
  app->call(2, std::move(late));
  app->setup_finished(Status(Err("the dashboard did not start")));
  const Json failure = Json("setup failed: the dashboard did not start");
  EXPECT_EQ(output.answer(1), (Json{{"id", 1}, {"ok", false}, {"error", failure}}));
  EXPECT_EQ(output.answer(2), (Json{{"id", 2}, {"ok", false}, {"error", failure}}));
  reply.resolve(Json("too late"));
  loop.join();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(output.lines().size(), 2u);
}

// The member names of the object at `pointer` in JSON text, in the order the text has them.
std::vector<std::string> keys_in_text_order(const std::string& text, const std::string& pointer) {
  auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
  std::vector<std::string> keys;
  if (parsed.is_discarded()) return keys;
  for (const auto& item : parsed.at(nlohmann::ordered_json::json_pointer(pointer)).items()) keys.push_back(item.key());
  return keys;
}

// Runs the headless program on `input` (its application-data folder inside `dir`) and answers its
// output lines that are JSON; `status` gets the exit status.
std::vector<std::string> run_headless(const std::filesystem::path& dir, const std::string& input, int* status) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "in", std::ios::binary) << input;
  std::string command = "QEL_APP_DATA_DIR='" + (dir / "data").string() + "' '" QEL_HEADLESS_PATH "' < '" +
                        (dir / "in").string() + "' > '" + (dir / "out").string() + "' 2> '" +
                        (dir / "err").string() + "'";
  *status = std::system(command.c_str());
  std::ifstream out(dir / "out");
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) {
    if (!line.empty() && line[0] == '{') lines.push_back(line);
  }
  return lines;
}

std::string nested_text(std::size_t levels, std::string_view inside = "0") {
  return std::string(levels, '[') + std::string(inside) + std::string(levels, ']');
}

// The program itself, headless, driven through standard input and output.
TEST(HeadlessProgram, AnswersCallsAndEventsAsJsonLines) {
  auto dir = std::filesystem::temp_directory_path() / ("qel-headless-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "data");
  std::ofstream(dir / "data" / "m.gguf") << "GGUF";
  int status = -1;
  std::vector<std::string> texts = run_headless(dir, R"({"id":1,"cmd":"plugin:app|name"}
{"id":2,"cmd":"plugin:event|emit","args":{"event":"step","payload":1}}
{"id":3,"cmd":"plugin:event|emit","args":{"event":"step","payload":2}}
{"id":4,"cmd":"plugin:app|name","origin":"http://127.0.0.1:5555/frame.html"}
{"id":5,"cmd":"get_setting"}
not json
{"id":6,"cmd":"get_system_info"}
{"id":7,"cmd":"prepare_local_gguf_model","args":{"filePath":")" +
                                   (dir / "data" / "m.gguf").string() + R"(","moveToModelsFolder":false}}
{"id":8,"cmd":"get_thread_list"}
)", &status);
  std::filesystem::remove_all(dir);
  ASSERT_EQ(status, 0);
  std::vector<Json> lines;
  std::map<int, std::string> answer_texts;
  for (const std::string& line : texts) {
    lines.push_back(Json::parse(line));
    if (lines.back().contains("id")) answer_texts[lines.back()["id"].get<int>()] = line;
  }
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
  // The thread list goes out as it is read, "ok" last.
  EXPECT_EQ(answer_texts[8], R"({"id":8,"value":[],"ok":true})");
}

// Each malformed line or member is that call's error, never the end of the program: a window
// label of the wrong type used to abort it with every call queued ahead unanswered, and deep
// nesting in `args`, `id` or the log's metadata overflowed the stack.
TEST(HeadlessProgram, MalformedCallsAreTheirOwnErrors) {
  auto dir = std::filesystem::temp_directory_path() / ("qel-headless-bad-" + std::to_string(getpid()));
  std::string input;
  for (int id = 1; id <= 200; ++id) input += R"({"id":)" + std::to_string(id) + R"(,"cmd":"get_model_unload_time"})" "\n";
  struct Case {
    std::string line;
    std::string answer;  // the line answering it (exactly)
  } cases[] = {
      {R"({"id":1000,"cmd":"is_debug_mode","window":5})",
       R"({"id":1000,"ok":false,"error":"invalid input line: `window` is not a string"})"},
      {R"({"id":1001,"cmd":"is_debug_mode"})", R"({"id":1001,"ok":true,"value":false})"},
      {R"({"id":1002,"cmd":"is_debug_mode","origin":5})",
       R"({"id":1002,"ok":false,"error":"Command is_debug_mode not allowed by ACL"})"},
      {R"({"id":1003,"cmd":"is_debug_mode","origin":null})",
       R"({"id":1003,"ok":false,"error":"Command is_debug_mode not allowed by ACL"})"},
      {R"({"id":"a","cmd":5})", R"({"id":"a","ok":false,"error":"invalid input line: `cmd` is not a command name"})"},
      {R"({"id":[1,{"k":null}],"args":{}})",
       R"({"id":[1,{"k":null}],"ok":false,"error":"invalid input line: `cmd` is not a command name"})"},
      {R"({"id":1004,"cmd":"is_debug_mode","args":[1]})",
       R"({"id":1004,"ok":false,"error":"invalid input line: `args` is not an object"})"},
      {R"({"id":1005,"cmd":"is_debug_mode","args":{)", R"({"id":1005,"ok":false,"error":"invalid input line"})"},
      {R"({"id":1006,"cmd":"is_debug_mode","args":{"a":)" + nested_text(200000) + "}}",
       R"({"id":1006,"ok":false,"error":"arguments of command is_debug_mode nest deeper than 128 levels"})"},
      {R"({"id":1007,"cmd":"add_log","args":{"message":"deep","metadata":{"m":)" + nested_text(50000) + "}}}",
       R"({"id":1007,"ok":false,"error":"arguments of command add_log nest deeper than 128 levels"})"},
      {R"({"id":1008,"cmd":"add_log","args":{"message":"kept","metadata":{"m":)" + nested_text(126) + "}}}",
       R"({"id":1008,"ok":true,"value":null})"},
      {R"({"id":)" + nested_text(127) + R"(,"cmd":"is_debug_mode"})",
       R"({"id":)" + nested_text(127) + R"(,"ok":true,"value":false})"},
      {R"({"id":)" + nested_text(200000) + R"(,"cmd":"is_debug_mode"})",
       R"({"error":"invalid input line: `id` nests deeper than 128 levels"})"},
      {"not json", R"({"error":"invalid input line"})"},
      {"[1,2]", R"({"error":"invalid input line"})"},
  };
  for (const Case& c : cases) input += c.line + "\n";
  input += R"({"id":2000,"cmd":"get_logs"})" "\n";
  int status = -1;
  std::vector<std::string> lines = run_headless(dir, input, &status);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0);
  std::map<std::string, long> expected, seen;
  for (int id = 1; id <= 200; ++id) ++expected[R"({"id":)" + std::to_string(id) + R"(,"ok":true,"value":3600})"];
  for (const Case& c : cases) ++expected[c.answer];
  for (const std::string& line : lines) {
    if (expected.count(line)) ++seen[line];
  }
  for (const auto& [answer, count] : expected) EXPECT_EQ(seen[answer], count) << answer.substr(0, 200);
  std::string logs;
  for (const std::string& line : lines) {
    Json parsed = Json::parse(line, nullptr, false);
    if (parsed.is_object() && parsed.value("id", Json()) == 2000) logs = parsed["value"].get<std::string>();
  }
  EXPECT_NE(logs.find("] kept\n  Metadata: {\"m\":" + nested_text(126)), std::string::npos) << logs.substr(0, 300);
  EXPECT_EQ(logs.find("] deep"), std::string::npos);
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
