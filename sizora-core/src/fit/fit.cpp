/*
 * Judges how well a language model would run on a given machine. analyze_fit caps the context,
 * lets Analysis choose a placement (GPU, split or CPU) with the memory it needs and has, and turns
 * these two figures into a fit level. It then picks a quantisation for that memory, estimates the
 * speed with it, and weighs quality, speed, memory fit and context into one score. Analysis and
 * analyze_fit write to the same notes, so the order of the steps is the order in which the user
 * reads them. backend_compatible stands apart and only tells whether the model's format can run on
 * the backend.
 */
#include "sizora-core/src/fit/fit.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/unicode.h"
#include "sizora-core/src/hardware/gpu_tables.h"
#include "sizora-core/src/models/sizing.h"
#include "sizora-core/src/text.h"

namespace qel::sizora::fit {

using hardware::GpuBackend;
using hardware::SystemSpecs;
using models::LlmModel;
using models::ModelFormat;
using models::UseCase;

namespace {

constexpr double kGiB = 1073741824.0;
// Share of a GPU's memory bandwidth that the speed formulas count on: 1000 GB/s is reckoned as
// 550.
constexpr double kGpuEfficiency = 0.55;
constexpr uint32_t kDefaultContextCap = 8192;

// The four weights of each row add up to 1, so parts between 0 and 100 give a total between 0 and
// 100. target_tps is the speed that earns the full speed part.
struct UseCaseRow {
  double quality_weight, speed_weight, fit_weight, context_weight;
  double target_tps;
  uint32_t target_context;
};
// Indexed by UseCase.
constexpr UseCaseRow kUseCaseRows[] = {
    {0.45, 0.3, 0.15, 0.1, 40, 4096},    // General
    {0.5, 0.2, 0.15, 0.15, 40, 8192},    // Coding
    {0.55, 0.15, 0.15, 0.15, 25, 8192},  // Reasoning
    {0.4, 0.35, 0.15, 0.1, 40, 4096},    // Chat
    {0.5, 0.2, 0.15, 0.15, 40, 4096},    // Multimodal
    {0.3, 0.4, 0.2, 0.1, 200, 512},      // Embedding
};

// True for the formats whose quantisation is fixed: they are treated as vLLM models and no ladder
// is searched for them.
bool has_quantised_weights(const LlmModel& m) { return m.format == ModelFormat::Awq || m.format == ModelFormat::Gptq; }

// Tokens per second of a one-billion-parameter model at speed factor 1.0, by backend.
double backend_figure(GpuBackend backend, InferenceRuntime runtime) {
  switch (backend) {
    case GpuBackend::Cuda: return 220;
    case GpuBackend::Metal: return runtime == InferenceRuntime::Mlx ? 250 : 160;
    case GpuBackend::Rocm: return 180;
    case GpuBackend::Vulkan: return 150;
    case GpuBackend::IntelGpu: return 100;
    case GpuBackend::AppleCpu: return 90;
    case GpuBackend::Cpu: return 70;
    case GpuBackend::Ascend: return 390;
  }
  return 70;
}

// Slows a mixture-of-experts model that sits wholly in VRAM, more so with more experts: 8 give
// 0.95, 9 give 0.9. An unknown count takes 0.8, just below the step for 17 to 32.
double expert_factor(std::optional<uint32_t> experts) {
  if (!experts) return 0.8;
  if (*experts <= 8) return 0.95;
  if (*experts <= 16) return 0.9;
  if (*experts <= 32) return 0.82;
  if (*experts <= 64) return 0.73;
  return 0.65;
}

struct Found {
  std::string quant;
  double memory_gb;
};

// The run mode and the two figures, in GB, that analyze_fit compares. A placement that does not
// fit is no separate case: it shows as required above available.
struct Placement {
  RunMode mode = RunMode::CpuOnly;
  double required = 0;
  double available = 0;
};

// One analysis: the model, the machine and what the first steps fixed.
class Analysis {
 public:
  // Keeps references, so the model, the system and the notes must outlive the object.
  Analysis(const LlmModel& model, const SystemSpecs& system, uint32_t context, std::vector<std::string>& notes)
      : m_(model), s_(system), n_(context), notes_(notes) {
    // A model without a VRAM figure of its own is taken to need its RAM minimum.
    min_vram_ = m_.min_vram_gb.value_or(m_.min_ram_gb);
    default_estimate_ = models::estimate_memory_required_gb(m_, m_.quantization, n_);
    // The fixed quantisation is tested first, so an AWQ model on a unified-memory Metal machine
    // counts as vLLM, not MLX.
    if (has_quantised_weights(m_))
      runtime_ = InferenceRuntime::Vllm;
    else if (s_.backend == GpuBackend::Metal && s_.unified_memory)
      runtime_ = InferenceRuntime::Mlx;
  }

