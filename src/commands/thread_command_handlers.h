// The command table's handlers of the thread commands: each reads its arguments, takes the main
// database from the shared state and runs its command.
#pragma once

#include "src/bindings/command_table.h"

namespace qel::commands {

using app::type_bindings::CommandCall;
using app::type_bindings::CommandResult;

CommandResult handle_new_thread(CommandCall& call);
CommandResult handle_get_thread_list(CommandCall& call);
CommandResult handle_get_full_thread_object(CommandCall& call);
CommandResult handle_update_thread(CommandCall& call);
CommandResult handle_delete_thread(CommandCall& call);
CommandResult handle_create_subthread_from_messages(CommandCall& call);
CommandResult handle_create_text_only_conversation_copy(CommandCall& call);

}  // namespace qel::commands
