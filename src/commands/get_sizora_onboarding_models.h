// The records of the onboarding reply: candidate entries, the pick of each size tier and the whole
// response. They are only written (compact JSON, every key always present, null for an absent
// value and for a float that is not finite); the ranking builds them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/codec.h"
#include "src/commands/resolve_sizora_download_url.h"

namespace qel::commands::get_sizora_onboarding_models {

// Recommended sampling settings of a candidate. Its keys are written snake_case; every key is
// always written (null when the value is absent).
struct RecommendedSettings {
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<uint32_t> top_k;
  std::optional<double> min_p;
};

struct OnboardingModelEntry {
  std::string id;
  std::string name;
  std::string short_name;
  std::string parameter_count;
  std::optional<uint64_t> parameters_raw;
  std::string quantization;
  uint32_t context_length = 0;
  std::string fit_level;
  std::string run_mode;
  double score = 0;
  double estimated_tps = 0;
  double memory_required_gb = 0;
  double memory_available_gb = 0;
  double utilization_pct = 0;
  bool supported = false;
  bool backend_compatible = false;
  std::string huggingface_repo;
  std::string huggingface_url;
  std::vector<std::string> notes;
  std::optional<resolve_sizora_download_url::OnboardingModelAssetBundle> assets;
  bool supports_vision = false;
  bool supports_tool_use = false;
  std::optional<RecommendedSettings> recommended_settings;
  std::optional<std::string> recommended_settings_source;
  std::vector<std::string> recommended_settings_notes;
  double recommendation_score = 0;
  std::vector<std::string> recommendation_reasons;
  std::optional<uint64_t> popularity_downloads;
  std::optional<uint64_t> popularity_likes;
  std::optional<std::string> freshness_bucket;
  std::optional<std::string> release_date;
  std::optional<int64_t> release_age_days;
  std::optional<std::string> release_age_bucket;
  bool trusted_publisher = false;
};

struct TierRecommendation {
  std::string tier;  // "small", "medium" or "large"
  OnboardingModelEntry model;
};

struct SizoraOnboardingResponse {
  std::vector<TierRecommendation> recommendations;
  std::vector<OnboardingModelEntry> all_models;
};

constexpr auto qel_record(codec::tag<RecommendedSettings>) {
  using namespace codec;
  using R = RecommendedSettings;
  return record<R>("RecommendedSettings", required("temperature", &R::temperature), required("top_p", &R::top_p),
                   required("top_k", &R::top_k), required("min_p", &R::min_p));
}

constexpr auto qel_record(codec::tag<OnboardingModelEntry>) {
  using namespace codec;
  using R = OnboardingModelEntry;
  return record<R>(
      "OnboardingModelEntry", required("id", &R::id), required("name", &R::name),
      required("shortName", &R::short_name), required("parameterCount", &R::parameter_count),
      optional("parametersRaw", &R::parameters_raw), required("quantization", &R::quantization),
      required("contextLength", &R::context_length), required("fitLevel", &R::fit_level),
      required("runMode", &R::run_mode), required("score", &R::score), required("estimatedTps", &R::estimated_tps),
      required("memoryRequiredGb", &R::memory_required_gb), required("memoryAvailableGb", &R::memory_available_gb),
      required("utilizationPct", &R::utilization_pct), required("supported", &R::supported),
      required("backendCompatible", &R::backend_compatible), required("huggingfaceRepo", &R::huggingface_repo),
      required("huggingfaceUrl", &R::huggingface_url), required("notes", &R::notes), optional("assets", &R::assets),
      required("supportsVision", &R::supports_vision), required("supportsToolUse", &R::supports_tool_use),
      optional("recommendedSettings", &R::recommended_settings),
      optional("recommendedSettingsSource", &R::recommended_settings_source),
      required("recommendedSettingsNotes", &R::recommended_settings_notes),
      required("recommendationScore", &R::recommendation_score),
      required("recommendationReasons", &R::recommendation_reasons),
      optional("popularityDownloads", &R::popularity_downloads), optional("popularityLikes", &R::popularity_likes),
      optional("freshnessBucket", &R::freshness_bucket), optional("releaseDate", &R::release_date),
      optional("releaseAgeDays", &R::release_age_days), optional("releaseAgeBucket", &R::release_age_bucket),
      required("trustedPublisher", &R::trusted_publisher));
}

constexpr auto qel_record(codec::tag<TierRecommendation>) {
  using namespace codec;
  return record<TierRecommendation>("TierRecommendation", required("tier", &TierRecommendation::tier),
                                    required("model", &TierRecommendation::model));
}

constexpr auto qel_record(codec::tag<SizoraOnboardingResponse>) {
  using namespace codec;
  return record<SizoraOnboardingResponse>("SizoraOnboardingResponse",
                                          required("recommendations", &SizoraOnboardingResponse::recommendations),
                                          required("allModels", &SizoraOnboardingResponse::all_models));
}

}  // namespace qel::commands::get_sizora_onboarding_models
