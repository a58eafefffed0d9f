// Type expressions of the command table, parsed, and the system's records that they name.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.h"
#include "common/json_reader.h"
#include "common/result.h"

namespace qel::app::type_bindings {

enum class TypeKind : unsigned char {
  Text, Str, Bool, U8, U32, U64, Usize, F64, Json, Url, Path, Unit,
  Optional, List, Pair, Result, Record,
};

struct TypeExpr {
  TypeKind kind = TypeKind::Unit;
  std::vector<TypeExpr> args;  // Optional, List: one; Pair, Result: two
  std::string_view record;     // Record: the record's short name
};

// Parses a type expression of the table; fails on anything else (unknown words, unknown records).
Result<TypeExpr> parse_type(std::string_view text);

class TypeCollection;
struct NamedType;

// Reads (and checks) one value of a record from a JSON reader.
using RecordReader = Status (*)(json::Reader&);
// Fills a record's entry of the type collection: name, documentation, module path, definition.
using RecordDefiner = void (*)(TypeCollection&, NamedType&);

// One of the system's records as commands take or answer it. Its key is module + "::" + name.
// Until its owner fills `reader`, any JSON value is taken for it; until it fills `definer`, the
// exported bindings name it without a definition.
struct RecordSpec {
  std::string_view name;
  std::string_view module;
  std::string_view generic = {};  // the one declared generic parameter, bound to text in commands
  RecordReader reader = nullptr;
  RecordDefiner definer = nullptr;

  std::string key() const { return std::string(module) + "::" + std::string(name); }
};

std::span<const RecordSpec> record_table();
const RecordSpec* find_record(std::string_view name);

// A record reader from the record's own codec.
template <class T>
Status codec_reader(json::Reader& r) {
  T out{};
  return codec::read(r, out);
}

// Reads one value of the type from `r` with the record codec's error texts.
Status read_value(json::Reader& r, const TypeExpr& type);

}  // namespace qel::app::type_bindings
