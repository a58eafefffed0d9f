#pragma once
// The damages the store walks make to one field of a stored record, as the write that makes them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/docdb/database.h"

namespace qel::testing {

// The texts the damages write into a record, as an answer that still shows the record shows them.
struct DamageTexts {
  std::string unknown_value = "no-such-value";  // an unknown value of a text field
  std::string not_utf8 = "marker-";             // how the text that is no UTF-8 begins
  std::string dangling = "dangling";            // the key of a link to no record
  std::string long_text = std::string(64, 'x');  // how the 8 MiB text begins
};
inline const DamageTexts& damage_texts() {
  static const DamageTexts texts;
  return texts;
}

// A damage of no known name is a fault of the walk's list, never another run of a known one.
[[noreturn]] inline void unknown_damage(const std::string& damage) {
  std::fprintf(stderr, "no such damage: %s\n", damage.c_str());
  std::abort();
}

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
              : damage == "not_utf8"        ? docdb::Value(damage_texts().not_utf8 + "not-utf8")
              : doc.at(field).is_string()   ? docdb::Value(damage_texts().unknown_value)
                                            : docdb::Value(docdb::Object{{"NoSuch", docdb::Object{}}});
  } else if (damage == "dangling_link") {
    if (!links.empty()) field = links[pick % links.size()];
    d.value = docdb::Value(
        docdb::RecordId{links.empty() ? fallback_table : doc.at(field).as_record_id().table, damage_texts().dangling});
  } else {
    unknown_damage(damage);
  }
  if (d.set.empty()) d.set = "SET " + field + " = $v";
  d.field = std::move(field);
  return d;
}

namespace damage_detail {
// The first member of `o` holding a text, or none.
inline docdb::Value* first_text(docdb::Object& o) {
  for (auto& [k, v] : o)
    if (v.is_string()) return &v;
  return nullptr;
}
}  // namespace damage_detail

// Whether `v` holds an element a damage can be made to: an array or object that is not empty.
inline bool holds_elements(const docdb::Value& v) {
  return (v.is_array() && !v.as_array().empty()) || (v.is_object() && !v.as_object().empty());
}

// `container` (holds_elements) with `damage` made to one element inside it, its first (an array's
// first element, an object's first member): made null, of another type, missing a member (an
// object element loses its first member; an object container its first member; another element
// becomes an empty object), holding an unknown value or a text that is 8 MiB or the marker the
// caller makes bytes that are not UTF-8 (its first text, when it is an object), or a link to
// nothing (its link, else a link to a record of `fallback_table` that does not exist).
inline docdb::Value element_damage(const std::string& damage, docdb::Value container, const std::string& fallback_table) {
  using docdb::Value;
  if (container.is_object() && damage == "missing") {
    container.as_object().erase(container.as_object().begin());
    return container;
  }
  Value& e = container.is_array() ? container.as_array().front() : container.as_object().begin()->second;
  auto text = [&](Value v) {
    if (e.is_object())
      if (Value* t = damage_detail::first_text(e.as_object())) {
        *t = std::move(v);
        return;
      }
    e = std::move(v);
  };
  if (damage == "null") {
    e = Value::null();
  } else if (damage == "wrong_type") {
    e = e.is_int() ? Value("wrong") : Value(int64_t{42});
  } else if (damage == "missing") {
    if (e.is_object() && !e.as_object().empty()) e.as_object().erase(e.as_object().begin());
    else e = Value(docdb::Object{});
  } else if (damage == "unknown_value") {
    text(Value(damage_texts().unknown_value));
  } else if (damage == "8mib") {
    text(Value(std::string(8 << 20, 'x')));
  } else if (damage == "not_utf8") {
    text(Value(damage_texts().not_utf8 + "not-utf8"));
  } else if (damage == "dangling_link") {
    bool done = false;
    if (e.is_object()) {
      for (auto& [k, v] : e.as_object()) {
        if (v.is_record_id() && !done) {
          v = Value(docdb::RecordId{v.as_record_id().table, damage_texts().dangling});
          done = true;
        }
      }
    }
    if (!done) e = Value(docdb::RecordId{e.is_record_id() ? e.as_record_id().table : fallback_table, damage_texts().dangling});
  } else {
    unknown_damage(damage);
  }
  return container;
}

}  // namespace qel::testing
