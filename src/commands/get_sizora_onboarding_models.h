// First-run onboarding: every catalogue model that names a GGUF source becomes a candidate entry
// judged on this machine by the fit analysis; the ranking dates, scores and orders the entries with
// built-in tables of model families and picks at most one model per size tier.
//
// The records of the reply (candidate entries, the pick of each size tier and the whole response)
// are only written (compact JSON, every key always present, null for an absent value and for a
// float that is not finite).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.h"
#include "sizora-core/src/fit/fit.h"
#include "sizora-core/src/hardware/specs.h"
#include "sizora-core/src/models/records.h"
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

// ---- candidate entries ----

// The text after the last "/" of a catalogue name (the whole name without one).
std::string short_model_name(std::string_view name);
// "perfect", "good", "marginal", "too_tight".
std::string_view fit_level_label(sizora::fit::FitLevel level);

// The entry of one model (which names at least one GGUF source): catalogue fields, the fit result
// at `context_limit`, the backend test; ranking fields empty.
OnboardingModelEntry build_onboarding_entry(const sizora::models::LlmModel& model,
                                            const sizora::hardware::SystemSpecs& specs,
                                            std::optional<uint32_t> context_limit);
// One entry per model with a GGUF source, in catalogue order.
std::vector<OnboardingModelEntry> build_onboarding_entries(const std::vector<sizora::models::LlmModel>& models,
                                                           const sizora::hardware::SystemSpecs& specs,
                                                           std::optional<uint32_t> context_limit);

// ---- ranking ----

// Points of a quantisation name (upper-cased): Q4_K_M/Q5_K_M 16, Q6_K/Q8_0 10, Q4/Q5 8, F16/F32 -12.
double quantization_points(std::string_view quantization);
// Whether a name text ("<name> <shortName>", lower-cased) says chat-tuned. Plain substrings, so the
// key "it" also matches "with".
bool is_chat_tuned(std::string_view name_text);
// The family the tier choice keeps apart: the first known family word of the name text, else the
// lower-cased short name up to its first " ", "-" or "_".
std::string model_family(const OnboardingModelEntry& entry);
// True when `a` comes before `b` in the onboarding order.
bool compare_onboarding_entries(const OnboardingModelEntry& a, const OnboardingModelEntry& b);

// Dates, scores and orders built entries as of `today`, and picks the tier recommendations.
SizoraOnboardingResponse rank_entries(std::vector<OnboardingModelEntry> entries, std::chrono::year_month_day today);

// The whole analysis: probe the machine, load the catalogue, read today's date (the local one when
// none is given), build and rank the entries.
SizoraOnboardingResponse rank_onboarding_models(std::optional<uint32_t> context_limit);
SizoraOnboardingResponse rank_onboarding_models(std::optional<uint32_t> context_limit,
                                                const sizora::hardware::ProbeEnvironment& env,
                                                std::optional<std::chrono::year_month_day> today);

// The local calendar date.
std::chrono::year_month_day local_today();

// The reply text: {"recommendations":[...],"allModels":[...]}.
std::string serialize_sizora_onboarding_response(const SizoraOnboardingResponse& response);

}  // namespace qel::commands::get_sizora_onboarding_models
