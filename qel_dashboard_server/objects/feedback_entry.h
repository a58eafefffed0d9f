// Feedback members send on answers (table `feedback_entry`), and one row of the feedback listing,
// which adds the author's user name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "qel_dashboard_server/objects/record_value.h"

namespace qel::dashboard_server::records {

struct FeedbackEntry {
  std::optional<RecordId> id{};
  std::string user_id;       // the author's record id as text: "user:" and the key in the query notation
  std::string workspace_id;  // the workspace's key exactly as the request named it
  std::optional<std::string> group_id{};
  std::string feedback_content;
  uint64_t timestamp = 0;  // as the sender gave it

  static constexpr std::string_view kTypeName = "FeedbackEntry";
  static auto fields() {
    return std::tuple{field("id", &FeedbackEntry::id),
                      field("user_id", &FeedbackEntry::user_id),
                      field("workspace_id", &FeedbackEntry::workspace_id),
                      field("group_id", &FeedbackEntry::group_id),
                      field("feedback_content", &FeedbackEntry::feedback_content),
                      field("timestamp", &FeedbackEntry::timestamp)};
  }
  bool operator==(const FeedbackEntry&) const = default;
};

// A row of the listing: the entry's fields and the author's user name, when the author still exists.
struct FeedbackEntryWithUser {
  std::optional<RecordId> id;
  std::string user_id;
  std::string workspace_id;
  std::optional<std::string> group_id;
  std::string feedback_content;
  uint64_t timestamp = 0;
  std::optional<std::string> username;

  static constexpr std::string_view kTypeName = "FeedbackEntryWithUser";
  static auto fields() {
    return std::tuple{field("id", &FeedbackEntryWithUser::id),
                      field("user_id", &FeedbackEntryWithUser::user_id),
                      field("workspace_id", &FeedbackEntryWithUser::workspace_id),
                      field("group_id", &FeedbackEntryWithUser::group_id),
                      field("feedback_content", &FeedbackEntryWithUser::feedback_content),
                      field("timestamp", &FeedbackEntryWithUser::timestamp),
                      field("username", &FeedbackEntryWithUser::username)};
  }
};

}  // namespace qel::dashboard_server::records
