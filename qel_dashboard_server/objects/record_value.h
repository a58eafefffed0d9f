// The value form of the server's records: every record is one object value of the document
// database keyed by its field names. A record type lists its fields once,
//
//   struct Tag {
//     std::optional<RecordId> id;
//     std::string name;
//     static constexpr std::string_view kTypeName = "Tag";
//     static auto fields() { return std::tuple{field("id", &Tag::id), field("name", &Tag::name)}; }
//   };
//
// and gets decode<Tag>(value), encode(tag) and, as an element of a list inside another record,
// its shape ("{id: none | record, name: string}"). Field kinds are given by the member types:
// std::string, bool, uint64_t / uint32_t / uint16_t / int32_t, RecordId, std::optional of a text
// or a record id, std::vector of any of these or of a record type, std::map<std::string, V> and
// nested record types.
//
// Every failure is a decode error: kind "Internal" (code -32000) with the messages below, the
// first failing field in field order deciding ("Failed to deserialize field 'email' on type 'User':
// Expected string, got none").
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.h"
#include "platform/docdb/database.h"
#include "platform/docdb/value.h"

namespace qel::dashboard_server::records {

using docdb::RecordId;
using docdb::Value;

// Decode errors are of this kind; the server's protocol names them with this code.
inline constexpr const char* kDecodeErrorKind = "Internal";
inline constexpr int64_t kDecodeErrorCode = -32000;
inline Error decode_error(std::string message) { return Error(std::move(message), kDecodeErrorKind); }

// How messages name a value's kind: "none", "null", "bool", "number", "string", "record",
// "bytes", "datetime", "array<any>", "object".
std::string_view kind_name(const Value& v);
// "Expected <expected>, got <kind>".
Error mismatch(std::string_view expected, const Value& got);

template <class T, class M>
struct FieldDef {
  std::string_view name;
  M T::*member;
};
template <class T, class M>
constexpr FieldDef<T, M> field(std::string_view name, M T::*member) {
  return {name, member};
}

template <class T>
concept RecordType = requires { T::fields(); T::kTypeName; };

// The names of T's fields, joined by ", ": what a SELECT reads of a record read as T.
template <RecordType T>
const std::string& projection_of() {
  static const std::string text = [] {
    std::string out;
    std::apply([&](const auto&... f) { ((out += out.empty() ? "" : ", ", out += f.name), ...); }, T::fields());
    return out;
  }();
  return text;
}

// Reading and writing one field kind. expected() names the kind in messages; element() names it as
// the element of a list (a record's shape, for records).
template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static std::string expected() { return "string"; }
  static std::string element() { return expected(); }
  static Result<std::string> read(Value&& v) {
    if (!v.is_string()) return Err(mismatch("string", v));
    return v.as_string();
  }
  static Value write(const std::string& s) { return Value(s); }
};

template <>
struct Codec<bool> {
  static std::string expected() { return "bool"; }
  static std::string element() { return expected(); }
  static Result<bool> read(Value&& v) {
    if (!v.is_bool()) return Err(mismatch("bool", v));
    return v.as_bool();
  }
  static Value write(bool b) { return Value(b); }
};

template <class I>
struct IntegerRange;
template <>
struct IntegerRange<uint64_t> {
  static constexpr const char* kName = "u64";
  // Integers above INT64_MAX are the database's unsigned kind, read below.
  static constexpr int64_t kMin = 0, kMax = std::numeric_limits<int64_t>::max();
};
template <>
struct IntegerRange<uint32_t> {
  static constexpr const char* kName = "u32";
  static constexpr int64_t kMin = 0, kMax = std::numeric_limits<uint32_t>::max();
};
template <>
struct IntegerRange<uint16_t> {
  static constexpr const char* kName = "u16";
  static constexpr int64_t kMin = 0, kMax = std::numeric_limits<uint16_t>::max();
};
template <>
struct IntegerRange<int32_t> {
  static constexpr const char* kName = "i32";
  static constexpr int64_t kMin = std::numeric_limits<int32_t>::min(), kMax = std::numeric_limits<int32_t>::max();
};

template <class I>
  requires requires { IntegerRange<I>::kName; }
struct Codec<I> {
  static std::string expected() { return "number"; }
  static std::string element() { return expected(); }
  static Result<I> read(Value&& v) {
    if constexpr (std::is_same_v<I, uint64_t>) {
      if (v.is_uint()) return v.as_uint();
    }
    if (!v.is_int()) return Err(mismatch("number", v));
    const int64_t n = v.as_int();
    if (n < IntegerRange<I>::kMin || n > IntegerRange<I>::kMax) {
      return Err(decode_error("Value " + std::to_string(n) + " is out of range for type " + IntegerRange<I>::kName));
    }
    return static_cast<I>(n);
  }
  // Every u64 is stored exactly: above INT64_MAX as the database's unsigned kind.
  static Value write(I n) {
    if constexpr (std::is_same_v<I, uint64_t>) return Value::from_unsigned(n);
    return Value(static_cast<int64_t>(n));
  }
};

