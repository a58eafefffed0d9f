// Shared models (table `model`): a display name, the kinds of model, how a client obtains it (one
// ModelDownloadEntry, stored in its named-field JSON form, never as the protocol's compact bytes),
// where it runs, its safety level and free-form extra settings (one JSON value, stored structured).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "qel-objects/src/model.h"
#include "qel_dashboard_server/objects/record_value.h"
#include "qel_dashboard_server/objects/variant_object.h"
#include "qel_dashboard_server/routes/route_values.h"

namespace qel::dashboard_server::records {

using ModelLocation = routes::ModelLocation;
using ModelSafetyLevel = routes::ModelSafetyLevel;
using qel_objects::model::ModelDownloadEntry;
using qel_objects::model::ModelType;

template <>
struct VariantNames<ModelLocation> {
  static constexpr std::string_view kTypeName = "ModelLocation";
  static constexpr std::array<std::string_view, 3> kNames = {"Local", "PrivateServer", "Cloud"};
};
template <>
struct VariantNames<ModelSafetyLevel> {
  static constexpr std::string_view kTypeName = "ModelSafetyLevel";
  static constexpr std::array<std::string_view, 3> kNames = {"High", "Medium", "Low"};
};
template <>
struct VariantNames<ModelType> {
  static constexpr std::string_view kTypeName = "ModelType";
  static constexpr std::array<std::string_view, 5> kNames = {"ChatLlm", "Text2Video", "Text2Image", "TextEmbedding",
                                                              "Other"};
};

// The entry in its JSON form ({"normalHttp": {...}}); a failure is the JSON reader's text.
template <>
struct Codec<ModelDownloadEntry> {
  static std::string expected() { return "object"; }
  static std::string element() { return expected(); }
  static Result<ModelDownloadEntry> read(Value&& v);
  // Entries read from requests or records always have a writable form; should one not, it is
  // written as null, which no reader takes back.
  static Value write(const ModelDownloadEntry& entry);
};

// Any JSON value. Reading never fails (none becomes null); writing turns unsigned integers above
// the largest signed one into floats.
template <>
struct Codec<nlohmann::json> {
  static std::string expected() { return "any"; }
  static std::string element() { return expected(); }
  static Result<nlohmann::json> read(Value&& v) { return docdb::to_json(v); }
  static Value write(const nlohmann::json& j);
};

struct Model {
  std::optional<RecordId> id{};
  std::string name;
  std::vector<ModelType> model_type{};
  ModelDownloadEntry entry;
  ModelLocation location = ModelLocation::Local;
  ModelSafetyLevel safety_level = ModelSafetyLevel::High;
  nlohmann::json extra_settings{};

  static constexpr std::string_view kTypeName = "Model";
  static auto fields() {
    return std::tuple{field("id", &Model::id),
                      field("name", &Model::name),
                      field("model_type", &Model::model_type),
                      field("entry", &Model::entry),
                      field("location", &Model::location),
                      field("safety_level", &Model::safety_level),
                      field("extra_settings", &Model::extra_settings)};
  }
  bool operator==(const Model&) const = default;
};

}  // namespace qel::dashboard_server::records
