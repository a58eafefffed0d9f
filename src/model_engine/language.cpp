/*
 * Picks the language of a text from three candidates and supplies their English names. CLD2
 * reports up to three languages with percentages; known() filters them, and the survivors are
 * rescaled into shares and ranked. English is the answer whenever the input cannot be judged or
 * the lead is too narrow.
 */
#include "src/model_engine/language.h"

#include <cstdio>  // the detector header uses FILE without including it

#include <cld2/public/compact_lang_det.h>
#include <cld2/public/encodings.h>

#include <algorithm>
#include <array>
#include <climits>
#include <optional>

namespace qel::commands {
namespace {

// Measured on the rescaled shares, so it is 12 points of the recognised part of the text, not of
// the whole text.
constexpr double kMinimumRelativeDistance = 0.12;

std::optional<Language> known(CLD2::Language l) {
  switch (l) {
    case CLD2::DUTCH: return Language::Dutch;
    case CLD2::ENGLISH: return Language::English;
    case CLD2::ITALIAN: return Language::Italian;
    default: return std::nullopt;
  }
}

}  // namespace

std::string_view language_name(Language language) {
  switch (language) {
    case Language::Dutch: return "Dutch";
    case Language::English: return "English";
    case Language::Italian: return "Italian";
  }
  return "English";
}

Language detect_text_language(std::string_view text) {
  // CLD2 takes the length as an int, so a longer text would not survive the cast below.
  if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) return Language::English;
  CLD2::Language language3[3] = {CLD2::UNKNOWN_LANGUAGE, CLD2::UNKNOWN_LANGUAGE, CLD2::UNKNOWN_LANGUAGE};
  int percent3[3] = {0, 0, 0};
  double normalized_score3[3] = {0, 0, 0};
  int text_bytes = 0;
  bool is_reliable = false;
  int valid_prefix_bytes = 0;
  const CLD2::CLDHints hints = {nullptr, nullptr, CLD2::UNKNOWN_ENCODING, CLD2::UNKNOWN_LANGUAGE};
  CLD2::ExtDetectLanguageSummaryCheckUTF8(text.data(), static_cast<int>(text.size()), true, &hints,
                                          CLD2::kCLDFlagBestEffort, language3, percent3, normalized_score3,
                                          nullptr, &text_bytes, &is_reliable, &valid_prefix_bytes);

  // Shares of the text among the three known languages, as confidences summing to one.
  std::array<double, 3> share{};
  double total = 0.0;
  for (int i = 0; i < 3; ++i) {
    if (auto l = known(language3[i]); l && percent3[i] > 0) {
      // The enumerator serves as array index here and is cast back from one at the end, so
      // Language must keep the values 0 to 2.
      share[static_cast<size_t>(*l)] += percent3[i];
      total += percent3[i];
    }
  }
  // Guards the divisions below when CLD2 reported none of the three languages.
  if (total <= 0.0) return Language::English;
  std::array<size_t, 3> order = {0, 1, 2};
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return share[a] > share[b]; });
  const double best = share[order[0]] / total;
  const double second = share[order[1]] / total;
  // Dutch 50 and English 40 give 0.556 and 0.444, a lead of 0.111, hence English; Dutch 60 and
  // English 40 lead by 0.2, hence Dutch. A tie has no lead, so its sort order does not matter.
  if (best - second < kMinimumRelativeDistance) return Language::English;
  return static_cast<Language>(order[0]);
}

}  // namespace qel::commands
