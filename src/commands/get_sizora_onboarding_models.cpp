/*
 * Ranks the model catalogue for this machine and picks up to three starting models. Each catalogue
 * model with a GGUF source becomes an entry holding its hardware fit; the entry is then dated and
 * scored from the built-in name tables below, the list is sorted, and the tiers are chosen from
 * the sorted list. That order is required, because scoring reads the release age, sorting reads
 * both, and the tier choice takes the first suitable entry. The command handler runs all of this
 * on the blocking pool and waits for the result.
 */
#include "src/commands/get_sizora_onboarding_models.h"

#include <time.h>

#include <algorithm>
#include <bit>

#include "common/unicode.h"
#include "platform/runtime/task.h"
#include "sizora-core/src/models/catalogue.h"
#include "sizora-core/src/providers/model_hub.h"
#include "sizora-core/src/text.h"
#include "src/commands/handlers.h"

namespace qel::commands::get_sizora_onboarding_models {

namespace fit = sizora::fit;
namespace hardware = sizora::hardware;
namespace models = sizora::models;
using std::chrono::year_month_day;

namespace {

using sizora::contains;
using sizora::contains_any;

bool has(const models::LlmModel& m, models::Capability c) {
  return std::find(m.capabilities.begin(), m.capabilities.end(), c) != m.capabilities.end();
}

// ---- built-in family tables ----

struct DateRow {
  std::initializer_list<std::string_view> keys;
  year_month_day date;
};
using std::chrono::day;
using std::chrono::month;
using std::chrono::year;
constexpr year_month_day ymd(int y, unsigned m, unsigned d) { return year_month_day{year{y}, month{m}, day{d}}; }

// The first matching row wins, so specific keys must stand before the shorter ones they contain:
// with "llama-3" above "llama-3.1", a Llama 3.1 model would be dated 2024-04-18 instead of
// 2024-07-23.
const DateRow kReleaseDates[] = {
    {{"qwen3.6"}, ymd(2026, 2, 1)},
    {{"qwen3.5"}, ymd(2026, 2, 1)},
    {{"qwen3"}, ymd(2025, 4, 29)},
    {{"qwen2.5", "qwen-2.5"}, ymd(2024, 9, 19)},
    {{"gemma-4", "gemma4"}, ymd(2026, 2, 1)},
    {{"gemma-3", "gemma3"}, ymd(2025, 3, 12)},
    {{"gemma-2", "gemma2"}, ymd(2024, 6, 27)},
    {{"phi-4", "phi4"}, ymd(2024, 12, 12)},
    {{"llama-3.3", "llama3.3"}, ymd(2024, 12, 6)},
    {{"llama-3.2", "llama3.2"}, ymd(2024, 9, 25)},
    {{"llama-3.1", "llama3.1"}, ymd(2024, 7, 23)},
    {{"mistral-small"}, ymd(2025, 2, 17)},
    {{"deepseek"}, ymd(2025, 1, 20)},
    {{"llama-3", "llama3"}, ymd(2024, 4, 18)},
    {{"mistral-7b-v0.3"}, ymd(2024, 5, 22)},
    {{"mistral-7b-v0.2"}, ymd(2024, 3, 23)},
    {{"mistral-7b-v0.1"}, ymd(2023, 9, 27)},
    {{"llama-2", "llama2"}, ymd(2023, 7, 18)},
};

struct FreshnessRow {
  std::initializer_list<std::string_view> keys;
  std::string_view bucket;
  // Added to the recommendation score as it is; a negative value lowers it.
  double points;
};
// Searched from the top like the dates: "llama-3.3" has to be met before "llama-3", or it would
// earn 9 points instead of 14.
const FreshnessRow kFreshness[] = {
    {{"qwen3", "gemma-3", "phi-4"}, "recent", 18},
    {{"llama-3.3", "llama-3.2", "llama-3.1", "mistral-small", "deepseek"}, "newer", 14},
    {{"llama-3", "qwen2.5", "gemma-2"}, "maintained", 9},
    {{"llama-2", "mistral-7b-v0.1"}, "legacy", -8},
};

// Looked for in the repository as well as the names, so a match on the repository's owner is
// enough.
constexpr std::string_view kTrustedPublishers[] = {"qwen",   "meta-llama", "mistral",           "mistralai",
                                                   "google", "gemma",      "microsoft",         "kelvorn",
                                                   "unsloth", "lmstudio-community", "deepseek"};
constexpr std::string_view kDiscouraged[] = {"uncensored", "roleplay", "merge", "experimental", "abliterated", "test", "random"};
// The order decides for names that mention two families: one with both "deepseek" and "qwen"
// counts as qwen.
constexpr std::string_view kFamilies[] = {"qwen", "llama", "mistral", "gemma", "phi", "deepseek"};

// Age buckets: the last day of each (days ≤ bound), then "unknown".
constexpr std::string_view kAgeBuckets[] = {"under_3_months", "under_6_months", "under_1_year", "under_2_years",
                                            "under_3_years",  "older",          "unknown"};
// One inclusive bound for each of the first five bucket names; the two arrays must stay in step.
constexpr int64_t kAgeBounds[] = {92, 183, 365, 730, 1095};

// Gives a position in kAgeBuckets that also serves as a rank, youngest first: 92 days gives 0, 93
// gives 1, 1096 gives 5. An unknown age gives 6 and so ranks behind every known one. The literals
// 5 and 6 must move with the array if a bucket is added.
size_t age_bucket_index(std::optional<int64_t> days) {
  if (!days) return 6;
  for (size_t i = 0; i < std::size(kAgeBounds); ++i)
    if (*days <= kAgeBounds[i]) return i;
  return 5;
}

std::string iso_date(year_month_day d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

// Includes the repository, so dates, freshness, popularity and publisher can be recognised from it
// even when the model's name says nothing.
std::string match_text(const OnboardingModelEntry& e) {
  return unicode::to_lower(e.name + " " + e.short_name + " " + e.huggingface_repo);
}
// Leaves the repository out, so its wording affects neither the chat-tuned test nor the family.
std::string name_text(const OnboardingModelEntry& e) { return unicode::to_lower(e.name + " " + e.short_name); }

// Expects the words of fit_level_label; "too_tight" and any unknown word fall through to -40.
double fit_points(std::string_view level) {
  if (level == "perfect") return 24;
  if (level == "good") return 18;
  if (level == "marginal") return 5;
  return -40;
}

// The IEEE 754 total order as a signed integer key (-NaN < -inf < ... < +inf < +NaN).
int64_t total_order_key(double d) {
  auto bits = std::bit_cast<int64_t>(d);
  // For a negative number the shift yields a mask of every bit but the sign, so the XOR reverses
  // the order of magnitudes; a positive number is unchanged. For example, -0.0 becomes -1 and +0.0
  // stays 0, which puts -0.0 just below.
  return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

// -1 when a's value ranks first (larger), 1 when b's does, 0 when equal.
int descending(double a, double b) {
  // Comparing keys instead of doubles gives even NaN a fixed place. With plain < a NaN would seem
  // equal to everything, and the sort needs a consistent order.
  int64_t ka = total_order_key(a), kb = total_order_key(b);
  return ka > kb ? -1 : ka < kb ? 1 : 0;
}

// Sets the three release fields from the first matching table row; score_entry and the sort depend
// on them.
void date_entry(OnboardingModelEntry& e, year_month_day today) {
  std::string text = match_text(e);
  for (const auto& row : kReleaseDates) {
    if (!contains_any(text, row.keys)) continue;
    int64_t age = (std::chrono::sys_days(today) - std::chrono::sys_days(row.date)).count();
    e.release_date = iso_date(row.date);
    // A release date after today counts as age 0: on 2026-01-15 a model dated 2026-02-01 is -17
    // days old, which becomes 0 and lands in "under_3_months".
    e.release_age_days = std::max<int64_t>(age, 0);
    e.release_age_bucket = std::string(kAgeBuckets[age_bucket_index(std::max<int64_t>(age, 0))]);
    return;
  }
  // Without a match the fields are cleared, so no earlier values survive and the entry sorts with
  // the unknown ages.
  e.release_date.reset();
  e.release_age_days.reset();
  e.release_age_bucket = std::string(kAgeBuckets[6]);
}

// Turns the fit result, name matches and size into one recommendation score with its reasons.
// Needs date_entry to have run, since the release reasons read the age.
void score_entry(OnboardingModelEntry& e) {
  std::string text = match_text(e);
  bool trusted = std::any_of(std::begin(kTrustedPublishers), std::end(kTrustedPublishers),
                             [&](std::string_view w) { return contains(text, w); });

  double freshness = 0;
  std::optional<std::string> bucket;
  for (const auto& row : kFreshness) {
    if (!contains_any(text, row.keys)) continue;
    freshness = row.points;
    bucket = std::string(row.bucket);
    break;
  }

  // Points and counts are constants assigned by name match, not measured figures for the model.
  double popularity = 0;
  std::optional<uint64_t> downloads, likes;
  if (contains_any(text, {"qwen", "llama", "gemma", "mistral"})) {
    popularity = 18, downloads = 1000000, likes = 1000;
  } else if (contains(text, "phi") || contains(text, "deepseek")) {
    popularity = 13, downloads = 250000, likes = 500;
  } else if (trusted) {
    // Publisher trust alone earns a few points but leaves both counts empty.
    popularity = 8;
  }

  // Charged once, however many of the words match.
  double penalty = std::any_of(std::begin(kDiscouraged), std::end(kDiscouraged),
                               [&](std::string_view w) { return contains(text, w); })
                       ? 18
                       : 0;
  double quant = quantization_points(e.quantization);
  bool chat = is_chat_tuned(name_text(e));
  // In billions of parameters; 0 stands for unknown and skips both size adjustments below.
  double size = e.parameters_raw ? static_cast<double>(*e.parameters_raw) / 1e9 : 0;

  double base = e.score + fit_points(e.fit_level) + quant;
  if (e.supported) base += 35;
  if (e.backend_compatible) base += 10;
  if (trusted) base += 14;
  if (chat) base += 22;
  if (e.supports_tool_use) base += 4;
  // Example: a supported, compatible "qwen3" 8B instruct model with tool use, Q4_K_M, a perfect
  // fit and a fit score of 80 has a base of 80+24+16+35+10+14+22+4 = 205. Freshness and popularity
  // add 18+18, giving 241, and its size then brings it to 253.
  double score = ((freshness + popularity) - penalty) + base;
  // Exactly 14 billion still gains 12, and sizes above 14 up to and including 32 change nothing.
  if (size > 0 && size <= 14)
    score += 12;
  else if (size > 32)
    score += -12;

  std::vector<std::string> reasons;
  if (e.supported && (e.fit_level == "good" || e.fit_level == "perfect")) reasons.emplace_back("good_fit");
  // Reached by the name groups worth 18 or 13 points, not by the 8 that trust alone gives.
  if (popularity >= 13) reasons.emplace_back("popular");
  // Covers both the "recent" and the "newer" freshness rows, so this reason can accompany the
  // bucket "newer".
  if (freshness >= 14) reasons.emplace_back("recent");
  if (e.release_age_days) {
    int64_t days = *e.release_age_days;
    // These limits are one above the age bounds, so days < 93 matches the bucket ending at 92;
    // both must change together. Ages of 731 days or more add no reason.
    if (days < 93)
      reasons.emplace_back("very_recent_release");
    else if (days < 184)
      reasons.emplace_back("recent_release");
    else if (days < 366)
      reasons.emplace_back("released_this_year");
    else if (days < 731)
      reasons.emplace_back("released_under_2_years");
  }
  if (trusted) reasons.emplace_back("trusted");
  if (chat) reasons.emplace_back("chat_tuned");
  // Only the top value of quantization_points qualifies.
  if (quant >= 16) reasons.emplace_back("good_quantization");

  e.recommendation_score = score;
  e.recommendation_reasons = std::move(reasons);
  e.popularity_downloads = downloads;
  e.popularity_likes = likes;
  e.freshness_bucket = std::move(bucket);
  e.trusted_publisher = trusted;
}

struct Tier {
  std::string_view name;
  bool (*qualifies)(uint64_t params);
};
// The ranges overlap: 12 billion parameters suit both medium and large, and 5 billion both small
// and medium. An unknown size arrives as 0 and suits all three. The order here is the order of
// choosing, so an earlier tier takes its model away from the later ones.
constexpr Tier kTiers[] = {
    {"small", [](uint64_t p) { return p <= 8'000'000'000; }},
    {"medium", [](uint64_t p) { return p <= 16'000'000'000; }},
    {"large", [](uint64_t p) { return p == 0 || p > 8'000'000'000; }},
};

// Picks at most one supported model per tier and relies on the input being sorted best first,
// since each search stops at its first hit.
std::vector<TierRecommendation> choose_tiers(const std::vector<OnboardingModelEntry>& sorted) {
  // Pointers into the caller's list, which must stay unchanged until the picks are copied out.
  std::vector<const OnboardingModelEntry*> candidates;
  for (const auto& e : sorted)
    if (e.supported) candidates.push_back(&e);
  std::vector<std::string> chosen_ids, chosen_families;
  auto listed = [](const std::vector<std::string>& list, const std::string& v) {
    return std::find(list.begin(), list.end(), v) != list.end();
  };
  std::vector<TierRecommendation> picks;
  for (const Tier& tier : kTiers) {
    const OnboardingModelEntry* found = nullptr;
    // Walks the age buckets from youngest to unknown, so age outweighs variety: a second qwen in
    // bucket 0 is taken before a gemma in bucket 1.
    for (size_t bucket = 0; bucket <= 6 && !found; ++bucket) {
      auto fits = [&](const OnboardingModelEntry* e) {
        return tier.qualifies(e->parameters_raw.value_or(0)) && age_bucket_index(e->release_age_days) == bucket &&
               !listed(chosen_ids, e->id);
      };
      // Within a bucket, a family not yet recommended is preferred.
      for (const auto* e : candidates)
        if (fits(e) && !listed(chosen_families, model_family(*e))) {
          found = e;
          break;
        }
      // Only when the bucket offers no new family may one repeat.
      if (!found)
        for (const auto* e : candidates)
          if (fits(e)) {
            found = e;
            break;
          }
    }
    // If no unused model suits the tier's size, the best remaining supported one is taken
    // regardless of size.
    if (!found)
      for (const auto* e : candidates)
        if (!listed(chosen_ids, e->id)) {
          found = e;
          break;
        }
    // With fewer distinct supported models than tiers, the later tiers are left out: two models
    // give two picks.
    if (!found) continue;
    chosen_families.push_back(model_family(*found));
    chosen_ids.push_back(found->id);
    picks.push_back(TierRecommendation{std::string(tier.name), *found});
  }
  return picks;
}

}  // namespace

// Keeps what follows the last slash, so "owner/model-7b" gives "model-7b"; a name without a slash
// is returned whole.
std::string short_model_name(std::string_view name) {
  size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

std::string_view fit_level_label(fit::FitLevel level) {
  switch (level) {
    case fit::FitLevel::Perfect: return "perfect";
    case fit::FitLevel::Good: return "good";
    case fit::FitLevel::Marginal: return "marginal";
    case fit::FitLevel::TooTight: return "too_tight";
  }
  // Reached only by a value outside the four enumerators, which is then treated as the worst fit.
  return "too_tight";
}

// Copies catalogue data and the fit analysis into one entry. The release and recommendation fields
// are not set here; rank_entries fills them.
OnboardingModelEntry build_onboarding_entry(const models::LlmModel& model, const hardware::SystemSpecs& specs,
                                            std::optional<uint32_t> context_limit) {
  fit::ModelFit result = fit::analyze_fit(model, specs, context_limit);
  bool compatible = fit::backend_compatible(model, specs);
  OnboardingModelEntry e;
  // The quantization is part of the id, so two quantizations of one model can be listed and
  // recommended separately.
  e.id = model.name + ":" + model.quantization;
  e.name = model.name;
  e.short_name = short_model_name(model.name);
  e.parameter_count = model.parameter_count;
  e.parameters_raw = model.parameters_raw;
  e.quantization = model.quantization;
  e.context_length = model.context_length;
  e.fit_level = std::string(fit_level_label(result.fit_level));
  e.run_mode = unicode::to_lower(fit::run_mode_name(result.run_mode));
  e.score = result.score;
  e.estimated_tps = result.estimated_tps;
  e.memory_required_gb = result.memory_required_gb;
  e.memory_available_gb = result.memory_available_gb;
  e.utilization_pct = result.utilization_pct;
  // Needs both a compatible backend and a fit better than too tight; the sort puts such entries
  // first, and only they can fill a tier.
  e.supported = compatible && result.fit_level != fit::FitLevel::TooTight;
  e.backend_compatible = compatible;
  e.huggingface_repo = model.gguf_sources.empty() ? std::string() : model.gguf_sources.front().repo;
  // Without a repository name the link falls back to the model's full name.
  e.huggingface_url =
      sizora::providers::model_hub_base_url() + "/" + (e.huggingface_repo.empty() ? model.name : e.huggingface_repo);
  // Moves the notes out of result, so nothing below may read them from there.
  e.notes = std::move(result.notes);
  e.supports_vision = has(model, models::Capability::Vision);
  e.supports_tool_use = has(model, models::Capability::ToolUse);
  if (model.recommended_settings) {
    const auto& s = *model.recommended_settings;
    e.recommended_settings = RecommendedSettings{s.temperature, s.top_p, s.top_k, s.min_p};
  }
  e.recommended_settings_source = model.recommended_settings_source;
  e.recommended_settings_notes = model.recommended_settings_notes;
  return e;
}

// Models without a GGUF source are left out entirely, so they appear neither in the picks nor in
// the full list.
std::vector<OnboardingModelEntry> build_onboarding_entries(const std::vector<models::LlmModel>& catalogue,
                                                           const hardware::SystemSpecs& specs,
                                                           std::optional<uint32_t> context_limit) {
  std::vector<OnboardingModelEntry> entries;
  for (const auto& m : catalogue)
    if (!m.gguf_sources.empty()) entries.push_back(build_onboarding_entry(m, specs, context_limit));
  return entries;
}

double quantization_points(std::string_view quantization) {
  std::string q = unicode::to_upper(quantization);
  // The exact variants must be tested before the bare "Q4" and "Q5": Q4_K_M earns 16 here, while
  // Q4_K_S drops through to 8. Upper-casing first makes the case of the input irrelevant.
  if (contains_any(q, {"Q4_K_M", "Q5_K_M"})) return 16;
  if (contains_any(q, {"Q6_K", "Q8_0"})) return 10;
  if (contains_any(q, {"Q4", "Q5"})) return 8;
  if (contains_any(q, {"F16", "F32"})) return -12;
  return 0;
}

// Compares with lower-case words, so the caller has to pass lower-case text, as name_text does.
bool is_chat_tuned(std::string_view text) { return contains_any(text, {"instruct", "chat", "it", "assistant"}); }

std::string model_family(const OnboardingModelEntry& entry) {
  std::string text = name_text(entry);
  for (std::string_view f : kFamilies)
    if (contains(text, f)) return std::string(f);
  std::string short_name = unicode::to_lower(entry.short_name);
  // An unlisted family is named by the start of the short name, up to the first space, hyphen or
  // underscore: "Example-7B" gives "example". Without a separator the whole name is used.
  return short_name.substr(0, short_name.find_first_of(" -_"));
}

// Strict ordering for the sort: support first, then age, and scores only between equal ages. A
// model 50 days old scoring 100 therefore precedes one 60 days old scoring 250, if both are
// supported.
bool compare_onboarding_entries(const OnboardingModelEntry& a, const OnboardingModelEntry& b) {
  if (a.supported != b.supported) return a.supported;
  size_t ba = age_bucket_index(a.release_age_days), bb = age_bucket_index(b.release_age_days);
  if (ba != bb) return ba < bb;
  if (a.release_age_days != b.release_age_days) {
    // Keeps the dereferences below valid when just one age is known; the known one goes first.
    if (!a.release_age_days || !b.release_age_days) return a.release_age_days.has_value();
    return *a.release_age_days < *b.release_age_days;
  }
  // Larger values go first, and a later pair counts only when all earlier ones are equal.
  for (auto [x, y] : {std::pair{a.recommendation_score, b.recommendation_score}, std::pair{a.score, b.score},
                      std::pair{a.estimated_tps, b.estimated_tps}})
    if (int d = descending(x, y)) return d < 0;
  return a.short_name < b.short_name;
}

SizoraOnboardingResponse rank_entries(std::vector<OnboardingModelEntry> entries, year_month_day today) {
  for (auto& e : entries) date_entry(e, today);
  for (auto& e : entries) score_entry(e);
  // Stable, so entries equal in every compared field keep their catalogue order.
  std::stable_sort(entries.begin(), entries.end(), compare_onboarding_entries);
  SizoraOnboardingResponse response;
  // Must come before the move below, because the choice reads the entries and copies the ones it
  // picks.
  response.recommendations = choose_tiers(entries);
  response.all_models = std::move(entries);
  return response;
}

// Takes the probe environment and optionally the date from the caller, so a fixed date gives ages
// that do not depend on the clock.
SizoraOnboardingResponse rank_onboarding_models(std::optional<uint32_t> context_limit,
                                                const hardware::ProbeEnvironment& env,
                                                std::optional<year_month_day> today) {
  hardware::SystemSpecs specs = hardware::SystemSpecs::detect(env);
  std::vector<models::LlmModel> catalogue = models::load_catalogue();
  year_month_day date = today ? *today : local_today();
  return rank_entries(build_onboarding_entries(catalogue, specs, context_limit), date);
}

SizoraOnboardingResponse rank_onboarding_models(std::optional<uint32_t> context_limit) {
  return rank_onboarding_models(context_limit, hardware::ProbeEnvironment{}, std::nullopt);
}

year_month_day local_today() {
  time_t now = ::time(nullptr);
  struct tm local{};
  ::localtime_r(&now, &local);
  // tm counts years from 1900 and months from 0, so 126 and 1 mean February 2026.
  return ymd(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday));
}

std::string serialize_sizora_onboarding_response(const SizoraOnboardingResponse& response) {
  return codec::to_text(response);
}

}  // namespace qel::commands::get_sizora_onboarding_models

namespace qel::commands {

CommandResult handle_get_sizora_onboarding_models(std::optional<uint32_t> context_limit) {
  // The probe runs tools and reads files: the analysis runs on the pool for blocking work.
  auto job = rt::spawn_blocking(
      [context_limit] { return get_sizora_onboarding_models::rank_onboarding_models(context_limit); });
  // Waits for the analysis to end; a job that could not be joined is reported as a message instead
  // of a ranking.
  auto response = job.join();
  if (!response.ok()) return reject_message("Failed to join sizora analysis task: " + response.error().message);
  return shell::WrittenJson(get_sizora_onboarding_models::serialize_sizora_onboarding_response(*response));
}

}  // namespace qel::commands
