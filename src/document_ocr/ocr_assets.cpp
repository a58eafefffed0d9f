/*
 * Finds, fetches and loads the dedicated OCR model, which consists of two files, the model and its
 * mmproj. ensure_ocr_assets compares the local files with the sizes the hub reports and downloads
 * both when they do not match; load_dedicated_ocr_model expects the files in place and keeps the
 * loaded Rig for later calls. The size check, the path resolution and the download entries all
 * build on the same two addresses. Separate locks cover the assets, the loading and the held Rig,
 * so a caller that only needs the Rig does not wait for a download.
 */
#include "src/document_ocr/ocr_assets.h"

#include <cstdlib>
#include <system_error>

#include "common/environment.h"
#include "common/log.h"
#include "platform/http/client.h"
#include "platform/shell/config.h"
#include "platform/shell/shell.h"
#include "sizora-core/src/providers/model_hub.h"
#include "src/commands/model_paths.h"
#include "src/model_engine/rig_tools/builtin_tool_source.h"
#include "src/utils/internal_model_registry.h"

#ifndef QEL_OCR_MODEL_OWNER
// A build can define this beforehand to choose another default owner; a usable environment value
// still takes precedence at run time.
#define QEL_OCR_MODEL_OWNER "mradermacher"
#endif

namespace qel::document_ocr {
namespace fs = std::filesystem;
using model_engine::models::rig::Rig;
using model_engine::models::rig::RigConfig;

namespace {

constexpr const char* kLog = "document_ocr";

// The error_code overload keeps a missing or unreadable path from throwing; it simply counts as no
// regular file.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Each call uses the same model id, so a new status updates the one registry entry instead of
// adding another.
void announce(std::string_view status) {
  internal_model_registry::upsert_entry({std::string(OCR_MODEL_ID), std::string(OCR_MODEL_DISPLAY_NAME),
                                         std::string(status), std::vector<std::string>{"vision", "ocr"}});
}

std::string file_url(std::string_view file) {
  return sizora::providers::model_hub_base_url() + "/" + ocr_model_owner() + "/" + std::string(OCR_REPOSITORY) +
         "/resolve/main/" + std::string(file);
}

}  // namespace

json::Value ocr_model_options() {
  return json::Value{{"tokenWindow", 32000}, {"allowThinking", false}, {"disableTools", true}};
}

std::string ocr_model_owner() {
  // An owner that would reshape the repository's address is not asked for.
  return env::value_from_env<std::string>(
             kOcrModelOwnerVariable, "must be a hub account name (ASCII letters, digits, \"-\", \"_\", \".\")",
             "the build's owner " + std::string(QEL_OCR_MODEL_OWNER) + " is used",
             [](std::string_view text) -> std::optional<std::string> {
               std::string owner(text);
               // The owner is tested joined with the repository name, the form in which it enters
               // the address. Returning nullopt rejects the value, and the build's owner takes
               // over.
               if (!sizora::providers::is_valid_repo_id(owner + "/" + std::string(OCR_REPOSITORY))) return std::nullopt;
               return owner;
             })
      .value_or(std::string(QEL_OCR_MODEL_OWNER));
}

std::string ocr_model_url() { return file_url(OCR_MODEL_FILE_NAME); }
std::string ocr_mmproj_url() { return file_url(OCR_MMPROJ_FILE_NAME); }

// Flattens the chain, outermost cause first: wrapping message "b" with causes {"c"} under "a"
// gives causes {"b", "c"}, which chain() renders as "a: b: c". The cause's kind and download
// variant are not carried over.
OcrError::OcrError(std::string msg, const OcrError& cause) : message(std::move(msg)) {
  causes.push_back(cause.message);
  causes.insert(causes.end(), cause.causes.begin(), cause.causes.end());
}

OcrError::OcrError(std::string msg, const Error& cause) : message(std::move(msg)), causes{cause.message} {}

OcrError OcrError::download_error(DownloadError variant, const fs::path& path) {
  OcrError e;
  e.download = variant;
  switch (variant) {
    case DownloadError::DownloadCancelled:
      e.message = "OCR asset download cancelled";
      break;
    case DownloadError::DownloadPaused:
      e.message = "OCR asset download paused";
      break;
    case DownloadError::ModelNotFound:
      e.message = "Dedicated OCR model not found: " + path.string();
      break;
    case DownloadError::MmprojNotFound:
      e.message = "Dedicated OCR mmproj not found: " + path.string();
      break;
  }
  // Only a cancelled or paused transfer gets this kind, so callers can tell an interruption from a
  // missing file without reading the message.
  if (variant == DownloadError::DownloadCancelled || variant == DownloadError::DownloadPaused) {
    e.kind = "download_interrupted";
  }
  return e;
}

std::string OcrError::chain() const {
  std::string out = message;
  for (const auto& c : causes) out += ": " + c;
  return out;
}

// The pair holds the model first and the mmproj second; ensure_ocr_assets unpacks it by position.
OcrResult<std::pair<fs::path, fs::path>> ocr_asset_paths(const fs::path& models_dir) {
  auto model_url = url::Url::parse(ocr_model_url());
  if (!model_url) return Err(OcrError("OCR model URL must be valid", model_url.error()));
  auto mmproj_url = url::Url::parse(ocr_mmproj_url());
  if (!mmproj_url) return Err(OcrError("OCR mmproj URL must be valid", mmproj_url.error()));
  using commands::set_model_command::resolve_model_file_path;
  return std::make_pair(resolve_model_file_path(models_dir, *model_url, OCR_MODEL_FILE_NAME),
                        resolve_model_file_path(models_dir, *mmproj_url, OCR_MMPROJ_FILE_NAME));
}

std::vector<qel_objects::model::ModelDownloadEntry> ocr_asset_download_entries() {
  using qel_objects::model::NormalHttp;
  std::vector<qel_objects::model::ModelDownloadEntry> entries;
  for (const auto& [address, file] : {std::pair{ocr_model_url(), OCR_MODEL_FILE_NAME},
                                      std::pair{ocr_mmproj_url(), OCR_MMPROJ_FILE_NAME}}) {
    auto parsed = url::Url::parse(address);
    // An address that does not parse is left out without an error. ensure_ocr_assets calls
    // ocr_asset_paths first, which fails on such an address.
    if (parsed) entries.emplace_back(NormalHttp{*parsed, std::string(file), true, std::nullopt});
  }
  return entries;
}

download_events::DownloadDescriptor ocr_asset_descriptor() {
  download_events::DownloadDescriptor d;
  d.kind = download_events::DownloadKind::OcrAsset;
  d.source = download_events::DownloadSource::OcrAssetBootstrap;
  d.display_name = "OCR assets";
  d.filename = std::string(OCR_MODEL_FILE_NAME);
  return d;
}

// False means a download is due: the file is absent, the server refused, or the length is missing
// or different. An error means the request itself got no reply, which the caller treats as being
// offline. A local file of 1000 bytes against a reported length of 1200 gives false.
Result<bool> local_asset_matches_remote(const fs::path& path, const std::string& address, rt::Duration timeout,
                                        std::optional<rt::CancellationToken> ending) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  const uint64_t size = fs::file_size(path, ec);
  if (ec) return false;
  http::Request request;
  request.method = http::Method::Head;
  request.url = address;
  // Redirects are followed so that the length comes from the final reply, not from a redirect's
  // own headers.
  request.redirects.max = 10;
  request.timeouts.total = timeout;
  request.cancel = std::move(ending);
  auto reply = http::Client().send(request);
  if (!reply) return Err(reply.error().message);
  if (!reply->success()) return false;
  const auto length = http_download::content_length(reply->headers);
  return length && *length == size;
}

