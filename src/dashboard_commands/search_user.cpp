#include "src/dashboard_commands/handlers.h"

namespace qel::dashboard_commands {

// The dashboard offers no user search to members: the arguments are read and the answer is always
// the empty list. No lock, no client, no call.
CommandResult handle_search_user(DashboardClientHolderState&, std::string, OptionalText) {
  return commands::Json{{"users", commands::Json::array()}};
}

}  // namespace qel::dashboard_commands
