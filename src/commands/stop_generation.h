// Stops the reply that a model's backend is streaming at the moment.
#pragma once

#include "src/bindings/command_table.h"

namespace qel::commands {

// {"status": "done"}; an unregistered model id fails with {"status": "get_llm_error", "error": …}.
// Does not wait for the stream to end.
app::type_bindings::CommandResult handle_stop_generation(app::type_bindings::CommandCall& call);

}  // namespace qel::commands
