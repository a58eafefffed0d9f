// Onboarding candidate entries from catalogue records and the ranking on injected dates: release
// ages and buckets, scores and reasons, the onboarding order and the tier picks.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <limits>

#include "sizora-core/src/providers/model_hub.h"
#include "src/commands/get_sizora_onboarding_models.h"

namespace qel::commands::get_sizora_onboarding_models {
namespace {

using sizora::hardware::GpuBackend;
using sizora::hardware::SystemSpecs;
using sizora::models::Capability;
using sizora::models::LlmModel;
using std::chrono::day;
using std::chrono::month;
using std::chrono::year;
using std::chrono::year_month_day;

constexpr year_month_day date(int y, unsigned m, unsigned d) { return year_month_day{year{y}, month{m}, day{d}}; }

LlmModel model(std::string name, std::vector<std::string> repos, uint64_t params = 7'000'000'000) {
  LlmModel m;
  m.name = std::move(name);
  m.parameter_count = "7B";
  m.parameters_raw = params;
  m.quantization = "Q4_K_M";
  m.context_length = 32768;
  m.use_case = "chat";
  m.min_ram_gb = 6;
  m.recommended_ram_gb = 8;
  for (auto& r : repos) m.gguf_sources.push_back({std::move(r), "owner"});
  return m;
}

SystemSpecs cpu_machine(double available) {
  SystemSpecs s;
  s.total_ram_gb = 64;
  s.available_ram_gb = available;
  s.total_cpu_cores = 8;
  s.cpu_name = "Test CPU";
  return s;
}

TEST(OnboardingEntries, FromCatalogueRecords) {
  setenv(sizora::providers::kModelHubUrlVariable, "http://127.0.0.1:9", 1);
  LlmModel first = model("Qwen/Qwen3-8B", {"unsloth/Qwen3-8B-GGUF", "Qwen/Qwen3-8B-GGUF"});
  first.capabilities = {Capability::Vision, Capability::ToolUse};
  first.recommended_settings = sizora::models::RecommendedSettings{0.6, 0.95, 20, std::nullopt};
  first.recommended_settings_source = "readme";
  first.recommended_settings_notes = {"thinking mode"};
  LlmModel none = model("owner/no-gguf", {});
  LlmModel nameless = model("plain-name", {""});
  LlmModel mlx = model("mlx-community/Model-MLX", {"mlx-community/Model-MLX"});
  std::vector<OnboardingModelEntry> entries =
      build_onboarding_entries({first, none, nameless, mlx}, cpu_machine(32), 4096);
  ASSERT_EQ(entries.size(), 3u);

  const OnboardingModelEntry& e = entries[0];
  EXPECT_EQ(e.id, "Qwen/Qwen3-8B:Q4_K_M");
  EXPECT_EQ(e.short_name, "Qwen3-8B");
  EXPECT_EQ(e.context_length, 32768u);  // the limit reaches only the fit analysis
  EXPECT_EQ(e.notes.front(),
            "Context capped at 4096 tokens for estimation (model supports up to 32768; use --max-context to override)");
  EXPECT_EQ(e.fit_level, "marginal");
  EXPECT_EQ(e.run_mode, "cpuonly");
  EXPECT_TRUE(e.supported);
  EXPECT_TRUE(e.backend_compatible);
  EXPECT_EQ(e.huggingface_repo, "unsloth/Qwen3-8B-GGUF");
  EXPECT_EQ(e.huggingface_url, "http://127.0.0.1:9/unsloth/Qwen3-8B-GGUF");
  EXPECT_TRUE(e.supports_vision);
  EXPECT_TRUE(e.supports_tool_use);
  ASSERT_TRUE(e.recommended_settings);
  EXPECT_EQ(e.recommended_settings->top_k, 20u);
  EXPECT_EQ(e.recommended_settings->min_p, std::nullopt);
  EXPECT_EQ(e.recommended_settings_source, "readme");
  EXPECT_EQ(e.recommended_settings_notes, std::vector<std::string>{"thinking mode"});
  EXPECT_EQ(e.recommendation_score, 0);
  EXPECT_TRUE(e.recommendation_reasons.empty());
  EXPECT_EQ(e.release_age_bucket, std::nullopt);
  EXPECT_EQ(e.assets, std::nullopt);

  EXPECT_EQ(entries[1].huggingface_repo, "");
  EXPECT_EQ(entries[1].huggingface_url, "http://127.0.0.1:9/plain-name");
  EXPECT_FALSE(entries[1].supports_vision);
  EXPECT_FALSE(entries[1].supports_tool_use);
  // A perfect-looking MLX package on a machine without Metal: not compatible, not supported.
  EXPECT_FALSE(entries[2].backend_compatible);
  EXPECT_FALSE(entries[2].supported);
  // Too tight on a compatible backend.
  OnboardingModelEntry tight = build_onboarding_entry(first, cpu_machine(1), std::nullopt);
  EXPECT_EQ(tight.fit_level, "too_tight");
  EXPECT_TRUE(tight.backend_compatible);
  EXPECT_FALSE(tight.supported);
  unsetenv(sizora::providers::kModelHubUrlVariable);

  for (auto [name, short_name] : std::vector<std::pair<std::string, std::string>>{
           {"nomic-ai/nomic-embed-text-v1.5", "nomic-embed-text-v1.5"}, {"a/b/c", "c"}, {"plain", "plain"}, {"owner/", ""}})
    EXPECT_EQ(short_model_name(name), short_name);
}

// An entry as the candidate builder leaves it.
OnboardingModelEntry candidate(std::string name, std::string repo, std::optional<uint64_t> params,
                               std::string quant = "Q4_K_M", std::string fit_level = "good", double score = 70,
                               bool supported = true) {
  OnboardingModelEntry e;
  e.name = std::move(name);
  e.short_name = short_model_name(e.name);
  e.id = e.name + ":" + quant;
  e.huggingface_repo = std::move(repo);
  e.parameters_raw = params;
  e.quantization = std::move(quant);
  e.fit_level = std::move(fit_level);
  e.score = score;
  e.estimated_tps = 10;
  e.supported = supported;
  e.backend_compatible = true;
  return e;
}

const OnboardingModelEntry& by_name(const SizoraOnboardingResponse& r, std::string_view name) {
  for (const auto& e : r.all_models)
    if (e.name == name) return e;
  throw std::runtime_error("no entry " + std::string(name));
}

TEST(OnboardingRanking, DatesScoresAndReasons) {
  OnboardingModelEntry qwen = candidate("Qwen/Qwen3-8B", "unsloth/Qwen3-8B-GGUF", 8'200'000'000);
  qwen.supports_tool_use = true;
  std::vector<OnboardingModelEntry> entries = {
      qwen,
      candidate("someone/Tiny-latest", "kelvorn/tiny-gguf", std::nullopt, "F16", "marginal", 40),
      candidate("google/gemma3-4b-it", "google/gemma3-4b-it-GGUF", 4'000'000'000, "Q8_0"),
      candidate("owner/Qwen3.5-Future", "owner/future", 14'000'000'001, "q5_k_s", "perfect"),
      candidate("anon/plain-model", "anon/plain-model", 32'000'000'001, "IQ2_XS", "too_tight", 10, false),
  };

  SizoraOnboardingResponse day92 = rank_entries(entries, date(2025, 7, 30));
  const auto& q = by_name(day92, "Qwen/Qwen3-8B");
  // 70 + 18 (good) + 16 (Q4_K_M) + 35 + 10 + 14 (trusted) + 4 (tools); 18 fresh + 18 popular; +12 size.
  EXPECT_EQ(q.recommendation_score, 215);
  EXPECT_EQ(q.release_date, "2025-04-29");
  EXPECT_EQ(q.release_age_days, 92);
  EXPECT_EQ(q.release_age_bucket, "under_3_months");
  EXPECT_EQ(q.freshness_bucket, "recent");
  EXPECT_EQ(q.popularity_downloads, 1000000u);
  EXPECT_EQ(q.popularity_likes, 1000u);
  EXPECT_TRUE(q.trusted_publisher);
  EXPECT_EQ(q.recommendation_reasons, (std::vector<std::string>{"good_fit", "popular", "recent", "very_recent_release",
                                                                "trusted", "good_quantization"}));

  SizoraOnboardingResponse day93 = rank_entries(entries, date(2025, 7, 31));
  const auto& q93 = by_name(day93, "Qwen/Qwen3-8B");
  EXPECT_EQ(q93.release_age_days, 93);
  EXPECT_EQ(q93.release_age_bucket, "under_6_months");
  EXPECT_EQ(q93.recommendation_reasons[3], "recent_release");

  // A trusted publisher without family figures; "test" inside "latest" costs 18.
  const auto& tiny = by_name(day92, "someone/Tiny-latest");
  EXPECT_EQ(tiny.recommendation_score, 8 - 18 + (40 + 5 - 12 + 35 + 10 + 14));
  EXPECT_EQ(tiny.recommendation_reasons, std::vector<std::string>{"trusted"});
  EXPECT_EQ(tiny.popularity_downloads, std::nullopt);
  EXPECT_EQ(tiny.freshness_bucket, std::nullopt);
  EXPECT_EQ(tiny.release_date, std::nullopt);
  EXPECT_EQ(tiny.release_age_days, std::nullopt);
  EXPECT_EQ(tiny.release_age_bucket, "unknown");

  // "gemma3" gives a date but no freshness; "it" makes it chat-tuned.
  const auto& gemma = by_name(day92, "google/gemma3-4b-it");
  EXPECT_EQ(gemma.release_date, "2025-03-12");
  EXPECT_EQ(gemma.freshness_bucket, std::nullopt);
  EXPECT_EQ(gemma.release_age_days, 140);
  EXPECT_EQ(gemma.recommendation_reasons,
            (std::vector<std::string>{"good_fit", "popular", "recent_release", "trusted", "chat_tuned"}));
  EXPECT_EQ(gemma.recommendation_score, 18 + (70 + 18 + 10 + 35 + 10 + 14 + 22) + 12);

  // A future date: age 0, newest bucket; "qwen3.5" is dated before "qwen3" and is still "recent".
  const auto& future = by_name(day92, "owner/Qwen3.5-Future");
  EXPECT_EQ(future.release_date, "2026-02-01");
  EXPECT_EQ(future.release_age_days, 0);
  EXPECT_EQ(future.release_age_bucket, "under_3_months");
  EXPECT_EQ(future.freshness_bucket, "recent");
  // "q5_k_s" upper-cases to Q5_K_S: 8 points; 14,000,000,001 parameters: no size bonus.
  EXPECT_EQ(future.recommendation_score, 36 + (70 + 24 + 8 + 35 + 10 + 14));
  EXPECT_EQ(future.recommendation_reasons,
            (std::vector<std::string>{"good_fit", "popular", "recent", "very_recent_release", "trusted"}));

  const auto& plain = by_name(day92, "anon/plain-model");
  EXPECT_EQ(plain.recommendation_score, 10 - 40 + 10 - 12);  // too tight, compatible, over 32 B
  EXPECT_TRUE(plain.recommendation_reasons.empty());
  EXPECT_FALSE(plain.trusted_publisher);

  // Newer first among supported entries, the unsupported last; one pick per tier.
  std::vector<std::string> order;
  for (const auto& e : day92.all_models) order.push_back(e.name);
  EXPECT_EQ(order, (std::vector<std::string>{"owner/Qwen3.5-Future", "Qwen/Qwen3-8B", "google/gemma3-4b-it",
                                             "someone/Tiny-latest", "anon/plain-model"}));
  ASSERT_EQ(day92.recommendations.size(), 3u);
  // small: nothing of the newest bucket has at most 8 B, so the gemma of the next bucket. medium:
  // the future qwen. large: the 8.2 B qwen repeats that family but shares the newest bucket, which
  // wins over a new family in a later one.
  EXPECT_EQ(day92.recommendations[0].tier, "small");
  EXPECT_EQ(day92.recommendations[0].model.name, "google/gemma3-4b-it");
  EXPECT_EQ(day92.recommendations[1].tier, "medium");
  EXPECT_EQ(day92.recommendations[1].model.name, "owner/Qwen3.5-Future");
  EXPECT_EQ(day92.recommendations[2].tier, "large");
  EXPECT_EQ(day92.recommendations[2].model.name, "Qwen/Qwen3-8B");
}

TEST(OnboardingRanking, OrderKeys) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto ranked = [](OnboardingModelEntry e, std::optional<int64_t> days, double rec) {
    e.release_age_days = days;
    e.recommendation_score = rec;
    return e;
  };
  OnboardingModelEntry base = candidate("o/base", "o/base", 1);
  auto named = [&](std::string short_name, double score, double tps) {
    OnboardingModelEntry e = base;
    e.short_name = std::move(short_name);
    e.score = score;
    e.estimated_tps = tps;
    return e;
  };
  OnboardingModelEntry unsupported = ranked(base, 0, 1000);
  unsupported.supported = false;
  struct Pair {
    OnboardingModelEntry first, second;
  };
  const std::vector<Pair> pairs = {
      {ranked(base, 10, 0), unsupported},                      // supported first
      {ranked(base, 92, 0), ranked(base, 93, 1000)},           // bucket before score
      {ranked(base, 100, 0), ranked(base, 101, 1000)},         // fewer days first
      {ranked(base, 500, 0), ranked(base, std::nullopt, 1000)},  // no date last
      {ranked(base, 5, 2), ranked(base, 5, 1)},                // higher recommendation score
      {ranked(base, 5, nan), ranked(base, 5, std::numeric_limits<double>::infinity())},  // NaN above infinity
      {ranked(base, 5, 1), ranked(base, 5, -nan)},             // negative NaN below everything
      {ranked(named("a", 2, 1), 5, 1), ranked(named("a", 1, 9), 5, 1)},  // fit score
      {ranked(named("a", 1, nan), 5, 1), ranked(named("a", 1, 9), 5, 1)},  // speed, NaN first
      {ranked(named("Ab", 1, 1), 5, 1), ranked(named("a", 1, 1), 5, 1)},  // bytes: upper case first
      {ranked(named("a", 1, 1), 5, 1), ranked(named("ab", 1, 1), 5, 1)},  // prefix first
  };
  for (size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_TRUE(compare_onboarding_entries(pairs[i].first, pairs[i].second)) << i;
    EXPECT_FALSE(compare_onboarding_entries(pairs[i].second, pairs[i].first)) << i;
  }
  OnboardingModelEntry same = ranked(named("x", 1, 1), 5, 1);
  EXPECT_FALSE(compare_onboarding_entries(same, same));
}

TEST(OnboardingRanking, TierPicks) {
  const auto today = date(2025, 5, 1);
  // Equal-looking entries keep catalogue order; family diversity only within one bucket.
  std::vector<OnboardingModelEntry> entries = {
      candidate("Qwen/Qwen3-4B", "Qwen/Qwen3-4B-GGUF", 4'000'000'000),
      candidate("Qwen/Qwen3-4B-copy", "Qwen/Qwen3-4B-GGUF", 4'000'000'000),
      candidate("microsoft/phi-4", "microsoft/phi-4-gguf", 14'000'000'000),
      candidate("Qwen/Qwen3-32B", "Qwen/Qwen3-32B-GGUF", 32'000'000'000),
  };
  SizoraOnboardingResponse r = rank_entries(entries, today);
  ASSERT_EQ(r.recommendations.size(), 3u);
  // small: the first qwen3 (bucket 0). medium: bucket 0 holds only qwen3 models up to 16 B: the copy
  // (family repeats, pass B) before the phi-4 of an older bucket. large: the 32 B qwen3.
  EXPECT_EQ(r.recommendations[0].model.name, "Qwen/Qwen3-4B");
  EXPECT_EQ(r.recommendations[1].model.name, "Qwen/Qwen3-4B-copy");
  EXPECT_EQ(r.recommendations[2].model.name, "Qwen/Qwen3-32B");
  EXPECT_EQ(r.recommendations[2].model.recommendation_score, r.all_models[2].recommendation_score);

  // All supported models are large: small and medium still get one through the fallback.
  std::vector<OnboardingModelEntry> large = {candidate("a/llama-3.3-70b", "a/x", 70'000'000'000),
                                             candidate("b/mistral-large", "b/x", 123'000'000'000),
                                             candidate("c/deepseek-v3", "c/x", 671'000'000'000)};
  r = rank_entries(large, today);
  ASSERT_EQ(r.recommendations.size(), 3u);
  EXPECT_EQ(r.recommendations[0].tier, "small");
  EXPECT_EQ(r.recommendations[1].tier, "medium");
  EXPECT_EQ(r.recommendations[2].tier, "large");

  // One supported entry: only "small". None: no pick, every entry still listed.
  std::vector<OnboardingModelEntry> one = {candidate("x/big", "x/big", 70'000'000'000),
                                           candidate("y/off", "y/off", 1, "Q4_K_M", "good", 70, false)};
  r = rank_entries(one, today);
  ASSERT_EQ(r.recommendations.size(), 1u);
  EXPECT_EQ(r.recommendations[0].tier, "small");
  EXPECT_EQ(r.recommendations[0].model.name, "x/big");
  one[0].supported = false;
  r = rank_entries(one, today);
  EXPECT_TRUE(r.recommendations.empty());
  EXPECT_EQ(r.all_models.size(), 2u);
  r = rank_entries({}, today);
  EXPECT_EQ(serialize_sizora_onboarding_response(r), R"({"recommendations":[],"allModels":[]})");

  EXPECT_EQ(quantization_points("q4_k_m"), 16);
  EXPECT_EQ(quantization_points("Q6_K_L"), 10);
  EXPECT_EQ(quantization_points("Q4_0"), 8);
  EXPECT_EQ(quantization_points("BF16"), -12);
  EXPECT_EQ(quantization_points("IQ2_XS"), 0);
  EXPECT_TRUE(is_chat_tuned("owner/model-with-tools model-with-tools"));
  EXPECT_EQ(model_family(candidate("owner/Nomic_Embed-v1", "r", 1)), "nomic");
  EXPECT_EQ(model_family(candidate("owner/Some Model", "r", 1)), "some");
  EXPECT_EQ(model_family(candidate("owner/DeepSeek-R1-Distill-Llama-8B", "r", 1)), "llama");
}

}  // namespace
}  // namespace qel::commands::get_sizora_onboarding_models
