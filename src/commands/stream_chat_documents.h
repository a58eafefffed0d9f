// The document stage of a chat turn: the chunk counts of the thread's documents for the system
// prompt, the documents whose chunks may enter the prompt, their chunks ranked against the prompt,
// as many of them as fit the context, and the prompt rewritten around them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "src/commands/stream_chat_command.h"
#include "src/db/chat/thread.h"
#include "src/db/vector_db/text_embedding_chunk.h"
#include "src/model_engine/qel_llm.h"
#include "src/model_engine/system_prompt.h"
#include "src/db/vector_db/vector_db_state.h"
#include "src/vector_db/vector_store.h"

namespace qel::commands::stream_chat_command {

// The template (named "chat") of a prompt that carries document chunks as its context.
inline constexpr std::string_view RETRIEVAL_PROMPT_TEMPLATE =
    "Based on the context below, reply to the the prompt in clear {{language}}.\nContext: {{context}}\nPrompt: "
    "{{prompt}}";
// Between two chunks in that context.
inline constexpr std::string_view CHUNK_SEPARATOR = "\n------\n";

using db::vector_db::TextEmbeddingChunk;

// For each of the thread's files, in order, the number of chunks stored for it: 0 without a store
// or when its chunks cannot be read.
std::vector<DocumentChunkCount> count_document_chunks(const std::optional<app::VectorDB>& store,
                                                      const db::chat::StoredThreadData& thread);

// The tagged files that are among the thread's files, in tagged order, each once; nothing without
// settings or tagged files.
std::vector<std::string> intersect_document_names(const db::chat::StoredThreadData& thread,
                                                  const std::optional<DocumentRetrievalSettings>& settings);

// The document an extension pins in `extraOptions.datasetSnapshot` (its `documentPath`, else its
// `documentName`): that name as the thread knows it when it is one of the thread's files, else the
// name alone; nothing without a snapshot name.
std::vector<std::string> dataset_snapshot_documents(const db::chat::StoredThreadData& thread,
                                                    const std::optional<json::Value>& extra_options);

// The documents searched in this turn. In dataset chat mode only the snapshot documents; otherwise
// the tagged files, then the snapshot documents not among them.
std::vector<std::string> select_prompt_documents(const db::chat::StoredThreadData& thread,
                                                 const std::optional<DocumentRetrievalSettings>& with_documents,
                                                 const std::optional<json::Value>& extra_options, bool dataset_chat);

// Every chunk of the selected documents, most similar to the prompt first (stable). Nothing, and no
// search, without selected documents. Errors: {"error": "Vector db not initialized yet"} without a
// store; the text "retrieve_documents error: {}" when the search fails.
Result<std::vector<TextEmbeddingChunk>, json::Value> retrieve_candidate_chunks(
    const std::optional<app::VectorDB>& store, const vector_db::TextEmbedder& embedder, const std::string& prompt,
    const std::vector<std::string>& selected_documents);

// The leading candidates whose tokens fit into `max_context` beside `tokens_used` and a reserve of
// a quarter of the context (at least 4096), reordered by seq (stable). The first candidate that
// does not fit ends the choice. Error: {"error": "get_token_length_per_chunk", "message": …}.
Result<std::vector<TextEmbeddingChunk>, json::Value> fit_chunks_to_context(const model_engine::QelLlm& backend,
                                                                           std::vector<TextEmbeddingChunk> candidates,
                                                                           uint32_t max_context, uint32_t tokens_used);

// The prompt for the model: RETRIEVAL_PROMPT_TEMPLATE rendered with the language name, the chosen
// chunks' contents joined by CHUNK_SEPARATOR and the prompt; the prompt unchanged without chunks.
// Error: the text "jinja error: {}".
Result<std::string, json::Value> apply_retrieval_template(const std::string& prompt, std::string_view language,
                                                          const std::vector<TextEmbeddingChunk>& chosen);

}  // namespace qel::commands::stream_chat_command
