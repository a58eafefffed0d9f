/*
 * Turns the text id into a record id, removes that record and answers JSON null; the handler runs
 * this on the open main database.
 */
#include "src/commands/delete_thread.h"

#include "common/error_shapes.h"
#include "src/commands/frames.h"
#include "src/commands/handlers.h"
#include "src/commands/thread_ids.h"
#include "src/db/chat/thread_store.h"

namespace qel::commands::delete_thread {

Result<json::Value, json::Value> delete_thread(docdb::Database& db, std::string_view thread_id) {
  // Both failures below take this one shape, so a caller can't tell them apart by the "error" key.
  auto fail = [](const Error& e) { return Err(error_object("delete", e.message)); };
  // A refused id returns here, before the database is touched.
  auto id = thread_record_id(thread_id);
  if (!id.ok()) return fail(id.error());
  if (auto removed = db::chat::delete_thread_record(db, *id); !removed.ok()) return fail(removed.error());
  return json::Value(nullptr);
}

}  // namespace qel::commands::delete_thread

namespace qel::commands {

CommandResult handle_delete_thread(const Database& database, std::string thread_id) {
  return with_database(database, [&](docdb::Database& db) { return delete_thread::delete_thread(db, thread_id); });
}

}  // namespace qel::commands
