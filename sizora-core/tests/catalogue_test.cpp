// The catalogue store: the built-in records with completed capabilities, the cache file read from
// a real folder named by the environment, and the name keys that decide what the cache may add.
#include "sizora-core/src/models/catalogue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "sizora-core/src/models/sizing.h"

namespace qel::sizora::models {
namespace {

namespace fs = std::filesystem;

using Caps = std::vector<Capability>;
constexpr auto V = Capability::Vision;
constexpr auto T = Capability::ToolUse;

// Each test gets its own APPDATA folder; the cache file is written into <APPDATA>/sizora.
class CatalogueStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time apart, and the test name keeps
    // tests within one program apart. Process ids get reused, so the folder is cleared before it
    // is created.
    root_ = fs::temp_directory_path() / ("sizora-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "sizora");
    // The environment belongs to the whole process, so a test that changes APPDATA itself, as
    // CacheFolder does, replaces this folder for every lookup that follows in that test.
    setenv("APPDATA", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("APPDATA");
    fs::remove_all(root_);
  }
  void write_cache(const std::string& text) {
    // The temporary stream closes at the end of the statement, so the whole text is on disk before
    // the next load. Opening truncates, which lets a test write several caches in turn, and binary
    // mode keeps bytes such as \xff as given.
    std::ofstream(root_ / "sizora" / "hf_models_cache.json", std::ios::binary) << text;
  }
  // The name goes into the JSON unescaped, so it must hold no quote or backslash. Extra members
  // land just before the closing brace and must therefore start with a comma.
  static std::string model(const std::string& name, const std::string& more = "") {
    return R"({"name": ")" + name +
           R"(", "provider": "p", "parameter_count": "1B", "min_ram_gb": 1, "recommended_ram_gb": 2,
               "quantization": "Q4_K_M", "context_length": 4096, "use_case": "General purpose")" +
           more + "}";
  }
  // The version is pasted in as a bare JSON number, which lets a test pass one too large for 32
  // bits.
  static std::string envelope(const std::string& models, const std::string& version = "2") {
    return R"({"version": )" + version + R"(, "models": [)" + models + "]}";
  }

  fs::path root_;
};

TEST_F(CatalogueStore, WithoutACacheTheBuiltInRecordsInTheirOrder) {
  auto all = load_catalogue();
  // The count is tied to the embedded data: adding or removing a built-in record changes it here
  // and in the other tests that use 143.
  ASSERT_EQ(all.size(), 143u);
  EXPECT_EQ(all.front().name, "nomic-ai/nomic-embed-text-v1.5");
  EXPECT_EQ(all.back().name, "moonshotai/Kimi-K2.5");
  EXPECT_EQ(all, load_embedded_models());
  size_t vision = 0, tools = 0, neither = 0;
  for (const auto& m : all) {
    // Testing for a count above zero counts a record once even if it stores the same capability
    // twice.
    bool v = std::ranges::count(m.capabilities, V) > 0, t = std::ranges::count(m.capabilities, T) > 0;
    vision += v;
    tools += t;
    neither += !v && !t;
    // Running the inference again on a completed record must change nothing, so equality here
    // shows that the load has already applied it.
    EXPECT_EQ(m.capabilities, infer_capabilities(m)) << m.name << " is not completed";
    EXPECT_EQ(m.attention_layout, infer_attention_layout(m.name)) << m.name;
  }
  EXPECT_EQ(vision, 30u);
  EXPECT_EQ(tools, 53u);
  // The three figures overlap: 143 - 84 leaves 59 records with a capability, and 30 + 53 - 59 = 24
  // of them have both.
  EXPECT_EQ(neither, 84u);
  // The search result is dereferenced without an end test, so the name asked for must be in the
  // catalogue, spelled exactly.
  auto by_name = [&](std::string_view n) {
    return *std::ranges::find_if(all, [&](const LlmModel& m) { return m.name == n; });
  };
  // Completed by inference: inferred values follow the stored ones.
  EXPECT_EQ(by_name("google/gemma-3n-E2B-it").capabilities, (Caps{V, T}));
  EXPECT_EQ(by_name("CohereForAI/c4ai-command-r-v01").capabilities, (Caps{T}));
  EXPECT_EQ(by_name("mistralai/Ministral-8B-Instruct-2410").capabilities, (Caps{T}));
  EXPECT_EQ(by_name("meta-llama/Llama-3.1-8B").capabilities, Caps{});
  EXPECT_EQ(by_name("Qwen/Qwen3.6-35B-A3B").capabilities, (Caps{V, T}));
}

