// The command dispatcher: routes an interface call by its exact name to the command of the
// table, reads the command's parameters in declaration order and settles the call with the
// handler's answer. Synchronous commands run in place; asynchronous ones run as tasks.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.h"
#include "platform/shell/shell.h"
#include "src/bindings/command_table.h"
#include "src/bindings/types.h"

namespace qel::app {

enum class InjectedKind : unsigned char {
  None,  // sent by the interface
  AppHandle,
  Window,
  Database,
  ModelEngine,
  VectorDb,
  ClientHolder,
  ExtensionManager,
};

// The kind of a parameter that the shell supplies, from its declared name; None for the others.
InjectedKind injected_kind(std::string_view declared_name);

struct Parameter {
  std::string_view name;  // declared, snake_case
  std::string key;        // camelCase key of the argument object
  InjectedKind injected = InjectedKind::None;
  type_bindings::TypeExpr type;  // data parameters
  bool nullable = false;
};

struct Command {
  const type_bindings::CommandSpec* entry = nullptr;
  std::vector<Parameter> params;
  type_bindings::TypeExpr result;
  std::string_view name() const { return entry->name; }
};

// The table read once: every command with its parameters and types.
const std::vector<Command>& commands();
// Exact, case-sensitive match; nullptr when the name is not a command.
const Command* find_command(std::string_view name);

}  // namespace qel::app

namespace qel::app::type_bindings {

// One call as its handler gets it: the whole invocation and its read parameters.
struct CommandCall {
  const Command* command = nullptr;
  shell::Invocation inv;
  std::vector<const Json*> values;                // per declared parameter; nullptr: none or injected
  std::vector<std::shared_ptr<void>> states;      // per declared parameter; shared states only

  const shell::AppHandle& app() const { return inv.app; }
  const std::string& window() const { return inv.window; }
  // The argument's JSON value (already checked against its type); nullptr when absent.
  const Json* value(std::string_view param) const;
  // The argument as T, read with the record codec.
  template <class T>
  Result<T> get(std::string_view param) const {
    const Json* v = value(param);
    return v ? codec::from_value<T>(*v) : codec::from_value<T>(Json());
  }
  // The shared state declared under `param`.
  template <class S>
  std::shared_ptr<S> state(std::string_view param) const {
    return std::static_pointer_cast<S>(raw_state(param));
  }

 private:
  std::shared_ptr<void> raw_state(std::string_view param) const;
};

}  // namespace qel::app::type_bindings

namespace qel::app {

// The shell's dispatcher over the command table.
bool dispatch(shell::Invocation& inv);

}  // namespace qel::app
