/*
 * Branches a conversation: the leading messages of a stored thread become a new thread that points
 * back to it. The handler obtains the database and calls the worker, which reads the source
 * through thread_copies, cuts the message list, and stores the result the same way. The title is
 * derived after the cut, because it describes the last message kept.
 */
#include "src/commands/create_subthread_from_messages.h"

#include "common/unicode.h"
#include "src/commands/frames.h"
#include "src/commands/handlers.h"
#include "src/commands/thread_copies.h"
#include "src/db/db_utils.h"

namespace qel::commands::create_subthread_from_messages {

using namespace db::chat;

std::string title_from_message(const Message& message) {
  if (message.role == "assistant") return "Assistant response";
  if (message.role != "user") return "Conversation";
  for (const auto& c : message.content) {
    const auto* text = std::get_if<TextPart>(&c);
    if (!text) continue;
    std::string_view trimmed = unicode::trim(text->content);
    if (trimmed.empty()) continue;
    // The limit counts bytes, not characters: 50 bytes pass whole, 51 are cut.
    if (trimmed.size() <= 50) return std::string(trimmed);
    std::string_view cut = unicode::truncate_bytes(trimmed, 50);
    // If the last space of the cut is at offset 44, 44 bytes and the dots remain. A cut without a
    // space is kept whole, so one long word still gives a title.
    if (size_t space = cut.rfind(' '); space != std::string_view::npos) cut = cut.substr(0, space);
    return std::string(cut) + "...";
  }
  return "User message";
}

Result<db::chat::ThreadData, json::Value> create_subthread_from_messages(docdb::Database& db,
                                                                std::string_view parent_thread_id,
                                                                uint64_t message_index,
                                                                std::optional<std::string> workspace_id) {
  auto source = thread_copies::read_source(db, parent_thread_id);
  if (!source.ok()) return Err(json::Value(source.error().message));
  StoredThreadData& from = source->thread;
  // Also refuses an empty thread, so the resize below can only shrink the list and back() has a
  // message to return. Index 2 of 5 messages keeps 3.
  if (message_index >= from.messages.size()) return Err(json::Value("message index out of range"));
  auto sub = StoredThreadData::make_default();
  from.messages.resize(static_cast<size_t>(message_index) + 1);
  sub.messages = std::move(from.messages);
  sub.title = title_from_message(sub.messages.back());
  sub.settings = std::move(from.settings);
  sub.model_settings = std::move(from.model_settings);
  sub.original_agent_id = std::move(from.original_agent_id);
  // Without a given workspace the value from make_default stays; the source's is not taken over.
  if (workspace_id) sub.workspace_id = db::db_utils::record_id_with_default_table(*workspace_id, "workspace");
  sub.parent_thread_id = source->id;
  return thread_copies::store_new_thread(
      db, std::move(sub), {"create subthread error: ", "select created subthread error: ", "created subthread missing after insert"});
}

}  // namespace qel::commands::create_subthread_from_messages

namespace qel::commands {

CommandResult handle_create_subthread_from_messages(const Database& database, std::string parent_thread_id,
                                                    uint64_t message_index, OptionalText workspace_id) {
  return with_database(database, [&](docdb::Database& db) {
    return create_subthread_from_messages::create_subthread_from_messages(db, parent_thread_id, message_index,
                                                                          std::move(workspace_id));
  });
}

}  // namespace qel::commands
