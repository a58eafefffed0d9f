// The Rig against the stand-in llama-server (a real child process on loopback) and the stand-in
// OpenAI-compatible server.
#include "src/model_engine/models/rig/rig.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stb/stb_image_write.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/encoding.h"
#include "platform/runtime/runtime.h"
#include "src/model_engine/engine.h"
#include "src/model_engine/models/rig/props.h"
#include "src/db/vector_db/vector_db_state.h"
#include "testing/fake_llama.h"
#include "testing/free_port.h"
#include "testing/loopback_http.h"
#include "testing/fake_openai_server.h"
#include "testing/stand_in_tool_source.h"

namespace qel::model_engine::models::rig {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;
using qel::testing::FakeOpenAiServer;
using qel::testing::ScriptedReply;
using qel::testing::free_port;
using qel::testing::TurnTool;
using qel::testing::TurnToolSource;

// The process id and the test's name are in the path, so test processes running side by side do
// not share files. A directory left by an earlier process with the same id is removed first, or
// its old records would be read as new ones.
fs::path make_temp_dir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  fs::path dir = fs::temp_directory_path() /
                 ("qel-engine-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A GGUF file whose only metadata is "llama.context_length" (uint32).
fs::path write_gguf(const fs::path& path, uint32_t context_length) {
  // The fields follow the GGUF header order: magic, version, tensor count, metadata count, then
  // the single entry as key length, key, value type and value. Type 4 is GGUF's uint32, which must
  // match the width of context_length.
  std::string out = "GGUF";
  // Appends the raw bytes of the value, so the argument's type sets the width: uint32_t adds 4
  // bytes and uint64_t adds 8. A bare int literal in place of a uint64_t would shift every field
  // after it.
  auto put = [&](auto v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put(uint32_t{3});
  put(uint64_t{0});
  put(uint64_t{1});
  const std::string key = "llama.context_length";
  put(uint64_t{key.size()});
  out += key;
  put(uint32_t{4});
  put(context_length);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is handed out.
  std::ofstream(path, std::ios::binary) << out;
  return path;
}

// The exact text of a reasoning item, with "content" before "type", for tests that compare bytes
// and not parsed values.
std::string reasoning_part(const std::string& t) {
  return json::dump(Value{{"content", t}, {"type", "reasoning"}});
}

// Every item until the reply channel closes (a reply still open after 10 s fails the test).
std::vector<ReplyStreamItem> collect(rt::Receiver<ReplyStreamItem> rx) {
  std::vector<ReplyStreamItem> out;
  for (;;) {
    // The deadline is renewed for each item, so a long reply may take more than 10 s in total as
    // long as it keeps moving.
    auto item = rx.recv(rt::Deadline::after(10s));
    if (!item) {
      // A timeout is told from a normal end by the error: closed is the end, anything else fails
      // the test. EXPECT is used because ASSERT cannot return from a function that yields a value.
      // Items gathered so far are returned either way.
      EXPECT_TRUE(rt::is_closed(item.error())) << item.error().message;
      return out;
    }
    out.push_back(std::move(*item));
  }
}

// Text items joined; any other item as "[kind:text]".
std::string joined(const std::vector<ReplyStreamItem>& items) {
  std::string out;
  for (const auto& i : items) {
    // The text of an error item is plain words, not JSON, so it has to be handled before the parse
    // below. A reply "so far" followed by a failure gives "so far[error:...]".
    if (i.kind == ReplyStreamItem::Kind::Error) {
      out += "[error:" + i.text + "]";
      continue;
    }
    Value v = *json::parse(i.text);
    out += v["type"] == "text" ? v["content"].get<std::string>() : "[" + i.text + "]";
  }
  return out;
}

// The messages are the history alone; the new prompt goes to stream_chat separately.
db::chat::ThreadData thread_of(std::vector<db::chat::Message> messages, std::string system_prompt = "") {
  db::chat::ThreadData t;
  t.messages = std::move(messages);
  t.settings.system_prompt = std::move(system_prompt);
  return t;
}

db::chat::Message user(std::string text) { return {{db::chat::TextPart{std::move(text)}}, "user", {}, {}, {}}; }

std::string png_base64(int w, int h) {
  // One grey RGB image, 3 bytes per pixel. The size is computed as size_t from the first factor
  // on, so the product is not formed in int.
  std::vector<unsigned char> pixels(static_cast<size_t>(w) * h * 3, 200);
  std::string bytes;
  // The writer hands over its output through a plain function pointer, so the lambda can capture
  // nothing and gets the target string as ctx. It appends because the output may come in several
  // pieces.
  stbi_write_png_to_func([](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); },
                         &bytes, w, h, 3, pixels.data(), w * 3);
  return encoding::base64_encode(bytes);
}

// Runs a Rig against a real child process. SetUp points the child at files in the test's own
// directory through environment variables: it reads its behaviour from script.json, leaves its
// arguments, environment and pid in record.json, and logs requests in requests.jsonl. The
// variables belong to the whole process and outlive a test, so SetUp sets them again each time,
// and they must be in place before a server starts.
class LocalRig : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    port_ = free_port();
    ::setenv("QEL_RIG_PORT", std::to_string(port_).c_str(), 1);
    ::setenv("FAKE_LLAMA_RECORD", (dir_ / "record.json").c_str(), 1);
    ::setenv("FAKE_LLAMA_REQUESTS", (dir_ / "requests.jsonl").c_str(), 1);
    ::setenv("FAKE_LLAMA_SCRIPT", (dir_ / "script.json").c_str(), 1);
    // An empty script is there from the start, so a test that needs no special behaviour can load
    // at once.
    script(Value::object());
    model_ = dir_ / "model.gguf";
    // The file has to begin with "GGUF", because a load refuses a model file that does not.
    std::ofstream(model_) << "GGUF stand-in weights";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces the whole script and does not merge: a setting left out of the new one is gone. The
  // tests write it before the load that is to run with it.
  void script(const Value& s) { std::ofstream(dir_ / "script.json") << json::dump(s); }
  LaunchSettings launch() const {
    LaunchSettings l;
    // The lambda takes a copy of cache_type_ now, so a test must set it before it calls rig(); a
    // later change does not reach a Rig already made.
    l.toolchain = [cache_type = cache_type_] {
      model_server::DrovikRecipeConfigBuilder b;
      b.repo_tag("b1").custom_bin_path(FAKE_LLAMA_SERVER_PATH);
      if (cache_type) b.kv_cache_type(*cache_type);
      return b.build();
    };
    // Health is asked for every 20 ms, which keeps the many loads in these tests short.
    l.health_interval = 20ms;
    return l;
  }
  std::shared_ptr<Rig> rig(RigConfig c = {}) {
    // A config without a path gets the model file from SetUp, so a test for a missing path has to
    // build its Rig directly.
    if (!c.path) c.path = model_;
    return std::make_shared<Rig>(std::move(c), std::make_shared<TurnToolSource>(), launch());
  }
  // Describes the server started last, since a new one replaces the record. Call it only after a
  // server has started. The record stays after that server ends, which lets tests look up the pid
  // of a server that should be gone.
  Value record() const {
    std::ifstream in(dir_ / "record.json");
    std::stringstream s;
    s << in.rdbuf();
    return *json::parse(s.str());
  }
  // One JSON object per line, returned in the order written, so back() is the latest request on
  // that path.
  std::vector<Value> requests(const std::string& path) const {
    std::vector<Value> out;
    std::ifstream in(dir_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      Value v = *json::parse(line);
      if (v["path"] == path) out.push_back(v);
    }
    return out;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  fs::path dir_, model_;
  uint16_t port_ = 0;
  std::optional<std::string> cache_type_;  // the KV cache type the toolchain's server states
};

// The model was trained for 4096 tokens and a window of 16384 is asked for, so the yarn arguments
// are expected with 4096 as the original context. The comparison covers the order of the arguments
// too.
TEST_F(LocalRig, LoadStartsTheServerWithTheCommandLineAndEnvironment) {
  fs::path gguf = write_gguf(dir_ / "trained.gguf", 4096);
  // The cache-type arguments go in only with a type the toolchain's server states.
  struct Row {
    std::optional<std::string> cache_type;
    std::vector<std::string> cache_args;
  } rows[] = {{std::nullopt, {}}, {"turbo4", {"--cache-type-k", "turbo4", "--cache-type-v", "turbo4"}}};
  std::shared_ptr<Rig> r;
  for (const auto& row : rows) {
    cache_type_ = row.cache_type;
    // The previous server goes first, because both Rigs use the same port from QEL_RIG_PORT.
    if (r) r->unload();
    r = rig({.path = gguf, .mmproj_path = dir_ / "mm.gguf"});
    ASSERT_TRUE(r->load(Value{{"tokenWindow", 16384}}));
    std::vector<std::string> expected = {"--model", gguf.string(), "--host", "127.0.0.1", "--port",
                                         std::to_string(port_), "--ctx-size", "16384"};
    expected.insert(expected.end(), row.cache_args.begin(), row.cache_args.end());
    expected.insert(expected.end(), {"--jinja", "-kvu", "--no-webui", "--verbose", "--rope-scaling", "yarn",
                                     "--yarn-orig-ctx", "4096", "--mmproj", (dir_ / "mm.gguf").string()});
    const Value rec = record();
    EXPECT_EQ(rec["args"].get<std::vector<std::string>>(), expected);
    EXPECT_EQ(rec["env"]["TURBO_AUTO_ASYMMETRIC"], "0");
  }
  const Value rec = record();
  EXPECT_TRUE(r->is_loaded());
  // The default template names tools and no images; the projector file gives vision.
  EXPECT_EQ(r->attributes(), (std::vector<LlmAttribute>{LlmAttribute::ToolCalling, LlmAttribute::Vision}));
  EXPECT_EQ(*r->tokenize("Hello, world"), qel::testing::fake_tokenize("Hello, world").size());
  EXPECT_EQ(requests("/tokenize").back()["body"], (Value{{"content", "Hello, world"}}));
  // Taken before the unload, so the process can be looked for afterwards.
  const pid_t pid = rec["pid"].get<pid_t>();
  r->unload();
  EXPECT_FALSE(r->is_loaded());
  EXPECT_EQ(r->tokenize("x").error().message, "model needs to be initialized");
  EXPECT_EQ(r->inferred_context_window(), std::nullopt);
  // Signal 0 delivers nothing and only asks whether the process exists. An exited child that
  // nobody has waited for still exists, so a failure here also shows that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0);  // the server is gone
  r->unload();                   // twice is fine
  EXPECT_TRUE(r->attributes().empty());  // an unloaded model has no capabilities, as before its first load
}

// A load ended before it began (a later call on the model came first) still fails as it would
// have run whole when its file is no model; a model file ends as cancelled, starting nothing.
TEST_F(LocalRig, ALoadEndedBeforeItBeganFailsAsItWouldRunWhole) {
  // Delays of 1 ms keep the engine's pauses around registering and loading from slowing the test.
  ModelEngine engine({.after_register = 1ms, .before_load = 1ms});
  std::ofstream(dir_ / "notes.txt") << "plain text";
  rt::CancellationToken ended;
  // Cancelled before either wait begins, so both loads meet a token that has already ended.
  ended.cancel();
  engine.register_model("text", std::nullopt, rig({.path = dir_ / "notes.txt"}));
  Status text = wait_for_model_ready(engine, "text", std::nullopt, ended);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "the model file " + (dir_ / "notes.txt").string() +
                                      " is not a GGUF model file (it does not begin with \"GGUF\")");
  // The engine keeps the failure as the model's status, not just as the result of the waiting
  // call.
  EXPECT_TRUE(std::holds_alternative<Failed>(*engine.model_status("text")));
  engine.register_model("m", std::nullopt, rig());
  Status model = wait_for_model_ready(engine, "m", std::nullopt, ended);
  ASSERT_FALSE(model);
  // The kind marks a cancellation, so callers can tell it from a real failure without reading the
  // message.
  EXPECT_EQ(model.error().kind, kLoadCancelled);
  EXPECT_FALSE(fs::exists(dir_ / "record.json"));  // no server started
}

// An unload that comes while the load probes its server's chat template (its server already
// counts as loaded): the load writes nothing of what it found and ends as cancelled, so the model
// is as the unload left it: not loaded, no capabilities.
TEST_F(LocalRig, AnUnloadWhileTheLoadProbesLeavesNothingOfIt) {
  // The server becomes ready but holds its answer to /props, which keeps the load inside the
  // template probe for as long as the test needs.
  script({{"hang", "props"}});
  auto r = rig();
  Status loading;
  std::thread load([&] { loading = r->load(std::nullopt); });
  // The logged request is the sign that the load has reached the probe; an unload before that
  // would test another path. The loop gives up after 2000 waits of 5 ms, about 10 s.
  for (int i = 0; i < 2000 && requests("/props").empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(requests("/props").empty());
  // Loaded is already true although load() has not returned yet, which is the state the unload has
  // to deal with.
  EXPECT_TRUE(r->is_loaded());
  r->unload();
  // The status is written by the other thread, so it may be read only after the join.
  load.join();
  ASSERT_FALSE(loading);
  EXPECT_EQ(loading.error().kind, kLoadCancelled) << loading.error().message;
  EXPECT_FALSE(r->is_loaded());
  EXPECT_TRUE(r->attributes().empty());
  EXPECT_EQ(r->tokenize("x").error().message, "model needs to be initialized");
  EXPECT_NE(::kill(record()["pid"].get<pid_t>(), 0), 0);  // no server left
}

// Yarn is for a window larger than the trained length. The three rows each miss that: no window
// requested, a window equal to the trained 4096, and a file that states a trained length of 0.
TEST_F(LocalRig, NoTrainingLengthOrNoWindowMeansNoYarn) {
  for (auto [train, window] : {std::pair<uint32_t, Value>{4096, Value()}, {4096, Value{{"tokenWindow", 4096}}},
                               {0, Value{{"tokenWindow", 16384}}}}) {
    fs::path gguf = write_gguf(dir_ / "m.gguf", train);
    auto r = rig({.path = gguf});
    ASSERT_TRUE(r->load(window.is_null() ? ModelOptions() : ModelOptions(window)));
    auto args = record()["args"].get<std::vector<std::string>>();
    // Eight arguments form the pairs for model, host, port and context size, and four are plain
    // switches, which makes 12. The yarn arguments would add four more.
    EXPECT_EQ(args.size(), 12u) << json::dump(window);
    // Index 7 is the value after --ctx-size. Without a requested window it is "0", which leaves
    // the size to the server.
    EXPECT_EQ(args[7], window.is_null() ? "0" : std::to_string(window["tokenWindow"].get<int>()));
    r->unload();
  }
}

// Capabilities are found by looking for markers in the template text: "[img]" or "<image>" gives
// vision, and a mention of tools in any case, such as "IF TOOLS", gives tool calling. A missing or
// null template, or a failing /props, gives no capabilities but does not fail the load.
TEST_F(LocalRig, CapabilitiesFromTheChatTemplate) {
  struct Case {
    Value script;
    std::vector<LlmAttribute> attributes;
  } cases[] = {
      {{{"chat_template", "{% for m in messages %}[img]{% endfor %}"}}, {LlmAttribute::Vision}},
      {{{"chat_template", "{% IF TOOLS %}<image>"}}, {LlmAttribute::ToolCalling, LlmAttribute::Vision}},
      {{{"chat_template", "plain"}}, {}},
      {{{"props", Value::object()}}, {}},
      {{{"props", {{"chat_template", nullptr}}}}, {}},
      {{{"fail", {{"props", 500}}}}, {}},
  };
  for (const auto& c : cases) {
    script(c.script);
    auto r = rig();
    ASSERT_TRUE(r->load(std::nullopt)) << json::dump(c.script);
    EXPECT_EQ(r->attributes(), c.attributes) << json::dump(c.script);
    r->unload();
  }
}

// The same failures that a load tolerates are seen here as errors, by calling the probe directly
// against the running server.
TEST_F(LocalRig, FetchChatTemplateErrors) {
  script({{"fail", {{"props", 404}}}});
  auto r = rig();
  ASSERT_TRUE(r->load(std::nullopt));
  EXPECT_EQ(tool_detection::fetch_chat_template(base()).error().message,
            "Server /props endpoint returned error status: 404 Not Found");
  r->unload();
  script({{"props", {{"chat_template", nullptr}}}});
  // The same Rig is loaded again after its unload, and the new server picks up the changed script.
  ASSERT_TRUE(r->load(std::nullopt));
  EXPECT_EQ(tool_detection::fetch_chat_template(base()).error().message, "Failed to parse /props response as JSON");
  r->unload();
  // The server has just been unloaded, so nothing listens on the port. The message stays general
  // and the transport's reason is kept among the causes.
  auto refused = tool_detection::fetch_chat_template(base());
  EXPECT_EQ(refused.error().message, "Failed to query /props endpoint");
  EXPECT_FALSE(refused.error().causes.empty());
}

TEST_F(LocalRig, LoadErrors) {
  // Built without rig(), which would fill in a path.
  EXPECT_EQ(std::make_shared<Rig>(RigConfig{}, std::make_shared<TurnToolSource>())->load(std::nullopt).error().message,
            "Either remote_url or path must be provided");
  // The child exits during its start, and its last output has to reach the caller, since that is
  // where the reason stands.
  script({{"exit_at_start", 3}, {"output", {"error: model file is broken"}}});
  auto r = rig();
  auto failed = r->load(std::nullopt);
  ASSERT_FALSE(failed);
  // The inference server manager's error, unchanged.
  EXPECT_NE(failed.error().message.find("llama-server exited before /health became ready: error: model file is broken. Command: "),
            std::string::npos)
      << failed.error().message;
  EXPECT_NE(failed.error().message.find("model file is broken"), std::string::npos);
  EXPECT_FALSE(r->is_loaded());
  struct PortCase {
    const char* value;
    const char* error;
  } ports[] = {{"0", "QEL_RIG_PORT must be between 1 and 65535"},
               {"65536", "Invalid QEL_RIG_PORT '65536': number too large to fit in target type"},
               {"-1", "Invalid QEL_RIG_PORT '-1': invalid digit found in string"},
               {"  ", "Invalid QEL_RIG_PORT '': cannot parse integer from empty string"},
               {"80 80", "Invalid QEL_RIG_PORT '80 80': invalid digit found in string"}};
  // The variable is read at each load, so one Rig can go through all the values. The port error
  // appears, and not the scripted exit, because the port is checked before a server is started.
  // Blanks are trimmed before parsing, so "  " is reported as ''.
  for (const auto& p : ports) {
    ::setenv("QEL_RIG_PORT", p.value, 1);
    EXPECT_EQ(r->load(std::nullopt).error().message, p.error);
  }
  EXPECT_EQ(*parse_rig_port(" 8080 "), 8080);
  EXPECT_EQ(*parse_rig_port("+8080"), 8080);
  ::unsetenv("QEL_RIG_PORT");
  // With the variable unset a port is picked, and it must be a real one, not the 0 that asks the
  // system to choose.
  auto chosen = choose_port();
  ASSERT_TRUE(chosen);
  EXPECT_NE(chosen->port, 0);
}

// A server started with window 0 runs with the context it reports: a request for exactly that
// window is served by it, any other window starts another server. The load waits for that report
// when it has not been read yet as the server answers ready (its reader lags under load, or, here,
// the stand-in writes it a moment after it answers).
TEST_F(LocalRig, AServerStartedWithWindowZeroServesTheWindowItReported) {
  // With 0 the report is there at once; with 300 it comes well after the server is ready, so the
  // load has to wait for it.
  for (int delay_ms : {0, 300}) {
    SCOPED_TRACE(delay_ms);
    script({{"n_ctx", 32768}, {"n_ctx_delay_ms", delay_ms}, {"replies", {{{"content", "Hi"}}}}});
    auto r = rig();
    ASSERT_TRUE(r->load(std::nullopt));
    // No window was requested, so this number can only come from the server's report.
    ASSERT_EQ(r->inferred_context_window(), 32768u);
    // An unchanged pid is the proof that no restart took place, and a changed one that it did.
    const pid_t first = record()["pid"].get<pid_t>();
    EXPECT_EQ(joined(collect(std::move(*r->stream_chat(thread_of({}), "Hi", Value{{"tokenWindow", 32768}}, {})))),
              "Hi");
    EXPECT_EQ(record()["pid"].get<pid_t>(), first);
    EXPECT_EQ(joined(collect(std::move(*r->stream_chat(thread_of({}), "Hi", Value{{"tokenWindow", 8192}}, {})))),
              "Hi");
    // 8192 would fit into the running 32768, yet it starts another server: the window has to match
    // exactly.
    EXPECT_NE(record()["pid"].get<pid_t>(), first);
    EXPECT_EQ(record()["args"][7], "8192");
    r->unload();
  }
}

// What listens on the port does not speak HTTP: the wait for readiness is bounded, an unload
// ends it at once (the engine then shows the model unloaded), and so does the application's
// ending while the server has not answered over HTTP. Each leaves no server behind.
TEST_F(LocalRig, AServerThatNeverAnswersOverHttpDoesNotHoldTheLoad) {
  // Reads the record at each call, so it speaks of the server started last.
  auto gone = [&] { return ::kill(record()["pid"].get<pid_t>(), 0) != 0; };
  // It answers something else and closes, or holds the probe without a word: either way the
  // bound of the wait ends the start, not the probe's own limit (180 s).
  for (const Value& silent : {Value{{"not_http", true}}, Value{{"hang", "health"}}}) {
    SCOPED_TRACE(json::dump(silent));
    script(silent);
    LaunchSettings bounded = launch();
    // Shortened so that the bound is reached quickly; the same value reappears in the message
    // checked below.
    bounded.health_unanswered_limit = 300ms;
    auto failed =
        std::make_shared<Rig>(RigConfig{.path = model_}, std::make_shared<TurnToolSource>(), bounded)->load(std::nullopt);
    ASSERT_FALSE(failed);
    // rfind with position 0 tests whether the text begins with the given words, here used because
    // the command line that follows varies.
    EXPECT_EQ(
        failed.error().message.rfind("server launch failed: llama-server gave no HTTP answer on /health within 300ms. "
                                     "Command: ",
                                     0),
        0u)
        << failed.error().message;
    EXPECT_NE(failed.error().message.find(". Last health error: "), std::string::npos) << failed.error().message;
    EXPECT_TRUE(gone());
  }
  script({{"not_http", true}});

  ModelEngine engine({.after_register = 1ms, .before_load = 1ms});
  auto r = rig();
  engine.register_model("m", std::nullopt, r);
  // The failed starts above left a record. With it removed, the file's return shows that the new
  // server is running, and the unload below cannot come before the start.
  fs::remove(dir_ / "record.json");
  Status loading;
  std::thread load([&] { loading = wait_for_model_ready(engine, "m", std::nullopt); });
  for (int i = 0; i < 2000 && !fs::exists(dir_ / "record.json"); ++i) std::this_thread::sleep_for(5ms);
  // Must end the start at once, while the load in the other thread is still waiting for an HTTP
  // answer.
  ASSERT_TRUE(engine.unload_model("m"));
  load.join();
  ASSERT_FALSE(loading);
  EXPECT_EQ(loading.error().kind, kLoadCancelled);
  // The launch's own wording is passed on, together with the cancelled kind checked above.
  EXPECT_EQ(loading.error().message, "server launch failed: " + std::string(model_server::kStartCancelled));
  EXPECT_TRUE(std::holds_alternative<Unloaded>(*engine.model_status("m")));
  EXPECT_FALSE(r->is_loaded());
  EXPECT_TRUE(gone());

  LaunchSettings ending = launch();
  // Gives this Rig a token of its own for the application's ending, so the test can fire it
  // without touching anything shared.
  ending.ending = rt::CancellationToken();
  auto closing = std::make_shared<Rig>(RigConfig{.path = model_}, std::make_shared<TurnToolSource>(), ending);
  // Removed again for the same reason: a record must mean the server of this third start.
  fs::remove(dir_ / "record.json");
  Status given_up;
  std::thread second([&] { given_up = closing->load(std::nullopt); });
  for (int i = 0; i < 2000 && !fs::exists(dir_ / "record.json"); ++i) std::this_thread::sleep_for(5ms);
  // The Rig holds a copy of the settings, and cancelling the token kept here still reaches it.
  ending.ending->cancel();
  second.join();
  ASSERT_FALSE(given_up);
  EXPECT_NE(given_up.error().message.find("no HTTP answer on /health before the application began to end"),
            std::string::npos)
      << given_up.error().message;
  EXPECT_TRUE(gone());
}

// The chosen port stays held until the server listens: a plain bind to it fails while the
// reservation lasts, the server's own listener (address reuse, as the inference server and its
// stand-in set it) binds it, and once released anybody can.
TEST(PortReservation, HoldsThePortForTheServerAlone) {
  // Says whether a bind to the loopback port works at this moment. The socket is closed before
  // returning, so the check itself does not keep the port.
  auto bind_to = [](uint16_t port, bool reuse) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return bound;
  };
  auto reserved = reserve_port();
  ASSERT_TRUE(reserved) << reserved.error().message;
  ASSERT_NE(reserved->port, 0);
  EXPECT_FALSE(bind_to(reserved->port, false));
  {
    // Lives only inside this block, so its listener is gone before the port is tried again below.
    qel::testing::LoopbackHttp server;
    ASSERT_TRUE(server.start("127.0.0.1", reserved->port).ok());
  }
  reserved->reservation.release();
  // Succeeds only after the release: the same call failed above while the reservation was held.
  EXPECT_TRUE(bind_to(reserved->port, false));
}

TEST_F(LocalRig, StreamsTextAndReasoningThroughTheLocalServer) {
  // The chunk size splits both texts into several events, so the reasoning below has to be put
  // together from its pieces.
  script({{"replies", {{{"reasoning", "Let me think"}, {"content", "Hello there"}, {"chunk_size", 4}}}}});
  auto r = rig();
  // The first request loads the model with the requested window.
  auto items = r->stream_chat(thread_of({user("old question")}, "Be brief."), "Hi", Value{{"tokenWindow", 8192}}, {});
  ASSERT_TRUE(items) << items.error().message;
  auto got = collect(std::move(*items));
  ASSERT_FALSE(got.empty());
  std::string reasoning;
  for (const auto& i : got) {
    Value v = *json::parse(i.text);
    if (v["type"] == "reasoning") reasoning += v["content"].get<std::string>();
  }
  EXPECT_EQ(reasoning, "Let me think");
  const Value first = *json::parse(got.front().text);
  EXPECT_EQ(got.front().text, reasoning_part(first["content"].get<std::string>()));  // compact, keys in order
  auto chats = requests("/v1/chat/completions");
  // Either path is accepted, as the test is about the body and not about the prefix of the route.
  if (chats.empty()) chats = requests("/chat/completions");
  ASSERT_EQ(chats.size(), 1u);
  const Value body = chats[0]["body"];
  EXPECT_EQ(body["model"], "test");
  EXPECT_EQ(body["stream"], true);
  // The options do not mention allowThinking, so its default, false, is sent.
  EXPECT_EQ(body["chat_template_kwargs"], (Value{{"enable_thinking", false}}));
  // The local server gets the window in the body as well. A remote one does not, as the RemoteRig
  // tests check.
  EXPECT_EQ(body["tokenWindow"], 8192);
  ASSERT_EQ(body["messages"].size(), 2u);  // the prompt stands in for the thread's last user message
  EXPECT_EQ(body["messages"][0]["role"], "system");
  // The system message opens with the current time, so only its beginning can be compared.
  EXPECT_EQ(body["messages"][0]["content"].get<std::string>().rfind("Current date and time: ", 0), 0u);
  EXPECT_EQ(body["messages"][1], (Value{{"role", "user"}, {"content", "Hi"}}));
  // Kept by value, because the record file is replaced when another server starts.
  const Value first_record = record();
  // Same window: no reload. Another window: the server is started again.
  ASSERT_TRUE(r->stream_chat(thread_of({}), "Again", Value{{"tokenWindow", 8192}}, {}));
  EXPECT_EQ(record()["pid"], first_record["pid"]);
  auto again = r->stream_chat(thread_of({}), "Again", Value{{"tokenWindow", 16384}}, {});
  ASSERT_TRUE(again);
  // Read to its end, so the reply is finished before the unload.
  collect(std::move(*again));
  EXPECT_NE(record()["pid"], first_record["pid"]);
  r->unload();
}

// Inline think tags and box tokens split over chunks, and a tool call the framework runs between
// two replies, shown as a calling and a completed event.
TEST_F(LocalRig, InlineReasoningBoxesAndToolEvents) {
  // The first reply asks for a tool, and the second is the answer after the tool has run. A chunk
  // size of 3 makes sure that markers such as "<think>" never arrive whole in one chunk.
  script({{"replies",
           {{{"tool_calls", {{{"id", "call_0"}, {"name", "calc"}, {"arguments", "{\"a\":1}"}}}}},
            {{"content", "<think>hm</think>A<|begin_of_box|>calculator\nx\n2<|end_of_box|>B"}, {"chunk_size", 3}}}}});
  auto r = rig();
  ASSERT_TRUE(r->load(std::nullopt));
  auto got = collect(std::move(*r->stream_chat(thread_of({}), "Hi", std::nullopt, {})));
  std::vector<std::string> shown;
  for (const auto& i : got) {
    // An error item has no JSON to parse, so the test stops here and shows its text.
    ASSERT_EQ(i.kind, ReplyStreamItem::Kind::Content) << i.text;
    Value v = *json::parse(i.text);
    if (v["type"] == "toolCall") {
      const Value& call = v["toolCall"];
      shown.push_back("call:" + call["name"].get<std::string>() + ":" + call["status"].get<std::string>() + ":" +
                      json::dump(call["arguments"]));
    } else {
      shown.push_back(v["type"].get<std::string>() + ":" + v["content"].get<std::string>());
    }
  }
  // Text parts may come in several pieces; join neighbouring text.
  std::vector<std::string> merged;
  for (const auto& s : shown) {
    // Only text next to text is joined. A reasoning part split in two would stay split and fail
    // the comparison, so "hm" has to arrive as one item.
    if (!merged.empty() && s.rfind("text:", 0) == 0 && merged.back().rfind("text:", 0) == 0) {
      // Skips the 5 characters of "text:", which the first piece already carries.
      merged.back() += s.substr(5);
    } else {
      merged.push_back(s);
    }
  }
  // The tool that really runs gives a calling and a completed event. The boxed text becomes a
  // calling event only, with its first line as the name and the next two as key and value, so "x"
  // and "2" turn into {"x":2}.
  EXPECT_EQ(merged, (std::vector<std::string>{"call:calc:calling:{\"a\":1}", "call:calc:completed:{\"a\":1}",
                                              "reasoning:hm", "text:A", "call:calculator:calling:{\"x\":2}",
                                              "text:B"}));
  r->unload();
}

TEST_F(LocalRig, StopEndsTheReplyAndANewRequestEndsTheOldOne) {
  // The server falls silent after 4 events and never finishes by itself, so a reply that closes
  // within the time limit was ended by a stop.
  script({{"replies", {{{"content", "one two three four five six"}, {"chunk_size", 1}, {"stall_after_events", 4}}}}});
  auto r = rig();
  ASSERT_TRUE(r->load(std::nullopt));
  auto first = r->stream_chat(thread_of({}), "Hi", std::nullopt, {});
  ASSERT_TRUE(first);
  // Waits for an item, so that the first reply is really under way when the second request comes.
  ASSERT_TRUE(first->recv(rt::Deadline::after(10s)));  // the reply has started
  auto second = r->stream_chat(thread_of({}), "Hi", std::nullopt, {});
  ASSERT_TRUE(second);
  // The first reply's stop channel was closed by the second request.
  auto rest = collect(std::move(*first));
  // An upper bound, since the stop may come before every piece sent so far has been passed on.
  EXPECT_LE(rest.size(), 4u);
  ASSERT_TRUE(second->recv(rt::Deadline::after(10s)));
  r->stop();
  auto after_stop = collect(std::move(*second));
  EXPECT_LE(after_stop.size(), 4u);
  r->stop();  // nothing left to fire
  r->unload();
}

TEST_F(LocalRig, ErrorItems) {
  // A context overflow is shown with its own fixed text and without the "stream error: " prefix
  // that other failures get.
  script({{"replies", {{{"context_overflow", true}}}}});
  auto r = rig();
  ASSERT_TRUE(r->load(std::nullopt));
  EXPECT_EQ(joined(collect(std::move(*r->stream_chat(thread_of({}), "Hi", std::nullopt, {})))),
            std::string("[error:") + kContextOverflowText + "]");
  r->unload();
  script({{"replies", {{{"status", 500}, {"error", {{"error", {{"message", "the server broke"}}}}}}}}});
  ASSERT_TRUE(r->load(std::nullopt));
  const std::string text = joined(collect(std::move(*r->stream_chat(thread_of({}), "Hi", std::nullopt, {}))));
  // Only the start is compared: the prefix and the HTTP status. What follows comes from the
  // server's error body.
  EXPECT_EQ(text.rfind("[error:stream error: HTTP 500: ", 0), 0u) << text;
  r->unload();
  // An error event inside the stream is shown with the one prefix.
  script({{"replies", {{{"content", "so far"}, {"stream_error", {{"message", "boom"}}}}}}});
  ASSERT_TRUE(r->load(std::nullopt));
  // Text delivered before the error is kept, and the error follows it as a separate item.
  EXPECT_EQ(joined(collect(std::move(*r->stream_chat(thread_of({}), "Hi", std::nullopt, {})))),
            "so far[error:stream error: boom]");
  r->unload();
}

// Follows one crash through the layers: the reply ends with an error item, the Rig counts as
// unloaded, the engine tells its subscribers, and the next wait for the model starts a new server.
TEST_F(LocalRig, AServerThatDiesMidReplyLeavesTheModelUnloadedAndTheNextTurnLoadsIt) {
  // The load succeeds, and the server dies when the first chat request reaches it.
  script({{"crash_on_chat", true}});
  ModelEngine engine({.after_register = 1ms, .before_load = 1ms});
  auto r = rig();
  engine.register_model("m", std::nullopt, r);
  ASSERT_TRUE(wait_for_model_ready(engine, "m", std::nullopt));
  // Subscribed after the first load, so the first event to arrive is the one caused by the crash.
  auto events = engine.subscribe_status();
  const pid_t pid = record()["pid"].get<pid_t>();

  const auto items = collect(std::move(*r->stream_chat(thread_of({}), "Hi", std::nullopt, {})));
  ASSERT_EQ(items.size(), 1u) << joined(items);
  EXPECT_EQ(items[0].kind, ReplyStreamItem::Kind::Error);
  // Not the transport's words: the server stopped, and how.
  EXPECT_EQ(items[0].text, "stream error: the model server stopped while answering (signal: 9 (SIGKILL))");
  // The exit was noticed: the process reaped, the Rig unloaded, the engine announces it once.
  auto event = events.recv(rt::Deadline::after(10s));
  ASSERT_TRUE(event) << event.error().message;
  EXPECT_EQ(event->model_id, "m");
  EXPECT_TRUE(std::holds_alternative<Unloaded>(event->status));
  EXPECT_FALSE(r->is_loaded());
  // An exited process keeps its /proc entry until its parent has waited for it, so a missing entry
  // shows that it was reaped.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "not reaped";
  EXPECT_EQ(r->tokenize("x").error().message, "model needs to be initialized");

  // The old script would crash the new server too, so it is replaced before the next load.
  script({{"replies", {{{"content", "Back again"}}}}});
  ASSERT_TRUE(wait_for_model_ready(engine, "m", std::nullopt));
  EXPECT_NE(record()["pid"].get<pid_t>(), pid);
  EXPECT_EQ(joined(collect(std::move(*r->stream_chat(thread_of({}), "Hi", std::nullopt, {})))), "Back again");
  // Unloading on request is announced by the engine only.
  ASSERT_TRUE(engine.unload_model("m"));
  std::vector<LoadingStatus> later;
  while (auto e = events.recv(rt::Deadline::after(200ms))) later.push_back(e->status);
  // The reload gives Loading and Loaded, and the requested unload gives one Unloaded. A second
  // Unloaded would mean that the Rig had reported the end of its server as if it were another
  // crash.
  EXPECT_EQ(later, (std::vector<LoadingStatus>{Loading{0}, Loaded{}, Unloaded{}}));
}

TEST_F(LocalRig, ImageThreadsNeedVision) {
  // A template without image markers, so the model has no vision.
  script({{"chat_template", "plain"}});
  auto r = rig();
  ASSERT_TRUE(r->load(std::nullopt));
  db::chat::Message with_image{{db::chat::ImagePart{png_base64(4, 4), "image/png", std::nullopt}}, "user", {}, {}, {}};
  // The image is in an earlier message, not in the new prompt, and still the request is refused,
  // as the whole history would be sent. The refusal is the call's own error, not an item of a
  // reply.
  EXPECT_EQ(r->stream_chat(thread_of({with_image, user("and now text")}), "Hi", std::nullopt, {}).error().message,
            "vision_thread_mismatch: This conversation contains image messages. Switch to a vision model or continue "
            "in a copy of this conversation without images.");
  // Vision is checked before the images are looked at, so even an empty list fails here. A Rig
  // with vision answers the same call with an empty result.
  EXPECT_EQ(r->ocr_images("", {}, std::nullopt).error().message, "Current model does not support vision/image input");
  r->unload();
}

TEST(RemoteRig, LoadsQueriesAndStreamsWithTheBearerKey) {
  auto server = *FakeOpenAiServer::start({.api_key = "sk-test", .models = {"m1"}});
  server->enqueue(ScriptedReply::text("Remote hello"));
  // A path is given as well, to show that the remote address takes precedence and the file is not
  // needed.
  auto rig = std::make_shared<Rig>(RigConfig{.path = fs::path("/ignored.gguf"),
                                             .remote_url = *url::Url::parse(server->base_url()),
                                             .model_name = "m1",
                                             .api_key = "sk-test"},
                                   std::make_shared<TurnToolSource>());
  EXPECT_FALSE(rig->is_loaded());
  EXPECT_EQ(rig->inferred_context_window(), kRemoteContextWindow);
  // Nothing is loaded and no server is asked: the count is an estimate of a quarter of the length,
  // rounded up. Nine letters give 3, four give 1, and one accented letter still gives 1.
  EXPECT_EQ(*rig->tokenize("abcdefghi"), 3u);
  EXPECT_EQ(*rig->tokenize("abcd"), 1u);
  EXPECT_EQ(*rig->tokenize(""), 0u);
  EXPECT_EQ(*rig->tokenize("é"), 1u);
  EXPECT_EQ(rig->get_max_token_length(std::nullopt), 0u);
  ASSERT_TRUE(rig->load(std::nullopt));
  EXPECT_TRUE(rig->is_loaded());
  EXPECT_EQ(rig->attributes(), (std::vector<LlmAttribute>{LlmAttribute::ToolCalling, LlmAttribute::Vision}));
  // Three kinds of option are mixed: sampling settings that must pass through, the application's
  // own settings that must be left out, and model, messages and stream, which the request sets
  // itself. So "other", the empty list and false must not win.
  const Value options = {{"temperature", 0.5},  {"top_p", 0.9},         {"tokenWindow", 8192},
                         {"allowThinking", true}, {"datasetSnapshot", {{"documentName", "a.pdf"}}},
                         {"model", "other"},    {"messages", Value::array()}, {"stream", false}};
  auto items = rig->stream_chat(thread_of({}), "Hi", options, {});
  ASSERT_TRUE(items);
  EXPECT_EQ(joined(collect(std::move(*items))), "Remote hello");
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(server->requests()[0].header("authorization"), "Bearer sk-test");
  const Value body = server->chat_requests()[0];
  EXPECT_EQ(body["model"], "m1");
  EXPECT_EQ(body["stream"], true);
  // The thread is empty, so the prompt is the one message sent.
  EXPECT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(body["temperature"], 0.5);
  EXPECT_EQ(body["top_p"], 0.9);
  // Added by the Rig; the options above do not contain it.
  EXPECT_EQ(body["reasoning_format"], "auto");
  for (const char* own : {"tokenWindow", "allowThinking", "datasetSnapshot"}) EXPECT_FALSE(body.contains(own)) << own;
  rig->unload();
  EXPECT_FALSE(rig->is_loaded());
  // The window of a remote model does not depend on loading, so it is the same before, during and
  // after.
  EXPECT_EQ(rig->inferred_context_window(), kRemoteContextWindow);
}

TEST(RemoteRig, WhichMessageIsThePrompt) {
  auto server = *FakeOpenAiServer::start({.api_key = "k", .models = {"m1"}});
  // A default reply serves any number of requests, so the rows need no replies of their own.
  server->set_default_reply(ScriptedReply::text("ok"));
  auto rig = std::make_shared<Rig>(
      RigConfig{.remote_url = *url::Url::parse(server->base_url()), .model_name = "m1", .api_key = "k"},
      std::make_shared<TurnToolSource>());
  ASSERT_TRUE(rig->load(std::nullopt));
  const db::chat::Message with_image{{db::chat::TextPart{"look"}, db::chat::ImagePart{png_base64(4, 4), "image/png", std::nullopt}},
                                     "user", {}, {}, {}};
  const db::chat::Message answer{{db::chat::TextPart{"fine"}}, "assistant", {}, {}, {}};
  struct Case {
    std::vector<db::chat::Message> messages;
    std::string prompt;
    std::vector<std::string> roles;  // of the request's messages
    Value last_content;
  } cases[] = {
      // Empty prompt after a user image: that message (with its image) is the prompt.
      {{user("q"), answer, with_image}, "", {"user", "assistant", "user"}, Value()},
      // Empty prompt after a plain user message: an empty user text follows the whole history.
      {{user("q")}, "", {"user", "user"}, ""},
      // A prompt replaces the thread's trailing user message; blanks do not.
      {{user("q")}, "Hello", {"user"}, "Hello"},
      {{user("q")}, "  ", {"user", "user"}, "  "},
  };
  for (const auto& c : cases) {
    // Read to the end, so the request has certainly been recorded before it is looked at.
    collect(std::move(*rig->stream_chat(thread_of(c.messages), c.prompt, std::nullopt, {})));
    const Value body = server->chat_requests().back();
    std::vector<std::string> roles;
    for (const auto& m : body["messages"]) roles.push_back(m["role"]);
    EXPECT_EQ(roles, c.roles) << c.prompt;
    const Value& last = body["messages"].back()["content"];
    // Null marks the row whose last message carries an image. Its content is a list of parts, text
    // first and then the image, where a message of text alone is a plain string.
    if (c.last_content.is_null()) {
      ASSERT_TRUE(last.is_array());
      EXPECT_EQ(last[0], (Value{{"type", "text"}, {"text", "look"}}));
      EXPECT_EQ(last[1]["type"], "image_url");
    } else {
      EXPECT_EQ(last, c.last_content);
    }
  }
}

TEST(RemoteRig, WrongKeyArrivesAsAnErrorItem) {
  auto server = *FakeOpenAiServer::start({.api_key = "sk-test", .models = {"m1"}});
  auto rig = std::make_shared<Rig>(RigConfig{.remote_url = *url::Url::parse(server->base_url()),
                                             .model_name = "m1",
                                             .api_key = "sk-wrong"},
                                   std::make_shared<TurnToolSource>());
  // Loading succeeds with a wrong key, so the key is first put to the test by the chat request,
  // and the refusal comes inside the reply.
  ASSERT_TRUE(rig->load(std::nullopt));
  const std::string text = joined(collect(std::move(*rig->stream_chat(thread_of({}), "Hi", std::nullopt, {}))));
  EXPECT_EQ(text.rfind("[error:stream error: HTTP 401: ", 0), 0u) << text;
}

TEST(RemoteRig, OcrReadsEachImageInOrder) {
  auto server = *FakeOpenAiServer::start({.api_key = "k", .models = {"m1"}});
  // Replies are given out in the order queued, one for each image, so the order of the texts shows
  // the order in which the pages were read.
  server->enqueue(ScriptedReply::text("page one text"));
  server->enqueue(ScriptedReply::text("  page two text\n"));
  auto rig = std::make_shared<Rig>(
      RigConfig{.remote_url = *url::Url::parse(server->base_url()), .model_name = "m1", .api_key = "k"},
      std::make_shared<TurnToolSource>());
  // Not loaded yet: the OCR loads it.
  auto texts = rig->ocr_images("Read it", {{1, png_base64(8, 6), "image/png"}, {2, png_base64(1100, 10), "image/png"}},
                               Value{{"temperature", 0}});
  ASSERT_TRUE(texts) << texts.error().message;
  // The text is returned as the model gave it: the blanks and the newline of the second page are
  // kept.
  EXPECT_EQ(*texts, (std::vector<std::string>{"page one text", "  page two text\n"}));
  const auto bodies = server->chat_requests();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["temperature"], 0);
  // The Rig has a tool source, but reading images offers the model no tools.
  EXPECT_FALSE(bodies[0].contains("tools"));
  const Value& parts = bodies[0]["messages"].back()["content"];
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], (Value{{"type", "text"}, {"text", "Read it"}}));
  EXPECT_EQ(parts[1]["image_url"]["url"], "data:image/png;base64," + png_base64(8, 6));
  // The wide image was shrunk to 1024 pixels before it was sent.
  const std::string sent = bodies[1]["messages"].back()["content"][1]["image_url"]["url"];
  // Shows that the image was encoded anew; the 8 by 6 image above was sent with its bytes
  // unchanged.
  EXPECT_NE(sent, "data:image/png;base64," + png_base64(1100, 10));

  server->enqueue(ScriptedReply::text("never used"));
  // The first page is good and the second cannot be decoded. One bad page fails the whole call,
  // and the message names it by the number given with the image, not by its position.
  auto bad = rig->ocr_images("", {{1, png_base64(8, 6), "image/png"}, {2, "bm90IGFuIGltYWdl", "image/png"}},
                             std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("Failed to prepare OCR image for page 2: Failed to decode OCR image bytes", 0),
            0u)
      << bad.error().message;

  server->enqueue(ScriptedReply::error(500, {{"error", {{"message", "down"}}}}));
  // Without a page number the message says "image input" instead. The empty prompt is what makes
  // it say that none was provided.
  auto failed = rig->ocr_images("", {{std::nullopt, png_base64(8, 6), "image/png"}}, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message.rfind("OCR inference failed for image input (media type: image/png, prompt "
                                         "provided: false): HTTP 500",
                                         0),
            0u)
      << failed.error().message;
  // No images is a success with an empty list, not an error.
  EXPECT_TRUE(*rig->ocr_images("", {}, std::nullopt) == std::vector<std::string>{});
}

