// Switching one built-in model tool on or off for all chats: one entry of the record
// `builtin_tools_enabled:state`, changed inside a database transaction.
#pragma once

#include <string>

#include "common/json.h"
#include "common/result.h"
#include "src/db/database_state.h"
#include "src/db/main_database.h"

namespace qel::commands::set_builtin_tool_enabled {

// Sets the switch of `tool_id` (any text) to `enabled`, keeping the others. A stored record that
// no longer decodes counts as no switch set and is written over, with a WARN line naming what it
// held (src/db/record_field.h). Failures are
// {"error": code, "message": text} with the code of the step that failed; a database that is not
// ready in time fails as the transaction start, with the wait's message.
Result<void, json::Value> set_builtin_tool_enabled(app::DatabaseState& database, const std::string& tool_id,
                                                   bool enabled, const app::db_utils::WaitOptions& wait = {});

}  // namespace qel::commands::set_builtin_tool_enabled
