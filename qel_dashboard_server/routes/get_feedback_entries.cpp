// GetFeedbackEntries: a workspace's feedback, newest first, with each author's user name. A
// selection that would pass the reply limit is answered with its oldest entries that fit, so that
// asking again with `since_timestamp` set to the first entry's timestamp pages on to the rest.
#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/objects/feedback_entry.h"
#include "qel_dashboard_server/objects/record_ids.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/routes/text_limits.h"
#include "qel_dashboard_server/routes/workspace_routes.h"

namespace qel::dashboard_server::routes {

namespace {

// An entry keeps its author as a plain text (the author's record id as AddFeedbackEntry writes it,
// or whatever else was stored there, the empty text included), so the user names are looked up
// afterwards for the texts that name a user: a text that reads as no record id leaves its entry
// without a name instead of failing the listing.
constexpr std::string_view kFeedbackListing = R"(
        SELECT
            id,
            user_id,
            workspace_id,
            group_id,
            feedback_content,
            timestamp
        FROM feedback_entry
        WHERE workspace_id = $workspace_id
        )";

constexpr std::string_view kUserTablePrefix = "user:";

// The user name of each author text that names an existing user ("user:" and the key), by that
// text. Only ids and names are read, so that a user record that no longer decodes as a whole
// still gives its name.
Result<std::map<std::string, std::string>, RpcStatus> author_names(docdb::Database& db,
                                                                   const std::vector<records::FeedbackEntryWithUser>& rows) {
  std::map<std::string, std::string> keys;  // the user's key → the author text naming it
  for (const auto& row : rows) {
    if (row.user_id.starts_with(kUserTablePrefix)) keys.emplace(records::user_key_of(row.user_id), row.user_id);
  }
  std::map<std::string, std::string> names;
  if (keys.empty()) return names;
  docdb::Array ids;
  for (const auto& [key, text] : keys) ids.emplace_back(docdb::RecordId{"user", key});
  auto result = db.query("SELECT id, username FROM user WHERE id IN $ids", {{"ids", docdb::Value(std::move(ids))}});
  if (!result.ok()) return Err(internal_error("Failed to query feedback authors: " + result.error().message));
  if (result->empty() || !(*result)[0].ok()) {
    return Err(internal_error("Failed to query feedback authors: " +
                              (result->empty() ? std::string("no result") : (*result)[0].error().message)));
  }
  const docdb::Value& found = (*result)[0].value();
  if (!found.is_array()) return names;
  for (const auto& user : found.as_array()) {
    const docdb::Value& id = user.get("id");
    const docdb::Value& username = user.get("username");
    if (!id.is_record_id() || !username.is_string()) continue;
    auto it = keys.find(id.as_record_id().key);
    if (it != keys.end()) names.emplace(it->second, username.as_string());
  }
  return names;
}

std::vector<qel_dashboard::FeedbackEntry> feedback_entries_to_messages(std::vector<records::FeedbackEntryWithUser> rows) {
  std::vector<qel_dashboard::FeedbackEntry> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    qel_dashboard::FeedbackEntry e;
    e.set_id(row.id ? records::record_key_notation(row.id->key) : "");
    e.set_user_id(std::move(row.user_id));
    e.set_username(row.username ? std::move(*row.username) : "Unknown");
    e.set_timestamp(row.timestamp);
    if (row.group_id) e.set_group_id(std::move(*row.group_id));
    e.set_feedback_content(std::move(row.feedback_content));
    out.push_back(std::move(e));
  }
  return out;
}

size_t varint_size(size_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// The index of the first (newest) entry that the reply keeps: every entry when they fit; else the
// newest are left out until the rest fits, and with them the kept entries of the same time as the
// last one left out, so that the next page (`since_timestamp` = the first kept entry's time)
// misses none. When the entries of that one time alone pass the limit they are split.
size_t first_kept(const std::vector<qel_dashboard::FeedbackEntry>& entries, size_t limit) {
  size_t total = 0;
  std::vector<size_t> sizes;
  sizes.reserve(entries.size());
  for (const auto& e : entries) {
    const size_t body = e.ByteSizeLong();
    sizes.push_back(1 + varint_size(body) + body);
    total += sizes.back();
  }
  size_t first = 0;
  while (first < entries.size() && total > limit) total -= sizes[first++];
  if (first == 0) return 0;
  size_t whole = first;
  while (whole < entries.size() && entries[whole].timestamp() == entries[first - 1].timestamp()) ++whole;
  return whole < entries.size() ? whole : first;
}

}  // namespace

Answer<qel_dashboard::GetFeedbackEntriesReply> DashboardServiceImpl::get_feedback_entries(
    Request<qel_dashboard::GetFeedbackEntriesObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  QEL_TRY_VOID(permissions::require_workspace_permission(db, *caller.id, id_in("workspace", m.workspace_id()),
                                                         "view_feedback"));
  std::string text(kFeedbackListing);
  docdb::Params params{{"workspace_id", docdb::Value(m.workspace_id())}};
  if (m.has_since_timestamp()) {
    text += " AND timestamp > $since_timestamp";
    params["since_timestamp"] = docdb::Value::from_unsigned(m.since_timestamp());
  }
  text += " ORDER BY timestamp DESC";
  if (m.has_limit()) {
    text += " LIMIT $limit";
    params["limit"] = docdb::Value(static_cast<int64_t>(m.limit()));
  }
  auto result = db.query(text, params);
  if (!result.ok()) return Err(internal_error("Failed to query feedback entries: " + result.error().message));
  auto rows = records::take_list<records::FeedbackEntryWithUser>(*result, 0);
  if (!rows.ok()) return Err(internal_error("Failed to take feedback entries: " + rows.error().message));
  QEL_TRY(auto names, author_names(db, *rows));
  for (auto& row : *rows) {
    if (auto it = names.find(row.user_id); it != names.end()) row.username = it->second;
  }
  auto entries = feedback_entries_to_messages(std::move(rows).value());
  qel_dashboard::GetFeedbackEntriesReply listing;
  for (size_t i = first_kept(entries, kListingReplyLimit); i < entries.size(); ++i) {
    *listing.add_entries() = std::move(entries[i]);
  }
  return reply(std::move(listing));
}

}  // namespace qel::dashboard_server::routes
