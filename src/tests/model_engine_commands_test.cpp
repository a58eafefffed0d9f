// The model engine's commands through the headless shell: unloading, capability words, the
// onModelStatus flow and choosing a model with set_model_command.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "platform/runtime/task.h"
#include "platform/shell/context.h"
#include "platform/shell/headless_shell.h"
#include "platform/shell/ui_assets.h"
#include "src/commands/init_model_status.h"
#include "src/commands/set_model_command.h"
#include "src/commands/settings_records.h"
#include "src/db/main_database.h"
#include "src/dispatcher.h"
#include "src/model_engine/tests/scripted_backend.h"
#include "src/db/database_state.h"
#include "src/model_engine/engine_state.h"
#include "testing/headless_output.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using qel::model_engine::testing::ScriptedBackend;
using shell::Json;

// Drives commands by name, the way the interface would: the shell runs on its own thread, `call`
// hands it a command and waits for the answer, and the events it writes collect in `output_`. The
// tests hold the same `ModelEngineState` that the shell manages, so they can prepare models and
// statuses directly and then check what a command made of them.
class ModelEngineCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_shared<ModelEngineState>();
    app_ = shell::HeadlessShell::create(shell::build_application_context(ui::interface_assets()).value(),
                                        output_.sink());
    app_->set_spawner([](std::function<void()> task) { (void)rt::spawn(std::move(task)); });
    app_->set_dispatcher(&dispatch);
    app_->manage(engine_);
    // Started once the spawner, dispatcher and engine are in place, because commands are served
    // from this thread on. A subclass that manages more state after this must do so before its
    // first call.
    loop_ = std::thread([this] { app_->run(); });
  }
  void TearDown() override {
    // `exit` lets `run` return so that the join can end. Destroying a thread that is still
    // joinable would terminate the test process.
    app_->exit(0);
    loop_.join();
  }
  // Turns both outcomes into one value that a test can compare directly. A line with "ok" true and
  // value {"status":"done"} gives {"status":"done"}; otherwise the error comes back under
  // "rejected", also when "ok" is absent.
  Json call(std::string_view cmd, Json args = Json::object()) {
    int id = next_id_++;
    shell::IncomingCall c;
    c.command = cmd;
    c.body = std::move(args);
    app_->call(id, std::move(c));
    Json line = output_.answer(id, std::chrono::seconds(30));
    return line.value("ok", false) ? line["value"] : Json{{"rejected", line["error"]}};
  }
  // Waits until `count` onModelStatus events have been written.
  std::vector<Json> statuses(size_t count) {
    // Gives up after 500 waits of 2 ms, about a second, and returns what has arrived by then. The
    // result can be shorter or longer than `count`, so check its size before indexing into it.
    for (int i = 0; i < 500 && output_.events("onModelStatus").size() < count; ++i) std::this_thread::sleep_for(2ms);
    return output_.events("onModelStatus");
  }
  // The returned backend is the one the engine holds, so a test can still set its attributes or a
  // load hook after registering it, and read its counters later.
  std::shared_ptr<ScriptedBackend> add_model(const std::string& id) {
    auto backend = std::make_shared<ScriptedBackend>();
    engine_->register_model(id, std::nullopt, backend);
    return backend;
  }

  qel::testing::HeadlessOutput output_;
  std::shared_ptr<ModelEngineState> engine_;
  std::shared_ptr<shell::HeadlessShell> app_;
  std::thread loop_;
  // A fresh id for each call is what lets `answer` pick out the line belonging to that call.
  int next_id_ = 1;
};

TEST_F(ModelEngineCommands, UnloadKeepsTheModelRegistered) {
  auto backend = add_model("m");
  ASSERT_TRUE(backend->load(std::nullopt));
  // The backend was loaded directly, not by a command, so the engine has to be told as well.
  engine_->set_model_status("m", model_engine::Loaded{});
  EXPECT_EQ(call("unload_model_command", {{"modelId", "m"}}), (Json{{"status", "done"}}));
  EXPECT_EQ(backend->unloads.load(), 1);
  EXPECT_FALSE(engine_->is_model_loaded("m"));
  EXPECT_TRUE(engine_->get_model("m").ok());
  // Ids are compared with case: "M" does not find the registered "m".
  EXPECT_EQ(call("unload_model_command", {{"modelId", "M"}}),
            (Json{{"rejected", {{"error", "cant_unload_llm"}, {"message", "No model registered for id M"}}}}));
}

