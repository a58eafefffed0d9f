#include "src/model_engine/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "platform/runtime/runtime.h"
#include "src/model_engine/tests/scripted_backend.h"

namespace qel::model_engine {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::ScriptedBackend;

EngineTimings fast() { return {.after_register = 1ms, .before_load = 1ms, .replaced_check = 20ms}; }

std::vector<std::string> drain(rt::BroadcastReceiver<ModelStatusEvent>& rx) {
  std::vector<std::string> out;
  while (auto e = rx.try_recv()) out.push_back(e->model_id + " " + app::model_engine::debug_form(e->status));
  return out;
}

TEST(ModelEngine, UnknownIdsAndEventsWithoutEntry) {
  ModelEngine engine(fast());
  EXPECT_EQ(engine.get_model("x").error().message, "No model registered for id x");
  EXPECT_EQ(engine.model_settings("x").error().message, "No model registered for id x");
  EXPECT_EQ(engine.model_status("x").error().message, "No model registered for id x");
  EXPECT_EQ(engine.unload_model("x").error().message, "No model registered for id x");
  EXPECT_FALSE(engine.is_model_loaded("x"));
  EXPECT_TRUE(engine.model_statuses().empty());
  engine.set_model_status("x", Loaded{});  // nobody listens: dropped
  auto rx = engine.subscribe_status();
  engine.set_model_status("x", Loaded{});
  EXPECT_EQ(drain(rx), std::vector<std::string>{"x Loaded"});
  EXPECT_TRUE(engine.model_statuses().empty());
  EXPECT_EQ(wait_for_model_ready(engine, "x", std::nullopt).error().message, "No model registered for id x");
  EXPECT_TRUE(drain(rx).empty());
}

// A reply asked for while its model is being chosen waits for that choice: it gets the backend the
// choice registers, or the missing model once the choice ends without one; a reply that gives up
// stops waiting; with no choice under way it answers at once.
TEST(ModelEngine, AReplyWaitsForTheChoiceOfItsModelUnderWay) {
  ModelEngine engine(fast());
  EXPECT_EQ(engine.get_model_once_chosen("m", {}).error().message, "No model registered for id m");
  auto backend = std::make_shared<ScriptedBackend>();
  {
    auto choosing = engine.choosing("m");
    std::optional<Result<std::shared_ptr<const QelLlm>>> got;
    std::thread reply([&] { got.emplace(engine.get_model_once_chosen("m", {})); });
    std::this_thread::sleep_for(30ms);
    engine.register_model("m", std::nullopt, backend);
    reply.join();
    ASSERT_TRUE(got && got->ok());
    EXPECT_EQ(got->value().get(), backend.get());
  }
  {
    std::optional<ModelEngine::Choosing> choosing;
    choosing.emplace(&engine, "n");
    std::atomic<bool> answered{false};
    std::optional<std::string> failed;
    std::thread reply([&] {
      failed = engine.get_model_once_chosen("n", {}).error().message;
      answered = true;
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(answered.load());
    choosing.reset();  // the choice fails: nothing registered
    reply.join();
    EXPECT_EQ(failed, "No model registered for id n");
  }
  auto choosing = engine.choosing("p");
  std::atomic<bool> stop{false};
  std::thread reply([&] { (void)engine.get_model_once_chosen("p", [&] { return stop.load(); }); });
  stop = true;
  reply.join();
}

TEST(ModelEngine, RegisteringAgainUnloadsALoadedBackendOnce) {
  ModelEngine engine(fast());
  auto rx = engine.subscribe_status();
  auto first = std::make_shared<ScriptedBackend>();
  engine.register_model("m", json::Value{{"a", 1}}, first);
  EXPECT_EQ(*engine.model_settings("m"), (json::Value{{"a", 1}}));
  first->loaded = true;
  auto second = std::make_shared<ScriptedBackend>();
  engine.register_model("m", std::nullopt, second);
  EXPECT_EQ(first->unloads, 1);
  EXPECT_EQ(*engine.get_model("m"), second);
  EXPECT_EQ(*engine.model_settings("m"), json::Value::object());
  engine.register_model("m", std::nullopt, std::make_shared<ScriptedBackend>());
  EXPECT_EQ(second->unloads, 0);  // was not loaded
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"m Unloaded", "m Unloaded", "m Unloaded"}));
}

TEST(ModelEngine, OwnLoadAnnouncesLoadingThenLoaded) {
  ModelEngine engine(fast());
  auto backend = std::make_shared<ScriptedBackend>();
  engine.register_model("m", std::nullopt, backend);
  auto rx = engine.subscribe_status();
  auto watch = engine.entry("m")->status->subscribe();
  ASSERT_TRUE(wait_for_model_ready(engine, "m", std::nullopt));
  EXPECT_EQ(backend->loads, 1);
  EXPECT_TRUE(engine.is_model_loaded("m"));
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"m Loading { status_pct: 0 }", "m Loaded"}));
  // A status equal to the held one reaches the channel but not the holder's watchers.
  engine.set_model_status("m", Loaded{});
  EXPECT_EQ(drain(rx), std::vector<std::string>{"m Loaded"});
  std::vector<LoadingStatus> heard;
  while (auto s = watch.try_recv()) heard.push_back(*s);
  EXPECT_EQ(heard, (std::vector<LoadingStatus>{Loading{0}, Loaded{}}));
  // unload_model keeps the entry.
  ASSERT_TRUE(engine.unload_model("m"));
  EXPECT_EQ(backend->unloads, 1);
  EXPECT_EQ(*engine.model_status("m"), LoadingStatus(Unloaded{}));
}

