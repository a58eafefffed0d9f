// Record identifiers of the embedded document database as the application's records hold them:
// a table name and a text key. Their JSON form inside stored records is the canonical object
// {"table": "thread", "key": {"String": "abc"}} (also read from the array ["thread", {"String": "abc"}]).
#pragma once

#include <string>

#include "common/codec.h"

namespace qel::db {

struct RecordId {
  std::string table;
  std::string key;
  bool operator==(const RecordId&) const = default;
  // "table:key".
  std::string to_string() const { return table + ":" + key; }
};

// The key of a record identifier in the form {"String": key}.
struct TextKeyCodec {
  using value_type = std::string;
  static std::string expected() { return "string or map"; }
  static Status read(json::Reader& r, std::string& out);
  static void write(json::TextWriter& w, const std::string& key);
  static json::Value to_value(const std::string& key);
};

constexpr auto qel_record(codec::tag<RecordId>) {
  using namespace codec;
  return record<RecordId>("RecordId", required("table", &RecordId::table),
                          required<TextKeyCodec>("key", &RecordId::key));
}

// The text of a record identifier as the interface and extensions see it: the key alone, the
// table name dropped.
inline const std::string& key_text(const RecordId& id) { return id.key; }

}  // namespace qel::db
