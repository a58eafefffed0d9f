// The model library through the real qel-tarvel-headless program: a local GGUF model loaded on
// the stand-in llama-server (installed where the toolchain looks for it), its statuses, the
// library state and unloading; the memory fit check; a model on an OpenAI-compatible server.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "src/tests/model_program_fixture.h"
#include "testing/fake_openai_server.h"
#include "testing/model_fixtures.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test lays out its model files under `root_`, starts the real program and then talks to it
// only through commands and events. Whether a model server was launched is judged from outside the
// program, by the record that the fake server leaves on disk.
class ModelLibraryProgram : public testing::ModelProgramFixture {
 protected:
  void SetUp() override {
    ModelProgramFixture::SetUp();
    std::filesystem::create_directories(root_ / "files");
  }
  // The stand-in server writes what it was started with to root/llama-record.json.
  void start() { ModelProgramFixture::start({{"FAKE_LLAMA_RECORD", (root_ / "llama-record.json").string()}}); }
  // The onModelStatus payloads once at least `count` have arrived (each test follows one model).
  std::vector<Json> statuses(size_t count) { return program_->wait_for_events("onModelStatus", count, 30s); }
};

// Follows one model through its whole life: registered, loaded, listed, unloaded, and the program
// ended. The same reference serves as `modelRef` for loading and as `downloadEntry` for the
// library state.
TEST_F(ModelLibraryProgram, LocalGgufLoadsOnTheInstalledServerAndUnloads) {
  const fs::path model = root_ / "files" / "tiny.gguf";
  ASSERT_TRUE(qel::testing::write_gguf(model).ok());
  ASSERT_TRUE(qel::testing::prepare_llama_install(root_ / "llama", root_ / "config", FAKE_LLAMA_SERVER_PATH).ok());
  start();
  const Json ref = {{"localFile", {{"path", model.string()}}}};
  const Json library = {{"models", {{{"id", "tiny"}, {"downloadEntry", ref}}}}};

  // Asked for before the model is registered, so there is no current status to send and the three
  // events below are exactly the changes made by the load.
  EXPECT_EQ(call("init_model_status"), (Json{{"status", "inited"}}));
  ASSERT_EQ(call("set_model_command", {{"modelId", "tiny"}, {"modelRef", ref}}), kDone) << log();
  EXPECT_EQ(statuses(3), (std::vector<Json>{{{"modelId", "tiny"}, {"status", "unloaded"}},
                                                    {{"modelId", "tiny"}, {"status", "loading"}, {"pct", 0}},
                                                    {{"modelId", "tiny"}, {"status", "loaded"}}}));

  // The server that answered is the installed stand-in, started on the model file.
  std::ifstream record_file(root_ / "llama-record.json");
  // Parsing without exceptions turns a missing or incomplete record into a value that is not an
  // object, so the next line fails with the program's log instead of a parse error.
  Json record = Json::parse(record_file, nullptr, false);
  ASSERT_TRUE(record.is_object()) << log();
  const auto& args = record["args"];
  auto flag = std::find(args.begin(), args.end(), "--model");
  ASSERT_NE(flag, args.end());
  EXPECT_EQ(*(flag + 1), model.string());
  // The server is started inside its installation's "bin" folder, not in the program's own working
  // directory.
  EXPECT_EQ(fs::path(record["cwd"].get<std::string>()).filename(), "bin");
  // Kept for after the unloading, when the test checks that this very process has ended.
  const pid_t server = record["pid"].get<pid_t>();

  EXPECT_EQ(call("get_model_library_state_command", library),
            Json::array({{{"modelId", "tiny"}, {"downloaded", true}, {"loaded", true}, {"loadingStatus", "loaded"},
                          {"attributes", {"toolCalling"}}}}));

  EXPECT_EQ(call("unload_model_command", {{"modelId", "tiny"}}), kDone);
  // The file is still on disk, so the model stays "downloaded". Its attributes turn from a list
  // into null, because they are given only while the model is loaded.
  EXPECT_EQ(call("get_model_library_state_command", library),
            Json::array({{{"modelId", "tiny"}, {"downloaded", true}, {"loaded", false}, {"loadingStatus", "unloaded"},
                          {"attributes", nullptr}}}));
  EXPECT_EQ(statuses(4).back(), (Json{{"modelId", "tiny"}, {"status", "unloaded"}}));
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    // Signal 0 delivers nothing and only asks whether the process exists. An ended child that its
    // parent has not yet reaped still counts as existing, so this also needs the program to
    // collect it. The loop allows about five seconds, 500 waits of 10 ms.
    gone = ::kill(server, 0) != 0;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the server still runs after unloading";

  EXPECT_EQ(program_->finish(), std::optional<int>(0));
  // Read after the program has finished, so errors logged while shutting down count too.
  EXPECT_EQ(log().find("ERROR"), std::string::npos) << log();
}

