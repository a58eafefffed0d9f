#include "src/commands/get_thread_list.h"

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

Result<shell::WrittenJson, json::Value> thread_list_answer(docdb::Database& db, std::optional<std::string> search_query,
                                                           std::optional<std::string> workspace_id,
                                                           std::optional<std::vector<std::string>> group_ids) {
  json::TextWriter w;
  w.begin_array();
  bool first = true;
  auto listed = db::chat::each_listed_thread(
      db, list_filter(std::move(search_query), std::move(workspace_id), std::move(group_ids)),
      [&](db::chat::StoredThreadData thread, size_t rows) {
        if (db::chat::is_hidden_from_thread_list(thread)) return;
        const db::chat::ThreadData item = db::chat::thread_to_interface_form(std::move(thread));
        codec::Codec<db::chat::ThreadData>::write(w, item);
        // Room for the whole text after the first item, as reply_list takes it: a long list of
        // large items is written without growing.
        if (first) w.reserve(w.text().size() * rows / 8 * 9 + 64);
        first = false;
      });
  if (!listed.ok()) return Err(error_object(listed.error().kind, listed.error().message));
  w.end_array();
  return shell::WrittenJson::by_writer(w.take());
}

}  // namespace qel::commands::get_thread_list

namespace qel::commands {

CommandResult handle_get_thread_list(const Database& database, OptionalText search_query, OptionalText workspace_id,
                                     std::optional<std::vector<std::string>> group_ids) {
  return with_database(database, [&](docdb::Database& db) {
    return get_thread_list::thread_list_answer(db, std::move(search_query), std::move(workspace_id), std::move(group_ids));
  });
}

}  // namespace qel::commands
