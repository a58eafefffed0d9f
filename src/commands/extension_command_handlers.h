// The command table's handlers of the extension queries, the folder check and the rescan.
#pragma once

#include "src/bindings/command_table.h"

namespace qel::commands {

using app::type_bindings::CommandCall;
using app::type_bindings::CommandResult;

CommandResult handle_refresh_extensions(CommandCall& call);
CommandResult handle_list_extensions(CommandCall& call);
CommandResult handle_get_extension_info(CommandCall& call);
CommandResult handle_get_extension_base_url(CommandCall& call);
CommandResult handle_validate_extension(CommandCall& call);

}  // namespace qel::commands
