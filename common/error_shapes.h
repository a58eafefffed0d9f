// The JSON error values the system answers its interface with, made in one place. A failure that
// is an object takes one of these shapes; a failure that is a plain message is the message as a
// JSON string. The objects are JSON values, so their keys come out in byte order.
//
//   return Err(error_object("cant_get_llm", backend.error().message));
//   // {"error":"cant_get_llm","message":"No model registered for id m"}
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"

namespace qel {

// {"error": code, "message": message}: a failure named by its code word.
inline json::Value error_object(std::string_view code, std::string message) {
  return json::Value{{"error", code}, {"message", std::move(message)}};
}

// {"message": message, "status": status}: a failure named by its status word.
inline json::Value status_object(std::string_view status, std::string message) {
  return json::Value{{"message", std::move(message)}, {"status", status}};
}

// {"error": error, "status": status}: a status word with the failure's text under "error".
inline json::Value status_with_error(std::string_view status, std::string error) {
  return json::Value{{"error", std::move(error)}, {"status", status}};
}

// {"error": error}: the failure's text alone.
inline json::Value error_only(std::string error) { return json::Value{{"error", std::move(error)}}; }

}  // namespace qel