TEST_F(CatalogueStore, CacheRecordsWithNewKeysFollowInFileOrder) {
  write_cache(envelope(model("someone/Brand-New-7B", R"(, "capabilities": ["vision"])") + "," +
                       model("other/brand_new.7b", R"(, "attention_layout": {"full": 1, "linear": 2})") + "," +
                       model("qwen/QWEN2.5-7B-instruct") + "," + model("x/Qwen_2.5-7B-Instruct.") + "," +
                       model("someone/qwen3-vision-tool")));
  auto all = load_catalogue();
  // Five records are written. The two Qwen spellings reduce to a key the built-in list already has
  // and drop out, which leaves three, at positions 143 to 145 behind the built-in ones.
  ASSERT_EQ(all.size(), 143u + 3);
  // Both records of the same new key stay; the one whose key is built in is dropped.
  EXPECT_EQ(all[143].name, "someone/Brand-New-7B");
  EXPECT_EQ(all[143].capabilities, Caps{V});
  EXPECT_EQ(all[144].name, "other/brand_new.7b");
  EXPECT_EQ(all[144].attention_layout, (AttentionLayout{1, 2}));
  // Cache records are taken as stored: nothing is inferred for them.
  EXPECT_EQ(all[145].name, "someone/qwen3-vision-tool");
  // The name would earn both capabilities if inference ran, since the inference table gives tool
  // use for "qwen3" and vision for "vision". An empty list therefore shows that it did not run.
  EXPECT_TRUE(all[145].capabilities.empty());
  // "x/Qwen_2.5-7B-Instruct." has the key of the built-in "Qwen/Qwen2.5-7B-Instruct" (qwen257binstruct).
  EXPECT_EQ(catalogue_name_key("x/Qwen_2.5-7B-Instruct."), "qwen257binstruct");
}

// The cache counts as a whole or not at all: one record with missing fields also discards the good
// record beside it.
TEST_F(CatalogueStore, EveryBadCacheAddsNothing) {
  // 4294967298 is 2^32 + 2, which would pass as version 2 if it were cut down to 32 bits. The
  // syntax error comes from removing the first ten characters, {"version", so that the text starts
  // with a colon.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"version 1", envelope(model("a/new-one"), "1")},
      {"version 3", envelope(model("a/new-one"), "3")},
      {"version out of range", envelope(model("a/new-one"), "4294967298")},
      {"no version", R"({"models": [)" + model("a/new-one") + "]}"},
      {"no models", R"({"version": 2})"},
      {"repeated member", R"({"version": 2, "version": 2, "models": []})"},
      {"one bad record", envelope(model("a/new-one") + "," + R"({"name": "b/other"})")},
      {"format in capitals", envelope(model("a/new-one", R"(, "format": "GGUF")"))},
      {"unknown capability", envelope(model("a/new-one", R"(, "capabilities": ["audio"])"))},
      {"trailing text", envelope(model("a/new-one")) + " x"},
      {"syntax error", envelope(model("a/new-one")).substr(10)},
      {"not UTF-8", envelope(model("a/new\xff-one"))},
      {"empty models", envelope("")},
      {"empty file", ""},
  };
  for (const auto& [what, text] : cases) {
    write_cache(text);
    // Both loaders are checked: the cache loader returns an empty list, and the full load still
    // delivers the built-in records instead of failing.
    EXPECT_EQ(load_catalogue().size(), 143u) << what;
    EXPECT_TRUE(load_cached_models().empty()) << what;
  }
  // A folder where the file should be, and no file at all.
  fs::remove(root_ / "sizora" / "hf_models_cache.json");
  EXPECT_TRUE(load_cached_models().empty());
  // The directory takes the exact name of the cache file, so the path exists but cannot be read as
  // a file. The loop's last file had to be removed first to free that name.
  fs::create_directory(root_ / "sizora" / "hf_models_cache.json");
  EXPECT_TRUE(load_cached_models().empty());
}