// The list follows the backend's own order, not the alphabet, which would put "switchableThinking"
// first. A model without attributes answers an empty array, while an unknown id is an error.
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
  // Set before anything listens, so it can reach the interface only through the current statuses
  // that `init_model_status` sends first.
  engine_->set_model_status("a", model_engine::Failed{"no file"});
  add_model("b");
  EXPECT_EQ(call("init_model_status"), (Json{{"status", "inited"}}));
  auto initial = statuses(2);
  ASSERT_EQ(initial.size(), 2u);
  // Compared as a set because the order in which the two models are reported is not part of the
  // check.
  std::set<Json> seen(initial.begin(), initial.end());
  EXPECT_EQ(seen, (std::set<Json>{{{"modelId", "a"}, {"status", "failed"}, {"message", "no file"}},
                                  {{"modelId", "b"}, {"status", "unloaded"}}}));

  // A second call: every later status arrives twice.
  EXPECT_EQ(call("init_model_status"), (Json{{"status", "inited"}}));
  // The second forwarder repeats both current statuses, 2 + 2 = 4. Waiting for them before the
  // next change keeps the loading events at positions 4 and 5; otherwise they could land among the
  // repeated ones.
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
  // Values 0 to 64 make 65 statuses while nobody reads the receiver, enough for it to have lost
  // some before the forwarder's first read.
  for (int i = 0; i <= 64; ++i) engine_->set_model_status("m", model_engine::Loading{static_cast<uint8_t>(i)});
  // Runs on the test's own thread, so returning is part of the check: a forwarder that carried on
  // after the lag would wait here for further statuses and hang the test.
  commands::forward_model_status(std::move(receiver), app_, "main");  // returns on the lag
  engine_->set_model_status("m", model_engine::Loaded{});
  EXPECT_TRUE(output_.events("onModelStatus").empty());
}

