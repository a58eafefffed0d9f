// Accounts (table `user`) and the rows that statements selecting a few of its columns give.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "qel_dashboard_server/objects/record_value.h"

namespace qel::dashboard_server::records {

struct User {
  std::optional<RecordId> id{};  // unset on an account about to be created
  uint64_t timestamp_created = 0;
  uint64_t timestamp_updated = 0;
  std::string username;
  std::string full_name{};
  std::string hashed_password{};  // Argon2id, PHC text
  std::string email;  // as registered
  bool is_activated = false;
  uint64_t last_feedback_entry_timestamp = 0;
  // The address in the form addresses are compared in (routes::normalize_email), indexed: every
  // lookup by address reads it. Stores from before it are filled in when the database opens.
  std::optional<std::string> email_normalized{};

  static constexpr std::string_view kTypeName = "User";
  static auto fields() {
    return std::tuple{field("id", &User::id),
                      field("timestamp_created", &User::timestamp_created),
                      field("timestamp_updated", &User::timestamp_updated),
                      field("username", &User::username),
                      field("full_name", &User::full_name),
                      field("hashed_password", &User::hashed_password),
                      field("email", &User::email),
                      field("is_activated", &User::is_activated),
                      field("last_feedback_entry_timestamp", &User::last_feedback_entry_timestamp),
                      field("email_normalized", &User::email_normalized)};
  }
  bool operator==(const User&) const = default;
};

struct IdRow {
  std::optional<RecordId> id;
  static constexpr std::string_view kTypeName = "IdRow";
  static auto fields() { return std::tuple{field("id", &IdRow::id)}; }
};

struct IdEmailRow {
  std::optional<RecordId> id;
  std::string email;
  static constexpr std::string_view kTypeName = "IdEmailRow";
  static auto fields() { return std::tuple{field("id", &IdEmailRow::id), field("email", &IdEmailRow::email)}; }
};

struct IdUsernameRow {
  std::optional<RecordId> id;
  std::string username;
  static constexpr std::string_view kTypeName = "IdUsernameRow";
  static auto fields() {
    return std::tuple{field("id", &IdUsernameRow::id), field("username", &IdUsernameRow::username)};
  }
};

struct LoginUserRow {
  std::optional<RecordId> id;
  std::string full_name;
  std::string hashed_password;
  static constexpr std::string_view kTypeName = "LoginUserRow";
  static auto fields() {
    return std::tuple{field("id", &LoginUserRow::id), field("full_name", &LoginUserRow::full_name),
                      field("hashed_password", &LoginUserRow::hashed_password)};
  }
};

}  // namespace qel::dashboard_server::records
