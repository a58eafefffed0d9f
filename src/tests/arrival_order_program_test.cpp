// Calls sent back to back through the real qel-tarvel-headless program on the roads that pass the
// plain turn of a thing: a control that passes the limit of calls under way, folders named in
// several spellings, the removal of all data, and the files of the models folder (imports,
// listings, downloads and their sessions, purges). Each round ends as the same calls sent one after
// another end, with the same answers. Calls that name nothing of a long call's (a copy from
// another file system, long listings) are answered meanwhile.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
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

  Sent import(const fs::path& file, bool move) {
    return {"prepare_local_gguf_model", {{"filePath", file.string()}, {"moveToModelsFolder", move}}};
  }
  Sent session(const std::string& address, const std::string& name) {
    return {"sync_downloadable_models",
            {{"models", Json::array({{{"normalHttp", {{"url", address}, {"outputFile", name}, {"autoDownload", true}}}}})},
             {"isAutoDownloading", false},
             {"descriptor", {{"kind", "model"}, {"displayName", name}, {"filename", name}, {"modelId", name},
                             {"source", "modelSelection"}}}}};
  }
  // The answer of prepare_local_gguf_model for a file of the models folder.
  Json imported(const std::string& name, size_t size) const {
    return {{"status", "ok"}, {"path", fs::weakly_canonical(root_ / "data" / "model" / name).string()},
            {"filename", name}, {"size", size}};
  }
  // The regular files of a folder whose names start with `prefix`, each with its length and a
  // digest of its bytes; false when the folder is missing.
  static Json files_of(const fs::path& folder, const std::string& prefix = "") {
    if (!fs::is_directory(folder)) return false;
    Json out = Json::object();
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || !name.starts_with(prefix)) continue;
      const std::string bytes = qel::testing::slurp(entry.path());
      out[name] = {bytes.size(), std::hash<std::string>{}(bytes)};
    }
    return out;
  }
  static Json digest(const std::string& bytes) { return {bytes.size(), std::hash<std::string>{}(bytes)}; }
  static std::string user_model(const fs::path& p, size_t size, unsigned seed) {
    fs::create_directories(p.parent_path());
    std::string bytes = "GGUF" + qel::testing::pattern(size - 4, seed);
    qel::testing::write_file(p, bytes);
    return bytes;
  }

  // Round 0 one call after another, the next rounds back to back: each ends with the answers (a
  // session's id left out) and the state `expect` gives for its round.
  void each_round_ends_as(int rounds, const std::function<std::vector<Sent>(int)>& calls,
                          const std::function<Outcome(int)>& expect, const std::function<Json(int)>& state) {
    for (int r = 0; r <= rounds; ++r) {
      SCOPED_TRACE(r == 0 ? std::string("one after another") : "back to back, round " + std::to_string(r));
      const std::vector<Sent> sent = calls(r);
      Outcome got = r == 0 ? one_after_another(sent, [&] { return state(r); })
                           : back_to_back(sent, [&] { return state(r); });
      // A session's id is new for every call.
      for (Json& answer : got.answers) {
        if (answer.is_object()) answer.erase("downloadId");
      }
      const Outcome expected = expect(r);
      EXPECT_EQ(got.answers, expected.answers);
      EXPECT_EQ(got.state, expected.state);
      if (got.answers != expected.answers || got.state != expected.state) break;
    }
  }
  // Waits until the download session has ended; its last status.
  std::string settled_download(const std::string& id) {
    for (int i = 0; i < 6000; ++i) {
      const std::string last = last_download_state(id);
      if (last == "completed" || last == "failed" || last == "cancelled") return last;
      std::this_thread::sleep_for(10ms);
    }
    return last_download_state(id);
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


// A model moved into the models folder right behind a download into it of a file of the same name
// takes the next free name: the download's file and the user's model are both kept, and the
// user's copy is gone from where it was only once the model is in place.
TEST_F(ArrivalOrderProgram, AnImportBehindADownloadOfItsNameTakesTheNextName) {
  start_nginx();
  start();
  std::string user;
  std::string body;
  each_round_ends_as(
      4,
      [&](int r) {
        const std::string name = "m" + std::to_string(r) + ".gguf";
        body = qel::testing::pattern(64 << 10, 10 + r);
        qel::testing::write_file(root_ / "www" / name, body);
        user = user_model(root_ / "user" / name, 32 << 10, 20 + r);
        return std::vector<Sent>{download(nginx_->base_url() + "/" + name, name, "model"),
                                 import(root_ / "user" / name, true)};
      },
      [&](int r) {
        const std::string stem = "m" + std::to_string(r);
        return Outcome{Json::array({kDone, imported(stem + "-1.gguf", user.size())}),
                       Json{{"models", {{stem + ".gguf", digest(body)}, {stem + "-1.gguf", digest(user)}}},
                            {"source", false}}};
      },
      [&](int r) {
        const std::string stem = "m" + std::to_string(r);
        return Json{{"models", files_of(root_ / "data" / "model", stem)},
                    {"source", fs::exists(root_ / "user" / (stem + ".gguf"))}};
      });
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// A purge of the models folder (in any spelling) waiting behind a download into it comes before
// an import sent after it, and the listing and the folder's path sent after both find the
// imported model: the user's only copy is never purged.
TEST_F(ArrivalOrderProgram, APurgeOfTheModelsFolderComesBetweenTheCallsAroundIt) {
  start_nginx();
  start();
  int round = 0;
  for (const std::string spelling : {"model", "model/", "./model/."}) {
    SCOPED_TRACE(spelling);
    std::string user;
    each_round_ends_as(
        3,
        [&](int) {
          ++round;
          const std::string file = "p" + std::to_string(round) + ".bin";
          const fs::path source = root_ / "user" / ("u" + std::to_string(round) + ".gguf");
          user = user_model(source, 16 << 10, static_cast<unsigned>(round));
          return std::vector<Sent>{download(served(file, 64 << 10, static_cast<unsigned>(round)), file, "model"),
                                   {"purge_persist_folder", {{"persistFolder", spelling}}},
                                   import(source, true),
                                   {"list_local_models", {{"persistFolder", "model"}}},
                                   {"get_models_folder_path", Json::object()}};
        },
        [&](int) {
          const std::string name = "u" + std::to_string(round) + ".gguf";
          const Json model = imported(name, user.size());
          return Outcome{Json::array({kDone, {{"status", "ok"}}, model, {{"models", {model["path"]}}},
                                      {{"path", (root_ / "data" / "model").string()}}}),
                         Json{{"models", {{name, digest(user)}}}}};
        },
        [&](int) { return Json{{"models", files_of(root_ / "data" / "model")}}; });
  }
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// A model moved in right behind the removal of all data (itself waiting behind a download) comes
// after the removal: the user's only copy is in the models folder at the end.
TEST_F(ArrivalOrderProgram, AnImportBehindTheRemovalOfAllDataComesAfterIt) {
  start_nginx();
  start();
  std::string user;
  each_round_ends_as(
      2,
      [&](int r) {
        const std::string file = "e" + std::to_string(r) + ".bin";
        const fs::path source = root_ / "user" / ("e" + std::to_string(r) + ".gguf");
        user = user_model(source, 16 << 10, 70 + r);
        return std::vector<Sent>{download(served(file, 64 << 10, 70 + r), file, "before"),
                                 {"delete_all_data", Json::object()},
                                 import(source, true)};
      },
      [&](int r) {
        const std::string name = "e" + std::to_string(r) + ".gguf";
        return Outcome{Json::array({kDone, {{"status", "success"}}, imported(name, user.size())}),
                       Json{{"models", {{name, digest(user)}}}, {"source", false}}};
      },
      [&](int r) {
        return Json{{"models", files_of(root_ / "data" / "model")},
                    {"source", fs::exists(root_ / "user" / ("e" + std::to_string(r) + ".gguf"))}};
      });
  (void)program_->finish();
}

// The listing of a folder and the looks at a model file sent right behind the download of that
// file find it.
TEST_F(ArrivalOrderProgram, ReadsOfAModelFileComeAfterItsDownload) {
  start_nginx();
  start();
  std::string body;
  each_round_ends_as(
      4,
      [&](int r) {
        const std::string name = "f" + std::to_string(r) + ".gguf";
        const std::string folder = "dl" + std::to_string(r);
        body = qel::testing::pattern(64 << 10, 30 + r);
        qel::testing::write_file(root_ / "www" / name, body);
        return std::vector<Sent>{download(nginx_->base_url() + "/" + name, name, folder),
                                 {"list_local_models", {{"persistFolder", folder}}},
                                 import(root_ / "data" / folder / name, false),
                                 {"check_model_downloaded",
                                  {{"downloadEntry", {{"localFile", {{"path", (root_ / "data" / folder / name).string()}}}}}}},
                                 {"get_model_library_state_command",
                                  {{"models", Json::array({{{"id", "m"},
                                                            {"downloadEntry",
                                                             {{"localFile", {{"path", (root_ / "data" / folder / name).string()}}}}}}})}}}};
      },
      [&](int r) {
        const std::string name = "f" + std::to_string(r) + ".gguf";
        const std::string path = fs::weakly_canonical(root_ / "data" / ("dl" + std::to_string(r)) / name).string();
        return Outcome{Json::array({kDone, {{"models", {path}}},
                                    {{"status", "ok"}, {"path", path}, {"filename", name}, {"size", body.size()}},
                                    {{"path", (root_ / "data" / ("dl" + std::to_string(r)) / name).string()},
                                     {"primaryExists", true},
                                     {"downloaded", true},
                                     {"mmprojPath", nullptr},
                                     {"mmprojExists", nullptr}},
                                    Json::array({{{"modelId", "m"},
                                                  {"downloaded", true},
                                                  {"loaded", false},
                                                  {"loadingStatus", "unloaded"},
                                                  {"attributes", nullptr}}})}),
                       Json::object()};
      },
      [](int) { return Json::object(); });
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// A download session writes its file after its call is answered and holds it until it ends: a
// purge of its folder sent right after that answer comes after the session's work and leaves no
// file behind; a session of a file that a download sent before it is writing waits for that
// download instead of refusing it, and the file ends with the session's body.
TEST_F(ArrivalOrderProgram, ASessionHoldsItsFilesUntilItEnds) {
  start_nginx();
  start();
  for (int r = 0; r < 4; ++r) {
    SCOPED_TRACE(r);
    const std::string name = "s" + std::to_string(r) + ".gguf";
    const Sent sync = session(served(name, 64 << 10, 40 + r), name);
    const Json started = call(sync.cmd, sync.args);
    ASSERT_EQ(started["status"], "started") << started;
    EXPECT_EQ(call("purge_persist_folder", {{"persistFolder", "model"}}), (Json{{"status", "ok"}})) << log();
    EXPECT_FALSE(fs::exists(root_ / "data" / "model"));
    EXPECT_EQ(settled_download(started["downloadId"]), "completed");
  }

  // A resumed session holds its files as well: a purge right after the resume's answer comes
  // after the rest of the file is in place.
  {
    const std::string name = "r.gguf";
    const Sent sync = session(served(name, 192 << 10, 45), name);
    const Json started = call(sync.cmd, sync.args);
    ASSERT_EQ(started["status"], "started") << started;
    const std::string id = started["downloadId"];
    for (int i = 0; i < 3000 && !(fs::exists(part(name)) && fs::file_size(part(name)) > 0); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(call("pause_download", {{"downloadId", id}}), (Json{{"status", "paused"}})) << log();
    for (int i = 0; i < 500 && last_download_state(id) != "paused"; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(last_download_state(id), "paused");
    EXPECT_EQ(call("resume_download", {{"downloadId", id}}), (Json{{"status", "resumed"}}));
    EXPECT_EQ(call("purge_persist_folder", {{"persistFolder", "model"}}), (Json{{"status", "ok"}})) << log();
    EXPECT_FALSE(fs::exists(root_ / "data" / "model"));
    EXPECT_EQ(settled_download(id), "completed");
  }

  std::string body;
  each_round_ends_as(
      3,
      [&](int r) {
        const std::string name = "t" + std::to_string(r) + ".gguf";
        const std::string first = served("a-" + name, 64 << 10, 50 + r);
        body = qel::testing::pattern(48 << 10, 60 + r);
        qel::testing::write_file(root_ / "www" / ("b-" + name), body);
        return std::vector<Sent>{download(first, name, "model"), session(nginx_->base_url() + "/b-" + name, name)};
      },
      [&](int r) {
        return Outcome{Json::array({kDone, {{"status", "started"}}}),
                       Json{{"session", "completed"}, {"file", {{"t" + std::to_string(r) + ".gguf", digest(body)}}}}};
      },
      [&](int r) {
        std::string id;
        for (const auto& e : program_->events("download_state_changed")) {
          if (e.value("filename", "") == "t" + std::to_string(r) + ".gguf") id = e.value("downloadId", "");
        }
        const std::string last = settled_download(id);
        return Json{{"session", last}, {"file", files_of(root_ / "data" / "model", "t" + std::to_string(r))}};
      });
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// A purge names the folder it deletes, checked before anything goes: "dlp/." is "dlp", a link is
// no folder in any spelling, and a purge that answers an error has deleted nothing.
TEST_F(ArrivalOrderProgram, APurgeThatAnswersAnErrorDeletedNothing) {
  start();
  const fs::path data = root_ / "data";
  auto lay_out = [&] {
    qel::testing::write_file(data / "dlp" / "a.bin", "a");
    qel::testing::write_file(data / "kept" / "b.bin", "b");
    qel::testing::write_file(data / "file.bin", "f");
    std::error_code ec;
    fs::create_directory_symlink("kept", data / "lnk", ec);
  };
  auto state = [&] {
    return Json{{"dlp", files_of(data / "dlp")}, {"kept", files_of(data / "kept")},
                {"link", fs::is_symlink(data / "lnk")}, {"file", fs::exists(data / "file.bin")}};
  };
  const Json untouched = {{"dlp", {{"a.bin", digest("a")}}}, {"kept", {{"b.bin", digest("b")}}}, {"link", true},
                          {"file", true}};
  auto refused = [](const std::string& text) { return Json{{"rejected", {{"error_message", text}, {"status", "error"}}}}; };
  struct Case {
    std::string folder;
    Json answer;
    Json state;
  };
  Json dlp_gone = untouched;
  dlp_gone["dlp"] = false;
  const Case cases[] = {
      {"dlp/.", {{"status", "ok"}}, dlp_gone},
      {"./dlp/./", {{"status", "ok"}}, dlp_gone},
      {"lnk/", refused("Not a directory"), untouched},
      {"lnk/.", refused("Not a directory"), untouched},
      {"lnk", refused("Not a directory"), untouched},
      {"file.bin/", refused("Not a directory"), untouched},
      {"missing/.", refused("No such file or directory"), untouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    lay_out();
    EXPECT_EQ(call("purge_persist_folder", {{"persistFolder", c.folder}}), c.answer);
    EXPECT_EQ(state(), c.state);
  }
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// A model moved in from another file system is copied off the thread that takes up the calls:
// the calls sent right behind it that name nothing of it are answered while it copies, and its
// own answer comes once the whole file is in place.
TEST_F(ArrivalOrderProgram, ACopyFromAnotherFileSystemHoldsNoOtherCall) {
  const fs::path other = "/dev/shm";
  struct stat here {}, there {};
  if (::stat(root_.c_str(), &here) != 0 || ::stat(other.c_str(), &there) != 0 || here.st_dev == there.st_dev) {
    GTEST_SKIP() << "no file system other than the one of " << root_ << " at " << other;
  }
  const fs::path folder = other / ("qel-copy-" + std::to_string(getpid()));
  fs::create_directories(folder);
  const fs::path source = folder / "big.gguf";
  constexpr size_t kBlock = 1 << 20;
  constexpr size_t kBlocks = 384;
  const std::string block = "GGUF" + qel::testing::pattern(kBlock - 4, 5);
  {
    std::ofstream out(source, std::ios::binary);
    for (size_t i = 0; i < kBlocks; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  start();
  const std::vector<int> ids = program_->send_all({{"prepare_local_gguf_model", {{"filePath", source.string()}, {"moveToModelsFolder", true}}},
                                                   {"is_debug_mode", Json::object()},
                                                   {"get_settings", Json::object()},
                                                   {"stop_generation", {{"modelId", "none"}}}});
  ASSERT_EQ(ids.size(), 4u);
  std::vector<Json> answers;
  for (int id : ids) answers.push_back(value_of(program_->answer(id, 300s)));
  fs::remove_all(folder);
  EXPECT_EQ(answers[0], imported("big.gguf", kBlock * kBlocks)) << log();
  const std::vector<Json> order = program_->answer_order();
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.back(), ids[0]) << "the copy's answer comes last";
  // The whole file under the model's name.
  std::ifstream in(root_ / "data" / "model" / "big.gguf", std::ios::binary);
  std::string read(kBlock, '\0');
  size_t whole = 0;
  while (in.read(read.data(), static_cast<std::streamsize>(kBlock)) && read == block) ++whole;
  EXPECT_EQ(whole, kBlocks);
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// Listings of one kind that stream long answers are made side by side, off the thread that takes
// up the calls: a call sent right behind six of them is answered before they all are, and each
// listing is whole and the same as one alone.
TEST_F(ArrivalOrderProgram, LongListingsHoldBackNoOtherAnswer) {
  start();
  std::string text = qel::testing::pattern(10 << 10, 3);
  for (char& c : text) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
  constexpr size_t kThreads = 110;  // about 640 KB listed
  for (size_t i = 0; i < kThreads; ++i) {
    Json thread = call("new_thread");
    ASSERT_TRUE(thread.is_object()) << thread;
    thread["title"] = "t" + std::to_string(i);
    thread["messages"] = Json::array(
        {{{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"content", std::to_string(i) + text}}})}}});
    ASSERT_EQ(call("update_thread", {{"thread", thread}}), Json(nullptr));
  }
  const Json alone = call("get_thread_list");
  ASSERT_EQ(alone.size(), kThreads);
  EXPECT_GT(alone.dump().size(), size_t{600} << 10);
  for (int r = 0; r < 3; ++r) {
    SCOPED_TRACE(r);
    std::vector<std::pair<std::string, Json>> calls(6, {"get_thread_list", Json::object()});
    calls.emplace_back("get_settings", Json::object());
    const std::vector<int> ids = program_->send_all(calls);
    ASSERT_EQ(ids.size(), calls.size());
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(value_of(program_->answer(ids[i], 120s)), alone);
    EXPECT_EQ(program_->answer(ids[6]).value("ok", false), true);
    const std::vector<Json> order = program_->answer_order();
    const auto at = [&](int id) { return std::find(order.begin(), order.end(), Json(id)) - order.begin(); };
    auto last_listing = at(ids[0]);
    for (size_t i = 1; i < 6; ++i) last_listing = std::max(last_listing, at(ids[i]));
    EXPECT_LT(at(ids[6]), last_listing) << "get_settings waited for every listing";
  }
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

}  // namespace
}  // namespace qel::app
