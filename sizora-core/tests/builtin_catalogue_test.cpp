// The built-in catalogue's data against what it must hold: the 143 names in their order, the
// records given in full, the mixture-of-experts table, and every count of its columns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sizora-core/src/models/catalogue.h"

namespace qel::sizora::models {
namespace {

using ordered = nlohmann::ordered_json;

// The expected names in document order, which is ascending by parameters_raw.
// SizesAndMemoryFigures also uses this list to check neighbours with equal counts, so a new record
// has to be entered at its exact place.
const std::vector<std::string> kNames = {
    "nomic-ai/nomic-embed-text-v1.5", "BAAI/bge-large-en-v1.5", "LiquidAI/LFM2-ColBERT-350M", "LiquidAI/LFM2-350M",
    "LiquidAI/LFM2-350M-Extract", "LiquidAI/LFM2-350M-Math", "LiquidAI/LFM2-350M-ENJP-MT",
    "LiquidAI/LFM2-350M-PII-Extract-JP", "LiquidAI/LFM2-VL-450M", "LiquidAI/LFM2-700M", "Qwen/Qwen3-0.6B",
    "Qwen/Qwen3.5-0.8B", "Qwen/Qwen3.5-0.8B-Base", "google/gemma-3-1b-it", "TinyLlama/TinyLlama-1.1B-Chat-v1.0",
    "LiquidAI/LFM2-1.2B", "LiquidAI/LFM2.5-1.2B-Base", "LiquidAI/LFM2.5-1.2B-Instruct",
    "LiquidAI/LFM2.5-1.2B-Thinking", "LiquidAI/LFM2.5-1.2B-JP", "LiquidAI/LFM2-1.2B-Tool", "LiquidAI/LFM2-1.2B-RAG",
    "LiquidAI/LFM2-1.2B-Extract", "meta-llama/Llama-3.2-1B", "LGAI-EXAONE/EXAONE-4.0-1.2B",
    "LiquidAI/LFM2-Audio-1.5B", "LiquidAI/LFM2.5-Audio-1.5B", "Qwen/Qwen2.5-Coder-1.5B-Instruct",
    "LiquidAI/LFM2-VL-1.6B", "LiquidAI/LFM2.5-VL-1.6B", "stabilityai/stablelm-2-1_6b-chat", "Qwen/Qwen3-1.7B",
    "Qwen/Qwen3.5-2B", "Qwen/Qwen3.5-2B-Base", "LiquidAI/LFM2-2.6B", "LiquidAI/LFM2-2.6B-Exp",
    "LiquidAI/LFM2-2.6B-Transcript", "google/gemma-2-2b-it", "LiquidAI/LFM2-VL-3B", "HuggingFaceTB/SmolLM3-3B",
    "ibm-granite/granite-4.0-h-micro", "meta-llama/Llama-3.2-3B", "Qwen/Qwen2.5-VL-3B-Instruct",
    "microsoft/Phi-4-mini-reasoning", "microsoft/phi-3-mini-4k-instruct", "microsoft/Phi-3.5-mini-instruct",
    "google/gemma-3n-E2B-it", "Qwen/Qwen3.5-4B", "Qwen/Qwen3.5-4B-Base", "google/gemma-4-E2B-it",
    "microsoft/Phi-4-multimodal-instruct", "01-ai/Yi-6B-Chat", "lmsys/vicuna-7b-v1.5",
    "meta-llama/CodeLlama-7b-Instruct-hf", "ibm-granite/granite-4.0-h-tiny", "openchat/openchat-3.5-0106",
    "XiaomiMiMo/MiMo-7B-RL", "microsoft/Orca-2-7b", "bigcode/starcoder2-7b", "tiiuae/falcon-7b-instruct",
    "HuggingFaceH4/zephyr-7b-beta", "mistralai/Mistral-7B-Instruct-v0.3", "tiiuae/Falcon3-7B-Instruct",
    "Qwen/Qwen2.5-7B-Instruct", "Qwen/Qwen2.5-Coder-7B-Instruct", "deepseek-ai/DeepSeek-R1-Distill-Qwen-7B",
    "google/gemma-4-E4B-it", "google/gemma-3n-E4B-it", "meta-llama/Llama-3.1-8B", "meta-llama/Llama-3.1-8B-Instruct",
    "mistralai/Ministral-8B-Instruct-2410", "Qwen/Qwen3-8B", "Qwen/Qwen2.5-VL-7B-Instruct", "LiquidAI/LFM2-8B-A1B",
    "nvidia/NVIDIA-Nemotron-Nano-9B-v2", "google/gemma-2-9b-it", "THUDM/glm-4-9b-chat", "Qwen/Qwen3.5-9B",
    "Qwen/Qwen3.5-9B-Base", "meta-llama/Llama-3.2-11B-Vision-Instruct", "upstage/SOLAR-10.7B-Instruct-v1.0",
    "google/gemma-3-12b-it", "mistralai/Mistral-Nemo-Instruct-2407", "microsoft/Orca-2-13b", "lmsys/vicuna-13b-v1.5",
    "WizardLMTeam/WizardLM-13B-V1.2", "meta-llama/CodeLlama-13b-Instruct-hf", "microsoft/phi-4",
    "microsoft/Phi-3-medium-14b-instruct", "microsoft/Phi-4-reasoning", "Qwen/Qwen2.5-14B-Instruct",
    "Qwen/Qwen3-14B", "Qwen/Qwen2.5-Coder-14B-Instruct", "WizardLMTeam/WizardCoder-15B-V1.0",
    "bigcode/starcoder2-15b", "deepseek-ai/DeepSeek-Coder-V2-Lite-Instruct", "inclusionAI/Ling-lite",
    "LiquidAI/LFM2-24B-A2B", "mistralai/Mistral-Small-24B-Instruct-2501", "google/gemma-4-26B-A4B-it",
    "google/gemma-2-27b-it", "google/gemma-3-27b-it", "Qwen/Qwen3.5-27B",
    "nvidia/NVIDIA-Nemotron-3-Nano-30B-A3B-BF16", "LGAI-EXAONE/EXAONE-4.0-32B", "allenai/OLMo-2-0325-32B-Instruct",
    "Qwen/Qwen2.5-32B-Instruct", "google/gemma-4-31B-it", "Qwen/Qwen2.5-Coder-32B-Instruct",
    "deepseek-ai/DeepSeek-R1-Distill-Qwen-32B", "meta-llama/CodeLlama-34b-Instruct-hf", "01-ai/Yi-34B-Chat",
    "CohereForAI/c4ai-command-r-v01", "Qwen/Qwen3.5-35B-A3B", "Qwen/Qwen3.6-35B-A3B", "tiiuae/falcon-40b-instruct",
    "mistralai/Mixtral-8x7B-Instruct-v0.1", "NousResearch/Nous-Hermes-2-Mixtral-8x7B-DPO",
    "meta-llama/Llama-3.1-70B-Instruct", "meta-llama/Llama-3.3-70B-Instruct", "Qwen/Qwen2.5-72B-Instruct",
    "Qwen/Qwen3-Coder-Next", "Qwen/Qwen3.5-122B-A10B", "mistralai/Mixtral-8x22B-Instruct-v0.1",
    "rednote-hilab/dots.llm1.inst", "bigscience/bloom", "tiiuae/falcon-180B-chat", "MiniMaxAI/MiniMax-M2.7",
    "MiniMaxAI/MiniMax-M2.5", "Qwen/Qwen3-235B-A22B", "baidu/ERNIE-4.5-300B-A47B-Paddle", "XiaomiMiMo/MiMo-V2-Flash",
    "meta-llama/Llama-4-Maverick-17B-128E-Instruct", "Qwen/Qwen3.5-397B-A17B", "meta-llama/Llama-3.1-405B-Instruct",
    "Qwen/Qwen3-Coder-480B-A35B-Instruct", "deepseek-ai/DeepSeek-V3", "deepseek-ai/DeepSeek-R1",
    "deepseek-ai/DeepSeek-V3.2-Speciale", "deepseek-ai/DeepSeek-V3.2", "zai-org/GLM-5",
    "moonshotai/Kimi-K2-Instruct", "moonshotai/Kimi-K2.5"
};

// Loads the catalogue once for the whole suite and shares it between the tests, which only read
// it. It keeps both the raw bytes and the parsed document, because the text form is checked as
// well as the content.
class BuiltInCatalogue : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Binary mode keeps line ends untranslated; otherwise the byte count and the comparison with
    // the printed form could differ between platforms.
    std::ifstream in(SIZORA_CATALOGUE_JSON, std::ios::binary);
    text_ = new std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // ordered_json keeps the keys as they stand in the file. The plain json type would sort them,
    // and both the round trip and the key order test would fail.
    doc_ = new ordered(ordered::parse(*text_));
  }
  static void TearDownTestSuite() {
    delete doc_;
    delete text_;
  }
  // Scans the list from the front and returns a reference into the shared document, valid until
  // the suite is torn down.
  static const ordered& rec(std::string_view name) {
    for (const auto& r : *doc_)
      if (r["name"] == name) return r;
    // Throwing ends the calling test with the name in the message, so callers need no check for a
    // missing record.
    throw std::runtime_error("no record " + std::string(name));
  }
  template <class F>
  static size_t count(F&& f) {
    // Counts the records for which f returns true.
    return static_cast<size_t>(std::count_if(doc_->begin(), doc_->end(), f));
  }
  // Groups the records by the text f returns and counts each group. Every record falls into
  // exactly one group, so the counts of a complete table add up to 143.
  template <class F>
  static std::map<std::string, size_t> tally(F&& f) {
    std::map<std::string, size_t> m;
    // operator[] starts a new label at 0, so the first record with it gives 1.
    for (const auto& r : *doc_) ++m[f(r)];
    return m;
  }
  static inline std::string* text_ = nullptr;
  static inline ordered* doc_ = nullptr;
};

