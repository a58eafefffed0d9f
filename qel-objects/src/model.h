// How a model is obtained (ModelDownloadEntry) and what kind of model it is (ModelType), shared
// by the application, the dashboard protocol and the dashboard server.
//
// JSON form of an entry: an object with one key, the variant's name, holding the variant's fields
// ({"localFile":{"path":"a.gguf","mmprojPath":null}}). The compact binary form is in compact.h.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/codec.h"
#include "common/result.h"
#include "common/url.h"
#include "qel-objects/src/url_codec.h"

namespace qel_objects::model {

using qel::json::Value;

// A model file downloaded over HTTP.
struct NormalHttp {
  qel::url::Url url;
  std::string output_file;
  bool auto_download = false;
  std::optional<std::string> mmproj_path{};
  bool operator==(const NormalHttp&) const = default;
};

// A model file stored as an artifact on a dashboard.
struct DashboardArtifact {
  std::string artifact_id;
  std::string output_file;
  bool auto_download = false;
  std::optional<std::string> mmproj_artifact_id{};
  std::optional<std::string> mmproj_output_file{};
  bool operator==(const DashboardArtifact&) const = default;
};

// A model file already on the user's machine.
struct LocalFile {
  std::filesystem::path path;
  std::optional<std::filesystem::path> mmproj_path;
  bool operator==(const LocalFile&) const = default;
};

// A model served by an OpenAI-compatible model server.
struct OpenAICompatibleAPI {
  std::string api_key;
  std::string model;
  qel::url::Url base_url;
  bool operator==(const OpenAICompatibleAPI&) const = default;
};

// Variant indexes 0..3 in this order; the compact form and every list of names depend on it.
using ModelDownloadEntry = std::variant<NormalHttp, DashboardArtifact, LocalFile, OpenAICompatibleAPI>;

constexpr auto qel_record(qel::codec::tag<NormalHttp>) {
  using namespace qel::codec;
  return record<NormalHttp>("NormalHttp", required("url", &NormalHttp::url),
                            required("outputFile", &NormalHttp::output_file),
                            required("autoDownload", &NormalHttp::auto_download),
                            optional("mmprojPath", &NormalHttp::mmproj_path));
}
constexpr auto qel_record(qel::codec::tag<DashboardArtifact>) {
  using namespace qel::codec;
  return record<DashboardArtifact>("DashboardArtifact", required("artifactId", &DashboardArtifact::artifact_id),
                                   required("outputFile", &DashboardArtifact::output_file),
                                   required("autoDownload", &DashboardArtifact::auto_download),
                                   optional("mmprojArtifactId", &DashboardArtifact::mmproj_artifact_id),
                                   optional("mmprojOutputFile", &DashboardArtifact::mmproj_output_file));
}
constexpr auto qel_record(qel::codec::tag<LocalFile>) {
  using namespace qel::codec;
  return record<LocalFile>("LocalFile", required("path", &LocalFile::path),
                           optional("mmprojPath", &LocalFile::mmproj_path));
}
constexpr auto qel_record(qel::codec::tag<OpenAICompatibleAPI>) {
  using namespace qel::codec;
  return record<OpenAICompatibleAPI>("OpenAICompatibleAPI", required("apiKey", &OpenAICompatibleAPI::api_key),
                                     required("model", &OpenAICompatibleAPI::model),
                                     required("baseUrl", &OpenAICompatibleAPI::base_url));
}
constexpr auto qel_union(qel::codec::tag<ModelDownloadEntry>) {
  return qel::codec::externally_tagged<ModelDownloadEntry>("ModelDownloadEntry", "normalHttp", "dashboardArtifact",
                                                           "localFile", "openAICompatibleAPI");
}

enum class ModelType { ChatLlm, Text2Video, Text2Image, TextEmbedding, Other };

constexpr auto qel_enum(qel::codec::tag<ModelType>) {
  return qel::codec::enumeration<ModelType>("chatLlm", "text2Video", "text2Image", "textEmbedding", "other");
}

// ---- JSON form --------------------------------------------------------------------------------
// Reading: qel::codec::from_value<ModelDownloadEntry>(value) (borrowed or owned). Writing fails
// only for a local path that is not valid UTF-8 ("path contains invalid UTF-8 characters").
inline constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";
qel::Result<std::string> to_json_text(const ModelDownloadEntry& entry);
qel::Result<Value> to_json_value(const ModelDownloadEntry& entry);

// The content object of one variant, read by that variant's field rules.
qel::Result<NormalHttp> normal_http_entry_from_value(const Value& content);
qel::Result<DashboardArtifact> dashboard_artifact_entry_from_value(const Value& content);
qel::Result<LocalFile> local_file_entry_from_value(const Value& content);
qel::Result<OpenAICompatibleAPI> openai_compatible_api_entry_from_value(const Value& content);

// ---- Dashboard database form ------------------------------------------------------------------
// The database layer converts these JSON values to and from its own values key for key.
qel::Result<Value> model_download_entry_into_value(const ModelDownloadEntry& entry);
qel::Result<ModelDownloadEntry> model_download_entry_from_value(const Value& stored);
// {"ChatLlm":{}} ... {"Other":{}}.
Value model_type_into_value(ModelType type);
// The first of ChatLlm, Text2Video, Text2Image, TextEmbedding, Other present in an object decides.
inline constexpr std::string_view kModelTypeNoMatch = "Failed to decode ModelType, no variants matched";
qel::Result<ModelType> model_type_from_value(const Value& stored);
// The database key of a model type: its declared name ("ChatLlm").
std::string_view model_type_database_key(ModelType type);

// ---- Type bindings ----------------------------------------------------------------------------
// Documentation texts of the two types in the interface's bindings (module path qel_objects::model).
inline constexpr std::string_view kModelDownloadEntryDocumentation =
    " Describes one step in a model download recipe.\n\n"
    " The variants cover the supported ways Qel Tarvel can fetch or define a\n"
    " model source for a workspace.";
inline constexpr std::string_view kModelTypeDocumentation =
    " High-level model category used throughout the UI and dashboard APIs.";

// ---- Texts ------------------------------------------------------------------------------------
// The display text, also carried by the dashboard protocol: "chatLlm", "text2Video", ...
std::string_view to_string(ModelType type);
// The model type whose display text is exactly `text`; none for any other text.
std::optional<ModelType> model_type_from_display(std::string_view text);
// The log form: variant name and fields; the API key is masked.
std::string debug_text(const ModelDownloadEntry& entry);
inline constexpr std::string_view kApiKeyMask = "\"<redacted>\"";

}  // namespace qel_objects::model