// A record id from a record id value, a "table:key" text (the key always a text), the first element
// of a list or the "id" member of an object.
Result<RecordId> read_record_id(const Value& v);

template <>
struct Codec<RecordId> {
  static std::string expected() { return "record"; }
  static std::string element() { return expected(); }
  static Result<RecordId> read(Value&& v) { return read_record_id(v); }
  static Value write(const RecordId& id) { return Value(id); }
};

template <class E>
struct Codec<std::optional<E>> {
  static std::string expected() { return "none | " + Codec<E>::expected(); }
  static std::string element() { return expected(); }
  static Result<std::optional<E>> read(Value&& v) {
    if (v.is_none()) return std::optional<E>();
    auto r = Codec<E>::read(std::move(v));
    if (!r.ok()) return Err(decode_error("Failed to convert to " + expected() + ": " + r.error().message));
    return std::optional<E>(std::move(r).value());
  }
  static Value write(const std::optional<E>& o) { return o ? Codec<E>::write(*o) : Value(); }
};

// The readers of the two optional kinds, for code that reads single values.
inline Result<std::optional<std::string>> decode_optional_text(Value v) {
  return Codec<std::optional<std::string>>::read(std::move(v));
}
inline Result<std::optional<RecordId>> decode_optional_record_id(Value v) {
  return Codec<std::optional<RecordId>>::read(std::move(v));
}

template <class E>
struct Codec<std::vector<E>> {
  static std::string expected() { return "array<" + Codec<E>::element() + ">"; }
  static std::string element() { return expected(); }
  static Result<std::vector<E>> read(Value&& v) {
    if (!v.is_array()) return Err(mismatch(expected(), v));
    std::vector<E> out;
    out.reserve(v.as_array().size());
    for (Value& item : v.as_array()) {
      auto r = Codec<E>::read(std::move(item));
      if (!r.ok()) return Err(decode_error("Failed to convert to " + expected() + ": " + r.error().message));
      out.push_back(std::move(r).value());
    }
    return out;
  }
  static Value write(const std::vector<E>& items) {
    docdb::Array out;
    out.reserve(items.size());
    for (const E& item : items) out.push_back(Codec<E>::write(item));
    return Value(std::move(out));
  }
};

template <class V>
struct Codec<std::map<std::string, V>> {
  static std::string expected() { return "object"; }
  static std::string element() { return expected(); }
  static Result<std::map<std::string, V>> read(Value&& v) {
    if (!v.is_object()) return Err(mismatch("object", v));
    std::map<std::string, V> out;
    for (auto& [key, item] : v.as_object()) {
      auto r = Codec<V>::read(std::move(item));
      if (!r.ok()) return Err(decode_error("Failed to convert to object: " + r.error().message));
      out.emplace(key, std::move(r).value());
    }
    return out;
  }
  static Value write(const std::map<std::string, V>& items) {
    docdb::Object out;
    for (const auto& [key, item] : items) out.emplace(key, Codec<V>::write(item));
    return Value(std::move(out));
  }
};

template <RecordType T>
Result<T> decode(Value value);
template <RecordType T>
Value encode(const T& record);
template <RecordType T>
std::string shape();

template <RecordType T>
struct Codec<T> {
  static std::string expected() { return "object"; }
  static std::string element() { return shape<T>(); }
  static Result<T> read(Value&& v) { return decode<T>(std::move(v)); }
  static Value write(const T& record) { return encode(record); }
};

namespace detail {
// T's field names in byte order, each with its place in T::fields(); made once per record type.
template <RecordType T>
const std::vector<std::pair<std::string_view, size_t>>& fields_by_name() {
  static const std::vector<std::pair<std::string_view, size_t>> table = [] {
    std::vector<std::pair<std::string_view, size_t>> out;
    std::apply(
        [&](const auto&... defs) {
          size_t i = 0;
          (out.emplace_back(defs.name, i++), ...);
        },
        T::fields());
    std::sort(out.begin(), out.end());
    return out;
  }();
  return table;
}
}  // namespace detail

