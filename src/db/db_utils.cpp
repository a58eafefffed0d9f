/*
 * Converts between the application's record ids, their JSON forms and the database's values.
 * Interface text and JSON become ids by separate rules: the first is trimmed and falls back to a
 * default table, the second must name its table itself. The walk into database values carries its
 * depth and passes the first error up; the walk back gives record ids their canonical form at
 * every level. Both leave scalars to docdb, and nothing is kept between calls.
 */
#include "src/db/db_utils.h"

#include <sys/random.h>

#include <cstdint>
#include <type_traits>

#include "common/unicode.h"

namespace qel::db::db_utils {

RecordId record_id_with_default_table(std::string_view text, std::string_view default_table) {
  std::string_view trimmed = unicode::trim(text);
  size_t colon = trimmed.find(':');
  // Both sides need text: "thread:ab:c" gives table "thread" and key "ab:c", while ":x" and "x:"
  // stay whole as keys of the default table. The parts are not trimmed again, so spaces around the
  // colon are kept.
  if (colon != std::string_view::npos && colon > 0 && colon + 1 < trimmed.size())
    return RecordId{std::string(trimmed.substr(0, colon)), std::string(trimmed.substr(colon + 1))};
  return RecordId{std::string(default_table), std::string(trimmed)};
}

std::optional<RecordId> link_record_id(const std::optional<std::string>& text, std::string_view default_table) {
  // Stops blank text here, since the call below would turn it into an id with an empty key.
  if (!text || unicode::is_blank(*text)) return std::nullopt;
  return record_id_with_default_table(*text, default_table);
}

namespace {

// Fills `out` from the kernel's random source; getrandom without flags blocks only until the
// pool is first initialised and never returns short reads below 256 bytes, but retry anyway.
void fill_random(uint32_t* out, size_t count) {
  auto* bytes = reinterpret_cast<unsigned char*>(out);
  size_t need = count * sizeof(uint32_t), got = 0;
  while (got < need) {
    // A negative result, as from an interrupted call, adds nothing to `got`, and the loop asks
    // again for the bytes still needed.
    ssize_t n = getrandom(bytes + got, need - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
}

}  // namespace

RecordId new_random_record_id(std::string_view table) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string key;
  key.reserve(16);
  uint32_t pool[32];
  // Starting at the end marks the pool as used up, so the first pass fills it before anything is
  // read.
  size_t next = std::size(pool);
  while (key.size() < 16) {
    if (next == std::size(pool)) {
      fill_random(pool, std::size(pool));
      next = 0;
    }
    uint32_t n = pool[next++];
    // The bound also keeps the index in range: accepted draws shift down to 0..61, while
    // 0xF8000000 and above would give 62 or 63, past the alphabet's end.
    if (n > 0xF7FFFFFFu) continue;  // 62 * 2^26: every character equally likely
    key.push_back(kAlphabet[n >> 26]);
  }
  return RecordId{std::string(table), std::move(key)};
}

namespace {

// The pointer refers into `object`, so it holds only while that object is left unchanged.
const json::Value* member(const json::Value& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// A key text found in a "id"/"key" member: the text itself or an object's "String" then "id" text.
std::optional<std::string> key_in(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_object()) {
    // A "String" that is present but not a text does not end the search; "id" is still tried.
    for (const char* inner : {"String", "id"}) {
      const json::Value* k = member(*v, inner);
      if (k && k->is_string()) return k->get<std::string>();
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<RecordId> record_id_from_json(const json::Value& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    size_t colon = text.find(':');
    // Without a colon there is no table to fall back on. Nothing is trimmed either: "a:" gives
    // table "a" with an empty key.
    if (colon == std::string::npos) return std::nullopt;
    return RecordId{text.substr(0, colon), text.substr(colon + 1)};
  }
  if (!value.is_object()) return std::nullopt;
  std::optional<std::string> table;
  // "tb" wins when both hold texts; a "tb" of another type is passed over for "table".
  for (const char* name : {"tb", "table"}) {
    const json::Value* t = member(value, name);
    if (t && t->is_string()) {
      table = t->get<std::string>();
      break;
    }
  }
  if (!table) return std::nullopt;
  std::optional<std::string> key = key_in(member(value, "id"));
  // Reached also when "id" is present but yields no text, for example a number.
  if (!key) key = key_in(member(value, "key"));
  if (!key) return std::nullopt;
  return RecordId{std::move(*table), std::move(*key)};
}

json::Value record_id_to_json(const RecordId& id) {
  return json::Value{{"table", id.table}, {"key", json::Value{{"String", id.key}}}};
}

void normalize_record_id_field(json::Value& object, std::string_view field) {
  if (!object.is_object()) return;
  auto it = object.find(field);
  if (it == object.end()) return;
  // The parsed id owns copies of its texts, so overwriting the value they came from is sound. A
  // value that does not read as an id stays as it was.
  if (auto id = record_id_from_json(*it)) *it = record_id_to_json(*id);
}

void set_or_remove_field(docdb::Object& object, const std::string& field, std::optional<docdb::Value> value) {
  // Only an absent optional removes the field; a value that is itself null is stored.
  if (value) {
    object[field] = std::move(*value);
  } else {
    object.erase(field);
  }
}

docdb::RecordId to_database_id(const RecordId& id) { return docdb::RecordId{id.table, id.key}; }
RecordId from_database_id(const docdb::RecordId& id) { return RecordId{id.table, id.key}; }

namespace {

// `depth`: the arrays and objects around `value`; the walk stops at the database's nesting limit.
// A value that is not const is released part by part: each element or member as soon as its
// database form is made.
template <class J>
Result<docdb::Value> to_database_value_at(J& value, int depth) {
  using T = json::Value::value_t;
  constexpr bool kTaken = !std::is_const_v<J>;
  const bool container = value.type() == T::array || value.type() == T::object;
  // Checked before descending, which bounds the recursion too. Only containers count: were the
  // limit 2, [[1]] would pass and [[[1]]] would fail at its third array.
  if (container && depth >= docdb::kMaxValueDepth) return Err(docdb::too_deep());
  switch (value.type()) {
    case T::array: {
      docdb::Array out;
      out.reserve(value.size());
      for (auto& e : value) {
        QEL_TRY(docdb::Value v, to_database_value_at(e, depth + 1));
        out.push_back(std::move(v));
        // Overwriting the element with null frees its content but keeps the array's size and the
        // running iteration valid, which erasing it would not.
        if constexpr (kTaken) e = json::Value();
      }
      return docdb::Value(std::move(out));
    }
    case T::object: {
      docdb::Object out;
      for (auto it = value.begin(); it != value.end(); ++it) {
        QEL_TRY(docdb::Value v, to_database_value_at(it.value(), depth + 1));
        out.emplace(it.key(), std::move(v));
        if constexpr (kTaken) it.value() = json::Value();
      }
      return docdb::Value(std::move(out));
    }
    default: return docdb::from_json(value);
  }
}

}  // namespace

Result<docdb::Value> to_database_value(const json::Value& value) { return to_database_value_at(value, 0); }

Result<docdb::Value> to_database_value(json::Value&& value) {
  // Taking the value into a local frees whatever is left of it on return, so the caller's value is
  // used up even when the conversion fails.
  json::Value taken = std::move(value);
  return to_database_value_at(taken, 0);
}

json::Value from_database_value(const docdb::Value& value) {
  using K = docdb::Value::Kind;
  switch (value.kind()) {
    case K::RecordId: return record_id_to_json(from_database_id(value.as_record_id()));
    case K::Array: {
      json::Value out = json::Value::array();
      // None elements are not skipped as none members of objects are, so the other elements keep
      // their positions.
      for (const auto& e : value.as_array()) out.push_back(from_database_value(e));
      return out;
    }
    case K::Object: {
      json::Value out = json::Value::object();
      for (const auto& [k, e] : value.as_object())
        if (!e.is_none()) out[k] = from_database_value(e);
      return out;
    }
    default: return docdb::to_json(value);
  }
}

}  // namespace qel::db::db_utils
