// Descriptions of the commands and of the types they take and answer, from which the interface's
// typed client is generated: one CommandDescription per command in table order, and the named
// types they refer to, each entered once in a TypeCollection.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/shell/call.h"
#include "src/bindings/types.h"

namespace qel::app::type_bindings {

enum class Primitive : unsigned char { U8, U32, U64, Usize, I64, F64, Bool, Str, I8 };

struct TypeDescription {
  enum class Kind : unsigned char {
    Primitive,
    Nullable,   // items[0] or null
    Reference,  // a named type: key, generic arguments in `members`, inline flag
    Tuple,      // items; none: nothing
    // Only inside the definitions of named types:
    Generic,  // a declared generic parameter, by name (key)
    List,     // items[0]
    Map,      // text keys, values of items[0]
    Record,   // members: fields
    Union,    // members: variants with their payloads
  };
  Kind kind = Kind::Tuple;
  Primitive primitive = Primitive::Str;
  std::vector<TypeDescription> items;
  std::string key;
  std::vector<std::pair<std::string, TypeDescription>> members;
  bool inline_ref = false;
  // Field rules, on the description of a record field only: the key the field carries in place
  // of its renamed name, and whether an absent field takes its default (or none) when read.
  std::string own_key;
  bool may_be_absent = false;
  // On the description of a record field or a union variant only: its documentation, leading
  // blank kept.
  std::string documentation;

  bool operator==(const TypeDescription&) const = default;

  static TypeDescription of(Primitive p);
  static TypeDescription nullable(TypeDescription inner);
  static TypeDescription tuple(std::vector<TypeDescription> elements);
  static TypeDescription generic(std::string name);
};

struct NamedType {
  std::string key;
  std::string name;
  std::string documentation;
  std::string module_path;
  std::vector<std::string> generics;  // declared generic parameters
  bool inline_ref = false;
  // Container rules of the type's JSON form, in order: "rename_all" (the case rule of field and
  // variant names, e.g. "camelCase"), "default" ("true": absent fields take the record default),
  // "rename_all_fields" (the case rule of the fields inside a union's variants; without it they
  // follow "rename_all"), "tag" (the key that holds the variant name of an internally tagged union).
  std::vector<std::pair<std::string, std::string>> attributes;
  std::optional<TypeDescription> definition;  // none until the type's owner defines it
};

using Definer = std::function<void(class TypeCollection&, NamedType&)>;

class TypeCollection {
 public:
  // Enters the named type once: a key already present (also one still being defined) is reused
  // unchanged. Returns the reference with the given generic arguments.
  TypeDescription register_type(const std::string& key, std::vector<std::string> generics,
                                std::vector<TypeDescription> generic_args, bool inline_ref, const Definer& define);
  const NamedType* find(std::string_view key) const;
  size_t size() const { return entries_.size(); }
  const std::map<std::string, NamedType, std::less<>>& entries() const { return entries_; }

 private:
  std::map<std::string, NamedType, std::less<>> entries_;
};

// Keys of the library's named types.
inline constexpr std::string_view kTextKey = "library::text::Text";
inline constexpr std::string_view kListKey = "library::list::List";
inline constexpr std::string_view kResultKey = "library::result::Result";
inline constexpr std::string_view kUrlKey = "library::url::Url";
inline constexpr std::string_view kPathKey = "library::path::Path";
inline constexpr std::string_view kJsonValueKey = "library::json::JsonValue";

// The description of a type expression, registering the named types it refers to.
TypeDescription describe_type(const TypeExpr& type, TypeCollection& types);
// A list of the described element: the library list type, inline, with `T` bound to the element.
// Record definers use it for their list fields.
TypeDescription list_datatype(TypeCollection& types, TypeDescription element);

struct CommandDescription {
  std::string name;
  bool is_async = false;
  std::vector<std::pair<std::string, TypeDescription>> arguments;
  std::optional<TypeDescription> result;
  std::string documentation;
  std::optional<std::string> deprecation;

  bool operator==(const CommandDescription&) const = default;
};

// One command's description. `names` gives one name per declared parameter, shell-supplied ones
// included; parameters left without a name are not described. `no_result` leaves the result out.
CommandDescription describe_command(const Command& command, TypeCollection& types,
                                    std::span<const std::string_view> names, bool no_result = false);

// All commands in table order, each with all its declared names.
std::vector<CommandDescription> collect_command_descriptions(TypeCollection& types);

// The command registry, built once at start: the command descriptions and the named types they
// refer to (the one dispatcher of all interface commands is src/dispatcher.h). The system declares
// no typed events.
struct CommandRegistry {
  std::vector<CommandDescription> descriptions;
  TypeCollection types;
};
CommandRegistry make_builder();

// {"commands": [...], "types": {key: {...}}} as indented JSON text (two spaces a level), every
// object's members in ascending byte order of their names.
std::string bindings_json_text(const std::vector<CommandDescription>& commands, const TypeCollection& types);
// TypeScript declarations of the same.
std::string bindings_typescript(const std::vector<CommandDescription>& commands, const TypeCollection& types);

// Writes the JSON form to `path` and the TypeScript form to `path` + ".d.ts".
Status export_bindings(const std::string& path);

}  // namespace qel::app::type_bindings
