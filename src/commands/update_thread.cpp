/*
 * Replaces a thread's stored record with one sent from outside, inside a single transaction.
 * update_thread merges adjacent parts and checks the id before any transaction opens, then
 * write_in reads, merges and upserts through that transaction. A failed write cancels it, and only
 * a successful one is committed. handle_update_thread runs this on the opened database and answers
 * null, or rejects with the error object as it came.
 */
#include "src/commands/update_thread.h"

#include <fmt/format.h>

#include "common/error_shapes.h"
#include "src/commands/frames.h"
#include "src/commands/handlers.h"
#include "src/commands/thread_ids.h"
#include "src/db/chat/thread_store.h"
#include "src/db/db_utils.h"

namespace qel::commands::update_thread {

namespace {

// One step inside the transaction: the stored record read, carried over and replaced.
Result<std::monostate, json::Value> write_in(docdb::Database& tx, const db::RecordId& target,
                                             db::chat::StoredThreadData thread) {
  // Read through the same transaction as the upsert below, so the links carried over belong to the
  // record being replaced.
  auto stored = db::chat::select_thread(tx, target);
  if (!stored.ok()) return Err(error_object("thread_select", stored.error().message));
  // With no stored record the incoming workspace, parent and creation time stand, and the upsert
  // stores the thread as sent.
  if (*stored) thread = carry_over_links(std::move(thread), **stored);
  // The record's content names the record it is stored in.
  thread.id = target;
  auto content = db::chat::thread_into_value(thread);
  if (!content.ok()) return Err(error_object("query", content.error().message));
  auto written = tx.upsert(db::db_utils::to_database_id(target), *content);
  if (!written.ok()) return Err(error_object("query", written.error().message));
  return std::monostate{};
}

}  // namespace

// Carries both failures: the earlier error object is dumped as JSON into the message, so the
// reason the write failed is not lost behind the failed cancel.
json::Value cancel_failure_value(const json::Value& earlier, std::string_view cancel_error) {
  return error_object("thread_transaction_cancel",
                      fmt::format("Failed to cancel update thread transaction after error ({}): {}",
                                  json::dump(earlier), cancel_error));
}

Result<std::monostate, json::Value> update_thread(docdb::Database& db, db::chat::ThreadData incoming) {
  db::chat::StoredThreadData thread = rebuild_messages(db::chat::thread_with_record_ids(std::move(incoming)));
  if (!thread.id) return Err(error_object("missing_thread_id", "update_thread requires thread.id"));
  // Only threads are written: an id naming another table ("secrets:main") is refused, as the
  // commands that read or remove a thread refuse it.
  if (auto named = names_a_thread(*thread.id); !named.ok()) return Err(error_object("thread_select", named.error().message));
  // Built before thread is moved into write_in, because the key is read from it.
  const db::RecordId target{db::chat::kThreadTable, thread.id->key};
  auto tx = db.begin();
  if (!tx.ok()) return Err(error_object("thread_transaction_start", tx.error().message));
  auto written = write_in(*tx, target, std::move(thread));
  if (!written.ok()) {
    if (auto cancelled = tx->cancel(); !cancelled.ok())
      return Err(cancel_failure_value(written.error(), cancelled.error().message));
    return written;
  }
  if (auto committed = tx->commit(); !committed.ok())
    return Err(error_object("thread_transaction_commit", committed.error().message));
  return std::monostate{};
}

}  // namespace qel::commands::update_thread

namespace qel::commands {

CommandResult handle_update_thread(const Database& database, db::chat::ThreadData thread) {
  return with_database(database, [&](docdb::Database& db) -> CommandResult {
    // Moves out of the captured thread, so this callback can run only once per call.
    auto saved = update_thread::update_thread(db, std::move(thread));
    if (!saved.ok()) return reject(std::move(saved).error());
    return Json(nullptr);
  });
}

}  // namespace qel::commands
