// A command's answer as the interface receives it: "ok: " or "error: " and the JSON text, byte
// for byte (a free-form value with its keys in byte order, a record in field order).
#pragma once

#include <string>
#include <variant>

#include "common/json.h"
#include "src/commands/command.h"

namespace qel::dashboard_commands::testing {

inline std::string text_of(const shell::Reply& reply) {
  if (std::holds_alternative<shell::WrittenJson>(reply)) return shell::reply_text(reply);  // pieces gathered
  return json::dump(std::get<commands::Json>(reply));
}
inline std::string outcome(const commands::CommandResult& r) {
  return r.ok() ? "ok: " + text_of(r.value()) : "error: " + text_of(r.error());
}
// The outcome of a success written as `text`, of a rejection with `value`.
inline std::string ok(const std::string& text) { return "ok: " + text; }
inline std::string error(const commands::Json& value) { return "error: " + json::dump(value); }

// A scripted failure status's message and the status text it gives (code 9).
inline const std::string kMessage = "Quote \"q\" and\nline";
inline const std::string kStatusText =
    "code: 'The system is not in a state required for the operation's execution', message: \"Quote \\\"q\\\" "
    "and\\nline\"";

}  // namespace qel::dashboard_commands::testing