// True also for a key whose value is null. The catalogue uses both forms, so an absent key and a
// null one have to be told apart.
bool has(const ordered& r, const char* key) { return r.contains(key); }

// Printing the parsed document must give back the file byte for byte. That pins indentation, key
// order and number spelling at once: a file holding 20.10 would be printed as 20.1 and fail.
TEST_F(BuiltInCatalogue, TextFormAndNamesInOrder) {
  // Two-space pretty printing, no line break after the closing bracket: 137,563 bytes.
  EXPECT_EQ(*text_, doc_->dump(2));
  EXPECT_EQ(text_->size(), 137563u);
  // Fatal, because the loops below take each element to be a record.
  ASSERT_TRUE(doc_->is_array());
  std::vector<std::string> names;
  for (const auto& r : *doc_) names.push_back(r["name"]);
  EXPECT_EQ(names, kNames);
  std::set<std::string> keys;
  // insert reports false for a key that is already there, so the message names the later record of
  // a clashing pair.
  for (const auto& n : names) EXPECT_TRUE(keys.insert(catalogue_name_key(n)).second) << "shared name key: " << n;
  // The typed reader takes every record.
  auto parsed = parse_embedded_catalogue(*text_);
  // Stops here on an error, since the size below can only be read from a successful result.
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(parsed->size(), 143u);
}

// Builds the expected key list of each record from one master order and compares it with the keys
// found. An unknown key fails too, as it never gets into the expected list.
TEST_F(BuiltInCatalogue, KeysInTheirOrder) {
  // All 29 keys a record may have. Eleven of them are optional: format, capabilities, the four
  // layer figures, the four expert keys and gguf_sources.
  const std::vector<std::string> order = {
      "name", "provider", "parameter_count", "parameters_raw", "min_ram_gb", "recommended_ram_gb", "min_vram_gb",
      "quantization", "format", "context_length", "use_case", "capabilities", "pipeline_tag", "architecture",
      "hf_downloads", "hf_likes", "release_date", "num_hidden_layers", "num_attention_heads", "num_key_value_heads",
      "head_dim", "is_moe", "num_experts", "active_experts", "active_parameters", "gguf_sources",
      "recommended_settings", "recommended_settings_source", "recommended_settings_notes"};
  // These 18 keys must be present, but their values may still be null, as release_date and
  // recommended_settings are in some records.
  const std::vector<std::string> always = {
      "name", "provider", "parameter_count", "parameters_raw", "min_ram_gb", "recommended_ram_gb", "min_vram_gb",
      "quantization", "context_length", "use_case", "pipeline_tag", "architecture", "hf_downloads", "hf_likes",
      "release_date", "recommended_settings", "recommended_settings_source", "recommended_settings_notes"};
  for (const auto& r : *doc_) {
    std::vector<std::string> got;
    for (const auto& [k, v] : r.items()) got.push_back(k);
    std::vector<std::string> want = order;
    if (r["name"] == "deepseek-ai/DeepSeek-V3.2-Speciale") {  // its expert keys follow the architecture
      // The keys are taken out before the insertion point is looked up, because erasing from a
      // vector invalidates iterators behind the erased element.
      for (const char* k : {"is_moe", "num_experts", "active_experts", "active_parameters"})
        want.erase(std::find(want.begin(), want.end(), k));
      auto at = std::find(want.begin(), want.end(), "architecture") + 1;
      // Puts the four keys between architecture and hf_downloads, in the same order among
      // themselves.
      want.insert(at, {"is_moe", "num_experts", "active_experts", "active_parameters"});
    }
    // Dropping the absent keys comes last, so the move above can rely on all 29 being there.
    std::erase_if(want, [&](const std::string& k) { return !r.contains(k); });
    EXPECT_EQ(got, want) << r["name"];
    for (const auto& k : always) EXPECT_TRUE(r.contains(k)) << r["name"] << " lacks " << k;
    // Neither key may appear in any record, not even with a null value.
    EXPECT_FALSE(r.contains("license") || r.contains("attention_layout")) << r["name"];
  }
}

