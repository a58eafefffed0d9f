/*
 * Estimates a model's memory from its catalogue figures and constant tables, and reads traits off
 * its name and use-case text. `best_quant_for_budget` calls `estimate_memory_required_gb` for one
 * quantisation after another, which takes the size from `parameter_count_billions` and the bytes
 * per parameter from the table. Absent or unreadable figures are replaced by fallbacks rather than
 * reported, so a result may rest on a default.
 */
#include "sizora-core/src/models/sizing.h"

#include <cmath>

#include "common/unicode.h"
#include "sizora-core/src/text.h"

namespace qel::sizora::models {

namespace {

struct QuantRow {
  std::string_view name;
  double bytes_per_param;
  double read_bytes;
  double quality;
  double speed;
};

constexpr QuantRow kOtherQuant{"", 0.58, 0.5, -5, 1.0};

// F32 is sized at its own 4 bytes but takes the other columns from the last row.
constexpr std::array<QuantRow, 16> kQuantTable{{
    {"F32", 4.0, 0.5, -5, 1.0},
    {"F16", 2.0, 2.0, 0, 0.6},
    {"BF16", 2.0, 2.0, 0, 0.6},
    {"Q8_0", 1.05, 1.0, 0, 0.8},
    {"Q6_K", 0.8, 0.75, -1, 0.95},
    {"Q5_K_M", 0.68, 0.625, -2, 1.0},
    {"Q4_K_M", 0.58, 0.5, -5, 1.15},
    {"Q4_0", 0.58, 0.5, -5, 1.15},
    {"Q3_K_M", 0.48, 0.375, -8, 1.25},
    {"Q2_K", 0.37, 0.25, -12, 1.35},
    {"mlx-4bit", 0.55, 0.5, -4, 1.15},
    {"mlx-8bit", 1.0, 1.0, 0, 0.85},
    {"AWQ-4bit", 0.5, 0.5, -3, 1.2},
    {"AWQ-8bit", 1.0, 1.0, 0, 0.85},
    {"GPTQ-Int4", 0.5, 0.5, -3, 1.2},
    {"GPTQ-Int8", 1.0, 1.0, 0, 0.85},
}};

// Falls back silently, so a name added to a ladder without a row here would be sized at 0.58 bytes
// per parameter.
const QuantRow& quant_row(std::string_view quant) {
  for (const auto& row : kQuantTable)
    if (row.name == quant) return row;
  return kOtherQuant;
}

bool ends_with(std::string_view text, std::string_view part) { return text.ends_with(part); }

constexpr double kBytesPerGiB = 1073741824.0;

}  // namespace

double parameter_count_billions(const LlmModel& model) {
  if (model.parameters_raw) return static_cast<double>(*model.parameters_raw) / 1e9;
  // Trimming and upper-casing let " 1.5b " read like "1.5B". The empty test must stay ahead of
  // `size() - 1`, which would wrap on empty text.
  std::string text = unicode::to_upper(unicode::trim(model.parameter_count));
  if (text.empty()) return 7.0;
  std::string_view number(text.data(), text.size() - 1);
  switch (text.back()) {
    case 'M': {
      auto millions = parse_decimal(number);
      return millions ? *millions / 1000.0 : 0.0;
    }
    case 'B': return parse_decimal(number).value_or(7.0);
    default: return 7.0;
  }
}

double quant_bytes_per_param(std::string_view quant) { return quant_row(quant).bytes_per_param; }
double quant_weight_read_bytes(std::string_view quant) { return quant_row(quant).read_bytes; }
double quant_quality_penalty(std::string_view quant) { return quant_row(quant).quality; }
double quant_speed_factor(std::string_view quant) { return quant_row(quant).speed; }

double estimate_memory_required_gb(const LlmModel& model, std::string_view quant, uint32_t context_tokens) {
  double billions = parameter_count_billions(model);
  double weights = billions * quant_bytes_per_param(quant);
  double cache = 0;
  if (model.num_hidden_layers && model.head_dim) {
    // With 32 layers, 8 key/value heads, a `head_dim` of 128 and 8192 tokens, the product is 32 *
    // 8192 * 128 * 16 * 2 = 1073741824 bytes, so `cache` is 1.0. The leading cast keeps the
    // product in floating point, where 32-bit integers could wrap.
    double heads = model.num_key_value_heads   ? *model.num_key_value_heads
                   : model.num_attention_heads ? *model.num_attention_heads
                                               : 8;
    double bytes = static_cast<double>(*model.num_hidden_layers) * context_tokens * *model.head_dim * (2 * heads) * 2;
    cache = bytes / kBytesPerGiB;
  } else {
    // Without layer figures the cache scales with model size: 7 billion parameters at 4096 tokens
    // give 4096 * 7 * 8e-6, about 0.23.
    cache = static_cast<double>(context_tokens) * billions * 8e-6;
  }
  return weights + cache + 0.5;
}

std::optional<QuantChoice> best_quant_for_budget(const LlmModel& model, double budget_gb, uint32_t context_tokens) {
  auto walk = [&](uint32_t tokens) -> std::optional<QuantChoice> {
    for (auto quant : kGgufQuantLadder) {
      double need = estimate_memory_required_gb(model, quant, tokens);
      if (budget_gb >= need) return QuantChoice{quant, need};
    }
    return std::nullopt;
  };
  if (auto fit = walk(context_tokens)) return fit;
  if (context_tokens < 2048) return std::nullopt;
  // The memory returned is then that of the halved context (8192 becomes 4096), and `QuantChoice`
  // does not record which walk succeeded.
  return walk(context_tokens / 2);
}

std::optional<AttentionLayout> infer_attention_layout(std::string_view name) {
  struct Row {
    std::string_view part;
    AttentionLayout layout;
  };
  static constexpr std::array<Row, 6> kRows{{
      {"qwen3-next", {10, 30}},
      {"qwen3.5-next", {10, 30}},
      {"jamba", {4, 28}},
      {"zamba", {2, 54}},
      {"mamba", {0, 1}},
      {"rwkv", {0, 1}},
  }};
  std::string lower = unicode::to_lower(name);
  // The first matching row wins; row texts must be lower-case because they are compared with the
  // lowered name.
  for (const auto& row : kRows)
    if (contains(lower, row.part)) return row.layout;
  return std::nullopt;
}

bool is_mlx_model(const LlmModel& model) {
  std::string lower = unicode::to_lower(model.name);
  return contains(lower, "-mlx-") || ends_with(lower, "-mlx");
}

UseCase infer_use_case(const LlmModel& model) {
  std::string name = unicode::to_lower(model.name);
  std::string use = unicode::to_lower(model.use_case);
  // The order of the tests decides when several match: a name with "deepseek-r1" and the use case
  // "chat" gives Reasoning, because that test runs before the chat one.
  if (contains(use, "embedding") || contains(name, "embed") || contains(name, "bge")) return UseCase::Embedding;
  if (contains(name, "code") || contains(use, "code")) return UseCase::Coding;
  if (contains(use, "vision") || contains(use, "multimodal")) return UseCase::Multimodal;
  if (contains(use, "reason") || contains(use, "chain-of-thought") || contains(name, "deepseek-r1"))
    return UseCase::Reasoning;
  if (contains(use, "chat") || contains(use, "instruction")) return UseCase::Chat;
  return UseCase::General;
}

}  // namespace qel::sizora::models
