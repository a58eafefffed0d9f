// Reading one member of a record object read from the main database, with the error texts that
// name the field and the record's type.
//
// A stored record that no longer decodes as its type (written by another version, or damaged) is
// read as the type's defaults, as if nothing were stored, and the next write replaces it: one such
// record never fails a command for good. What it held is named in a WARN line when it is read as
// the defaults and when it is replaced.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/log.h"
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

// A stored record that did not decode: which one, why, and what it held (its JSON text, cut
// after kShownRecordBytes bytes).
struct UndecodableRecord {
  std::string record;
  std::string reason;
  std::string content;
};
inline constexpr size_t kShownRecordBytes = 4096;

inline UndecodableRecord undecodable_record(std::string record, const docdb::Value& stored, std::string reason) {
  std::string content = stored.to_json_text();
  if (content.size() > kShownRecordBytes) {
    const size_t whole = content.size();
    content.resize(kShownRecordBytes);
    content += "… (" + std::to_string(whole) + " bytes)";
  }
  return {std::move(record), std::move(reason), std::move(content)};
}

// The record `stored` (none: nothing stored) read by `decode` (taking the value, answering a
// Result<T>); one that does not decode gives `T{}` and is described in `undecodable`, with a WARN
// line under `target`.
template <class T, class Decode>
T decoded_or_defaults(std::string_view target, const docdb::RecordId& id, const docdb::Value& stored, Decode&& decode,
                      std::optional<UndecodableRecord>& undecodable) {
  if (stored.is_none()) return T{};
  auto decoded = decode(stored);
  if (decoded.ok()) return std::move(decoded).value();
  undecodable = undecodable_record(id.to_string(), stored, decoded.error().message);
  QEL_WARN(target, "The stored record {} no longer decodes ({}); it is read as the defaults until it is written again: {}",
           undecodable->record, undecodable->reason, undecodable->content);
  return T{};
}

// The same for a record of which a part may still read: one that does not decode gives what
// `salvage` (taking the value, answering a T) still reads of it.
template <class T, class Decode, class Salvage>
T decoded_or_salvaged(std::string_view target, const docdb::RecordId& id, const docdb::Value& stored, Decode&& decode,
                      Salvage&& salvage, std::optional<UndecodableRecord>& undecodable) {
  if (stored.is_none()) return T{};
  auto decoded = decode(stored);
  if (decoded.ok()) return std::move(decoded).value();
  undecodable = undecodable_record(id.to_string(), stored, decoded.error().message);
  QEL_WARN(target,
           "The stored record {} no longer decodes ({}); what still reads of it is used until it is written again: {}",
           undecodable->record, undecodable->reason, undecodable->content);
  return salvage(stored);
}

// After a write over a record that did not decode: one WARN line naming what it replaced.
inline void warn_replaced(std::string_view target, const UndecodableRecord& replaced) {
  QEL_WARN(target, "Replaced the stored record {}, which no longer decoded ({}); it held: {}", replaced.record,
           replaced.reason, replaced.content);
}

}  // namespace qel::app::db_utils
