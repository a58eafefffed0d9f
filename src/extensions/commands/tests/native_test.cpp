// The native runner and its gate, with the test helper run as a real child process.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "src/extensions/commands/install.h"
#include "src/extensions/commands/native.h"
#include "src/extensions/commands/tests/install_fixtures.h"
#include "src/utils/log_buffer.h"

namespace qel::extensions::commands::native {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;

bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

pid_t wait_for_pid_file(const fs::path& file) {
  for (int i = 0; i < 1000; ++i) {
    std::string text = qel::testing::slurp(file);
    if (!text.empty()) return std::stoi(text);
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

class NativeRunner : public extensions::testing::ManagedFolder {
 protected:
  void SetUp() override {
    ManagedFolder::SetUp();
    ext_ = native_extension(dir_ / "ext", extensions::testing::native_manifest("ext", {"fn"}));
  }
  static ExtensionNativeBinary binary(std::vector<std::string> args, std::string path = "bin/helper") {
    return ExtensionNativeBinary{.id = "helper", .path = std::move(path), .functions = {"fn"}, .args = std::move(args)};
  }
  Result<Value> call(std::vector<std::string> args, const Value& call_args = Value(), NativeCallOptions options = {}) {
    return invoke_native_binary("ext", ext_, binary(std::move(args)), "fn", call_args, options);
  }
  static std::string error_of(const Result<Value>& r) { return r.ok() ? "ok: " + r->dump() : r.error().message; }

  fs::path ext_;
};

TEST_F(NativeRunner, SendsOneRequestWithTheBinaryArgumentsInTheContentFolder) {
  auto answer = call({"--echo", "two words"}, Value::parse(R"({"b": 1, "a": [null, "x"]})"));
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ((*answer)["request"], R"({"args":{"a":[null,"x"],"b":1},"function":"fn","protocol":"stdio-json-v1"})");
  EXPECT_EQ((*answer)["args"], Value::parse(R"(["--echo", "two words"])"));
  EXPECT_EQ((*answer)["cwd"], fs::canonical(ext_).string());
  auto null_args = call({"--echo"});
  ASSERT_TRUE(null_args.ok());
  EXPECT_EQ((*null_args)["request"], R"({"args":null,"function":"fn","protocol":"stdio-json-v1"})");
}

TEST_F(NativeRunner, ResponsesAndExitStatuses) {
  const std::string kUnknown = "native function returned an unknown error";
  struct Case {
    std::vector<std::string> args;
    std::string expected;  // "ok: <json>" or the error text
  };
  for (const Case& c : std::vector<Case>{
           {{"--out", R"({"ok":true})"}, "ok: null"},
           {{"--out", R"({"ok":true,"result":{"a":1}})"}, R"(ok: {"a":1})"},
           {{"--out", R"({"ok":false})"}, kUnknown},
           {{"--out", R"({"ok":false,"error":42})"}, kUnknown},
           {{"--out", R"({"ok":false,"error":"boom"})"}, "boom"},
           {{"--out", R"({"ok":"yes","x":1})"}, R"(ok: {"ok":"yes","x":1})"},
           {{"--out", " [1,2]\n"}, "ok: [1,2]"},
           {{"--out", "7"}, "ok: 7"},
           {{"--out", R"({"ok":true} trailing)"},
            "native response is not valid JSON (trailing characters at line 1 column 13): {\"ok\":true} trailing"},
           {{}, "native response is not valid JSON (EOF while parsing a value at line 1 column 0): "},
           {{"--out", "\xEF\xBB\xBF{\"ok\":true}"},
            "native response is not valid JSON (expected value at line 1 column 1): \xEF\xBB\xBF{\"ok\":true}"},
           {{"--err", "  bad input \n", "--exit", "3"}, "native process exited with status exit code: 3: bad input"},
           {{"--err", " \n", "--out", R"({"ok":true})", "--exit", "3"},
            "native process exited with status exit code: 3"},
           {{"--signal", "9"}, "native process exited with status signal: 9"},
       }) {
    EXPECT_EQ(error_of(call(c.args)), c.expected) << c.args.size();
  }
}

TEST_F(NativeRunner, OutputLinesGoToTheLogBufferAfterTheCall) {
  app::log_buffer::clear_entries();
  ASSERT_TRUE(call({"--err", "a\r\n\r\n  b  \n", "--out", R"({"ok":true})"}).ok());
  const std::string logs = app::log_buffer::render_text();
  auto count = [&](std::string_view needle) {
    size_t n = 0;
    for (size_t at = logs.find(needle); at != std::string::npos; at = logs.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("\"side\":\"native\""), 2u) << logs;
  EXPECT_NE(logs.find("] a\n"), std::string::npos) << logs;
  EXPECT_NE(logs.find("]   b\n"), std::string::npos) << logs;
  EXPECT_EQ(count("\"side\":\"native-host\""), 2u) << logs;
  EXPECT_NE(logs.find("native process invocation started"), std::string::npos);
  EXPECT_NE(logs.find(R"("status":"exit code: 0","success":true)"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("\"stream\":\"stdout\""), std::string::npos) << "stdout of a good call is not logged";

  app::log_buffer::clear_entries();
  ASSERT_FALSE(call({"--out", "not json"}).ok());
  EXPECT_NE(app::log_buffer::render_text().find(R"("stream":"stdout","success":false)"), std::string::npos);
}

TEST_F(NativeRunner, AtTheDeadlineTheHelperIsKilledAndReaped) {
  rt::ManualClock clock;
  const fs::path pid_file = dir_ / "sleeper.pid";
  std::optional<Result<Value>> answer;
  std::thread t([&] {
    answer = call({"--pid-file", pid_file.string(), "--sleep-ms", "120000"}, Value(), {.clock = &clock});
  });
  const pid_t pid = wait_for_pid_file(pid_file);
  ASSERT_GT(pid, 0);
  clock.advance(59s);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(running(pid)) << "not before the deadline";
  clock.advance(1s);
  t.join();
  EXPECT_EQ(error_of(*answer), "native function 'fn' timed out after 60 seconds");
  EXPECT_NE(::kill(pid, 0), 0) << "killed and reaped: not even a zombie is left";
}

TEST_F(NativeRunner, AServerTheHelperDetachedOutlivesTheCall) {
  const fs::path pid_file = dir_ / "server.pid";
  const auto started = std::chrono::steady_clock::now();
  auto answer = call({"--detach", pid_file.string(), "--out", R"({"ok":true,"result":"up"})"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the call does not wait for the server's pipes";
  EXPECT_EQ(error_of(answer), "ok: \"up\"");
  const pid_t server = wait_for_pid_file(pid_file);
  ASSERT_GT(server, 0);
  EXPECT_TRUE(running(server));
  ::kill(server, SIGKILL);
}

TEST_F(NativeRunner, OutputPastTheLimitFails) {
  EXPECT_EQ(error_of(call({"--flood", std::to_string(kMaxNativeOutput + 1)})), "native process output exceeds 64 MiB");
}

TEST_F(NativeRunner, TheBinaryMustBeAFileInsideTheContentFolder) {
  fs::create_directories(dir_ / "outside");
  fs::copy_file(ext_ / "bin" / "helper", dir_ / "outside" / "helper");
  fs::create_directory_symlink(dir_ / "outside", ext_ / "linked");
  fs::create_directories(ext_ / "folder");
  auto run = [&](const std::string& path) {
    return error_of(invoke_native_binary("ext", ext_, binary({"--out", "1"}, path), "fn", Value()));
  };
  EXPECT_EQ(run("linked/helper"), "native binary path traversal blocked");
  EXPECT_EQ(run("folder"), "native binary path is not a file: " + fs::canonical(ext_ / "folder").string());
  EXPECT_EQ(run("bin/missing"), "native binary does not exist: " + (ext_ / "bin/missing").string());
  EXPECT_EQ(run("bin/helper"), "ok: 1");
}

// The gate in front of the runner, on records put straight into the manager.
class NativeGate : public extensions::testing::ManagedFolder {
 protected:
  void put(const std::string& id, const std::string& manifest_text, bool approve) {
    fs::path dir = native_extension(root() / id, manifest_text);
    auto manifest = read_manifest(manifest_text);
    ASSERT_TRUE(manifest.ok()) << manifest.error().message;
    auto guard = manager_.write();
    (*guard)->installed[id] = InstalledExtension{*manifest, dir, dir, false};
    if (approve) {
      write(dir / std::string(kPayloadDigestMarker), "abc");
      ASSERT_TRUE(approve_payload_digest(root(), id, "abc").ok());
    }
  }
  std::string invoke(const std::string& id, const std::string& function) {
    auto r = invoke_extension_native(manager_, id, function, Value::parse(R"({"k":1})"));
    return r.ok() ? "ok: " + r->dump() : r.error().message;
  }
};

TEST_F(NativeGate, ChecksInOrderAndRunsOnlyApprovedCode) {
  using extensions::testing::native_manifest;
  put("plain", extensions::testing::manifest_json("plain"), false);
  put("no-section",
      R"({"id":"no-section","name":"n","version":"1","entry":"index.html","permissions":["native_code"]})", false);
  put("elsewhere", native_manifest("elsewhere", {"fn"}, {"--out", "1"}, R"(["windows-x86_64"])"), true);
  put("old-protocol", native_manifest("old-protocol", {"fn"}), true);
  {
    auto guard = manager_.write();
    (*guard)->installed["old-protocol"].manifest.native->binaries[0].protocol = "stdio-json-v0";
  }
  put("approved", native_manifest("approved", {"fn", "qeldp.stop_server"}, {"--echo"}), true);
  put("unapproved", native_manifest("unapproved", {"fn"}, {"--echo"}), false);

  EXPECT_EQ(invoke("Approved", "fn"), "extension not found: Approved");
  EXPECT_EQ(invoke(" approved", "fn"), "extension not found:  approved");
  EXPECT_EQ(invoke("plain", "nothing"), "extension 'plain' does not have 'native_code' permission");
  EXPECT_EQ(invoke("no-section", "fn"), "native configuration is missing in extension manifest");
  EXPECT_EQ(invoke("elsewhere", "fn"), "native function 'fn' is not available for this platform");
  EXPECT_EQ(invoke("approved", "fn "), "native function 'fn ' is not available for this platform");
  EXPECT_EQ(invoke("old-protocol", "fn"), "unsupported native protocol 'stdio-json-v0'; expected 'stdio-json-v1'");
  EXPECT_EQ(invoke("unapproved", "fn"), "native code of extension 'unapproved' was not approved by the user");
  // The digest recorded in the folder must be the approved one.
  write(root() / "approved" / std::string(kPayloadDigestMarker), "other");
  EXPECT_EQ(invoke("approved", "fn"), "native code of extension 'approved' was not approved by the user");
  write(root() / "approved" / std::string(kPayloadDigestMarker), "abc\n");
  auto answer = invoke_extension_native(manager_, "approved", "qeldp.stop_server", Value::parse(R"({"k":1})"));
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ((*answer)["request"], R"({"args":{"k":1},"function":"qeldp.stop_server","protocol":"stdio-json-v1"})");
}

}  // namespace
}  // namespace qel::extensions::commands::native
