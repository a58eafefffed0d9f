#include "src/commands/thread_copies.h"

#include "src/commands/thread_ids.h"
#include "src/db/db_utils.h"

namespace qel::commands::thread_copies {

Result<Source> read_source(docdb::Database& db, std::string_view parent_thread_id) {
  auto id = thread_record_id(parent_thread_id);
  if (!id.ok()) return Err("failed to get parent thread: " + id.error().message);
  auto read = db::chat::select_thread(db, *id);
  if (!read.ok()) return Err("failed to get parent thread: " + read.error().message);
  if (!*read) return Err("parent thread not found");
  return Source{std::move(*id), std::move(**read)};
}

Result<db::chat::ThreadData, json::Value> store_new_thread(docdb::Database& db, db::chat::StoredThreadData thread,
                                                  const db::chat::CreateFailureTexts& texts) {
  const db::RecordId id = db::db_utils::new_random_record_id(db::chat::kThreadTable);
  thread.id = id;
  auto created = db::chat::create_and_read_back(db, id, thread, texts);
  if (!created.ok()) return Err(json::Value(created.error().message));
  return db::chat::thread_to_interface_form(std::move(created).value());
}

}  // namespace qel::commands::thread_copies
