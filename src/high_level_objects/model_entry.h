// How a model is obtained (ModelDownloadEntry) and what kind of model it is (ModelType), as far as
// the model view needs them: the JSON form and the decoding of the compact binary form that the
// dashboard protocol carries in `ModelObject.entry`.
//
// These belong to the shared model objects; this header holds them until that library is in the
// tree, and the view refers to them only through the names declared here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/codec.h"
#include "common/result.h"

namespace qel::high_level_objects {

// An absolute URL kept as its normalised (WHATWG) text.
struct UrlText {
  std::string text;
  bool operator==(const UrlText&) const = default;
};

struct NormalHttp {
  UrlText url;
  std::string output_file;
  bool auto_download = false;
  std::optional<std::string> mmproj_path;
  bool operator==(const NormalHttp&) const = default;
};
struct DashboardArtifact {
  std::string artifact_id;
  std::string output_file;
  bool auto_download = false;
  std::optional<std::string> mmproj_artifact_id;
  std::optional<std::string> mmproj_output_file;
  bool operator==(const DashboardArtifact&) const = default;
};
struct LocalFile {
  std::filesystem::path path;
  std::optional<std::filesystem::path> mmproj_path;
  bool operator==(const LocalFile&) const = default;
};
struct OpenAICompatibleAPI {
  std::string api_key;
  std::string model;
  UrlText base_url;
  bool operator==(const OpenAICompatibleAPI&) const = default;
};
using ModelDownloadEntry = std::variant<NormalHttp, DashboardArtifact, LocalFile, OpenAICompatibleAPI>;

enum class ModelType { ChatLlm, Text2Video, Text2Image, TextEmbedding, Other };

// The kind named by its display text ("chatLlm", ...), compared exactly.
Result<ModelType> model_type_from_name(std::string_view name);

// Decodes the compact binary form; the error text is the compact form's own message
// ("Hit the end of buffer, expected more data", ...).
Result<ModelDownloadEntry> deserialize_compact(std::string_view bytes);

}  // namespace qel::high_level_objects

template <>
struct qel::codec::Codec<qel::high_level_objects::UrlText> {
  using value_type = qel::high_level_objects::UrlText;
  static std::string expected() { return "a string representing an URL"; }
  static Status read(json::Reader& r, value_type& out);
  static void write(json::TextWriter& w, const value_type& v) { w.string(v.text); }
  static json::Value to_value(const value_type& v) { return json::Value(v.text); }
};

namespace qel::high_level_objects {

constexpr auto qel_record(codec::tag<NormalHttp>) {
  using namespace qel::codec;
  using E = NormalHttp;
  return record<E>("NormalHttp", required("url", &E::url), required("outputFile", &E::output_file),
                   required("autoDownload", &E::auto_download), optional("mmprojPath", &E::mmproj_path));
}
constexpr auto qel_record(codec::tag<DashboardArtifact>) {
  using namespace qel::codec;
  using E = DashboardArtifact;
  return record<E>("DashboardArtifact", required("artifactId", &E::artifact_id),
                   required("outputFile", &E::output_file), required("autoDownload", &E::auto_download),
                   optional("mmprojArtifactId", &E::mmproj_artifact_id),
                   optional("mmprojOutputFile", &E::mmproj_output_file));
}
constexpr auto qel_record(codec::tag<LocalFile>) {
  using namespace qel::codec;
  return record<LocalFile>("LocalFile", required("path", &LocalFile::path),
                           optional("mmprojPath", &LocalFile::mmproj_path));
}
constexpr auto qel_record(codec::tag<OpenAICompatibleAPI>) {
  using namespace qel::codec;
  using E = OpenAICompatibleAPI;
  return record<E>("OpenAICompatibleAPI", required("apiKey", &E::api_key), required("model", &E::model),
                   required("baseUrl", &E::base_url));
}
constexpr auto qel_union(codec::tag<ModelDownloadEntry>) {
  return codec::externally_tagged<ModelDownloadEntry>("ModelDownloadEntry", "normalHttp", "dashboardArtifact",
                                                      "localFile", "openAICompatibleAPI");
}
constexpr auto qel_enum(codec::tag<ModelType>) {
  return codec::enumeration<ModelType>("chatLlm", "text2Video", "text2Image", "textEmbedding", "other");
}

}  // namespace qel::high_level_objects
