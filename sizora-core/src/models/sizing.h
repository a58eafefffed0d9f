// Size and memory arithmetic on one catalogue record, with no knowledge of the machine: size in
// billions of parameters, the quantisation table, the memory estimate, the best quantisation for a
// memory budget, the attention layout inferred from the name, MLX packaging and the use case.
// Every function is pure and cannot fail.
//
// Units: memory in GB as 64-bit floats. The weights term counts billions of parameters times
// bytes per parameter (10^9 bytes per GB); the key/value cache term divides bytes by 2^30.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sizora-core/src/models/records.h"

namespace qel::sizora::models {

// What a model is meant for, in the order the fit analysis indexes its tables by.
enum class UseCase : uint8_t { General, Coding, Reasoning, Chat, Multimodal, Embedding };

// GGUF quantisations from the largest and best to the smallest, and the same for MLX packages.
inline constexpr std::array<std::string_view, 6> kGgufQuantLadder{"Q8_0", "Q6_K", "Q5_K_M", "Q4_K_M", "Q3_K_M", "Q2_K"};
inline constexpr std::array<std::string_view, 2> kMlxQuantLadder{"mlx-8bit", "mlx-4bit"};

// The model's size in billions of parameters: `parameters_raw` / 1e9 when present, else read
// from `parameter_count` ("137M" is 0.137, "1.5B" is 1.5; an unreadable "M" count is 0.0, any other
// unreadable text 7.0).
double parameter_count_billions(const LlmModel& model);

// The four columns of the quantisation table; a name is matched exactly, letter case included,
// and an unknown one takes the last row (0.58, 0.5, -5, 1.0).
double quant_bytes_per_param(std::string_view quant);
double quant_weight_read_bytes(std::string_view quant);
double quant_quality_penalty(std::string_view quant);
double quant_speed_factor(std::string_view quant);

// Memory in GB the model needs at `quant` with a context of `context_tokens`: weights, a 16-bit
// key/value cache, and 0.5.
double estimate_memory_required_gb(const LlmModel& model, std::string_view quant, uint32_t context_tokens);

struct QuantChoice {
  std::string_view quant;  // one of kGgufQuantLadder
  double memory_gb = 0;
  bool operator==(const QuantChoice&) const = default;
};

// The best GGUF quantisation whose estimate fits `budget_gb`; when none fits and the context is at
// least 2048 tokens, the ladder is walked once more at half the context. A NaN budget fits nothing.
std::optional<QuantChoice> best_quant_for_budget(const LlmModel& model, double budget_gb, uint32_t context_tokens);

// Layer counts of models that mix full and linear attention, from their name; none for others.
std::optional<AttentionLayout> infer_attention_layout(std::string_view name);

// True when the lower-cased name contains "-mlx-" or ends with "-mlx".
bool is_mlx_model(const LlmModel& model);

UseCase infer_use_case(const LlmModel& model);

}  // namespace qel::sizora::models
