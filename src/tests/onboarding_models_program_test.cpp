// First-run onboarding through the real qel-tarvel-headless program: the candidate list of this
// CPU-only machine (real /proc, lspci and vulkaninfo), the same with a stand-in nvidia-smi first
// on the program's search path, the contextLimit argument, and a model file's training context.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "sizora-core/src/models/catalogue.h"
#include "src/tests/model_program_fixture.h"
#include "testing/stand_in_tools.h"

namespace qel::app {
namespace {

class OnboardingModelsProgram : public testing::ModelProgramFixture {
 protected:
  // The names of the built-in models that name a GGUF source (the program has no cache file).
  static std::multiset<std::string> gguf_model_names() {
    std::multiset<std::string> names;
    for (const auto& m : sizora::models::load_embedded_models())
      if (!m.gguf_sources.empty()) names.insert(m.name);
    return names;
  }
  static std::string path_with(const std::filesystem::path& first) {
    const char* path = std::getenv("PATH");
    return first.string() + ":" + (path ? path : "/usr/bin:/bin");
  }
  // Checks the reply's shape and answers its entries.
  static const Json& checked_models(const Json& reply) {
    EXPECT_TRUE(reply.is_object()) << reply.dump().substr(0, 500);
    const Json& all = reply["allModels"];
    std::multiset<std::string> names;
    bool unsupported_seen = false;
    for (const auto& e : all) {
      EXPECT_EQ(e.size(), 34u);
      names.insert(e["name"].get<std::string>());
      // Supported entries first.
      if (!e["supported"].get<bool>()) unsupported_seen = true;
      EXPECT_FALSE(unsupported_seen && e["supported"].get<bool>()) << e["name"];
    }
    EXPECT_EQ(names, gguf_model_names());
    EXPECT_LE(reply["recommendations"].size(), 3u);
    std::vector<std::string> tiers;
    for (const auto& r : reply["recommendations"]) {
      tiers.push_back(r["tier"]);
      EXPECT_EQ(r["model"].size(), 34u);
      EXPECT_TRUE(r["model"]["supported"].get<bool>());
    }
    std::vector<std::string> expected_tiers = {"small", "medium", "large"};
    expected_tiers.resize(tiers.size());
    EXPECT_EQ(tiers, expected_tiers);
    return all;
  }
};

TEST_F(OnboardingModelsProgram, CpuOnlyMachineThenTwoGpus) {
  start({{"APPDATA", std::nullopt}});
  Json reply = call("get_sizora_onboarding_models", Json::object());
  const Json& cpu = checked_models(reply);
  ASSERT_FALSE(cpu.empty()) << log();
  for (const auto& e : cpu) EXPECT_EQ(e["runMode"], "cpuonly") << e["name"];
  EXPECT_EQ(reply["recommendations"].size(), 3u);

  // A stand-in nvidia-smi reporting two 24 GB adapters, first on the program's search path.
  program_.reset();
  qel::testing::StandInTools tools(root_ / "bin");
  tools.answer("nvidia-smi", "--query-gpu=addressing_mode,memory.total,name --format=csv,noheader,nounits",
               "Default, 24576, NVIDIA GeForce RTX 4090\nDefault, 24576, NVIDIA GeForce RTX 4090\n");
  start({{"APPDATA", std::nullopt}, {"PATH", path_with(tools.folder())}});
  Json with_gpus = call("get_sizora_onboarding_models", {{"contextLimit", 4096}});
  const Json& gpu = checked_models(with_gpus);
  ASSERT_FALSE(gpu.empty()) << log();
  size_t in_vram = 0;
  for (const auto& e : gpu) {
    EXPECT_NE(e["runMode"], "cpuonly") << e["name"];
    for (const auto& note : e["notes"]) in_vram += note == "GPU: model loaded into VRAM";
  }
  EXPECT_GT(in_vram, gpu.size() / 2);
  EXPECT_FALSE(tools.runs().empty());
}

TEST_F(OnboardingModelsProgram, ContextLimitArgument) {
  start({{"APPDATA", std::nullopt}, {"PATH", "/nonexistent"}});  // no tools: a quick probe
  for (const Json& accepted : {Json(nullptr), Json(4096), Json(4294967295u)}) {
    Json reply = call("get_sizora_onboarding_models", {{"contextLimit", accepted}});
    EXPECT_TRUE(reply.contains("allModels")) << accepted << " " << reply.dump().substr(0, 300);
  }
  Json limited = call("get_sizora_onboarding_models", {{"contextLimit", 4096}});
  bool capped = false;
  for (const auto& e : limited["allModels"])
    for (const auto& note : e["notes"])
      capped = capped || note.get<std::string>().starts_with("Context capped at 4096 tokens");
  EXPECT_TRUE(capped);
  for (const Json& refused : {Json(-1), Json(1.5), Json(4096.0), Json(4294967296u), Json("4096")}) {
    Json reply = call("get_sizora_onboarding_models", {{"contextLimit", refused}});
    ASSERT_TRUE(reply.contains("rejected")) << refused << " " << reply.dump().substr(0, 300);
    EXPECT_NE(reply["rejected"].get<std::string>().find("contextLimit"), std::string::npos) << reply;
  }
}

TEST_F(OnboardingModelsProgram, TrainingContextOfAModelFile) {
  start();
  ASSERT_TRUE(qel::testing::write_gguf(root_ / "m.gguf", {.context_length = 131072}).ok());
  EXPECT_EQ(call("extract_n_ctx_train_from_gguf_command", {{"modelPath", (root_ / "m.gguf").string()}}),
            (Json{{"success", true}, {"n_ctx_train", 131072}}));
  EXPECT_EQ(call("extract_n_ctx_train_from_gguf_command", {{"modelPath", (root_ / "missing.gguf").string()}}),
            (Json{{"success", false}, {"error", "n_ctx_train not found in GGUF file or error parsing file"}}));
  EXPECT_TRUE(call("extract_n_ctx_train_from_gguf_command", Json::object()).contains("rejected"));

  // Only a non-negative integer is a length: a first matching key holding a boolean is none. And
  // a file without the GGUF magic is no GGUF file, even when the rest reads as one.
  const Json not_found = {{"success", false}, {"error", "n_ctx_train not found in GGUF file or error parsing file"}};
  ASSERT_TRUE(qel::testing::write_gguf(root_ / "bool.gguf", {.leading = {{"x.context_length", true}}}).ok());
  EXPECT_EQ(call("extract_n_ctx_train_from_gguf_command", {{"modelPath", (root_ / "bool.gguf").string()}}), not_found);
  ASSERT_TRUE(qel::testing::write_gguf(root_ / "magic.gguf", {.context_length = 8192}).ok());
  {
    std::fstream file(root_ / "magic.gguf", std::ios::in | std::ios::out | std::ios::binary);
    file.write("GGML", 4);
  }
  EXPECT_EQ(call("extract_n_ctx_train_from_gguf_command", {{"modelPath", (root_ / "magic.gguf").string()}}), not_found);
}

}  // namespace
}  // namespace qel::app