// The sizes go 143 + 1, 143 + 2 and back to 143, so the file is read at each load and nothing from
// an earlier cache is kept.
TEST_F(CatalogueStore, CacheChangesTakeEffectAtTheNextLoad) {
  write_cache(envelope(model("a/first-new")));
  EXPECT_EQ(load_catalogue().size(), 144u);
  write_cache(envelope(model("a/first-new") + "," + model("a/second-new")));
  EXPECT_EQ(load_catalogue().size(), 145u);
  fs::remove(root_ / "sizora" / "hf_models_cache.json");
  EXPECT_EQ(load_catalogue().size(), 143u);
}

// The lookup tries APPDATA, then an absolute XDG_CONFIG_HOME, then .config under HOME. Each step
// removes or spoils one source to expose the next.
TEST_F(CatalogueStore, CacheFolder) {
  EXPECT_EQ(cache_dir(), root_ / "sizora");
  // XDG_CONFIG_HOME and HOME still have whatever the environment gave them, and an unusable
  // APPDATA must not fall through to them.
  setenv("APPDATA", "/tmp/bad\xff", 1);
  EXPECT_EQ(cache_dir(), std::nullopt);  // not valid Unicode: no cache at all
  unsetenv("APPDATA");
  setenv("XDG_CONFIG_HOME", "/xdg/config", 1);
  EXPECT_EQ(cache_dir(), fs::path("/xdg/config/sizora"));
  setenv("XDG_CONFIG_HOME", "relative/config", 1);  // not absolute: ignored
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(cache_dir(), fs::path("/home/someone/.config/sizora"));
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  EXPECT_EQ(cache_dir(), std::nullopt);
  // Having no cache folder is not an error for the load, which returns the built-in records alone.
  EXPECT_EQ(load_catalogue().size(), 143u);
}

// The same text is read as both types and the converted entry is compared with the directly read
// model, so a field the conversion forgets shows up as a difference from its stored value.
TEST(HubEntryConversion, EverySharedFieldIsCarriedOver) {
  const std::string text = R"({"name": "ai21labs/Jamba-Mini-Vision", "provider": "AI21", "parameter_count": "52B",
      "parameters_raw": 51570323456, "min_ram_gb": 28.8, "recommended_ram_gb": 48.0, "min_vram_gb": 26.4,
      "quantization": "Q4_K_M", "context_length": 262144, "use_case": "General", "is_moe": true, "num_experts": 16,
      "active_experts": 2, "active_parameters": 12000000000, "release_date": "2024-08-22",
      "gguf_sources": [{"repo": "a/Jamba-GGUF", "provider": "a"}], "capabilities": ["tool_use"], "format": "awq",
      "hf_downloads": 5, "hf_likes": 6, "num_attention_heads": 32, "num_key_value_heads": 8,
      "num_hidden_layers": 32, "head_dim": 128, "license": "apache-2.0",
      "recommended_settings": {"temperature": 0.4, "top_k": 40}, "recommended_settings_source": "params",
      "recommended_settings_notes": ["one"]})";
  auto entry = codec::from_text<HfModelEntry>(text);
  auto direct = codec::from_text<LlmModel>(text);
  ASSERT_TRUE(entry.ok() && direct.ok());
  // Reading a model infers nothing, but the conversion does, so the expected model gets its
  // inferred values by hand below. The layout's 4 + 28 adds up to the 32 hidden layers in the
  // text.
  LlmModel converted = LlmModel::from_hf_entry(std::move(*entry));
  direct->capabilities = {T, V};                     // "vision" in the name follows the stored value
  direct->attention_layout = AttentionLayout{4, 28};  // from "jamba" in the name
  EXPECT_EQ(converted, *direct);
}