  InferenceRuntime runtime() const { return runtime_; }

  // The first quantisation of the runtime's ladder that fits the capacity, at the estimation
  // context and then once at half of it; for MLX, the GGUF search of the catalogue arithmetic last.
  std::optional<Found> search(double capacity) const {
    auto walk = [&](uint32_t context) -> std::optional<Found> {
      auto try_ladder = [&](auto& ladder) -> std::optional<Found> {
        // The first rung that fits is taken, not the tightest fit, so the order of the ladder is
        // the order of preference.
        for (std::string_view q : ladder) {
          double est = models::estimate_memory_required_gb(m_, q, context);
          if (est <= capacity) return Found{std::string(q), est};
        }
        return std::nullopt;
      };
      return runtime_ == InferenceRuntime::Mlx ? try_ladder(models::kMlxQuantLadder)
                                               : try_ladder(models::kGgufQuantLadder);
    };
    // The whole ladder is tried at full context first: any rung that fits there beats an earlier
    // rung that would fit only at half.
    if (auto f = walk(n_)) return f;
    // A context of 2048 may drop to 1024; 2047 gets no second pass.
    if (n_ >= 2048)
      if (auto f = walk(n_ / 2)) return f;
    if (runtime_ == InferenceRuntime::Mlx)
      if (auto b = models::best_quant_for_budget(m_, capacity, n_)) return Found{std::string(b->quant), b->memory_gb};
    return std::nullopt;
  }

  // Settles the cases in a fixed order: no GPU, unified memory, unknown VRAM, mixture of experts,
  // then VRAM before system RAM. It adds notes on the way, so a second call on the same object
  // would repeat them.
  Placement place() {
    if (!s_.has_gpu) return cpu_only();
    if (s_.unified_memory) {
      if (!s_.gpu_vram_gb) return cpu_only();
      double pool = *s_.gpu_vram_gb;
      note("Unified memory: GPU and CPU share the same pool");
      if (m_.is_moe) {
        note(fmt::format("MoE: {}/{} experts active (all share unified memory pool)", m_.active_experts.value_or(0),
                         m_.num_experts.value_or(0)));
        return {RunMode::Gpu, min_vram_, pool};
      }
      // Stays at the default estimate when the search finds nothing, which can leave required
      // above the pool and so lead to TooTight.
      double required = default_estimate_;
      if (runtime_ != InferenceRuntime::Vllm)
        if (auto f = search(pool)) required = f->memory_gb;
      return {RunMode::Gpu, required, pool};
    }
    if (!s_.total_gpu_vram_gb) {
      note("GPU detected but VRAM unknown");
      return cpu_only();
    }
    double vram = *s_.total_gpu_vram_gb;
    double ram = s_.available_ram_gb;
    if (m_.is_moe) {
      // Mixture-of-experts models are measured here by their stored minimum, not by the estimate
      // for this context.
      if (vram >= min_vram_) {
        note("GPU: model loaded into VRAM");
        note(fmt::format("MoE: all {} experts loaded in VRAM (optimal)", m_.num_experts.value_or(0)));
        return {RunMode::Gpu, min_vram_, vram};
      }
      return moe_offload(vram);
    }
    // Weights of a fixed quantisation (vLLM) are compared as they are; others search the ladder.
    std::optional<Found> in_vram, in_ram;
    if (runtime_ == InferenceRuntime::Vllm) {
      if (default_estimate_ <= vram)
        in_vram = Found{m_.quantization, default_estimate_};
      else if (default_estimate_ <= ram)
        in_ram = Found{m_.quantization, default_estimate_};
    } else {
      in_vram = search(vram);
      // RAM is searched only when VRAM holds no rung at all, even if RAM would allow an earlier
      // one.
      if (!in_vram) in_ram = search(ram);
    }
    if (in_vram) {
      note("GPU: model loaded into VRAM");
      return {RunMode::Gpu, in_vram->memory_gb, vram};
    }
    if (in_ram) {
      note("GPU: insufficient VRAM, spilling to system RAM");
      note("Performance will be significantly reduced");
      return {RunMode::CpuOffload, in_ram->memory_gb, ram};
    }
    note("Insufficient VRAM and system RAM");
    note(fmt::format("Need {:.1f} GB VRAM or {:.1f} GB system RAM", min_vram_, m_.min_ram_gb));
    return {RunMode::Gpu, default_estimate_, vram};
  }