OcrResult<fs::path> ocr_models_dir(const shell::AppHandle& app) {
  if (!app) return Err(OcrError("failed to resolve app data dir for OCR model", Error("no application")));
  auto dir = shell::app_data_dir(app->context().config.identifier);
  if (!dir) return Err(OcrError("failed to resolve app data dir for OCR model", dir.error()));
  return *dir / "model";
}

OcrModel::OcrModel(OcrSettings settings) : settings_(std::move(settings)) {
  // ensure_ocr_assets dereferences this pointer unchecked, so it must be filled here.
  if (!settings_.downloads) settings_.downloads = download_manager::default_download_services();
}

OcrResult<fs::path> OcrModel::models_dir(const shell::AppHandle& app) const {
  if (settings_.models_dir) return *settings_.models_dir;
  return ocr_models_dir(app);
}

OcrResult<void> OcrModel::ensure_ocr_assets(const shell::AppHandle& app) {
  download_manager::DownloadServices& downloads = *settings_.downloads;
  // Held through the check and the whole download: concurrent callers queue here, and once the
  // first has finished, the next finds matching sizes and starts no second transfer.
  std::lock_guard assets(asset_lock_);
  QEL_TRY(fs::path models_dir, this->models_dir(app));
  QEL_TRY(auto paths, ocr_asset_paths(models_dir));
  const auto& [model, mmproj] = paths;

  bool complete = false;
  std::optional<rt::CancellationToken> ending;
  if (app) ending = app->closing();
  auto tested = local_asset_matches_remote(model, ocr_model_url(), settings_.head_timeout, ending);
  // The mmproj is asked about only when the model matched, as one mismatch already calls for the
  // download. An error from either request ends up in `tested` and is handled below.
  if (tested.ok() && *tested) {
    tested = local_asset_matches_remote(mmproj, ocr_mmproj_url(), settings_.head_timeout, ending);
  }
  if (!tested.ok()) {
    // Offline: complete-looking local files are used rather than failing every OCR call.
    // The application closing meanwhile ends the call instead.
    if (!(regular_file(model) && regular_file(mmproj)) || (ending && ending->is_cancelled())) {
      return Err(OcrError(tested.error().message));
    }
    QEL_WARN(kLog, "OCR asset size check failed ({}); using the local files", tested.error().message);
    complete = true;
  } else {
    complete = *tested;
  }
  if (complete) return {};

  QEL_DEBUG(kLog, "OCR assets missing, downloading model={} mmproj={}", model.string(), mmproj.string());
  // Registration comes first because it yields the id that ties the session, its state and its
  // errors together.
  const auto registered = downloads.register_download(ocr_asset_descriptor(), ocr_asset_download_entries(), app);
  downloads.emit_state_after_progress(app, registered.download_id);
  std::vector<download_manager::HttpDownloadRequest> files;
  // std::get relies on the entries holding NormalHttp, the one alternative
  // ocr_asset_download_entries creates. No mmproj is passed along, since it has an entry of its
  // own.
  for (const auto& entry : ocr_asset_download_entries()) {
    const auto& http_entry = std::get<qel_objects::model::NormalHttp>(entry);
    for (auto& [address, path] : commands::set_model_command::model_and_mmproj_output_paths(
             models_dir, http_entry.url, http_entry.output_file, std::nullopt)) {
      files.push_back({std::move(address), std::move(path)});
    }
  }
  using Outcome = download_manager::DownloadSessionOutcome;
  auto ran = downloads.run_download_session(std::move(files), app, registered.download_id);
  Outcome outcome = Outcome::Completed;
  if (ran.ok()) {
    outcome = *ran;
    if (outcome == Outcome::Completed) {
      // The recorded state overrides a session that reports completion, so a pause or cancellation
      // is not taken for a finished download.
      if (auto state = downloads.get_download_state(registered.download_id)) {
        if (state->status == download_events::DownloadStatus::Paused) outcome = Outcome::Paused;
        if (state->status == download_events::DownloadStatus::Cancelled) outcome = Outcome::Cancelled;
      }
    }
  } else {
    // The session shows the failure and the call ends with it: the transfer has given up, so
    // nothing would end a wait. The temporary files stay, and the next call resumes them.
    downloads.emit_state_with_error(app, registered.download_id, ran.error().message);
    return Err(OcrError("OCR asset download failed: " + ran.error().message));
  }
  // Tested before the files are looked at: a paused transfer may leave them missing and would
  // otherwise be reported as cancelled.
  if (outcome == Outcome::Paused) return Err(OcrError::download_error(DownloadError::DownloadPaused));
  if (outcome == Outcome::Cancelled || !regular_file(model) || !regular_file(mmproj)) {
    return Err(OcrError::download_error(DownloadError::DownloadCancelled));
  }
  return {};
}

