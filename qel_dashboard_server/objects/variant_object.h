// Enumerations stored as an object with one entry: the variant's name mapped to an empty object
// ({"ReadWrite": {}}). Reading takes the first variant name, in declaration order, that the object
// holds (exact, case-sensitive; the value under it and other entries are not looked at); anything
// else fails with "Failed to decode <Type>, no variants matched".
//
// An enumeration opts in with a specialisation of VariantNames:
//
//   template <> struct VariantNames<Access> {
//     static constexpr std::string_view kTypeName = "Access";
//     static constexpr std::array<std::string_view, 2> kNames = {"Read", "ReadWrite"};
//   };
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <type_traits>

#include "qel_dashboard_server/objects/record_value.h"

namespace qel::dashboard_server::records {

template <class E>
struct VariantNames;

template <class E>
concept VariantObjectEnum = std::is_enum_v<E> && requires {
  VariantNames<E>::kTypeName;
  VariantNames<E>::kNames;
};

template <VariantObjectEnum E>
Result<E> variant_object_from_value(const Value& v) {
  if (v.is_object()) {
    const auto& object = v.as_object();
    const auto& names = VariantNames<E>::kNames;
    for (size_t i = 0; i < names.size(); ++i) {
      if (object.find(std::string(names[i])) != object.end()) return static_cast<E>(i);
    }
  }
  return Err(decode_error("Failed to decode " + std::string(VariantNames<E>::kTypeName) + ", no variants matched"));
}

template <VariantObjectEnum E>
Value variant_object_into_value(E e) {
  docdb::Object out;
  out.emplace(std::string(VariantNames<E>::kNames[static_cast<size_t>(e)]), Value(docdb::Object{}));
  return Value(std::move(out));
}

template <VariantObjectEnum E>
struct Codec<E> {
  // "{ Read: {} } | { ReadWrite: {} }"
  static std::string expected() {
    std::string out;
    for (auto name : VariantNames<E>::kNames) {
      if (!out.empty()) out += " | ";
      out += "{ " + std::string(name) + ": {} }";
    }
    return out;
  }
  static std::string element() { return expected(); }
  static Result<E> read(Value&& v) { return variant_object_from_value<E>(v); }
  static Value write(E e) { return variant_object_into_value(e); }
};

}  // namespace qel::dashboard_server::records
