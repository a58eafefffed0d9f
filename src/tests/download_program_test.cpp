// Model downloads through the real qel-tarvel-headless program against the model-hub stand-in on
// loopback: a sync with its download_state_changed events, pause and resume from the temporary
// file, cancel, retry after a hub failure, the active list, stop with and without deletion, the
// plain HTTP download command, and a SIGKILL in mid-download followed by a resumed sync.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "src/tests/model_program_fixture.h"
#include "testing/fake_model_hub.h"
#include "testing/file_bytes.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qel::testing::FakeModelHub;
using qel::testing::pattern;
using qel::testing::slurp;

class DownloadProgram : public testing::ModelProgramFixture {
 protected:
  void SetUp() override {
    ModelProgramFixture::SetUp();
    fs::create_directories(root_ / "hub" / "o" / "r");
    auto hub = FakeModelHub::start(root_ / "hub");
    ASSERT_TRUE(hub.ok()) << hub.error().message;
    hub_ = std::move(*hub);
  }
  void TearDown() override {
    program_.reset();
    hub_.reset();
    ModelProgramFixture::TearDown();
  }

  // A hub file of `size` bytes; its contents.
  std::string hub_file(const std::string& name, size_t size, unsigned salt = 1) {
    std::string bytes = pattern(size, salt);
    std::ofstream(root_ / "hub" / "o" / "r" / name, std::ios::binary) << bytes;
    return bytes;
  }
  Json sync(const std::string& name) {
    return call("sync_downloadable_models",
                {{"models", Json::array({{{"normalHttp", {{"url", hub_->file_url("o/r", name)}, {"outputFile", name},
                                                          {"autoDownload", true}}}}})},
                 {"isAutoDownloading", false},
                 {"descriptor", {{"kind", "model"}, {"displayName", name}, {"filename", name}, {"modelId", name},
                                 {"source", "modelSelection"}}}});
  }
  // Where the model library puts a file from this (non-hub) address.
  fs::path target(const std::string& name) const { return root_ / "data" / "model" / name; }
  fs::path part(const std::string& name) const {
    return target(name).parent_path() / (name + ".QelTarvelDownload");
  }
  // The temporary file once it has bytes and stops growing (the hub stalls); its length.
  uint64_t stalled_length(const std::string& name) {
    uint64_t kept = 0;
    for (int i = 0, still = 0; i < 2000 && still < 20; ++i) {
      std::this_thread::sleep_for(10ms);
      std::error_code ec;
      const uint64_t now = fs::exists(part(name)) ? fs::file_size(part(name), ec) : 0;
      still = now > 0 && now == kept ? still + 1 : 0;
      kept = now;
    }
    return kept;
  }
  // "status pct" of every download_state_changed event of one download so far.
  std::vector<std::string> states(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : program_->events("download_state_changed")) {
      if (e["downloadId"] != id) continue;
      std::string s = e["status"].get<std::string>() + " " + e["progressPct"].dump();
      if (!e["errorMessage"].is_null()) s += " " + e["errorMessage"].get<std::string>();
      out.push_back(s);
    }
    return out;
  }
  // Waits until the download's latest event has this status; its events.
  std::vector<std::string> wait_for_state(const std::string& id, const std::string& status) {
    for (int i = 0; i < 3000; ++i) {
      auto got = states(id);
      if (!got.empty() && got.back().rfind(status, 0) == 0) return got;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no " << status << " event for " << id << "\n" << log();
    return states(id);
  }
  std::string last_range() const {
    std::string range = "-";
    for (const auto& r : hub_->requests()) {
      if (r.method == "GET") range = r.has_header("range") ? r.header("range") : "-";
    }
    return range;
  }

  std::unique_ptr<FakeModelHub> hub_;
};

// Every snapshot of a running download; events "running" between the first and the end rise.
void expect_running_then(const std::vector<std::string>& events, const std::string& last) {
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), "queued 0");
  EXPECT_EQ(events.back(), last);
  for (size_t i = 1; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].rfind("running ", 0), 0u) << events[i];
}

