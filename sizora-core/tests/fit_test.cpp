// The fit analysis on hand-made models and machines: placements with their exact notes in order,
// fit levels, memory figures, speeds, scores, the memory-bandwidth variable and the backend test.
#include "sizora-core/src/fit/fit.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <limits>

#include "sizora-core/src/models/sizing.h"

namespace qel::sizora::fit {
namespace {

using hardware::GpuBackend;
using hardware::SystemSpecs;
using models::LlmModel;

// The count text stays "7B" whatever params says, and the estimates follow the raw number: the
// coding model below is expected at 7.61 billion, not 7.
LlmModel dense(std::string name = "owner/plain-7b", uint64_t params = 7'000'000'000, uint32_t context = 4096) {
  LlmModel m;
  m.name = std::move(name);
  m.parameter_count = "7B";
  m.parameters_raw = params;
  m.quantization = "Q4_K_M";
  m.context_length = context;
  m.use_case = "general";
  m.min_ram_gb = 6;
  m.recommended_ram_gb = 16;
  m.min_vram_gb = 4.5;
  return m;
}

// Without active parameters the analysis cannot size the active experts, so the same model on the
// same machine spills whole instead of offloading its inactive experts.
LlmModel moe(bool with_active = true) {
  LlmModel m = dense("owner/sparse-30b", 30'000'000'000, 4096);
  m.is_moe = true;
  m.num_experts = 128;
  m.active_experts = 8;
  if (with_active) m.active_parameters = 3'000'000'000;
  // These stored figures are what the table expects as the requirement when the whole model is
  // placed: 40 when it spills into system memory, 20 when it is held in VRAM. Offloading uses a
  // computed figure instead.
  m.min_ram_gb = 40;
  m.recommended_ram_gb = 64;
  m.min_vram_gb = 20;
  return m;
}

// The total stays at 64 while the available amount varies, and the expected results follow the
// available one: with 2 GB free the model is too tight.
SystemSpecs cpu_machine(double available, uint64_t cores) {
  SystemSpecs s;
  s.total_ram_gb = 64;
  s.available_ram_gb = available;
  s.total_cpu_cores = cores;
  s.cpu_name = "Test CPU";
  return s;
}

// An empty vram describes a card that was detected but whose memory size is unknown; the analysis
// then falls back to a CPU-only placement.
SystemSpecs gpu_machine(std::optional<double> vram, double available, uint64_t cores = 8,
                        std::string name = "NVIDIA GeForce RTX 4090", GpuBackend backend = GpuBackend::Cuda) {
  SystemSpecs s = cpu_machine(available, cores);
  s.has_gpu = true;
  s.gpu_vram_gb = vram;
  s.total_gpu_vram_gb = vram;
  s.gpu_name = std::move(name);
  s.gpu_count = 1;
  s.backend = backend;
  return s;
}

SystemSpecs apple_machine(std::string name) {
  // The pool size of 64 differs from the 48 of available system memory on purpose of telling them
  // apart: the unified cases expect 64 as the available figure.
  SystemSpecs s = gpu_machine(64, 48, 8, std::move(name), GpuBackend::Metal);
  s.unified_memory = true;
  return s;
}

struct Case {
  std::string what;
  LlmModel model;
  SystemSpecs system;
  std::optional<uint32_t> cap;
  RunMode mode;
  // Perfect appears in GPU rows where the available memory reaches the recommended amount, such as
  // 24 against 16. The MoE model in 24 GB, with 64 recommended, is Good, and CPU-only rows that
  // fit stay Marginal even at about a quarter of the memory used.
  FitLevel level;
  double required, available;
  std::vector<std::string> notes;
  // Left empty, the score is not checked; the default lets most rows leave it out.
  std::optional<double> score = std::nullopt;
};

TEST(FitAnalysis, PlacementsLevelsAndNotes) {
  // The estimate is billions of parameters times bytes per weight, plus a share that grows with
  // context, plus a fixed 0.5: 7.35 + 0.229376 + 0.5.
  const double q8_4096 = 7 * 1.05 + 4096 * 7 * 8e-6 + 0.5;      // 8.079376
  // This comes to 4.789376. It is the figure reported when nothing fits, because the search has
  // then found no quantization to replace the model's own.
  const double q4_4096 = 7 * 0.58 + 4096 * 7 * 8e-6 + 0.5;      // the model's own estimate
  // This row shows the retry at half the context. With 3.4 GB of VRAM, Q2_K at the capped 8192
  // tokens needs 2.59 + 0.458752 + 0.5 = 3.548752 and fails, while at 4096 it needs 3.319376 and
  // fits.
  const double q2_4096 = 7 * 0.37 + 4096 * 7 * 8e-6 + 0.5;      // 3.319376
  // The active experts are sized in units of 2^30 bytes with a tenth on top. The inactive 27
  // billion carry no such margin in the note: 27e9 * 1.05 / 2^30 is about 26.4. The row that fits
  // nowhere quotes 1.8 because it uses the default Q4_K_M factor of 0.58.
  const double moe_active_q8 = 1.05 * 3e9 / 1073741824.0 * 1.1;  // 3.227...
  const std::string capped = "Context capped at 8192 tokens for estimation (model supports up to 32768; use --max-context to override)";

  LlmModel coder = dense("Qwen/Qwen2.5-Coder-7B-Instruct", 7'610'000'000, 32768);
  coder.use_case = "coding";
  // The name holds both family words, so the expected score depends on which of them is tested
  // first.
  LlmModel reasoner = dense("deepseek-ai/DeepSeek-R1-Distill-Qwen-14B", 14'800'000'000);
  reasoner.use_case = "reasoning";
  LlmModel awq = dense("owner/model-AWQ");
  // Weights in this format keep their own quantization, so the three rows using this model expect
  // no note about a better one. The requirement stays the same whether the weights fit, spill or
  // fit nowhere.
  awq.format = models::ModelFormat::Awq;
  awq.quantization = "AWQ-4bit";
  // The factor is 0.5 per weight, which gives 3.5 + 0.229376 + 0.5 = 4.229376.
  const double awq_estimate = 7 * 0.5 + 4096 * 7 * 8e-6 + 0.5;

  // The expected speeds move with quantization and placement. For the plain 7B model on the
  // discrete card, Q8_0 gives 79.2 tok/s, Q4_K_M twice that and Q2_K four times, while spilling at
  // Q8_0 halves 79.2 to 39.6.
  const std::vector<Case> cases = {
      {"cpu only on two cores",
       dense(), cpu_machine(16, 2), std::nullopt, RunMode::CpuOnly, FitLevel::Marginal, q8_4096, 16,
       {"CPU-only: model loaded into system RAM", "No GPU -- inference will be slow",
        "Low CPU core count may bottleneck inference", "Best quantization for hardware: Q8_0 (model default: Q4_K_M)",
        "Baseline estimated speed: 2.4 tok/s"}},
      {"cpu only, too tight: the notes still follow the run mode",
       dense(), cpu_machine(2, 2), std::nullopt, RunMode::CpuOnly, FitLevel::TooTight, q4_4096, 2,
       {"CPU-only: model loaded into system RAM", "No GPU -- inference will be slow",
        "Low CPU core count may bottleneck inference", "Baseline estimated speed: 3.4 tok/s"}},
      {"GPU without a memory size",
       dense(), gpu_machine(std::nullopt, 16), std::nullopt, RunMode::CpuOnly, FitLevel::Marginal, q8_4096, 16,
       {"GPU detected but VRAM unknown", "CPU-only: model loaded into system RAM", "No GPU -- inference will be slow",
        "Best quantization for hardware: Q8_0 (model default: Q4_K_M)", "Baseline estimated speed: 2.6 tok/s"}},
      {"discrete GPU holding Q8_0",
       dense(), gpu_machine(24, 16), std::nullopt, RunMode::Gpu, FitLevel::Perfect, q8_4096, 24,
       {"GPU: model loaded into VRAM", "Best quantization for hardware: Q8_0 (model default: Q4_K_M)",
        "Baseline estimated speed: 79.2 tok/s"},
       86.8},
      {"fits only at half the context",
       dense("owner/plain-7b", 7'000'000'000, 32768), gpu_machine(3.4, 2), std::nullopt, RunMode::Gpu,
       FitLevel::Marginal, q2_4096, 3.4,
       {capped, "GPU: model loaded into VRAM", "Best quantization for hardware: Q2_K (model default: Q4_K_M)",
        "Baseline estimated speed: 316.8 tok/s"}},
      {"spilling into system memory",
       dense(), gpu_machine(2, 32, 2), std::nullopt, RunMode::CpuOffload, FitLevel::Good, q8_4096, 32,
       {"GPU: insufficient VRAM, spilling to system RAM", "Performance will be significantly reduced",
        "Low CPU core count may bottleneck inference", "Best quantization for hardware: Q8_0 (model default: Q4_K_M)",
        "Baseline estimated speed: 39.6 tok/s"}},
      {"neither memory holds it",
       dense(), gpu_machine(2, 2), std::nullopt, RunMode::Gpu, FitLevel::TooTight, q4_4096, 2,
       {"Insufficient VRAM and system RAM", "Need 4.5 GB VRAM or 6.0 GB system RAM",
        "Baseline estimated speed: 158.4 tok/s"}},
      {"MoE all in VRAM",
       moe(), gpu_machine(24, 64), std::nullopt, RunMode::Gpu, FitLevel::Good, 20, 24,
       {"GPU: model loaded into VRAM", "MoE: all 128 experts loaded in VRAM (optimal)",
        "Best quantization for hardware: Q5_K_M (model default: Q4_K_M)", "Baseline estimated speed: 17.7 tok/s"}},
      {"MoE offload of the inactive experts",
       moe(), gpu_machine(8, 64), std::nullopt, RunMode::MoeOffload, FitLevel::Good, moe_active_q8, 8,
       {"MoE: 8/128 experts active in VRAM (3.2 GB) at Q8_0", "Inactive experts offloaded to system RAM (26.4 GB)",
        "Baseline estimated speed: 30.6 tok/s"}},
      {"MoE without active parameters spills whole",
       moe(false), gpu_machine(8, 64), std::nullopt, RunMode::CpuOffload, FitLevel::Good, 40, 64,
       {"MoE: insufficient VRAM for expert offloading", "Spilling entire model to system RAM",
        "Performance will be significantly reduced", "Best quantization for hardware: Q8_0 (model default: Q4_K_M)",
        "Baseline estimated speed: 9.2 tok/s"}},
      {"MoE that fits nowhere",
       moe(), gpu_machine(1, 8), std::nullopt, RunMode::Gpu, FitLevel::TooTight, 20, 1,
       {"Insufficient VRAM and system RAM", "Need 20.0 GB VRAM (full) or 1.8 GB (MoE offload) + RAM",
        "Baseline estimated speed: 20.7 tok/s"}},
      {"MoE on a unified pool",
       moe(), apple_machine("Apple M2 Max"), std::nullopt, RunMode::Gpu, FitLevel::Perfect, 20, 64,
       {"Unified memory: GPU and CPU share the same pool", "MoE: 8/128 experts active (all share unified memory pool)",
        "Best quantization for hardware: mlx-8bit (model default: Q4_K_M)", "Baseline estimated speed: 4.8 tok/s"}},
      {"MLX runtime on an unknown Apple chip",
       dense(), apple_machine("Apple Silicon"), std::nullopt, RunMode::Gpu, FitLevel::Perfect, 7 + 4096 * 7 * 8e-6 + 0.5,
       64,
       {"Unified memory: GPU and CPU share the same pool",
        "Best quantization for hardware: mlx-8bit (model default: Q4_K_M)",
        "MLX runtime: ~56% faster than llama.cpp (33.4 vs 21.4 tok/s)", "Baseline estimated speed: 33.4 tok/s"}},
      {"MLX runtime on a known chip: equal speeds, no MLX note",
       dense(), apple_machine("Apple M2 Max"), std::nullopt, RunMode::Gpu, FitLevel::Perfect, 7 + 4096 * 7 * 8e-6 + 0.5,
       64,
       {"Unified memory: GPU and CPU share the same pool",
        "Best quantization for hardware: mlx-8bit (model default: Q4_K_M)", "Baseline estimated speed: 31.4 tok/s"}},
      {"vLLM weights held in VRAM",
       awq, gpu_machine(24, 2), std::nullopt, RunMode::Gpu, FitLevel::Perfect, awq_estimate, 24,
       {"GPU: model loaded into VRAM", "Baseline estimated speed: 158.4 tok/s"}},
      {"vLLM weights spilling",
       awq, gpu_machine(2, 32), std::nullopt, RunMode::CpuOffload, FitLevel::Good, awq_estimate, 32,
       {"GPU: insufficient VRAM, spilling to system RAM", "Performance will be significantly reduced",
        "Baseline estimated speed: 79.2 tok/s"}},
      {"vLLM weights held nowhere",
       awq, gpu_machine(2, 2), std::nullopt, RunMode::Gpu, FitLevel::TooTight, awq_estimate, 2,
       {"Insufficient VRAM and system RAM", "Need 4.5 GB VRAM or 6.0 GB system RAM",
        "Baseline estimated speed: 158.4 tok/s"}},
      {"coding model: family and use-case bonus",
       coder, gpu_machine(24, 16), std::nullopt, RunMode::Gpu, FitLevel::Perfect,
       7.61 * 1.05 + 8192 * 7.61 * 8e-6 + 0.5, 24,
       {capped, "GPU: model loaded into VRAM", "Best quantization for hardware: Q8_0 (model default: Q4_K_M)",
        "Baseline estimated speed: 72.9 tok/s"},
       90.0},
      {"reasoning model: qwen before deepseek, size bonus",
       reasoner, cpu_machine(64, 16), std::nullopt, RunMode::CpuOnly, FitLevel::Marginal,
       14.8 * 1.05 + 4096 * 14.8 * 8e-6 + 0.5, 64,
       {"CPU-only: model loaded into system RAM", "No GPU -- inference will be slow",
        "Best quantization for hardware: Q8_0 (model default: Q4_K_M)", "Baseline estimated speed: 1.2 tok/s"},
       72.3},
  };
  // The offload speed depends on this variable, so a value inherited from the shell would change
  // the expected note. Unset, the bandwidth falls back to 50.
  unsetenv("SIZORA_DDR_BANDWIDTH");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ModelFit f = analyze_fit(c.model, c.system, c.cap);
    EXPECT_EQ(f.run_mode, c.mode);
    EXPECT_EQ(f.fit_level, c.level);
    EXPECT_NEAR(f.memory_required_gb, c.required, 1e-9);
    EXPECT_EQ(f.memory_available_gb, c.available);
    // Utilisation is a percentage and may exceed 100: 4.789376 needed against 2 available gives
    // about 239.
    EXPECT_NEAR(f.utilization_pct, 100 * c.required / c.available, 1e-9);
    // The vectors must match in length, order and exact text, so adding, moving or rewording a
    // note breaks each row that contains it.
    EXPECT_EQ(f.notes, c.notes);
    if (c.score) {
      // The comparison is exact, so the score has to arrive already rounded to one decimal.
      EXPECT_EQ(f.score, *c.score);
    }
  }
}

TEST(FitAnalysis, EstimationContext) {
  SystemSpecs s = cpu_machine(64, 16);
  // Looking at the first note is enough, because the capping note comes before the placement notes
  // whenever it is present.
  auto first_note = [&](uint32_t context, std::optional<uint32_t> cap) {
    return analyze_fit(dense("owner/plain-7b", 7'000'000'000, context), s, cap).notes.front();
  };
  EXPECT_EQ(first_note(32768, std::nullopt),
            "Context capped at 8192 tokens for estimation (model supports up to 32768; use --max-context to override)");
  EXPECT_EQ(first_note(32768, 4096),
            "Context capped at 4096 tokens for estimation (model supports up to 32768; use --max-context to override)");
  // A cap above the model's own limit changes nothing: the smaller of the two applies, and without
  // a reduction there is no capping note.
  EXPECT_EQ(first_note(32768, 65536), "CPU-only: model loaded into system RAM");
  EXPECT_EQ(first_note(2048, 4096), "CPU-only: model loaded into system RAM");
  // The estimate follows the capped context.
  LlmModel m = dense("owner/plain-7b", 7'000'000'000, 32768);
  // With the cap the estimate is 8.079376; at the full 32768 tokens it would be 7.35 + 1.835008 +
  // 0.5 = 9.685008.
  EXPECT_NEAR(analyze_fit(m, s, 4096).memory_required_gb, models::estimate_memory_required_gb(m, "Q8_0", 4096), 1e-12);
}

TEST(FitAnalysis, BoundariesOfFitAndAvailability) {
  struct Points {
    double r, points;
  };
  // The first argument is r times the 10 available, so r is the share used. Points rise to 100 at
  // one half, hold to 0.8, then drop to 70 and 50, with an exactly full memory still scoring.
  for (auto [r, points] : std::vector<Points>{{0.25, 80}, {0.5, 100}, {0.8, 100}, {0.85, 70}, {0.95, 50}, {1.0, 50}})
    EXPECT_DOUBLE_EQ(fit_score(r * 10, 10), points) << r;
  EXPECT_EQ(fit_score(11, 10), 0);
  // Nothing needed from nothing available must give 0 and not the result of dividing zero by zero.
  EXPECT_EQ(fit_score(0, 0), 0);

  // A requirement exactly equal to a unified pool below the recommended memory: Marginal, 100 %.
  LlmModel m = dense();
  SystemSpecs pool = apple_machine("Apple M2 Max");
  pool.backend = GpuBackend::Vulkan;  // llama.cpp, GGUF ladder
  // The quantization and context must be the ones the analysis will pick, or the pool would not
  // match the requirement exactly. The total VRAM field stays at 64, so the 100 percent below also
  // shows that the pool size comes from this field.
  pool.gpu_vram_gb = models::estimate_memory_required_gb(m, "Q8_0", 4096);
  ModelFit f = analyze_fit(m, pool, std::nullopt);
  EXPECT_EQ(f.fit_level, FitLevel::Marginal);
  EXPECT_EQ(f.utilization_pct, 100);

  // Nothing available: infinite utilisation, too tight, no fit points.
  ModelFit none = analyze_fit(m, cpu_machine(0, 16), std::nullopt);
  EXPECT_EQ(none.fit_level, FitLevel::TooTight);
  // Dividing a positive requirement by zero gives infinity in floating point, and the value is
  // passed on as it is.
  EXPECT_EQ(none.utilization_pct, std::numeric_limits<double>::infinity());
  EXPECT_EQ(none.memory_available_gb, 0);
}

TEST(FitAnalysis, SystemMemoryBandwidthVariable) {
  struct Case {
    std::optional<std::string> value;
    double gbps;
  };
  // The whole text must parse as a number. "1e2" and "-5" are taken as written, while a space on
  // either side, stray text or an empty value falls back to 50.
  for (const auto& c : std::vector<Case>{{std::nullopt, 50}, {"80", 80}, {" 80", 50}, {"80 ", 50}, {"1e2", 100},
                                         {"-5", -5}, {"abc", 50}, {"\xff", 50}, {"", 50}}) {
    // The optional keeps two cases apart: a variable that is not set and one set to the empty
    // string.
    if (c.value)
      setenv("SIZORA_DDR_BANDWIDTH", c.value->c_str(), 1);
    else
      unsetenv("SIZORA_DDR_BANDWIDTH");
    EXPECT_EQ(system_memory_bandwidth_gbps(), c.gbps) << c.value.value_or("(unset)");
  }
  // The offload speed reads it.
  setenv("SIZORA_DDR_BANDWIDTH", "80", 1);
  // The same model and machine give 30.6 tok/s at the default 50. Bandwidth grows 1.6 times but
  // speed only about 1.52 times, so part of the time per token does not depend on system memory.
  EXPECT_EQ(analyze_fit(moe(), gpu_machine(8, 64), std::nullopt).notes.back(), "Baseline estimated speed: 46.6 tok/s");
  unsetenv("SIZORA_DDR_BANDWIDTH");
}

TEST(FitAnalysis, BackendCompatibility) {
  LlmModel gguf = dense();
  // This differs from the plain model in its name alone, so the name is what marks it as an MLX
  // model.
  LlmModel mlx = dense("mlx-community/Model-7B-4bit-MLX");
  LlmModel gptq = dense("owner/model-GPTQ");
  gptq.format = models::ModelFormat::Gptq;
  gptq.quantization = "GPTQ-Int4";
  LlmModel loose = gptq;
  loose.quantization = "gptq-int4";  // not one of the four exact names: no capability check
  SystemSpecs metal = apple_machine("Apple M2 Max");
  SystemSpecs metal_discrete = metal;
  // With the Metal backend kept and the shared pool switched off, this machine separates the two
  // conditions an MLX model needs.
  metal_discrete.unified_memory = false;
  SystemSpecs no_name = gpu_machine(24, 16);
  no_name.gpu_name.reset();
  struct Case {
    // The model is held by reference, so the models above must outlive the table; the machines are
    // copied in.
    const LlmModel& model;
    SystemSpecs system;
    bool compatible;
  };
  // On CUDA the card's name decides for GPTQ: the RTX 2080 passes and the GTX 1080 fails, while an
  // unrecognised or absent name passes. ROCm is accepted, but Vulkan and a machine without a GPU
  // are not.
  const std::vector<Case> cases = {
      {mlx, gpu_machine(24, 16), false},
      {mlx, metal, true},
      {mlx, metal_discrete, false},
      {gptq, gpu_machine(24, 16, 8, "NVIDIA GeForce RTX 2080", GpuBackend::Cuda), true},
      {gptq, gpu_machine(24, 16, 8, "NVIDIA GeForce GTX 1080", GpuBackend::Cuda), false},
      {gptq, gpu_machine(24, 16, 8, "NVIDIA Mystery Board", GpuBackend::Cuda), true},
      {gptq, no_name, true},
      {loose, gpu_machine(24, 16, 8, "NVIDIA GeForce GTX 1080", GpuBackend::Cuda), true},
      {gptq, gpu_machine(24, 16, 8, "AMD Radeon RX 7900 XTX", GpuBackend::Rocm), true},
      {gptq, gpu_machine(24, 16, 8, "AMD Radeon RX 7900 XTX", GpuBackend::Vulkan), false},
      {gptq, cpu_machine(16, 8), false},
      {gguf, cpu_machine(16, 8), true},
      {gguf, metal_discrete, true},
  };
  // The rows have no names, so a failure prints the row's position, counted from 0.
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(backend_compatible(cases[i].model, cases[i].system), cases[i].compatible) << i;
}

}  // namespace
}  // namespace qel::sizora::fit
