/*
 * Produces the model list by joining a compressed catalogue built into the program with an
 * optional cache file of the user. The built-in text is inflated once, parsed into entries and
 * converted to LlmModel, with capabilities and attention layout inferred from the converted
 * fields. The two sources fail differently: a defect in the built-in data throws CatalogueDefect,
 * while an unusable cache counts as empty. load_catalogue puts the built-in models first and
 * appends cached ones whose name key is new.
 */
#include "sizora-core/src/models/catalogue.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "common/environment.h"
#include "common/files.h"
#include "common/unicode.h"
#include "sizora-core/src/models/embedded_catalogue.h"
#include "sizora-core/src/models/sizing.h"

namespace qel::sizora::models {

namespace fs = std::filesystem;

namespace {

// Inflates a raw deflate stream (no zlib or gzip framing) that must end exactly at its last byte.
Result<std::string> inflate_raw(std::span<const unsigned char> packed, size_t expected_size) {
  z_stream z{};
  // Negative window bits tell zlib to expect no header or checksum; 15 allows the full 32 KB
  // window.
  if (inflateInit2(&z, -15) != Z_OK) return Err("inflate could not start");
  std::string out(expected_size, '\0');
  z.next_in = const_cast<Bytef*>(packed.data());
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // One call is enough, because the output buffer already has the full expected size.
  int rc = inflate(&z, Z_FINISH);
  size_t produced = z.total_out;
  bool whole_input = z.avail_in == 0;
  inflateEnd(&z);
  // The three tests catch different damage: a stream that does not end, bytes left over after its
  // end, and a text shorter than the recorded size.
  if (rc != Z_STREAM_END || !whole_input || produced != expected_size)
    return Err("the stored stream is damaged (inflate status " + std::to_string(rc) + ")");
  return out;
}

// The largest cache file read; the cache lists a few thousand models.
constexpr std::uint64_t kMaxCacheFileBytes = 64ull << 20;

// The file's bytes, or none on any read error (a folder, a FIFO or a device in its place
// included), read by common/files.
std::optional<std::string> read_whole_file(const fs::path& path) {
  auto bytes = qel::files::read_regular_file_failure(path, kMaxCacheFileBytes);
  if (!bytes.ok()) return std::nullopt;
  return std::move(bytes).value();
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool has(const std::vector<Capability>& list, Capability c) {
  return std::find(list.begin(), list.end(), c) != list.end();
}

}  // namespace

namespace {

// Moves every field of `from` named in `from_fields` into the field of `to` at the same place of
// `to_fields`.
template <class To, class From, class ToFields, class FromFields>
void move_fields(To& to, const ToFields& to_fields, From& from, const FromFields& from_fields) {
  // Fields are paired by position, so both lists must name them in the same order. The build
  // checks that the lengths agree.
  static_assert(std::tuple_size_v<ToFields> == std::tuple_size_v<FromFields>);
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((to.*(std::get<I>(to_fields).member) = std::move(from.*(std::get<I>(from_fields).member))), ...);
  }(std::make_index_sequence<std::tuple_size_v<ToFields>>{});
}

}  // namespace

LlmModel LlmModel::from_hf_entry(HfModelEntry e) {
  LlmModel m;
  move_fields(m, shared_model_fields<LlmModel>(), e, shared_model_fields<HfModelEntry>());
  move_fields(m, shared_layer_fields<LlmModel>(), e, shared_layer_fields<HfModelEntry>());
  move_fields(m, shared_settings_fields<LlmModel>(), e, shared_settings_fields<HfModelEntry>());
  // Runs after the moves, since it reads the name, use case and listed capabilities from m; by
  // then e has given its fields away.
  m.capabilities = infer_capabilities(m);
  m.attention_layout = infer_attention_layout(m.name);
  return m;
}

std::vector<Capability> infer_capabilities(const LlmModel& model) {
  std::string n = unicode::to_lower(model.name);
  std::string u = unicode::to_lower(model.use_case);
  // Starts from the capabilities the entry already lists and adds to them; nothing is taken away.
  std::vector<Capability> caps = model.capabilities;
  // The hyphens around "vl" keep those two letters from matching inside another word.
  // "Qwen/Qwen2.5-VL-7B-Instruct" qualifies through "-vl-", and through "qwen2.5" for tool use
  // below.
  bool vision = contains(n, "vision") || contains(n, "-vl-") || n.ends_with("-vl") || contains(n, "llava") ||
                contains(n, "pixtral") || contains(u, "vision") || contains(u, "multimodal");
  // Some families count only in their tuned form: "google/gemma-3-27b-it" passes, while
  // "google/gemma-3-27b" does not unless its use case mentions tools.
  bool tools = contains(n, "qwen3") || contains(n, "qwen2.5") || contains(n, "command-r") ||
               (contains(n, "llama-3") && contains(n, "instruct")) ||
               (contains(n, "mistral") && contains(n, "instruct")) || contains(n, "hermes") ||
               (contains(n, "gemma-3") && n.ends_with("-it")) || (contains(n, "gemma-4") && n.ends_with("-it")) ||
               contains(u, "tool") || contains(u, "function call");
  if (vision && !has(caps, Capability::Vision)) caps.push_back(Capability::Vision);
  if (tools && !has(caps, Capability::ToolUse)) caps.push_back(Capability::ToolUse);
  return caps;
}

// Drops everything up to the last slash, so copies of a model under different publishers share a
// key: "meta-llama/Llama-3.1-8B" becomes "llama318b". Removing single bytes cannot split a UTF-8
// character, as these three are ASCII.
std::string catalogue_name_key(std::string_view name) {
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string key = unicode::to_lower(name);
  std::erase_if(key, [](char c) { return c == '-' || c == '.' || c == '_'; });
  return key;
}

const std::string& embedded_catalogue_text() {
  static std::once_flag once;
  static std::string text;
  // Concurrent first callers wait for one inflation. If it throws, the flag stays unset and the
  // next call tries again. The returned reference stays valid because the string is static.
  std::call_once(once, [] {
    auto inflated = inflate_raw(embedded_catalogue_deflate(), embedded_catalogue_text_size());
    if (!inflated) throw CatalogueDefect("Failed to inflate embedded hf_models.json: " + inflated.error().message);
    text = std::move(*inflated);
  });
  return text;
}

Result<std::vector<LlmModel>> parse_embedded_catalogue(std::string_view text) {
  auto entries = codec::from_text<std::vector<HfModelEntry>>(text);
  // A parse error rejects the whole catalogue; no partial list is returned.
  if (!entries) return Err(std::string(kEmbeddedParseFailure) + ": " + entries.error().message);
  std::vector<LlmModel> models;
  models.reserve(entries->size());
  for (auto& e : *entries) models.push_back(LlmModel::from_hf_entry(std::move(e)));
  return models;
}

std::vector<LlmModel> load_embedded_models() {
  // The inflated text is kept between calls but the parse is not, so each call builds a fresh list
  // that the caller owns.
  auto models = parse_embedded_catalogue(embedded_catalogue_text());
  if (!models) throw CatalogueDefect(models.error().message);
  return std::move(*models);
}

Result<std::vector<LlmModel>> parse_cache_file(std::string_view text) {
  if (!unicode::is_valid_utf8(text)) return Err("the cache file is not UTF-8");
  QEL_TRY(auto envelope, codec::from_text<CacheEnvelope>(text));
  // The version must be equal, so an older and a newer layout are both refused rather than read in
  // part.
  if (envelope.version != kCacheVersion)
    return Err("cache layout version " + std::to_string(envelope.version) + " is not " + std::to_string(kCacheVersion));
  return std::move(envelope.models);
}

std::optional<fs::path> cache_dir() {
  // APPDATA comes first, and when it is set but not UTF-8 the search ends without trying the
  // folders below.
  if (auto appdata = qel::env::text_from_env("APPDATA")) {
    if (!unicode::is_valid_utf8(*appdata)) return std::nullopt;
    return fs::path(*appdata) / "sizora";
  }
  // A relative XDG_CONFIG_HOME is skipped and HOME is tried next.
  if (auto xdg = qel::env::text_from_env("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute()) return fs::path(*xdg) / "sizora";
  if (auto home = qel::env::text_from_env("HOME")) return fs::path(*home) / ".config" / "sizora";
  return std::nullopt;
}

// Each failure here, from no folder to a wrong version, gives an empty list, so the built-in
// catalogue still loads.
std::vector<LlmModel> load_cached_models() {
  auto dir = cache_dir();
  if (!dir) return {};
  fs::path file = *dir / kCacheFileName;
  std::error_code ec;
  (void)fs::status(file, ec);
  if (ec) return {};
  auto text = read_whole_file(file);
  if (!text) return {};
  auto models = parse_cache_file(*text);
  if (!models) return {};
  return std::move(*models);
}

std::vector<LlmModel> load_catalogue() {
  std::vector<LlmModel> models = load_embedded_models();
  std::unordered_set<std::string> keys;
  keys.reserve(models.size());
  // The set holds the built-in names alone. A cached model whose key is among them is left out, so
  // the built-in record wins even if the cached one spells the name differently.
  for (const auto& m : models) keys.insert(catalogue_name_key(m.name));
  for (auto& cached : load_cached_models())
    if (!keys.contains(catalogue_name_key(cached.name))) models.push_back(std::move(cached));
  return models;
}

}  // namespace qel::sizora::models
