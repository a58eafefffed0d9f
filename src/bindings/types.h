// Type expressions of the command table, parsed, and the system's records that they name.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/codec.h"
#include "common/json_reader.h"
#include "common/result.h"
#include "src/commands/command.h"

namespace qel::app::type_bindings {

using commands::Command;
using commands::InjectedKind;
using commands::Mode;
using commands::Parameter;
using commands::TypeExpr;
using commands::TypeKind;

// Parses a type expression of the table; fails on anything else (unknown words, unknown records).
Result<TypeExpr> parse_type(std::string_view text);

class TypeCollection;
struct NamedType;

// Reads (and checks) one value of a record from a JSON reader.
using RecordReader = Status (*)(json::Reader&);
// Fills a record's entry of the type collection: name, documentation, module path, definition.
using RecordDefiner = void (*)(TypeCollection&, NamedType&);

// What a declared record's codec says about it: its name in the codec's texts, its field keys in
// declaration order and whether an empty object reads (every field has a default).
struct DeclaredRecordFacts {
  std::string name;
  std::string expected;  // "struct ThreadData"
  std::vector<std::string> keys;
  bool reads_empty_object = false;
};

// How the table reads a record from the interface. `declared` lists the declared records of its
// codec (the record itself and every record its fields hold, each once); none when the reader is
// not a record codec (a protocol message read from its interface form).
struct RecordCodec {
  RecordReader read = nullptr;
  std::vector<DeclaredRecordFacts> (*declared)() = nullptr;
};

// One of the system's records as commands take or answer it. Its key is module + "::" + name.
// Until its owner fills `codec`, any JSON value is taken for it; until it fills `definer`, the
// exported bindings name it without a definition.
struct RecordSpec {
  std::string_view name;
  std::string_view module;
  std::string_view generic = {};  // the one declared generic parameter, bound to text in commands
  const RecordCodec* codec = nullptr;
  RecordDefiner definer = nullptr;

  std::string key() const { return std::string(module) + "::" + std::string(name); }
};

std::span<const RecordSpec> record_table();
const RecordSpec* find_record(std::string_view name);

namespace detail {

template <class T>
void collect_declared(std::vector<DeclaredRecordFacts>& out);

template <class T>
struct Held {
  static void collect(std::vector<DeclaredRecordFacts>& out) {
    if constexpr (codec::DeclaredRecord<T>) {
      constexpr auto decl = qel_record(codec::tag<T>{});
      for (const DeclaredRecordFacts& f : out) {
        if (f.name == decl.name) return;
      }
      DeclaredRecordFacts facts{std::string(decl.name), codec::Codec<T>::expected(), {},
                                codec::from_value<T>(json::Value::object()).ok()};
      std::apply([&](const auto&... field) { (facts.keys.emplace_back(field.key), ...); }, decl.fields);
      out.push_back(std::move(facts));
      std::apply([&](const auto&... field) { (collect_declared<typename std::decay_t<decltype(field)>::value_type>(out), ...); },
                 decl.fields);
    }
  }
};
template <class T>
struct Held<std::optional<T>> : Held<T> {};
template <class T>
struct Held<std::vector<T>> : Held<T> {};
template <class T>
struct Held<std::map<std::string, T>> : Held<T> {};
template <class T>
struct Held<std::unordered_map<std::string, T>> : Held<T> {};
template <class... Ts>
struct Held<std::variant<Ts...>> {
  static void collect(std::vector<DeclaredRecordFacts>& out) { (collect_declared<Ts>(out), ...); }
};

template <class T>
void collect_declared(std::vector<DeclaredRecordFacts>& out) {
  Held<T>::collect(out);
}

}  // namespace detail

// The declared records of T's codec: T itself when it is a record, then the records its fields
// hold (through options, lists, maps and unions), depth first, each once.
template <class T>
std::vector<DeclaredRecordFacts> declared_records() {
  std::vector<DeclaredRecordFacts> out;
  detail::collect_declared<T>(out);
  return out;
}

// A record reader from the record's own codec.
template <class T>
Status codec_reader(json::Reader& r) {
  T out{};
  return codec::read(r, out);
}

// The table's codec of a declared record (or union or enumeration).
template <class T>
inline constexpr RecordCodec kCodecOf{&codec_reader<T>, &declared_records<T>};

// Reads one value of the type from `r` with the record codec's error texts.
Status read_value(json::Reader& r, const TypeExpr& type);

}  // namespace qel::app::type_bindings
