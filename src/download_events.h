// What is needed to create or resume a download session.
#pragma once

#include <optional>
#include <string>

#include "common/codec.h"

namespace qel::download_events {

enum class DownloadKind { Model, OcrAsset, EmbeddingModel, Generic };
enum class DownloadSource { ModelSelection, OcrAssetBootstrap, VectorEmbeddingBootstrap, Generic };

// The names stand in the order of the enumerators, so Model pairs with "model" and OcrAsset with
// "ocrAsset". Adding or moving an enumerator needs the same change here.
constexpr auto qel_enum(codec::tag<DownloadKind>) {
  return codec::enumeration<DownloadKind>("model", "ocrAsset", "embeddingModel", "generic");
}
constexpr auto qel_enum(codec::tag<DownloadSource>) {
  return codec::enumeration<DownloadSource>("modelSelection", "ocrAssetBootstrap", "vectorEmbeddingBootstrap",
                                            "generic");
}

// A default-built descriptor is Generic in both kind and source, with an empty display name and no
// file name or model id; equality compares all five fields.
struct DownloadDescriptor {
  DownloadKind kind = DownloadKind::Generic;
  std::string display_name;
  std::optional<std::string> filename;
  std::optional<std::string> model_id;
  DownloadSource source = DownloadSource::Generic;
  bool operator==(const DownloadDescriptor&) const = default;
};

// Only the two std::optional members are registered as optional; the other three keys are
// required.
constexpr auto qel_record(codec::tag<DownloadDescriptor>) {
  using namespace codec;
  using D = DownloadDescriptor;
  return record<D>("DownloadDescriptor", required("kind", &D::kind), required("displayName", &D::display_name),
                   optional("filename", &D::filename), optional("modelId", &D::model_id),
                   required("source", &D::source));
}

}  // namespace qel::download_events
