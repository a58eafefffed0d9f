/*
 * Packs the arguments for a new agent into one dashboard request, sends it through run_row and
 * answers with the id from the reply.
 */
#include "src/dashboard_admin_commands/handlers.h"

#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_admin_commands {

// workspace_id and token are neighbouring strings, so swapping them at a call still compiles; the
// token is passed beside the message, not in it.
CommandResult handle_add_agent(DashboardClientHolderState& holder, std::string name, std::string description,
                               std::string instructions, uint8_t creativity, std::string workspace_id,
                               std::string token, std::vector<std::string> tools) {
  qel_dashboard::AddAgentObj message;
  message.set_workspace_id(std::move(workspace_id));
  *message.mutable_agent() =
      agent_object(std::move(name), std::move(description), std::move(instructions), creativity, std::move(tools));
  return run_row<rpc::AddAgent>(row_of("add_agent"), holder, token, std::move(message),
                                [](qel_dashboard::ObjectAddedReply reply) -> CommandResult {
                                  return Json{{"id", reply.created_id()}, {"status", "ok"}};
                                });
}

}  // namespace qel::dashboard_admin_commands
