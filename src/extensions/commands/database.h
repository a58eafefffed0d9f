// The extension commands on the main database: chat threads (listing, reading, creating, attaching
// data, rewriting), the shared interface settings and document snapshots in the document store.
// Each answers a JSON value or an error text. They never wait for the database: while it is not
// open they fail at once with "database not initialized" (snapshots: "vector database not
// initialized"), and they hold the read side of its state until their last statement has ended.
//
// Threads belong to an extension by their `extensionContext`; listings, bulk deletes, attachments
// and rewrites act only on threads whose context names the calling extension (or on the user's own
// threads where a command reaches those).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.h"
#include "common/repeated_keys.h"
#include "common/result.h"
#include "platform/docdb/database.h"
#include "src/db/chat/thread.h"
#include "src/db/database_state.h"
#include "src/db/vector_db/vector_db_state.h"

namespace qel::extensions::commands::database {

inline constexpr const char* kDatabaseNotInitialized = "database not initialized";

// Runs `body(db)` on the open main database while holding the read side of its state; fails at
// once with "database not initialized" while it is not open.
template <class Body>
Result<json::Value> with_database(app::DatabaseState& state, Body body) {
  auto guard = state.read();
  if (!guard.ok()) return Err(guard.error().message);
  if (!**guard) return Err(kDatabaseNotInitialized);
  docdb::Database db = ***guard;
  return body(db);
}

// The extension context rules: the five texts "extensionId", "appName", "threadKind", "entityType"
// and "entityId" required and stored trimmed ("extensionContext.{key} is required"),
// "hiddenFromMainThreadList" a boolean (true unless given as one), other members kept.
Status normalize_extension_context_map(json::Value& map);
// The same for a value that must be an object ("extensionContext must be an object").
Result<json::Value> normalize_extension_context(const json::Value& value);
// The thread in the interface form plus "threadId", its key text ("" without an id).
Result<json::Value> extension_thread_view(db::chat::StoredThreadData thread);

// The record ids of the threads a call names, as its command reads them: the thread of
// "threadId" ("thread_id"), the parent of "parentThreadId" ("parent_thread_id", an empty text
// counting as none); none when the call names none.
std::optional<db::RecordId> named_thread(const json::Value& args);
std::optional<db::RecordId> named_parent_thread(const json::Value& args);
// The file name a snapshot call's rows are stored under: the sanitised "documentName"
// ("document_name") of an upsert; for a delete the same, else the last component of
// "documentPath" ("document_path"). None when the call names none.
std::optional<std::string> upserted_snapshot_name(const json::Value& args);
std::optional<std::string> deleted_snapshot_name(const json::Value& args);

Result<json::Value> get_thread_list(app::DatabaseState& state, const json::Value& args);
Result<json::Value> list_extension_threads(app::DatabaseState& state, std::string_view caller, const json::Value& args);
Result<json::Value> delete_extension_threads(app::DatabaseState& state, std::string_view caller,
                                             const json::Value& args);
// The thread commands reach only the caller's threads, those whose context names it: another's
// thread reads as absent ("thread not found: {key}" where one is needed), a new thread's parent
// must not be another's, and a rewrite must leave the thread naming the caller.
Result<json::Value> get_full_thread_object(app::DatabaseState& state, std::string_view caller, const json::Value& args);
Result<json::Value> new_thread(app::DatabaseState& state, std::string_view caller, const json::Value& args);
Result<json::Value> create_extension_thread(app::DatabaseState& state, std::string_view caller,
                                            const json::Value& args);
Result<json::Value> set_extension_thread_attachment(app::DatabaseState& state, std::string_view caller,
                                                    const json::Value& args);
Result<json::Value> update_thread(app::DatabaseState& state, std::string_view caller, const json::Value& args,
                                  const json::RepeatedKeys* repeats = nullptr);

Result<json::Value> get_settings(app::DatabaseState& state);
Result<json::Value> set_settings(app::DatabaseState& state, const json::Value& args);

// Snapshots act only on the rows of the calling extension's snapshots (source
// "extension_document_snapshot"), never on a document of the same file name. An upsert of a text
// with something to store first has `prepare_model` (when given) make the model's files present.
Result<json::Value> upsert_document_snapshot(app::VectorDbState& state, std::string_view caller,
                                             const json::Value& args,
                                             const std::function<Status(const app::VectorDB&)>& prepare_model = {});
Result<json::Value> delete_document_snapshot(app::VectorDbState& state, std::string_view caller,
                                             const json::Value& args);
// The chunk capacity of an upsert: "maxChunkSize", else "max_chunk_size" (the first key present
// decides), a non-negative integer clamped to 128..16384; 1200 for anything else or neither.
uint32_t snapshot_chunk_size(const json::Value& args);

}  // namespace qel::extensions::commands::database
