// The command dispatcher: routes an interface call by its exact name to the command of the table
// (src/bindings/command_table.h), hands the call with the shared states its row names to the
// command's handler and settles the call with the answer. Synchronous commands run in place;
// asynchronous ones run as tasks. Calls whose rows name the same thing (commands::CallOrder) take
// turns in the order the shell passed them on: a write once the calls before it on the thing are
// answered, a read once the writes before it are; a call waiting for its turn sets its place among
// the calls under way aside.
#pragma once

#include <map>
#include <string>

#include "platform/shell/call.h"
#include "platform/shell/shell.h"
#include "src/commands/command.h"

namespace qel::app {

// The shell's dispatcher over the command table.
bool dispatch(shell::Invocation& inv);
// The same for a command given whole (a test's own row, type_bindings::read_row), on the same
// order of calls and footprint check as the table's commands.
bool dispatch_command(const commands::Command& command, shell::Invocation& inv);

// The things a call of a table command names, each as "{thing}\0{identity}" with whether the call
// only reads it; none for a name outside the table or a row that orders nothing.
std::map<std::string, bool> named_things(const shell::Invocation& inv);
// The things whose turns a call takes, in the same form: those it names and, with them, the
// application data as a whole (read; written by the removal of all data). For the calls waiting
// for room among the calls under way (Shell::set_named_things).
std::map<std::string, bool> turns_taken(const shell::IncomingCall& call, const shell::AppHandle& app);

// How a call stands in the listing of a kind: it reads or writes the whole listing, or reads or
// writes one member (a new one among them).
enum class ListingTurn : unsigned char { Reads, Writes, ReadsOne, WritesOne };
// The listings a call stands in, by the kind of their things.
std::map<std::string, ListingTurn> listings_named(const shell::Invocation& inv);

}  // namespace qel::app
