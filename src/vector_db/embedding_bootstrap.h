// Makes the text-embedding model's five files present in the store's model folder before
// anything is embedded: when one is missing, all five are fetched from the model hub in one
// tracked download session (kind embeddingModel) that the interface can pause or cancel, and the
// snapshot is then marked as revision main. The model itself is loaded on first embedding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/shell/call.h"
#include "src/db/vector_db/vector_db_state.h"
#include "src/download_manager/download_services.h"

namespace qel::vector_db {

// The kind of the error of a model download that the user paused or cancelled; ingestion tells
// it apart from other failures by this kind (the OCR model's interrupted downloads carry it too).
inline constexpr std::string_view kDownloadInterruptedKind = "download_interrupted";

enum class DownloadInterruption : uint8_t { DownloadCancelled = 0, DownloadPaused = 1 };

// "text embedding asset download cancelled" / "... paused", of kind download_interrupted.
Error download_interruption_error(DownloadInterruption interruption);

// The repository's file address at revision main: the model hub's base address (the setting
// QEL_MODEL_HUB_URL, else the public hub) + "/nomic-ai/nomic-embed-text-v1.5/resolve/main".
std::string embedding_model_base_url();

// The label of the model's download session.
download_events::DownloadDescriptor embedding_model_descriptor();

// Returns at once when the store's model is loaded. Otherwise, under one process-wide lock:
// files present: refs/main rewritten; else one session for all five files, run to its end. A
// failed session is waited on until the user has retried it to completion, paused or cancelled it
// (paused and cancelled end the call with the interruption error).
Status ensure_embedding_model_files(const app::VectorDB& store, const shell::AppHandle& app,
                                    download_manager::DownloadServices& downloads);

}  // namespace qel::vector_db
