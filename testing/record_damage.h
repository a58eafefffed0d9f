#pragma once
// The damages the store walks make to one field of a stored record, as the write that makes them.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/docdb/database.h"

namespace qel::testing {

struct FieldDamage {
  std::string field;   // the field damaged
  docdb::Value value;  // the value written as $v
  std::string set;     // the SET clause of the UPDATE
};

// `damage` ("null", "wrong_type", "missing", "unknown_value", "8mib", "not_utf8" or
// "dangling_link") made to `field` of `doc`. The damages that need a text or a link take the
// record's text or link field at `pick`; a record without links gets a link to a record of
// `fallback_table` that does not exist. "not_utf8" writes a marker, whose bytes the caller then
// makes ones that are not UTF-8 past the store.
inline FieldDamage field_damage(const std::string& damage, const docdb::Object& doc, std::string field,
                                const std::vector<std::string>& texts, const std::vector<std::string>& links,
                                size_t pick, const std::string& fallback_table) {
  FieldDamage d;
  if (damage == "null") {
    d.value = docdb::Value::null();
  } else if (damage == "wrong_type") {
    d.value = doc.at(field).is_int() ? docdb::Value("wrong") : docdb::Value(int64_t{42});
  } else if (damage == "missing") {
    d.set = "SET " + field + " = NONE";
  } else if (damage == "unknown_value" || damage == "8mib" || damage == "not_utf8") {
    if (!texts.empty()) field = texts[pick % texts.size()];
    d.value = damage == "8mib"              ? docdb::Value(std::string(8 << 20, 'x'))
              : damage == "not_utf8"        ? docdb::Value("marker-not-utf8")
              : doc.at(field).is_string()   ? docdb::Value("no-such-value")
                                            : docdb::Value(docdb::Object{{"NoSuch", docdb::Object{}}});
  } else if (damage == "dangling_link") {
    if (!links.empty()) field = links[pick % links.size()];
    d.value = docdb::Value(
        docdb::RecordId{links.empty() ? fallback_table : doc.at(field).as_record_id().table, "dangling"});
  }
  if (d.set.empty()) d.set = "SET " + field + " = $v";
  d.field = std::move(field);
  return d;
}

}  // namespace qel::testing