// Three complete records stand for the shapes that occur: every key filled, layer figures present
// but null, and the short form without the optional details. Three embedding and retrieval models
// follow, checked field by field.
TEST_F(BuiltInCatalogue, RecordsGivenInFull) {
  // All 29 keys with real values. The memory figures follow from the size: 8339929856 bytes are
  // 7.767 GiB, and times 0.6, 1 and 0.55 that rounds to 4.7, 7.8 and 4.3.
  EXPECT_EQ(rec("LiquidAI/LFM2-8B-A1B"), ordered::parse(R"j({
    "name": "LiquidAI/LFM2-8B-A1B", "provider": "Liquid AI", "parameter_count": "8.3B", "parameters_raw": 8339929856,
    "min_ram_gb": 4.7, "recommended_ram_gb": 7.8, "min_vram_gb": 4.3, "quantization": "Q4_K_M", "format": "gguf",
    "context_length": 128000, "use_case": "General purpose text generation", "capabilities": [],
    "pipeline_tag": "text-generation", "architecture": "lfm2_moe", "hf_downloads": 88830, "hf_likes": 351,
    "release_date": "2025-10-07", "num_hidden_layers": 24, "num_attention_heads": 32, "num_key_value_heads": 8,
    "head_dim": 64, "is_moe": true, "num_experts": 32, "active_experts": 4, "active_parameters": 1500000000,
    "gguf_sources": [{"repo": "unsloth/LFM2-8B-A1B-GGUF", "provider": "unsloth"}],
    "recommended_settings": {"temperature": 0.3, "min_p": 0.15}, "recommended_settings_source": "readme",
    "recommended_settings_notes": []})j"));
  // The four layer figures are null here rather than absent, and the record carries a settings
  // note and two sources.
  EXPECT_EQ(rec("Qwen/Qwen3.6-35B-A3B"), ordered::parse(R"j({
    "name": "Qwen/Qwen3.6-35B-A3B", "provider": "Alibaba", "parameter_count": "36.0B", "parameters_raw": 35951822704,
    "min_ram_gb": 20.1, "recommended_ram_gb": 33.5, "min_vram_gb": 18.4, "quantization": "Q4_K_M", "format": "gguf",
    "context_length": 262144, "use_case": "General purpose", "capabilities": ["vision", "tool_use"],
    "pipeline_tag": "image-text-to-text", "architecture": "qwen3_5_moe", "hf_downloads": 458436, "hf_likes": 1097,
    "release_date": "2026-04-15", "num_hidden_layers": null, "num_attention_heads": null, "num_key_value_heads": null,
    "head_dim": null, "is_moe": true, "num_experts": 256, "active_experts": 8, "active_parameters": 3000000000,
    "gguf_sources": [{"repo": "unsloth/Qwen3.6-35B-A3B-GGUF", "provider": "unsloth"},
                     {"repo": "ggml-org/Qwen3.6-35B-A3B-GGUF", "provider": "ggml-org"}],
    "recommended_settings": {"temperature": 1.0, "top_p": 0.95, "top_k": 20, "min_p": 0.0},
    "recommended_settings_source": "readme",
    "recommended_settings_notes": ["multiple README presets found; kept first values for temperature, top_k, top_p"]})j"));
  // The short form: the 18 required keys plus gguf_sources. There is no format, no capabilities
  // and no layer figure, and the download and like counts are 0.
  EXPECT_EQ(rec("google/gemma-3n-E2B-it"), ordered::parse(R"j({
    "name": "google/gemma-3n-E2B-it", "provider": "Google", "parameter_count": "4B", "parameters_raw": 4000000000,
    "min_ram_gb": 2.2, "recommended_ram_gb": 3.7, "min_vram_gb": 2.1, "quantization": "Q4_K_M",
    "context_length": 131072, "use_case": "Multimodal, on-device (effective 2B)", "pipeline_tag": "image-text-to-text",
    "architecture": "gemma3n", "hf_downloads": 0, "hf_likes": 0, "release_date": "2025-06-25",
    "gguf_sources": [{"repo": "unsloth/gemma-3n-E2B-it-GGUF", "provider": "unsloth"},
                     {"repo": "ggml-org/gemma-3n-E2B-it-GGUF", "provider": "ggml-org"}],
    "recommended_settings": {"temperature": 1.0, "top_p": 0.95, "top_k": 64, "min_p": 0.0},
    "recommended_settings_source": "params", "recommended_settings_notes": []})j"));

  // The head of the list: the embedding and retrieval models.
  struct Head {
    const char *name, *provider, *count;
    uint64_t raw;
    uint32_t context;
    const char *use_case, *pipeline, *architecture;
    // True when the record must list exactly one GGUF source, false when it must have no
    // gguf_sources key. Only the number of sources is checked here, not the account.
    bool largest_community_source;
  };
  for (const auto& h : {Head{"nomic-ai/nomic-embed-text-v1.5", "Nomic", "137M", 136731648, 2048, "Text embeddings for RAG",
                             "sentence-similarity", "nomic_bert", true},
                        Head{"BAAI/bge-large-en-v1.5", "BAAI", "335M", 335142400, 512, "Text embeddings for RAG",
                             "feature-extraction", "bert", true},
                        Head{"LiquidAI/LFM2-ColBERT-350M", "Liquid AI", "353M", 353322752, 128000, "General purpose",
                             "sentence-similarity", "lfm2", false}}) {
    const auto& r = rec(h.name);
    EXPECT_EQ(r["provider"], h.provider);
    EXPECT_EQ(r["parameter_count"], h.count);
    EXPECT_EQ(r["parameters_raw"], h.raw);
    EXPECT_EQ(r["context_length"], h.context);
    EXPECT_EQ(r["use_case"], h.use_case);
    EXPECT_EQ(r["pipeline_tag"], h.pipeline);
    EXPECT_EQ(r["architecture"], h.architecture);
    // An empty array is expected, which differs from a record without the key.
    EXPECT_EQ(r["capabilities"], ordered::array());
    EXPECT_EQ(r.contains("gguf_sources"), h.largest_community_source);
    // Indexing a const json object requires the key to exist, so the size is read only where a
    // source list is expected.
    if (h.largest_community_source) {
      EXPECT_EQ(r["gguf_sources"].size(), 1u);
    }
  }
}

