// A fixture for tests that drive the real qel-tarvel-headless program with models: a temporary
// root holding the application-data folder, the toolchain folders where an installed stand-in
// llama-server is looked for (root/llama, its state file under root/config), and the program's
// standard error (root/stderr.log).
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "testing/free_port.h"
#include "testing/headless_program.h"
#include "testing/model_fixtures.h"

namespace qel::app::testing {

class ModelProgramFixture : public ::testing::Test {
 protected:
  using Json = qel::testing::HeadlessProgram::Json;
  using Env = std::map<std::string, std::optional<std::string>>;

  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("qel-model-program-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override {
    program_.reset();
    std::filesystem::remove_all(root_);
  }

  // Starts the program on a fresh application-data folder; the port of the local server is the
  // one the program reserves (a port chosen here could be chosen by a test running beside it too,
  // and two stand-ins sharing it would answer each other's requests); `env` adds to (or, for the
  // stand-in's FAKE_LLAMA_* variables, sets) its environment.
  void start(const Env& env = {}) {
    Env all = {{"QEL_APP_DATA_DIR", (root_ / "data").string()},
               {"LLAMA_CPP_INSTALL_DIR", (root_ / "llama").string()},
               {"XDG_CONFIG_HOME", (root_ / "config").string()},
               {"XDG_DATA_HOME", (root_ / "xdg-data").string()},
               {"QEL_RIG_PORT", std::nullopt},
               {"FAKE_LLAMA_SCRIPT", std::nullopt},
               {"FAKE_LLAMA_REQUESTS", std::nullopt},
               {"FAKE_LLAMA_RECORD", std::nullopt},
               {"QEL_LOG", "info"},
               {"NO_COLOR", "1"}};
    for (const auto& [name, value] : env) all[name] = value;
    std::string error;
    program_ = qel::testing::HeadlessProgram::start(QEL_HEADLESS_PATH, all, root_ / "stderr.log", &error);
    ASSERT_NE(program_, nullptr) << error;
  }
  // The answer's value, or {"rejected": error}; null when no answer came.
  static Json value_of(const Json& line) {
    if (line.is_null()) return line;
    return line.value("ok", false) ? line["value"] : Json{{"rejected", line["error"]}};
  }
  Json call(const std::string& cmd, const Json& args = Json::object()) {
    return value_of(program_->call(cmd, args, std::chrono::seconds(60)));
  }
  std::string log() {
    std::ifstream in(root_ / "stderr.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A GGUF model file "tiny.gguf" and the stand-in llama-server installed where the program
  // looks for its server (needs FAKE_LLAMA_SERVER_PATH).
  void prepare_stand_in_model() {
    ASSERT_TRUE(qel::testing::write_gguf(root_ / "tiny.gguf").ok());
    ASSERT_TRUE(qel::testing::prepare_llama_install(root_ / "llama", root_ / "config", FAKE_LLAMA_SERVER_PATH).ok());
  }
  // Starts the program (with `env` added) with the stand-in server answering chats with `replies`
  // in turn and recording its requests, and loads the model "tiny" with `token_window`.
  void start_with_model(const Json& replies, int token_window, const Env& env = {}) {
    start_with_script(Json{{"replies", replies}}, {{"tokenWindow", token_window}}, env);
  }
  // The same with the stand-in server steered by the whole `script` and "tiny" registered with
  // `settings`.
  void start_with_script(const Json& script, const Json& settings, const Env& env = {}) {
    std::ofstream(root_ / "script.json") << script.dump();
    Env all = env;
    all["FAKE_LLAMA_SCRIPT"] = (root_ / "script.json").string();
    all["FAKE_LLAMA_REQUESTS"] = (root_ / "requests.jsonl").string();
    start(all);
    ASSERT_EQ(call("set_model_command", {{"modelId", "tiny"},
                                         {"modelRef", {{"localFile", {{"path", (root_ / "tiny.gguf").string()}}}}},
                                         {"extraSettings", settings}}),
              kDone)
        << log();
  }
  // The chat requests the stand-in server received, in order.
  std::vector<Json> chat_requests() {
    std::vector<Json> out;
    std::ifstream in(root_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      Json request = Json::parse(line, nullptr, false);
      if (request.is_object() && request.value("path", "").ends_with("/chat/completions")) out.push_back(request["body"]);
    }
    return out;
  }

  static inline const Json kDone = {{"status", "done"}};
  std::filesystem::path root_;
  std::unique_ptr<qel::testing::HeadlessProgram> program_;
};

}  // namespace qel::app::testing
