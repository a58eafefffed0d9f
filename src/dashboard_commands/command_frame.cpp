#include "src/dashboard_commands/command_frame.h"

#include "common/error_shapes.h"

namespace qel::dashboard_commands {

Json no_client_error(std::string_view code) { return error_object(code, std::string(kNoClientMessage)); }

Json refused_token_error() { return Json("Invalid dashboard token: it cannot be sent as a header value"); }

Json status_failure(std::string_view code, const CallStatus& status) {
  return status_object(code, status_text(status));
}

Json error_failure(std::string_view code, const CallStatus& status) { return error_object(code, status.message); }

}  // namespace qel::dashboard_commands
