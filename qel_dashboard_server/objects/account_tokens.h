// The codes that account e-mails carry: activation tokens (table `activation_token`) and
// password-reset requests (table `password_reset`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "qel_dashboard_server/objects/record_value.h"

namespace qel::dashboard_server::records {

struct ActivationToken {
  std::optional<RecordId> id{};
  RecordId user_id;
  std::string token;       // the code in the activation link
  uint64_t last_sent = 0;  // when the activation e-mail last went out

  static constexpr std::string_view kTypeName = "ActivationToken";
  static auto fields() {
    return std::tuple{field("id", &ActivationToken::id), field("user_id", &ActivationToken::user_id),
                      field("token", &ActivationToken::token), field("last_sent", &ActivationToken::last_sent)};
  }
  bool operator==(const ActivationToken&) const = default;
};

struct PasswordReset {
  std::optional<RecordId> id;
  RecordId user_id;
  std::string token;        // lower-case hex SHA-256 of the code; the code itself is only in the e-mail
  uint64_t expiration = 0;  // the code's end of validity

  static constexpr std::string_view kTypeName = "PasswordReset";
  static auto fields() {
    return std::tuple{field("id", &PasswordReset::id), field("user_id", &PasswordReset::user_id),
                      field("token", &PasswordReset::token), field("expiration", &PasswordReset::expiration)};
  }
  bool operator==(const PasswordReset&) const = default;
};

}  // namespace qel::dashboard_server::records