TEST_F(DownloadProgram, SyncPausesResumesFromItsTemporaryFileAndCompletes) {
  const std::string bytes = hub_file("m.gguf", 4 << 20);
  hub_->set_fault("o/r/m.gguf", {.stall_after = 1 << 20, .times = 1});
  start();
  EXPECT_EQ(call("list_active_downloads"), Json::array());
  Json started = sync("m.gguf");
  ASSERT_EQ(started["status"], "started") << started;
  const std::string id = started["downloadId"];
  const uint64_t kept = stalled_length("m.gguf");
  ASSERT_GT(kept, 0u) << log();

  Json active = call("list_active_downloads");
  ASSERT_EQ(active.size(), 1u) << active;
  EXPECT_EQ(active[0]["downloadId"], id);
  EXPECT_EQ(active[0]["status"], "running");
  EXPECT_EQ(active[0]["canPause"], true);
  EXPECT_EQ(active[0]["modelId"], "m.gguf");
  EXPECT_TRUE(active[0].contains("errorMessage") && active[0]["errorMessage"].is_null());

  EXPECT_EQ(call("pause_download", {{"downloadId", id}}), (Json{{"status", "paused"}}));
  auto paused = wait_for_state(id, "paused");
  EXPECT_EQ(call("pause_download", {{"downloadId", id}}), (Json{{"message", "Download is not running"}, {"status", "error"}}));
  EXPECT_EQ(call("retry_download", {{"downloadId", id}}), (Json{{"message", "Download is not failed"}, {"status", "error"}}));
  EXPECT_EQ(fs::file_size(part("m.gguf")), kept);
  EXPECT_FALSE(fs::exists(target("m.gguf")));
  EXPECT_EQ(call("list_active_downloads")[0]["status"], "paused");

  EXPECT_EQ(call("resume_download", {{"downloadId", id}}), (Json{{"status", "resumed"}}));
  auto done = wait_for_state(id, "completed");
  EXPECT_EQ(done.front(), "queued 0");
  EXPECT_EQ(done.back(), "completed 100");
  EXPECT_EQ(std::count(done.begin(), done.end(), paused.back()), 1);
  EXPECT_EQ(last_range(), "bytes=" + std::to_string(kept) + "-");
  EXPECT_TRUE(slurp(target("m.gguf")) == bytes);
  EXPECT_FALSE(fs::exists(part("m.gguf")));
  EXPECT_EQ(call("list_active_downloads"), Json::array());
  EXPECT_EQ(call("resume_download", {{"downloadId", "download_0000000000000000"}}),
            (Json{{"message", "Download not found"}, {"status", "error"}}));
}