// The record from an object value; the value's keys that name no field are dropped.
template <RecordType T>
Result<T> decode(Value value) {
  if (!value.is_object()) return Err(mismatch("object", value));
  docdb::Object& object = value.as_object();
  // The members are taken out in one walk beside the sorted field names (both in byte order),
  // then read in field order, so that the first failing field decides.
  constexpr size_t kFields = std::tuple_size_v<decltype(T::fields())>;
  std::array<Value, kFields> members;
  auto at = object.begin();
  for (const auto& [name, place] : detail::fields_by_name<T>()) {
    while (at != object.end() && std::string_view(at->first) < name) ++at;
    if (at == object.end()) break;
    if (std::string_view(at->first) == name) members[place] = std::move(at->second);
  }
  T out{};
  std::optional<Error> failure;
  auto read_one = [&](const auto& def, Value& item) {
    if (failure) return;
    using M = std::remove_reference_t<decltype(out.*(def.member))>;
    auto r = Codec<M>::read(std::move(item));
    if (!r.ok()) {
      failure = decode_error("Failed to deserialize field '" + std::string(def.name) + "' on type '" +
                             std::string(T::kTypeName) + "': " + r.error().message);
      return;
    }
    out.*(def.member) = std::move(r).value();
  };
  std::apply(
      [&](const auto&... defs) {
        size_t i = 0;
        (read_one(defs, members[i++]), ...);
      },
      T::fields());
  if (failure) return Err(std::move(*failure));
  return out;
}

// The object value of a record: every field under its name, an unset optional as none.
template <RecordType T>
Value encode(const T& record) {
  docdb::Object out;
  std::apply(
      [&](const auto&... defs) {
        ((out[std::string(defs.name)] =
              Codec<std::remove_cvref_t<decltype(record.*(defs.member))>>::write(record.*(defs.member))),
         ...);
      },
      T::fields());
  return Value(std::move(out));
}

// "{field: expected, ...}" with the fields in byte order of their names.
template <RecordType T>
std::string shape() {
  std::map<std::string, std::string> entries;
  std::apply(
      [&](const auto&... defs) {
        ((entries[std::string(defs.name)] = Codec<std::remove_cvref_t<decltype(T{}.*(defs.member))>>::expected()), ...);
      },
      T::fields());
  std::string out = "{";
  for (const auto& [name, expected] : entries) {
    if (out.size() > 1) out += ", ";
    out += name + ": " + expected;
  }
  return out + "}";
}

// A stored record that did not decode: its id as text ("" when it has none) and the decoder's error.
struct UndecodedRecord {
  std::string id;
  std::string reason;
};

// One WARN line naming a stored record of type `type` that no longer decodes and is left out of
// what a statement answered.
void warn_left_out(std::string_view type, const UndecodedRecord& record);

// The records of statement `index`'s result, a record that does not decode left out and described
// in `undecoded`, so that one damaged record does not fail a listing of many (nor a write that
// reads many records to change some). A value that is no object at all (none, a number: no record)
// fails, as does a failed statement with its own error; a missing result is an empty list.
template <RecordType T>
Result<std::vector<T>> take_decodable_list(docdb::Responses& responses, size_t index,
                                           std::vector<UndecodedRecord>& undecoded) {
  if (index >= responses.size()) return std::vector<T>{};
  if (!responses[index].ok()) return Err(responses[index].error());
  Value value = std::move(responses[index].value());
  std::vector<T> out;
  auto add = [&](Value&& v) -> Status {
    if (!v.is_object()) return Err(mismatch("object", v));
    const Value& id = v.get("id");
    std::string id_text = id.is_record_id() ? id.as_record_id().to_string() : "";
    auto r = decode<T>(std::move(v));
    if (r.ok()) {
      out.push_back(std::move(r).value());
    } else {
      undecoded.push_back({std::move(id_text), r.error().message});
    }
    return Ok();
  };
  if (value.is_array()) {
    out.reserve(value.as_array().size());
    for (Value& v : value.as_array()) QEL_TRY_VOID(add(std::move(v)));
  } else {
    QEL_TRY_VOID(add(std::move(value)));
  }
  return out;
}

// The records of statement `index`'s result, as take_decodable_list, each record left out named
// in a WARN line.
template <RecordType T>
Result<std::vector<T>> take_list(docdb::Responses& responses, size_t index) {
  std::vector<UndecodedRecord> undecoded;
  auto out = take_decodable_list<T>(responses, index, undecoded);
  for (const auto& record : undecoded) warn_left_out(T::kTypeName, record);
  return out;
}

// At most one record of statement `index`'s result.
template <RecordType T>
Result<std::optional<T>> take_one(docdb::Responses& responses, size_t index) {
  if (index >= responses.size()) return std::optional<T>();
  if (!responses[index].ok()) return Err(responses[index].error());
  Value value = std::move(responses[index].value());
  if (value.is_none()) return std::optional<T>();
  if (value.is_array()) {
    auto& items = value.as_array();
    if (items.empty()) return std::optional<T>();
    if (items.size() > 1) return Err(decode_error("Tried to take only a single result from a query that contains multiple"));
    if (items[0].is_none()) return std::optional<T>();
    Value one = std::move(items[0]);
    value = std::move(one);
  }
  auto r = decode<T>(std::move(value));
  if (!r.ok()) return Err(decode_error(r.error().message));
  return std::optional<T>(std::move(r).value());
}

}  // namespace qel::dashboard_server::records