TEST(CatalogueNameKey, Table) {
  for (auto [name, key] : std::vector<std::pair<std::string, std::string>>{
           {"Qwen/Qwen2.5-7B-Instruct", "qwen257binstruct"},
           {"QWEN/qwen2_5-7b.instruct", "qwen257binstruct"},
           {"a/b/Model-X", "modelx"},
           {"NoSlash-1.0", "noslash10"},
           {"owner/", ""},
           {"", ""},
           {"x/STRASSE-\u1E9E", "strasse\u00DF"},  // full lower-casing of capital sharp s
           {"x/\u0130stanbul", "i\u0307stanbul"},
       }) {
    EXPECT_EQ(catalogue_name_key(name), key) << name;
  }
}

TEST(CapabilityInference, Table) {
  struct Case {
    std::string name, use_case;
    Caps stored, expected;
  };
  // The lists are compared in order: stored values first, then inferred vision, then inferred tool
  // use. Near misses matter as much as hits: "gemma-3n" gives both capabilities and "gemma-3-27b"
  // none.
  for (const auto& c : std::vector<Case>{
           {"google/gemma-3n-E2B-it", "Multimodal, on-device (effective 2B)", {}, {V, T}},
           {"a/b", "Multimodal chat", {T}, {T, V}},  // inferred values follow stored ones
           {"meta-llama/Llama-3.1-8B", "General", {}, {}},
           {"meta-llama/Llama-3.2-11B-Vision-Instruct", "", {}, {V, T}},
           {"mistralai/Ministral-8B-Instruct-2410", "", {}, {T}},
           {"a/Model-VL", "", {}, {V}},  // lower-casing comes before the suffix test
           {"a/model-vl-chat", "", {}, {V}},
           {"a/llava-1.5", "", {}, {V}},
           {"mistralai/Pixtral-12B", "", {}, {V}},
           {"a/gemma-3-27b", "", {}, {}},
           {"a/gemma-4-e4b-IT", "", {}, {T}},
           {"a/qwen3-next", "", {}, {T}},
           {"a/Qwen2.5-coder", "", {}, {T}},
           {"CohereForAI/c4ai-command-r-v01", "", {}, {T}},
           {"NousResearch/Hermes-3", "", {}, {T}},
           {"a/b", "Function calling agent", {}, {T}},
           {"a/b", "RAG, tool use", {}, {T}},
           {"a/b", "vision", {V, V}, {V, V}},  // stored duplicates are kept, nothing added twice
       }) {
    LlmModel m;
    m.name = c.name;
    m.use_case = c.use_case;
    m.capabilities = c.stored;
    EXPECT_EQ(infer_capabilities(m), c.expected) << c.name << " / " << c.use_case;
  }
}

TEST(EmbeddedCatalogue, ADefectiveTextStopsTheLoadWithTheReadersMessage) {
  auto bad = parse_embedded_catalogue(R"([{"name": "a"}])");
  ASSERT_FALSE(bad.ok());
  // Column 14 is the closing brace of the record, the point where the reader knows that the field
  // will not come.
  EXPECT_EQ(bad.error().message, "Failed to parse embedded hf_models.json: missing field `provider` at line 1 column 14");
  auto trailing = parse_embedded_catalogue("[] []");
  ASSERT_FALSE(trailing.ok());
  // Column 4 is the second opening bracket, the first character after the complete list that is
  // not a space.
  EXPECT_EQ(trailing.error().message, "Failed to parse embedded hf_models.json: trailing characters at line 1 column 4");
  auto object = parse_embedded_catalogue("{}");
  ASSERT_FALSE(object.ok());
  // Column 0 means the wrong type is refused before any character is consumed.
  EXPECT_EQ(object.error().message,
            "Failed to parse embedded hf_models.json: invalid type: map, expected a sequence at line 1 column 0");
}

TEST(EmbeddedCatalogue, InflatedOnceToTheTextOfTheDataFile) {
  std::ifstream in(SIZORA_CATALOGUE_JSON, std::ios::binary);
  // The extra parentheres around the first iterator stop the line from being parsed as a function
  // declaration.
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // This must stay a reference: the last check compares addresses, and a copy would have its own.
  const std::string& text = embedded_catalogue_text();
  EXPECT_EQ(text, file);
  // The size is pinned as well, so a changed data file needs a new figure here even when both
  // texts agree.
  EXPECT_EQ(text.size(), 137563u);
  EXPECT_EQ(&embedded_catalogue_text(), &text);
}

}  // namespace
}  // namespace qel::sizora::models
