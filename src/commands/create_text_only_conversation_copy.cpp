/*
 * Copies a whole thread while filtering image parts out of its messages. The handler obtains the
 * database and calls the worker, which reads the source through thread_copies, passes each message
 * through strip_images in order, takes over the remaining settings and stores the copy with the
 * source as parent. The thread just read is an in-memory value, so its members can be moved from.
 */
#include "src/commands/create_text_only_conversation_copy.h"

#include "src/commands/frames.h"
#include "src/commands/handlers.h"
#include "src/commands/thread_copies.h"
#include "src/db/db_utils.h"

namespace qel::commands::create_text_only_conversation_copy {

using namespace db::chat;

Message strip_images(Message message) {
  auto is_image = [](const MessageContent& c) { return std::holds_alternative<ImagePart>(c); };
  size_t removed = std::erase_if(message.content, is_image);
  // Keeps a message that was empty from the start as it is: the placeholder stands for removed
  // images, not for absent text.
  if (removed == 0) return message;
  // Looks at the kind of part, not its text, so even an empty text part counts. An image alone
  // becomes the placeholder; a text with an image becomes the text.
  bool has_text = std::any_of(message.content.begin(), message.content.end(),
                              [](const MessageContent& c) { return std::holds_alternative<TextPart>(c); });
  if (!has_text) message.content.emplace_back(TextPart{std::string(kImageRemovedText)});
  return message;
}

Result<db::chat::ThreadData, json::Value> create_text_only_conversation_copy(docdb::Database& db,
                                                                    std::string_view parent_thread_id,
                                                                    std::optional<std::string> workspace_id) {
  auto source = thread_copies::read_source(db, parent_thread_id);
  if (!source.ok()) return Err(json::Value(source.error().message));
  StoredThreadData& from = source->thread;
  auto copy = StoredThreadData::make_default();
  copy.messages.reserve(from.messages.size());
  // One message in, one message out: none is dropped, so positions match those in the source.
  for (auto& m : from.messages) copy.messages.push_back(strip_images(std::move(m)));
  copy.title = from.title + " (text-only copy)";
  copy.settings = std::move(from.settings);
  copy.model_settings = std::move(from.model_settings);
  copy.original_agent_id = std::move(from.original_agent_id);
  copy.files = std::move(from.files);
  // A given workspace wins; otherwise the copy stays in the source's workspace.
  copy.workspace_id = workspace_id ? db::db_utils::record_id_with_default_table(*workspace_id, "workspace")
                                   : std::move(from.workspace_id);
  copy.parent_thread_id = source->id;
  copy.preferred_language = std::move(from.preferred_language);
  return thread_copies::store_new_thread(db, std::move(copy),
                                         {"create text-only conversation copy error: ",
                                          "select created text-only conversation copy error: ",
                                          "failed to create text-only conversation copy"});
}

}  // namespace qel::commands::create_text_only_conversation_copy

namespace qel::commands {

CommandResult handle_create_text_only_conversation_copy(const Database& database, std::string parent_thread_id,
                                                        OptionalText workspace_id) {
  return with_database(database, [&](docdb::Database& db) {
    // The workspace is moved out of the handler's argument, so this callback can pass it on only
    // once.
    return create_text_only_conversation_copy::create_text_only_conversation_copy(db, parent_thread_id,
                                                                                  std::move(workspace_id));
  });
}

}  // namespace qel::commands
