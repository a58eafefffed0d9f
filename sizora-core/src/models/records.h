// The model catalogue's records, read straight from JSON text with the typed reader of
// common/codec.h. Keys are snake_case, matched exactly; unknown keys are read over and dropped.
//
// `LlmModel` is the catalogue record the rest of the program works on; `HfModelEntry` is the form
// of the built-in document (it also carries the hub's download and like counts and has no
// attention layout); `CacheEnvelope` is the top of the catalogue cache file.
//
// A record may also be given as an array of its values in field order. An `LlmModel` or
// `HfModelEntry` array holds at least its first ten values (the fields up to `use_case`); the
// fields after them, and every field of `RecommendedSettings`, take their defaults when the array
// stops early. Nothing here is ever written back: the records have readers only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/codec.h"

namespace qel::sizora::models {

// What a model can do beyond plain text. Read from "vision" / "tool_use", or from a one-member
// object with that key and a null value.
enum class Capability : uint8_t { Vision, ToolUse };

// Weight format; "gguf" when the key is absent.
enum class ModelFormat : uint8_t { Gguf, Awq, Gptq, Mlx, Safetensors };

// The accepted texts of the two value sets, in their order.
inline constexpr std::array<std::string_view, 2> kCapabilityNames{"vision", "tool_use"};
inline constexpr std::array<std::string_view, 5> kModelFormatNames{"gguf", "awq", "gptq", "mlx", "safetensors"};

constexpr std::string_view capability_name(Capability c) { return kCapabilityNames[static_cast<size_t>(c)]; }
constexpr std::string_view model_format_name(ModelFormat f) { return kModelFormatNames[static_cast<size_t>(f)]; }

}  // namespace qel::sizora::models

namespace qel::codec {

// A value set read from its name, or from a one-member object {"name": null}. Any other kind of
// value fails with "expected value"; an unknown name with the unknown-variant text.
Status read_catalogue_value_set(Reader& r, size_t& index, const std::string_view* names, size_t count);

template <class E, size_t N, const std::array<std::string_view, N>& Names>
struct CatalogueValueSetCodec {
  using value_type = E;
  static std::string expected() { return "string or map"; }
  static Status read(Reader& r, E& out) {
    size_t i = 0;
    QEL_TRY_VOID(read_catalogue_value_set(r, i, Names.data(), N));
    out = static_cast<E>(i);
    return Ok();
  }
  static void write(TextWriter& w, E v) { w.string(Names[static_cast<size_t>(v)]); }
  static Value to_value(E v) { return Value(std::string(Names[static_cast<size_t>(v)])); }
};

template <>
struct Codec<sizora::models::Capability>
    : CatalogueValueSetCodec<sizora::models::Capability, 2, sizora::models::kCapabilityNames> {};
template <>
struct Codec<sizora::models::ModelFormat>
    : CatalogueValueSetCodec<sizora::models::ModelFormat, 5, sizora::models::kModelFormatNames> {};

}  // namespace qel::codec

namespace qel::sizora::models {

// A model-hub repository holding GGUF files of a model.
struct GgufSource {
  std::string repo;      // owner "/" name
  std::string provider;  // publisher of the files
  bool operator==(const GgufSource&) const = default;
};

// Sampling settings recommended for a model; every value may be absent.
struct RecommendedSettings {
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<uint32_t> top_k;
  std::optional<double> min_p;
  bool operator==(const RecommendedSettings&) const = default;
};

// Layer counts by kind of attention, for models mixing full and linear (or recurrent) layers.
struct AttentionLayout {
  uint32_t full = 0;
  uint32_t linear = 0;
  bool operator==(const AttentionLayout&) const = default;
};

struct HfModelEntry;

struct LlmModel {
  // The catalogue record of a built-in entry: the shared fields copied, the hub counts dropped,
  // capabilities completed with infer_capabilities and the attention layout inferred from the name.
  static LlmModel from_hf_entry(HfModelEntry entry);

