// Reading one member of a record object read from the main database, with the error texts that
// name the field and the record's type.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/docdb/value.h"

namespace qel::app::db_utils {

// "Failed to deserialize field '{field}' on type '{type}': {reason}"
inline Error field_error(std::string_view type, std::string_view field, const std::string& reason) {
  return Error("Failed to deserialize field '" + std::string(field) + "' on type '" + std::string(type) + "': " + reason);
}

// The member `field` of an object value: a type error for a value that is not an object, the
// field error "missing field" when the member is absent.
inline Result<const docdb::Value*> record_field(const docdb::Value& value, std::string_view type, std::string_view field) {
  if (!value.is_object()) return Err("invalid type: " + value.to_json_text() + ", expected an object");
  const docdb::Value& member = value.get(std::string(field));
  if (member.is_none()) return Err(field_error(type, field, "missing field `" + std::string(field) + "`"));
  return &member;
}

}  // namespace qel::app::db_utils
