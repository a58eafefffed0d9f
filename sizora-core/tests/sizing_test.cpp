// Size, memory and quantisation arithmetic on single records.
#include "sizora-core/src/models/sizing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qel::sizora::models {
namespace {

// Sets only the name and the two sources of the parameter count; other members keep their
// defaults. Leaving `raw` out makes the text decide.
LlmModel with_count(std::string text, std::optional<uint64_t> raw = std::nullopt) {
  LlmModel m;
  m.name = "owner/model";
  m.parameter_count = std::move(text);
  m.parameters_raw = raw;
  return m;
}

TEST(ModelSize, ParameterCountTexts) {
  struct Case {
    std::string text;
    double billions;
  };
  // Surrounding white space is trimmed, then the last letter gives the unit: `+2e1M` is 20
  // million, or 0.02 billion. When the number before the unit cannot be used, the answer depends
  // on the unit: 0 for M, 7 for B. Empty texts and other units such as K or T also give 7.
  for (const auto& c : std::vector<Case>{{"137M", 0.137},
                                         {" 1.5b ", 1.5},
                                         {"\u00a01.5B\u2003", 1.5},  // Unicode white space
                                         {"1.2B", 1.2},
                                         {"+2e1M", 0.02},
                                         {"M", 0.0},
                                         {"xM", 0.0},
                                         {"B", 7.0},
                                         {"", 7.0},
                                         {"   ", 7.0},
                                         {"1.1K", 7.0},
                                         {"0.5T", 7.0},
                                         {"8x7B", 7.0},
                                         {"7 B", 7.0},
                                         {"infB", 7.0},
                                         {"nanM", 0.0},
                                         {"+-1B", 7.0}}) {
    EXPECT_DOUBLE_EQ(parameter_count_billions(with_count(c.text)), c.billions) << "'" << c.text << "'";
  }
  // The exact count wins over the text.
  EXPECT_DOUBLE_EQ(parameter_count_billions(with_count("7B", 8030261248)), 8.030261248);
  // A count of zero is still a count that is present, so it yields 0 and does not fall back to the
  // 7 of the text.
  EXPECT_EQ(parameter_count_billions(with_count("7B", 0)), 0.0);
}

TEST(ModelSize, QuantisationTable) {
  struct Row {
    std::string quant;
    double bytes, read, quality, speed;
  };
  // Names are matched with their case. `q4_k_m` gets the values of an unlisted name, like `IQ2_M`:
  // these agree with `Q4_K_M` in the first three columns, but the speed factor is 1.0 instead of
  // 1.15.
  for (const auto& r : std::vector<Row>{{"F32", 4.0, 0.5, -5, 1.0},      {"F16", 2.0, 2.0, 0, 0.6},
                                        {"BF16", 2.0, 2.0, 0, 0.6},      {"Q8_0", 1.05, 1.0, 0, 0.8},
                                        {"Q6_K", 0.8, 0.75, -1, 0.95},   {"Q5_K_M", 0.68, 0.625, -2, 1.0},
                                        {"Q4_K_M", 0.58, 0.5, -5, 1.15}, {"Q4_0", 0.58, 0.5, -5, 1.15},
                                        {"Q3_K_M", 0.48, 0.375, -8, 1.25}, {"Q2_K", 0.37, 0.25, -12, 1.35},
                                        {"mlx-4bit", 0.55, 0.5, -4, 1.15}, {"mlx-8bit", 1.0, 1.0, 0, 0.85},
                                        {"AWQ-4bit", 0.5, 0.5, -3, 1.2}, {"AWQ-8bit", 1.0, 1.0, 0, 0.85},
                                        {"GPTQ-Int4", 0.5, 0.5, -3, 1.2}, {"GPTQ-Int8", 1.0, 1.0, 0, 0.85},
                                        {"q4_k_m", 0.58, 0.5, -5, 1.0},   {"IQ2_M", 0.58, 0.5, -5, 1.0}}) {
    // Exact comparison is deliberate in effect: a factor that came out of rounding arithmetic
    // could differ in its last bit and fail.
    EXPECT_EQ(quant_bytes_per_param(r.quant), r.bytes) << r.quant;
    EXPECT_EQ(quant_weight_read_bytes(r.quant), r.read) << r.quant;
    EXPECT_EQ(quant_quality_penalty(r.quant), r.quality) << r.quant;
    EXPECT_EQ(quant_speed_factor(r.quant), r.speed) << r.quant;
  }
}

// Builds a record of 8 billion parameters in which any input of the cache formula can be withheld,
// so that each fallback can be reached alone.
LlmModel layered(std::optional<uint32_t> layers, std::optional<uint32_t> kv, std::optional<uint32_t> heads,
                 std::optional<uint32_t> head_dim, uint64_t raw = 8000000000) {
  LlmModel m = with_count("8B", raw);
  m.num_hidden_layers = layers;
  m.num_key_value_heads = kv;
  m.num_attention_heads = heads;
  m.head_dim = head_dim;
  return m;
}

TEST(ModelMemory, EstimateOfWeightsCacheAndOverhead) {
  // 32 layers x 8192 tokens x 128 x (2 x 8 heads) x 2 bytes is exactly one GiB of cache.
  auto m = layered(32, 8, 32, 128);
  // 8.4 for the weights, 1.0 for the cache and a fixed 0.5 of overhead, 9.9 in all.
  EXPECT_DOUBLE_EQ(estimate_memory_required_gb(m, "Q8_0", 8192), 8.0 * 1.05 + 1.0 + 0.5);
  // The attention heads stand in for missing key/value heads, and 8 for both.
  EXPECT_DOUBLE_EQ(estimate_memory_required_gb(layered(32, std::nullopt, 4, 128), "Q8_0", 8192), 8.4 + 0.5 + 0.5);
  // With 8 assumed heads the cache is again 1.0, which together with the overhead makes the 1.5.
  EXPECT_DOUBLE_EQ(estimate_memory_required_gb(layered(32, std::nullopt, std::nullopt, 128), "Q8_0", 8192), 8.4 + 1.5);
  // Without the head size (or the layers) the cache is tokens x billions x 8e-6.
  EXPECT_DOUBLE_EQ(estimate_memory_required_gb(layered(32, 8, 32, std::nullopt), "Q4_K_M", 8192),
                   8.0 * 0.58 + 8192 * 8.0 * 8e-6 + 0.5);
  // Zero tokens bring the cache term to nothing, leaving the weights and the overhead: 4.64 + 0.5
  // = 5.14.
  EXPECT_DOUBLE_EQ(estimate_memory_required_gb(layered(std::nullopt, 8, 32, 128), "Q4_K_M", 0), 8.0 * 0.58 + 0.5);
}

TEST(ModelMemory, BestQuantisationWithinABudget) {
  auto m = layered(32, 8, 32, 128);  // cache: 1 GiB at 8192 tokens, 0.5 at 4096
  // Budgets and expected sizes come from the estimator itself, so this test checks which
  // quantisation is chosen and at what context, not the arithmetic of the estimate.
  auto need = [&](std::string_view q, uint32_t n) { return estimate_memory_required_gb(m, q, n); };
  // An empty `quant` means that no answer is expected, and `sized_at` is then not looked at.
  struct Case {
    double budget;
    uint32_t tokens;
    std::optional<std::string_view> quant;
    uint32_t sized_at;
  };
  // For this model Q2_K needs 4.46 at 8192 tokens, 3.96 at 4096 and 3.71 at 2048. A budget of 3.96
  // therefore fails at the full context and succeeds at half, while 3.71 fails at both, and no
  // further halving is tried. The budget one step below the Q8_0 estimate pins the comparison as
  // inclusive. A NaN budget compares false with every estimate, so nothing fits.
  for (const auto& c : std::vector<Case>{
           {100, 8192, "Q8_0", 8192},
           {need("Q8_0", 8192), 8192, "Q8_0", 8192},  // at least the estimate fits
           {std::nextafter(need("Q8_0", 8192), 0.0), 8192, "Q6_K", 8192},
           {need("Q2_K", 8192), 8192, "Q2_K", 8192},
           // Nothing fits at 8192 but Q2_K fits at half the context: its estimate there is answered.
           {need("Q2_K", 4096), 8192, "Q2_K", 4096},
           // Halved once only.
           {need("Q2_K", 2048), 8192, std::nullopt, 0},
           // 4097 tokens halve to 2048.
           {need("Q2_K", 2048), 4097, "Q2_K", 2048},
           // Below 2048 tokens there is no second walk; at 2048 there is one at 1024.
           {need("Q2_K", 1023), 2047, std::nullopt, 0},
           {need("Q2_K", 1024), 2048, "Q2_K", 1024},
           {0, 8192, std::nullopt, 0},
           {-1, 8192, std::nullopt, 0},
           {std::numeric_limits<double>::quiet_NaN(), 8192, std::nullopt, 0},
           {std::numeric_limits<double>::infinity(), 8192, "Q8_0", 8192},
       }) {
    auto got = best_quant_for_budget(m, c.budget, c.tokens);
    if (!c.quant) {
      EXPECT_FALSE(got) << c.budget << " at " << c.tokens;
      // There is no result to look into, so the checks below must be skipped for this row.
      continue;
    }
    ASSERT_TRUE(got) << c.budget << " at " << c.tokens;
    EXPECT_EQ(got->quant, *c.quant);
    // The reported memory is the estimate at the context that was accepted, which can be half the
    // one asked for, and not the budget.
    EXPECT_DOUBLE_EQ(got->memory_gb, need(*c.quant, c.sized_at));
  }
}

TEST(ModelNames, AttentionLayoutMlxAndUseCase) {
  // The pair is full layers, then linear ones.
  EXPECT_EQ(infer_attention_layout("Qwen/Qwen3-Next-80B-A3B"), (AttentionLayout{10, 30}));
  EXPECT_EQ(infer_attention_layout("x/QWEN3.5-NEXT"), (AttentionLayout{10, 30}));
  EXPECT_EQ(infer_attention_layout("ai21labs/Jamba-v0.1"), (AttentionLayout{4, 28}));
  EXPECT_EQ(infer_attention_layout("Zyphra/Zamba-mamba-7B"), (AttentionLayout{2, 54}));  // zamba before mamba
  EXPECT_EQ(infer_attention_layout("state-spaces/mamba-2.8b"), (AttentionLayout{0, 1}));
  EXPECT_EQ(infer_attention_layout("RWKV/rwkv-6-world"), (AttentionLayout{0, 1}));
  // Both `Qwen3` and `Next` occur in this name, but not side by side, so it does not match and no
  // layout is guessed.
  EXPECT_EQ(infer_attention_layout("Qwen/Qwen3-Coder-Next"), std::nullopt);

  // The mark counts in any case, but it needs a hyphen before it and either a hyphen or the end of
  // the name after it. That rules out `mlx-community/`, where nothing precedes it, and `-mlxq`,
  // where another letter follows.
  for (auto [name, mlx] : std::vector<std::pair<std::string, bool>>{{"a/Model-MLX", true},
                                                                     {"a/model-mlx-4bit", true},
                                                                     {"a/mlx-model", false},
                                                                     {"mlx-community/model", false},
                                                                     {"a/model-mlxq", false}}) {
    LlmModel m;
    m.name = name;
    EXPECT_EQ(is_mlx_model(m), mlx) << name;
  }

  struct Case {
    std::string name, use_case;
    UseCase expected;
  };
  // Name and use case are both searched, and the order of the tests settles conflicts.
  // `Instruction following, chat` gives Chat for a neutral name but Embedding for `bge-large`, and
  // `CodeLlama` is Coding despite its chat text. General is what remains when no hint is found.
  for (const auto& c : std::vector<Case>{
           {"deepseek-ai/DeepSeek-R1-Distill", "Code generation", UseCase::Coding},  // coding before reasoning
           {"BAAI/bge-large", "Instruction following, chat", UseCase::Embedding},
           {"nomic-ai/nomic-embed-text", "", UseCase::Embedding},
           {"a/b", "Text EMBEDDINGS for RAG", UseCase::Embedding},
           {"a/CodeLlama", "chat", UseCase::Coding},
           {"a/b", "Multimodal, vision and text", UseCase::Multimodal},
           {"a/b", "Advanced reasoning, chain-of-thought", UseCase::Reasoning},
           {"deepseek-ai/DeepSeek-R1", "General purpose", UseCase::Reasoning},
           {"a/b", "Instruction following, chat", UseCase::Chat},
           {"a/b", "General purpose text generation", UseCase::General},
       }) {
    LlmModel m;
    m.name = c.name;
    m.use_case = c.use_case;
    EXPECT_EQ(infer_use_case(m), c.expected) << c.name << " / " << c.use_case;
  }
}

}  // namespace
}  // namespace qel::sizora::models
