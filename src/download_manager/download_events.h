// The types of download sessions as the interface sees them: what a session fetches and where it
// was started, what is needed to create or resume one, and the snapshot of one session that the
// download_state_changed event carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/codec.h"

namespace qel::download_events {

enum class DownloadKind { Model, OcrAsset, EmbeddingModel, Generic };
enum class DownloadSource { ModelSelection, OcrAssetBootstrap, VectorEmbeddingBootstrap, Generic };

constexpr auto qel_enum(codec::tag<DownloadKind>) {
  return codec::enumeration<DownloadKind>("model", "ocrAsset", "embeddingModel", "generic");
}
constexpr auto qel_enum(codec::tag<DownloadSource>) {
  return codec::enumeration<DownloadSource>("modelSelection", "ocrAssetBootstrap", "vectorEmbeddingBootstrap",
                                            "generic");
}

struct DownloadDescriptor {
  DownloadKind kind = DownloadKind::Generic;
  std::string display_name;
  std::optional<std::string> filename;
  std::optional<std::string> model_id;
  DownloadSource source = DownloadSource::Generic;
  bool operator==(const DownloadDescriptor&) const = default;
};

constexpr auto qel_record(codec::tag<DownloadDescriptor>) {
  using namespace codec;
  using D = DownloadDescriptor;
  return record<D>("DownloadDescriptor", required("kind", &D::kind), required("displayName", &D::display_name),
                   optional("filename", &D::filename), optional("modelId", &D::model_id),
                   required("source", &D::source));
}

enum class DownloadStatus { Queued, Running, Paused, Completed, Cancelled, Failed };

// The latest snapshot of one tracked download, as download_state_changed carries it.
struct DownloadStateEvent {
  std::string download_id;
  DownloadKind kind = DownloadKind::Generic;
  DownloadStatus status = DownloadStatus::Queued;
  std::optional<uint8_t> progress_pct;
  std::string display_name;
  std::optional<std::string> filename;
  std::optional<std::string> model_id;
  bool can_pause = false;
  bool can_resume = false;
  bool can_cancel = false;
  std::optional<std::string> error_message;
};

}  // namespace qel::download_events
