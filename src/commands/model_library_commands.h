// Handlers of the model library's read commands: the local state of models, the internal model
// registry and the installation facts.
#pragma once

#include "src/bindings/command_table.h"

namespace qel::commands {

app::type_bindings::CommandResult handle_get_model_library_state_command(app::type_bindings::CommandCall& call);
app::type_bindings::CommandResult handle_get_internal_model_library_state_command(app::type_bindings::CommandCall& call);
app::type_bindings::CommandResult handle_fetch_server_models(app::type_bindings::CommandCall& call);
app::type_bindings::CommandResult handle_get_installation_diagnostics(app::type_bindings::CommandCall& call);

}  // namespace qel::commands