  std::string name;
  std::string provider;
  std::string parameter_count;  // display text: "137M", "1.2B"
  std::optional<uint64_t> parameters_raw;
  double min_ram_gb = 0;
  double recommended_ram_gb = 0;
  std::optional<double> min_vram_gb;
  std::string quantization;
  uint32_t context_length = 0;
  std::string use_case;
  bool is_moe = false;
  std::optional<uint32_t> num_experts;
  std::optional<uint32_t> active_experts;
  std::optional<uint64_t> active_parameters;
  std::optional<std::string> release_date;  // "2024-02-10"
  std::vector<GgufSource> gguf_sources;
  std::vector<Capability> capabilities;
  ModelFormat format = ModelFormat::Gguf;
  std::optional<uint32_t> num_attention_heads;
  std::optional<uint32_t> num_key_value_heads;
  std::optional<uint32_t> num_hidden_layers;
  std::optional<uint32_t> head_dim;
  std::optional<AttentionLayout> attention_layout;
  std::optional<std::string> license;
  std::optional<RecommendedSettings> recommended_settings;
  std::optional<std::string> recommended_settings_source;
  std::vector<std::string> recommended_settings_notes;
  bool operator==(const LlmModel&) const = default;
};

struct HfModelEntry {
  std::string name;
  std::string provider;
  std::string parameter_count;
  std::optional<uint64_t> parameters_raw;
  double min_ram_gb = 0;
  double recommended_ram_gb = 0;
  std::optional<double> min_vram_gb;
  std::string quantization;
  uint32_t context_length = 0;
  std::string use_case;
  bool is_moe = false;
  std::optional<uint32_t> num_experts;
  std::optional<uint32_t> active_experts;
  std::optional<uint64_t> active_parameters;
  std::optional<std::string> release_date;
  std::vector<GgufSource> gguf_sources;
  std::vector<Capability> capabilities;
  ModelFormat format = ModelFormat::Gguf;
  uint64_t hf_downloads = 0;
  uint64_t hf_likes = 0;
  std::optional<uint32_t> num_attention_heads;
  std::optional<uint32_t> num_key_value_heads;
  std::optional<uint32_t> num_hidden_layers;
  std::optional<uint32_t> head_dim;
  std::optional<std::string> license;
  std::optional<RecommendedSettings> recommended_settings;
  std::optional<std::string> recommended_settings_source;
  std::vector<std::string> recommended_settings_notes;
};

// The catalogue cache file: a layout version and the cached records.
struct CacheEnvelope {
  uint32_t version = 0;
  std::vector<LlmModel> models;
};

constexpr auto qel_record(codec::tag<GgufSource>) {
  using namespace codec;
  return record<GgufSource>("GgufSource", required("repo", &GgufSource::repo),
                            required("provider", &GgufSource::provider));
}

constexpr auto qel_record(codec::tag<RecommendedSettings>) {
  using namespace codec;
  using R = RecommendedSettings;
  return record<R>("RecommendedSettings", defaulted("temperature", &R::temperature), defaulted("top_p", &R::top_p),
                   defaulted("top_k", &R::top_k), defaulted("min_p", &R::min_p));
}

constexpr auto qel_record(codec::tag<AttentionLayout>) {
  using namespace codec;
  return record<AttentionLayout>("AttentionLayout", required("full", &AttentionLayout::full),
                                 required("linear", &AttentionLayout::linear));
}

// The fields both model records have, in three runs: `name` to `format`, the layer and head
// figures, and `license` with the settings. The hub entry's reader and the conversion from it share
// them, so the two records cannot drift apart.
template <class R>
constexpr auto shared_model_fields() {
  using namespace codec;
  return std::make_tuple(
      required("name", &R::name), required("provider", &R::provider), required("parameter_count", &R::parameter_count),
      optional("parameters_raw", &R::parameters_raw), required("min_ram_gb", &R::min_ram_gb),
      required("recommended_ram_gb", &R::recommended_ram_gb), optional("min_vram_gb", &R::min_vram_gb),
      required("quantization", &R::quantization), required("context_length", &R::context_length),
      required("use_case", &R::use_case), defaulted("is_moe", &R::is_moe), defaulted("num_experts", &R::num_experts),
      defaulted("active_experts", &R::active_experts), defaulted("active_parameters", &R::active_parameters),
      defaulted("release_date", &R::release_date), defaulted("gguf_sources", &R::gguf_sources),
      defaulted("capabilities", &R::capabilities), defaulted("format", &R::format));
}
template <class R>
constexpr auto shared_layer_fields() {
  using namespace codec;
  return std::make_tuple(defaulted("num_attention_heads", &R::num_attention_heads),
                         defaulted("num_key_value_heads", &R::num_key_value_heads),
                         defaulted("num_hidden_layers", &R::num_hidden_layers), defaulted("head_dim", &R::head_dim));
}
template <class R>
constexpr auto shared_settings_fields() {
  using namespace codec;
  return std::make_tuple(defaulted("license", &R::license), defaulted("recommended_settings", &R::recommended_settings),
                         defaulted("recommended_settings_source", &R::recommended_settings_source),
                         defaulted("recommended_settings_notes", &R::recommended_settings_notes));
}

template <class R, class Fields>
constexpr auto model_record(std::string_view name, Fields fields) {
  return std::apply([&](auto... f) { return codec::record<R>(name, f...); }, fields);
}

constexpr auto qel_record(codec::tag<LlmModel>) {
  using R = LlmModel;
  return model_record<R>(
      "LlmModel", std::tuple_cat(shared_model_fields<R>(), shared_layer_fields<R>(),
                                 std::make_tuple(codec::defaulted("attention_layout", &R::attention_layout)),
                                 shared_settings_fields<R>()));
}

constexpr auto qel_record(codec::tag<HfModelEntry>) {
  using R = HfModelEntry;
  return model_record<R>("HfModelEntry",
                         std::tuple_cat(shared_model_fields<R>(),
                                        std::make_tuple(codec::defaulted("hf_downloads", &R::hf_downloads),
                                                        codec::defaulted("hf_likes", &R::hf_likes)),
                                        shared_layer_fields<R>(), shared_settings_fields<R>()));
}

constexpr auto qel_record(codec::tag<CacheEnvelope>) {
  using namespace codec;
  return record<CacheEnvelope>("CacheEnvelope", required("version", &CacheEnvelope::version),
                               required("models", &CacheEnvelope::models));
}

}  // namespace qel::sizora::models
