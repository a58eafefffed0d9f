/*
 * Turns the payload for a new artifact storage endpoint into a dashboard request, sends it through
 * run_row and returns the created id.
 */
#include "src/dashboard_admin_commands/handlers.h"

#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_admin_commands {

CommandResult handle_create_artifact_endpoint(DashboardClientHolderState& holder, std::string token,
                                              create_artifact_endpoint::CreateArtifactEndpointPayload payload) {
  // The whole payload, credentials included, is moved into endpoint_request and must not be used
  // afterwards.
  qel_dashboard::CreateArtifactEndpointObj message = endpoint_request(std::move(payload));
  return run_row<rpc::CreateArtifactEndpoint>(row_of("create_artifact_endpoint"), holder, token, std::move(message),
                                              [](qel_dashboard::ObjectAddedReply reply) -> CommandResult {
                                                return Json{{"createdId", reply.created_id()}, {"status", "ok"}};
                                              });
}

}  // namespace qel::dashboard_admin_commands
