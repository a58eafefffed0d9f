// The removal of all data and the program's end through the real qel-tarvel-headless program: the
// calls after a removal find the data deleted and what they write is there after a restart, while a
// second program still cannot start on the folder; a control is not held behind a removal that
// waits for the call it ends; the exit command answers and keeps the writes sent right before it;
// the log commands cover the entry of a call sent right before them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "src/tests/document_hub_fixture.h"
#include "src/tests/model_program_fixture.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DataRemovalProgram : public testing::ModelProgramFixture {
 protected:
  using Calls = std::vector<std::pair<std::string, Json>>;

  // The values of calls sent back to back, in order (null for a call that got no answer).
  std::vector<Json> back_to_back(const Calls& calls) {
    const std::vector<int> ids = program_->send_all(calls);
    EXPECT_EQ(ids.size(), calls.size());
    std::vector<Json> out;
    for (int id : ids) out.push_back(value_of(program_->answer(id, 120s)));
    return out;
  }
  static Json titled(Json thread, const std::string& title) {
    thread["title"] = title;
    return thread;
  }
  static std::vector<std::string> thread_ids(const Json& list) {
    std::vector<std::string> out;
    if (!list.is_array()) return {"not a list: " + list.dump()};
    for (const Json& t : list) out.push_back(t.value("id", ""));
    return out;
  }
  static Json login(const std::string& password) { return {{"username", "ann"}, {"password", password}}; }
};

