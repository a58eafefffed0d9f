// One chat turn: the stream_chat_command handler, the documents it may put into the prompt and
// the forwarding of the model's reply items to the calling window as events.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "src/bindings/command_table.h"
#include "src/commands/stream_chat_command.h"
#include "src/db/chat/thread.h"
#include "src/db/vector_db/text_embedding_chunk.h"
#include "src/model_engine/qel_llm.h"
#include "src/model_engine/system_prompt.h"
#include "src/state_types.h"
#include "platform/runtime/lock.h"

namespace qel::commands::stream_chat_command {

// Sends one event (name, payload) to the interface; an error carries the shell's refusal text.
using EmitEvent = std::function<Status(const std::string& event, const json::Value& payload)>;

// Starts the backend's reply and emits every item under `event_name`, then the done event (with
// the sources of `chosen_chunks` when there are any). Answers {"status": "done"}, or the failure
// value: {"error": "stream_chat_start_failed", "message": …}, {"error": item text, "message":
// "Generate token error"} or {"error": emission error text}. Releases `backend` before the done
// event; on every way out the item channel is closed so the producer stops.
Result<json::Value, json::Value> forward_reply_stream(std::shared_ptr<const model_engine::QelLlm> backend,
                                                      const db::chat::ThreadData& thread, const std::string& prompt,
                                                      json::Value merged_settings, const std::string& event_name,
                                                      const std::vector<db::vector_db::TextEmbeddingChunk>& chosen_chunks,
                                                      const EmitEvent& emit);

// What the document stage gives a turn: the prompt for the model and the chunks put into it.
struct PromptWithDocuments {
  std::string prompt;
  std::vector<db::vector_db::TextEmbeddingChunk> chosen_chunks;
};

// The documents of a chat turn, drawn from the document store.
class PromptDocuments {
 public:
  virtual ~PromptDocuments() = default;
  // The thread's files with the number of chunks stored for each (for the system prompt).
  virtual std::vector<DocumentChunkCount> chunk_counts(const db::chat::ThreadData& thread) const = 0;
  // Chooses the documents of this turn and fits their best chunks into the context left; a
  // failure is the command's failure value.
  virtual Result<PromptWithDocuments, json::Value> prepare(const db::chat::ThreadData& thread, const std::string& prompt,
                                                           const std::optional<DocumentRetrievalSettings>& with_documents,
                                                           const std::optional<json::Value>& extra_options,
                                                           uint32_t max_context, uint32_t tokens_used) const = 0;
};

// The process's document stage. Document retrieval is not available yet: no chunk counts, and a
// turn that asks for documents (tagged files or an extension's dataset snapshot) fails with
// {"error": "documents_not_available", "message": "document retrieval not available yet"}.
const PromptDocuments& prompt_documents();

// Shared with the document tools: the thread id text of the latest turn and the document store
// it used. Set by every turn, never cleared.
rt::RwLock<std::optional<std::string>>& current_thread_id();
rt::RwLock<std::shared_ptr<app::VectorDbState>>& current_vector_db();

// The thread's conversation start ("%A, %d %B %Y %H:%M", UTC) from seconds since the epoch;
// "Unknown" outside the representable range.
std::string conversation_date_text(uint64_t seconds);

}  // namespace qel::commands::stream_chat_command

namespace qel::commands {

app::type_bindings::CommandResult handle_stream_chat_command(app::type_bindings::CommandCall& call);

}  // namespace qel::commands
