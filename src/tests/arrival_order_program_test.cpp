// Calls sent back to back through the real qel-tarvel-headless program on the roads that pass the
// plain turn of a thing: a control that passes the limit of calls under way, folders named in
// several spellings, and the removal of all data. Each round ends as the same calls sent one after
// another end, with the same answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "src/tests/model_program_fixture.h"
#include "testing/file_bytes.h"
#include "testing/nginx.h"
#include "testing/processes.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ArrivalOrderProgram : public testing::ModelProgramFixture {
 protected:
  struct Sent {
    std::string cmd;
    Json args;
  };
  struct Outcome {
    Json answers = Json::array();
    Json state;
  };

  void start_nginx() {
    fs::create_directories(root_ / "www");
    auto nginx = qel::testing::Nginx::start(root_ / "www", root_ / "nginx", {.server_directives = "limit_rate 64k;"});
    ASSERT_TRUE(nginx.ok()) << nginx.error().message;
    nginx_ = std::move(nginx).value();
  }
  // A file of `size` bytes served by nginx; its address.
  std::string served(const std::string& name, size_t size, unsigned seed) {
    std::ofstream(root_ / "www" / name, std::ios::binary) << qel::testing::pattern(size, seed);
    return nginx_->base_url() + "/" + name;
  }
  Sent download(const std::string& address, const std::string& name, const std::string& folder) {
    return {"http_download_command",
            {{"urlAndOutputNames", Json::array({Json::array({address, name})})}, {"persistFolder", folder}}};
  }

  Outcome one_after_another(const std::vector<Sent>& calls, const std::function<Json()>& state) {
    Outcome out;
    for (const Sent& c : calls) out.answers.push_back(value_of(program_->call(c.cmd, c.args, 120s)));
    out.state = state();
    return out;
  }
  Outcome back_to_back(const std::vector<Sent>& calls, const std::function<Json()>& state) {
    std::vector<std::pair<std::string, Json>> sent;
    for (const Sent& c : calls) sent.emplace_back(c.cmd, c.args);
    const std::vector<int> ids = program_->send_all(sent);
    EXPECT_EQ(ids.size(), sent.size());
    Outcome out;
    for (int id : ids) out.answers.push_back(value_of(program_->answer(id, 120s)));
    out.state = state();
    return out;
  }

  std::string part(const std::string& name) const {
    return (root_ / "data" / "model" / (name + ".QelTarvelDownload")).string();
  }
  // The last status of one download's download_state_changed events.
  std::string last_download_state(const std::string& id) {
    std::string last;
    for (const auto& e : program_->events("download_state_changed")) {
      if (e["downloadId"] == id) last = e["status"];
    }
    return last;
  }
  // The last onModelStatus of a model.
  std::string last_model_status(const std::string& model) {
    std::string last;
    for (const auto& e : program_->events("onModelStatus")) {
      if (e.value("modelId", "") == model) last = e.value("status", "");
    }
    return last;
  }
  size_t stand_in_servers() const {
    const std::string installed = (root_ / "llama").string();
    size_t n = 0;
    for (const auto& [pid, cmdline] : qel::testing::process_command_lines()) n += cmdline.starts_with(installed);
    return n;
  }

  std::unique_ptr<qel::testing::Nginx> nginx_;
};

