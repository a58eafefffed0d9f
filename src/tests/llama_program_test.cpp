// The real qel-tarvel-headless program with the real llama-server that scripts/install-deps.sh
// builds, on a tiny generated model: the default toolchain finds the built server, a model loads,
// a reply streams, the thread's tokens are counted by the server's tokenizer, unloading stops the
// server, and a server killed in the middle of a reply leaves the model unloaded and loadable; a
// load beside calls on its file takes its turn on it, and a chat follows the last choice of its
// model sent before it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/tests/model_program_fixture.h"
#include "testing/model_fixtures.h"
#include "testing/nginx.h"
#include "testing/processes.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint32_t kWindow = 4096;

class LlamaProgram : public testing::ModelProgramFixture {
 protected:
  void SetUp() override {
    ModelProgramFixture::SetUp();
    auto built = qel::testing::find_built_llama_server();
    ASSERT_TRUE(built.ok()) << built.error().message;
    built_ = *built;
    model_ = root_ / "tiny-llama.gguf";
    auto written = qel::testing::write_tiny_llama_gguf(model_, built_);
    ASSERT_TRUE(written.ok()) << written.error().message;
    port_ = qel::testing::free_port();
  }

  // Starts the program without LLAMA_CPP_INSTALL_DIR, so the default toolchain takes the built
  // server, and loads the tiny model with `window` tokens.
  void start_and_load(uint32_t window = kWindow, const Env& extra = {}) {
    window_ = window;
    Env env = {{"LLAMA_CPP_INSTALL_DIR", std::nullopt}, {"QEL_RIG_PORT", std::to_string(port_)}, {"LLAMA_ARG_THREADS", "1"}};
    for (const auto& [name, value] : extra) env[name] = value;
    start(env);
    ASSERT_EQ(call("init_model_status"), (Json{{"status", "inited"}}));
    ASSERT_EQ(call("set_model_command", {{"modelId", "tiny"},
                                         {"modelRef", {{"localFile", {{"path", model_.string()}}}}},
                                         {"extraSettings", {{"tokenWindow", window}}}}),
              kDone)
        << log();
  }

  // The status texts of the model's onModelStatus events once at least `count` arrived.
  std::vector<std::string> statuses(size_t count) {
    std::vector<std::string> out;
    for (const auto& e : program_->wait_for_events("onModelStatus", count, 60s)) out.push_back(e.value("status", ""));
    return out;
  }

  // The process id of the llama-server listening on our port, from /proc.
  std::optional<pid_t> server_pid() const {
    const std::string wanted = std::string("--port") + '\0' + std::to_string(port_) + '\0';
    for (const auto& [pid, cmdline] : qel::testing::process_command_lines()) {
      if (cmdline.starts_with(built_.server.string() + '\0') && cmdline.find(wanted) != std::string::npos) return pid;
    }
    return std::nullopt;
  }

  // The number of tokens the server itself gives `text` (without special tokens).
  size_t server_token_count(const std::string& text) const {
    httplib::Client client("127.0.0.1", port_);
    auto reply = client.Post("/tokenize", Json{{"content", text}, {"add_special", false}}.dump(), "application/json");
    if (!reply || reply->status != 200) return 0;
    return Json::parse(reply->body)["tokens"].size();
  }

  // Streams one reply of at most `max_tokens` on `channel`; the command's answer.
  Json chat(const Json& thread, const std::string& channel, int max_tokens) {
    return call("stream_chat_command", {{"modelId", "tiny"},
                                        {"thread", thread},
                                        {"prompt", "Say something"},
                                        {"extraOptions", {{"tokenWindow", window_}, {"max_tokens", max_tokens}}},
                                        {"streamEventChannel", channel}});
  }

  static size_t text_parts(const std::vector<Json>& events) {
    size_t n = 0;
    for (const auto& e : events) n += e.value("role", "") == "assistant" ? 1 : 0;
    return n;
  }
  static Json message(const std::string& role, const std::string& text) {
    return Json{{"role", role}, {"content", {{{"type", "text"}, {"content", text}}}}};
  }

  qel::testing::BuiltLlamaServer built_;
  fs::path model_;
  uint16_t port_ = 0;
  uint32_t window_ = kWindow;
};

