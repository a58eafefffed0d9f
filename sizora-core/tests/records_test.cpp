// Reading catalogue records from JSON text: defaults, skipped keys, and the exact read errors with
// their positions.
#include "sizora-core/src/models/records.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::sizora::models {
namespace {

using codec::from_text;

// The eight required keys of a model record, one per line, and whatever else follows.
std::string model_text(const std::string& more = "") {
  return "{\"name\": \"Qwen/Qwen3-8B\",\n"
         " \"provider\": \"Alibaba\",\n"
         " \"parameter_count\": \"8.2B\",\n"
         " \"min_ram_gb\": 8,\n"
         " \"recommended_ram_gb\": 7.6,\n"
         " \"quantization\": \"Q4_K_M\",\n"
         " \"context_length\": 32768,\n"
         " \"use_case\": \"General purpose\"" +
         more + "}";
}

TEST(CatalogueRecords, AbsentKeysTakeTheirDefaultsAndUnknownKeysAreSkipped) {
  // `pipeline_tag` comes twice, first as a text and then as a number. Neither the repeat nor the
  // change of type is an error, because a key the record does not know is passed over with
  // whatever value it holds.
  auto m = from_text<LlmModel>(model_text(
      ",\n \"pipeline_tag\": \"text-generation\", \"architecture\": {\"nested\": [1, {\"x\": null}]},"
      " \"pipeline_tag\": 5"));
  // The fatal form stops the test here, since the lines below reach through `m` and need a value
  // in it.
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_EQ(m->name, "Qwen/Qwen3-8B");
  EXPECT_EQ(m->min_ram_gb, 8.0);  // an integer reads as a float
  EXPECT_EQ(m->context_length, 32768u);
  EXPECT_FALSE(m->is_moe);
  EXPECT_EQ(m->format, ModelFormat::Gguf);
  EXPECT_TRUE(m->gguf_sources.empty());
  EXPECT_TRUE(m->capabilities.empty());
  EXPECT_TRUE(m->recommended_settings_notes.empty());
  // Each operand tests whether the optional holds something, not what it holds, so a stored zero
  // would fail this check as well.
  EXPECT_FALSE(m->parameters_raw || m->min_vram_gb || m->release_date || m->attention_layout ||
               m->recommended_settings || m->license);

  // The same eight keys are enough for a hub entry, and its two counters start at zero rather than
  // being absent.
  auto e = from_text<HfModelEntry>(model_text());
  ASSERT_TRUE(e.ok()) << e.error().message;
  EXPECT_EQ(e->hf_downloads, 0u);
  EXPECT_EQ(e->hf_likes, 0u);
}

TEST(CatalogueRecords, AttentionLayoutIsAFieldOfTheModelButNotOfTheHubEntry) {
  std::string more = ", \"attention_layout\": {\"full\": 10, \"linear\": 30}";
  auto m = from_text<LlmModel>(model_text(more));
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_EQ(m->attention_layout, (AttentionLayout{10, 30}));
  // The second `attention_layout` is a text where the first is an object. The model record would
  // refuse that, but the hub entry checks neither type nor repetition for a key that is not its
  // own.
  auto e = from_text<HfModelEntry>(model_text(more + ", \"attention_layout\": \"anything\""));
  EXPECT_TRUE(e.ok()) << e.error().message;  // skipped, and may repeat
  // The position is that of the nested object's closing brace, column 63, not the end of the whole
  // record: the inner object fails as soon as it closes without `linear`.
  auto bad = from_text<LlmModel>(model_text(", \"attention_layout\": {\"full\": 1}"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "missing field `linear` at line 8 column 63");
}

TEST(CatalogueRecords, NestedValuesAndValueSets) {
  // A variant can be written as a plain text or as an object with the variant as its key and null
  // as the value. A record inside a list can likewise be an object or an array.
  auto m = from_text<LlmModel>(model_text(
      ", \"capabilities\": [\"tool_use\", {\"vision\": null}, \"tool_use\"], \"format\": {\"mlx\": null},"
      " \"gguf_sources\": [{\"provider\": \"unsloth\", \"repo\": \"unsloth/Qwen3-8B-GGUF\"}, [\"a/b\", \"a\"]],"
      " \"recommended_settings\": {}, \"release_date\": null, \"recommended_settings_notes\": [\"n\"]"));
  ASSERT_TRUE(m.ok()) << m.error().message;
  // Order and repeats survive reading: the list is not reduced to a set.
  EXPECT_EQ(m->capabilities, (std::vector<Capability>{Capability::ToolUse, Capability::Vision, Capability::ToolUse}));
  EXPECT_EQ(m->format, ModelFormat::Mlx);
  // The first source gives `provider` before `repo` and still lands in the right members, because
  // objects are matched by key. The second is an array, where position decides: repository first,
  // then provider.
  EXPECT_EQ(m->gguf_sources,
            (std::vector<GgufSource>{{"unsloth/Qwen3-8B-GGUF", "unsloth"}, {"a/b", "a"}}));
  ASSERT_TRUE(m->recommended_settings);  // an empty object: settings with nothing in them
  EXPECT_EQ(*m->recommended_settings, RecommendedSettings{});
  // An explicit null for an optional field reads the same as leaving the key out.
  EXPECT_FALSE(m->release_date);
  EXPECT_EQ(m->recommended_settings_notes, std::vector<std::string>{"n"});

  auto s = from_text<RecommendedSettings>(R"({"min_p": 0.15, "temperature": 0.3})");
  ASSERT_TRUE(s.ok());
  // The initialiser follows member order, with `temperature` first and `min_p` fourth, whatever
  // order the keys had in the text.
  EXPECT_EQ(*s, (RecommendedSettings{0.3, std::nullopt, std::nullopt, 0.15}));
}

TEST(CatalogueRecords, ArrayForms) {
  // The first ten values are needed; the rest default when the array stops early.
  std::string ten = R"(["n", "p", "1B", 1000000000, 1, 2, null, "Q4_K_M", 4096, "chat")";
  // Ten values are needed here against eight keys in the object form, because position is all that
  // identifies a value: the exact count and the video memory sit among the required ones. They
  // cannot be left out, though null may stand in, as it does for `min_vram_gb`.
  auto m = from_text<LlmModel>(ten + "]");
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_EQ(m->parameters_raw, 1000000000u);
  EXPECT_FALSE(m->min_vram_gb);
  EXPECT_EQ(m->format, ModelFormat::Gguf);
  // The three extra values fill the next members in order, so the thirteenth value, 2, becomes
  // `active_experts`.
  auto more = from_text<LlmModel>(ten + R"(, true, 8, 2])");
  ASSERT_TRUE(more.ok()) << more.error().message;
  EXPECT_TRUE(more->is_moe);
  EXPECT_EQ(more->active_experts, 2u);
  auto settings = from_text<RecommendedSettings>("[0.7, 0.8]");
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(*settings, (RecommendedSettings{0.7, 0.8, std::nullopt, std::nullopt}));
  // Every setting is optional, so even an empty array is a complete record.
  EXPECT_TRUE(from_text<RecommendedSettings>("[]").ok());
  auto layout = from_text<AttentionLayout>("[4, 28]");
  ASSERT_TRUE(layout.ok());
  EXPECT_EQ(*layout, (AttentionLayout{4, 28}));
}

// One row of the table. `text` may begin with a letter and a colon that choose the record type to
// read. No JSON document starts that way, so the mark cannot be confused with the content. Without
// a mark the text is read as `LlmModel`.
struct BadDocument {
  const char* what;
  std::string text;
  std::string message;
};

class CatalogueReadErrors : public ::testing::TestWithParam<BadDocument> {};

TEST_P(CatalogueReadErrors, NameTheProblemAndWhereItIs) {
  const auto& c = GetParam();
  std::string got;
  // The mark is cut off before reading, so columns count from the first character of the JSON:
  // `H:3` reports column 1.
  if (c.text.starts_with("H:")) {
    auto r = from_text<HfModelEntry>(c.text.substr(2));
    ASSERT_FALSE(r.ok());
    got = r.error().message;
  } else if (c.text.starts_with("G:")) {
    auto r = from_text<GgufSource>(c.text.substr(2));
    ASSERT_FALSE(r.ok());
    got = r.error().message;
  } else if (c.text.starts_with("A:")) {
    auto r = from_text<AttentionLayout>(c.text.substr(2));
    ASSERT_FALSE(r.ok());
    got = r.error().message;
  } else if (c.text.starts_with("C:")) {
    auto r = from_text<CacheEnvelope>(c.text.substr(2));
    ASSERT_FALSE(r.ok());
    got = r.error().message;
  } else if (c.text.starts_with("S:")) {
    auto r = from_text<RecommendedSettings>(c.text.substr(2));
    ASSERT_FALSE(r.ok());
    got = r.error().message;
  } else {
    // The type matters even for the same fault, since messages name the record and its length: 27
    // elements for a model, 28 for a hub entry.
    auto r = from_text<LlmModel>(c.text);
    ASSERT_FALSE(r.ok()) << c.what;
    got = r.error().message;
  }
  // The whole message is compared, position included. A wrong value is usually reported at its
  // last character and a missing field at the closing brace. Integer limits give two wordings:
  // 4294967296 is still an integer, so for a u32 it is an invalid value, while
  // 18446744073709551616 no longer fits 64 bits, is read as floating point and becomes an invalid
  // type.
  EXPECT_EQ(got, c.message) << c.what;
}

// Positions: model_text() ends on line 8.
INSTANTIATE_TEST_SUITE_P(
    Table, CatalogueReadErrors,
    ::testing::Values(
        BadDocument{"missing name", R"({"provider": "p"})", "missing field `name` at line 1 column 17"},
        BadDocument{"key in other capitals", model_text().replace(2, 4, "Name"),
                    "missing field `name` at line 8 column 31"},
        BadDocument{"missing provider of a hub entry", "H:{\"name\": \"n\"}", "missing field `provider` at line 1 column 13"},
        BadDocument{"duplicate key", model_text(", \"name\": \"again\""), "duplicate field `name` at line 8 column 38"},
        BadDocument{"duplicate after null", model_text(", \"release_date\": null, \"release_date\": \"2024-01-01\""),
                    "duplicate field `release_date` at line 8 column 68"},
        BadDocument{"text of another type", R"({"name": 5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
        BadDocument{"record as a text", R"("model")", "invalid type: string \"model\", expected struct LlmModel at line 1 column 7"},
        BadDocument{"hub entry as a number", "H:3", "invalid type: integer `3`, expected struct HfModelEntry at line 1 column 1"},
        BadDocument{"cache envelope as null", "C:null", "invalid type: null, expected struct CacheEnvelope at line 1 column 4"},
        BadDocument{"u32 with a fraction", model_text(", \"num_experts\": 8.0"),
                    "invalid type: floating point `8.0`, expected u32 at line 8 column 50"},
        BadDocument{"u32 above range", model_text(", \"num_experts\": 4294967296"),
                    "invalid value: integer `4294967296`, expected u32 at line 8 column 57"},
        BadDocument{"u32 negative", model_text(", \"head_dim\": -1"), "invalid value: integer `-1`, expected u32 at line 8 column 46"},
        BadDocument{"u64 negative", model_text(", \"parameters_raw\": -1"),
                    "invalid value: integer `-1`, expected u64 at line 8 column 52"},
        BadDocument{"u64 with exponent", model_text(", \"parameters_raw\": 1e9"),
                    "invalid type: floating point `1000000000.0`, expected u64 at line 8 column 53"},
        BadDocument{"u64 above range", model_text(", \"active_parameters\": 18446744073709551616"),
                    "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 8 column 73"},
        BadDocument{"f64 as a text", model_text(", \"min_vram_gb\": \"8\""),
                    "invalid type: string \"8\", expected f64 at line 8 column 50"},
        BadDocument{"boolean as a number", model_text(", \"is_moe\": 1"), "invalid type: integer `1`, expected a boolean at line 8 column 43"},
        BadDocument{"list as null", model_text(", \"recommended_settings_notes\": null"),
                    "invalid type: null, expected a sequence at line 8 column 66"},
        BadDocument{"list element of another type", model_text(", \"recommended_settings_notes\": [\"a\", 2]"),
                    "invalid type: integer `2`, expected a string at line 8 column 69"},
        BadDocument{"unknown capability", model_text(", \"capabilities\": [\"vision\", \"audio\"]"),
                    "unknown variant `audio`, expected `vision` or `tool_use` at line 8 column 66"},
        BadDocument{"format in capitals", model_text(", \"format\": \"GGUF\""),
                    "unknown variant `GGUF`, expected one of `gguf`, `awq`, `gptq`, `mlx`, `safetensors` at line 8 column 48"},
        BadDocument{"format as a number", model_text(", \"format\": 1"), "expected value at line 8 column 42"},
        BadDocument{"capability object naming no variant", model_text(", \"capabilities\": [{\"audio\": null}]"),
                    "unknown variant `audio`, expected `vision` or `tool_use` at line 8 column 64"},
        BadDocument{"top_k with a fraction", "S:{\"top_k\": 40.5}", "invalid type: floating point `40.5`, expected u32 at line 1 column 14"},
        BadDocument{"layout without linear", "A:{\"full\": 1}", "missing field `linear` at line 1 column 11"},
        BadDocument{"source without provider", "G:{\"repo\": \"a/b\"}", "missing field `provider` at line 1 column 15"},
        BadDocument{"model array of nine", R"(["n", "p", "1B", 1, 1, 2, null, "Q4_K_M", 4096])",
                    "invalid length 9, expected struct LlmModel with 27 elements at line 1 column 47"},
        BadDocument{"hub entry array of two", "H:[\"n\", \"p\"]", "invalid length 2, expected struct HfModelEntry with 28 elements at line 1 column 10"},
        BadDocument{"source array of one", "G:[\"a/b\"]", "invalid length 1, expected struct GgufSource with 2 elements at line 1 column 7"},
        BadDocument{"layout array of one", "A:[1]", "invalid length 1, expected struct AttentionLayout with 2 elements at line 1 column 3"},
        BadDocument{"envelope array of one", "C:[2]", "invalid length 1, expected struct CacheEnvelope with 2 elements at line 1 column 3"},
        BadDocument{"layout array too long", "A:[1, 2, 3]", "trailing characters at line 1 column 8"},
        BadDocument{"envelope without models", "C:{\"version\": 2}", "missing field `models` at line 1 column 14"},
        BadDocument{"envelope without either", "C:{}", "missing field `version` at line 1 column 2"}));

}  // namespace
}  // namespace qel::sizora::models
