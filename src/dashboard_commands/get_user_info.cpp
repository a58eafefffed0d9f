#include "src/dashboard_commands/handlers.h"
#include "src/dashboard_commands/rows.h"
#include "src/high_level_objects/proto_objects_exts.h"

namespace qel::dashboard_commands {

CommandResult handle_get_user_info(DashboardClientHolderState& holder, std::string token) {
  return run_row<rpc::GetUserInfo>(
      row_of("get_user_info"), holder, token, qel_dashboard::GetUserInfoObj{},
      [](qel_dashboard::GetUserInfoReply reply) -> CommandResult {
        if (!reply.has_user_info()) return commands::reject_error("no_user_info", "User information not found");
        return commands::reply_record(
            high_level_objects::proto_objects_exts::user_info_to_high_level(reply.user_info()));
      });
}

}  // namespace qel::dashboard_commands