// Checks from both sides: the records with any expert key must be exactly the table's rows in the
// same order, and the figures of each row must match.
TEST_F(BuiltInCatalogue, MixtureOfExperts) {
  struct Moe {
    const char* name;
    uint64_t raw;
    uint32_t experts, active;
    // A listed figure, not one derived from the others: for Mixtral-8x7B, 2 of 8 experts would
    // give 46702792704 / 4 = 11675698176, while the record holds 12900000000.
    uint64_t active_parameters;
  };
  // The 22 rows stand in catalogue order, because they are compared with the collected names by
  // position.
  const std::vector<Moe> table = {
      {"ibm-granite/granite-4.0-h-tiny", 6939037248, 64, 6, 964959866},
      {"LiquidAI/LFM2-8B-A1B", 8339929856, 32, 4, 1500000000},
      {"deepseek-ai/DeepSeek-Coder-V2-Lite-Instruct", 15706484224, 64, 6, 2400000000},
      {"inclusionAI/Ling-lite", 16801974272, 64, 6, 2336524543},
      {"LiquidAI/LFM2-24B-A2B", 23843661440, 64, 4, 2300000000},
      {"google/gemma-4-26B-A4B-it", 26544131376, 128, 8, 4000000000},
      {"Qwen/Qwen3.5-35B-A3B", 35951822704, 256, 8, 3000000000},
      {"Qwen/Qwen3.6-35B-A3B", 35951822704, 256, 8, 3000000000},
      {"mistralai/Mixtral-8x7B-Instruct-v0.1", 46702792704, 8, 2, 12900000000},
      {"NousResearch/Nous-Hermes-2-Mixtral-8x7B-DPO", 46702809088, 8, 2, 12900000000},
      {"Qwen/Qwen3-Coder-Next", 79674391296, 512, 10, 3000000000},
      {"Qwen/Qwen3.5-122B-A10B", 125086497008, 256, 8, 10000000000},
      {"mistralai/Mixtral-8x22B-Instruct-v0.1", 140630071296, 8, 2, 39100000000},
      {"MiniMaxAI/MiniMax-M2.7", 228703644928, 256, 8, 10000000000},
      {"MiniMaxAI/MiniMax-M2.5", 228703644928, 256, 8, 10000000000},
      {"Qwen/Qwen3-235B-A22B", 235093634560, 128, 8, 22000000000},
      {"meta-llama/Llama-4-Maverick-17B-128E-Instruct", 401583781376, 16, 1, 17000000000},
      {"Qwen/Qwen3.5-397B-A17B", 403397928944, 512, 10, 17000000000},
      {"Qwen/Qwen3-Coder-480B-A35B-Instruct", 480154875392, 160, 8, 35000000000},
      {"deepseek-ai/DeepSeek-V3", 684531386000, 256, 8, 37000000000},
      {"deepseek-ai/DeepSeek-R1", 684531386000, 256, 8, 37000000000},
      {"deepseek-ai/DeepSeek-V3.2-Speciale", 685000000000, 256, 8, 37000000000},
  };
  std::vector<std::string> moe_names;
  for (const auto& r : *doc_) {
    // One key is enough to make a record count as mixture-of-experts; the check below then demands
    // all four, so a half-filled record is reported by name.
    bool any = has(r, "is_moe") || has(r, "num_experts") || has(r, "active_experts") || has(r, "active_parameters");
    if (!any) continue;
    moe_names.push_back(r["name"]);
    EXPECT_TRUE(has(r, "is_moe") && has(r, "num_experts") && has(r, "active_experts") && has(r, "active_parameters"))
        << r["name"];
  }
  // Fatal, because the loop indexes moe_names with the table's positions.
  ASSERT_EQ(moe_names.size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    const auto& r = rec(table[i].name);
    EXPECT_EQ(moe_names[i], table[i].name);
    // The key has to hold true; a record with is_moe set to false would be collected above and
    // fail here.
    EXPECT_EQ(r["is_moe"], true);
    EXPECT_EQ(r["parameters_raw"], table[i].raw);
    EXPECT_EQ(r["num_experts"], table[i].experts);
    EXPECT_EQ(r["active_experts"], table[i].active);
    EXPECT_EQ(r["active_parameters"], table[i].active_parameters);
  }
}

