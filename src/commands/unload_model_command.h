// Unloads a registered model's backend; the backend stays registered.
#pragma once

#include "src/bindings/command_table.h"

namespace qel::commands {

// {"status": "done"} after the backend is unloaded and "unloaded" is announced; an unregistered
// model id fails with {"error": "cant_unload_llm", "message": "No model registered for id …"}.
app::type_bindings::CommandResult handle_unload_model_command(app::type_bindings::CommandCall& call);

}  // namespace qel::commands