// With room for one call under way, a download into a folder of its own holds the place; a resume
// and a pause of one paused download, sent right behind it, wait for room and pass it: the pause
// still takes effect after the resume, so the download ends paused, with the answers of the two
// calls one after another. The same for a choice of a model and its unload: the model ends
// unloaded, with no server left.
TEST_F(ArrivalOrderProgram, AControlPassesTheLimitButNotTheCallsOnItsThingBeforeIt) {
  prepare_stand_in_model();
  start_nginx();
  start({{"QEL_MAX_CALLS_IN_FLIGHT", "1"}});
  ASSERT_EQ(call("init_model_status"), (Json{{"status", "inited"}}));

  const std::string name = "paused.gguf";
  const std::string address = served(name, 8 << 20, 7);
  const Json started = call("sync_downloadable_models",
                            {{"models", Json::array({{{"normalHttp", {{"url", address}, {"outputFile", name},
                                                                      {"autoDownload", true}}}}})},
                             {"isAutoDownloading", false},
                             {"descriptor", {{"kind", "model"}, {"displayName", name}, {"filename", name},
                                             {"modelId", name}, {"source", "modelSelection"}}}});
  ASSERT_EQ(started["status"], "started") << started;
  const std::string id = started.value("downloadId", "");
  for (int i = 0; i < 3000; ++i) {
    std::error_code ec;
    if (fs::exists(part(name)) && fs::file_size(part(name), ec) >= (16u << 10)) break;
    std::this_thread::sleep_for(10ms);
  }
  (void)call("pause_download", {{"downloadId", id}});
  for (int i = 0; i < 500 && last_download_state(id) != "paused"; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(last_download_state(id), "paused") << log();

  int round = 0;
  // About a second at nginx's rate: the resume and the pause arrive while it holds the place.
  auto holder = [&] {
    ++round;
    const std::string file = "hold" + std::to_string(round) + ".bin";
    return download(served(file, 64 << 10, static_cast<unsigned>(round)), file, "holder" + std::to_string(round));
  };
  auto download_state = [&] {
    std::this_thread::sleep_for(300ms);  // a late event of a transfer would come out within this
    bool active = false;
    for (const Json& d : call("list_active_downloads")) active = active || d["downloadId"] == id;
    return Json{{"last", last_download_state(id)}, {"active", active}};
  };
  const std::vector<Sent> controls = {{"resume_download", {{"downloadId", id}}}, {"pause_download", {{"downloadId", id}}}};
  std::vector<Sent> calls = {holder()};
  calls.insert(calls.end(), controls.begin(), controls.end());
  const Outcome expected = one_after_another(calls, download_state);
  EXPECT_EQ(expected.state["last"], "paused") << expected.answers;
  for (int r = 0; r < 5; ++r) {
    SCOPED_TRACE(r);
    calls = {holder()};
    calls.insert(calls.end(), controls.begin(), controls.end());
    const Outcome got = back_to_back(calls, download_state);
    EXPECT_EQ(got.answers, expected.answers);
    EXPECT_EQ(got.state, expected.state);
    if (got.answers != expected.answers || got.state != expected.state) break;
  }

  for (int r = 0; r < 5; ++r) {
    SCOPED_TRACE(r);
    const std::string model = "model-" + std::to_string(r);
    const Outcome got = back_to_back(
        {holder(),
         {"set_model_command",
          {{"modelId", model}, {"modelRef", {{"localFile", {{"path", (root_ / "tiny.gguf").string()}}}}}}},
         {"unload_model_command", {{"modelId", model}}}},
        [&] {
          for (int i = 0; i < 500 && last_model_status(model) != "unloaded"; ++i) std::this_thread::sleep_for(10ms);
          std::this_thread::sleep_for(300ms);
          return Json{{"status", last_model_status(model)}, {"servers", stand_in_servers()}};
        });
    EXPECT_EQ(got.state, (Json{{"status", "unloaded"}, {"servers", 0}})) << got.answers;
    // An unload waiting behind the load ends it early when it is under way already.
    const Json& chosen = got.answers[1];
    EXPECT_TRUE(chosen == kDone || chosen["rejected"].value("message", "").find("cancelled") != std::string::npos)
        << chosen;
    EXPECT_EQ(got.answers[2], kDone);
  }
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// A purge of a download's folder written as "dlp/", "./dlp" or "./dlp/" is a purge of "dlp": sent
// right behind a download into "dlp", it waits for it and the folder ends gone. A download into
// "./dl/" right behind one of the same file into "dl" waits for it instead of being refused as a
// second writer of the file.
TEST_F(ArrivalOrderProgram, EverySpellingOfAFolderIsThatFolder) {
  start_nginx();
  start();
  int round = 0;
  for (const std::string spelling : {"dlp", "dlp/", "./dlp", "./dlp/"}) {
    SCOPED_TRACE(spelling);
    auto calls = [&] {
      ++round;
      const std::string file = "p" + std::to_string(round) + ".bin";
      return std::vector<Sent>{download(served(file, 64 << 10, static_cast<unsigned>(round)), file, "dlp"),
                               {"purge_persist_folder", {{"persistFolder", spelling}}}};
    };
    auto state = [&] { return Json{{"folder", fs::exists(root_ / "data" / "dlp")}}; };
    const Outcome expected = one_after_another(calls(), state);
    EXPECT_EQ(expected.state, (Json{{"folder", false}})) << expected.answers;
    for (int r = 0; r < 4; ++r) {
      const Outcome got = back_to_back(calls(), state);
      EXPECT_EQ(got.answers, expected.answers) << r;
      EXPECT_EQ(got.state, expected.state) << r;
    }
  }

  std::string same;
  auto twice = [&] {
    ++round;
    same = "same" + std::to_string(round) + ".bin";
    const std::string address = served(same, 64 << 10, static_cast<unsigned>(round));
    return std::vector<Sent>{download(address, same, "dl"), download(address, same, "./dl/")};
  };
  auto file_state = [&] {
    return Json{{"file", qel::testing::slurp(root_ / "data" / "dl" / same) == qel::testing::slurp(root_ / "www" / same)}};
  };
  const Outcome expected = one_after_another(twice(), file_state);
  EXPECT_EQ(expected.answers, (Json{{{"status", "done"}}, {{"status", "done"}}}));
  for (int r = 0; r < 4; ++r) {
    const Outcome got = back_to_back(twice(), file_state);
    EXPECT_EQ(got.answers, expected.answers) << r;
    EXPECT_EQ(got.state, expected.state) << r;
  }
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// delete_all_data right behind a download takes effect after it: the downloaded folder ends gone,
// not written again into the folder the removal made afresh.
TEST_F(ArrivalOrderProgram, DeletingAllDataComesAfterTheWritesSentBeforeIt) {
  start_nginx();
  start();
  // The program's stores are made by its start; the removal takes them too.
  ASSERT_EQ(call("get_settings").is_null(), true) << log();
  int round = 0;
  auto calls = [&] {
    ++round;
    const std::string file = "d" + std::to_string(round) + ".bin";
    return std::vector<Sent>{download(served(file, 64 << 10, static_cast<unsigned>(round)), file, "before"),
                             {"delete_all_data", Json::object()}};
  };
  auto state = [&] { return Json{{"downloads", fs::exists(root_ / "data" / "before")}}; };
  const Outcome expected = one_after_another(calls(), state);
  EXPECT_EQ(expected.answers, (Json{{{"status", "done"}}, {{"status", "success"}}}));
  EXPECT_EQ(expected.state, (Json{{"downloads", false}}));
  for (int r = 0; r < 3; ++r) {
    const Outcome got = back_to_back(calls(), state);
    EXPECT_EQ(got.answers, expected.answers) << r;
    EXPECT_EQ(got.state, expected.state) << r;
  }
  (void)program_->finish();
}

}  // namespace
}  // namespace qel::app
