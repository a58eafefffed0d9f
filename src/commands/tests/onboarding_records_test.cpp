// The onboarding replies as written JSON: every key always, null for absent and non-finite values,
// snake_case inside the recommended settings, compact text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/json.h"
#include "src/commands/get_sizora_onboarding_models.h"
#include "src/commands/resolve_sizora_download_url.h"

namespace qel::commands {
namespace {

using get_sizora_onboarding_models::OnboardingModelEntry;
using get_sizora_onboarding_models::RecommendedSettings;
using get_sizora_onboarding_models::SizoraOnboardingResponse;
using get_sizora_onboarding_models::TierRecommendation;
using resolve_sizora_download_url::OnboardingModelAsset;
using resolve_sizora_download_url::OnboardingModelAssetBundle;

// Compares the written JSON of onboarding entries, settings, responses and download bundles with
// literal text, so a renamed key, a moved key or another number format fails a test. This constant
// is the complete text of a default-constructed entry. The later tests fill in fields and look for
// fragments, or build the expected reply from the text of a single entry. A new field in the entry
// needs its key here and a new key count in the first test.
const char* const kEmptyEntry =
    R"({"id":"","name":"","shortName":"","parameterCount":"","parametersRaw":null,"quantization":"",)"
    R"("contextLength":0,"fitLevel":"","runMode":"","score":0.0,"estimatedTps":0.0,"memoryRequiredGb":0.0,)"
    R"("memoryAvailableGb":0.0,"utilizationPct":0.0,"supported":false,"backendCompatible":false,)"
    R"("huggingfaceRepo":"","huggingfaceUrl":"","notes":[],"assets":null,"supportsVision":false,)"
    R"("supportsToolUse":false,"recommendedSettings":null,"recommendedSettingsSource":null,)"
    R"("recommendedSettingsNotes":[],"recommendationScore":0.0,"recommendationReasons":[],)"
    R"("popularityDownloads":null,"popularityLikes":null,"freshnessBucket":null,"releaseDate":null,)"
    R"("releaseAgeDays":null,"releaseAgeBucket":null,"trustedPublisher":false})";

// The text is compared first and then parsed back, which shows that it is valid JSON and lets the
// keys be counted.
TEST(OnboardingRecords, AnEntryWritesAll34KeysWithNullForAbsentValues) {
  OnboardingModelEntry e;
  EXPECT_EQ(codec::to_text(e), kEmptyEntry);
  auto keys = json::parse(codec::to_text(e));
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(keys->size(), 34u);
}

TEST(OnboardingRecords, FilledEntryWithNonFiniteFloatsAndSettings) {
  OnboardingModelEntry e;
  e.id = "LiquidAI/LFM2-8B-A1B:Q4_K_M";
  e.name = "LiquidAI/LFM2-8B-A1B";
  e.parameters_raw = 8339929856;
  e.context_length = 128000;
  // JSON has no spelling for NaN or the infinities, so this field and the next two cover the three
  // kinds, while memoryRequiredGb stays finite to show that its neighbours do not affect it.
  e.score = std::numeric_limits<double>::quiet_NaN();
  e.estimated_tps = -std::numeric_limits<double>::infinity();
  e.utilization_pct = std::numeric_limits<double>::infinity();
  e.memory_required_gb = 4.5;
  e.notes = {"a \"quoted\" note"};
  e.recommended_settings = RecommendedSettings{0.3, std::nullopt, std::nullopt, 0.15};
  // Ranking gives age 0 to a future date, but the writer does not clamp: a negative age comes out
  // as it is.
  e.release_age_days = -3;
  // The largest unsigned 64-bit value. Passing through a double would round it to
  // 18446744073709551616, and a signed integer could not hold it.
  e.popularity_downloads = 18446744073709551615u;
  e.assets = OnboardingModelAssetBundle{{"https://h/o/n/resolve/main/m.gguf", "o--n/m.gguf"}, std::nullopt, false, true, true};
  std::string text = codec::to_text(e);
  // The fragment spans three neighbouring keys, so it checks their order as well as their values.
  EXPECT_NE(text.find(R"("score":null,"estimatedTps":null,"memoryRequiredGb":4.5,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("utilizationPct":null,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("recommendedSettings":{"temperature":0.3,"top_p":null,"top_k":null,"min_p":0.15},)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("contextLength":128000,)"), std::string::npos);
  EXPECT_NE(text.find(R"("releaseAgeDays":-3,)"), std::string::npos);
  EXPECT_NE(text.find(R"("popularityDownloads":18446744073709551615,)"), std::string::npos);
  EXPECT_NE(text.find(R"("notes":["a \"quoted\" note"])"), std::string::npos);
  EXPECT_NE(text.find(R"("assets":{"model":{"downloadUrl":"https://h/o/n/resolve/main/m.gguf","outputFile":"o--n/m.gguf"},)"
                      R"("mmproj":null,"supportsVision":false,"claimsVisionSupport":true,)"
                      R"("missingMmprojForClaimedVision":true},)"),
            std::string::npos)
      << text;
  // Compact: no line breaks and no blanks between tokens.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // These two searches also look inside string values, so the test data must not contain a quote
  // followed by a colon and a blank, or a comma and a blank before a quote. The quoted note above
  // has neither.
  EXPECT_EQ(text.find("\": "), std::string::npos);
  EXPECT_EQ(text.find(", \""), std::string::npos);
  // Settings with a present but infinite value write null like an absent one.
  EXPECT_EQ(codec::to_text(RecommendedSettings{std::numeric_limits<double>::infinity(), 0.9, 40, std::nullopt}),
            R"({"temperature":null,"top_p":0.9,"top_k":40,"min_p":null})");
}

TEST(OnboardingRecords, ResponseAndTierRecommendation) {
  EXPECT_EQ(codec::to_text(SizoraOnboardingResponse{}), R"({"recommendations":[],"allModels":[]})");
  OnboardingModelEntry pick;
  pick.id = "x";
  // The same entry goes into both lists, because a recommendation carries the whole entry and not
  // just its id.
  SizoraOnboardingResponse r{{TierRecommendation{"small", pick}}, {pick}};
  std::string entry = codec::to_text(pick);
  EXPECT_EQ(codec::to_text(r), R"({"recommendations":[{"tier":"small","model":)" + entry + R"(}],"allModels":[)" +
                                   entry + "]}");
}

TEST(OnboardingRecords, BundleAndItsAbsence) {
  OnboardingModelAssetBundle b{{"u1", "o1"}, OnboardingModelAsset{"u2", "o2"}, true, false, false};
  EXPECT_EQ(resolve_sizora_download_url::reply_text(b),
            R"({"model":{"downloadUrl":"u1","outputFile":"o1"},"mmproj":{"downloadUrl":"u2","outputFile":"o2"},)"
            R"("supportsVision":true,"claimsVisionSupport":false,"missingMmprojForClaimedVision":false})");
  // An absent bundle is still a valid JSON reply, the bare word null, and not empty text.
  EXPECT_EQ(resolve_sizora_download_url::reply_text(std::nullopt), "null");
}

}  // namespace
}  // namespace qel::commands
