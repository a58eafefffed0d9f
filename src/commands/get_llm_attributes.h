// The capability words of a registered model's backend.
#pragma once

#include "src/bindings/command_table.h"

namespace qel::commands {

// A JSON array of the backend's attribute words in its order; an unregistered model id fails with
// {"error": "cant_get_llm", "message": "No model registered for id …"}.
app::type_bindings::CommandResult handle_get_llm_attributes(app::type_bindings::CommandCall& call);

}  // namespace qel::commands
