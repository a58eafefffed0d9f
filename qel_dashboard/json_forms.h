// JSON forms of dashboard messages as the interface sees them, and their diagnostic text form.
//
// Writing: one key per field in field order, the key in camelCase; an absent optional field or
// nested message is null, numbers are JSON numbers (also 64-bit ones), repeated fields arrays,
// maps objects, bytes arrays of byte values.
// Reading (the request forms LoginObj, RegisterUserObj, InviteUserObj, whose fields are all
// strings): an object visited in key order, or an array of the fields in field order with every
// position present ("invalid length 2, expected struct LoginObj with 3 elements"); optional fields
// may be null or missing (null in the array form), the others are required strings. A key given
// twice is refused by the command argument reader (src/dashboard_commands/request_forms.h).
#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

#include "common/result.h"

namespace qel_dashboard {

// The interface form of a message as a JSON value with keys in field order.
nlohmann::ordered_json to_json_value(const google::protobuf::Message& message);
// The same as compact JSON text (no blanks), as the commands hand StandardReply and UsersList on.
std::string to_json_text(const google::protobuf::Message& message);

// Reads a request's interface form into `message` (cleared first). The error text is the reading
// error: "missing field `password`", "invalid type: null, expected a string", ...
qel::Status from_json_value(const nlohmann::json& value, google::protobuf::Message* message);

// "GetInfoReply { info: Some(Info { name: \"x\" }) }": field names in snake_case, strings quoted
// with escapes, bytes and repeated strings as lists, absent optional values as None.
std::string debug_text(const google::protobuf::Message& message);

}  // namespace qel_dashboard
