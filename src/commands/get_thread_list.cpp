#include "src/commands/get_thread_list.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "common/error_shapes.h"
#include "src/commands/frames.h"
#include "src/commands/handlers.h"
#include "src/db/chat/thread_store.h"
#include "src/db/db_utils.h"

namespace qel::commands::get_thread_list {

std::vector<db::chat::ThreadData> visible_threads_for_interface(std::vector<db::chat::StoredThreadData> threads) {
  std::vector<db::chat::ThreadData> out;
  for (auto& t : threads)
    if (!db::chat::is_hidden_from_thread_list(t)) out.push_back(db::chat::thread_to_interface_form(std::move(t)));
  return out;
}

std::vector<db::RecordId> group_record_ids(const std::vector<std::string>& texts) {
  std::vector<db::RecordId> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(db::db_utils::record_id_with_default_table(t, "group"));
  return out;
}

namespace {

db::chat::ThreadListFilter list_filter(std::optional<std::string> search_query, std::optional<std::string> workspace_id,
                                       std::optional<std::vector<std::string>> group_ids) {
  db::chat::ThreadListFilter filter;
  filter.search_query = std::move(search_query);
  if (workspace_id) filter.workspace_id = db::db_utils::record_id_with_default_table(*workspace_id, "workspace");
  if (group_ids) filter.group_ids = group_record_ids(*group_ids);
  return filter;
}

}  // namespace

Result<std::vector<db::chat::ThreadData>, json::Value> get_thread_list(docdb::Database& db, std::optional<std::string> search_query,
                                                 std::optional<std::string> workspace_id,
                                                 std::optional<std::vector<std::string>> group_ids) {
  auto rows = db::chat::list_threads(db, list_filter(std::move(search_query), std::move(workspace_id), std::move(group_ids)));
  if (!rows.ok()) return Err(error_object(rows.error().kind, rows.error().message));
  return visible_threads_for_interface(std::move(rows).value());
}

namespace {

// Puts the list's text: "[", each visible thread in its interface form, written in field order,
// between commas, "]". Nothing is put before the first thread is read; when the reading fails
// later, the list put so far is closed and the error answered.
Result<void, json::Value> put_thread_list(docdb::Database& db, const db::chat::ThreadListFilter& filter,
                                          const shell::WrittenJson::Put& put) {
  bool opened = false;
  size_t last_item = 0;
  Result<void, json::Value> outcome;
  try {
    auto listed = db::chat::each_listed_thread(db, filter, [&](db::chat::StoredThreadData thread) {
      if (db::chat::is_hidden_from_thread_list(thread)) return;
      const db::chat::ThreadData item = db::chat::thread_to_interface_form(std::move(thread));
      json::TextWriter w;
      w.reserve(last_item + last_item / 4 + 64);
      codec::Codec<db::chat::ThreadData>::write(w, item);
      last_item = w.text().size();
      put(opened ? "," : "[");
      opened = true;
      put(w.text());
    });
    if (!listed.ok()) outcome = Err(error_object(listed.error().kind, listed.error().message));
  } catch (const std::exception& e) {
    // As the command's frame words an exception; the list put so far is still closed.
    outcome = Err(json::Value(std::string("command get_thread_list failed: ") + e.what()));
  }
  if (!outcome.ok()) {
    if (opened) put("]");
    return outcome;
  }
  put(opened ? "]" : "[]");
  return {};
}

}  // namespace

shell::WrittenJson thread_list_pieces(docdb::Database db, std::optional<std::string> search_query,
                                      std::optional<std::string> workspace_id,
                                      std::optional<std::vector<std::string>> group_ids) {
  return shell::WrittenJson::by_pieces(
      [db = std::move(db), filter = list_filter(std::move(search_query), std::move(workspace_id), std::move(group_ids))](
          const shell::WrittenJson::Put& put) mutable -> Result<void, json::Value> { return put_thread_list(db, filter, put); });
}

}  // namespace qel::commands::get_thread_list

namespace qel::commands {

CommandResult handle_get_thread_list(const Database& database, OptionalText search_query, OptionalText workspace_id,
                                     std::optional<std::vector<std::string>> group_ids) {
  // Written as it is handed on: the headless shell's output takes it in pieces, so a long list is
  // never held whole there; every other way gathers it first.
  return with_database(database, [&](docdb::Database& db) -> CommandResult {
    return shell::Reply(get_thread_list::thread_list_pieces(db, std::move(search_query), std::move(workspace_id),
                                                            std::move(group_ids)));
  });
}

}  // namespace qel::commands