// Recomputes the size text and the three memory figures from parameters_raw, and pins which
// records depart from the formulas and by how much.
TEST_F(BuiltInCatalogue, SizesAndMemoryFigures) {
  // Holds the previous record's count. Equal neighbours are allowed, so the order is
  // non-descending rather than strictly ascending.
  uint64_t last = 0;
  size_t millions = 0, billions = 0;
  // The records whose size text is not the one computed below. Most give a bare whole number such
  // as "12B"; vicuna-7b has "7.0B" although its 6738415616 parameters would print as "6.7B".
  const std::map<std::string, std::string> other_forms = {
      {"google/gemma-3n-E2B-it", "4B"},  {"google/gemma-3n-E4B-it", "8B"},
      {"mistralai/Ministral-8B-Instruct-2410", "8B"}, {"google/gemma-3-12b-it", "12B"},
      {"mistralai/Mistral-Nemo-Instruct-2407", "12B"}, {"microsoft/phi-4", "14B"},
      {"mistralai/Mistral-Small-24B-Instruct-2501", "24B"}, {"CohereForAI/c4ai-command-r-v01", "35B"},
      {"deepseek-ai/DeepSeek-V3.2-Speciale", "685B"}, {"lmsys/vicuna-7b-v1.5", "7.0B"}};
  size_t off_by_a_tenth = 0;
  // Rounds to one decimal with halves going up: 4.66 becomes 46.6 + 0.5, floored to 47, so 4.7.
  auto round1 = [](double x) { return std::floor(x * 10 + 0.5) / 10; };
  for (const auto& r : *doc_) {
    std::string name = r["name"], text = r["parameter_count"];
    uint64_t raw = r["parameters_raw"];
    EXPECT_GE(raw, last) << name << ": not in order of parameters_raw";
    last = raw;
    // The comparison adds 1 or 0. Both totals are checked after the loop.
    millions += text.ends_with("M");
    billions += text.ends_with("B");
    // The usual text: whole millions below 10^9, otherwise billions with one decimal. 136731648
    // gives "137M" and 8339929856 gives "8.3B".
    std::string usual = raw < 1000000000 ? std::to_string(static_cast<long long>(std::llround(raw / 1e6))) + "M"
                                         : fmt::format("{:.1f}B", raw / 1e9);
    if (auto it = other_forms.find(name); it != other_forms.end()) {
      EXPECT_EQ(text, it->second);
      // Keeps the exception table honest: an entry whose text has become the usual one fails and
      // has to be removed.
      EXPECT_NE(text, usual);
      EXPECT_FALSE(r.contains("format")) << name;
    } else {
      EXPECT_EQ(text, usual) << name;
    }
    EXPECT_EQ(r["quantization"], "Q4_K_M");
    const double gib = 1073741824.0;
    // Expected minimum memory, recommended memory and video memory: 0.6, 1 and 0.55 bytes per
    // parameter in GiB, rounded, with floors of 1, 2 and 0.5. The smallest model, 136731648
    // parameters, rounds to 0.1 in all three and so gets the floors.
    double want[3] = {std::max(round1(raw * 0.6 / gib), 1.0), std::max(round1(raw / gib), 2.0),
                      std::max(round1(raw * 0.55 / gib), 0.5)};
    // Same order as the expected values, since the loops pair them by index.
    double got[3] = {r["min_ram_gb"], r["recommended_ram_gb"], r["min_vram_gb"]};
    double worst = 0;
    for (int i = 0; i < 3; ++i) {
      // A figure with one decimal is unchanged by rounding; 4.75 would turn into 4.8 and fail.
      EXPECT_EQ(got[i], round1(got[i])) << name << ": one decimal";
      // Keeps the largest distance of the three, so a record counts once below however many of its
      // figures are off.
      worst = std::max(worst, std::abs(got[i] - want[i]));
    }
    // This record's figures all lie above the formula, by 0.4 to 0.7. The difference is signed
    // here, so a figure below the formula fails; the 1e-9 allows for binary rounding.
    if (name == "deepseek-ai/DeepSeek-V3.2-Speciale") {
      for (int i = 0; i < 3; ++i) {
        EXPECT_GE(got[i] - want[i], 0.4 - 1e-9);
        EXPECT_LE(got[i] - want[i], 0.7 + 1e-9);
      }
    } else if (worst > 1e-9) {
      // Elsewhere a departure must be exactly one tenth. gemma-3n-E2B-it is such a case:
      // 4000000000 x 0.55 is 2.049 GiB, which rounds to 2.0, but the record has 2.1.
      EXPECT_NEAR(worst, 0.1, 1e-9) << name;
      ++off_by_a_tenth;
    }
  }
  EXPECT_EQ(millions, 14u);
  // 14 and 129 make 143, so every size text ends in one of the two letters.
  EXPECT_EQ(billions, 129u);
  EXPECT_EQ(off_by_a_tenth, 6u);
  EXPECT_EQ(doc_->front()["parameters_raw"], 136731648u);
  EXPECT_EQ(doc_->back()["parameters_raw"], 1058589420528u);
  // The unit is chosen from the raw count before rounding. A count just under 10^9 therefore
  // prints as "1000M" and not as "1.0B".
  EXPECT_EQ(rec("google/gemma-3-1b-it")["parameter_count"], "1000M");
  EXPECT_EQ(rec("lmsys/vicuna-7b-v1.5")["parameters_raw"], 6738415616u);
  // Equal counts side by side, in the order of the list.
  for (auto [a, b] : {std::pair{"Qwen/Qwen3.5-35B-A3B", "Qwen/Qwen3.6-35B-A3B"},
                      std::pair{"deepseek-ai/DeepSeek-V3", "deepseek-ai/DeepSeek-R1"},
                      std::pair{"MiniMaxAI/MiniMax-M2.7", "MiniMaxAI/MiniMax-M2.5"}}) {
    // Sorting by size says nothing about records of equal size, so their order is pinned
    // separately. The line below needs a to be in the list and not at its end.
    auto ia = std::find(kNames.begin(), kNames.end(), a);
    EXPECT_EQ(*(ia + 1), b);
    EXPECT_EQ(rec(a)["parameters_raw"], rec(b)["parameters_raw"]);
  }
}