// Writes sent right behind a removal land in the folder it made afresh: the same program lists
// only what came after it, a second program started meanwhile stops at the folder's lock, and the
// next start finds exactly the writes acknowledged after the removal.
TEST_F(DataRemovalProgram, LaterCallsFindTheDataDeletedAndTheirWritesAreKept) {
  start();
  const Json old_thread = call("new_thread");
  ASSERT_TRUE(old_thread.contains("id")) << old_thread << log();
  ASSERT_TRUE(call("set_settings", {{"json", {{"phase", "before"}}}}).is_null());
  const std::string old_url = "https://before.example.test/", new_url = "https://after.example.test/";
  ASSERT_TRUE(call("store_dashboard_login", {{"url", old_url}, {"login", login("old")}}).is_null());

  const std::vector<Json> got = back_to_back({{"update_thread", {{"thread", titled(old_thread, "gone")}}},
                                              {"delete_all_data", Json::object()},
                                              {"new_thread", Json::object()},
                                              {"set_settings", {{"json", {{"phase", "after"}}}}},
                                              {"store_dashboard_login", {{"url", new_url}, {"login", login("new")}}},
                                              {"get_thread_list", Json::object()},
                                              {"get_settings", Json::object()},
                                              {"get_password", {{"url", old_url}}},
                                              {"get_password", {{"url", new_url}}}});
  ASSERT_EQ(got[1], (Json{{"status", "success"}})) << log();
  const std::string new_id = got[2].value("id", "");
  ASSERT_FALSE(new_id.empty()) << got[2];
  EXPECT_EQ(thread_ids(got[5]), std::vector<std::string>{new_id});
  EXPECT_EQ(got[6].value("phase", ""), "after") << got[6];
  EXPECT_FALSE(got[7] == "old") << got[7];
  EXPECT_EQ(got[8], "new");
  // The lock file stayed with the running program.
  std::string error;
  auto second = qel::testing::HeadlessProgram::start(
      QEL_HEADLESS_PATH,
      {{"QEL_APP_DATA_DIR", (root_ / "data").string()}, {"QEL_RIG_PORT", std::nullopt}},
      root_ / "second.log", &error);
  ASSERT_NE(second, nullptr) << error;
  const std::optional<int> second_end = second->finish(60s);
  EXPECT_TRUE(second_end && *second_end != 0);
  std::ifstream second_log(root_ / "second.log");
  const std::string second_said = second->log() + std::string(std::istreambuf_iterator<char>(second_log), {});
  EXPECT_NE(second_said.find("is already in use by another process"), std::string::npos) << second_said;
  EXPECT_EQ(program_->finish(), std::optional<int>(0));

  start();
  EXPECT_EQ(thread_ids(call("get_thread_list")), std::vector<std::string>{new_id});
  EXPECT_EQ(call("get_settings").value("phase", ""), "after");
  EXPECT_EQ(call("get_password", {{"url", new_url}}), "new");
  EXPECT_FALSE(call("get_password", {{"url", old_url}}) == "old");
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// A listing and reads right before a removal: the listing's answer, written in pieces from the
// database on the shell's thread, is out before the removal closes that database, and the removal
// answers as it does one at a time (found by the order's random model).
TEST_F(DataRemovalProgram, ARemovalRightBehindAListingClosesTheDatabaseAfterIt) {
  start();
  const Json made = call("new_thread");
  ASSERT_TRUE(made.contains("id")) << made << log();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(call("update_thread", {{"thread", titled(made, "r" + std::to_string(round))}}).is_null());
    const std::vector<Json> got = back_to_back({{"get_thread_list", Json::object()},
                                                {"get_settings", Json::object()},
                                                {"delete_all_data", Json::object()},
                                                {"get_thread_list", Json::object()}});
    EXPECT_EQ(thread_ids(got[0]), std::vector<std::string>{made["id"].get<std::string>()});
    EXPECT_EQ(got[2], (Json{{"status", "success"}})) << log();
    EXPECT_EQ(thread_ids(got[3]), std::vector<std::string>{});
  }
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// An ingestion waits for the text-embedding model, whose download stalls; a removal sent behind
// it waits for the ingestion. The cancel of that download, sent behind the removal, is answered
// at once: the ingestion then ends as cancelled, and the removal after it.
TEST_F(DataRemovalProgram, AControlIsNotHeldBehindARemovalThatWaitsForWhatItEnds) {
  auto hub = testing::start_document_hub(root_);
  ASSERT_NE(hub, nullptr);
  testing::stall_embedding_model(*hub);
  start({{"QEL_MODEL_HUB_URL", hub->base_url()}});
  fs::create_directories(root_ / "docs");
  std::ofstream(root_ / "docs" / "n.csv") << "note,place\n1,harbour\n";
  const int ingestion =
      program_->send("ingest_document", {{"docPath", (root_ / "docs" / "n.csv").string()}, {"maxChunkSize", 400}});
  std::string download;
  for (auto until = std::chrono::steady_clock::now() + 120s;
       download.empty() && std::chrono::steady_clock::now() < until;) {
    for (const Json& e : program_->events("download_state_changed")) {
      if (e.value("kind", "") == "embeddingModel") download = e.value("downloadId", "");
    }
    if (download.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(download.empty()) << log();
  const std::vector<int> ids = program_->send_all({{"delete_all_data", Json::object()},
                                                   {"cancel_download", {{"downloadId", download}}}});
  ASSERT_EQ(ids.size(), 2u);
  const Json cancelled = program_->answer(ids[1], 60s);
  EXPECT_EQ(cancelled.value("ok", false), true) << cancelled << log();
  const Json ingested = program_->answer(ingestion, 60s);
  EXPECT_EQ(ingested.value("ok", true), false) << ingested;
  EXPECT_EQ(value_of(program_->answer(ids[0], 60s)), (Json{{"status", "success"}}));
  hub->clear_faults();
  hub->release_stalls();
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// The exit command right behind a thread update, a settings write and a login: the three are
// answered, the program ends with code 0, and the next start finds all three; a call sent after
// the exit is not run.
TEST_F(DataRemovalProgram, TheExitKeepsTheWritesSentRightBeforeIt) {
  start();
  const Json thread = call("new_thread");
  ASSERT_TRUE(thread.contains("id")) << thread << log();
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE(round);
    const std::string r = std::to_string(round);
    const std::vector<Json> got = back_to_back({{"update_thread", {{"thread", titled(thread, "t" + r)}}},
                                                {"set_settings", {{"json", {{"round", round}}}}},
                                                {"store_dashboard_login",
                                                 {{"url", "https://d" + r + ".example.test/"}, {"login", login(r)}}},
                                                {"plugin:process|exit", Json::object()},
                                                {"set_settings", {{"json", {{"round", -1}}}}}});
    EXPECT_FALSE(got[0].contains("rejected")) << got[0];
    EXPECT_TRUE(got[1].is_null()) << got[1];
    EXPECT_TRUE(got[2].is_null()) << got[2];
    EXPECT_TRUE(got[3].is_null()) << got[3];
    // Refused when read before the program ended, else never answered.
    EXPECT_TRUE(got[4].is_null() || got[4] == (Json{{"rejected", "the program is ending"}})) << got[4];
    EXPECT_EQ(program_->finish(), std::optional<int>(0));

    start();
    EXPECT_EQ(call("get_full_thread_object", {{"threadId", thread["id"]}}).value("title", ""), "t" + r);
    EXPECT_EQ(call("get_settings").value("round", 0), round);
    EXPECT_EQ(call("get_password", {{"url", "https://d" + r + ".example.test/"}}), r);
  }
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// get_logs right behind a call that appends to the log holds its entry; clear_logs right behind
// one clears it.
TEST_F(DataRemovalProgram, TheLogCommandsCoverTheEntryOfACallSentRightBeforeThem) {
  start();
  ASSERT_FALSE(call("get_settings").contains("rejected")) << log();  // the start-up's seeding has ended
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::vector<Json> got = back_to_back(
        {{"clear_logs", Json::object()}, {"get_document_names", Json::object()}, {"get_logs", Json::object()}});
    ASSERT_TRUE(got[2].is_string()) << got[2];
    EXPECT_NE(got[2].get<std::string>().find("get_document_names"), std::string::npos) << got[2];
    got = back_to_back(
        {{"get_document_names", Json::object()}, {"clear_logs", Json::object()}, {"get_logs", Json::object()}});
    ASSERT_TRUE(got[2].is_string()) << got[2];
    EXPECT_EQ(got[2].get<std::string>().find("get_document_names"), std::string::npos) << got[2];
  }
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

}  // namespace
}  // namespace qel::app
