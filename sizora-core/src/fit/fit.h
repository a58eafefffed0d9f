// The fit analysis: one catalogue model judged on the probed machine. It picks the runtime that
// would serve the model, where the model runs (run mode), how much memory it needs there and how
// much there is, how well it fits, the quantisation that suits the machine, the expected speed, an
// overall score from 0 to 100, and notes that explain the verdict. Pure functions of the model,
// the machine and the environment variable SIZORA_DDR_BANDWIDTH; nothing here fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sizora-core/src/hardware/specs.h"
#include "sizora-core/src/models/records.h"

namespace qel::sizora::fit {

enum class InferenceRuntime : uint8_t { LlamaCpp, Mlx, Vllm };
enum class RunMode : uint8_t { Gpu, MoeOffload, CpuOffload, CpuOnly };
// From best to worst.
enum class FitLevel : uint8_t { Perfect, Good, Marginal, TooTight };

// "Gpu", "MoeOffload", "CpuOffload", "CpuOnly".
std::string_view run_mode_name(RunMode mode);

struct ModelFit {
  FitLevel fit_level = FitLevel::TooTight;
  RunMode run_mode = RunMode::CpuOnly;
  double memory_required_gb = 0;
  double memory_available_gb = 0;
  double utilization_pct = 0;  // positive infinity when nothing is available
  double estimated_tps = 0;    // at least 0.1
  double score = 0;            // 0 to 100, one decimal
  std::vector<std::string> notes;
};

// Estimated at the smaller of the model's context length and `context_cap` (8192 when absent).
ModelFit analyze_fit(const models::LlmModel& model, const hardware::SystemSpecs& system,
                     std::optional<uint32_t> context_cap);

// Whether the machine's compute backend can serve the model's weights at all.
bool backend_compatible(const models::LlmModel& model, const hardware::SystemSpecs& system);

// Tokens per second at quantisation `quant` in `mode` on `runtime`; at least 0.1.
double estimate_tokens_per_second(const models::LlmModel& model, std::string_view quant,
                                  const hardware::SystemSpecs& system, RunMode mode, InferenceRuntime runtime);

// Points for how the requirement fills the capacity: 0 when it does not fit (or nothing is
// available), 60 + 80 × ratio up to half, 100 up to 0.8, 70 up to 0.9, else 50.
double fit_score(double required_gb, double available_gb);

// SIZORA_DDR_BANDWIDTH in GB/s when it reads as a decimal number (whole text), else 50.
double system_memory_bandwidth_gbps();

}  // namespace qel::sizora::fit