// The same shell with an application-data folder (holding an empty models folder) and an open
// main database.
class SetModel : public ModelEngineCommands {
 protected:
  // The environment is changed before the base class starts the shell's thread, since `setenv` may
  // race with a read of the environment on another thread. The database is managed last because
  // `app_` exists only after the base set-up.
  void SetUp() override {
    // The process id and test name keep tests running side by side in separate folders. The
    // removal that follows clears anything left by an earlier run that had the same id.
    data_ = fs::temp_directory_path() / ("qel-set-model-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(data_);
    fs::create_directories(data_ / "model");
    setenv("QEL_APP_DATA_DIR", data_.c_str(), 1);
    database_ = std::make_shared<DatabaseState>();
    **database_->write() = open_main_database(data_ / "main_db").value();
    ModelEngineCommands::SetUp();
    app_->manage(database_);
  }
  void TearDown() override {
    // The shell stops first, so its loop is no longer running when the folder disappears.
    ModelEngineCommands::TearDown();
    fs::remove_all(data_);
  }
  void touch(const fs::path& p) { std::ofstream(p) << "x"; }

  fs::path data_;
  std::shared_ptr<DatabaseState> database_;
};

// Success as `set_model_command` answers it, including when it only registered the model, skipped
// a download or found the model loaded.
const Json kDone = {{"status", "done"}};

// A null `mmprojPath` counts as no projector. Settings are kept as given: left out they become an
// empty object, and an array stays an array instead of being refused or wrapped.
TEST_F(SetModel, LocalFileIsRegisteredWithoutLoadingWhenAutoloadIsOff) {
  touch(data_ / "model.bin");  // not GGUF: no memory check
  Json ref = {{"localFile", {{"path", (data_ / "model.bin").string()}, {"mmprojPath", nullptr}}}};
  EXPECT_EQ(call("set_model_command", {{"modelId", "m"}, {"modelRef", ref}, {"autoload", false}}), kDone);
  EXPECT_EQ(engine_->model_settings("m").value(), Json::object());
  EXPECT_EQ(model_engine::to_status_string(engine_->model_status("m").value()), "unloaded");

  Json array = Json::array({1, 2});
  EXPECT_EQ(call("set_model_command", {{"modelId", "n"}, {"modelRef", ref}, {"autoload", false}, {"extraSettings", array}}), kDone);
  EXPECT_EQ(engine_->model_settings("n").value(), array);
}

TEST_F(SetModel, MissingFilesRegisterNothing) {
  // The model file exists so that the second and third cases pass the check of the model and fail
  // on the projector. The artifact's names are resolved against the models folder, as the expected
  // path shows.
  touch(data_ / "model" / "m.gguf");
  struct Case {
    Json ref;
    std::string label;
    fs::path path;
  };
  const Case cases[] = {
      {{{"localFile", {{"path", (data_ / "absent.gguf").string()}}}}, "non_existent_path", data_ / "absent.gguf"},
      {{{"localFile", {{"path", (data_ / "model" / "m.gguf").string()}, {"mmprojPath", (data_ / "p.gguf").string()}}}},
       "non_existent_mmproj_path", data_ / "p.gguf"},
      {{{"dashboardArtifact", {{"artifactId", "a"}, {"outputFile", "m.gguf"}, {"autoDownload", false},
                               {"mmprojOutputFile", "proj.gguf"}}}},
       "non_existent_mmproj_path", data_ / "model" / "proj.gguf"},
  };
  for (const auto& c : cases) {
    Json answer = call("set_model_command", {{"modelId", "m"}, {"modelRef", c.ref}});
    EXPECT_EQ(answer, (Json{{"rejected", {{"error_type", c.label}, {"path", c.path.string()}, {"status", "error"}}}}))
        << c.ref.dump();
  }
  // A reference leaving the models folder is refused the same way.
  Json escape = call("set_model_command", {{"modelId", "m"}, {"modelRef", {{"dashboardArtifact", {{"artifactId", "a"}, {"outputFile", "../m.gguf"}, {"autoDownload", false}}}}}});
  EXPECT_EQ(escape["rejected"].value("error_type", ""), "non_existent_path");
  // The refused calls above share the id "m", so this one check covers them together.
  EXPECT_FALSE(engine_->get_model("m").ok());
}

// With `autoDownload` off and the file absent, the command goes on without registering anything.
// It then answers done if autoload is off, or tries to load whatever is registered under the id. A
// null `autoload` counts as on, which is why the second call fails for lack of an entry.
TEST_F(SetModel, SkippedDownloadLoadsTheRegisteredEntryWithTheStoredSwitches) {
  Json http = {{"normalHttp", {{"url", "http://127.0.0.1:9/m.bin"}, {"outputFile", "m.bin"}, {"autoDownload", false}}}};
  EXPECT_EQ(call("set_model_command", {{"modelId", "q"}, {"modelRef", http}, {"autoload", false}}), kDone);
  EXPECT_FALSE(engine_->get_model("q").ok());
  EXPECT_EQ(call("set_model_command", {{"modelId", "q"}, {"modelRef", http}, {"autoload", nullptr}}),
            (Json{{"rejected", {{"error", "cant_load_llm"}, {"from", "set_model_command"},
                                {"message", "No model registered for id q"}}}}));

  auto backend = std::make_shared<ScriptedBackend>();
  engine_->register_model("q", std::nullopt, backend);
  commands::BuiltinToolsEnabledState switches{{{"calculator", true}, {"web_search", false}}};
  // Written straight into the database, where the command looks up the switches when it loads a
  // model.
  ASSERT_TRUE((**database_->write())->upsert(docdb::RecordId{"builtin_tools_enabled", "state"}, switches.into_value()).ok());
  EXPECT_EQ(call("set_model_command", {{"modelId", "q"}, {"modelRef", http}, {"extraSettings", {{"enabledBuiltinTools", {"x"}}, {"k", 1}}}}), kDone);
  EXPECT_EQ(backend->loads.load(), 1);
  // The caller's list ["x"] gives way to the stored switches, while the unrelated key "k" passes
  // through untouched.
  EXPECT_EQ(*backend->last_load_options,
            (Json{{"enabledBuiltinTools", {{"calculator", true}, {"web_search", false}}}, {"k", 1}}));
  EXPECT_TRUE(engine_->is_model_loaded("q"));

  // Already loaded: nothing more happens.
  EXPECT_EQ(call("set_model_command", {{"modelId", "q"}, {"modelRef", http}}), kDone);
  EXPECT_EQ(backend->loads.load(), 1);
}

// The caller gets the backend's error unchanged, blanks and line breaks included. The status keeps
// only the first line with text, trimmed: from "  \nserver exited\nsecond line" the blank line is
// skipped and "server exited" remains.
TEST_F(SetModel, FailedLoadAnswersTheFullTextAndKeepsTheSummaryInTheStatus) {
  auto backend = std::make_shared<ScriptedBackend>();
  backend->on_load = [] { return Status(Err("  \nserver exited\nsecond line")); };
  engine_->register_model("q", std::nullopt, backend);
  Json ref = {{"dashboardArtifact", {{"artifactId", "a"}, {"outputFile", "m.bin"}, {"autoDownload", false}}}};
  EXPECT_EQ(call("set_model_command", {{"modelId", "q"}, {"modelRef", ref}}),
            (Json{{"rejected", {{"error", "cant_load_llm"}, {"from", "set_model_command"},
                                {"message", "  \nserver exited\nsecond line"}}}}));
  EXPECT_EQ(model_engine::model_status_payload("q", engine_->model_status("q").value()),
            (Json{{"modelId", "q"}, {"status", "failed"}, {"message", "server exited"}}));
}

TEST(LoadSettings, SwitchesReplaceTheCallersKeyOnlyInObjects) {
  const std::unordered_map<std::string, bool> on = {{"calculator", true}};
  // The key is added even when there are no switches, so a backend given an object finds it there.
  EXPECT_EQ(commands::set_model_command::load_settings(Json::object(), {}), (Json{{"enabledBuiltinTools", Json::object()}}));
  EXPECT_EQ(commands::set_model_command::load_settings(Json{{"enabledBuiltinTools", {"x"}}}, on),
            (Json{{"enabledBuiltinTools", {{"calculator", true}}}}));
  // An array has no keys to replace and comes back as it was.
  EXPECT_EQ(commands::set_model_command::load_settings(Json::array({1}), on), Json::array({1}));
}

}  // namespace
}  // namespace qel::app
