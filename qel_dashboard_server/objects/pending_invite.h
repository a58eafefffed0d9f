// Invitations waiting for an answer (table `pending_invite`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "qel_dashboard_server/objects/record_value.h"

namespace qel::dashboard_server::records {

struct PendingInvite {
  std::optional<RecordId> id;
  std::optional<RecordId> group_id;  // the group the invitee also joins
  // A placeholder until the inviting method sets the real workspace.
  RecordId workspace_id{"none", "none"};
  uint64_t timestamp_created = 0;
  uint64_t timestamp_updated = 0;
  uint64_t send_email_timeout = 0;  // no new invitation e-mail before this time
  std::optional<std::string> email;
  std::optional<RecordId> user;  // the invited account, when known

  static constexpr std::string_view kTypeName = "PendingInvite";
  static auto fields() {
    return std::tuple{field("id", &PendingInvite::id),
                      field("group_id", &PendingInvite::group_id),
                      field("workspace_id", &PendingInvite::workspace_id),
                      field("timestamp_created", &PendingInvite::timestamp_created),
                      field("timestamp_updated", &PendingInvite::timestamp_updated),
                      field("send_email_timeout", &PendingInvite::send_email_timeout),
                      field("email", &PendingInvite::email),
                      field("user", &PendingInvite::user)};
  }
  bool operator==(const PendingInvite&) const = default;
};

}  // namespace qel::dashboard_server::records
