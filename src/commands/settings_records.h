// The two preference records of the main database: the interface's settings document (one JSON
// value in table `settings`) and the built-in tool switches (`builtin_tools_enabled:state`).
#pragma once

#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "platform/docdb/value.h"

namespace qel::commands {

struct Settings {
  nlohmann::json json;

  // The database value of {"json": value}; fails for a value nested too deep to be stored.
  Result<docdb::Value> into_value() const;
  // From {"json": value} (other keys ignored) or [value].
  static Result<Settings> from_value(const docdb::Value& value);
};

struct BuiltinToolsEnabledState {
  std::unordered_map<std::string, bool> enabled_states;

  // {"enabled_states": {tool id: bool, ...}}
  docdb::Value into_value() const;
  static Result<BuiltinToolsEnabledState> from_value(const docdb::Value& value);
  // What still reads of a record that `from_value` refuses: the switches whose value is a
  // boolean (none when `enabled_states` is no object).
  static BuiltinToolsEnabledState readable_part(const docdb::Value& value);
};

}  // namespace qel::commands
