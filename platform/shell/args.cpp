/*
 * Finds a command's parameters in the call's JSON body and builds the error texts for those that
 * are missing or malformed. arg_value does the lookup for the typed readers in the header, which
 * convert the value and pass conversion failures through json_reason and invalid_args.
 */
#include "platform/shell/args.h"

#include <cctype>

namespace qel::shell {

std::string camel_case(std::string_view snake) {
  std::string out;
  bool upper = false;
  for (char c : snake) {
    if (c == '_') {
      // A leading underscore does not capitalise, so "_id" gives "id"; doubled underscores count
      // as one, and a trailing one vanishes.
      upper = !out.empty();
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

Error invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  return Error("invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
               std::string(reason));
}

Error state_not_managed(std::string_view command, std::string_view key) {
  return Error("state not managed for field `" + std::string(key) + "` on command `" + std::string(command) +
               "`. You must call `.manage()` before using this command");
}

std::string json_reason(const std::exception& e) {
  std::string_view what = e.what();
  // nlohmann prefixes its messages with "[json.exception.<kind>.<id>] ".
  if (!what.empty() && what[0] == '[') {
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// The pointer returned refers into the call's body, so it is valid only while the invocation lives
// unchanged.
Result<const Json*> arg_value(const Invocation& inv, std::string_view param, bool required) {
  std::string key = camel_case(param);
  if (std::holds_alternative<BytesPayload>(inv.body)) {
    return Err(invalid_args(inv.command, key,
                            "command " + inv.command + " expected a value for key " + key +
                                " but the IPC call used a bytes payload"));
  }
  const Json& body = std::get<Json>(inv.body);
  const Json* v = nullptr;
  if (body.is_object()) {
    if (auto it = body.find(key); it != body.end()) v = &*it;
  }
  if (!v || v->is_null()) {
    if (!required) return static_cast<const Json*>(nullptr);
    // A required key holding null is not reported as missing: the null is passed on and the reader
    // decides whether its type accepts it.
    if (!v) {
      return Err(invalid_args(inv.command, key, "command " + inv.command + " missing required key " + key));
    }
  }
  return v;
}

}  // namespace qel::shell
