// set_model_command through the headless shell: references, missing files, skipped downloads and
// loads through the engine with the stored tool switches.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/runtime/task.h"
#include "platform/shell/context.h"
#include "platform/shell/headless_shell.h"
#include "platform/shell/ui_assets.h"
#include "src/commands/set_model_command.h"
#include "src/commands/settings_records.h"
#include "src/db/main_database.h"
#include "src/dispatcher.h"
#include "src/model_engine/tests/scripted_backend.h"
#include "src/state_types.h"
#include "testing/headless_output.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using qel::model_engine::testing::ScriptedBackend;
using shell::Json;

// Drives set_model_command from the call to its answer: each fixture test gets a fresh data
// folder, database and model engine, and a headless shell that runs on a second thread. A test
// sends a command with call(), which blocks until the answer arrives, and then inspects the engine
// to see what the command changed. The shell is given the same engine and database objects the
// fixture holds, so a backend or record a test puts there is what the command finds. The last test
// calls load_settings directly and needs no shell.
class SetModel : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keep tests that run side by side in separate folders; a leftover
    // of the same name is cleared before use.
    data_ = fs::temp_directory_path() / ("qel-set-model-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(data_);
    fs::create_directories(data_ / "model");
    // The final 1 overwrites the value an earlier test of this process left. It is set before the
    // loop thread exists, since changing the environment while another thread reads it is a race.
    setenv("QEL_APP_DATA_DIR", data_.c_str(), 1);
    database_ = std::make_shared<DatabaseState>();
    **database_->write() = open_main_database(data_ / "main_db").value();
    engine_ = std::make_shared<ModelEngineState>();
    app_ = shell::HeadlessShell::create(shell::build_application_context(ui::interface_assets()).value(),
                                        output_.sink());
    app_->set_spawner([](std::function<void()> task) { (void)rt::spawn(std::move(task)); });
    app_->set_dispatcher(&dispatch);
    app_->manage(engine_);
    app_->manage(database_);
    loop_ = std::thread([this] { app_->run(); });
  }
  // exit() has to come before join(), which waits for run() to return. The folder goes last, once
  // the loop has ended.
  void TearDown() override {
    app_->exit(0);
    loop_.join();
    fs::remove_all(data_);
  }
  // Each call takes a new id and waits up to 30 seconds for the answer with that id. Success
  // yields the bare value, failure {"rejected": error}, so a test compares either outcome with one
  // EXPECT_EQ.
  Json call(Json args) {
    int id = next_id_++;
    shell::IncomingCall c;
    c.command = "set_model_command";
    c.body = std::move(args);
    app_->call(id, std::move(c));
    Json line = output_.answer(id, std::chrono::seconds(30));
    return line.value("ok", false) ? line["value"] : Json{{"rejected", line["error"]}};
  }
  void touch(const fs::path& p) { std::ofstream(p) << "x"; }

  fs::path data_;
  // Declared before app_ and therefore destroyed after it, as the shell writes to this object's
  // sink.
  qel::testing::HeadlessOutput output_;
  std::shared_ptr<DatabaseState> database_;
  std::shared_ptr<ModelEngineState> engine_;
  std::shared_ptr<shell::HeadlessShell> app_;
  std::thread loop_;
  int next_id_ = 1;
};

const Json kDone = {{"status", "done"}};

TEST_F(SetModel, LocalFileIsRegisteredWithoutLoadingWhenAutoloadIsOff) {
  touch(data_ / "model.bin");  // not GGUF: no memory check
  Json ref = {{"localFile", {{"path", (data_ / "model.bin").string()}, {"mmprojPath", nullptr}}}};
  EXPECT_EQ(call({{"modelId", "m"}, {"modelRef", ref}, {"autoload", false}}), kDone);
  // Without extraSettings the stored settings are an empty object, not null.
  EXPECT_EQ(engine_->model_settings("m").value(), Json::object());
  EXPECT_EQ(model_engine::to_status_string(engine_->model_status("m").value()), "unloaded");

  // Settings that are not an object are stored as they came.
  Json array = Json::array({1, 2});
  EXPECT_EQ(call({{"modelId", "n"}, {"modelRef", ref}, {"autoload", false}, {"extraSettings", array}}), kDone);
  EXPECT_EQ(engine_->model_settings("n").value(), array);
}