TEST_F(ModelLibraryProgram, ModelLargerThanMemoryIsRefusedBeforeAnythingStarts) {
  struct sysinfo info {};
  ASSERT_EQ(::sysinfo(&info), 0);
  // `totalram` is counted in units of `mem_unit` bytes. It is widened before multiplying so that
  // the product cannot overflow where `unsigned long` has 32 bits.
  const uint64_t total = static_cast<uint64_t>(info.totalram) * info.mem_unit;
  const fs::path model = root_ / "files" / "huge.gguf";
  // Sized from the machine itself so that the refusal does not depend on where the test runs: with
  // 16 GiB of memory the file claims 32 GiB.
  ASSERT_TRUE(qel::testing::write_gguf(model, {.apparent_size = total * 2}).ok());
  // With a server installed, a missing record later means that the memory check stopped the load,
  // not that there was nothing to start.
  ASSERT_TRUE(qel::testing::prepare_llama_install(root_ / "llama", root_ / "config", FAKE_LLAMA_SERVER_PATH).ok());
  start();

  // The memory the system calls available, as a system monitor shows it, read around the call.
  auto mem_available = [] {
    std::ifstream in("/proc/meminfo");
    for (std::string line; std::getline(in, line);) {
      // Skips the 13 characters of the label; `stoull` passes over the blanks and stops before
      // "kB". A line with 8000000 kB gives 8192000000 bytes.
      if (line.rfind("MemAvailable:", 0) == 0) return static_cast<uint64_t>(std::stoull(line.substr(13))) * 1024;
    }
    return uint64_t{0};
  };
  const uint64_t available_before = mem_available();
  Json refused = call("set_model_command", {{"modelId", "huge"}, {"modelRef", {{"localFile", {{"path", model.string()}}}}}});
  const uint64_t available_after = mem_available();
  ASSERT_TRUE(refused.contains("rejected")) << refused.dump();
  const Json& error = refused["rejected"];
  EXPECT_EQ(error.value("status", ""), "error");
  EXPECT_EQ(error.value("error_type", ""), "insufficient_total_memory_for_model");
  EXPECT_EQ(error.value("required_bytes", uint64_t{0}), total * 2);
  EXPECT_EQ(error.value("total_ram_bytes", uint64_t{0}), total);
  EXPECT_EQ(error.value("model_path", ""), model.string());
  const uint64_t reported = error.value("free_ram_bytes", uint64_t{0});
  // The defaults differ on purpose: a missing `free_ram_bytes` reads as 0 and a missing field here
  // as 1, so absent fields can't pass as equal.
  EXPECT_EQ(error.value("available_bytes", uint64_t{1}), reported);
  EXPECT_EQ(error.value("practical_available_ram_bytes", uint64_t{1}), reported);
  const uint64_t slack = uint64_t{1} << 30;  // other work on the machine moves it meanwhile
  // The slack is added to the reported value rather than taken from the lower bound, which would
  // wrap around in unsigned arithmetic on a machine with less than 1 GiB available. With 6 GiB
  // before and 5 GiB after, values from 4 to 7 GiB pass.
  EXPECT_GE(reported + slack, std::min(available_before, available_after)) << reported;
  EXPECT_LE(reported, std::max(available_before, available_after) + slack) << reported;
  // The refusal leaves the file alone, so the library still calls the model downloaded, only not
  // loaded.
  EXPECT_EQ(call("get_model_library_state_command",
                 {{"models", {{{"id", "huge"}, {"downloadEntry", {{"localFile", {{"path", model.string()}}}}}}}}}),
            Json::array({{{"modelId", "huge"}, {"downloaded", true}, {"loaded", false}, {"loadingStatus", "unloaded"},
                          {"attributes", nullptr}}}));
  EXPECT_FALSE(fs::exists(root_ / "llama-record.json"));

  // A sync with nothing to fetch completes at once.
  Json started = call("sync_downloadable_models", {{"models", Json::array()}, {"isAutoDownloading", false}});
  ASSERT_EQ(started["status"], "started") << started;
  // Starts as an object because `value` throws on a null Json, and the loop condition calls it
  // before any event has come.
  Json last = Json::object();
  for (int i = 0; i < 500 && last.value("status", "") != "completed"; ++i) {
    auto events = program_->events("download_state_changed");
    // Only the newest event matters; how many come before "completed" is left open. The wait ends
    // after about five seconds, and the checks below then fail on whatever was last seen.
    if (!events.empty()) last = events.back();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(last["downloadId"], started["downloadId"]);
  EXPECT_EQ(last["status"], "completed");
  // An empty list still ends at 100 percent, although there were no bytes to measure progress by.
  EXPECT_EQ(last["progressPct"], 100);
}

// A model or projector path naming a device, a FIFO or a folder is refused at once, before any
// server starts on it and without waiting for a writer of the FIFO; nothing is registered.
TEST_F(ModelLibraryProgram, ADeviceAFifoOrAFolderNamedAsTheModelIsRefusedBeforeAnythingStarts) {
  // Both the FIFO and the folder carry the ".gguf" ending, so their names give no reason to refuse
  // them; only the kind of file does.
  const fs::path fifo = root_ / "files" / "fifo.gguf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = root_ / "files" / "folder.gguf";
  fs::create_directories(folder);
  // A proper model for the last two cases, which must get past the model path to reach the bad
  // projector.
  const fs::path model = root_ / "files" / "small.gguf";
  ASSERT_TRUE(qel::testing::write_gguf(model).ok());
  // With the stand-in server installed, a server started on any of these would leave its record.
  ASSERT_TRUE(qel::testing::prepare_llama_install(root_ / "llama", root_ / "config", FAKE_LLAMA_SERVER_PATH).ok());
  start();
  struct Case {
    Json local_file;
    std::string path;
    // The text after the path in the message. A folder gets the system's own wording for a
    // directory, the other kinds a common one, as in "/dev/zero: not a regular file".
    std::string reason;
  } cases[] = {
      {{{"path", "/dev/zero"}}, "/dev/zero", "not a regular file"},
      {{{"path", fifo.string()}}, fifo.string(), "not a regular file"},
      {{{"path", folder.string()}}, folder.string(), "Is a directory"},
      {{{"path", model.string()}, {"mmprojPath", "/dev/zero"}}, "/dev/zero", "not a regular file"},
      {{{"path", model.string()}, {"mmprojPath", fifo.string()}}, fifo.string(), "not a regular file"},
  };
  // The answer's `path` names the offending file, so in the projector cases it is the projector
  // and not the model.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local_file.dump());
    EXPECT_EQ(call("set_model_command", {{"modelId", "odd"}, {"modelRef", {{"localFile", c.local_file}}}}),
              (Json{{"rejected",
                     {{"error_type", "not_a_regular_file"},
                      {"message", c.path + ": " + c.reason},
                      {"path", c.path},
                      {"status", "error"}}}}));
  }
  EXPECT_FALSE(fs::exists(root_ / "llama-record.json")) << "a server was started";
  // Asked with the good model file, so "downloaded" comes from that file alone, while the id "odd"
  // shows no trace of the refused calls.
  EXPECT_EQ(call("get_model_library_state_command",
                 {{"models", {{{"id", "odd"}, {"downloadEntry", {{"localFile", {{"path", model.string()}}}}}}}}}),
            Json::array({{{"modelId", "odd"}, {"downloaded", true}, {"loaded", false}, {"loadingStatus", "unloaded"},
                          {"attributes", nullptr}}}));
  // The program must also end normally; a call still waiting for a writer of the FIFO could hold
  // it up here.
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// No file and no local server are prepared, since the model lives behind an HTTP address. The key
// given to the fake server is the one that both commands send.
TEST_F(ModelLibraryProgram, ModelOnAnOpenAiCompatibleServer) {
  auto server = qel::testing::FakeOpenAiServer::start({.api_key = "sk-test", .models = {"remote-m"}});
  ASSERT_TRUE(server.ok());
  start();
  const Json ref = {{"openAICompatibleAPI", {{"baseUrl", (*server)->base_url()}, {"model", "remote-m"}, {"apiKey", "sk-test"}}}};

  Json listed = call("fetch_server_models", {{"address", (*server)->base_url()}, {"apiKey", "sk-test"}});
  // A refused call comes back as an object with "rejected", so this check catches it and prints
  // the reason before the list is indexed.
  ASSERT_TRUE(listed.is_array()) << listed.dump();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], "remote-m");

  EXPECT_EQ(call("init_model_status"), (Json{{"status", "inited"}}));
  ASSERT_EQ(call("set_model_command", {{"modelId", "remote"}, {"modelRef", ref}}), kDone) << log();
  EXPECT_EQ(statuses(3).back(), (Json{{"modelId", "remote"}, {"status", "loaded"}}));
  // A remote model counts as downloaded although nothing is on disk, and it reports its attributes
  // once loaded, as a local one does.
  EXPECT_EQ(call("get_model_library_state_command", {{"models", {{{"id", "remote"}, {"downloadEntry", ref}}}}}),
            Json::array({{{"modelId", "remote"}, {"downloaded", true}, {"loaded", true}, {"loadingStatus", "loaded"},
                          {"attributes", {"toolCalling", "vision"}}}}));
  EXPECT_EQ(call("unload_model_command", {{"modelId", "remote"}}), kDone);
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

}  // namespace
}  // namespace qel::app
