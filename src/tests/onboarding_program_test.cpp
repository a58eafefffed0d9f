// Onboarding download resolution through the real qel-tarvel-headless program, with the model hub
// address on the loopback stand-in: the chosen model file and projector with their addresses and
// local names, the catalogue's vision claim, null for what cannot be resolved, and the hand-over of
// the resolved files to the download command.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/http/client.h"
#include "src/tests/model_program_fixture.h"
#include "testing/fake_model_hub.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t GiB = 1024ull * 1024 * 1024;

class OnboardingProgram : public testing::ModelProgramFixture {
 protected:
  void SetUp() override {
    ModelProgramFixture::SetUp();
    auto hub = qel::testing::FakeModelHub::start(root_ / "hub");
    ASSERT_TRUE(hub.ok());
    hub_ = std::move(*hub);
    // Sparse files: the listing reports their full sizes.
    sparse("owner/name/A-Q8_0.gguf", 8 * GiB);
    sparse("owner/name/B-Q4_K_M.gguf", 5 * GiB);
    write("owner/name/mmproj-F16.gguf", "projector");
    write("owner/small/sub/model Q4+x.gguf", "model bytes");
    write("owner/small/mmproj-model-f16.gguf", "long projector");
    write("owner/small/MMPROJ-f16.gguf", "projector");
    write("unsloth/Qwen3.6-35B-A3B-GGUF/Qwen3.6-35B-A3B-Q4_K_M.gguf", "qwen");
    write("owner/split/M-00001-of-00002.gguf", "1");
    write("owner/split/M-00002-of-00002.gguf", "2");
    start({{"QEL_MODEL_HUB_URL", hub_->base_url()}, {"APPDATA", std::nullopt}});
  }
  void TearDown() override {
    ModelProgramFixture::TearDown();
    hub_.reset();
  }
  void sparse(const std::string& rel, uint64_t size) {
    fs::create_directories((root_ / "hub" / rel).parent_path());
    std::ofstream(root_ / "hub" / rel).close();
    fs::resize_file(root_ / "hub" / rel, size);
  }
  void write(const std::string& rel, const std::string& data) {
    fs::create_directories((root_ / "hub" / rel).parent_path());
    std::ofstream(root_ / "hub" / rel, std::ios::binary) << data;
  }
  Json resolve(const std::string& repo, const Json& budget) {
    return call("resolve_sizora_download_url", {{"repo", repo}, {"budgetGb", budget}});
  }
  Json asset(const std::string& repo, const std::string& path) {
    std::string folder = repo;
    folder.replace(folder.find('/'), 1, "--");
    return {{"downloadUrl", hub_->file_url(repo, path)}, {"outputFile", folder + "/" + path}};
  }

  std::unique_ptr<qel::testing::FakeModelHub> hub_;
};

TEST_F(OnboardingProgram, ResolvesTheModelForTheBudgetAndTheProjector) {
  EXPECT_EQ(resolve("owner/name", 6), (Json{{"model", asset("owner/name", "B-Q4_K_M.gguf")},
                                            {"mmproj", asset("owner/name", "mmproj-F16.gguf")},
                                            {"supportsVision", true},
                                            {"claimsVisionSupport", false},
                                            {"missingMmprojForClaimedVision", false}}))
      << log();
  // Nothing fits 2 GB: the first listed model file; an integer budget reads as a number.
  EXPECT_EQ(resolve("owner/name", 2)["model"], asset("owner/name", "A-Q8_0.gguf"));
  EXPECT_EQ(resolve("owner/name", 2.0)["model"], asset("owner/name", "A-Q8_0.gguf"));
  // The shortest projector (upper case sorts first among equal lengths), and an encoded path.
  Json small = resolve("owner/small", 8);
  EXPECT_EQ(small["model"], asset("owner/small", "sub/model Q4+x.gguf"));
  EXPECT_EQ(small["model"]["downloadUrl"], hub_->base_url() + "/owner/small/resolve/main/sub%2Fmodel%20Q4%2Bx.gguf");
  EXPECT_EQ(small["mmproj"], asset("owner/small", "MMPROJ-f16.gguf"));
  // The catalogue claims vision for this repository; it lists no projector.
  EXPECT_EQ(resolve("unsloth/Qwen3.6-35B-A3B-GGUF", 24),
            (Json{{"model", asset("unsloth/Qwen3.6-35B-A3B-GGUF", "Qwen3.6-35B-A3B-Q4_K_M.gguf")},
                  {"mmproj", nullptr},
                  {"supportsVision", false},
                  {"claimsVisionSupport", true},
                  {"missingMmprojForClaimedVision", true}}));
}

TEST_F(OnboardingProgram, NullForWhatCannotBeResolved) {
  EXPECT_EQ(resolve("owner/unknown", 8), nullptr);
  EXPECT_EQ(resolve("owner/split", 8), nullptr);  // offered only in parts
  size_t asked = hub_->requests().size();
  for (const char* bad : {"owner/name?recursive=false#", "../name", "owner/..", "owner/name/sub", "user@owner/name"})
    EXPECT_EQ(resolve(bad, 8), nullptr) << bad;
  EXPECT_EQ(hub_->requests().size(), asked);
  EXPECT_EQ(resolve("owner/name", "six"),
            (Json{{"rejected",
                   "invalid args `budgetGb` for command `resolve_sizora_download_url`: invalid type: string \"six\", "
                   "expected f64"}}));
}

TEST_F(OnboardingProgram, TheResolvedFilesAreHandedToTheDownloadCommand) {
  Json bundle = resolve("owner/small", 8);
  ASSERT_TRUE(bundle.is_object()) << log();
  // The addresses serve the chosen files.
  http::Client client;
  for (const auto& [key, content] : {std::pair{"model", "model bytes"}, std::pair{"mmproj", "projector"}}) {
    auto got = client.send({.url = bundle[key]["downloadUrl"].get<std::string>(), .timeouts = {.total = std::chrono::seconds(10)}});
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, content);
  }
  Json models = Json::array();
  for (const char* key : {"model", "mmproj"})
    models.push_back({{"normalHttp",
                       {{"url", bundle[key]["downloadUrl"]}, {"outputFile", bundle[key]["outputFile"]}, {"autoDownload", true}}}});
  Json started = call("sync_downloadable_models", {{"models", models}, {"isAutoDownloading", true}});
  ASSERT_EQ(started.value("status", ""), "started") << started.dump();
  // Both files land in the models folder under the names the resolution chose.
  const std::vector<std::pair<fs::path, std::string>> expected = {
      {root_ / "data" / "model" / bundle["model"]["outputFile"].get<std::string>(), "model bytes"},
      {root_ / "data" / "model" / bundle["mmproj"]["outputFile"].get<std::string>(), "projector"}};
  auto slurp = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto all_landed = [&] {
    for (const auto& [path, content] : expected)
      if (!fs::exists(path) || slurp(path) != content) return false;
    return true;
  };
  while (!all_landed() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(all_landed()) << log();
}

}  // namespace
}  // namespace qel::app
