// A fixture for commands that use a model: the headless shell with the command dispatcher and a
// model engine, and a Rig backend on the stand-in llama-server, all in a temporary folder. The
// stand-in reads its script from script.json there and logs its requests to requests.jsonl.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/runtime/runtime.h"
#include "platform/shell/context.h"
#include "platform/shell/headless_shell.h"
#include "platform/shell/ui_assets.h"
#include "src/dispatcher.h"
#include "src/model_engine/models/rig/rig.h"
#include "src/model_engine/rig_tools/builtin_tool_source.h"
#include "src/model_engine/engine_state.h"
#include "testing/headless_output.h"

namespace qel::app::testing {

class StandInModelFixture : public ::testing::Test {
 protected:
  using Json = shell::Json;
  using Rig = ::qel::model_engine::models::rig::Rig;

  void SetUp() override {
    using namespace std::chrono_literals;
    char tmpl[] = "/tmp/stand_in_model_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The server's port is the one the launch reserves: a port picked here could be picked by a
    // test running beside this one too, and two stand-ins on one port answer each other.
    ::unsetenv("QEL_RIG_PORT");
    ::setenv("FAKE_LLAMA_SCRIPT", (dir_ / "script.json").c_str(), 1);
    ::setenv("FAKE_LLAMA_REQUESTS", (dir_ / "requests.jsonl").c_str(), 1);
    script(R"({"replies": [{"content": "Hello there"}]})");
    std::ofstream(dir_ / "model.gguf") << "GGUF stand-in weights";

    app_ = shell::HeadlessShell::create(shell::build_application_context(ui::interface_assets()).value(),
                                        output_.sink());
    app_->set_spawner([](std::function<void()> task) { (void)rt::spawn(std::move(task)); });
    app_->set_dispatcher(&dispatch);
    engine_ = std::make_shared<ModelEngineState>();
    app_->manage(engine_);
    ::qel::model_engine::models::rig::LaunchSettings launch;
    launch.toolchain = [] {
      return ::qel::model_server::DrovikRecipeConfigBuilder().repo_tag("b1").custom_bin_path(FAKE_LLAMA_SERVER_PATH).build();
    };
    launch.health_interval = 20ms;
    ::qel::model_engine::models::rig::RigConfig config;
    config.path = dir_ / "model.gguf";
    rig_ = std::make_shared<Rig>(std::move(config), ::qel::model_engine::rig_tools::builtin_tool_source(), launch);
    manage_states();
    loop_ = std::thread([this] { app_->run(); });
  }
  void TearDown() override {
    app_->exit(0);
    loop_.join();
    rig_->unload();
    std::filesystem::remove_all(dir_);
  }

  // Registers further shared states before the shell runs.
  virtual void manage_states() {}

  // Replaces the stand-in's script; a server started from now on follows it.
  void script(const std::string& text) { std::ofstream(dir_ / "script.json") << text; }

  // The answer line of one call as written.
  std::string call_text(const std::string& command, Json body) {
    return output_.answer_text(send(command, std::move(body)), std::chrono::seconds(30));
  }
  // The answer line of one call, read.
  Json call_answer(const std::string& command, Json body) {
    return output_.answer(send(command, std::move(body)), std::chrono::seconds(30));
  }

  int send(const std::string& command, Json body) {
    int id = next_id_++;
    shell::IncomingCall c;
    c.command = command;
    c.body = std::move(body);
    app_->call(id, std::move(c));
    return id;
  }

  // The bodies of the requests the stand-in received on paths holding `path_part`, in order.
  std::vector<Json> requests_to(std::string_view path_part) {
    std::vector<Json> out;
    std::ifstream in(dir_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      Json r = Json::parse(line);
      if (r.value("path", "").find(path_part) != std::string::npos) out.push_back(r["body"]);
    }
    return out;
  }

  std::filesystem::path dir_;
  qel::testing::HeadlessOutput output_;
  std::shared_ptr<shell::HeadlessShell> app_;
  std::shared_ptr<ModelEngineState> engine_;
  std::shared_ptr<Rig> rig_;
  std::thread loop_;
  int next_id_ = 1;
};

}  // namespace qel::app::testing
