/*
 * Builds a thread record from defaults plus whichever optional arguments were sent, stores it, and
 * answers with the stored row rather than the one built in memory. The command handler only
 * obtains the database and hands its arguments on; failures of the store step come back as a JSON
 * string.
 */
#include "src/commands/new_thread.h"

#include "src/commands/frames.h"
#include "src/commands/handlers.h"
#include "src/db/chat/thread_store.h"
#include "src/db/db_utils.h"

namespace qel::commands::new_thread {

std::vector<db::RecordId> parse_group_ids(std::vector<std::string> texts) {
  return db::chat::group_ids_to_record_ids(std::move(texts));
}

Result<db::chat::ThreadData, json::Value> new_thread(docdb::Database& db, NewThreadArgs args) {
  using db::db_utils::record_id_with_default_table;
  auto thread = db::chat::StoredThreadData::make_default();
  if (args.workspace_id) thread.workspace_id = record_id_with_default_table(*args.workspace_id, "workspace");
  if (args.parent_thread_id)
    thread.parent_thread_id = record_id_with_default_table(*args.parent_thread_id, db::chat::kThreadTable);
  // An absent list keeps the default groups, while a list that is present replaces them, even when
  // empty.
  if (args.group_ids) thread.group_ids = parse_group_ids(std::move(*args.group_ids));
  // A JSON null counts as not sent, so the default context stays.
  if (args.extension_context && !args.extension_context->is_null())
    thread.extension_context = std::move(args.extension_context);
  const db::RecordId id = db::db_utils::new_random_record_id(db::chat::kThreadTable);
  // The record carries the same id it is stored under below.
  thread.id = id;
  // The three texts tell apart a failed insert, a failed read and a row missing afterwards.
  auto created = db::chat::create_and_read_back(
      db, id, thread, {"create error: ", "select created thread error: ", "created thread missing after insert"});
  if (!created.ok()) return Err(json::Value(created.error().message));
  return db::chat::thread_to_interface_form(std::move(created).value());
}

}  // namespace qel::commands::new_thread

namespace qel::commands {

CommandResult handle_new_thread(const Database& database, OptionalText workspace_id, OptionalText parent_thread_id,
                                std::optional<Json> extension_context,
                                std::optional<std::vector<std::string>> group_ids) {
  return with_database(database, [&](docdb::Database& db) {
    // The arguments are moved out of the captured references, so this callback can serve one run
    // only.
    return new_thread::new_thread(
        db, {std::move(workspace_id), std::move(parent_thread_id), std::move(extension_context), std::move(group_ids)});
  });
}

}  // namespace qel::commands