// Pins how often each value occurs in the descriptive columns. Adding or changing one record
// usually means adjusting several of these numbers together.
TEST_F(BuiltInCatalogue, ColumnCounts) {
  auto providers = tally([](const ordered& r) { return r["provider"].get<std::string>(); });
  EXPECT_EQ(providers.size(), 36u);
  // The eight providers with four or more records, 106 in all. The other 28 share the remaining 37
  // and must each stay below four.
  std::map<std::string, size_t> top = {{"Alibaba", 30}, {"Liquid AI", 26}, {"Google", 12}, {"Meta", 12},
                                       {"Microsoft", 9}, {"DeepSeek", 7},  {"Mistral AI", 6}, {"TII", 4}};
  for (const auto& [p, n] : providers) {
    if (top.count(p))
      EXPECT_EQ(n, top[p]) << p;
    else
      EXPECT_LT(n, 4u) << p;
  }

  // Collected in document order, so the comparison below checks the positions as well as the
  // names.
  std::vector<std::string> no_format;
  for (const auto& r : *doc_)
    if (!r.contains("format"))
      no_format.push_back(r["name"]);
    else
      EXPECT_EQ(r["format"], "gguf");
  EXPECT_EQ(no_format, (std::vector<std::string>{
      "microsoft/Phi-4-mini-reasoning", "google/gemma-3n-E2B-it", "lmsys/vicuna-7b-v1.5", "openchat/openchat-3.5-0106",
      "XiaomiMiMo/MiMo-7B-RL", "microsoft/Orca-2-7b", "google/gemma-3n-E4B-it", "mistralai/Ministral-8B-Instruct-2410",
      "google/gemma-3-12b-it", "mistralai/Mistral-Nemo-Instruct-2407", "microsoft/Orca-2-13b", "lmsys/vicuna-13b-v1.5",
      "WizardLMTeam/WizardLM-13B-V1.2", "microsoft/phi-4", "microsoft/Phi-3-medium-14b-instruct",
      "microsoft/Phi-4-reasoning", "Qwen/Qwen2.5-14B-Instruct", "Qwen/Qwen3-14B", "WizardLMTeam/WizardCoder-15B-V1.0",
      "bigcode/starcoder2-15b", "mistralai/Mistral-Small-24B-Instruct-2501", "Qwen/Qwen2.5-32B-Instruct",
      "01-ai/Yi-34B-Chat", "CohereForAI/c4ai-command-r-v01", "tiiuae/falcon-40b-instruct",
      "deepseek-ai/DeepSeek-V3.2-Speciale"}));
  // The 26 records without a format also lack the hub's details: zero downloads and likes, and no
  // layer figure, not even a null one.
  for (const auto& n : no_format) {
    const auto& r = rec(n);
    EXPECT_EQ(r["hf_downloads"], 0) << n;
    EXPECT_EQ(r["hf_likes"], 0) << n;
    // Compares two truth values, so it fails both when gemma-3-12b-it loses the key and when
    // another of these records gains it.
    EXPECT_EQ(r.contains("capabilities"), n == "google/gemma-3-12b-it") << n;
    EXPECT_FALSE(r.contains("num_hidden_layers") || r.contains("num_attention_heads") ||
                 r.contains("num_key_value_heads") || r.contains("head_dim"))
        << n;
  }
  // Equals the number of records without a format, all of which have zero downloads, so no other
  // record may have zero.
  EXPECT_EQ(count([](const ordered& r) { return r["hf_downloads"] == 0; }), 26u);

  // The lengths become text because tally groups by string; the map is therefore sorted as text,
  // not by value.
  auto contexts = tally([](const ordered& r) { return std::to_string(r["context_length"].get<uint32_t>()); });
  for (auto [c, n] : std::vector<std::pair<std::string, size_t>>{
           {"4096", 34}, {"128000", 26}, {"131072", 20}, {"262144", 19}, {"32768", 17}})
    EXPECT_EQ(contexts[c], n) << c;
  // 32768 is not skipped and meets the limit exactly with its 17 records. The four skipped lengths
  // are the ones above it.
  for (const auto& [c, n] : contexts) {
    if (c != "4096" && c != "128000" && c != "131072" && c != "262144") {
      EXPECT_LE(n, 17u) << c;
    }
  }
  // count on a map tells whether the length occurs at all, not how many records have it.
  EXPECT_EQ(contexts.count("512"), 1u);
  EXPECT_EQ(contexts.count("16777216"), 1u);
  // Both limits are lengths shown to occur just above, so they are the true smallest and largest
  // values.
  for (const auto& r : *doc_) {
    EXPECT_GE(r["context_length"], 512);
    EXPECT_LE(r["context_length"], 16777216);
  }

  // The whole table is compared, so a new wording fails as surely as a changed count. The 17 texts
  // add up to 143.
  EXPECT_EQ(tally([](const ordered& r) { return r["use_case"].get<std::string>(); }),
            (std::map<std::string, size_t>{{"General purpose text generation", 45},
                                           {"Instruction following, chat", 37},
                                           {"General purpose", 27},
                                           {"Code generation and completion", 13},
                                           {"Advanced reasoning, chain-of-thought", 4},
                                           {"Lightweight, edge deployment", 3},
                                           {"Text embeddings for RAG", 2},
                                           {"Advanced reasoning, math and code", 2},
                                           {"Reasoning, step-by-step solutions", 2},
                                           {"Lightweight reasoning", 1},
                                           {"Multimodal, on-device (effective 2B)", 1},
                                           {"Multimodal, on-device (effective 4B)", 1},
                                           {"Multimodal, vision and text", 1},
                                           {"Reasoning, STEM, code generation", 1},
                                           {"Balanced performance and size", 1},
                                           {"Multilingual, Chinese/English chat", 1},
                                           {"RAG, tool use, agents", 1}}));

  // dump() without an argument prints compactly and keeps the array's order, so a record listing
  // tool_use before vision would form a group of its own and fail. A missing key and an empty list
  // are counted apart.
  EXPECT_EQ(tally([](const ordered& r) { return r.contains("capabilities") ? r["capabilities"].dump() : "absent"; }),
            (std::map<std::string, size_t>{{"absent", 25},
                                           {"[]", 68},
                                           {"[\"tool_use\"]", 22},
                                           {"[\"vision\",\"tool_use\"]", 22},
                                           {"[\"vision\"]", 6}}));

  // "unknown" is an ordinary text in the data, found in four records; the key itself is never
  // absent.
  EXPECT_EQ(tally([](const ordered& r) { return r["pipeline_tag"].get<std::string>(); }),
            (std::map<std::string, size_t>{{"text-generation", 102},
                                           {"image-text-to-text", 28},
                                           {"unknown", 4},
                                           {"sentence-similarity", 2},
                                           {"audio-to-audio", 2},
                                           {"any-to-any", 2},
                                           {"feature-extraction", 1},
                                           {"translation", 1},
                                           {"automatic-speech-recognition", 1}}));
  auto architectures = tally([](const ordered& r) { return r["architecture"].get<std::string>(); });
  EXPECT_EQ(architectures.size(), 52u);
  EXPECT_EQ(architectures["llama"], 19u);
  EXPECT_EQ(architectures["lfm2"], 18u);
  for (const auto& [a, n] : architectures)
    if (a != "llama" && a != "lfm2") {
      // Staying under 18 keeps llama and lfm2 the two most frequent architectures.
      EXPECT_LT(n, 18u) << a;
    }

  uint64_t max_downloads = 0, max_likes = 0;
  for (const auto& r : *doc_) {
    // The explicit type makes max convert the json value to an integer; the two argument types
    // could not be deduced as one.
    max_downloads = std::max<uint64_t>(max_downloads, r["hf_downloads"]);
    max_likes = std::max<uint64_t>(max_likes, r["hf_likes"]);
  }
  EXPECT_EQ(max_downloads, 16401303u);
  EXPECT_EQ(max_likes, 13288u);
}

