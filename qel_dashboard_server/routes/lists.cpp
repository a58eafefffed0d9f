/*
 * Pure helpers on in-memory strings and lists: nothing here reads or writes the database, so
 * callers store results themselves. The two remove functions edit the caller's vector in place;
 * the others return a value. Duplicate checks and invitation matching both rest on
 * normalize_email, so changing it changes both.
 */
#include "qel_dashboard_server/routes/lists.h"

#include <algorithm>

#include "common/unicode.h"

namespace qel::dashboard_server::routes {

bool breaks_line(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

std::string normalize_email(std::string_view email) {
  std::string out(unicode::trim(email));
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 characters lie outside A-Z, so this bytewise step leaves them
    // intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains_record_id(const std::vector<docdb::RecordId>& ids, const docdb::RecordId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

void remove_record_id(std::vector<docdb::RecordId>& ids, const docdb::RecordId& id) {
  std::erase_if(ids, [&](const docdb::RecordId& x) { return x.table == id.table && x.key == id.key; });
}

void remove_member_permissions(std::vector<records::GroupMemberPermissions>& entries, const docdb::RecordId& user_id) {
  std::erase_if(entries, [&](const records::GroupMemberPermissions& e) {
    return e.user_id.table == user_id.table && e.user_id.key == user_id.key;
  });
}

std::vector<std::string> add_unique_email(std::vector<std::string> emails, std::string_view email) {
  const std::string wanted = normalize_email(email);
  for (const auto& e : emails) {
    if (normalize_email(e) == wanted) return emails;
  }
  emails.emplace_back(email);
  return emails;
}

std::vector<docdb::RecordId> workspace_ids_of(std::vector<records::Workspace> workspaces) {
  std::vector<docdb::RecordId> out;
  out.reserve(workspaces.size());
  for (auto& w : workspaces) {
    // A workspace without an id is skipped, so the result can be shorter than the input.
    if (w.id) out.push_back(std::move(*w.id));
  }
  return out;
}

std::vector<std::string> usernames_of_rows(const std::vector<records::IdUsernameRow>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r.username);
  return out;
}

std::vector<std::string> trimmed_cc_list(const std::vector<std::string>& cc) {
  std::vector<std::string> out;
  for (const auto& entry : cc) {
    const auto trimmed = unicode::trim(entry);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

bool invite_matches_user(const records::PendingInvite& invite, const records::User& user,
                         std::string_view normalized_email) {
  if (invite.user && user.id && invite.user->table == user.id->table && invite.user->key == user.id->key) return true;
  // Also reached when both ids exist but differ. Only the invitation's address is normalised here;
  // normalized_email must arrive in that form.
  return invite.email && normalize_email(*invite.email) == normalized_email;
}

}  // namespace qel::dashboard_server::routes
