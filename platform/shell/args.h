// Reading a command's parameters from an interface call, with the shell's error texts.
// Parameters are named in snake_case and read from the camelCase key ("file_path" -> "filePath").
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/shell/call.h"
#include "platform/shell/shell.h"

namespace qel::shell {

std::string camel_case(std::string_view snake);

// "invalid args `{key}` for command `{name}`: {reason}"
Error invalid_args(std::string_view command, std::string_view key, std::string_view reason);

// The JSON value under the parameter's key: nullptr when absent or null and `required` is false.
// Missing required keys and byte payloads give the shell's texts.
Result<const Json*> arg_value(const Invocation& inv, std::string_view param, bool required);

// The JSON reader's message for a value of the wrong type or shape.
std::string json_reason(const std::exception& e);

template <class T, class Read>
Result<T> arg_with(const Invocation& inv, std::string_view param, Read read) {
  QEL_TRY(const Json* v, arg_value(inv, param, true));
  Result<T> r = read(*v);
  if (!r.ok()) return Err(invalid_args(inv.command, camel_case(param), r.error().message));
  return r;
}

template <class T>
Result<T> arg(const Invocation& inv, std::string_view param) {
  return arg_with<T>(inv, param, [](const Json& v) -> Result<T> {
    try {
      return v.get<T>();
    } catch (const std::exception& e) {
      return Err(json_reason(e));
    }
  });
}

// A parameter that may be absent: a missing key or a JSON null give nothing.
template <class T>
Result<std::optional<T>> optional_arg(const Invocation& inv, std::string_view param) {
  QEL_TRY(const Json* v, arg_value(inv, param, false));
  if (!v) return std::optional<T>{};
  try {
    return std::optional<T>(v->get<T>());
  } catch (const std::exception& e) {
    return Err(invalid_args(inv.command, camel_case(param), json_reason(e)));
  }
}

// "state not managed for field `{key}` on command `{name}`. You must call `.manage()` before using this command"
Error state_not_managed(std::string_view command, std::string_view key);

template <class T>
Result<std::shared_ptr<T>> state_arg(const Invocation& inv, std::string_view param) {
  std::shared_ptr<T> s = inv.app ? inv.app->states().template get<T>() : nullptr;
  if (!s) return Err(state_not_managed(inv.command, camel_case(param)));
  return s;
}

}  // namespace qel::shell
