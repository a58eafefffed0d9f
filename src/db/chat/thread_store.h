// Threads in table `thread` of the main database: the conversions between the interface form and
// the storage form, the record a stored thread becomes and is read back from, and the database
// operations of the thread commands. Every operation takes the open database handle; record ids
// reach statements only as bound values.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/docdb/database.h"
#include "src/db/chat/thread.h"

namespace qel::db::chat {

inline constexpr const char* kThreadTable = "thread";

// Interface form to storage form: `id` and `parentThreadId` in "thread", `originalAgentId` in
// "agent", `workspaceId` in "workspace", each group in "group"; blank links become absent
// (blank groups are dropped).
StoredThreadData thread_with_record_ids(ThreadData thread);

// Group texts to record ids in "group", blank texts dropped, order kept.
std::vector<RecordId> group_ids_to_record_ids(std::vector<std::string> texts);

// The record content of a thread: every field under its key, links as database record ids (absent
// ones removed), "groupIds" always an array of record ids. Fails only for a number the database
// cannot hold exactly.
Result<docdb::Value> thread_into_value(const StoredThreadData& thread);

// A stored record (or a query row) read back as a thread: links in any of their JSON forms are
// normalised first; missing keys take the new thread's values. Errors carry the reader's text.
Result<StoredThreadData> thread_from_record(const docdb::Value& record);

// The thread record `id`, none when there is no such record.
Result<std::optional<StoredThreadData>> select_thread(docdb::Database& db, const RecordId& id);

// Creates the record `id` (failing when the key is taken) with the thread as its content.
Status create_thread_record(docdb::Database& db, const RecordId& id, const StoredThreadData& thread);

// Creates the record `id` and reads it back, the id put in when the record read carries none.
// The texts of the three failures are the caller's.
struct CreateFailureTexts {
  std::string create;     // followed by the database error's text
  std::string select;     // followed by the database error's text
  std::string missing;    // alone
};
Result<StoredThreadData> create_and_read_back(docdb::Database& db, const RecordId& id,
                                              const StoredThreadData& thread, const CreateFailureTexts& texts);

// Removes one record of table `thread`, whether or not it still reads as a thread. A missing
// record is no failure.
Status delete_thread_record(docdb::Database& db, const RecordId& id);

// The thread list statement assembled from its fixed pieces for the conditions given.
std::string thread_list_statement(bool search, bool workspace, bool groups);

struct ThreadListFilter {
  std::optional<std::string> search_query;
  std::optional<RecordId> workspace_id;
  std::vector<RecordId> group_ids;  // empty: no group condition
};

// The stored threads matching the filter, newest first, each with the six listed fields and the
// new thread's values for the rest (hidden threads included; the caller leaves them out). A record
// that does not read as a thread is left out with a warning naming its id. An error's kind is its code: "query_with_group_filter" with a group condition, else
// "query_with_conditions" with a search or workspace condition, else "query".
Result<std::vector<StoredThreadData>> list_threads(docdb::Database& db, const ThreadListFilter& filter);

// The same threads, in the same order, handed to `each` one at a time as the store reads them: a
// long list is never held whole, neither as rows nor as threads. When the read fails part way,
// the threads handed on so far are followed by the error. Errors as list_threads.
Status each_listed_thread(docdb::Database& db, const ThreadListFilter& filter,
                          const std::function<void(StoredThreadData thread)>& each);

}  // namespace qel::db::chat