// Covers the release dates first, then the four layer figures, which may be given, null or absent.
TEST_F(BuiltInCatalogue, DatesAndLayerFigures) {
  std::map<std::string, size_t> years;
  // Dates of the form year-month-day sort as text in time order. "9999" is greater than any date
  // expected here and the empty text is smaller, so the first dated record replaces both.
  std::string first = "9999", latest;
  std::vector<std::string> undated;
  for (const auto& r : *doc_) {
    if (r["release_date"].is_null()) {
      undated.push_back(r["name"]);
      continue;
    }
    std::string d = r["release_date"];
    // Fatal, so that the positions read next are within the text.
    ASSERT_EQ(d.size(), 10u);
    EXPECT_TRUE(d[4] == '-' && d[7] == '-') << d;
    ++years[d.substr(0, 4)];
    first = std::min(first, d);
    latest = std::max(latest, d);
  }
  // The years add up to 123; with the 20 undated records that makes 143.
  EXPECT_EQ(years, (std::map<std::string, size_t>{{"2022", 1}, {"2023", 8}, {"2024", 32}, {"2025", 53}, {"2026", 29}}));
  EXPECT_EQ(first, "2022-05-19");
  EXPECT_EQ(latest, "2026-04-15");
  EXPECT_EQ(undated.size(), 20u);
  // An undated record never has a format. The reverse does not hold: six of the 26 records without
  // a format do have a date, and they are listed next.
  for (const auto& n : undated) EXPECT_FALSE(rec(n).contains("format")) << n;
  for (const char* dated : {"microsoft/Phi-4-mini-reasoning", "google/gemma-3n-E2B-it", "XiaomiMiMo/MiMo-7B-RL",
                            "google/gemma-3n-E4B-it", "microsoft/Phi-4-reasoning", "deepseek-ai/DeepSeek-V3.2-Speciale"})
    EXPECT_FALSE(rec(dated)["release_date"].is_null()) << dated;

  // Each record falls into one of four groups, and the expected sizes 74, 42, 26 and 1 add up to
  // 143.
  size_t all_four = 0, all_null = 0, absent = 0;
  std::vector<std::string> partial;
  // The non-null values of each key over the whole catalogue, used for the range checks at the
  // end.
  std::map<std::string, std::vector<uint32_t>> values;
  const char* keys[] = {"num_hidden_layers", "num_attention_heads", "num_key_value_heads", "head_dim"};
  for (const auto& r : *doc_) {
    size_t present = 0, nulls = 0;
    for (const char* k : keys) {
      // Skipping absent keys keeps them apart from null ones; it also avoids indexing a const
      // object with a key it lacks.
      if (!r.contains(k)) continue;
      ++present;
      if (r[k].is_null())
        ++nulls;
      else
        values[k].push_back(r[k]);
    }
    // The order of the tests matters: a record without any of the keys has no nulls either and
    // would otherwise be counted as complete.
    if (present == 0)
      ++absent;
    else if (nulls == 4)
      ++all_null;
    else if (nulls == 0)
      ++all_four;
    else
      partial.push_back(r["name"]);
  }
  EXPECT_EQ(all_four, 74u);
  EXPECT_EQ(all_null, 42u);
  EXPECT_EQ(absent, 26u);
  // The only record with a mixture of given and null figures.
  EXPECT_EQ(partial, std::vector<std::string>{"nvidia/NVIDIA-Nemotron-Nano-9B-v2"});
  const auto& nemotron = rec("nvidia/NVIDIA-Nemotron-Nano-9B-v2");
  // Its layer count and head size are the null ones, so its two head counts are the values that
  // are given.
  EXPECT_TRUE(nemotron["num_hidden_layers"].is_null() && nemotron["head_dim"].is_null());
  // How many records give a figure, with the smallest and largest value. Both ends must actually
  // occur, not merely bound the values.
  struct Range {
    const char* key;
    size_t count;
    uint32_t lo, hi;
  };
  // The two head counts have 75 values, 74 from the complete records and one from the Nemotron
  // record; the other two figures have 74.
  for (const auto& w : {Range{"num_attention_heads", 75, 12, 128}, Range{"num_key_value_heads", 75, 2, 128},
                        Range{"num_hidden_layers", 74, 12, 94}, Range{"head_dim", 74, 56, 256}}) {
    const auto& v = values[w.key];
    EXPECT_EQ(v.size(), w.count) << w.key;
    EXPECT_EQ(*std::min_element(v.begin(), v.end()), w.lo) << w.key;
    EXPECT_EQ(*std::max_element(v.begin(), v.end()), w.hi) << w.key;
  }
}

// Checks the GGUF source lists: how each repository is named, how many sources a record has, and
// which accounts appear together in which order.
TEST_F(BuiltInCatalogue, GgufSources) {
  std::vector<std::string> without;
  std::map<std::string, size_t> per_account, combos, by_length;
  for (const auto& r : *doc_) {
    if (!r.contains("gguf_sources")) {
      without.push_back(r["name"]);
      continue;
    }
    std::string name = r["name"];
    // The part after the owner: "LiquidAI/LFM2-8B-A1B" gives "LFM2-8B-A1B", and its unsloth source
    // must be "unsloth/LFM2-8B-A1B-GGUF".
    std::string model = name.substr(name.find('/') + 1);
    std::string combo;
    ++by_length[std::to_string(r["gguf_sources"].size())];
    for (const auto& s : r["gguf_sources"]) {
      std::string repo = s["repo"], provider = s["provider"];
      EXPECT_EQ(repo, provider + "/" + model + "-GGUF") << name;
      ++per_account[provider];
      // Joins the accounts in listed order, for example "unsloth+ggml-org". The same accounts in
      // another order would give another combination.
      combo += (combo.empty() ? "" : "+") + provider;
    }
    ++combos[combo];
  }
  EXPECT_EQ(without, (std::vector<std::string>{
      "LiquidAI/LFM2-ColBERT-350M", "LiquidAI/LFM2.5-Audio-1.5B", "Qwen/Qwen3.5-2B-Base", "LiquidAI/LFM2-VL-3B",
      "Qwen/Qwen3.5-4B-Base", "microsoft/Phi-4-multimodal-instruct", "XiaomiMiMo/MiMo-7B-RL", "bigcode/starcoder2-7b",
      "meta-llama/Llama-3.1-8B", "nvidia/NVIDIA-Nemotron-Nano-9B-v2", "Qwen/Qwen3.5-9B-Base",
      "meta-llama/Llama-3.2-11B-Vision-Instruct", "microsoft/Phi-3-medium-14b-instruct",
      "meta-llama/Llama-3.1-70B-Instruct", "mistralai/Mixtral-8x22B-Instruct-v0.1", "bigscience/bloom",
      "tiiuae/falcon-180B-chat", "baidu/ERNIE-4.5-300B-A47B-Paddle", "meta-llama/Llama-3.1-405B-Instruct",
      "deepseek-ai/DeepSeek-V3.2-Speciale"}));
  // 44, 53 and 26 make the 123 records with sources. They hold 44 + 106 + 78 = 228 sources, which
  // is also the sum of the five account totals checked below.
  EXPECT_EQ(by_length, (std::map<std::string, size_t>{{"1", 44}, {"2", 53}, {"3", 26}}));
  ASSERT_EQ(per_account.size(), 5u);
  EXPECT_EQ(per_account["unsloth"], 63u);
  EXPECT_EQ(per_account["ggml-org"], 22u);
  // The three community accounts: the largest and two smaller ones.
  std::vector<std::pair<size_t, std::string>> community;
  // The count comes first in the pair, so that sorting goes by count and uses the name only to
  // break ties.
  for (const auto& [a, n] : per_account)
    if (a != "unsloth" && a != "ggml-org") community.emplace_back(n, a);
  // Sorting through reverse iterators puts the largest count first.
  std::sort(community.rbegin(), community.rend());
  // Fatal, because the three entries are indexed directly below.
  ASSERT_EQ(community.size(), 3u);
  EXPECT_EQ(community[0].first, 105u);
  EXPECT_EQ(community[1].first, 26u);
  EXPECT_EQ(community[2].first, 12u);
  // The account names are taken from the data by rank, so the checks below depend on the counts
  // and not on how these accounts are called.
  const std::string L = community[0].second, S1 = community[1].second, S2 = community[2].second;
  // Adds up the records of two combinations that differ only in which of the smaller accounts
  // stands between before and after. Looking up a combination that does not occur adds it with a
  // count of 0.
  auto both_smaller = [&](const std::string& before, const std::string& after) {
    return combos[before + S1 + after] + combos[before + S2 + after];
  };
  EXPECT_EQ(combos[L], 31u);
  EXPECT_EQ(combos["unsloth+" + L], 20u);
  EXPECT_EQ(combos["unsloth+ggml-org+" + L], 16u);
  // Either smaller account followed by the largest one, 27 records for the two together.
  EXPECT_EQ(both_smaller("", "+" + L), 27u);
  EXPECT_EQ(combos["unsloth"], 12u);
  EXPECT_EQ(both_smaller("unsloth+", "+" + L), 10u);
  EXPECT_EQ(combos["unsloth+ggml-org"], 4u);
  EXPECT_EQ(combos["ggml-org+" + L], 1u);
  EXPECT_EQ(combos["ggml-org"], 1u);
  EXPECT_EQ(both_smaller("unsloth+", ""), 1u);
  size_t listed = 0;
  // Zero entries created by the lookups above leave this sum unchanged.
  for (const auto& [c, n] : combos) listed += n;
  EXPECT_EQ(listed, 123u);
  EXPECT_EQ(31u + 20 + 16 + 27 + 12 + 10 + 4 + 1 + 1 + 1, listed);  // no other combination occurs
}