TEST_F(LlamaProgram, LoadsStreamsCountsTokensAndUnloads) {
  start_and_load();
  EXPECT_EQ(statuses(3), (std::vector<std::string>{"unloaded", "loading", "loaded"}));
  const std::optional<pid_t> pid = server_pid();
  ASSERT_TRUE(pid) << log();

  Json thread = call("new_thread");
  ASSERT_TRUE(thread.is_object() && thread.contains("id")) << thread.dump();
  ASSERT_EQ(chat(thread, "main", 8), kDone) << log();
  const std::vector<Json> events = program_->events("onMessageToken:main");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (Json{{"role", "done"}}));
  // One streamed piece per generated token at most, and max_tokens ends the reply.
  EXPECT_GE(text_parts(events), 1u);
  EXPECT_LE(text_parts(events), 8u);

  // Four long messages pass the summarisation threshold of the window; their count is the
  // server's own tokenizer's.
  std::ostringstream words;
  for (int i = 0; i < 300; ++i) words << "river stone " << i << ' ';
  Json messages = Json::array();
  size_t expected = 0;
  for (int i = 0; i < 4; ++i) {
    const std::string text = words.str() + std::to_string(i);
    messages.push_back(message(i % 2 ? "assistant" : "user", text));
    expected += server_token_count(text);
  }
  thread["messages"] = messages;
  ASSERT_EQ(call("update_thread", {{"thread", thread}}), Json()) << log();
  ASSERT_GT(expected, kWindow);
  EXPECT_EQ(call("stream_chat_command", {{"modelId", "tiny"}, {"thread", thread}, {"prompt", "And then?"}}),
            (Json{{"status", "summarization_started"}}));
  const std::vector<Json> needed = program_->events("onContextSummarizationNeeded");
  ASSERT_EQ(needed.size(), 1u);
  EXPECT_EQ(needed[0]["currentTokenCount"], expected);

  EXPECT_EQ(call("unload_model_command", {{"modelId", "tiny"}}), kDone);
  EXPECT_EQ(statuses(4).back(), "unloaded");
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(*pid))) << "the server is still there";
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

