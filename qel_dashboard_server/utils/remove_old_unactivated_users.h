// Accounts still not activated a week after their registration are removed, each through the
// delete-user body, whenever somebody registers or signs in. Nothing here fails its caller: every
// problem becomes a log line.
#pragma once

#include "platform/docdb/database.h"
#include "qel_dashboard_server/utils/clock.h"

namespace qel::dashboard_server::utils {

inline constexpr uint64_t kUnactivatedAccountAge = 604800;

void remove_old_unactivated_users(const docdb::Database& db, const Clock& clock);

}  // namespace qel::dashboard_server::utils
