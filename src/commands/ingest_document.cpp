#include "src/commands/ingest_document.h"

#include "common/log.h"
#include "platform/runtime/task.h"
#include "platform/runtime/turns.h"
#include "platform/shell/shell.h"
#include "src/commands/frames.h"
#include "src/commands/handlers.h"
#include "src/document_ocr/document_ocr.h"
#include "src/download_manager/download_services.h"
#include "src/services/registry.h"
#include "src/utils/log_buffer.h"
#include "src/vector_db/document_store.h"
#include "src/vector_db/embedding_bootstrap.h"
#include "src/vector_db/extraction/document_text.h"

namespace qel::commands::ingest_document {
namespace {

using Stage = DocumentIngestionStage;
using Mode = DocumentIngestionMode;

constexpr const char* kVectorDbNotInitialized = "Vector db not initialized yet";

void send(const shell::AppHandle& app, std::string_view event, const DocumentIngestionEvent& payload) {
  if (!app) return;
  (void)app->emit(event, shell::WrittenJson(codec::to_text(payload)));
}

// The text after the last "." of the file name, as written; empty when the only "." leads.
std::string written_extension(const std::string& file_name) {
  const size_t dot = file_name.rfind('.');
  return dot == std::string::npos || dot == 0 ? std::string() : file_name.substr(dot + 1);
}

// Extraction, OCR and embedding block their thread: they run on the pool kept for such work.
// (A task answering a Result joins to that result, or to the task's own failure.)
template <class F>
auto blocking(F f) {
  return rt::spawn_blocking(std::move(f)).join();
}

// The embedding model's files, then the text's rows in place of the rows this file stored before
// (other files of the same name keep theirs).
Status store_text(const shell::AppHandle& app, const std::filesystem::path& path, const app::VectorDB& store,
                  const std::string& text, uint32_t max_chunk_size, const IngestionServices& services) {
  QEL_TRY_VOID(vector_db::ensure_embedding_model_files(store, app, *services.downloads));
  return blocking([&]() -> Status { return vector_db::replace_file_chunks(store, path, text, max_chunk_size); });
}

}  // namespace

IngestionServices ingestion_services(const shell::AppHandle& app) {
  const auto registry = services::registry_of(app);
  return {registry->download_manager, registry->document_ocr};
}

void emit_ingestion_stage(const shell::AppHandle& app, const std::string& file_name, Mode mode, Stage stage,
                          std::optional<std::string> message) {
  send(app, kStageEvent, DocumentIngestionEvent{file_name, stage, mode, std::move(message)});
}

void emit_ingestion_failure(const shell::AppHandle& app, const std::string& file_name, Mode mode,
                            const std::string& message) {
  const DocumentIngestionEvent event{file_name, Stage::Failed, mode, message};
  send(app, kStageEvent, event);
  send(app, kFailedEvent, event);
}

Result<std::string> document_file_name(const std::filesystem::path& path) {
  auto name = vector_db::file_name_string(path);
  if (!name.ok()) return Err("Document path should have a filename");
  return name;
}

Status run_ingestion(const shell::AppHandle& app, const std::filesystem::path& path, const app::VectorDB& store,
                     uint32_t max_chunk_size, Mode mode, const IngestionServices& services,
                     const std::shared_ptr<app::VectorDbState>& state) {
  QEL_TRY(std::string file_name, document_file_name(path));
  auto emit = [&](Stage stage) { emit_ingestion_stage(app, file_name, mode, stage); };
  if (mode == Mode::OcrOnly) {
    emit(Stage::QueuedHq);
    emit(Stage::RunningHq);
    QEL_TRY(std::string text, blocking([&] { return services.ocr->ocr_document_text(app, path); }));
    QEL_TRY_VOID(store_text(app, path, store, text, max_chunk_size, services));
    emit(Stage::Completed);
    return Ok();
  }
  emit(Stage::QueuedFast);
  emit(Stage::RunningFast);
  QEL_TRY(std::string text, blocking([&] { return vector_db::extract_document_text(path); }));
  QEL_TRY_VOID(store_text(app, path, store, text, max_chunk_size, services));
  if (mode == Mode::TextOnly) {
    emit(Stage::Completed);
    return Ok();
  }
  emit(Stage::FastReady);
  if (!vector_db::is_ocr_capable(path)) {
    emit(Stage::Completed);
    return Ok();
  }
  emit(Stage::QueuedHq);
  // The second pass writes the document after the answer: it keeps the call's turns on the
  // document and its source until it ends.
  (void)rt::spawn([app, state, path, file_name, max_chunk_size, mode, services, kept = rt::keep_turns()] {
    run_high_quality_ingestion(app, state, path, file_name, max_chunk_size, mode, services);
  });
  return Ok();
}

void run_high_quality_ingestion(shell::AppHandle app, std::shared_ptr<app::VectorDbState> state,
                                std::filesystem::path path, std::string file_name, uint32_t max_chunk_size, Mode mode,
                                IngestionServices services) {
  if (!state) {
    emit_ingestion_failure(app, file_name, mode, kVectorDbNotInitialized);
    return;
  }
  auto guard = state->read();  // held for the whole pass
  if (!guard.ok() || !**guard) {
    emit_ingestion_failure(app, file_name, mode, kVectorDbNotInitialized);
    return;
  }
  const app::VectorDB& store = ***guard;
  emit_ingestion_stage(app, file_name, mode, Stage::RunningHq);
  Status done = [&]() -> Status {
    QEL_TRY(std::string text, blocking([&] { return services.ocr->ocr_document_text(app, path); }));
    return store_text(app, path, store, text, max_chunk_size, services);
  }();
  if (!done.ok()) {
    emit_ingestion_failure(app, file_name, mode, done.error().message);
    return;
  }
  emit_ingestion_stage(app, file_name, mode, Stage::Completed);
}

Result<json::Value, shell::Reply> ingest(const shell::AppHandle& app, const std::filesystem::path& path,
                                        const std::shared_ptr<app::VectorDbState>& state, uint32_t max_chunk_size,
                                        std::optional<Mode> given_mode, const IngestionServices& services) {
  const Mode mode = given_mode.value_or(Mode::Hybrid);
  auto file_name = document_file_name(path);
  if (!file_name.ok()) return Err(shell::Reply(json::Value{{"error", file_name.error().message}}));
  Status done = Ok();
  {
    auto guard = state ? state->read() : Result<app::VectorDbState::ReadGuard>(Err(kVectorDbNotInitialized));
    if (!guard.ok() || !**guard) return Err(shell::Reply(json::Value{{"error", kVectorDbNotInitialized}}));
    done = run_ingestion(app, path, ***guard, max_chunk_size, mode, services, state);
  }
  if (done.ok()) {
    const std::string label = app::log_buffer::short_digest(*file_name) + "." + written_extension(*file_name);
    app::log_buffer::push_entry("ingest_document", nlohmann::json{{"file_name", label}});
    return json::Value(nullptr);
  }
  const std::string& message = done.error().message;
  emit_ingestion_failure(app, *file_name, mode, message);
  if (done.error().kind == vector_db::kDownloadInterruptedKind) {
    // Written member by member: the keys stay in this order.
    json::TextWriter w;
    w.begin_object();
    w.key("status");
    w.string("cancelled");
    w.key("reason");
    w.string("download_interrupted");
    w.key("message");
    w.string(message);
    w.end_object();
    return Err(shell::Reply(shell::WrittenJson::by_writer(w.take())));
  }
  return Err(shell::Reply(json::Value{{"error", "Error inserting document: " + message}}));
}

}  // namespace qel::commands::ingest_document

namespace qel::commands {

CommandResult handle_ingest_document(const shell::AppHandle& app, std::filesystem::path doc_path,
                                     const std::shared_ptr<VectorDbState>& vector_db, uint32_t max_chunk_size,
                                     std::optional<ingest_document::DocumentIngestionMode> mode) {
  auto outcome = ingest_document::ingest(app, doc_path, vector_db, max_chunk_size, mode,
                                         ingest_document::ingestion_services(app));
  if (!outcome.ok()) return Err(std::move(outcome).error());
  return shell::Reply(std::move(outcome).value());
}

}  // namespace qel::commands
