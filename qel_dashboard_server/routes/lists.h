// Small list operations the service methods share: member lists of records, e-mail addresses in
// their compared form, the ids of workspaces, the names of user rows and an e-mail's cc list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qel_dashboard_server/objects/pending_invite.h"
#include "qel_dashboard_server/objects/user.h"
#include "qel_dashboard_server/objects/workspace.h"

namespace qel::dashboard_server::routes {

// The address with Unicode white space removed at both ends and A-Z turned into a-z; every other
// character unchanged. Two addresses are the same when these forms are equal byte for byte.
std::string normalize_email(std::string_view email);

// True when the text holds a CR or an LF: an address or header text with one would add header
// lines of its own to the mail it goes into.
bool breaks_line(std::string_view text);

// True when an element equals `id` (same table and key).
bool contains_record_id(const std::vector<docdb::RecordId>& ids, const docdb::RecordId& id);
// Removes every element equal to `id` (same table and key); the others keep their order.
void remove_record_id(std::vector<docdb::RecordId>& ids, const docdb::RecordId& id);
// Removes every entry of `user_id`; the others keep their order.
void remove_member_permissions(std::vector<records::GroupMemberPermissions>& entries, const docdb::RecordId& user_id);
// The list with `email` appended unchanged, unless an element has its normalised form already.
std::vector<std::string> add_unique_email(std::vector<std::string> emails, std::string_view email);

// The ids of the workspaces, in order (every stored workspace carries one).
std::vector<docdb::RecordId> workspace_ids_of(std::vector<records::Workspace> workspaces);
// The user names of the rows, in order.
std::vector<std::string> usernames_of_rows(const std::vector<records::IdUsernameRow>& rows);
// Each entry trimmed of Unicode white space; empty ones dropped; order and repeats kept.
std::vector<std::string> trimmed_cc_list(const std::vector<std::string>& cc);

// True when the invitation names the account: its `user` is the account's id, or its `email` has
// the same normalised form as the account's (`normalized_email`).
bool invite_matches_user(const records::PendingInvite& invite, const records::User& user,
                         std::string_view normalized_email);

}  // namespace qel::dashboard_server::routes
