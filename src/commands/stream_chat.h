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
#include "src/commands/stream_chat_documents.h"
#include "src/db/chat/thread.h"
#include "src/db/vector_db/text_embedding_chunk.h"
#include "src/model_engine/qel_llm.h"
#include "src/model_engine/rig_tools/tool_turn_context.h"

namespace qel::commands::stream_chat_command {

// Sends one event (name, payload) to the interface; an error carries the shell's refusal text.
using EmitEvent = std::function<Status(const std::string& event, const json::Value& payload)>;

// Starts the backend's reply and emits every item under `event_name`, then the done event (with
// the sources of `chosen_chunks` when there are any). Answers {"status": "done"}, or the failure
// value: {"error": "stream_chat_start_failed", "message": …}, {"error": item text, "message":
// "Generate token error"} or {"error": emission error text}. Releases `backend` before the done
// event; on every way out the item channel is closed so the producer stops. The reply's tools work
// on `turn`.
Result<json::Value, json::Value> forward_reply_stream(std::shared_ptr<const model_engine::QelLlm> backend,
                                                      const db::chat::ThreadData& thread, const std::string& prompt,
                                                      json::Value merged_settings, const std::string& event_name,
                                                      const std::vector<db::vector_db::TextEmbeddingChunk>& chosen_chunks,
                                                      const model_engine::rig_tools::ToolTurnContext& turn,
                                                      const EmitEvent& emit);

// The thread's conversation start ("%A, %d %B %Y %H:%M", UTC) from seconds since the epoch;
// "Unknown" past the year 262143.
std::string conversation_date_text(uint64_t seconds);

}  // namespace qel::commands::stream_chat_command

namespace qel::commands {

app::type_bindings::CommandResult handle_stream_chat_command(app::type_bindings::CommandCall& call);

}  // namespace qel::commands