TEST(ModelEngine, FailedLoadShowsTheSummaryAndReturnsTheFullError) {
  ModelEngine engine(fast());
  auto backend = std::make_shared<ScriptedBackend>();
  backend->on_load = [] { return Status(Err("\n  \n  first line  \nsecond line")); };
  engine.register_model("m", std::nullopt, backend);
  auto rx = engine.subscribe_status();
  EXPECT_EQ(wait_for_model_ready(engine, "m", std::nullopt).error().message, "\n  \n  first line  \nsecond line");
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"m Loading { status_pct: 0 }", "m Failed { message: \"first line\" }"}));
  // A failed model is loaded again by the next caller.
  backend->on_load = [] { return Status{}; };
  EXPECT_TRUE(wait_for_model_ready(engine, "m", std::nullopt));
  EXPECT_EQ(backend->loads, 2);
}

TEST(ModelEngine, FollowersWaitForTheRunningLoad) {
  ModelEngine engine(fast());
  auto backend = std::make_shared<ScriptedBackend>();
  Gate gate;
  backend->on_load = [&] {
    gate.wait();
    return Status{};
  };
  engine.register_model("m", std::nullopt, backend);
  auto loader = rt::spawn([&] { return wait_for_model_ready(engine, "m", std::nullopt); });
  while (!std::holds_alternative<Loading>(*engine.model_status("m"))) std::this_thread::sleep_for(1ms);
  auto f1 = rt::spawn([&] { return wait_for_model_ready(engine, "m", std::nullopt); });
  auto f2 = rt::spawn([&] { return wait_for_model_ready(engine, "m", std::nullopt); });
  std::this_thread::sleep_for(20ms);
  engine.set_model_status("m", Loading{10});
  engine.set_model_status("m", Loading{50});
  gate.open();
  EXPECT_TRUE(loader.join());
  EXPECT_TRUE(f1.join());
  EXPECT_TRUE(f2.join());
  EXPECT_EQ(backend->loads, 1);
}

