// The one table of the interface's commands, read like a route list: per command its name, whether
// it runs in place or as a task, its declared parameters in declaration order ("name: type" for
// what the interface sends, the bare name for what the shell supplies), its result type and its
// handler (src/commands/command.h); the documentation texts beside it, by name. The dispatcher,
// the argument reading and the exported bindings are all derived from these rows.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "src/commands/command.h"

namespace qel::app::type_bindings {

using commands::CommandSpec;

// The 153 commands in registry order.
std::span<const CommandSpec> command_table();

// Whether the command is one of the controls that end or stop other calls' work (its row's order
// says so): the shell never holds such a call behind its limit of calls under way.
bool never_held(std::string_view name);

// A command's documentation text, as written after the documentation marker (leading blank
// kept); empty when it has none.
std::string_view command_documentation(std::string_view name);

// The kind of a parameter that the shell supplies, from its declared name; None for the others.
commands::InjectedKind injected_kind(std::string_view declared_name);

// A thing a row's calls touch that its order cannot name, and why: the exceptions of the footprint
// check (common/footprint.h), all listed beside the table. `command` is the row's name (a row of the
// bridge's table: "extension_invoke/{its canonical name}"); `thing` the
// start of the touched thing's key (its kind, such as "file in "; "{data}" in it stands for the
// application-data folder's canonical path; a leading '*': any part of the key).
struct FootprintException {
  std::string_view command;
  std::string_view thing;
  std::string_view reason;
};
std::span<const FootprintException> footprint_exceptions();

// The table read once: every command with its parameters and types. A row whose parameters or
// types do not read, or whose handler takes other types than its row declares, stops the
// program at its first use.
const std::vector<commands::Command>& commands();
// A row read as the table reads its own (its parameters, types and handler checked), for a test's
// own rows; `entry` must outlive the command.
commands::Command read_row(const CommandSpec& entry);
// Exact, case-sensitive match; nullptr when the name is not a command.
const commands::Command* find_command(std::string_view name);

}  // namespace qel::app::type_bindings