TEST_F(DownloadProgram, CancelStopAndRetry) {
  hub_file("c.gguf", 2 << 20, 2);
  hub_file("p.gguf", 2 << 20, 3);
  hub_file("s.gguf", 2 << 20, 4);
  const std::string r = hub_file("r.gguf", 300000, 5);
  hub_file("k.gguf", 2 << 20, 6);
  for (const char* f : {"o/r/c.gguf", "o/r/p.gguf", "o/r/s.gguf", "o/r/k.gguf"}) {
    hub_->set_fault(f, {.stall_after = 500000, .times = 1});
  }
  hub_->set_fault("o/r/r.gguf", {.status = 500});
  start();

  // Cancelled while running: the temporary file goes.
  const std::string c = sync("c.gguf")["downloadId"];
  ASSERT_GT(stalled_length("c.gguf"), 0u);
  EXPECT_EQ(call("cancel_download", {{"downloadId", c}}), (Json{{"status", "cancelled"}}));
  EXPECT_EQ(wait_for_state(c, "cancelled").back().rfind("cancelled", 0), 0u);
  EXPECT_FALSE(fs::exists(part("c.gguf")));
  EXPECT_EQ(call("cancel_download", {{"downloadId", c}}),
            (Json{{"message", "Download cannot be cancelled"}, {"status", "error"}}));

  // Cancelled while paused: the temporary file goes too.
  const std::string p = sync("p.gguf")["downloadId"];
  ASSERT_GT(stalled_length("p.gguf"), 0u);
  EXPECT_EQ(call("pause_download", {{"downloadId", p}}), (Json{{"status", "paused"}}));
  wait_for_state(p, "paused");
  EXPECT_EQ(call("cancel_download", {{"downloadId", p}}), (Json{{"status", "cancelled"}}));
  EXPECT_FALSE(fs::exists(part("p.gguf")));

  // Stopped by file name without deletion: paused, the file kept; a second stop finds nothing.
  const std::string s = sync("s.gguf")["downloadId"];
  const uint64_t kept = stalled_length("s.gguf");
  ASSERT_GT(kept, 0u);
  EXPECT_EQ(call("stop_download", {{"filename", "s.gguf"}, {"deleteFile", false}}),
            (Json{{"file_deleted", false}, {"status", "stopped"}}));
  wait_for_state(s, "paused");
  EXPECT_EQ(fs::file_size(part("s.gguf")), kept);
  // The stopped transfer ends on its own: until then a second stop finds it already stopped.
  Json again;
  for (int i = 0; i < 500; ++i) {
    again = call("stop_download", {{"filename", "s.gguf"}, {"deleteFile", false}});
    if (again != Json{{"message", "Download " + s + " is already stopped"}, {"status", "error"}}) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(again, (Json{{"message", "Download not found for id: s.gguf"}, {"status", "error"}}));
  // ... and with deletion: cancelled, the temporary file deleted.
  const std::string k = sync("k.gguf")["downloadId"];
  ASSERT_GT(stalled_length("k.gguf"), 0u);
  EXPECT_EQ(call("stop_download", {{"filename", "k.gguf"}, {"deleteFile", true}}),
            (Json{{"file_deleted", true}, {"status", "stopped"}}));
  wait_for_state(k, "cancelled");
  EXPECT_FALSE(fs::exists(part("k.gguf")));

  // A hub failure fails the session; once the hub answers, a retry completes it.
  const std::string failing = sync("r.gguf")["downloadId"];
  auto failed = wait_for_state(failing, "failed");
  EXPECT_EQ(failed.back(), "failed 0 Failed to HEAD " + hub_->file_url("o/r", "r.gguf") + ": 500 Internal Server Error");
  EXPECT_EQ(call("resume_download", {{"downloadId", failing}}),
            (Json{{"message", "Download is not paused"}, {"status", "error"}}));
  hub_->clear_faults();
  EXPECT_EQ(call("retry_download", {{"downloadId", failing}}), (Json{{"status", "retrying"}}));
  wait_for_state(failing, "completed");
  EXPECT_TRUE(slurp(target("r.gguf")) == r);

  Json active = call("list_active_downloads");
  ASSERT_EQ(active.size(), 1u) << active;  // only the paused s.gguf
  EXPECT_EQ(active[0]["downloadId"], s);
  EXPECT_EQ(active[0]["canResume"], true);
}

TEST_F(DownloadProgram, HttpDownloadCommandWritesInsideTheApplicationData) {
  const std::string a = hub_file("a.bin", 400000, 7);
  const std::string b = hub_file("b.bin", 300000, 8);
  hub_file("bad1.bin", 200000, 9);
  hub_file("bad2.bin", 200000, 10);
  // Two files a server cuts short every time and that it never resumes.
  hub_->set_fault("o/r/bad1.bin", {.ignore_range = true, .cut_after = 1000});
  hub_->set_fault("o/r/bad2.bin", {.ignore_range = true, .cut_after = 1000});
  start();
  auto progress = [&] {
    std::vector<int> out;
    for (const auto& e : program_->events("onDownloadProgress")) out.push_back(e.get<int>());
    return out;
  };

  EXPECT_EQ(call("http_download_command",
                 {{"urlAndOutputNames", Json::array({Json::array({hub_->file_url("o/r", "a.bin"), "a.bin"}),
                                                     Json::array({hub_->file_url("o/r", "b.bin"), "sub/b.bin"})})},
                  {"persistFolder", "files/one"}}),
            kDone);
  auto values = progress();
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values.back(), 100);
  EXPECT_EQ(std::count(values.begin(), values.end(), 100), 1);
  EXPECT_TRUE(slurp(root_ / "data" / "files" / "one" / "a.bin") == a);
  EXPECT_TRUE(slurp(root_ / "data" / "files" / "one" / "sub" / "b.bin") == b);

  const size_t before = values.size();
  EXPECT_EQ(call("http_download_command",
                 {{"urlAndOutputNames", Json::array({Json::array({hub_->file_url("o/r", "bad1.bin"), "bad1.bin"}),
                                                     Json::array({hub_->file_url("o/r", "a.bin"), "a2.bin"}),
                                                     Json::array({hub_->file_url("o/r", "bad2.bin"), "bad2.bin"})})},
                  {"persistFolder", "files/two"}}),
            kDone);
  values = progress();
  std::vector<int> second(values.begin() + static_cast<long>(before), values.end());
  EXPECT_EQ(std::count(second.begin(), second.end(), 101), 2);
  EXPECT_EQ(std::count(second.begin(), second.end(), 100), 0);
  EXPECT_TRUE(slurp(root_ / "data" / "files" / "two" / "a2.bin") == a);

  // Nothing is written outside the application-data folder.
  const Json one_file = Json::array({Json::array({hub_->file_url("o/r", "a.bin"), "a.bin"})});
  const Json outside = {{"urlAndOutputNames", one_file}};
  for (const std::string& folder :
       {(root_ / "elsewhere").string(), std::string("../elsewhere"), std::string("a/../../x")}) {
    Json args = outside;
    args["persistFolder"] = folder;
    Json answer = call("http_download_command", args);
    ASSERT_TRUE(answer.contains("rejected")) << answer;
    EXPECT_EQ(answer["rejected"]["error"], "download_urls_error") << folder;
  }
  Json escaping = call("http_download_command",
                       {{"urlAndOutputNames", Json::array({Json::array({hub_->file_url("o/r", "a.bin"), "../../escaped.bin"})})},
                        {"persistFolder", "files"}});
  EXPECT_EQ(escaping["rejected"]["error"], "download_urls_error") << escaping;
  EXPECT_FALSE(fs::exists(root_ / "elsewhere"));
  EXPECT_FALSE(fs::exists(root_ / "escaped.bin"));
  // Nor into the application's own stores, by folder, by name or through a link in the folder.
  fs::create_directories(root_ / "data" / "files" / "linked");
  fs::create_symlink(root_ / "data" / "backend", root_ / "data" / "files" / "linked" / "to_backend");
  fs::create_directories(root_ / "outside");
  fs::create_symlink(root_ / "outside", root_ / "data" / "files" / "linked" / "to_outside");
  for (const auto& [folder, name] : std::vector<std::pair<std::string, std::string>>{
           {"backend/main_db", "a.bin"}, {"backend", "main_db/a.bin"}, {".", "secrets.key"},
           {"extensions", "x/manifest.json"}, {"extension_approvals", "x.json"},
           {"files/linked", "to_backend/main_db/a.bin"},
           {"files/linked", "to_outside/a.bin"}}) {
    Json answer = call("http_download_command",
                       {{"urlAndOutputNames", Json::array({Json::array({hub_->file_url("o/r", "a.bin"), name})})},
                        {"persistFolder", folder}});
    EXPECT_EQ(answer["rejected"]["error"], "download_urls_error") << folder << " " << name << " " << answer;
  }
  EXPECT_FALSE(fs::exists(root_ / "data" / "backend" / "main_db" / "a.bin"));
  EXPECT_FALSE(fs::exists(root_ / "data" / "extensions" / "x"));
  EXPECT_TRUE(fs::is_empty(root_ / "outside"));

  // A probe failure answers the batch error and fetches nothing.
  Json missing = call("http_download_command",
                      {{"urlAndOutputNames", Json::array({Json::array({hub_->file_url("o/r", "none.bin"), "none.bin"})})},
                       {"persistFolder", "files"}});
  EXPECT_EQ(missing, (Json{{"rejected",
                            {{"error", "download_urls_error"},
                             {"message", "Failed to HEAD " + hub_->file_url("o/r", "none.bin") + ": 404 Not Found"}}}}));
}

// Killed in mid-download: the next start's sync resumes from the temporary file on disk.
TEST_F(DownloadProgram, SurvivesSigkillAndResumesWithTheRightRange) {
  const std::string bytes = hub_file("big.gguf", 3 << 20, 11);
  hub_->set_fault("o/r/big.gguf", {.stall_after = 1 << 20, .times = 1});
  start();
  ASSERT_EQ(sync("big.gguf")["status"], "started");
  const uint64_t kept = stalled_length("big.gguf");
  ASSERT_GT(kept, 0u) << log();
  auto status = program_->kill(SIGKILL);
  ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  EXPECT_EQ(fs::file_size(part("big.gguf")), kept);

  start();
  Json started = sync("big.gguf");
  ASSERT_EQ(started["status"], "started");
  auto done = wait_for_state(started["downloadId"], "completed");
  expect_running_then(done, "completed 100");
  EXPECT_EQ(last_range(), "bytes=" + std::to_string(kept) + "-");
  EXPECT_TRUE(slurp(target("big.gguf")) == bytes);
  EXPECT_FALSE(fs::exists(part("big.gguf")));
}

}  // namespace
}  // namespace qel::app
