// A model's load with the real llama-server through qel-tarvel-headless, with calls on its file
// sent right beside it: the load reads its file until the server has it open, so a purge of its
// folder or a move of the file sent right after it, and a download of the file sent right before
// it, end as the same calls one after another end: loaded, and a chat answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "src/tests/model_program_fixture.h"
#include "testing/file_bytes.h"
#include "testing/model_fixtures.h"
#include "testing/nginx.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ModelFilesLlamaProgram : public testing::ModelProgramFixture {
 protected:
  struct Sent {
    std::string cmd;
    Json args;
  };

  void SetUp() override {
    ModelProgramFixture::SetUp();
    auto built = qel::testing::find_built_llama_server();
    ASSERT_TRUE(built.ok()) << built.error().message;
    built_ = *built;
    model_ = root_ / "tiny-llama.gguf";
    auto written = qel::testing::write_tiny_llama_gguf(model_, built_);
    ASSERT_TRUE(written.ok()) << written.error().message;
    fs::create_directories(root_ / "www");
    auto nginx = qel::testing::Nginx::start(root_ / "www", root_ / "nginx", {.server_directives = "limit_rate 4m;"});
    ASSERT_TRUE(nginx.ok()) << nginx.error().message;
    nginx_ = std::move(nginx).value();
    start({{"LLAMA_CPP_INSTALL_DIR", std::nullopt},
           {"QEL_RIG_PORT", std::to_string(qel::testing::free_port())},
           {"LLAMA_ARG_THREADS", "1"}});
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

  qel::testing::BuiltLlamaServer built_;
  fs::path model_;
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

}  // namespace
}  // namespace qel::app
