// The conversation the document tools work on. A chat's own tools get it with their turn
// (ToolTurnContext); extensions, which name no thread, get the conversation streamed last, which
// the chat command records at the start of every turn: its thread id and its document store
// together in one slot, so that a reader never pairs one chat's files with another chat's store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "src/db/chat/thread.h"
#include "src/model_engine/rig_tools/tool_turn_context.h"

namespace qel::model_engine::rig_tools {

// The slot as a thing of the call order: a chat turn writes it, the extensions' document tools
// read it.
inline constexpr std::string_view kStreamedConversationThing = "streamed conversation";

// Records the turn as the conversation streamed last (replacing the one before; never cleared).
void record_streamed_conversation(const ToolTurnContext& turn);
// The conversation streamed last; none before the first chat turn.
std::optional<ToolTurnContext> streamed_conversation();

inline constexpr const char* kDatabaseNotReady = "the main database is not open yet";
inline constexpr const char* kNoConversation = "no conversation has been streamed yet";

// The stored record of the turn's thread from the main database (the process-wide handle that
// start-up publishes); none when no record has that id. Fails while the database is not open,
// when the turn names no thread, or with the database's error text.
Result<std::optional<db::chat::StoredThreadData>> read_current_thread(const ToolTurnContext& turn);

}  // namespace qel::model_engine::rig_tools

namespace qel::model_engine::rig_tools {

// How the log store names a document: the name's pseudonym (eight hex digits), a full stop and
// the part after the name's last full stop ("Report.final.PDF" -> "1a2b3c4d.PDF", "README" ->
// "1a2b3c4d.README").
std::string logged_document_name(std::string_view name);

// "VectorDB not initialized".
inline constexpr const char* kVectorDbNotInitialized = "VectorDB not initialized";

}  // namespace qel::model_engine::rig_tools
