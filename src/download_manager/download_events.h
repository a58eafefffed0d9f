// The types of download sessions as the interface sees them: what a session fetches and where it
// was started, what is needed to create or resume one, and the snapshot of one session that the
// download_state_changed event carries.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/codec.h"
#include "platform/shell/call.h"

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

// Queued, running and paused sessions are unfinished; the other three end a session (a failed
// one can be taken up again under its id).
enum class DownloadStatus { Queued, Running, Paused, Completed, Cancelled, Failed };

constexpr auto qel_enum(codec::tag<DownloadStatus>) {
  return codec::enumeration<DownloadStatus>("queued", "running", "paused", "completed", "cancelled", "failed");
}

bool is_active(DownloadStatus status);

// The latest snapshot of one tracked download, as download_state_changed carries it. Made only by
// create(), so that the three flags always follow the status.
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

  // Id and status as given, the descriptor's kind, names and model id, the flags from the status.
  static DownloadStateEvent create(std::string download_id, const DownloadDescriptor& descriptor,
                                   DownloadStatus status, std::optional<uint8_t> progress_pct,
                                   std::optional<std::string> error_message);
  bool operator==(const DownloadStateEvent&) const = default;
};

// Written with all eleven keys, absent values as null; never read.
constexpr auto qel_record(codec::tag<DownloadStateEvent>) {
  using namespace codec;
  using E = DownloadStateEvent;
  return record<E>("DownloadStateEvent", required("downloadId", &E::download_id), required("kind", &E::kind),
                   required("status", &E::status), optional("progressPct", &E::progress_pct),
                   required("displayName", &E::display_name), optional("filename", &E::filename),
                   optional("modelId", &E::model_id), required("canPause", &E::can_pause),
                   required("canResume", &E::can_resume), required("canCancel", &E::can_cancel),
                   optional("errorMessage", &E::error_message));
}

inline constexpr std::string_view kDownloadStateChanged = "download_state_changed";

// Where the snapshots of changed sessions go. Failures to deliver are ignored.
using StateEmitter = std::function<void(const DownloadStateEvent&)>;

// Emits download_state_changed through the application (the snapshot as its written record);
// nothing without an application.
StateEmitter state_emitter(const shell::AppHandle& app);

}  // namespace qel::download_events