// Checks which sampling settings occur together, where they come from, the range of each value,
// and the five records that carry a note.
TEST_F(BuiltInCatalogue, RecommendedSettings) {
  std::map<std::string, size_t> shapes, sources;
  for (const auto& r : *doc_) {
    const auto& s = r["recommended_settings"];
    // A null source is counted under the text "null", because the map needs a string key.
    sources[r["recommended_settings_source"].is_null() ? "null" : r["recommended_settings_source"].get<std::string>()]++;
    // Settings and source must be null together, so a source without settings fails, and so do
    // settings without a source.
    EXPECT_EQ(s.is_null(), r["recommended_settings_source"].is_null()) << r["name"];
    if (s.is_null()) {
      ++shapes["null"];
      continue;
    }
    // The names are added in this loop's fixed order, so records with the same settings share one
    // shape whatever their key order. Keys other than these four do not show up in it.
    std::string shape;
    for (const char* k : {"temperature", "top_p", "top_k", "min_p"})
      if (s.contains(k)) shape += std::string(shape.empty() ? "" : "+") + k;
    ++shapes[shape];
    // Read without a presence check because every expected shape that is not null includes a
    // temperature.
    EXPECT_GE(s["temperature"], 0.0);
    EXPECT_LE(s["temperature"], 1.0);
    if (s.contains("top_p")) {
      EXPECT_TRUE(s["top_p"] >= 0.1 && s["top_p"] <= 0.95) << r["name"];
    }
    if (s.contains("top_k")) {
      EXPECT_TRUE(s["top_k"] >= 20 && s["top_k"] <= 64) << r["name"];
    }
    if (s.contains("min_p")) {
      EXPECT_TRUE(s["min_p"] >= 0.0 && s["min_p"] <= 0.15) << r["name"];
    }
  }
  // 97 records have no settings. The six other shapes add up to 46, the same number as the 31
  // readme and 15 params sources.
  EXPECT_EQ(shapes, (std::map<std::string, size_t>{{"null", 97},
                                                   {"temperature+top_p+top_k+min_p", 15},
                                                   {"temperature+top_p+top_k", 11},
                                                   {"temperature+min_p", 8},
                                                   {"temperature", 7},
                                                   {"temperature+top_p", 3},
                                                   {"temperature+top_p+min_p", 2}}));
  EXPECT_EQ(sources, (std::map<std::string, size_t>{{"null", 97}, {"readme", 31}, {"params", 15}}));
  // Holds copies of the records whose notes are not empty, keyed by name.
  std::map<std::string, ordered> noted;
  for (const auto& r : *doc_)
    if (!r["recommended_settings_notes"].empty()) noted[r["name"]] = r;
  // Shared by three of the five records. The other two name fewer settings in their note and are
  // written out.
  const std::string all3 = "multiple README presets found; kept first values for temperature, top_k, top_p";
  // For each noted record, the expected settings as JSON text and the expected note.
  std::map<std::string, std::pair<std::string, std::string>> want = {
      {"Qwen/Qwen3.5-35B-A3B", {R"({"temperature":1.0,"top_p":0.95,"top_k":20,"min_p":0.0})", all3}},
      {"Qwen/Qwen3.6-35B-A3B", {R"({"temperature":1.0,"top_p":0.95,"top_k":20,"min_p":0.0})", all3}},
      {"Qwen/Qwen3.5-122B-A10B", {R"({"temperature":1.0,"top_p":0.95,"top_k":20,"min_p":0.0})", all3}},
      {"XiaomiMiMo/MiMo-V2-Flash",
       {R"({"temperature":0.8,"top_p":0.95})", "multiple README presets found; kept first values for temperature"}},
      {"Qwen/Qwen3.5-397B-A17B",
       {R"({"temperature":0.6,"top_p":0.95,"top_k":20,"min_p":0.0})",
        "multiple README presets found; kept first values for temperature, top_p"}}};
  // Equal sizes together with the lookup of each wanted name show that the two sets of records are
  // the same.
  ASSERT_EQ(noted.size(), want.size());
  for (const auto& [name, w] : want) {
    // Fatal, because operator[] on the next line would otherwise create an empty record for the
    // missing name.
    ASSERT_TRUE(noted.count(name)) << name;
    EXPECT_EQ(noted[name]["recommended_settings"], ordered::parse(w.first)) << name;
    // The list must hold this one note and nothing else.
    EXPECT_EQ(noted[name]["recommended_settings_notes"], ordered::array({w.second})) << name;
  }
}

}  // namespace
}  // namespace qel::sizora::models