TEST_F(LlamaProgram, AServerKilledMidReplyEndsTheTurnAndTheNextTurnLoadsAgain) {
  start_and_load(4 * kWindow);  // room for a reply of many seconds
  ASSERT_EQ(statuses(3).back(), "loaded");
  const std::optional<pid_t> pid = server_pid();
  ASSERT_TRUE(pid) << log();
  Json thread = call("new_thread");
  ASSERT_TRUE(thread.is_object() && thread.contains("id")) << thread.dump();

  // A reply that would fill the whole window; the server dies after its first piece.
  const int turn = program_->send("stream_chat_command",
                                  {{"modelId", "tiny"},
                                   {"thread", thread},
                                   {"prompt", "Tell a long story"},
                                   {"extraOptions", {{"tokenWindow", window_}, {"max_tokens", window_}}},
                                   {"streamEventChannel", "killed"}});
  ASSERT_FALSE(program_->wait_for_events("onMessageToken:killed", 1, 60s).empty()) << log();
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);

  const Json answer = value_of(program_->answer(turn, 60s));
  ASSERT_TRUE(answer.contains("rejected")) << answer.dump();
  EXPECT_EQ(answer["rejected"].value("message", ""), "Generate token error") << answer.dump();
  EXPECT_EQ(answer["rejected"].value("error", ""),
            "stream error: the model server stopped while answering (signal: 9 (SIGKILL))")
      << answer.dump();
  for (const auto& e : program_->events("onMessageToken:killed")) EXPECT_NE(e.value("role", ""), "done");
  // The guard noticed the exit: the model is unloaded and the dead server reaped.
  EXPECT_EQ(statuses(4).back(), "unloaded") << log();
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(*pid))) << "the killed server was not reaped";

  // The next turn starts a new server and is answered.
  ASSERT_EQ(chat(thread, "again", 4), kDone) << log();
  EXPECT_EQ(program_->events("onMessageToken:again").back(), (Json{{"role", "done"}}));
  EXPECT_EQ(statuses(6), (std::vector<std::string>{"unloaded", "loading", "loaded", "unloaded", "loading", "loaded"}));
  EXPECT_NE(server_pid(), pid);
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// The real server's refusals: an option of the wrong type ("temperature" as text, forwarded as
// given) is a 400 that names the field, and the turn fails with the server's own message; a
// prompt past the window is the server's context refusal, told as the context overflow.
TEST_F(LlamaProgram, ARefusedRequestFailsTheTurnWithTheServersReason) {
  start_and_load(256);
  ASSERT_EQ(statuses(3).back(), "loaded");
  Json thread = call("new_thread");
  ASSERT_TRUE(thread.is_object() && thread.contains("id")) << thread.dump();
  const Json mistyped = call("stream_chat_command", {{"modelId", "tiny"},
                                                     {"thread", thread},
                                                     {"prompt", "Hello"},
                                                     {"extraOptions", {{"tokenWindow", window_},
                                                                       {"max_tokens", 4},
                                                                       {"temperature", "0.7"}}}});
  const std::string reason = mistyped["rejected"].value("error", "");
  EXPECT_EQ(reason.rfind("stream error: HTTP 400: ", 0), 0u) << mistyped << log();
  EXPECT_NE(reason.find("temperature"), std::string::npos) << reason;
  EXPECT_EQ(reason.find("{"), std::string::npos) << "the body, not the server's message: " << reason;

  std::string long_prompt;
  for (int i = 0; i < 400; ++i) long_prompt += "lorem ipsum dolor sit amet ";
  const Json overflow = call("stream_chat_command", {{"modelId", "tiny"},
                                                     {"thread", thread},
                                                     {"prompt", long_prompt},
                                                     {"extraOptions", {{"tokenWindow", window_}, {"max_tokens", 4}}}});
  EXPECT_EQ(overflow["rejected"].value("error", ""),
            "context_overflow: The conversation has too many images or is too long. The model can only process the 2 "
            "most recent images. Try starting a new chat for better results.")
      << overflow << log();
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// A stop_generation sent right behind a reply of the model ends that reply, though it may not have
// reached its server yet: round after round, both answer done and the reply ends after at most a
// piece, where on its own it runs to its whole length.
TEST_F(LlamaProgram, AStopEndsTheReplySentRightBeforeIt) {
  start_and_load(4 * kWindow);
  Json thread = call("new_thread");
  ASSERT_TRUE(thread.is_object() && thread.contains("id")) << thread.dump();
  auto long_reply = [&](const std::string& channel) {
    return Json{{"modelId", "tiny"},
                {"thread", thread},
                {"prompt", "Tell a long story"},
                {"extraOptions", {{"tokenWindow", window_}, {"max_tokens", 1500}}},
                {"streamEventChannel", channel}};
  };
  ASSERT_EQ(value_of(program_->call("stream_chat_command", long_reply("whole"), 120s)), kDone) << log();
  const size_t whole = text_parts(program_->events("onMessageToken:whole"));
  ASSERT_GT(whole, 100u) << "the reply is too short to show a stop";
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const std::string channel = "stopped" + std::to_string(round);
    const std::vector<int> ids =
        program_->send_all({{"stream_chat_command", long_reply(channel)}, {"stop_generation", {{"modelId", "tiny"}}}});
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(value_of(program_->answer(ids[0], 120s)), kDone) << log();
    EXPECT_EQ(value_of(program_->answer(ids[1], 120s)), kDone);
    const std::vector<Json> events = program_->events("onMessageToken:" + channel);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (Json{{"role", "done"}}));
    EXPECT_LE(text_parts(events), 2u) << "of " << whole;
  }
  // A reply sent after the stop runs as before.
  ASSERT_EQ(chat(thread, "after", 8), kDone) << log();
  EXPECT_GE(text_parts(program_->events("onMessageToken:after")), 1u);
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// A stop_generation while the model writes a thread's summary ends the summary, and what it had
// written is no summary: the call answers that the summary was stopped, no sub-thread is stored,
// and the model goes on answering.
TEST_F(LlamaProgram, AStoppedSummaryStoresNothing) {
  start_and_load(2 * kWindow);
  ASSERT_EQ(statuses(3).back(), "loaded");
  Json thread = call("new_thread");
  ASSERT_TRUE(thread.is_object() && thread.contains("id")) << thread.dump();
  Json messages = Json::array();
  for (int i = 0; i < 6; ++i) messages.push_back(message(i % 2 ? "assistant" : "user", "words " + std::to_string(i)));
  thread["messages"] = messages;
  ASSERT_EQ(call("update_thread", {{"thread", thread}}), Json()) << log();
  const size_t threads_before = call("get_thread_list").size();

  const int summary = program_->send(
      "create_summarized_subthread", {{"modelId", "tiny"}, {"parentThreadId", thread["id"]}, {"force", true}});
  // Stopped once the server is decoding the summary (up to 3000 tokens).
  httplib::Client server("127.0.0.1", port_);
  bool decoding = false;
  for (int i = 0; i < 6000 && !decoding; ++i) {
    auto slots = server.Get("/slots");
    if (slots && slots->status == 200) {
      const Json parsed = Json::parse(slots->body, nullptr, false);
      for (const Json& slot : parsed.is_array() ? parsed : Json::array()) {
        decoding = decoding || (slot.value("is_processing", false) &&
                                slot.contains("next_token") && slot["next_token"].is_array() &&
                                !slot["next_token"].empty() && slot["next_token"][0].value("n_decoded", 0) > 16);
      }
    }
    if (!decoding) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(decoding) << log();
  EXPECT_EQ(call("stop_generation", {{"modelId", "tiny"}}), kDone);
  const Json answer = value_of(program_->answer(summary, 60s));
  EXPECT_EQ(answer, (Json{{"rejected", "summarization stopped: the summary was stopped before it was finished; no "
                                       "sub-thread was stored"}}))
      << log();
  EXPECT_EQ(call("get_thread_list").size(), threads_before);
  ASSERT_EQ(chat(thread, "after", 4), kDone) << log();
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// Something else listens on QEL_RIG_PORT without answering: the real server cannot bind it and
// exits at once, and the choice fails at once with that exit, not after a probe's time-out.
TEST_F(LlamaProgram, AServerWhosePortIsHeldFailsTheLoadWithItsExit) {
  qel::testing::SilentListener holder;
  ASSERT_NE(holder.port(), 0);
  start({{"LLAMA_CPP_INSTALL_DIR", std::nullopt}, {"QEL_RIG_PORT", std::to_string(holder.port())},
         {"LLAMA_ARG_THREADS", "1"}});
  const auto asked = std::chrono::steady_clock::now();
  const Json answer =
      call("set_model_command", {{"modelId", "tiny"}, {"modelRef", {{"localFile", {{"path", model_.string()}}}}}});
  const auto waited = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(answer.contains("rejected")) << answer << log();
  const std::string message = answer["rejected"].value("message", "");
  EXPECT_EQ(message.rfind("server launch failed: llama-server exited before /health became ready: ", 0), 0u)
      << message;
  EXPECT_LT(waited, 30s) << message;  // well inside the 60 s bound of a wait for an answer
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// A model chosen without a token window: its server starts once, with the model's own context
// (the tiny model's 32768), and the first chat, whose window is filled in from that context, is
// answered by the same server.
TEST_F(LlamaProgram, AModelChosenWithoutATokenWindowStartsOnceForItsFirstChat) {
  start({{"LLAMA_CPP_INSTALL_DIR", std::nullopt}, {"QEL_RIG_PORT", std::to_string(port_)}, {"LLAMA_ARG_THREADS", "1"}});
  ASSERT_EQ(call("init_model_status"), (Json{{"status", "inited"}}));
  ASSERT_EQ(
      call("set_model_command", {{"modelId", "tiny"}, {"modelRef", {{"localFile", {{"path", model_.string()}}}}}}),
      kDone)
      << log();
  ASSERT_EQ(statuses(3).back(), "loaded");
  const std::optional<pid_t> pid = server_pid();
  ASSERT_TRUE(pid) << log();
  Json thread = call("new_thread");
  ASSERT_TRUE(thread.is_object() && thread.contains("id")) << thread.dump();
  ASSERT_EQ(call("stream_chat_command", {{"modelId", "tiny"},
                                         {"thread", thread},
                                         {"prompt", "Say something"},
                                         {"extraOptions", {{"max_tokens", 4}}},
                                         {"streamEventChannel", "first"}}),
            kDone)
      << log();
  EXPECT_EQ(program_->events("onMessageToken:first").back(), (Json{{"role", "done"}}));
  EXPECT_EQ(server_pid(), pid);
  EXPECT_EQ(program_->events("onModelStatus").size(), 3u) << log();
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// A proxy in the environment (as on many company machines, without no_proxy) never sees the
// program's loopback connections: with each proxy variable pointing where nothing listens, the
// program starts (its local dashboard is found), loads the model, answers a chat and ends.
TEST_F(LlamaProgram, AProxyInTheEnvironmentNeverSeesLoopback) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(qel::testing::free_port());
  for (const char* variable : {"http_proxy", "https_proxy", "grpc_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                               "GRPC_PROXY", "ALL_PROXY"}) {
    SCOPED_TRACE(variable);
    start_and_load(kWindow, {{variable, dead}, {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}});
    Json thread = call("new_thread");
    ASSERT_TRUE(thread.is_object() && thread.contains("id")) << thread.dump() << log();
    ASSERT_EQ(chat(thread, "main", 4), kDone) << log();
    EXPECT_EQ(program_->events("onMessageToken:main").back(), (Json{{"role", "done"}}));
    EXPECT_EQ(program_->finish(), std::optional<int>(0));
  }
}

// A model's load with calls on its file sent right beside it: the load reads its file until the
// server has it open, so a purge of its folder or a move of the file sent right after it, and a
// download of the file sent right before it, end as the same calls one after another end: loaded,
// and a chat answers.
class ModelFilesLlamaProgram : public LlamaProgram {
 protected:
  struct Sent {
    std::string cmd;
    Json args;
  };

  void SetUp() override {
    LlamaProgram::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(root_ / "www");
    auto nginx = qel::testing::Nginx::start(root_ / "www", root_ / "nginx", {.server_directives = "limit_rate 4m;"});
    ASSERT_TRUE(nginx.ok()) << nginx.error().message;
    nginx_ = std::move(nginx).value();
    start({{"LLAMA_CPP_INSTALL_DIR", std::nullopt}, {"QEL_RIG_PORT", std::to_string(port_)}, {"LLAMA_ARG_THREADS", "1"}});
    ASSERT_EQ(call("init_model_status"), (Json{{"status", "inited"}}));
  }

  static Sent load(const Json& ref) {
    return {"set_model_command", {{"modelId", "tiny"}, {"modelRef", ref}, {"extraSettings", {{"tokenWindow", 2048}}}}};
  }
  static Json local(const fs::path& p) { return {{"localFile", {{"path", p.string()}}}}; }

  // The answers of the calls, then a chat's answer, the model unloaded afterwards; sent one after
  // another (round 0) or back to back.
  Json answers_then_chat(const std::vector<Sent>& calls, bool back_to_back) {
    Json answers = Json::array();
    if (back_to_back) {
      std::vector<std::pair<std::string, Json>> sent;
      for (const Sent& c : calls) sent.emplace_back(c.cmd, c.args);
      for (int id : program_->send_all(sent)) answers.push_back(value_of(program_->answer(id, 120s)));
    } else {
      for (const Sent& c : calls) answers.push_back(value_of(program_->call(c.cmd, c.args, 120s)));
    }
    Json thread = call("new_thread");
    answers.push_back(call("stream_chat_command", {{"modelId", "tiny"},
                                                   {"thread", thread},
                                                   {"prompt", "Say something"},
                                                   {"extraOptions", {{"tokenWindow", 2048}, {"max_tokens", 4}}},
                                                   {"streamEventChannel", "c"}}));
    EXPECT_EQ(call("unload_model_command", {{"modelId", "tiny"}}), kDone);
    return answers;
  }

  // Round 0 one after another, three rounds back to back, each set up afresh by `calls`: the same
  // answers as `expected` gives, the model loaded and a chat answered in each.
  void rounds_end_as(const std::function<std::vector<Sent>(int)>& calls, const std::function<Json(int)>& expected) {
    for (int r = 0; r <= 3; ++r) {
      SCOPED_TRACE(r == 0 ? std::string("one after another") : "back to back, round " + std::to_string(r));
      const Json got = answers_then_chat(calls(r), r > 0);
      EXPECT_EQ(got, expected(r)) << log();
      if (got != expected(r)) break;
    }
  }

  std::unique_ptr<qel::testing::Nginx> nginx_;
};

TEST_F(ModelFilesLlamaProgram, APurgeOfTheFolderRightAfterTheLoadComesAfterIt) {
  rounds_end_as(
      [&](int r) {
        const fs::path folder = root_ / "data" / ("load" + std::to_string(r));
        fs::create_directories(folder);
        fs::copy_file(model_, folder / "tiny.gguf");
        return std::vector<Sent>{load(local(folder / "tiny.gguf")),
                                 {"purge_persist_folder", {{"persistFolder", "load" + std::to_string(r)}}}};
      },
      [](int) { return Json::array({kDone, {{"status", "ok"}}, kDone}); });
}

TEST_F(ModelFilesLlamaProgram, AMoveOfTheFileRightAfterTheLoadComesAfterIt) {
  rounds_end_as(
      [&](int r) {
        const fs::path user = root_ / "user" / ("t" + std::to_string(r) + ".gguf");
        fs::create_directories(user.parent_path());
        fs::copy_file(model_, user);
        return std::vector<Sent>{load(local(user)),
                                 {"prepare_local_gguf_model", {{"filePath", user.string()}, {"moveToModelsFolder", true}}}};
      },
      [&](int r) {
        const std::string name = "t" + std::to_string(r) + ".gguf";
        return Json::array({kDone,
                            {{"status", "ok"},
                             {"path", fs::weakly_canonical(root_ / "data" / "model" / name).string()},
                             {"filename", name},
                             {"size", fs::file_size(model_)}},
                            kDone});
      });
}

TEST_F(ModelFilesLlamaProgram, ALoadRightAfterTheDownloadOfItsFileFindsIt) {
  rounds_end_as(
      [&](int r) {
        const std::string name = "d" + std::to_string(r) + ".gguf";
        fs::copy_file(model_, root_ / "www" / name);
        const std::string address = nginx_->base_url() + "/" + name;
        return std::vector<Sent>{
            {"http_download_command",
             {{"urlAndOutputNames", Json::array({Json::array({address, name})})}, {"persistFolder", "model"}}},
            load({{"normalHttp", {{"url", address}, {"outputFile", name}, {"autoDownload", false}}}})};
      },
      [](int) { return Json::array({kDone, kDone, kDone}); });
}

// A chat sent right behind choices of its model follows the last of them: it neither fails on a
// load that a later choice ended nor runs before that choice is in place.
TEST_F(ModelFilesLlamaProgram, AChatFollowsTheLastChoiceOfItsModelSentBeforeIt) {
  const Sent set = load(local(model_));
  const Sent unload = {"unload_model_command", {{"modelId", "tiny"}}};
  const Sent chat = {"stream_chat_command", {{"modelId", "tiny"},
                                             {"thread", call("new_thread")},
                                             {"prompt", "Say something"},
                                             {"extraOptions", {{"tokenWindow", 2048}, {"max_tokens", 4}}}}};
  const std::vector<std::vector<Sent>> sequences = {{set, set, chat}, {set, unload, set, chat}};
  for (const auto& sequence : sequences) {
    for (int r = 0; r <= 3; ++r) {
      SCOPED_TRACE(std::to_string(sequence.size()) + " calls, " +
                   (r == 0 ? std::string("one after another") : "back to back, round " + std::to_string(r)));
      Json got = answers_then_chat(sequence, r > 0);
      // A choice ended early by a later one of its model answers so; every other call is done.
      for (size_t i = 0; i + 2 < got.size(); ++i) {
        if (sequence[i].cmd == "set_model_command" &&
            got[i].dump().find("cancelled before it finished") != std::string::npos) {
          got[i] = kDone;
        }
      }
      EXPECT_EQ(got, Json(std::vector<Json>(sequence.size() + 1, kDone))) << log();
    }
  }
}

}  // namespace
}  // namespace qel::app
