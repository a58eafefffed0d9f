// Resolving a repository's files against the stand-in hub on loopback and the real catalogue
// (built-in records, plus a cache file in a temporary APPDATA folder).
#include "src/commands/resolve_sizora_download_url.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include "sizora-core/src/providers/model_hub.h"
#include "testing/fake_model_hub.h"

namespace qel::commands::resolve_sizora_download_url {
namespace {

namespace fs = std::filesystem;
// Serves hand-written repository listings from a local hub and checks which model file and
// projector resolve_asset_bundle picks from them, and what it says about vision. The fixture
// points two environment variables at the hub and at a temporary folder, and the code under test
// finds both through them. A test therefore sets a listing first and then resolves by repository
// text and budget. Sizes are multiples of this constant, so a budget of 6 lies between files of 5
// and 8 GiB.
constexpr uint64_t GiB = 1024ull * 1024 * 1024;
using Listing = testing::FakeModelHub::Listing;

// The environment belongs to the whole process, so two of these tests cannot run at once in one
// process. Separate processes can, as the process id is part of the folder's name.
class ResolveDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("resolve-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "hub");
    // Made ahead because an ofstream creates no folders, and the catalogue test writes its cache
    // file here.
    fs::create_directories(root_ / "appdata/sizora");
    auto hub = testing::FakeModelHub::start(root_ / "hub");
    ASSERT_TRUE(hub.ok());
    hub_ = std::move(*hub);
    // Set after the start, since the address is asked of the running hub.
    setenv(sizora::providers::kModelHubUrlVariable, hub_->base_url().c_str(), 1);
    setenv("APPDATA", (root_ / "appdata").c_str(), 1);
  }
  void TearDown() override {
    unsetenv(sizora::providers::kModelHubUrlVariable);
    unsetenv("APPDATA");
    // The hub goes before the folder it was started on.
    hub_.reset();
    fs::remove_all(root_);
  }
  // A listing in exactly this order.
  void listing(const std::string& repo, const std::vector<std::pair<std::string, uint64_t>>& files) {
    // The comma is written once the body is longer than its opening bracket. One file "a.gguf" of
    // 1 byte gives [{"type":"file","path":"a.gguf","size":1}]. Paths are pasted unescaped, so one
    // holding a quote or backslash would break the JSON.
    std::string body = "[";
    for (const auto& [path, size] : files)
      body += (body.size() > 1 ? "," : "") + std::string(R"({"type":"file","path":")") + path + R"(","size":)" +
              std::to_string(size) + "}";
    hub_->set_listing(repo, Listing{.body = body + "]"});
  }
  // The file part goes in as given, so the caller percent-encodes it where the name needs that.
  std::string url(const std::string& repo, const std::string& encoded) {
    return hub_->base_url() + "/" + repo + "/resolve/main/" + encoded;
  }

  fs::path root_;
  std::unique_ptr<testing::FakeModelHub> hub_;
};

TEST_F(ResolveDownload, ModelWithinTheBudgetAndTheProjector) {
  listing("owner/name", {{"Model-Q8_0.gguf", 8 * GiB}, {"Model-Q4_K_M.gguf", 5 * GiB}, {"mmproj-F16.gguf", GiB}});
  auto six = resolve_asset_bundle("owner/name", 6);
  ASSERT_TRUE(six);
  EXPECT_EQ(*six, (OnboardingModelAssetBundle{{url("owner/name", "Model-Q4_K_M.gguf"), "owner--name/Model-Q4_K_M.gguf"},
                                              OnboardingModelAsset{url("owner/name", "mmproj-F16.gguf"),
                                                                   "owner--name/mmproj-F16.gguf"},
                                              true, false, false}));
  // Nothing fits: the first listed model file, whatever its size.
  for (double budget : {2.0, 0.0, -1.0, std::nan("")}) {
    // The smallest file here has 5 GiB, above each of these budgets. The 8 GiB file is still the
    // answer, because the fallback goes by list order and not by size. NaN is covered since every
    // ordered comparison with it is false.
    auto small = resolve_asset_bundle("owner/name", budget);
    ASSERT_TRUE(small) << budget;
    EXPECT_EQ(small->model.output_file, "owner--name/Model-Q8_0.gguf") << budget;
  }
}

// "mmproj-F16.gguf" and "mmproj-f32.gguf" both have 15 characters, and "F" sorts before "f" by
// byte value, so the last listed projector wins.
TEST_F(ResolveDownload, ShortestProjectorAndLetterCase) {
  listing("owner/name", {{"MMPROJ-Model.gguf", GiB},
                         {"mmproj-model-f16.gguf", GiB},
                         {"mmproj-f32.gguf", GiB},
                         {"mmproj-F16.gguf", GiB},
                         {"Model-Q4_K_M.gguf", 5 * GiB}});
  auto b = resolve_asset_bundle("owner/name", 8);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->model.output_file, "owner--name/Model-Q4_K_M.gguf");  // "MMPROJ-Model" is no model
  ASSERT_TRUE(b->mmproj);
  EXPECT_EQ(b->mmproj->output_file, "owner--name/mmproj-F16.gguf");  // shortest, then upper case first
  listing("owner/only-projectors", {{"MMPROJ-Model.gguf", GiB}, {"sub/mmproj.gguf", GiB}});
  // Projectors alone make no bundle, whether in capitals or in a subfolder.
  EXPECT_FALSE(resolve_asset_bundle("owner/only-projectors", 8));
}

TEST_F(ResolveDownload, VisionClaimOfTheCatalogue) {
  // A built-in record lists this repository and claims vision; no projector is offered.
  listing("unsloth/Qwen3.6-35B-A3B-GGUF", {{"Qwen3.6-35B-A3B-Q4_K_M.gguf", 20 * GiB}});
  auto claimed = resolve_asset_bundle("unsloth/Qwen3.6-35B-A3B-GGUF", 24);
  ASSERT_TRUE(claimed);
  EXPECT_FALSE(claimed->mmproj);
  EXPECT_FALSE(claimed->supports_vision);
  EXPECT_TRUE(claimed->claims_vision_support);
  EXPECT_TRUE(claimed->missing_mmproj_for_claimed_vision);
  // Other letter case: no claim.
  listing("Unsloth/Qwen3.6-35B-A3B-GGUF", {{"Qwen3.6-35B-A3B-Q4_K_M.gguf", 20 * GiB}, {"mmproj-F16.gguf", GiB}});
  // The catalogue is matched by the exact repository text. Support comes from the listed projector
  // and needs no claim.
  auto other_case = resolve_asset_bundle("Unsloth/Qwen3.6-35B-A3B-GGUF", 24);
  ASSERT_TRUE(other_case);
  EXPECT_TRUE(other_case->supports_vision);
  EXPECT_FALSE(other_case->claims_vision_support);
  EXPECT_FALSE(other_case->missing_mmproj_for_claimed_vision);
  // A repository named by a record without vision claims nothing.
  listing("unsloth/LFM2-8B-A1B-GGUF", {{"LFM2-8B-A1B-Q4_K_M.gguf", 5 * GiB}});
  EXPECT_FALSE(resolve_asset_bundle("unsloth/LFM2-8B-A1B-GGUF", 8)->claims_vision_support);
  // Records of the cache file count too.
  std::ofstream(root_ / "appdata/sizora/hf_models_cache.json") << R"({"version": 2, "models": [{
      "name": "someone/Seeing-Model", "provider": "p", "parameter_count": "1B", "min_ram_gb": 1,
      "recommended_ram_gb": 2, "quantization": "Q4_K_M", "context_length": 4096, "use_case": "chat",
      "capabilities": ["vision"], "gguf_sources": [{"repo": "owner/seeing-GGUF", "provider": "owner"}]}]})";
  listing("owner/seeing-GGUF", {{"m.gguf", GiB}});
  // The record is tied to the repository by its gguf_sources entry, not by its model name. The
  // file was written after earlier calls in this test, so it must be picked up without a restart.
  EXPECT_TRUE(resolve_asset_bundle("owner/seeing-GGUF", 8)->claims_vision_support);
}

