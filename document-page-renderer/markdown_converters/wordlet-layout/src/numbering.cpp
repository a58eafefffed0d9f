/*
 * Makes the visible marks of lists and notes. numbering_label looks up the level's definition,
 * advances the list's counter through next_list_counter and fills the placeholders of the level
 * text with the numbers of the levels they name, each in that level's own format. The state
 * between paragraphs lives in the caller's ListCounters, so labels have to be requested once per
 * list paragraph and in document order.
 */
#include <array>

#include "common/unicode.h"
#include "document-page-renderer/markdown_converters/wordlet-layout/src/engine.h"

namespace wordlet_layout::engine {

using wordlet_oxml::AbstractNumbering;
using wordlet_oxml::NumberFormat;
using wordlet_oxml::NumberingLevel;

namespace {

const NumberingLevel* find_level(const AbstractNumbering& abstract, uint32_t ilvl) {
  for (const auto& level : abstract.levels) {
    if (level.ilvl == ilvl) return &level;
  }
  return nullptr;
}

std::string letter(uint32_t n, char first) {
  // Zero is turned away first because n - 1 would wrap; with first 'A', 1 gives A and 26 gives Z.
  if (n == 0) return {};
  return std::string(1, static_cast<char>(first + (n - 1) % 26));
}

std::string format_number(uint32_t n, NumberFormat format) {
  switch (format) {
    case NumberFormat::Decimal:
    case NumberFormat::Ordinal:
      return std::to_string(n);
    case NumberFormat::UpperRoman:
      return to_roman(n, true);
    case NumberFormat::LowerRoman:
      return to_roman(n, false);
    case NumberFormat::UpperLetter:
      return letter(n, 'A');
    case NumberFormat::LowerLetter:
      return letter(n, 'a');
    case NumberFormat::Bullet:
    case NumberFormat::None:
      return {};
  }
  return std::to_string(n);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Steps over what was just put in, so the replacement is not searched again. An empty from
    // would match forever.
    pos += to.size();
  }
}

}  // namespace

std::string to_roman(uint32_t value, bool upper) {
  static constexpr std::array<std::pair<uint32_t, std::string_view>, 13> kPairs{{{1000, "M"},
                                                                                  {900, "CM"},
                                                                                  {500, "D"},
                                                                                  {400, "CD"},
                                                                                  {100, "C"},
                                                                                  {90, "XC"},
                                                                                  {50, "L"},
                                                                                  {40, "XL"},
                                                                                  {10, "X"},
                                                                                  {9, "IX"},
                                                                                  {5, "V"},
                                                                                  {4, "IV"},
                                                                                  {1, "I"}}};
  std::string out;
  // The pairs run from large to small and include the subtractive ones, so taking the largest that
  // fits is enough: 1994 gives M, CM, XC, IV. Zero gives an empty string.
  for (const auto& [number, letters] : kPairs) {
    while (value >= number) {
      out += letters;
      value -= number;
    }
  }
  return upper ? out : qel::unicode::to_lower(out);
}

std::string note_mark(int32_t id, bool endnote) {
  // The range test comes before the cast, so zero and negative ids are written in decimal. Endnote
  // 4 is marked iv, footnote 4 is marked 4.
  if (endnote && id >= 1 && id <= 3999) return to_roman(uint32_t(id), false);
  return std::to_string(id);
}

uint32_t next_list_counter(ListCounters& counters, uint32_t num_id, uint32_t ilvl, uint32_t start) {
  // A new counter begins one below start, so the increment brings it to start; for a start of 0 it
  // wraps to the largest value and back to 0.
  auto [it, inserted] = counters.try_emplace({num_id, ilvl}, start - 1u);
  it->second += 1u;
  const uint32_t value = it->second;
  // Advancing a level forgets the deeper levels of the same list, so they restart: after 2.3 comes
  // 3, and its first child is 3.1. The test also keeps the erased range from running backwards for
  // levels above 8.
  if (ilvl < 8) {
    counters.erase(counters.lower_bound({num_id, ilvl + 1}), counters.upper_bound({num_id, 8}));
  }
  return value;
}

std::optional<NumberingLabel> numbering_label(uint32_t num_id, uint32_t ilvl, const wordlet_oxml::Numbering& numbering,
                                              ListCounters& counters) {
  const AbstractNumbering* abstract = numbering.abstract_numbering_for(num_id);
  if (!abstract) return std::nullopt;
  const NumberingLevel* level = find_level(*abstract, ilvl);
  if (!level) return std::nullopt;
  std::string text = level->level_text.value_or("%1.");
  // A bullet keeps its level text as it is and advances no counter. A level without a format is
  // counted, and written in decimal.
  if (level->number_format != NumberFormat::Bullet) {
    const uint32_t value = next_list_counter(counters, num_id, ilvl, level->start.value_or(1));
    for (uint32_t k = 0; k <= 8; ++k) {
      const std::string placeholder = "%" + std::to_string(k + 1);
      if (text.find(placeholder) == std::string::npos) continue;
      uint32_t n = value;
      if (k != ilvl) {
        auto it = counters.find({num_id, k});
        // A level not counted yet stands as 0 in decimal and as nothing in letters or Roman
        // numerals. With counters 2 and 3, "%1.%2" on level 1 becomes 2.3.
        n = it == counters.end() ? 0 : it->second;
      }
      const NumberingLevel* lk = find_level(*abstract, k);
      const NumberFormat format = lk && lk->number_format ? *lk->number_format : NumberFormat::Decimal;
      replace_all(text, placeholder, format_number(n, format));
    }
  }
  return NumberingLabel{std::move(text), level->run_properties.value_or(wordlet_oxml::RunProperties{})};
}

}  // namespace wordlet_layout::engine
