// The dedicated OCR model (GLM-OCR): its two files in the models folder, the test whether the
// local copies are complete (a HEAD request per file against the model hub), one tracked
// download session (kind ocrAsset) when they are not, and the one dedicated backend that is
// loaded on first use and reused by every later OCR call. The backend is not one of the chat
// model engine's backends; it is announced only as the internal model registry's "glm-ocr".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/url.h"
#include "platform/runtime/wait.h"
#include "platform/shell/call.h"
#include "qel-objects/src/model.h"
#include "src/download_manager/download_services.h"
#include "src/model_engine/models/rig/launch.h"
#include "src/model_engine/models/rig/rig.h"

namespace qel::document_ocr {

inline constexpr std::string_view OCR_MODEL_FILE_NAME = "GLM-OCR.Q4_K_M.gguf";
inline constexpr std::string_view OCR_MMPROJ_FILE_NAME = "GLM-OCR.mmproj-Q8_0.gguf";
inline constexpr std::string_view OCR_REPOSITORY = "GLM-OCR-GGUF";
inline constexpr std::string_view OCR_MODEL_ID = "glm-ocr";
inline constexpr std::string_view OCR_MODEL_DISPLAY_NAME = "GLM-OCR";
// The environment variable naming the hub account that owns the repository (else the build's
// QEL_OCR_MODEL_OWNER).
inline constexpr const char* kOcrModelOwnerVariable = "QEL_OCR_MODEL_OWNER";
// The environment variable with the HEAD request's time limit in whole seconds (default 15).
inline constexpr const char* kOcrHeadTimeoutVariable = "QEL_OCR_HEAD_TIMEOUT_SECS";

// {"tokenWindow": 32000, "allowThinking": false, "disableTools": true}
json::Value ocr_model_options();

// The owner account of the repository on the model hub.
std::string ocr_model_owner();
// "{hub}/{owner}/GLM-OCR-GGUF/resolve/main/{file}" for the two files.
std::string ocr_model_url();
std::string ocr_mmproj_url();

// How a fetch of the OCR model ended without its files, or which file is missing.
enum class DownloadError : uint8_t { DownloadCancelled = 0, DownloadPaused = 1, ModelNotFound = 2, MmprojNotFound = 3 };

// An OCR failure: its own message, the messages of the errors it was caused by (the direct cause
// first), and, for the download errors, the variant. Interrupted downloads carry the kind
// "download_interrupted" that ingestion recognises.
struct OcrError {
  std::string message;
  std::vector<std::string> causes;
  std::string kind;
  std::optional<DownloadError> download;

  OcrError() = default;
  explicit OcrError(std::string msg) : message(std::move(msg)) {}
  // `msg` caused by `cause` (whose own causes follow it).
  OcrError(std::string msg, const OcrError& cause);
  OcrError(std::string msg, const Error& cause);

  // "OCR asset download cancelled", ..., "Dedicated OCR model not found: {path}".
  static OcrError download_error(DownloadError variant, const std::filesystem::path& path = {});

  std::string chain() const;
  // The whole chain as one message ("failed to load DOCX …: OXML parsing error: …"): the reader of
  // a flat error learns why, not only what failed.
  Error to_error() const { return Error(chain(), kind); }
  bool operator==(const OcrError&) const = default;
};

template <class T>
using OcrResult = Result<T, OcrError>;

// (model path, projector path) inside `models_dir`, by the models folder's file-path rule.
OcrResult<std::pair<std::filesystem::path, std::filesystem::path>> ocr_asset_paths(const std::filesystem::path& models_dir);
// The download recipe: the model's entry, then the projector's (normalHttp, auto-download).
std::vector<qel_objects::model::ModelDownloadEntry> ocr_asset_download_entries();
// kind ocrAsset, source ocrAssetBootstrap, "OCR assets", file GLM-OCR.Q4_K_M.gguf.
download_events::DownloadDescriptor ocr_asset_descriptor();

// Whether `path` is a regular file whose size equals the hub's Content-Length for `address`
// (false without a request when it is not a regular file; false for a status outside 2xx or a
// missing or unreadable length); the HTTP client's error when the request cannot be sent, also
// when `ending` (the application's closing) ends it first.
Result<bool> local_asset_matches_remote(const std::filesystem::path& path, const std::string& address,
                                        rt::Duration timeout,
                                        std::optional<rt::CancellationToken> ending = std::nullopt);

struct OcrSettings {
  // How the dedicated backend's server is started (tests point the toolchain at a stand-in). It
  // takes a free port of its own, apart from the chat model's server.
  model_engine::models::rig::LaunchSettings launch{.free_port = true};
  rt::Duration head_timeout = std::chrono::seconds(15);
  // The tracked downloads of the asset session (none: the program's download subsystem).
  std::shared_ptr<download_manager::DownloadServices> downloads{};
  // The models folder (none: "model" in the application-data folder).
  std::optional<std::filesystem::path> models_dir{};
};

// The process-wide OCR state: the asset lock, the run lock and the dedicated backend.
class OcrModel {
 public:
  explicit OcrModel(OcrSettings settings = {});

  // Both files complete, or fetched in one tracked session (see the header comment). A failed
  // session keeps the call waiting until the user's retry, pause or cancel settles it.
  OcrResult<void> ensure_ocr_assets(const shell::AppHandle& app);
  // The loaded dedicated backend: the held one while it is loaded, else a new one loaded with
  // ocr_model_options() (registry "glm-ocr": "loading", then "loaded"; removed when loading fails).
  OcrResult<std::shared_ptr<model_engine::models::rig::Rig>> load_dedicated_ocr_model(
      const std::filesystem::path& model, const std::filesystem::path& mmproj);

  // The models folder of these settings, else "model" in the application-data folder.
  OcrResult<std::filesystem::path> models_dir(const shell::AppHandle& app) const;
  // Held from before loading until the last page of a run is read.
  std::mutex& run_lock() { return run_lock_; }

 private:
  OcrSettings settings_;
  std::mutex asset_lock_;
  std::mutex run_lock_;
  std::mutex model_slot_lock_;
  std::shared_ptr<model_engine::models::rig::Rig> model_;
  std::mutex load_lock_;
};

// The application-data folder joined with "model".
OcrResult<std::filesystem::path> ocr_models_dir(const shell::AppHandle& app);

}  // namespace qel::document_ocr