// Takes a remote Rig through the engine's whole cycle. The engine and the Rig keep their own idea
// of being loaded, so both are asked.
TEST(RemoteRig, EngineLoadsAQueriedModelAndUnloadsIt) {
  auto server = *FakeOpenAiServer::start({.api_key = "k", .models = {"m1"}});
  ModelEngine engine({.after_register = 1ms, .before_load = 1ms});
  auto rig = std::make_shared<Rig>(
      RigConfig{.remote_url = *url::Url::parse(server->base_url()), .model_name = "m1", .api_key = "k"},
      std::make_shared<TurnToolSource>());
  engine.register_model("m1", std::nullopt, rig);
  ASSERT_TRUE(wait_for_model_ready(engine, "m1", std::nullopt));
  EXPECT_TRUE(engine.is_model_loaded("m1"));
  EXPECT_TRUE((*engine.get_model("m1"))->is_loaded());
  ASSERT_TRUE(engine.unload_model("m1"));
  EXPECT_FALSE(rig->is_loaded());
}


TEST(RemoteRig, EachTurnsToolsSeeTheirOwnTurn) {
  auto server = *FakeOpenAiServer::start({.api_key = "k", .models = {"m1"}});
  auto rig = std::make_shared<Rig>(
      RigConfig{.remote_url = *url::Url::parse(server->base_url()), .model_name = "m1", .api_key = "k"},
      std::make_shared<TurnToolSource>());
  ASSERT_TRUE(rig->load(std::nullopt));
  // The two turns have different thread ids and separate database states, so a tool bound to the
  // wrong turn shows up in either check below.
  const rig_tools::ToolTurnContext a{"thread-a", std::make_shared<app::VectorDbState>()};
  const rig_tools::ToolTurnContext b{"thread-b", std::make_shared<app::VectorDbState>()};
  // Turn b is built while turn a is still running; a's tools keep serving a.
  auto agent_a = rig->build_agent(RigOptions{}, true, a);
  auto agent_b = rig->build_agent(RigOptions{}, true, b);
  ASSERT_TRUE(agent_a && agent_b);
  for (auto id : rig_tools::kBuiltinToolIds) {
    for (const auto& [agent, turn] : {std::pair{*agent_a, a}, std::pair{*agent_b, b}}) {
      // The cast gives access to the turn the tool was made for. A null result means that the
      // agent lacks the tool or got one of another type.
      auto tool = std::dynamic_pointer_cast<const TurnTool>(agent->tools.find(std::string(id)));
      ASSERT_TRUE(tool) << id;
      EXPECT_EQ(*tool->call("{}"), *turn.thread_id) << id;
      // Compares the pointers, so the tool must hold the very state object of its turn and not
      // another one like it.
      EXPECT_EQ(tool->turn().vector_db, turn.vector_db) << id;
    }
  }
}

}  // namespace
}  // namespace qel::model_engine::models::rig
