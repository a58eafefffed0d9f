// The thread list the interface sees.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/docdb/database.h"
#include "platform/shell/call.h"
#include "src/db/chat/thread.h"

namespace qel::commands::get_thread_list {

// The threads not hidden from the main thread list, in order, each in its interface form.
std::vector<db::chat::ThreadData> visible_threads_for_interface(std::vector<db::chat::StoredThreadData> threads);

// One record id in "group" per text, same order; a blank text gives an empty key.
std::vector<db::RecordId> group_record_ids(const std::vector<std::string>& texts);

// The visible threads matching the optional title search, workspace and groups (an empty group
// list is no condition), newest first, in their interface form; or the error
// value {"error": code, "message": text}.
Result<std::vector<db::chat::ThreadData>, json::Value> get_thread_list(docdb::Database& db, std::optional<std::string> search_query,
                                                 std::optional<std::string> workspace_id,
                                                 std::optional<std::vector<std::string>> group_ids);

// The same list as the answer the interface gets, written straight from the stored rows when the
// answer is handed on (WrittenJson::by_pieces): each thread is read, put in its interface form and
// written in field order one at a time (the whole list never exists as records), giving the text
// reply_list writes for get_thread_list's list.
shell::WrittenJson thread_list_pieces(docdb::Database db, std::optional<std::string> search_query,
                                      std::optional<std::string> workspace_id,
                                      std::optional<std::vector<std::string>> group_ids);

}  // namespace qel::commands::get_thread_list
