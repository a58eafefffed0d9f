// The command dispatcher: routes an interface call by its exact name to the command of the table
// (src/bindings/command_table.h), hands the call with the shared states its row names to the
// command's handler and settles the call with the answer. Synchronous commands run in place;
// asynchronous ones run as tasks. Calls whose rows name the same thing (commands::CallOrder) run
// one after another in the order the shell passed them on, each answered before the next starts.
#pragma once

#include "platform/shell/call.h"

namespace qel::app {

// The shell's dispatcher over the command table.
bool dispatch(shell::Invocation& inv);

}  // namespace qel::app
