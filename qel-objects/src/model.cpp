/*
 * Converts entries and model types to and from JSON values, and renders entries as log text. The
 * field rules live in the codec declarations of the header; the functions here add checks around
 * them. Writing an entry passes paths_ok first and then the codec, and the database functions for
 * entries use that same JSON form. Model types have two sets of names, the database keys below and
 * the codec's display names, both indexed by enumerator value.
 */
#include "qel-objects/src/model.h"

#include <array>

#include <fmt/format.h>

#include "common/unicode.h"

namespace qel_objects::model {
namespace {

using qel::codec::Codec;

// Indexed by ModelType's value in both directions, so the order must match the enumerators:
// position 2 is Text2Image.
constexpr std::array<std::string_view, 5> kDatabaseKeys = {"ChatLlm", "Text2Video", "Text2Image", "TextEmbedding",
                                                           "Other"};

bool path_ok(const std::filesystem::path& p) { return qel::unicode::is_valid_utf8(p.native()); }

// Only LocalFile has std::filesystem::path fields, and an absent second path passes.
bool paths_ok(const ModelDownloadEntry& entry) {
  if (const auto* local = std::get_if<LocalFile>(&entry))
    return path_ok(local->path) && (!local->mmproj_path || path_ok(*local->mmproj_path));
  return true;
}

// A variant's content must be an object; its fields are then read by the variant's record rules.
template <class A>
qel::Result<A> variant_from_content(const Value& content) {
  // Tested first so that the error names a struct variant as what was expected.
  if (!content.is_object())
    return qel::Err(qel::codec::invalid_type_text(qel::json::describe(content), "struct variant"));
  return qel::codec::from_value<A>(content);
}

std::string quote_text(std::string_view s) {
  std::string out;
  qel::json::append_quoted(out, s);
  return out;
}
std::string quoted_opt(const std::optional<std::string>& s) {
  return s ? "Some(" + quote_text(*s) + ")" : std::string("None");
}
// Converted to valid UTF-8 first, so an entry that to_json_text refuses can still be logged.
std::string quoted_path(const std::filesystem::path& p) { return quote_text(qel::unicode::to_valid_utf8(p.native())); }

}  // namespace

qel::Result<std::string> to_json_text(const ModelDownloadEntry& entry) {
  if (!paths_ok(entry)) return qel::Err(std::string(kInvalidPathText));
  return qel::codec::to_text(entry);
}

qel::Result<Value> to_json_value(const ModelDownloadEntry& entry) {
  if (!paths_ok(entry)) return qel::Err(std::string(kInvalidPathText));
  return qel::codec::to_value(entry);
}

qel::Result<NormalHttp> normal_http_entry_from_value(const Value& content) {
  return variant_from_content<NormalHttp>(content);
}
qel::Result<DashboardArtifact> dashboard_artifact_entry_from_value(const Value& content) {
  return variant_from_content<DashboardArtifact>(content);
}
qel::Result<LocalFile> local_file_entry_from_value(const Value& content) {
  return variant_from_content<LocalFile>(content);
}
qel::Result<OpenAICompatibleAPI> openai_compatible_api_entry_from_value(const Value& content) {
  return variant_from_content<OpenAICompatibleAPI>(content);
}

qel::Result<Value> model_download_entry_into_value(const ModelDownloadEntry& entry) { return to_json_value(entry); }

qel::Result<ModelDownloadEntry> model_download_entry_from_value(const Value& stored) {
  return qel::codec::from_value<ModelDownloadEntry>(stored);
}

// There is no bounds check: type must be one of the five enumerators.
std::string_view model_type_database_key(ModelType type) { return kDatabaseKeys[static_cast<size_t>(type)]; }

Value model_type_into_value(ModelType type) {
  Value o = Value::object();
  o[std::string(model_type_database_key(type))] = Value::object();
  return o;
}

qel::Result<ModelType> model_type_from_value(const Value& stored) {
  if (stored.is_object()) {
    // The table order decides, not the object's: {"Other":{},"ChatLlm":{}} gives ChatLlm. The
    // value under the key is not looked at.
    for (size_t i = 0; i < kDatabaseKeys.size(); ++i)
      if (stored.contains(kDatabaseKeys[i])) return static_cast<ModelType>(i);
  }
  return qel::Err(std::string(kModelTypeNoMatch));
}

std::string_view to_string(ModelType type) { return Codec<ModelType>::name(type); }

// The comparison is exact and case-sensitive: "chatLlm" matches, the database key "ChatLlm" does
// not.
std::optional<ModelType> model_type_from_display(std::string_view text) {
  const auto& names = Codec<ModelType>::decl.names;
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return static_cast<ModelType>(i);
  return std::nullopt;
}

// std::visit needs an overload for each alternative, so a new variant does not compile until its
// log form is written here. Doubled braces in the format strings print as single ones.
std::string debug_text(const ModelDownloadEntry& entry) {
  struct Visitor {
    std::string operator()(const NormalHttp& e) const {
      return fmt::format("NormalHttp {{ url: {}, output_file: {}, auto_download: {}, mmproj_path: {} }}",
                         quote_text(e.url.as_str()), quote_text(e.output_file), e.auto_download, quoted_opt(e.mmproj_path));
    }
    std::string operator()(const DashboardArtifact& e) const {
      return fmt::format(
          "DashboardArtifact {{ artifact_id: {}, output_file: {}, auto_download: {}, mmproj_artifact_id: {}, "
          "mmproj_output_file: {} }}",
          quote_text(e.artifact_id), quote_text(e.output_file), e.auto_download, quoted_opt(e.mmproj_artifact_id),
          quoted_opt(e.mmproj_output_file));
    }
    std::string operator()(const LocalFile& e) const {
      return fmt::format("LocalFile {{ path: {}, mmproj_path: {} }}", quoted_path(e.path),
                         e.mmproj_path ? "Some(" + quoted_path(*e.mmproj_path) + ")" : std::string("None"));
    }
    // The api_key field is not read here. kApiKeyMask already includes its quotes, so it skips
    // quote_text.
    std::string operator()(const OpenAICompatibleAPI& e) const {
      return fmt::format("OpenAICompatibleAPI {{ api_key: {}, model: {}, base_url: {} }}", kApiKeyMask,
                         quote_text(e.model), quote_text(e.base_url.as_str()));
    }
  };
  return std::visit(Visitor{}, entry);
}

}  // namespace qel_objects::model