 private:
  void note(std::string text) { notes_.push_back(std::move(text)); }

  // Reached without a GPU, and also when the size of the GPU's or the unified memory is unknown.
  // Both figures then refer to system RAM.
  Placement cpu_only() {
    double ram = s_.available_ram_gb;
    note("CPU-only: model loaded into system RAM");
    if (m_.is_moe) {
      note("MoE architecture, but expert offloading requires a GPU");
      return {RunMode::CpuOnly, m_.min_ram_gb, ram};
    }
    double required = default_estimate_;
    if (runtime_ != InferenceRuntime::Vllm)
      if (auto f = search(ram)) required = f->memory_gb;
    return {RunMode::CpuOnly, required, ram};
  }

  // Tries the active experts in VRAM with the rest in RAM, then the whole model in RAM, and last
  // reports the shortfall. place() calls it only when VRAM is below min_vram_, so that last
  // placement has required above available.
  Placement moe_offload(double vram) {
    double ram = s_.available_ram_gb;
    if (m_.active_parameters && m_.parameters_raw) {
      double active = static_cast<double>(*m_.active_parameters);
      // An active count above the total gives 0 inactive parameters instead of a negative need for
      // RAM.
      double inactive = std::max(static_cast<double>(*m_.parameters_raw) - active, 0.0);
      std::vector<std::string_view> ladder;
      if (runtime_ == InferenceRuntime::Mlx) ladder.assign(models::kMlxQuantLadder.begin(), models::kMlxQuantLadder.end());
      ladder.insert(ladder.end(), models::kGgufQuantLadder.begin(), models::kGgufQuantLadder.end());
      for (std::string_view q : ladder) {
        double b = models::quant_bytes_per_param(q);
        // The 10% margin and the 0.5 GB floor apply to VRAM only. At 0.5 bytes per parameter, 12
        // billion active need 12e9 * 0.5 / kGiB * 1.1 = 6.1 GB of VRAM, and 34 billion inactive
        // need 15.8 GB of RAM.
        double vram_need = std::max(b * active / kGiB * 1.1, 0.5);
        double ram_need = b * inactive / kGiB;
        if (vram >= vram_need && ram >= ram_need) {
          note(fmt::format("MoE: {}/{} experts active in VRAM ({:.1f} GB) at {}", m_.active_experts.value_or(0),
                           m_.num_experts.value_or(0), vram_need, q));
          note(fmt::format("Inactive experts offloaded to system RAM ({:.1f} GB)", ram_need));
          // Only the VRAM share goes on to the fit level and the score; the RAM share has done its
          // part in the test above.
          return {RunMode::MoeOffload, vram_need, vram};
        }
      }
    }
    if (ram >= m_.min_ram_gb) {
      note("MoE: insufficient VRAM for expert offloading");
      note("Spilling entire model to system RAM");
      note("Performance will be significantly reduced");
      return {RunMode::CpuOffload, m_.min_ram_gb, ram};
    }
    // Used in the message alone, for the model's own quantisation; the placement returned keeps
    // min_vram_.
    double offload = min_vram_;
    if (m_.active_parameters)
      offload = std::max(
          models::quant_bytes_per_param(m_.quantization) * static_cast<double>(*m_.active_parameters) / kGiB * 1.1,
          0.5);
    note("Insufficient VRAM and system RAM");
    note(fmt::format("Need {:.1f} GB VRAM (full) or {:.1f} GB (MoE offload) + RAM", min_vram_, offload));
    return {RunMode::Gpu, min_vram_, vram};
  }