TEST(ModelEngine, FollowerOutcomes) {
  struct Case {
    LoadingStatus end;
    std::string error;
  };
  for (const Case& c : {Case{Failed{"boom"}, "Model m failed to load: boom"},
                        Case{Unloaded{}, "Model m finished loading as unloaded"}}) {
    ModelEngine engine(fast());
    engine.register_model("m", std::nullopt, std::make_shared<ScriptedBackend>());
    engine.set_model_status("m", Loading{0});
    auto follower = rt::spawn([&] { return wait_for_model_ready(engine, "m", std::nullopt); });
    std::this_thread::sleep_for(20ms);
    engine.set_model_status("m", c.end);
    auto r = follower.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

// An unload ends the loads that took the model's token so far, the follower's own among them: the
// follower still answers with what the followed load came to.
TEST(ModelEngine, AFollowerOfALoadThatAnUnloadEndsHearsItFinishedAsUnloaded) {
  ModelEngine engine(fast());
  engine.register_model("m", std::nullopt, std::make_shared<ScriptedBackend>());
  engine.set_model_status("m", Loading{0});
  auto follower = rt::spawn([&] { return wait_for_model_ready(engine, "m", std::nullopt); });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(engine.unload_model("m"));
  auto r = follower.join(rt::Deadline::after(5s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Model m finished loading as unloaded");
}

TEST(ModelEngine, FollowerOfAReplacedEntryStopsWaiting) {
  ModelEngine engine(fast());
  engine.register_model("m", std::nullopt, std::make_shared<ScriptedBackend>());
  engine.set_model_status("m", Loading{0});
  auto follower = rt::spawn([&] { return wait_for_model_ready(engine, "m", std::nullopt); });
  std::this_thread::sleep_for(20ms);
  engine.register_model("m", std::nullopt, std::make_shared<ScriptedBackend>());
  auto r = follower.join(rt::Deadline::after(5s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Model m was registered again while it was loading");
}

TEST(ModelEngine, ALoadOfAReplacedBackendDoesNotMarkTheNewOneLoaded) {
  ModelEngine engine(fast());
  auto old_backend = std::make_shared<ScriptedBackend>();
  Gate gate;
  old_backend->on_load = [&] {
    gate.wait();
    return Status{};
  };
  engine.register_model("m", std::nullopt, old_backend);
  auto loader = rt::spawn([&] { return wait_for_model_ready(engine, "m", std::nullopt); });
  while (old_backend->loads == 0) std::this_thread::sleep_for(1ms);
  engine.register_model("m", std::nullopt, std::make_shared<ScriptedBackend>());
  gate.open();
  EXPECT_TRUE(loader.join());
  EXPECT_EQ(*engine.model_status("m"), LoadingStatus(Unloaded{}));
}

TEST(ModelEngine, ConcurrentCallersOnAnUnloadedModelLoadOnce) {
  ModelEngine engine(fast());
  auto backend = std::make_shared<ScriptedBackend>();
  backend->on_load = [] {
    std::this_thread::sleep_for(30ms);
    return Status{};
  };
  engine.register_model("m", std::nullopt, backend);
  std::vector<rt::JoinHandle<void>> tasks;
  for (int i = 0; i < 4; ++i) tasks.push_back(rt::spawn([&] { return wait_for_model_ready(engine, "m", std::nullopt); }));
  for (auto& t : tasks) EXPECT_TRUE(t.join());
  EXPECT_EQ(backend->loads, 1);
}

// Calls on one model in arrival order: `first`, then `waiter` (an unload or another choice), whose
// arrival ends the loads before it. Whether the first call began before the waiter arrived or only
// after, its load ends without reaching the backend; once the waiter begins, loads run again.
TEST(ModelEngine, AWaitingCallEndsTheLoadsBeforeItAlsoWhenTheyHaveNotBegun) {
  for (bool began_first : {true, false}) {
    SCOPED_TRACE(began_first);
    ModelEngine engine(fast());
    auto backend = std::make_shared<ScriptedBackend>();
    engine.register_model("m", std::nullopt, backend);
    const int first = 0, waiter = 0;
    rt::CancellationToken ended;
    if (began_first) ended = engine.begin_call("m", &first);
    engine.end_loads_before("m", &waiter);
    if (!began_first) ended = engine.begin_call("m", &first);
    EXPECT_TRUE(ended.is_cancelled());
    Status loaded = wait_for_model_ready(engine, "m", std::nullopt, ended);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, kLoadCancelled);
    EXPECT_EQ(loaded.error().message, "The load of model m was cancelled before it finished");
    EXPECT_EQ(backend->loads, 0);
    // A load no call on the model asked for (a chat's) starts ended too while the waiter waits.
    EXPECT_EQ(wait_for_model_ready(engine, "m", std::nullopt).error().kind, kLoadCancelled);

    const rt::CancellationToken own = engine.begin_call("m", &waiter);
    EXPECT_FALSE(own.is_cancelled());
    EXPECT_TRUE(wait_for_model_ready(engine, "m", std::nullopt, own));
    EXPECT_EQ(backend->loads, 1);
    // An unload ends what took the token so far; what comes after takes a new one.
    ASSERT_TRUE(engine.unload_model("m"));
    EXPECT_TRUE(own.is_cancelled());
    EXPECT_FALSE(engine.load_token("m").is_cancelled());
  }
}

// Calls on one model in arrival order: `first`, a read of what its load leaves (attributes), then
// `waiter`. The waiter ends no load before the read: the first call's load runs whole, whether it
// began before the others arrived or only after; once the read has begun, the waiter's arrival ends
// the loads taken since, and loads asked meanwhile start ended until the waiter begins.
TEST(ModelEngine, AWaitingCallEndsNoLoadBeforeAWaitingRead) {
  for (bool began_first : {true, false}) {
    SCOPED_TRACE(began_first);
    ModelEngine engine(fast());
    auto backend = std::make_shared<ScriptedBackend>();
    engine.register_model("m", std::nullopt, backend);
    const int first = 0, read = 0, waiter = 0;
    rt::CancellationToken ended;
    if (began_first) ended = engine.begin_call("m", &first);
    engine.read_waits("m", &read);
    engine.end_loads_before("m", &waiter);
    if (!began_first) ended = engine.begin_call("m", &first);
    EXPECT_FALSE(ended.is_cancelled());
    EXPECT_TRUE(wait_for_model_ready(engine, "m", std::nullopt, ended));
    EXPECT_EQ(backend->loads, 1);
    ASSERT_TRUE(engine.unload_model("m"));

    const rt::CancellationToken after_first = engine.load_token("m");
    EXPECT_FALSE(after_first.is_cancelled());
    engine.begin_read("m", &read);
    EXPECT_TRUE(after_first.is_cancelled());
    EXPECT_TRUE(engine.load_token("m").is_cancelled());
    EXPECT_FALSE(engine.begin_call("m", &waiter).is_cancelled());
  }
}

TEST(SummarizeBackendError, FirstNonBlankLineCutAt320Characters) {
  const std::string e320(320, 'e');
  std::string u400;
  for (int i = 0; i < 400; ++i) u400 += "é";
  std::string u320;
  for (int i = 0; i < 320; ++i) u320 += "é";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\n  \n", "The model backend did not start."},
      {"", "The model backend did not start."},
      {"   \n  boom  \nmore", "boom"},
      {"\r\nfirst\r\nsecond", "first"},
      {e320, e320},
      {e320 + "x", e320 + "..."},
      {u400, u320 + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(summarize_backend_error(Error(c.in)), c.out) << c.in;
}

}  // namespace
}  // namespace qel::model_engine