OcrResult<std::shared_ptr<Rig>> OcrModel::load_dedicated_ocr_model(const fs::path& model, const fs::path& mmproj) {
  // Locks the slot just long enough to copy the pointer, so a slow load never blocks this look.
  // The copy keeps the Rig alive for the caller even if the slot is replaced later.
  auto held = [&]() -> std::shared_ptr<Rig> {
    std::lock_guard slot(model_slot_lock_);
    if (model_ && model_->is_loaded()) return model_;
    return nullptr;
  };
  if (auto rig = held()) {
    announce("loaded");
    return rig;
  }
  std::lock_guard loading(load_lock_);
  // Another caller may have finished loading while this one waited for the load lock; without this
  // second look the model would be loaded twice.
  if (auto rig = held()) {
    announce("loaded");
    return rig;
  }
  // An OCR request asks for no tools; the backend still carries the process's source like every Rig.
  auto rig = std::make_shared<Rig>(RigConfig{.path = model, .mmproj_path = mmproj},
                                   model_engine::rig_tools::builtin_tool_source(), settings_.launch);
  announce("loading");
  auto loaded = rig->load(ocr_model_options());
  if (!loaded.ok()) {
    // The slot is left untouched on failure, so the next call tries the load again.
    internal_model_registry::remove_entry(std::string(OCR_MODEL_ID));
    return Err(OcrError("failed to load dedicated OCR model", loaded.error()));
  }
  announce("loaded");
  {
    // The Rig is stored only after its load succeeded, so other callers cannot pick up one that is
    // still loading.
    std::lock_guard slot(model_slot_lock_);
    model_ = rig;
  }
  return rig;
}

}  // namespace qel::document_ocr
