// The local model server through the real qel-tarvel-headless program with the stand-in
// llama-server: a model chosen without a token window is started once for its first chat, a load
// whose server never answers over HTTP ends on unload (sent at once with the choice, at any stage
// of the load) and at the end of the input, a server that exits because its port is held fails the
// load at once, and a server that dies in the middle of a reply is named as the reason the reply
// broke off; a choice refused for its missing file ends no load of the model before it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "src/tests/model_program_fixture.h"
#include "testing/processes.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ModelServerProgram : public testing::ModelProgramFixture {
 protected:
  void SetUp() override {
    ModelProgramFixture::SetUp();
    prepare_stand_in_model();
  }
  // How often the program started a server, from its log (standard error and output).
  size_t server_starts() {
    const std::string text = log() + program_->log();
    size_t n = 0;
    for (size_t at = text.find("Starting ServerProcessGuard"); at != std::string::npos;
         at = text.find("Starting ServerProcessGuard", at + 1)) {
      ++n;
    }
    return n;
  }
  // Starts the program with the stand-in following `script` and sends set_model_command for "tiny"
  // without waiting; the call's id, once the server process has been started.
  int choose_model_without_waiting(const Json& script) {
    std::ofstream(root_ / "script.json") << script.dump();
    start({{"FAKE_LLAMA_SCRIPT", (root_ / "script.json").string()},
           {"FAKE_LLAMA_RECORD", (root_ / "record.json").string()}});
    EXPECT_EQ(call("init_model_status"), (Json{{"status", "inited"}}));
    const int id = program_->send(
        "set_model_command",
        {{"modelId", "tiny"}, {"modelRef", {{"localFile", {{"path", (root_ / "tiny.gguf").string()}}}}}});
    for (int i = 0; i < 3000 && !fs::exists(root_ / "record.json"); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fs::exists(root_ / "record.json")) << log();
    return id;
  }
  // Whether a server process for the model is running (a stopped one that is not reaped yet has
  // no command line any more).
  bool server_running() const {
    const std::string model = (root_ / "tiny.gguf").string();
    for (const auto& [pid, cmdline] : qel::testing::process_command_lines()) {
      if (cmdline.find(std::string("--model") + '\0' + model + '\0') != std::string::npos) return true;
    }
    return false;
  }
  // The status texts of the model's onModelStatus events once at least `count` arrived. They go
  // out from a task of their own, which the end of the program does not wait for: an event is
  // waited for here, never looked for once the program has ended.
  std::vector<std::string> statuses(size_t count) {
    std::vector<std::string> out;
    for (const auto& e : program_->wait_for_events("onModelStatus", count, 30s)) out.push_back(e.value("status", ""));
    return out;
  }
};

