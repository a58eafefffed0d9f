// Document ingestion: the `ingest_document` command, its modes, stages and events.
//
// The fast pass takes the document's own text (vector_db::extract_document_text); the
// high-quality pass has every page read by OCR (the document OCR service). Before embedding, the
// embedding model's files are made present (a tracked download on first use). In the hybrid
// mode PDF and DOCX files get the OCR pass as a detached background task after the command has
// answered. Every stage is announced as "document_ingestion_stage"; a failure also as
// "document_ingestion_failed".
//
// Stored rows: every pass replaces the rows of the document's file name in one transaction, so
// ingesting a document again leaves one set of rows, not two.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/codec.h"
#include "common/json.h"
#include "common/result.h"
#include "platform/shell/call.h"
#include "src/db/vector_db/vector_db_state.h"

namespace qel::document_ocr {
class DocumentOcr;
}
namespace qel::download_manager {
class DownloadServices;
}

namespace qel::commands::ingest_document {

enum class DocumentIngestionMode { Hybrid, TextOnly, OcrOnly };
constexpr auto qel_enum(codec::tag<DocumentIngestionMode>) {
  return codec::enumeration<DocumentIngestionMode>("hybrid", "text_only", "ocr_only");
}

enum class DocumentIngestionStage { QueuedFast, RunningFast, FastReady, QueuedHq, RunningHq, Completed, Failed };
constexpr auto qel_enum(codec::tag<DocumentIngestionStage>) {
  return codec::enumeration<DocumentIngestionStage>("queued_fast", "running_fast", "fast_ready", "queued_hq",
                                                    "running_hq", "completed", "failed");
}

struct DocumentIngestionEvent {
  std::string file_name;
  DocumentIngestionStage stage = DocumentIngestionStage::QueuedFast;
  DocumentIngestionMode mode = DocumentIngestionMode::Hybrid;
  std::optional<std::string> message;
};
constexpr auto qel_record(codec::tag<DocumentIngestionEvent>) {
  using namespace codec;
  using E = DocumentIngestionEvent;
  return record<E>("DocumentIngestionEvent", required("fileName", &E::file_name), required("stage", &E::stage),
                   required("mode", &E::mode), optional("message", &E::message));
}

inline constexpr std::string_view kStageEvent = "document_ingestion_stage";
inline constexpr std::string_view kFailedEvent = "document_ingestion_failed";

// The services a pass uses: the download subsystem (the embedding model's files) and document
// OCR. The command takes both from the application's services registry.
struct IngestionServices {
  std::shared_ptr<download_manager::DownloadServices> downloads;
  std::shared_ptr<const document_ocr::DocumentOcr> ocr;
};
IngestionServices ingestion_services(const shell::AppHandle& app);

// Sends "document_ingestion_stage"; a failure to send is ignored.
void emit_ingestion_stage(const shell::AppHandle& app, const std::string& file_name, DocumentIngestionMode mode,
                          DocumentIngestionStage stage, std::optional<std::string> message = std::nullopt);
// Sends the stage "failed" with the message, then "document_ingestion_failed" with the same payload.
void emit_ingestion_failure(const shell::AppHandle& app, const std::string& file_name, DocumentIngestionMode mode,
                            const std::string& message);
// The path's file name; "Document path should have a filename" when it has none.
Result<std::string> document_file_name(const std::filesystem::path& path);

// The mode's passes over an opened store. The hybrid mode's OCR pass is started in the
// background over `state` (the shared store state the command read the store from).
Status run_ingestion(const shell::AppHandle& app, const std::filesystem::path& path, const app::VectorDB& store,
                     uint32_t max_chunk_size, DocumentIngestionMode mode, const IngestionServices& services,
                     const std::shared_ptr<app::VectorDbState>& state);
// The body of the background OCR pass; its outcome reaches the interface only as events.
void run_high_quality_ingestion(shell::AppHandle app, std::shared_ptr<app::VectorDbState> state,
                                std::filesystem::path path, std::string file_name, uint32_t max_chunk_size,
                                DocumentIngestionMode mode, IngestionServices services);

// The command: null, or {"error": text}, or {"status": "cancelled", "reason":
// "download_interrupted", "message": text} (written in this key order) for a model download the
// user paused or cancelled.
Result<json::Value, shell::Reply> ingest(const shell::AppHandle& app, const std::filesystem::path& path,
                                        const std::shared_ptr<app::VectorDbState>& state, uint32_t max_chunk_size,
                                        std::optional<DocumentIngestionMode> mode, const IngestionServices& services);

}  // namespace qel::commands::ingest_document
