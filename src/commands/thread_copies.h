// The shared steps of the commands that store a new thread made from an existing one.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "platform/docdb/database.h"
#include "src/db/chat/thread.h"
#include "src/db/chat/thread_store.h"

namespace qel::commands::thread_copies {

// The source thread named by `parent_thread_id` with its record id, or the failure text
// ("failed to get parent thread: ..." or "parent thread not found").
struct Source {
  db::RecordId id;
  db::chat::StoredThreadData thread;
};
Result<Source> read_source(docdb::Database& db, std::string_view parent_thread_id);

// Stores `thread` under a fresh random key of "thread", reads it back and answers it in its
// interface form, or the failure text as a JSON string.
Result<db::chat::ThreadData, json::Value> store_new_thread(docdb::Database& db, db::chat::StoredThreadData thread,
                                                  const db::chat::CreateFailureTexts& texts);

}  // namespace qel::commands::thread_copies
