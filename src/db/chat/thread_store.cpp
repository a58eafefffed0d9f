/*
 * Turns threads into database records and back, and runs the create, read, delete and list
 * operations on them. Writes pass through thread_into_value, which puts database record ids where
 * the links are; reads pass through thread_from_record, which brings the links into one JSON form
 * before the codec sees them. Listing builds its statement from three flags and streams the rows
 * to a callback, with list_threads merely collecting what the callback receives. No state is kept
 * between calls: each operation works on the database handle it is given.
 */
#include "src/db/chat/thread_store.h"

#include "common/log.h"
#include "src/db/db_utils.h"

namespace qel::db::chat {

constexpr std::string_view kTarget = "qel_tarvel::db::chat";

using db_utils::link_record_id;
using db_utils::to_database_id;

// The result can be shorter than the input, so positions in the two lists need not match.
// Duplicates stay.
std::vector<RecordId> group_ids_to_record_ids(std::vector<std::string> texts) {
  std::vector<RecordId> out;
  out.reserve(texts.size());
  for (auto& t : texts)
    if (auto id = link_record_id(std::move(t), "group")) out.push_back(std::move(*id));
  return out;
}

StoredThreadData thread_with_record_ids(ThreadData t) {
  auto link = [](std::optional<std::string>&& text, const char* table) { return link_record_id(text, table); };
  return with_links_converted<RecordId>(std::move(t), link, group_ids_to_record_ids);
}

namespace {

// An empty result makes set_or_remove_field drop the key, so an absent link leaves no null in the
// record.
std::optional<docdb::Value> link_value(const std::optional<RecordId>& id) {
  if (!id) return std::nullopt;
  return docdb::Value(to_database_id(*id));
}

}  // namespace

// The codec first writes the whole thread as JSON, then the link fields are overwritten with
// database record ids. The list statement compares workspaceId and groupIds with bound record ids,
// so the stored links must have that same type.
Result<docdb::Value> thread_into_value(const StoredThreadData& thread) {
  QEL_TRY(docdb::Value value, db_utils::to_database_value(codec::to_value(thread)));
  if (!value.is_object()) return value;
  auto& o = value.as_object();
  db_utils::set_or_remove_field(o, "id", link_value(thread.id));
  db_utils::set_or_remove_field(o, "originalAgentId", link_value(thread.original_agent_id));
  db_utils::set_or_remove_field(o, "workspaceId", link_value(thread.workspace_id));
  docdb::Array groups;
  groups.reserve(thread.group_ids.size());
  for (const auto& g : thread.group_ids) groups.emplace_back(to_database_id(g));
  // Written even when empty, because the group condition of the list statement takes the length of
  // this array.
  o["groupIds"] = docdb::Value(std::move(groups));
  db_utils::set_or_remove_field(o, "parentThreadId", link_value(thread.parent_thread_id));
  return value;
}

Result<StoredThreadData> thread_from_record(const docdb::Value& record) {
  json::Value j = db_utils::from_database_value(record);
  if (j.is_object()) {
    for (const char* f : {"id", "originalAgentId", "workspaceId"}) db_utils::normalize_record_id_field(j, f);
    if (auto it = j.find("groupIds"); it != j.end() && it->is_array()) {
      // An element that cannot be taken as a record id stays as it is, and the codec below decides
      // whether the thread still reads.
      for (auto& e : *it)
        if (auto id = db_utils::record_id_from_json(e)) e = db_utils::record_id_to_json(*id);
    }
    db_utils::normalize_record_id_field(j, "parentThreadId");
  }
  auto thread = codec::from_value<StoredThreadData>(std::move(j));
  if (!thread.ok()) return Err(std::move(thread).error().message);
  return std::move(thread).value();
}

namespace {
Result<std::optional<StoredThreadData>> read_thread(docdb::Database& db, const RecordId& id) {
  QEL_TRY(docdb::Value record, db.select(to_database_id(id)));
  if (record.is_none()) return std::optional<StoredThreadData>();
  QEL_TRY(StoredThreadData thread, thread_from_record(record));
  return std::optional<StoredThreadData>(std::move(thread));
}
}  // namespace

// Keeps three outcomes apart: an error when the query or the conversion fails, an empty optional
// when there is no record, and the thread otherwise.
Result<std::optional<StoredThreadData>> select_thread(docdb::Database& db, const RecordId& id) {
  QEL_TRY(docdb::Value record, db.select(to_database_id(id)));
  if (record.is_none()) return std::optional<StoredThreadData>();
  QEL_TRY(StoredThreadData thread, thread_from_record(record));
  return std::optional<StoredThreadData>(std::move(thread));
}

Status create_thread_record(docdb::Database& db, const RecordId& id, const StoredThreadData& thread) {
  QEL_TRY(docdb::Value content, thread_into_value(thread));
  // The id inside the content is set to the key being created, since thread.id may be absent or
  // name another record.
  if (content.is_object()) content.as_object()["id"] = docdb::Value(to_database_id(id));
  QEL_TRY(docdb::Value created, db.create(to_database_id(id), content));
  (void)created;
  return Ok();
}

// Each step has its own failure text. When the read back fails, the record already created stays
// in the database.
Result<StoredThreadData> create_and_read_back(docdb::Database& db, const RecordId& id,
                                              const StoredThreadData& thread, const CreateFailureTexts& texts) {
  if (auto created = create_thread_record(db, id, thread); !created.ok())
    return Err(texts.create + created.error().message);
  // The record just made is the call's own new thread.
  auto read = read_thread(db, id);
  if (!read.ok()) return Err(texts.select + read.error().message);
  if (!*read) return Err(texts.missing);
  StoredThreadData out = std::move(**read);
  if (!out.id) out.id = id;
  return out;
}

Status delete_thread_record(docdb::Database& db, const RecordId& id) {
  // The former content is not read back: a record that no longer reads as a thread goes too.
  QEL_TRY(docdb::Value before, db.remove(to_database_id(id)));
  (void)before;
  return Ok();
}

// The first condition present opens with WHERE and later ones with AND: workspace and groups
// without search give "WHERE workspaceId = ... AND (...)". The $ names must match the parameter
// keys bound in each_listed_thread.
std::string thread_list_statement(bool search, bool workspace, bool groups) {
  std::string q = "SELECT id, title, timestampCreated, timestampUpdated, parentThreadId, extensionContext FROM thread";
  if (search) q += " WHERE title ~ $search_query";
  if (workspace) {
    q += search ? " AND" : " WHERE";
    q += " workspaceId = $workspace_id";
  }
  if (groups) {
    q += (search || workspace) ? " AND" : " WHERE";
    // A thread without groups passes whatever the filter; otherwise one shared group is enough.
    // With filter groups a and b, a thread in b and c passes, one in c alone does not.
    q += " (array::len(groupIds) = 0 OR array::len(groupIds[WHERE $group_ids CONTAINS $this]) > 0)";
  }
  q += " ORDER BY timestampCreated DESC";
  return q;
}

Status each_listed_thread(docdb::Database& db, const ThreadListFilter& filter,
                          const std::function<void(StoredThreadData thread)>& each) {
  // The three flags steer both the statement and the bound parameters, which keeps them in step. A
  // search text that is present but empty still counts as a condition.
  const bool search = filter.search_query.has_value();
  const bool workspace = filter.workspace_id.has_value();
  const bool groups = !filter.group_ids.empty();
  const char* code = groups ? "query_with_group_filter" : (search || workspace) ? "query_with_conditions" : "query";
  docdb::Params params;
  if (search) params["search_query"] = docdb::Value(*filter.search_query);
  if (workspace) params["workspace_id"] = docdb::Value(to_database_id(*filter.workspace_id));
  if (groups) {
    docdb::Array ids;
    for (const auto& g : filter.group_ids) ids.emplace_back(to_database_id(g));
    params["group_ids"] = docdb::Value(std::move(ids));
  }
  auto answer = db.query_rows(thread_list_statement(search, workspace, groups), params, [&](docdb::Value& row) {
    auto thread = thread_from_record(row);
    if (!thread.ok()) {
      // One damaged record must not hide every other thread: it is left out and logged.
      std::string which = row.get("id").is_record_id() ? row.get("id").as_record_id().to_string() : "?";
      QEL_WARN(kTarget, "Leaving out stored thread {} that cannot be read: {}", which, thread.error().message);
      return true;
    }
    // Messages and settings are not among the selected columns, so they hold a new thread's values
    // here. Saving such a thread as a full record would lose the stored ones.
    each(std::move(thread).value());
    return true;
  });
  // Failure can show at three levels: the call itself, an answer with no results, or the result of
  // the single statement sent. Each carries the same code.
  if (!answer.ok()) return Err(answer.error().message, code);
  if (answer->empty()) return Err("the thread list statement gave no result", code);
  if (!answer->front().ok()) return Err(answer->front().error().message, code);
  return Ok();
}

Result<std::vector<StoredThreadData>> list_threads(docdb::Database& db, const ThreadListFilter& filter) {
  std::vector<StoredThreadData> out;
  // On an error the threads gathered so far are discarded and only the error is returned.
  QEL_TRY_VOID(each_listed_thread(db, filter, [&](StoredThreadData thread) { out.push_back(std::move(thread)); }));
  return out;
}

}  // namespace qel::db::chat