TEST_F(SetModel, MissingFilesRegisterNothing) {
  touch(data_ / "model" / "m.gguf");
  struct Case {
    Json ref;
    std::string label;
    fs::path path;
  };
  // In turn: the model file is absent, only the projector is absent, and an artifact whose bare
  // file names are looked up in the data folder's "model", so m.gguf is found and proj.gguf is
  // reported with its full path.
  const Case cases[] = {
      {{{"localFile", {{"path", (data_ / "absent.gguf").string()}}}}, "non_existent_path", data_ / "absent.gguf"},
      {{{"localFile", {{"path", (data_ / "model" / "m.gguf").string()}, {"mmprojPath", (data_ / "p.gguf").string()}}}},
       "non_existent_mmproj_path", data_ / "p.gguf"},
      {{{"dashboardArtifact", {{"artifactId", "a"}, {"outputFile", "m.gguf"}, {"autoDownload", false},
                               {"mmprojOutputFile", "proj.gguf"}}}},
       "non_existent_mmproj_path", data_ / "model" / "proj.gguf"},
  };
  for (const auto& c : cases) {
    Json answer = call({{"modelId", "m"}, {"modelRef", c.ref}});
    EXPECT_EQ(answer, (Json{{"rejected", {{"error_type", c.label}, {"path", c.path.string()}, {"status", "error"}}}}))
        << c.ref.dump();
  }
  // A reference leaving the models folder is refused the same way.
  Json escape = call({{"modelId", "m"}, {"modelRef", {{"dashboardArtifact", {{"artifactId", "a"}, {"outputFile", "../m.gguf"}, {"autoDownload", false}}}}}});
  EXPECT_EQ(escape["rejected"].value("error_type", ""), "non_existent_path");
  // Every call above used the id "m", so this one look covers them all.
  EXPECT_FALSE(engine_->get_model("m").ok());
}

TEST_F(SetModel, SkippedDownloadLoadsTheRegisteredEntryWithTheStoredSwitches) {
  Json http = {{"normalHttp", {{"url", "http://127.0.0.1:9/m.bin"}, {"outputFile", "m.bin"}, {"autoDownload", false}}}};
  EXPECT_EQ(call({{"modelId", "q"}, {"modelRef", http}, {"autoload", false}}), kDone);
  EXPECT_FALSE(engine_->get_model("q").ok());
  // A null autoload counts as wanting the load, so the call reaches the engine, which knows no "q"
  // yet.
  EXPECT_EQ(call({{"modelId", "q"}, {"modelRef", http}, {"autoload", nullptr}}),
            (Json{{"rejected", {{"error", "cant_load_llm"}, {"from", "set_model_command"},
                                {"message", "No model registered for id q"}}}}));

  auto backend = std::make_shared<ScriptedBackend>();
  engine_->register_model("q", std::nullopt, backend);
  commands::BuiltinToolsEnabledState switches{{{"calculator", true}, {"web_search", false}}};
  ASSERT_TRUE((**database_->write())->upsert(docdb::RecordId{"builtin_tools_enabled", "state"}, switches.into_value()).ok());
  // With autoload left out the model is loaded too. The caller's ["x"] gives way to the stored
  // switches, while "k" passes through untouched.
  EXPECT_EQ(call({{"modelId", "q"}, {"modelRef", http}, {"extraSettings", {{"enabledBuiltinTools", {"x"}}, {"k", 1}}}}), kDone);
  EXPECT_EQ(backend->loads.load(), 1);
  EXPECT_EQ(*backend->last_load_options,
            (Json{{"enabledBuiltinTools", {{"calculator", true}, {"web_search", false}}}, {"k", 1}}));
  EXPECT_TRUE(engine_->is_model_loaded("q"));

  // Already loaded: nothing more happens.
  EXPECT_EQ(call({{"modelId", "q"}, {"modelRef", http}}), kDone);
  EXPECT_EQ(backend->loads.load(), 1);
}

TEST_F(SetModel, FailedLoadAnswersTheFullTextAndKeepsTheSummaryInTheStatus) {
  auto backend = std::make_shared<ScriptedBackend>();
  // The text starts with a blank line on purpose: the answer repeats all three lines, whereas the
  // status message below is just "server exited".
  backend->on_load = [] { return Status(Err("  \nserver exited\nsecond line")); };
  engine_->register_model("q", std::nullopt, backend);
  Json ref = {{"dashboardArtifact", {{"artifactId", "a"}, {"outputFile", "m.bin"}, {"autoDownload", false}}}};
  EXPECT_EQ(call({{"modelId", "q"}, {"modelRef", ref}}),
            (Json{{"rejected", {{"error", "cant_load_llm"}, {"from", "set_model_command"},
                                {"message", "  \nserver exited\nsecond line"}}}}));
  EXPECT_EQ(model_engine::model_status_payload("q", engine_->model_status("q").value()),
            (Json{{"modelId", "q"}, {"status", "failed"}, {"message", "server exited"}}));
}

TEST(LoadSettings, SwitchesReplaceTheCallersKeyOnlyInObjects) {
  const std::unordered_map<std::string, bool> on = {{"calculator", true}};
  // No switches still produce the key, holding an empty object.
  EXPECT_EQ(commands::set_model_command::load_settings(Json::object(), {}), (Json{{"enabledBuiltinTools", Json::object()}}));
  EXPECT_EQ(commands::set_model_command::load_settings(Json{{"enabledBuiltinTools", {"x"}}}, on),
            (Json{{"enabledBuiltinTools", {{"calculator", true}}}}));
  // An array has no place for the key and comes back unchanged, even with a switch on.
  EXPECT_EQ(commands::set_model_command::load_settings(Json::array({1}), on), Json::array({1}));
}

}  // namespace
}  // namespace qel::app
