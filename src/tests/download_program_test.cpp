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
#include "testing/connect_proxy.h"
#include "testing/fake_dashboard.h"
#include "testing/fake_model_hub.h"
#include "testing/file_bytes.h"
#include "testing/nginx.h"
#include "testing/silent_server.h"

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
  Json sync(const std::string& name) { return sync_from(hub_->file_url("o/r", name), name); }
  // A model of its own id whose file goes to `output`.
  Json sync_into(const std::string& url, const std::string& output, const std::string& model_id) {
    return call("sync_downloadable_models",
                {{"models", Json::array({{{"normalHttp", {{"url", url}, {"outputFile", output},
                                                          {"autoDownload", true}}}}})},
                 {"isAutoDownloading", false},
                 {"descriptor", {{"kind", "model"}, {"displayName", output}, {"filename", output},
                                 {"modelId", model_id}, {"source", "modelSelection"}}}});
  }
  Json sync_from(const std::string& url, const std::string& name) {
    return call("sync_downloadable_models",
                {{"models", Json::array({{{"normalHttp", {{"url", url}, {"outputFile", name},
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

// A pause sent as soon as a resume has answered pauses, whatever the resumed run has got to
// (probing the size, or its transfer not yet listed): the session stays paused and keeps its
// temporary file.
TEST_F(DownloadProgram, APauseRightAfterAResumePauses) {
  const std::string bytes = hub_file("q.gguf", 4 << 20, 7);
  hub_->set_fault("o/r/q.gguf", {.stall_after = 1 << 20, .times = 1});
  start();
  const std::string id = sync("q.gguf")["downloadId"];
  ASSERT_GT(stalled_length("q.gguf"), 0u) << log();
  ASSERT_EQ(call("pause_download", {{"downloadId", id}}), (Json{{"status", "paused"}}));
  wait_for_state(id, "paused");
  // Every resumed transfer that gets as far as the hub stalls too, so none completes.
  hub_->set_fault("o/r/q.gguf", {.stall_after = 0, .times = 100});
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // The pause goes out the moment "resumed" is read (the two calls are not ordered otherwise).
    ASSERT_EQ(call("resume_download", {{"downloadId", id}}), (Json{{"status", "resumed"}}));
    EXPECT_EQ(call("pause_download", {{"downloadId", id}}), (Json{{"status", "paused"}}));
    wait_for_state(id, "paused");
    const Json active = call("list_active_downloads");
    ASSERT_EQ(active.size(), 1u) << active;
    EXPECT_EQ(active[0]["status"], "paused");
  }
  EXPECT_FALSE(fs::exists(target("q.gguf")));
  EXPECT_TRUE(fs::exists(part("q.gguf")));
  hub_->clear_faults();
  EXPECT_EQ(call("resume_download", {{"downloadId", id}}), (Json{{"status", "resumed"}}));
  wait_for_state(id, "completed");
  EXPECT_TRUE(slurp(target("q.gguf")) == bytes);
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
  const std::string why = "Failed to HEAD " + hub_->file_url("o/r", "r.gguf") + ": 500 Internal Server Error";
  EXPECT_EQ(failed.back(), "failed 0 " + why);
  // Syncing the failed model again starts nothing and says so: no request, no event.
  const size_t asked = hub_->requests().size(), events = states(failing).size();
  EXPECT_EQ(sync("r.gguf"), (Json{{"downloadId", failing}, {"status", "failed"}, {"errorMessage", why},
                                  {"message", "The download failed; retry it to start it again"}}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(hub_->requests().size(), asked);
  EXPECT_EQ(states(failing).size(), events);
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

  // A file that gives up fails the call with the reason, alone or beside files that arrive (those
  // are in place); the interface has seen one 101 per such file and no 100.
  struct GiveUp {
    std::string folder;
    Json pairs;
    int failed;
  };
  const GiveUp give_ups[] = {
      {"files/alone", Json::array({Json::array({hub_->file_url("o/r", "bad1.bin"), "bad1.bin"})}), 1},
      {"files/two", Json::array({Json::array({hub_->file_url("o/r", "bad1.bin"), "bad1.bin"}),
                                 Json::array({hub_->file_url("o/r", "a.bin"), "a2.bin"}),
                                 Json::array({hub_->file_url("o/r", "bad2.bin"), "bad2.bin"})}),
       2},
  };
  for (const auto& g : give_ups) {
    SCOPED_TRACE(g.folder);
    const size_t before = progress().size();
    const Json answer = call("http_download_command", {{"urlAndOutputNames", g.pairs}, {"persistFolder", g.folder}});
    ASSERT_TRUE(answer.contains("rejected")) << answer;
    EXPECT_EQ(answer["rejected"]["error"], "download_failed") << answer;
    const std::string why = answer["rejected"].value("message", "");
    EXPECT_EQ(why.rfind("download failed: ", 0), 0u) << why;
    EXPECT_NE(why.find("/bad"), std::string::npos) << why;  // the file that gave up
    values = progress();
    std::vector<int> seen(values.begin() + static_cast<long>(before), values.end());
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 101), g.failed);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 100), 0);
    EXPECT_FALSE(fs::exists(root_ / "data" / g.folder / "bad1.bin"));
  }
  EXPECT_TRUE(slurp(root_ / "data" / "files" / "two" / "a2.bin") == a);

  // Stopped in mid-transfer, with or without deleting what arrived: the call says it was stopped,
  // not done, and the file is not in place.
  for (const bool delete_file : {false, true}) {
    SCOPED_TRACE(delete_file);
    const std::string folder = delete_file ? "files/deleted" : "files/kept";
    const fs::path partial = root_ / "data" / folder / "a.bin.QelTarvelDownload";
    hub_->set_fault("o/r/a.bin", {.stall_after = 100000, .times = 1});
    const int stopped = program_->send(
        "http_download_command",
        {{"urlAndOutputNames", Json::array({Json::array({hub_->file_url("o/r", "a.bin"), "a.bin"})})},
         {"persistFolder", folder}});
    std::error_code ec;
    for (int i = 0; i < 3000 && !(fs::exists(partial) && fs::file_size(partial, ec) >= 100000); ++i) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(call("stop_download", {{"filename", "a.bin"}, {"deleteFile", delete_file}}),
              (Json{{"file_deleted", delete_file}, {"status", "stopped"}}));
    EXPECT_EQ(value_of(program_->answer(stopped, 60s)),
              (Json{{"rejected", {{"error", "download_stopped"},
                                  {"message", "download stopped before its files were complete"}}}}));
    EXPECT_FALSE(fs::exists(root_ / "data" / folder / "a.bin"));
    EXPECT_EQ(fs::exists(partial), !delete_file);
    hub_->release_stalls();
  }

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
  // So does one that finds nobody at the address, and it names the address as well.
  const std::string refused = "http://127.0.0.1:" + std::to_string(qel::testing::free_port()) + "/gone.bin";
  EXPECT_EQ(call("http_download_command", {{"urlAndOutputNames", Json::array({Json::array({refused, "gone.bin"})})},
                                           {"persistFolder", "files"}}),
            (Json{{"rejected",
                   {{"error", "download_urls_error"},
                    {"message", "Failed to HEAD " + refused + ": Couldn't connect to server"}}}}));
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

// A server that sends neither ETag nor Last-Modified leaves nothing that proves which version the
// bytes on disk belong to: after a SIGKILL the next start fetches the whole file again, from zero
// and without "Range", whether the remote file changed while the program was down or not.
TEST_F(DownloadProgram, WithoutValidatorsARestartAfterSigkillStartsFromZero) {
  hub_->set_validators(false);
  start();
  for (bool changed : {true, false}) {
    SCOPED_TRACE(changed ? "changed while down" : "unchanged");
    const std::string name = changed ? "changed.gguf" : "same.gguf";
    const std::string before = hub_file(name, 3 << 20, 41);
    hub_->set_fault("o/r/" + name, {.stall_after = 1 << 20, .times = 1});
    ASSERT_EQ(sync(name)["status"], "started");
    const uint64_t kept = stalled_length(name);
    ASSERT_GT(kept, 0u) << log();
    auto status = program_->kill(SIGKILL);
    ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    ASSERT_EQ(fs::file_size(part(name)), kept);
    fs::path validator = part(name);
    validator += ".validator";
    EXPECT_EQ(slurp(validator), "ETag: \nLast-Modified: \n");
    const std::string now = changed ? hub_file(name, 3 << 20, 42) : before;

    start();
    Json started = sync(name);
    ASSERT_EQ(started["status"], "started");
    auto done = wait_for_state(started["downloadId"], "completed");
    expect_running_then(done, "completed 100");
    EXPECT_EQ(last_range(), "-");
    EXPECT_TRUE(slurp(target(name)) == now);
    EXPECT_FALSE(fs::exists(part(name)));
    EXPECT_FALSE(fs::exists(validator));
  }
}

// The remote file changes while its download is paused, and while the program is killed: the
// resume's probe shows nginx's new ETag and date against the validator kept beside the temporary
// file, so the bytes on disk go and the file is fetched from zero without Range; it ends as the
// current remote file, byte for byte (nginx slows down after its first 256 KiB).
TEST_F(DownloadProgram, AFileChangedWhilePausedOrKilledEndsAsTheCurrentRemoteFile) {
  fs::create_directories(root_ / "www");
  auto nginx = qel::testing::Nginx::start(root_ / "www", root_ / "nginx",
                                          {.server_directives = "limit_rate_after 256k; limit_rate 48k;"});
  ASSERT_TRUE(nginx.ok()) << nginx.error().message;
  auto publish = [&](const std::string& name, unsigned salt, int hours) {
    std::string bytes = pattern(512 << 10, salt);
    std::ofstream(root_ / "www" / name, std::ios::binary) << bytes;
    fs::last_write_time(root_ / "www" / name, fs::file_time_type::clock::now() + std::chrono::hours(hours));
    return bytes;
  };
  auto wait_for_bytes = [&](const std::string& name) {
    for (int i = 0; i < 1000; ++i) {
      std::error_code ec;
      if (fs::exists(part(name)) && fs::file_size(part(name), ec) >= (256u << 10)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  auto last_get = [&](const std::string& name) {
    std::string line;
    for (const auto& l : (*nginx)->access_log()) {
      if (l.rfind("GET /" + name + " ", 0) == 0) line = l;
    }
    return line;
  };

  // Paused, changed, resumed.
  publish("p.gguf", 31, 0);
  start();
  const std::string url = (*nginx)->base_url() + "/p.gguf";
  Json started = sync_from(url, "p.gguf");
  ASSERT_EQ(started["status"], "started") << started;
  const std::string id = started["downloadId"];
  ASSERT_TRUE(wait_for_bytes("p.gguf")) << log();
  EXPECT_EQ(call("pause_download", {{"downloadId", id}}), (Json{{"status", "paused"}}));
  wait_for_state(id, "paused");
  const uint64_t kept = fs::file_size(part("p.gguf"));
  const std::string current = publish("p.gguf", 32, 1);
  EXPECT_EQ(call("resume_download", {{"downloadId", id}}), (Json{{"status", "resumed"}}));
  wait_for_state(id, "completed");
  EXPECT_TRUE(slurp(target("p.gguf")) == current);
  EXPECT_GT(kept, 0u);
  EXPECT_NE(last_get("p.gguf").find("200 range=- "), std::string::npos) << last_get("p.gguf");

  // Killed, changed, started again.
  publish("k.gguf", 33, 0);
  ASSERT_EQ(sync_from((*nginx)->base_url() + "/k.gguf", "k.gguf")["status"], "started");
  ASSERT_TRUE(wait_for_bytes("k.gguf")) << log();
  auto status = program_->kill(SIGKILL);
  ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  const uint64_t left = fs::file_size(part("k.gguf"));
  const std::string now = publish("k.gguf", 34, 2);
  start();
  Json again = sync_from((*nginx)->base_url() + "/k.gguf", "k.gguf");
  ASSERT_EQ(again["status"], "started") << again;
  wait_for_state(again["downloadId"], "completed");
  EXPECT_TRUE(slurp(target("k.gguf")) == now);
  EXPECT_GT(left, 0u);
  EXPECT_NE(last_get("k.gguf").find("200 range=- "), std::string::npos) << last_get("k.gguf");
}

// Two downloads into one file, by both commands, with two different bodies: while the first
// writes its file (the hub holds it after 1 MiB), a second whose output is its temporary file or
// its validator is refused at its start with the path named; one whose output is that file takes
// its turn behind the first session instead, so the file ends with the body of the last one sent.
// No session stays running and no temporary file is left.
TEST_F(DownloadProgram, TwoDownloadsIntoOneOutputFileAreNotShared) {
  const std::string first = hub_file("a.gguf", 4 << 20, 51);
  const std::string second = hub_file("b.gguf", 3 << 20, 52);
  const std::string a = hub_->file_url("o/r", "a.gguf"), b = hub_->file_url("o/r", "b.gguf");
  hub_->set_fault("o/r/a.gguf", {.stall_after = 1 << 20, .times = 1});
  start();
  const std::string id = sync_into(a, "x.gguf", "model-a")["downloadId"];
  ASSERT_GT(stalled_length("x.gguf"), 0u) << log();
  const std::string refusal = "Another download is already writing ";
  fs::path validator = part("x.gguf");
  validator += ".validator";
  struct Case {
    std::string output;
    fs::path named;
  };
  const Case cases[] = {{"x.gguf.QelTarvelDownload", part("x.gguf")},
                        {"x.gguf.QelTarvelDownload.validator", validator}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const std::string other = sync_into(b, c.output, "model-b" + std::to_string(n++))["downloadId"];
    EXPECT_EQ(wait_for_state(other, "failed").back(), "failed 0 " + refusal + c.named.string());
    EXPECT_EQ(call("http_download_command",
                   {{"urlAndOutputNames", Json::array({Json::array({b, c.output})})}, {"persistFolder", "model"}}),
              (Json{{"rejected", {{"error", "download_urls_error"}, {"message", refusal + c.named.string()}}}}));
  }
  // The file itself: a session and then a download of it wait for the first session, in turn.
  const int again = program_->send(
      "sync_downloadable_models",
      {{"models", Json::array({{{"normalHttp", {{"url", b}, {"outputFile", "x.gguf"}, {"autoDownload", true}}}}})},
       {"isAutoDownloading", false},
       {"descriptor", {{"kind", "model"}, {"displayName", "x.gguf"}, {"filename", "x.gguf"}, {"modelId", "model-b"},
                       {"source", "modelSelection"}}}});
  const int plain = program_->send(
      "http_download_command", {{"urlAndOutputNames", Json::array({Json::array({a, "x.gguf"})})}, {"persistFolder", "model"}});
  hub_->release_stalls();
  wait_for_state(id, "completed");
  const Json second_session = value_of(program_->answer(again, 60s));
  EXPECT_EQ(second_session["status"], "started") << second_session;
  EXPECT_EQ(value_of(program_->answer(plain, 60s)), kDone);
  // The download came after the second session had ended.
  EXPECT_EQ(states(second_session.value("downloadId", "")).back(), "completed 100");
  EXPECT_TRUE(slurp(target("x.gguf")) == first);
  EXPECT_FALSE(fs::exists(part("x.gguf")));
  EXPECT_FALSE(fs::exists(validator));
  EXPECT_EQ(call("list_active_downloads"), Json::array());

  // Sent back to back (both sources held by the hub after 1 MiB): the second session waits for the
  // first, both complete, and the file ends with the second's body.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "z" + std::to_string(round) + ".gguf";
    hub_->set_fault("o/r/a.gguf", {.stall_after = 1 << 20, .times = 1});
    hub_->set_fault("o/r/b.gguf", {.stall_after = 1 << 20, .times = 1});
    auto send_sync = [&](const std::string& url, const std::string& model) {
      return program_->send(
          "sync_downloadable_models",
          {{"models", Json::array({{{"normalHttp", {{"url", url}, {"outputFile", name}, {"autoDownload", true}}}}})},
           {"isAutoDownloading", false},
           {"descriptor", {{"kind", "model"}, {"displayName", name}, {"filename", name}, {"modelId", model},
                           {"source", "modelSelection"}}}});
    };
    const int sa = send_sync(a, name + "-a"), sb = send_sync(b, name + "-b");
    const std::string ida = value_of(program_->answer(sa, 60s))["downloadId"];
    hub_->release_stalls();
    const std::string idb = value_of(program_->answer(sb, 60s))["downloadId"];
    auto settled = [&](const std::string& id) {
      auto got = states(id);
      return !got.empty() && (got.back().rfind("failed", 0) == 0 || got.back().rfind("completed", 0) == 0);
    };
    for (int i = 0; i < 3000 && !(settled(ida) && settled(idb)); ++i) std::this_thread::sleep_for(5ms);
    hub_->release_stalls();
    EXPECT_EQ(states(ida).back(), "completed 100");
    EXPECT_EQ(states(idb).back(), "completed 100");
    EXPECT_TRUE(slurp(target(name)) == second);
    EXPECT_FALSE(fs::exists(part(name)));
  }
  EXPECT_EQ(call("list_active_downloads"), Json::array());

  // Two plain downloads into one path: calls on one output path run in the order they arrived, so
  // the second waits its turn behind the first instead of sharing its file; each answers done and
  // the file is whole.
  hub_->set_fault("o/r/b.gguf", {.stall_after = 1 << 20, .times = 1});
  const fs::path folder = root_ / "data" / "files";
  const int running = program_->send(
      "http_download_command",
      {{"urlAndOutputNames", Json::array({Json::array({b, "y.bin"})})}, {"persistFolder", "files"}});
  for (int i = 0; i < 3000 && !(fs::exists(folder / "y.bin.QelTarvelDownload") &&
                                fs::file_size(folder / "y.bin.QelTarvelDownload") > 0);
       ++i) {
    std::this_thread::sleep_for(5ms);
  }
  const int queued = program_->send(
      "http_download_command",
      {{"urlAndOutputNames", Json::array({Json::array({a, "y.bin"})})}, {"persistFolder", "files"}});
  hub_->release_stalls();
  EXPECT_EQ(value_of(program_->answer(running, 60s)), kDone);
  EXPECT_EQ(value_of(program_->answer(queued, 60s)), kDone);
  const std::string whole = slurp(folder / "y.bin");
  EXPECT_TRUE(whole == first || whole == second);
  EXPECT_FALSE(fs::exists(folder / "y.bin.QelTarvelDownload"));
}

// After a SIGKILL the run that resumes the download finds another version of the remote file.
// Either the server ignores If-Range and answers the resume with 206 and the bytes of another
// version (another ETag, the weak form of the ETag, another date, no validator at all) while its
// HEAD still shows the old version: the bytes on disk are discarded and the file is fetched again
// from zero without Range in the same run. Or the probe shows the new version (a new ETag, a new
// date) while the server still answers a range with the old validator and new bytes: the bytes on
// disk are dropped before any Range is sent. Either way the file ends as the remote file is now;
// the same validator resumes.
TEST_F(DownloadProgram, AResumeAnswered206ForAnotherVersionStartsAgainFromZero) {
  using Validators = FakeModelHub::Validators;
  const std::string d1 = "Tue, 01 Dec 2026 10:00:00 GMT", d2 = "Tue, 01 Dec 2026 11:00:00 GMT";
  struct Case {
    std::string name;
    Validators before;  // of the bytes on disk
    Validators after;   // of every reply after the kill
    Validators head;    // what the probe after the kill shows
    bool changed;       // the remote file has new bytes after the kill
    bool resumes;       // the run after the kill asks for the rest of the bytes on disk first
  };
  const Case cases[] = {
      {"etag.gguf", {"\"A\"", d1}, {"\"B\"", d1}, {"\"A\"", d1}, true, true},
      {"weak.gguf", {"\"A\"", ""}, {"W/\"A\"", ""}, {"\"A\"", ""}, true, true},
      {"date.gguf", {"", d1}, {"", d2}, {"", d1}, true, true},
      {"none.gguf", {"\"A\"", d1}, {"", ""}, {"\"A\"", d1}, true, true},
      {"same.gguf", {"\"A\"", d1}, {"\"A\"", d1}, {"\"A\"", d1}, false, true},
      {"etag2.gguf", {"\"A\"", d1}, {"\"A\"", d1}, {"\"A2\"", d1}, true, false},
      {"date2.gguf", {"", d1}, {"", d1}, {"", d2}, true, false},
  };
  start();
  unsigned salt = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = hub_file(c.name, 3 << 20, ++salt);
    hub_->set_file_validators("o/r/" + c.name, c.before);
    hub_->set_fault("o/r/" + c.name, {.stall_after = 1 << 20, .times = 1});
    ASSERT_EQ(sync(c.name)["status"], "started");
    const uint64_t kept = stalled_length(c.name);
    ASSERT_GT(kept, 0u) << log();
    auto status = program_->kill(SIGKILL);
    ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    const std::string now = c.changed ? hub_file(c.name, 3 << 20, ++salt) : before;
    hub_->set_file_validators("o/r/" + c.name, c.after);
    hub_->set_head_validators("o/r/" + c.name, c.head);
    const size_t asked = hub_->requests().size();

    start();
    Json started = sync(c.name);
    ASSERT_EQ(started["status"], "started");
    wait_for_state(started["downloadId"], "completed");
    EXPECT_TRUE(slurp(target(c.name)) == now);
    EXPECT_FALSE(fs::exists(part(c.name)));
    std::vector<std::string> gets;  // "range if-range" of every GET of this run
    const auto requests = hub_->requests();
    for (size_t i = asked; i < requests.size(); ++i) {
      const auto& r = requests[i];
      if (r.method != "GET") continue;
      gets.push_back((r.has_header("range") ? r.header("range") : "-") + " " +
                     (r.has_header("if-range") ? r.header("if-range") : "-"));
    }
    const std::string resumed = "bytes=" + std::to_string(kept) + "- " + (c.before.etag.empty() ? d1 : "\"A\"");
    if (!c.resumes) {
      EXPECT_EQ(gets, std::vector<std::string>{"- -"});
    } else if (c.changed) {
      EXPECT_EQ(gets, (std::vector<std::string>{resumed, "- -"}));
    } else {
      EXPECT_EQ(gets, std::vector<std::string>{resumed});
    }
  }
}

// A server that takes the connection and never answers the size probe. The probe of a plain
// download is stopped by its file name and that of a session by pause and cancel, as a transfer
// is; the end of the input ends one still waiting (the call answers why); and with a time limit of
// one second a probe ends with the address named.
TEST_F(DownloadProgram, AProbeThatGetsNoAnswerIsStoppedEndedAndBounded) {
  qel::testing::SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  const std::string address = silent.base_url() + "/never.bin";
  const Json pairs = Json::array({Json::array({address, "never.bin"})});
  auto reached = [&](int n) {
    for (int i = 0; i < 3000 && silent.accepted() < n; ++i) std::this_thread::sleep_for(5ms);
    return silent.accepted() >= n;
  };
  start();

  const int plain = program_->send("http_download_command", {{"urlAndOutputNames", pairs}, {"persistFolder", "files"}});
  ASSERT_TRUE(reached(1));
  EXPECT_EQ(call("stop_download", {{"filename", "never.bin"}, {"deleteFile", false}}),
            (Json{{"file_deleted", false}, {"status", "stopped"}}));
  const Json kStopped = {{"rejected", {{"error", "download_stopped"},
                                       {"message", "download stopped before its files were complete"}}}};
  EXPECT_EQ(value_of(program_->answer(plain, 30s)), kStopped);
  EXPECT_FALSE(fs::exists(root_ / "data" / "files" / "never.bin"));

  const std::string id = sync_from(address, "never.gguf")["downloadId"];
  ASSERT_TRUE(reached(2));
  EXPECT_EQ(call("pause_download", {{"downloadId", id}}), (Json{{"status", "paused"}}));
  wait_for_state(id, "paused");
  EXPECT_EQ(call("resume_download", {{"downloadId", id}}), (Json{{"status", "resumed"}}));
  ASSERT_TRUE(reached(3));
  EXPECT_EQ(call("cancel_download", {{"downloadId", id}}), (Json{{"status", "cancelled"}}));
  const auto events = wait_for_state(id, "cancelled");
  EXPECT_EQ(events.back(), "cancelled 0");
  EXPECT_EQ(std::count(events.begin(), events.end(), "paused 0"), 1);
  EXPECT_EQ(call("list_active_downloads"), Json::array());

  // Paused the moment the sync or the resume has answered, before or after its file is listed: the
  // run ends at once either way (a run still probing would hold the file, and the next resume
  // would fail on it).
  const std::string quick = sync_from(address, "quick.gguf")["downloadId"];
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) {
      ASSERT_EQ(call("resume_download", {{"downloadId", quick}}), (Json{{"status", "resumed"}}));
    }
    EXPECT_EQ(call("pause_download", {{"downloadId", quick}}), (Json{{"status", "paused"}}));
    wait_for_state(quick, "paused");
  }
  EXPECT_EQ(call("cancel_download", {{"downloadId", quick}}), (Json{{"status", "cancelled"}}));
  wait_for_state(quick, "cancelled");
  for (const auto& e : states(quick)) {
    EXPECT_NE(e.rfind("failed", 0), 0u) << e;
  }
  const int probes = silent.accepted();

  const int waiting = program_->send("http_download_command", {{"urlAndOutputNames", pairs}, {"persistFolder", "files"}});
  ASSERT_TRUE(reached(probes + 1));
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
  EXPECT_EQ(program_->answer(waiting, 1s)["error"],
            (Json{{"error", "download_urls_error"},
                  {"message", "Stopped while asking " + address + " for its size: the program is ending"}}));

  start({{"QEL_DOWNLOAD_PROBE_TIMEOUT_SECS", "1"}});
  const std::string timed_out = "Failed to HEAD " + address + ": Timeout was reached";
  EXPECT_EQ(call("http_download_command", {{"urlAndOutputNames", pairs}, {"persistFolder", "files"}}),
            (Json{{"rejected", {{"error", "download_urls_error"}, {"message", timed_out}}}}));
  const std::string failed = sync_from(address, "never.gguf")["downloadId"];
  EXPECT_EQ(wait_for_state(failed, "failed").back(), "failed 0 " + timed_out);
  EXPECT_NE(program_->log_text().find(timed_out), std::string::npos) << program_->log_text();
}

// A model synced again while its download is paused gets a second session on the same file; once
// that one has put the file in place, the paused one ends completed too and is no longer listed.
TEST_F(DownloadProgram, ASessionWhoseFileAnotherCompletedEnds) {
  const std::string bytes = hub_file("twice.gguf", 4 << 20, 95);
  hub_->set_fault("o/r/twice.gguf", {.stall_after = 1 << 20, .times = 1});
  start();
  const std::string first = sync("twice.gguf")["downloadId"];
  ASSERT_GT(stalled_length("twice.gguf"), 0u) << log();
  EXPECT_EQ(call("pause_download", {{"downloadId", first}}), (Json{{"status", "paused"}}));
  const std::string paused = wait_for_state(first, "paused").back();

  const std::string second = sync("twice.gguf")["downloadId"];
  ASSERT_NE(second, first);
  wait_for_state(second, "completed");
  EXPECT_TRUE(slurp(target("twice.gguf")) == bytes);
  const auto events = wait_for_state(first, "completed");
  EXPECT_EQ(events.back(), "completed 100");
  EXPECT_EQ(events[events.size() - 2], paused);
  EXPECT_EQ(call("list_active_downloads"), Json::array());
  EXPECT_EQ(call("resume_download", {{"downloadId", first}}),
            (Json{{"message", "Download is not paused"}, {"status", "error"}}));
}

// Paths in the texts of a failed download are written as they are, unquoted.
TEST_F(DownloadProgram, AFailedDownloadNamesItsPathsUnquoted) {
  hub_file("w.bin", 300000, 70);
  fs::create_directories(target("w.bin"));  // a folder where the file goes: every rename fails
  start();
  const std::string id = sync("w.bin")["downloadId"];
  EXPECT_EQ(wait_for_state(id, "failed").back(), "failed 99 download failed: Failed to rename temporary file " +
                                                     part("w.bin").string() + " to " + target("w.bin").string() +
                                                     ": Is a directory");
}

// Output names that name no file, or hold a control character, and two entries naming one
// file, are refused before any request; nothing is left in the folder.
TEST_F(DownloadProgram, HttpDownloadCommandRefusesBadOrDuplicateNamesBeforeAnyRequest) {
  hub_file("a.bin", 1000, 12);
  start();
  const std::string a = hub_->file_url("o/r", "a.bin");
  struct Case {
    Json names;
    std::string folder;
    std::string message;
  };
  const Case cases[] = {
      {Json::array({""}), "files", R"(Output file name names no file: "")"},
      {Json::array({"."}), "files", R"(Output file name names no file: ".")"},
      {Json::array({".."}), "files", R"(Output file name names no file: "..")"},
      {Json::array({"sub/"}), "files", R"(Output file name names no file: "sub/")"},
      {Json::array({std::string("x\0y.gguf", 8)}), "files", R"(Output file name holds a control character: "x\0y.gguf")"},
      {Json::array({"x\ny.gguf"}), "files", R"(Output file name holds a control character: "x\ny.gguf")"},
      {Json::array({"a.bin", "./a.bin"}), "files", "duplicate output file: ./a.bin"},
      {Json::array({"a.bin"}), "", "Download folder is empty: name a folder inside the application-data folder"},
      {Json::array({"a.bin"}), std::string("f\x01", 2), R"(Download folder name holds a control character: "f\u{1}")"},
  };
  for (const auto& c : cases) {
    Json entries = Json::array();
    for (const auto& name : c.names) entries.push_back(Json::array({a, name}));
    EXPECT_EQ(call("http_download_command", {{"urlAndOutputNames", entries}, {"persistFolder", c.folder}}),
              (Json{{"rejected", {{"error", "download_urls_error"}, {"message", c.message}}}}))
        << c.names;
  }
  EXPECT_TRUE(hub_->requests().empty());
  EXPECT_FALSE(fs::exists(root_ / "data" / "files"));
}

// One rule for a folder named inside the application-data folder, with the same true refusal
// from both commands that take one: a name of a folder strictly inside it, relative or absolute.
// The data folder itself is refused as itself, a folder outside as outside.
TEST_F(DownloadProgram, BothFolderCommandsKeepOneRuleForTheNamedFolder) {
  hub_file("a.bin", 1000, 12);
  start();
  const fs::path data = root_ / "data";
  fs::create_directories(data / "existing");
  const std::string a = hub_->file_url("o/r", "a.bin");
  const std::string outside = "Folder is outside the application-data folder: ";
  const std::string itself = "Folder is the application-data folder itself: ";
  struct Case {
    std::string folder;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {data.string(), itself + data.string()},
      {(root_ / "elsewhere").string(), outside + (root_ / "elsewhere").string()},
      {".", itself + (data / ".").string()},
      {"existing/..", itself + (data / "existing/..").string()},
      {"../elsewhere", outside + (data / "../elsewhere").string()},
      {"existing", ""},
      {(data / "absolute").string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const Json listed = call("list_local_models", {{"persistFolder", c.folder}});
    const Json downloaded =
        call("http_download_command",
             {{"urlAndOutputNames", Json::array({Json::array({a, "a.bin"})})}, {"persistFolder", c.folder}});
    if (c.message.empty()) {
      EXPECT_EQ(listed, (Json{{"models", Json::array()}}));
      EXPECT_EQ(downloaded, kDone);
      EXPECT_TRUE(slurp(data / c.folder / "a.bin") == pattern(1000, 12));
      continue;
    }
    EXPECT_EQ(listed, (Json{{"rejected", {{"error", c.message}}}}));
    EXPECT_EQ(downloaded, (Json{{"rejected", {{"error", "download_urls_error"}, {"message", c.message}}}}));
  }
  EXPECT_FALSE(fs::exists(root_ / "elsewhere"));
}

// The models folder as a link to another disk: downloads into it and its listing are inside the
// data folder, where it resolves; a folder beside it on that disk stays outside.
TEST_F(DownloadProgram, AModelsFolderLinkedToAnotherDiskTakesDownloadsAndIsListed) {
  hub_file("m.gguf", 1000, 12);
  const fs::path data = root_ / "data", disk = root_ / "disk";
  fs::create_directories(data);
  fs::create_directories(disk / "models");
  fs::create_directory_symlink(disk / "models", data / "model");
  start();
  const std::string m = hub_->file_url("o/r", "m.gguf");
  EXPECT_EQ(call("http_download_command", {{"urlAndOutputNames", Json::array({Json::array({m, "m.gguf"})})},
                                           {"persistFolder", "model/owner--repo"}}),
            kDone);
  EXPECT_TRUE(slurp(disk / "models" / "owner--repo" / "m.gguf") == pattern(1000, 12));
  const Json listed = call("list_local_models", {{"persistFolder", "model/owner--repo"}});
  ASSERT_TRUE(listed.contains("models")) << listed;
  EXPECT_EQ(listed["models"].size(), 1u) << listed;
  const std::string beside = (data / "model" / ".." / ".." / "disk").string();
  EXPECT_EQ(call("list_local_models", {{"persistFolder", beside}}),
            (Json{{"rejected", {{"error", "Folder is outside the application-data folder: " + beside}}}}));
}

// A proxy in the environment keeps serving other hosts: the model hub and a dashboard named by
// made-up host names are reached only through the proxy stand-in (which takes every host to
// loopback), while the program's own loopback connections never reach it.
TEST_F(DownloadProgram, OtherHostsGoThroughTheProxy) {
  auto proxy = qel::testing::ConnectProxy::start();
  ASSERT_TRUE(proxy.ok()) << proxy.error().message;
  qel::testing::FakeDashboard dashboard;
  const std::string bytes = hub_file("via.gguf", 300000, 13);
  start({{"http_proxy", (*proxy)->url()}, {"grpc_proxy", (*proxy)->url()}, {"no_proxy", std::nullopt},
         {"NO_PROXY", std::nullopt}});
  const std::string hub_address = "http://hub.example:" + std::to_string(hub_->port());
  std::string url = hub_->file_url("o/r", "via.gguf");
  url.replace(0, hub_->base_url().size(), hub_address);
  Json started = sync_from(url, "via.gguf");
  ASSERT_EQ(started["status"], "started") << started;
  wait_for_state(started["downloadId"], "completed");
  EXPECT_TRUE(slurp(target("via.gguf")) == bytes);

  const std::string dashboard_address = "http://dashboard.example:" + std::to_string(dashboard.port());
  EXPECT_EQ(call("init_client", {{"dashboardUrl", dashboard_address}}), (Json{{"success", "all"}})) << log();

  bool hub_seen = false, dashboard_seen = false;
  for (const auto& line : (*proxy)->request_lines()) {
    EXPECT_EQ(line.find("127.0.0.1"), std::string::npos) << line;
    hub_seen = hub_seen || line.rfind("HEAD " + hub_address + "/", 0) == 0;
    dashboard_seen = dashboard_seen || line == "CONNECT dashboard.example:" + std::to_string(dashboard.port()) + " HTTP/1.1";
  }
  EXPECT_TRUE(hub_seen && dashboard_seen) << (*proxy)->request_lines().size();
}

}  // namespace
}  // namespace qel::app
