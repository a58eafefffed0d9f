// The model engine's commands through the headless shell: unloading, capability words and the
// onModelStatus flow.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "platform/runtime/task.h"
#include "platform/shell/context.h"
#include "platform/shell/headless_shell.h"
#include "platform/shell/ui_assets.h"
#include "src/commands/init_model_status.h"
#include "src/dispatcher.h"
#include "src/model_engine/tests/scripted_backend.h"
#include "src/state_types.h"
#include "testing/headless_output.h"

namespace qel::app {
namespace {

using namespace std::chrono_literals;

using qel::model_engine::testing::ScriptedBackend;
using shell::Json;

class ModelEngineCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_shared<ModelEngineState>();
    app_ = shell::HeadlessShell::create(shell::build_application_context(ui::interface_assets()).value(),
                                        output_.sink());
    app_->set_spawner([](std::function<void()> task) { (void)rt::spawn(std::move(task)); });
    app_->set_dispatcher(&dispatch);
    app_->manage(engine_);
    loop_ = std::thread([this] { app_->run(); });
  }
  void TearDown() override {
    app_->exit(0);
    loop_.join();
  }
  Json call(std::string_view cmd, Json args = Json::object()) {
    int id = next_id_++;
    shell::IncomingCall c;
    c.command = cmd;
    c.body = std::move(args);
    app_->call(id, std::move(c));
    Json line = output_.answer(id);
    return line.value("ok", false) ? line["value"] : Json{{"rejected", line["error"]}};
  }
  // Waits until `count` onModelStatus events have been written.
  std::vector<Json> statuses(size_t count) {
    for (int i = 0; i < 500 && output_.events("onModelStatus").size() < count; ++i) std::this_thread::sleep_for(2ms);
    return output_.events("onModelStatus");
  }
  std::shared_ptr<ScriptedBackend> add_model(const std::string& id) {
    auto backend = std::make_shared<ScriptedBackend>();
    engine_->register_model(id, std::nullopt, backend);
    return backend;
  }

  qel::testing::HeadlessOutput output_;
  std::shared_ptr<ModelEngineState> engine_;
  std::shared_ptr<shell::HeadlessShell> app_;
  std::thread loop_;
  int next_id_ = 1;
};

TEST_F(ModelEngineCommands, UnloadKeepsTheModelRegistered) {
  auto backend = add_model("m");
  ASSERT_TRUE(backend->load(std::nullopt));
  engine_->set_model_status("m", model_engine::Loaded{});
  EXPECT_EQ(call("unload_model_command", {{"modelId", "m"}}), (Json{{"status", "done"}}));
  EXPECT_EQ(backend->unloads.load(), 1);
  EXPECT_FALSE(engine_->is_model_loaded("m"));
  EXPECT_TRUE(engine_->get_model("m").ok());
  EXPECT_EQ(call("unload_model_command", {{"modelId", "M"}}),
            (Json{{"rejected", {{"error", "cant_unload_llm"}, {"message", "No model registered for id M"}}}}));
}

TEST_F(ModelEngineCommands, AttributesAreWordsInTheBackendsOrder) {
  add_model("plain");
  add_model("rich")->attribute_list = {model_engine::LlmAttribute::Vision, model_engine::LlmAttribute::ToolCalling,
                                       model_engine::LlmAttribute::SwitchableThinking};
  EXPECT_EQ(call("get_llm_attributes", {{"modelId", "plain"}}), Json::array());
  EXPECT_EQ(call("get_llm_attributes", {{"modelId", "rich"}}), (Json{"vision", "toolCalling", "switchableThinking"}));
  EXPECT_EQ(call("get_llm_attributes", {{"modelId", "x"}}),
            (Json{{"rejected", {{"error", "cant_get_llm"}, {"message", "No model registered for id x"}}}}));
}

TEST_F(ModelEngineCommands, StatusesReachTheInterfaceOncePerForwarder) {
  add_model("a");
  engine_->set_model_status("a", model_engine::Failed{"no file"});
  add_model("b");
  EXPECT_EQ(call("init_model_status"), (Json{{"status", "inited"}}));
  auto initial = statuses(2);
  ASSERT_EQ(initial.size(), 2u);
  std::set<Json> seen(initial.begin(), initial.end());
  EXPECT_EQ(seen, (std::set<Json>{{{"modelId", "a"}, {"status", "failed"}, {"message", "no file"}},
                                  {{"modelId", "b"}, {"status", "unloaded"}}}));

  // A second call: every later status arrives twice.
  EXPECT_EQ(call("init_model_status"), (Json{{"status", "inited"}}));
  ASSERT_EQ(statuses(4).size(), 4u);
  engine_->set_model_status("b", model_engine::Loading{40});
  auto all = statuses(6);
  ASSERT_EQ(all.size(), 6u);
  Json loading = {{"modelId", "b"}, {"status", "loading"}, {"pct", 40}};
  EXPECT_EQ(all[4], loading);
  EXPECT_EQ(all[5], loading);
}

TEST_F(ModelEngineCommands, ForwarderStopsWhenItFallsBehind) {
  rt::BroadcastReceiver<model_engine::ModelStatusEvent> receiver = engine_->subscribe_status();
  for (int i = 0; i <= 64; ++i) engine_->set_model_status("m", model_engine::Loading{static_cast<uint8_t>(i)});
  commands::forward_model_status(std::move(receiver), app_, "main");  // returns on the lag
  engine_->set_model_status("m", model_engine::Loaded{});
  EXPECT_TRUE(output_.events("onModelStatus").empty());
}

}  // namespace
}  // namespace qel::app