  const LlmModel& m_;
  const SystemSpecs& s_;
  uint32_t n_;
  double min_vram_ = 0;
  double default_estimate_ = 0;
  InferenceRuntime runtime_ = InferenceRuntime::LlamaCpp;
  std::vector<std::string>& notes_;
};

// Each limit belongs to the step above it: 6.9 billion gives 60, 7 billion gives 75.
double base_quality(double billions) {
  if (billions < 1) return 30;
  if (billions < 3) return 45;
  if (billions < 7) return 60;
  if (billions < 10) return 75;
  if (billions < 20) return 82;
  if (billions < 40) return 89;
  return 95;
}

// Expects a lower-case name. The first match wins, so a name holding both "qwen" and "deepseek"
// gets 2, not 3.
double family_bonus(std::string_view lower_name) {
  if (contains(lower_name, "qwen")) return 2;
  if (contains(lower_name, "deepseek")) return 3;
  if (contains(lower_name, "llama")) return 2;
  if (contains_any(lower_name, {"mistral", "mixtral", "gemma"})) return 1;
  if (contains(lower_name, "phi")) return 0;
  if (contains(lower_name, "starcoder")) return 1;
  return 0;
}

double use_case_bonus(UseCase use, const LlmModel& m, std::string_view lower_name, double billions) {
  switch (use) {
    case UseCase::Coding: return contains_any(lower_name, {"code", "starcoder", "wizard"}) ? 6 : 0;
    case UseCase::Reasoning: return billions >= 13 ? 5 : 0;
    case UseCase::Multimodal:
      return contains(lower_name, "vision") || contains(unicode::to_lower(m.use_case), "vision") ? 6 : 0;
    default: return 0;
  }
}

// With a target of 4096, a context of 4096 gives 100, 2048 gives 70 and 2047 gives 30.
double context_score(uint32_t context, uint32_t target) {
  if (context >= target) return 100;
  if (context >= target / 2) return 70;
  return 30;
}

}  // namespace

std::string_view run_mode_name(RunMode mode) {
  switch (mode) {
    case RunMode::Gpu: return "Gpu";
    case RunMode::MoeOffload: return "MoeOffload";
    case RunMode::CpuOffload: return "CpuOffload";
    case RunMode::CpuOnly: return "CpuOnly";
  }
  return "CpuOnly";
}

// Favours a model that uses much of the memory without crowding it. 8 of 32 GB gives 60 + 80 *
// 0.25 = 80, the ramp meets 100 at half, 28 of 32 GB gives 70, and more than 90% gives 50. A model
// that does not fit scores 0, as does a machine with no memory available.
double fit_score(double required, double available) {
  if (available <= 0 || required > available) return 0;
  double r = required / available;
  if (r <= 0.5) return 60 + 80 * r;
  if (r <= 0.8) return 100;
  if (r <= 0.9) return 70;
  return 50;
}

// The environment is read on every call; a value that is unset, not UTF-8 or not a decimal number
// gives 50.
double system_memory_bandwidth_gbps() {
  const char* value = std::getenv("SIZORA_DDR_BANDWIDTH");
  if (value && unicode::is_valid_utf8(value))
    if (auto v = parse_decimal(value)) return *v;
  return 50.0;
}

// Works from the GPU's memory bandwidth when that is known and the model uses the GPU, otherwise
// from the rough figure of the backend. Results are floored at 0.1, so callers can divide by them.
double estimate_tokens_per_second(const LlmModel& model, std::string_view quant, const SystemSpecs& system,
                                  RunMode mode, InferenceRuntime runtime) {
  double size = models::parameter_count_billions(model);
  double active = model.is_moe && model.active_parameters ? static_cast<double>(*model.active_parameters) / 1e9 : size;
  // active is a divisor in the formulas below, so a tiny or zero count is raised to 0.1 billion.
  active = std::max(active, 0.1);
  double cores = system.total_cpu_cores >= 8 ? 1.1 : 1.0;
  double g = models::quant_weight_read_bytes(quant);
  auto bandwidth = hardware::gpu_memory_bandwidth_gbps(system.gpu_name.value_or(""));

  // Billions of parameters times bytes per parameter is the GB read for one token, and bandwidth
  // over that is the speed. 7 billion at 0.5 bytes on 1000 GB/s give 0.55 * 1000 / 3.5 = 157
  // tokens per second on the GPU, and half of it with CpuOffload. For MoeOffload the seconds per
  // token of GPU and system memory are added before inverting.
  if (mode != RunMode::CpuOnly && bandwidth) {
    double w = *bandwidth;
    double speed;
    if (model.is_moe && mode == RunMode::Gpu)
      speed = kGpuEfficiency * w / (size * models::quant_bytes_per_param(quant)) * expert_factor(model.num_experts) * 1.0;
    else if (model.is_moe && mode == RunMode::MoeOffload)
      speed = 1.0 / (active * g / (w * kGpuEfficiency) + active * g / system_memory_bandwidth_gbps());
    else
      speed = kGpuEfficiency * w / (active * g) * (mode == RunMode::CpuOffload ? 0.5 : 1.0);
    return std::max(speed, 0.1);
  }

  double k = backend_figure(system.backend, runtime);
  double s = models::quant_speed_factor(quant);
  // On Cuda, 7 billion parameters at speed factor 1.0 with 8 cores give 220 / 7 * 1.1 = 34.6
  // tokens per second.
  switch (mode) {
    case RunMode::Gpu: return std::max(k / active * s * cores * 1.0, 0.1);
    case RunMode::CpuOffload: return std::max(k / active * s * cores * 0.5, 0.1);
    // Uses the CPU figure of 70 directly, because the backend can still name a GPU here when its
    // memory size was unknown.
    case RunMode::CpuOnly: return std::max(70.0 / active * s * cores * 0.3, 0.1);
    case RunMode::MoeOffload: {
      // Turns the backend figure into the bandwidth that would produce it. The efficiency and g
      // cancel in the next line, so its first term comes to active / k.
      double streamed = k * g / kGpuEfficiency;
      double speed = 1.0 / (active * g / (streamed * kGpuEfficiency) + active * g / system_memory_bandwidth_gbps());
      return std::max(speed, 0.1) * cores;
    }
  }
  return 0.1;
}

ModelFit analyze_fit(const LlmModel& model, const SystemSpecs& system, std::optional<uint32_t> context_cap) {
  // Only the estimate is capped. A model with 131072 tokens and no cap given is estimated at 8192,
  // while its context score still counts all 131072.
  uint32_t n = std::min(model.context_length, context_cap.value_or(kDefaultContextCap));
  ModelFit fit;
  auto note = [&fit](std::string text) { fit.notes.push_back(std::move(text)); };
  if (n < model.context_length)
    note(fmt::format("Context capped at {} tokens for estimation (model supports up to {}; use --max-context to override)",
                     n, model.context_length));

  Analysis a(model, system, n, fit.notes);
  Placement p = a.place();

  fit.run_mode = p.mode;
  fit.memory_required_gb = p.required;
  fit.memory_available_gb = p.available;
  if (p.required > p.available) {
    fit.fit_level = FitLevel::TooTight;
  } else {
    // Roomy means a fifth to spare: a need of 10 GB asks for 12.
    bool roomy = p.available >= 1.2 * p.required;
    switch (p.mode) {
      case RunMode::Gpu:
        // The recommended figure is tested before the margin, so memory that reaches it is Perfect
        // even with less than a fifth to spare.
        fit.fit_level = p.available >= model.recommended_ram_gb ? FitLevel::Perfect
                        : roomy                                  ? FitLevel::Good
                                                                 : FitLevel::Marginal;
        break;
      case RunMode::MoeOffload:
      case RunMode::CpuOffload: fit.fit_level = roomy ? FitLevel::Good : FitLevel::Marginal; break;
      case RunMode::CpuOnly: fit.fit_level = FitLevel::Marginal; break;
    }
  }
  // Without available memory the ratio has no value, so it is reported as infinite instead of
  // dividing by zero.
  fit.utilization_pct =
      p.available > 0 ? 100.0 * p.required / p.available : std::numeric_limits<double>::infinity();
  if (p.mode == RunMode::CpuOnly) note("No GPU -- inference will be slow");
  if ((p.mode == RunMode::CpuOnly || p.mode == RunMode::CpuOffload) && system.total_cpu_cores <= 3)
    note("Low CPU core count may bottleneck inference");

  // Searched anew against the memory of the chosen placement; when nothing fits, the model's own
  // quantisation stays. The result feeds both the speed and the quality penalty.
  std::string best = model.quantization;
  if (!has_quantised_weights(model))
    if (auto f = a.search(p.available)) best = f->quant;
  if (best != model.quantization)
    note(fmt::format("Best quantization for hardware: {} (model default: {})", best, model.quantization));

  fit.estimated_tps = estimate_tokens_per_second(model, best, system, p.mode, a.runtime());
  if (a.runtime() == InferenceRuntime::Mlx) {
    double baseline = estimate_tokens_per_second(model, best, system, p.mode, InferenceRuntime::LlamaCpp);
    // A baseline at the 0.1 floor would make the ratio meaningless. The runtime counts only where
    // the backend figure is used: there 250 against 160 gives 56%, while a known bandwidth gives
    // equal speeds and no note.
    if (baseline > 0.1) {
      auto gain = static_cast<int64_t>(std::round((fit.estimated_tps / baseline - 1) * 100));
      if (gain > 0)
        note(fmt::format("MLX runtime: ~{}% faster than llama.cpp ({:.1f} vs {:.1f} tok/s)", gain, fit.estimated_tps,
                         baseline));
    }
  }

  const UseCaseRow& row = kUseCaseRows[static_cast<size_t>(models::infer_use_case(model))];
  std::string lower_name = unicode::to_lower(model.name);
  double billions = models::parameter_count_billions(model);
  double quality = std::clamp(base_quality(billions) + family_bonus(lower_name) + models::quant_quality_penalty(best) +
                                  use_case_bonus(models::infer_use_case(model), model, lower_name, billions),
                              0.0, 100.0);
  // Speed beyond the target earns nothing more: at a target of 40, 20 tokens per second give 50,
  // and 40 or 80 give 100.
  double speed = std::clamp(fit.estimated_tps / row.target_tps * 100, 0.0, 100.0);
  double total = row.speed_weight * speed + row.quality_weight * quality +
                 row.fit_weight * fit_score(p.required, p.available) +
                 row.context_weight * context_score(model.context_length, row.target_context);
  // Keeps one decimal: 73.46 becomes 73.5.
  fit.score = std::round(total * 10) / 10;
  note(fmt::format("Baseline estimated speed: {:.1f} tok/s", fit.estimated_tps));
  return fit;
}

// MLX models need Metal with unified memory, and other models without fixed quantisation pass on
// every backend. AWQ and GPTQ pass on Rocm, and on Cuda subject to the GPU's compute capability.
bool backend_compatible(const LlmModel& model, const SystemSpecs& system) {
  if (models::is_mlx_model(model)) return system.backend == GpuBackend::Metal && system.unified_memory;
  if (!has_quantised_weights(model)) return true;
  if (system.backend == GpuBackend::Rocm) return true;
  if (system.backend != GpuBackend::Cuda) return false;
  const std::string& q = model.quantization;
  // For these four quantisations capability 7.0 is refused while 7.5 and 8.0 pass. A GPU whose
  // name or capability is unknown does not rule the model out.
  if ((q == "AWQ-4bit" || q == "AWQ-8bit" || q == "GPTQ-Int4" || q == "GPTQ-Int8") && system.gpu_name)
    if (auto cc = hardware::cuda_compute_capability(*system.gpu_name)) return cc->major > 7 || (cc->major == 7 && cc->minor >= 5);
  return true;
}

}  // namespace qel::sizora::fit
