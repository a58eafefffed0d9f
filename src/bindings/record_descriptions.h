// What the bindings say about the system's records, one table per record, and the one definer
// that turns such a table into the record's entry of the type collection. The dashboard views
// come from their own tables (src/high_level_objects/descriptions.h) through the same definer.
//
// Field type notation, as in the views' tables, plus:
//   str (text), bool, u8, i8, i64, u32, u64, usize, f64, json (any JSON value), path, url,
//   opt<X> (may be null), list<X>, map<X> (text keys), Id (the record's generic parameter),
//   @Name (a reference to a named record, registered once), &Name (the fields of the table Name
//   written in place: the payload of a union variant), and a leading "~" for a field that may be
//   left out when reading (it takes its default, or none).
#pragma once

#include <span>
#include <string_view>

#include "src/bindings/descriptions.h"
#include "src/high_level_objects/descriptions.h"

namespace qel::app::type_bindings {

using high_level_objects::FieldDescription;

enum class Shape : unsigned char {
  Record,       // fields
  Enum,         // `fields` are the values, by declared name, without type
  Union,        // externally tagged: each field is a variant whose type is "&Payload"
  TaggedUnion,  // the same, the variant name held under `tag` beside the payload's fields
};

struct RecordTable {
  std::string_view name;
  std::string_view documentation;  // as written after the documentation marker, leading blank kept
  std::string_view module_path;
  bool default_marker = false;  // absent fields take the record default
  std::span<const FieldDescription> fields;
  Shape shape = Shape::Record;
  std::string_view tag = {};
  std::string_view rename = "camelCase";  // field names (snake_case) and variant names (PascalCase)
  std::string_view rename_fields = {};     // the fields inside a union's variants, when given
  std::span<const std::string_view> field_documentation = {};  // per field or variant, in order, when given
};

// The table of the record `name` in module `module_path`, views included; none when the record
// is not described.
const RecordTable* find_record_table(std::string_view module_path, std::string_view name);
// The table of the record `name` in any module, as a description's "@Name" and "&Name" find it.
const RecordTable* find_record_table(std::string_view name);

// The description of a field type written in the notation above.
TypeDescription describe_field_type(std::string_view notation, TypeCollection& types);

// The definer of every described record: fills the entry (whose key, name and module path are
// set) from its table. An entry without a table keeps no definition.
void define_from_table(TypeCollection& types, NamedType& entry);

// The JSON key of a field or variant under the rename rule: under "camelCase" snake_case fields
// and PascalCase variants become camelCase ("safety_level" -> "safetyLevel",
// "OpenAICompatibleAPI" -> "openAICompatibleAPI"); under "snake_case" PascalCase variants become
// snake_case ("UnsupportedLlm" -> "unsupported_llm") and fields keep their names; an empty rule
// keeps the name.
std::string renamed(std::string_view name, std::string_view rule, bool variant);

}  // namespace qel::app::type_bindings