TEST_F(ResolveDownload, AddressAndLocalName) {
  listing("owner/name", {{"Q4/Model Q4+x.gguf", GiB}});
  auto b = resolve_asset_bundle("owner/name", 8);
  ASSERT_TRUE(b);
  // Slash, space and plus become %2F, %20 and %2B, which keeps the whole path one segment of the
  // address. The local name keeps the path raw, with its subfolder.
  EXPECT_EQ(b->model.download_url, hub_->base_url() + "/owner/name/resolve/main/Q4%2FModel%20Q4%2Bx.gguf");
  EXPECT_EQ(b->model.output_file, "owner--name/Q4/Model Q4+x.gguf");
  EXPECT_EQ(b->model.download_url, hub_->file_url("owner/name", "Q4/Model Q4+x.gguf"));
}

TEST_F(ResolveDownload, SplitModelsAreNotOffered) {
  listing("owner/split", {{"M-00001-of-00002.gguf", GiB}, {"M-00002-of-00002.gguf", GiB}, {"mmproj.gguf", GiB}});
  EXPECT_FALSE(resolve_asset_bundle("owner/split", 8));
  // Beside a single-file model, the parts are passed over even where they would be chosen.
  listing("owner/mixed", {{"M-Q8_0-00001-of-00002.gguf", GiB}, {"M-Q8_0-00002-of-00002.gguf", GiB}, {"M-Q2_K.gguf", GiB}});
  // Both Q8_0 parts are listed first and would fit into 8, yet the single file is taken.
  auto b = resolve_asset_bundle("owner/mixed", 8);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->model.output_file, "owner--mixed/M-Q2_K.gguf");
}

TEST_F(ResolveDownload, NothingForAFailedListingOrABadRepositoryText) {
  EXPECT_FALSE(resolve_asset_bundle("owner/unknown", 8));  // 404
  hub_->set_listing("owner/broken", Listing{.status = 500});
  EXPECT_FALSE(resolve_asset_bundle("owner/broken", 8));
  // The count is taken before the loop, to compare after it. Setting a listing is no request.
  size_t asked = hub_->requests().size();
  listing("owner/name", {{"m.gguf", GiB}});
  // Each text strays from a plain owner/name pair: a query, a fragment, a user part, dot segments,
  // too many or too few segments, a space, a percent escape, a backslash, nothing at all.
  for (const char* bad : {"owner/name?x=", "owner/name#f", "user@owner/name", "../name", "owner/..", "owner/name/sub",
                          "owner", "owner/na me", "owner/na%2Fme", "owner\\name", ""}) {
    EXPECT_FALSE(resolve_asset_bundle(bad, 8)) << bad;
  }
  EXPECT_EQ(hub_->requests().size(), asked);  // none of them reached the hub
}

}  // namespace
}  // namespace qel::commands::resolve_sizora_download_url
