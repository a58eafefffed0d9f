/*
 * Fetches one thread for the interface: the id text becomes a record id, that record is read, and
 * the stored form is converted. A failure of the first two steps ends in the same "thread_select"
 * error value.
 */
#include "src/commands/get_full_thread_object.h"

#include "common/error_shapes.h"
#include "src/commands/frames.h"
#include "src/commands/handlers.h"
#include "src/commands/thread_ids.h"
#include "src/db/chat/thread_store.h"

namespace qel::commands::get_full_thread_object {

Result<std::optional<db::chat::ThreadData>, json::Value> get_full_thread_object(docdb::Database& db, std::string_view thread_id) {
  auto fail = [](const Error& e) { return Err(error_object("thread_select", e.message)); };
  auto id = thread_record_id(thread_id);
  if (!id.ok()) return fail(id.error());
  auto read = db::chat::select_thread(db, *id);
  if (!read.ok()) return fail(read.error());
  // No record is a success holding an empty optional, so callers must check for it separately from
  // an error.
  if (!*read) return std::optional<db::chat::ThreadData>();
  db::chat::StoredThreadData thread = std::move(**read);
  // A stored thread without its own id gets the one it was found under, before the conversion
  // consumes it.
  if (!thread.id) thread.id = *id;
  return std::optional(db::chat::thread_to_interface_form(std::move(thread)));
}

}  // namespace qel::commands::get_full_thread_object

namespace qel::commands {

CommandResult handle_get_full_thread_object(const Database& database, std::string thread_id) {
  return with_database(
      database, [&](docdb::Database& db) { return get_full_thread_object::get_full_thread_object(db, thread_id); });
}

}  // namespace qel::commands
