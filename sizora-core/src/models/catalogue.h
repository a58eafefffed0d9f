// The model catalogue: the 143 built-in records, always used whole, followed by the records of an
// optional cache file whose name keys the built-in list does not hold yet. Every call builds the
// list anew; the only state kept is the inflated built-in text, made once per process.
//
// The cache file is `hf_models_cache.json` in `cache_dir()`. It is only read: a missing, unreadable
// or malformed file, or one of another layout version, adds nothing, silently. The built-in text
// is fixed at build time; a defect in it is a defect of the build and stops the load by throwing
// `CatalogueDefect` (a blocking task that meets it ends as a panicked task).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sizora-core/src/models/records.h"

namespace qel::sizora::models {

inline constexpr uint32_t kCacheVersion = 2;
inline constexpr std::string_view kCacheFileName = "hf_models_cache.json";
inline constexpr std::string_view kEmbeddedParseFailure = "Failed to parse embedded hf_models.json";

class CatalogueDefect : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The built-in records followed by the cache records with new name keys, in file order.
std::vector<LlmModel> load_catalogue();

// The 143 built-in records, converted with LlmModel::from_hf_entry, in the order of the text.
// Throws CatalogueDefect when the built-in text does not inflate or parse.
std::vector<LlmModel> load_embedded_models();

// The cache file's records as stored, or nothing on any problem.
std::vector<LlmModel> load_cached_models();

// The folder of the cache file: `APPDATA` joined with "sizora" when that variable is set (none
// when it is not valid UTF-8); otherwise the XDG configuration folder ($XDG_CONFIG_HOME when it is
// an absolute path, else $HOME/.config) joined with "sizora"; none when neither can be found.
std::optional<std::filesystem::path> cache_dir();

// The key under which two names denote the same model: the part after the last "/", fully
// lower-cased, without "-", "." and "_" ("Qwen/Qwen2.5-7B-Instruct" gives "qwen257binstruct").
std::string catalogue_name_key(std::string_view name);

// The stored capabilities followed by those the name and use case imply ("vision", "tool_use"),
// each appended only when missing.
std::vector<Capability> infer_capabilities(const LlmModel& model);

// The inflated built-in text, made on first use and kept for the life of the process.
const std::string& embedded_catalogue_text();

// Reads a built-in catalogue text (a JSON array of HfModelEntry records, only white space after
// it) and converts every record. The error reads "Failed to parse embedded hf_models.json: "
// followed by the reader's message.
Result<std::vector<LlmModel>> parse_embedded_catalogue(std::string_view text);

// Reads a cache file text: a CacheEnvelope of version 2. Any problem is an error.
Result<std::vector<LlmModel>> parse_cache_file(std::string_view text);

}  // namespace qel::sizora::models
