/*
 * Holds the parts of record decoding that need no type parameter: wording kind mismatches, reading
 * record ids and logging skipped records. kind_name supplies the second half of mismatch's text,
 * and read_record_id falls back on mismatch for kinds it cannot turn into an id. Nothing here
 * keeps state between calls.
 */
#include "qel_dashboard_server/objects/record_value.h"

#include "common/log.h"

namespace qel::dashboard_server::records {

// Names are coarser than kinds: the three numeric kinds share one, and Floats reads like a plain
// array.
std::string_view kind_name(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None: return "none";
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Int:
    case Value::Kind::UInt:
    case Value::Kind::Float: return "number";
    case Value::Kind::String: return "string";
    case Value::Kind::RecordId: return "record";
    case Value::Kind::Bytes: return "bytes";
    case Value::Kind::Datetime: return "datetime";
    case Value::Kind::Array:
    case Value::Kind::Floats: return "array<any>";
    case Value::Kind::Object: return "object";
  }
  return "none";
}

void warn_left_out(std::string_view type, const UndecodedRecord& record) {
  // The decoder's text may quote what the record holds: a few hundred bytes of it are enough.
  constexpr size_t kShown = 512;
  // A 600-byte reason is logged as its first 512 bytes and "… (600 bytes)"; one of exactly 512
  // bytes stays whole.
  std::string reason = record.reason.substr(0, kShown);
  if (record.reason.size() > kShown) reason += "… (" + std::to_string(record.reason.size()) + " bytes)";
  log::warn("qel_dashboard_server_lib::records",
            "The stored " + std::string(type) + " record " + (record.id.empty() ? std::string("without an id") : record.id) +
                " no longer decodes and is left out: " + reason);
}

Error mismatch(std::string_view expected, const Value& got) {
  return decode_error("Expected " + std::string(expected) + ", got " + std::string(kind_name(got)));
}

Result<RecordId> read_record_id(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::RecordId:
      return v.as_record_id();
    case Value::Kind::String: {
      const std::string& s = v.as_string();
      // The first colon splits, so "user:a:b" gives table "user" and key "a:b".
      const size_t colon = s.find(':');
      if (colon == std::string::npos) return Err(decode_error("Invalid record id: " + s));
      return RecordId{s.substr(0, colon), s.substr(colon + 1)};
    }
    case Value::Kind::Array:
      if (v.as_array().empty()) return Err(decode_error("Invalid record id: array is empty"));
      return read_record_id(v.as_array().front());
    case Value::Kind::Object: {
      // An absent or none "id" fails here; a null one recurses and ends as "Expected record, got
      // null".
      auto it = v.as_object().find("id");
      if (it == v.as_object().end() || it->second.is_none()) return Err(decode_error("Invalid record id"));
      return read_record_id(it->second);
    }
    default:
      return Err(mismatch("record", v));
  }
}

}  // namespace qel::dashboard_server::records