// The model is chosen without a token window, so its server starts with the model's own context
// (--ctx-size 0), which it reports; the first chat asks for exactly that window and is served by
// the same server.
TEST_F(ModelServerProgram, AModelChosenWithoutATokenWindowStartsOnceForItsFirstChat) {
  start_with_script(Json{{"n_ctx", 32768}, {"replies", Json::array({{{"content", "Hi there"}}})}}, Json::object());
  ASSERT_EQ(server_starts(), 1u) << log();
  Json thread = call("new_thread");
  ASSERT_TRUE(thread.is_object()) << thread;
  ASSERT_EQ(call("stream_chat_command", {{"modelId", "tiny"}, {"thread", thread}, {"prompt", "Hello"}}), kDone)
      << log();
  EXPECT_EQ(server_starts(), 1u) << log();
  const std::vector<Json> chats = chat_requests();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].value("tokenWindow", 0), 32768);
  // Another window still needs another server.
  ASSERT_EQ(
      call("stream_chat_command",
           {{"modelId", "tiny"}, {"thread", thread}, {"prompt", "Hello"}, {"extraOptions", {{"tokenWindow", 8192}}}}),
      kDone)
      << log();
  EXPECT_EQ(server_starts(), 2u) << log();
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// What listens on the server's port answers something that is not HTTP: unloading the model
// ends the load, which leaves the model unloaded, and the program still ends at the end of its input.
TEST_F(ModelServerProgram, UnloadEndsALoadWhoseServerNeverAnswersOverHttp) {
  const int chosen = choose_model_without_waiting(Json{{"not_http", true}});
  EXPECT_EQ(call("unload_model_command", {{"modelId", "tiny"}}), kDone);
  const Json answer = value_of(program_->answer(chosen, 30s));
  EXPECT_EQ(
      answer,
      (Json{{"rejected",
             {{"error", "cant_load_llm"},
              {"from", "set_model_command"},
              {"message", "server launch failed: llama-server start was cancelled before /health became ready"}}}}))
      << log();
  // Registering announces "unloaded", the load "loading", the unload "unloaded" (and the ended
  // load may say "unloaded" once more).
  const std::vector<std::string> seen = statuses(3);
  ASSERT_GE(seen.size(), 3u) << log();
  EXPECT_EQ(seen[1], "loading");
  EXPECT_EQ(seen.back(), "unloaded");
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// The server's /health never answers, so the load goes on until it is ended. A stop of the model
// while no reply streams does nothing: the load goes on, no status is sent. A chat sent after the
// choice waits for it; the unload sent after the chat ends that load and the chat's own.
TEST_F(ModelServerProgram, AStopLeavesALoadAloneAndAFollowerHearsItsUnload) {
  const int chosen = choose_model_without_waiting(Json{{"hang", "health"}});
  const std::vector<std::string> before = statuses(2);
  ASSERT_EQ(before.back(), "loading") << log();
  EXPECT_EQ(call("stop_generation", {{"modelId", "tiny"}}), kDone);
  const Json thread = call("new_thread");
  ASSERT_TRUE(thread.contains("id")) << thread;
  const int chat = program_->send("stream_chat_command", {{"modelId", "tiny"}, {"thread", thread}, {"prompt", "Hi"}});
  // Neither the choice nor the chat ends on its own while the server gives no health.
  EXPECT_TRUE(program_->answer(chosen, 1500ms).is_null()) << "the stop ended the load";
  EXPECT_TRUE(program_->answer(chat, 0ms).is_null());
  EXPECT_EQ(program_->events("onModelStatus").size(), before.size()) << "the stop sent a status";
  EXPECT_TRUE(server_running());

  EXPECT_EQ(call("unload_model_command", {{"modelId", "tiny"}}), kDone);
  EXPECT_EQ(value_of(program_->answer(chat, 30s)),
            (Json{{"rejected", {{"error", "cant_load_llm"}, {"message", "The load of model tiny was cancelled before it finished"}}}}))
      << log();
  const Json answer = value_of(program_->answer(chosen, 30s));
  EXPECT_EQ(answer["rejected"].value("error", ""), "cant_load_llm") << answer;
  EXPECT_EQ(statuses(3).back(), "unloaded");
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// The server's /health never answers: a choice of the model and its unload sent back to back (and
// two choices, then an unload) end the loads under way at once, whatever stage they reached, and
// the model ends unloaded with no server left. Round after round, in one program.
TEST_F(ModelServerProgram, AnUnloadSentWithTheChoiceEndsTheLoadAtAnyStage) {
  std::ofstream(root_ / "script.json") << Json{{"hang", "health"}}.dump();
  start({{"FAKE_LLAMA_SCRIPT", (root_ / "script.json").string()}});
  const Json chosen = {{"modelId", "tiny"}, {"modelRef", {{"localFile", {{"path", (root_ / "tiny.gguf").string()}}}}}};
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    std::vector<int> loads;
    for (int i = 0; i <= round % 2; ++i) loads.push_back(program_->send("set_model_command", chosen));
    if (round >= 2) std::this_thread::sleep_for(std::chrono::milliseconds(40 * round));  // later stages
    const int unload = program_->send("unload_model_command", {{"modelId", "tiny"}});
    for (int id : loads) {
      const Json answer = value_of(program_->answer(id, 30s));
      ASSERT_TRUE(answer.contains("rejected")) << answer << log();
      EXPECT_EQ(answer["rejected"].value("error", ""), "cant_load_llm") << answer;
    }
    EXPECT_EQ(value_of(program_->answer(unload, 30s)), kDone) << log();
    EXPECT_EQ(call("get_model_library_state_command",
                   {{"models", {{{"id", "tiny"}, {"downloadEntry", chosen["modelRef"]}}}}})[0]["loaded"],
              false);
    EXPECT_FALSE(server_running()) << log();
  }
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// A choice of the model whose file is not in the models folder is refused before it registers
// anything: sent right behind a choice that loads the model, it ends no load of it, and the model
// is loaded as when the second choice is sent once the first is answered.
TEST_F(ModelServerProgram, AChoiceRefusedForItsMissingFileLeavesTheLoadBeforeIt) {
  std::ofstream(root_ / "script.json") << Json{{"replies", Json::array({{{"content", "Fine."}}})}}.dump();
  start({{"FAKE_LLAMA_SCRIPT", (root_ / "script.json").string()}});
  const Json local = {{"localFile", {{"path", (root_ / "tiny.gguf").string()}}}};
  const Json missing = {{"dashboardArtifact", {{"artifactId", "a1"}, {"outputFile", "missing.gguf"}, {"autoDownload", false}}}};
  const std::vector<int> ids = program_->send_all({{"set_model_command", {{"modelId", "tiny"}, {"modelRef", local}}},
                                                   {"set_model_command", {{"modelId", "tiny"}, {"modelRef", missing}}}});
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(value_of(program_->answer(ids[0], 60s)), kDone) << log();
  EXPECT_TRUE(value_of(program_->answer(ids[1], 60s)).contains("rejected"));
  EXPECT_EQ(call("get_model_library_state_command", {{"models", {{{"id", "tiny"}, {"downloadEntry", local}}}}})[0]["loaded"],
            true)
      << log();
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// Something else holds the server's port and never answers: the server cannot bind it and exits at
// once, and the choice fails at once with that exit and the server's own words, not after a
// probe's time-out.
TEST_F(ModelServerProgram, AServerThatExitsBecauseItsPortIsHeldFailsTheLoadAtOnce) {
  qel::testing::SilentListener holder;
  ASSERT_NE(holder.port(), 0);
  start({{"QEL_RIG_PORT", std::to_string(holder.port())}});
  const auto asked = std::chrono::steady_clock::now();
  const Json answer = call("set_model_command", {{"modelId", "tiny"},
                                                 {"modelRef", {{"localFile", {{"path", (root_ / "tiny.gguf").string()}}}}}});
  const auto waited = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(answer.contains("rejected")) << answer << log();
  const std::string message = answer["rejected"].value("message", "");
  EXPECT_EQ(message.rfind("server launch failed: llama-server exited before /health became ready: ", 0), 0u)
      << message;
  EXPECT_NE(message.find("couldn't bind HTTP server socket"), std::string::npos) << message;
  // Well inside the bound of a wait for an answer (60 s), let alone a probe's 180 s.
  EXPECT_LT(waited, 30s) << message;
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// Another program's HTTP server holds the server's port and answers 200 on /health: that is not the
// server's answer, so the load is not ready on it; the server cannot bind the port and exits, and the
// load fails with that exit.
TEST_F(ModelServerProgram, AnotherProgramAnsweringOnTheServersPortIsNotTheServer) {
  qel::testing::AnsweringListener other;
  ASSERT_NE(other.port(), 0);
  start({{"QEL_RIG_PORT", std::to_string(other.port())}});
  const Json answer = call("set_model_command", {{"modelId", "tiny"},
                                                 {"modelRef", {{"localFile", {{"path", (root_ / "tiny.gguf").string()}}}}}});
  ASSERT_TRUE(answer.contains("rejected")) << answer << log();
  const std::string message = answer["rejected"].value("message", "");
  EXPECT_EQ(message.rfind("server launch failed: llama-server exited before /health became ready", 0), 0u) << message;
  EXPECT_NE(message.find("couldn't bind HTTP server socket"), std::string::npos) << message;
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// A file that is no GGUF model fails its load before any server starts, saying so.
TEST_F(ModelServerProgram, AFileThatIsNoGgufModelFailsBeforeAServerStarts) {
  std::ofstream(root_ / "notes.gguf") << "These are my notes, not a model.";
  start({{"FAKE_LLAMA_RECORD", (root_ / "record.json").string()}});
  const Json answer = call("set_model_command", {{"modelId", "tiny"},
                                                 {"modelRef", {{"localFile", {{"path", (root_ / "notes.gguf").string()}}}}}});
  ASSERT_TRUE(answer.contains("rejected")) << answer << log();
  const std::string message = answer["rejected"].value("message", "");
  EXPECT_NE(message.find("is not a GGUF model file"), std::string::npos) << message;
  EXPECT_LT(message.size(), 400u) << message;
  EXPECT_FALSE(fs::exists(root_ / "record.json"));
  EXPECT_EQ(server_starts(), 0u);
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// The end of the input gives such a load up (a server that answers, loading, would still be
// waited for): its call answers why, and the program ends.
TEST_F(ModelServerProgram, TheEndOfInputEndsALoadWhoseServerNeverAnswersOverHttp) {
  // It answers something else and closes, or holds the probe without a word.
  for (const Json& silent : {Json{{"not_http", true}}, Json{{"hang", "health"}}}) {
    SCOPED_TRACE(silent.dump());
    fs::remove(root_ / "record.json");
    const int chosen = choose_model_without_waiting(silent);
    EXPECT_EQ(program_->finish(), std::optional<int>(0));
    const Json answer = value_of(program_->answer(chosen, 1s));
    ASSERT_TRUE(answer.contains("rejected")) << answer << log();
    const std::string message = answer["rejected"].value("message", "");
    EXPECT_EQ(message.rfind("server launch failed: llama-server gave no HTTP answer on /health before the "
                            "application began to end. Command: ",
                            0),
              0u)
        << message;
    EXPECT_NE(message.find("Last health error: "), std::string::npos) << message;
  }
}

// The server dies while it answers: the turn fails in its usual form, saying so.
TEST_F(ModelServerProgram, AServerThatDiesWhileAnsweringIsNamedAsTheCause) {
  start_with_script(Json{{"crash_on_chat", true}}, Json{{"tokenWindow", 4000}});
  Json thread = call("new_thread");
  ASSERT_TRUE(thread.is_object()) << thread;
  EXPECT_EQ(call("stream_chat_command", {{"modelId", "tiny"}, {"thread", thread}, {"prompt", "Hello"}}),
            (Json{{"rejected",
                   {{"error", "stream error: the model server stopped while answering (signal: 9 (SIGKILL))"},
                    {"message", "Generate token error"}}}}))
      << log();
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// A server error that reads as the prompt not fitting (a slot, the context or the KV cache named
// anywhere in what the server said, whatever the status) fails the turn with the context-overflow
// text; any other, a 400 among them, keeps the server's own words.
TEST_F(ModelServerProgram, ServerErrorsThatNameTheContextFailTheTurnAsContextOverflow) {
  const std::string overflow =
      "context_overflow: The conversation has too many images or is too long. The model can only process the 2 "
      "most recent images. Try starting a new chat for better results.";
  struct Case {
    Json reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"status", 400}, {"error", "bad thing"}}, "stream error: HTTP 400: \"bad thing\""},
      {{{"status", 400}, {"error", {{"error", {{"code", 400}, {"message", "the request exceeds the available context size"}}}}}},
       overflow},
      {{{"status", 400}, {"error", {{"error", {{"code", 400}, {"message", "type must be number"}}}}}},
       "stream error: HTTP 400: type must be number"},
      {{{"status", 500}, {"error", "Context shift failed"}}, overflow},
      {{{"status", 500}, {"error", "no slot available"}}, overflow},
      {{{"content", "so far"}, {"stream_error", {{"message", "slot 0 context overflow"}}}}, overflow},
      {{{"status", 500}, {"error", "boom"}}, "stream error: HTTP 500: \"boom\""},
      {{{"content", "so far"}, {"stream_error", {{"message", "boom"}}}}, "stream error: boom"},
  };
  Json replies = Json::array();
  for (const auto& c : cases) replies.push_back(c.reply);
  start_with_script(Json{{"replies", replies}}, Json{{"tokenWindow", 4000}});
  Json thread = call("new_thread");
  ASSERT_TRUE(thread.is_object()) << thread;
  for (const auto& c : cases) {
    EXPECT_EQ(call("stream_chat_command", {{"modelId", "tiny"}, {"thread", thread}, {"prompt", "Hello"}}),
              (Json{{"rejected", {{"error", c.error}, {"message", "Generate token error"}}}}))
        << c.reply << log();
  }
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// A toolchain folder without a server: the load fails with the install road's cause in one line;
// the toolchain's outcome record is for the DEBUG log only.
TEST_F(ModelServerProgram, ANoServerToolchainFailsTheLoadWithItsCause) {
  start({{"LLAMA_CPP_INSTALL_DIR", (root_ / "empty").string()}, {"QEL_LOG", "qel_model_server=debug"}});
  const Json failed = call("set_model_command", {{"modelId", "tiny"},
                                                 {"modelRef", {{"localFile", {{"path", (root_ / "tiny.gguf").string()}}}}}});
  const std::string message = failed["rejected"].value("message", "");
  const std::string cause =
      "server launch failed: llama.cpp toolchain did not return a binary path: download failed: no SHA-256 digest "
      "is configured for ";
  EXPECT_EQ(message.rfind(cause, 0), 0u) << failed;
  EXPECT_NE(message.find("; refusing to download it; run scripts/install-deps.sh to build llama-server at "),
            std::string::npos)
      << message;
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  EXPECT_EQ(message.find("Outcome"), std::string::npos) << message;
  // The record itself is in the debug log.
  const std::string logged = program_->log_text();
  EXPECT_NE(logged.find("DEBUG qel_model_server: DrovikToolchainOutcome:"), std::string::npos) << logged;
}

// A LLAMA_CPP_INSTALL_DIR that names no usable folder (a file, a folder below a file): the load
// fails naming the variable.
TEST_F(ModelServerProgram, AWrongInstallFolderNamesTheVariable) {
  std::ofstream(root_ / "a-file") << "x";
  for (const fs::path& wrong : {root_ / "a-file", root_ / "a-file" / "below"}) {
    SCOPED_TRACE(wrong.string());
    start({{"LLAMA_CPP_INSTALL_DIR", wrong.string()}});
    const Json failed = call("set_model_command", {{"modelId", "tiny"},
                                                   {"modelRef", {{"localFile", {{"path", (root_ / "tiny.gguf").string()}}}}}});
    const std::string message = failed["rejected"].value("message", "");
    EXPECT_NE(message.find("invalid LLAMA_CPP_INSTALL_DIR: '" + wrong.string() + "' is no usable folder: "),
              std::string::npos)
        << failed;
    EXPECT_EQ(program_->finish(), std::optional<int>(0));
  }
}

}  // namespace
}  // namespace qel::app
