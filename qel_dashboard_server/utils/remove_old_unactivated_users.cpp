/*
 * Queries the accounts that are past the age limit without activation and deletes them one at a
 * time through routes::delete_user_body. A failed query or decoding ends the run, while a failed
 * deletion is logged and the loop goes on with the next row.
 */
#include "qel_dashboard_server/utils/remove_old_unactivated_users.h"

#include <fmt/format.h>

#include "common/log.h"
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/objects/user.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/lists.h"

namespace qel::dashboard_server::utils {
namespace {
constexpr const char* kTarget = "qel_dashboard_server_lib::utils::remove_old_unactivated_users";
constexpr const char* kNoTable = "Skipping old-user cleanup because the user table does not exist yet";
}  // namespace

void remove_old_unactivated_users(const docdb::Database& shared, const Clock& clock) {
  docdb::Database db = shared;
  const uint64_t now = clock.unix_seconds();
  // Signed, because a clock below 604800 must give a negative bound: at 0 it is -604800, where
  // unsigned subtraction would wrap to a huge number.
  const int64_t ts_last_week = static_cast<int64_t>(now) - static_cast<int64_t>(kUnactivatedAccountAge);
  auto result = db.query("SELECT id, username FROM user WHERE is_activated = false AND timestamp_created < $ts_last_week",
                         {{"ts_last_week", docdb::Value(ts_last_week)}});
  if (!result.ok()) {
    // A missing user table is an expected state, logged as info and not as an error. It is looked
    // for again after decoding, where the same message can turn up.
    if (database::is_missing_user_table_error(result.error().message)) return log::info(kTarget, kNoTable);
    return log::error(kTarget, "Failed to query old unactivated users: " + result.error().message);
  }
  auto rows = records::take_list<records::IdUsernameRow>(*result, 0);
  if (!rows.ok()) {
    if (database::is_missing_user_table_error(rows.error().message)) return log::info(kTarget, kNoTable);
    return log::error(kTarget, "Failed to decode old unactivated users query result: " + rows.error().message);
  }
  if (rows->empty()) return;  // nothing to remove, nothing to say
  log::info(kTarget, fmt::format("Going to remove {} old users!", fmt::join(routes::usernames_of_rows(*rows), ", ")));
  for (const auto& row : *rows) {
    if (!row.id) continue;
    auto deleted = routes::delete_user_body(db, *row.id);
    if (!deleted.ok()) log::error(kTarget, "Error deleting " + row.username + ": " + status_text(deleted.error()));
  }
}

}  // namespace qel::dashboard_server::utils
