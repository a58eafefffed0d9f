/*
 * Turns the command table into a description of each command and of the named types it refers to,
 * then prints that description as JSON and as TypeScript. describe_type walks a type expression
 * and enters named types in a TypeCollection on the way, so describing a command also fills the
 * collection that the writers need later. Descriptions refer to named types by key, which is why
 * make_builder keeps the two together. Both printers switch on the kind of a TypeDescription and
 * recurse: write_type keeps the raw names and rules, while ts applies the renaming and tagging
 * rules to show the shape of the data. export_bindings runs the whole path and writes the two
 * files.
 */
#include "src/bindings/descriptions.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/shell/args.h"
#include "src/bindings/command_table.h"
#include "src/bindings/record_descriptions.h"

namespace qel::app::type_bindings {

namespace {

using Kind = TypeDescription::Kind;

// Indexed by the numeric value of Primitive, so the order must match the enum: I8 is declared last
// there, and "i8" stands last here.
constexpr std::string_view kPrimitiveNames[] = {"u8", "u32", "u64", "usize", "i64", "f64", "bool", "str", "i8"};

std::string_view primitive_name(Primitive p) { return kPrimitiveNames[static_cast<size_t>(p)]; }

// "a::b::Name" -> ("a::b", "Name")
std::pair<std::string, std::string> split_key(std::string_view key) {
  // The last separator is the one that counts, so a nested module path stays whole. The key must
  // contain "::"; without it the offsets would not mark a path and a name.
  size_t at = key.rfind("::");
  return {std::string(key.substr(0, at)), std::string(key.substr(at + 2))};
}

// Registers a library type, with the inline flag set. `definition` runs inside register_type, and
// only when the key is new, so it may be captured by reference; on later calls just the reference
// with its own `args` is made.
TypeDescription library(TypeCollection& types, std::string_view key, std::vector<std::string> generics,
                        std::vector<TypeDescription> args, std::function<TypeDescription()> definition) {
  return types.register_type(std::string(key), std::move(generics), std::move(args), true,
                             [&](TypeCollection&, NamedType& entry) { entry.definition = definition(); });
}

TypeDescription text(TypeCollection& types) {
  return library(types, kTextKey, {}, {}, [] { return TypeDescription::of(Primitive::Str); });
}

// The value type contains itself. `self` is built by hand with the same key and inline flag that
// register_type gives its references, so the definition needs no access to the collection and the
// nesting stops at the key.
TypeDescription json_value(TypeCollection& types) {
  return library(types, kJsonValueKey, {}, {}, [] {
    TypeDescription self;
    self.kind = Kind::Reference;
    self.key = kJsonValueKey;
    self.inline_ref = true;
    TypeDescription number;
    number.kind = Kind::Union;
    number.members = {{"Float", TypeDescription::of(Primitive::F64)},
                      {"NegInt", TypeDescription::of(Primitive::I64)},
                      {"PosInt", TypeDescription::of(Primitive::U64)}};
    TypeDescription list;
    list.kind = Kind::List;
    list.items = {self};
    TypeDescription map;
    map.kind = Kind::Map;
    map.items = {self};
    TypeDescription value;
    value.kind = Kind::Union;
    // An empty tuple as payload marks a variant that carries nothing; ts tests for exactly that
    // shape.
    value.members = {{"Null", TypeDescription::tuple({})},       {"Bool", TypeDescription::of(Primitive::Bool)},
                     {"Number", number},                         {"String", TypeDescription::of(Primitive::Str)},
                     {"Array", list},                            {"Object", map}};
    return value;
  });
}

}  // namespace

// The definition is written once in terms of T, and the element is bound only in the returned
// reference. A list of u32 and a list of bool therefore share one entry and differ in their
// `members`: {"T", u32} against {"T", bool}.
TypeDescription list_datatype(TypeCollection& types, TypeDescription element) {
  return library(types, kListKey, {"T"}, {std::move(element)}, [] {
    TypeDescription list;
    list.kind = Kind::List;
    list.items = {TypeDescription::generic("T")};
    return list;
  });
}

namespace {

// T comes before E, and bindings_typescript relies on it: it reads members[0] as the success type
// and members[1] as the error type.
TypeDescription result_of(TypeCollection& types, TypeDescription ok, TypeDescription err) {
  return library(types, kResultKey, {"T", "E"}, {std::move(ok), std::move(err)}, [] {
    TypeDescription result;
    result.kind = Kind::Union;
    result.members = {{"Ok", TypeDescription::generic("T")}, {"Err", TypeDescription::generic("E")}};
    return result;
  });
}

// A generic record is always referred to with its one parameter bound to the text type. Without a
// definer the entry keeps no definition, which the JSON form writes as null and the TypeScript
// form as unknown.
TypeDescription record(TypeCollection& types, const RecordSpec& rec) {
  std::vector<std::string> generics;
  std::vector<TypeDescription> args;
  if (!rec.generic.empty()) {
    generics.emplace_back(rec.generic);
    args.push_back(text(types));
  }
  return types.register_type(rec.key(), std::move(generics), std::move(args), false,
                             [&](TypeCollection& all, NamedType& entry) {
                               if (rec.definer) rec.definer(all, entry);
                             });
}

}  // namespace

TypeDescription TypeDescription::of(Primitive p) {
  TypeDescription t;
  t.kind = Kind::Primitive;
  t.primitive = p;
  return t;
}

// The inner type is the single item; the writers read items[0] without a check.
TypeDescription TypeDescription::nullable(TypeDescription inner) {
  TypeDescription t;
  t.kind = Kind::Nullable;
  t.items = {std::move(inner)};
  return t;
}

TypeDescription TypeDescription::tuple(std::vector<TypeDescription> elements) {
  TypeDescription t;
  t.kind = Kind::Tuple;
  t.items = std::move(elements);
  return t;
}

// The name is stored in `key` and should be one of the `generics` of the type whose definition it
// stands in, since that is where the TypeScript declaration introduces it.
TypeDescription TypeDescription::generic(std::string name) {
  TypeDescription t;
  t.kind = Kind::Generic;
  t.key = std::move(name);
  return t;
}

// The first registration decides the generics, the inline flag and the definition. Later calls
// with the same key ignore those parameters and only bind their own arguments.
TypeDescription TypeCollection::register_type(const std::string& key, std::vector<std::string> generics,
                                              std::vector<TypeDescription> generic_args, bool inline_ref,
                                              const Definer& define) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // The entry goes in before `define` runs, so a type that refers to itself, directly or through
    // others, finds its key present and gets a plain reference instead of recursing without end.
    it = entries_.emplace(key, NamedType{}).first;
    NamedType& entry = it->second;
    entry.key = key;
    std::tie(entry.module_path, entry.name) = split_key(key);
    entry.generics = std::move(generics);
    entry.inline_ref = inline_ref;
    // `define` may register further types while `entry` and `it` are in use. That works because a
    // std::map does not move its nodes on insertion; a container that relocates its elements would
    // leave both dangling.
    define(*this, entry);
  }
  TypeDescription ref;
  ref.kind = Kind::Reference;
  ref.key = key;
  ref.inline_ref = it->second.inline_ref;
  // Arguments are paired with the declared parameters by position, and the shorter list ends the
  // pairing. For Result, generics {"T", "E"} with arguments {u32, str} give members {"T", u32},
  // {"E", str}.
  for (size_t i = 0; i < generic_args.size() && i < it->second.generics.size(); ++i) {
    ref.members.emplace_back(it->second.generics[i], std::move(generic_args[i]));
  }
  return ref;
}

// Returns nullptr for an unknown key. The pointer stays valid while the collection lives, as
// entries are never removed and later insertions do not move them.
const NamedType* TypeCollection::find(std::string_view key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

// Recurses through the arguments of the expression: Optional and List need one, Pair and Result
// two. An optional list of texts becomes a nullable around a List reference whose T is a Text
// reference, registers both types, and prints in TypeScript as "List<Text> | null".
TypeDescription describe_type(const TypeExpr& type, TypeCollection& types) {
  switch (type.kind) {
    case TypeKind::Text: return text(types);
    case TypeKind::Str: return TypeDescription::of(Primitive::Str);
    case TypeKind::Bool: return TypeDescription::of(Primitive::Bool);
    case TypeKind::U8: return TypeDescription::of(Primitive::U8);
    case TypeKind::U32: return TypeDescription::of(Primitive::U32);
    case TypeKind::U64: return TypeDescription::of(Primitive::U64);
    case TypeKind::Usize: return TypeDescription::of(Primitive::Usize);
    case TypeKind::F64: return TypeDescription::of(Primitive::F64);
    case TypeKind::Json: return json_value(types);
    case TypeKind::Url: return library(types, kUrlKey, {}, {}, [] { return TypeDescription::of(Primitive::Str); });
    case TypeKind::Path: return library(types, kPathKey, {}, {}, [] { return TypeDescription::of(Primitive::Str); });
    case TypeKind::Unit: return TypeDescription::tuple({});
    case TypeKind::Optional: return TypeDescription::nullable(describe_type(type.args[0], types));
    case TypeKind::List: return list_datatype(types, describe_type(type.args[0], types));
    case TypeKind::Pair:
      return TypeDescription::tuple({describe_type(type.args[0], types), describe_type(type.args[1], types)});
    case TypeKind::Result: {
      TypeDescription ok = describe_type(type.args[0], types);
      TypeDescription err = describe_type(type.args[1], types);
      return result_of(types, std::move(ok), std::move(err));
    }
    // The record must be known to find_record, because the result is dereferenced at once.
    case TypeKind::Record: return record(types, *find_record(type.record));
  }
  return TypeDescription::tuple({});
}

// `names` runs parallel to the declared parameters, so a shell-supplied one uses up its position
// although it is skipped. With a supplied parameter first and an interface parameter second, the
// latter takes names[1].
CommandDescription describe_command(const Command& command, TypeCollection& types,
                                    std::span<const std::string_view> names, bool no_result) {
  CommandDescription d;
  d.name = command.name();
  d.is_async = command.entry->mode == Mode::Async;
  for (size_t i = 0; i < command.params.size() && i < names.size(); ++i) {
    const Parameter& p = command.params[i];
    if (p.injected != InjectedKind::None) continue;
    d.arguments.emplace_back(std::string(names[i]), describe_type(p.type, types));
  }
  // A result left out differs from a unit result: the former prints as void in TypeScript and null
  // in JSON, the latter as null and an empty tuple.
  if (!no_result) d.result = describe_type(command.result, types);
  d.documentation = command.documentation;
  return d;
}

std::vector<CommandDescription> collect_command_descriptions(TypeCollection& types) {
  const auto& all = commands();
  std::vector<CommandDescription> out;
  out.reserve(all.size());
  for (const Command& c : all) {
    std::vector<std::string_view> names;
    for (const Parameter& p : c.params) names.push_back(p.name);
    out.push_back(describe_command(c, types, names));
  }
  return out;
}

// The descriptions are collected into the registry's own type collection, so the keys they hold
// can be looked up in the same object.
CommandRegistry make_builder() {
  CommandRegistry registry;
  registry.descriptions = collect_command_descriptions(registry.types);
  return registry;
}

// ---------------------------------------------------------------------------------------------
// Export

namespace {

// The JSON form is written straight into the text (no value tree is built and copied): every
// object's members in ascending byte order of their names, as the free-form value writes them.
void write_type(json::TextWriter& w, const TypeDescription& t);

// [[name, type], ...]
void write_members(json::TextWriter& w, const std::vector<std::pair<std::string, TypeDescription>>& members) {
  // Pairs in an array rather than an object, so the declared order survives and is not subject to
  // the sorting of object members.
  w.begin_array();
  for (const auto& [name, type] : members) {
    w.begin_array();
    w.string(name);
    write_type(w, type);
    w.end_array();
  }
  w.end_array();
}

// One object per description, its key naming the kind: a nullable u32 gives {"nullable":
// {"primitive": "u32"}}. Members are emitted in the order written here, so a new one must be
// placed by hand at its sorted position.
void write_type(json::TextWriter& w, const TypeDescription& t) {
  w.begin_object();
  switch (t.kind) {
    case Kind::Primitive:
      w.key("primitive");
      w.string(primitive_name(t.primitive));
      break;
    case Kind::Nullable:
      w.key("nullable");
      write_type(w, t.items[0]);
      break;
    case Kind::Reference:
      w.key("generics");
      write_members(w, t.members);
      w.key("inline");
      w.boolean(t.inline_ref);
      w.key("reference");
      w.string(t.key);
      break;
    case Kind::Tuple:
      w.key("tuple");
      w.begin_array();
      for (const auto& e : t.items) write_type(w, e);
      w.end_array();
      break;
    case Kind::Generic:
      w.key("generic");
      w.string(t.key);
      break;
    case Kind::List:
      w.key("list");
      write_type(w, t.items[0]);
      break;
    case Kind::Map:
      w.key("map");
      write_type(w, t.items[0]);
      break;
    case Kind::Record:
      // Each field: [name, type] and, when it has field rules or documentation, {"documentation":
      // ..., "key": ..., "mayBeAbsent": true}.
      w.key("record");
      w.begin_array();
      for (const auto& [name, type] : t.members) {
        w.begin_array();
        w.string(name);
        write_type(w, type);
        // The field rules sit on the field's type description, but write_type does not print them,
        // so they are added here as a third element. A field without them stays a two-element
        // array.
        if (!type.own_key.empty() || type.may_be_absent || !type.documentation.empty()) {
          w.begin_object();
          if (!type.documentation.empty()) {
            w.key("documentation");
            w.string(type.documentation);
          }
          if (!type.own_key.empty()) {
            w.key("key");
            w.string(type.own_key);
          }
          if (type.may_be_absent) {
            w.key("mayBeAbsent");
            w.boolean(true);
          }
          w.end_object();
        }
        w.end_array();
      }
      w.end_array();
      break;
    case Kind::Union:
      // Each variant: [name, payload] and, when it has documentation, {"documentation": ...}.
      w.key("union");
      w.begin_array();
      for (const auto& [name, payload] : t.members) {
        w.begin_array();
        w.string(name);
        write_type(w, payload);
        if (!payload.documentation.empty()) {
          w.begin_object();
          w.key("documentation");
          w.string(payload.documentation);
          w.end_object();
        }
        w.end_array();
      }
      w.end_array();
      break;
  }
  w.end_object();
}

// TypeScript

// A JSON string literal, as the JSON writer puts it.
std::string json_string(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

// The container rules that shape a definition's keys in the JSON form.
struct KeyRules {
  std::string rename;
  // Optional, so that an absent rule, which falls back to `rename`, stays distinct from one that
  // is present.
  std::optional<std::string> rename_fields;  // inside variants; none: `rename`
  std::string tag;
  // The rules for the fields of a variant's payload.
  KeyRules for_variant_fields() const { return {rename_fields.value_or(rename), {}, tag}; }
};

// Picks out the attributes that affect keys; others, such as "default", are passed over. If a name
// occurs twice, the later value wins.
KeyRules key_rules(const NamedType& n) {
  KeyRules rules;
  for (const auto& [name, value] : n.attributes) {
    if (name == "rename_all") rules.rename = value;
    if (name == "rename_all_fields") rules.rename_fields = value;
    if (name == "tag") rules.tag = value;
  }
  return rules;
}

// Declared ahead because ts and ts_members call each other. The default for `rules` belongs here
// and must not be repeated at the definition.
std::string ts(const TypeDescription& t, const TypeCollection& types, const KeyRules& rules = {});

// The declared form with parameter names, such as "Result<T, E>"; references with actual arguments
// are printed by ts.
std::string ts_name(const NamedType& n) {
  std::string out = n.name;
  if (n.generics.empty()) return out;
  out += "<";
  for (size_t i = 0; i < n.generics.size(); ++i) out += (i ? ", " : "") + n.generics[i];
  return out + ">";
}

// Prints the members as an object type. `nullable_optional` is set for command arguments, where a
// nullable one may be left out altogether; in records a nullable field must be present unless it
// is marked may_be_absent. `head` is ready-made text placed before the members, used for the tag
// of a union variant.
std::string ts_members(const std::vector<std::pair<std::string, TypeDescription>>& members, const TypeCollection& types,
                       bool nullable_optional, const KeyRules& rules = {}, std::string_view head = {}) {
  std::string out = "{";
  if (!head.empty()) out += std::string(" ") + std::string(head);
  for (const auto& [name, type] : members) {
    bool optional = (nullable_optional && type.kind == Kind::Nullable) || type.may_be_absent;
    // An own key replaces the renamed name and is used exactly as given.
    std::string key = type.own_key.empty() ? renamed(name, rules.rename, false) : type.own_key;
    if (!type.documentation.empty()) out += " /**" + type.documentation + " */";
    // The container's rules are not handed on to the field's type, since they apply to the names
    // at this level only.
    out += " " + json_string(key) + (optional ? "?: " : ": ") + ts(type, types) + ";";
  }
  return out + (members.empty() && head.empty() ? "}" : " }");
}

std::string ts(const TypeDescription& t, const TypeCollection& types, const KeyRules& rules) {
  switch (t.kind) {
    case Kind::Primitive:
      // Every numeric primitive becomes number, the 64-bit integers included.
      return t.primitive == Primitive::Bool ? "boolean" : t.primitive == Primitive::Str ? "string" : "number";
    case Kind::Nullable: return ts(t.items[0], types) + " | null";
    case Kind::Reference: {
      const NamedType* n = types.find(t.key);
      std::string out = n ? n->name : "unknown";
      if (!t.members.empty()) {
        out += "<";
        for (size_t i = 0; i < t.members.size(); ++i) out += (i ? ", " : "") + ts(t.members[i].second, types);
        out += ">";
      }
      return out;
    }
    case Kind::Tuple: {
      if (t.items.empty()) return "null";
      std::string out = "[";
      for (size_t i = 0; i < t.items.size(); ++i) out += (i ? ", " : "") + ts(t.items[i], types);
      return out + "]";
    }
    case Kind::Generic: return t.key;
    // The parentheses keep a union element together: "(number | null)[]" is a list of nullable
    // numbers, while "number | null[]" would be a number or a list of nulls.
    case Kind::List: return "(" + ts(t.items[0], types) + ")[]";
    case Kind::Map: return "{ [key: string]: " + ts(t.items[0], types) + " }";
    case Kind::Record: return ts_members(t.members, types, false, rules);
    case Kind::Union: {
      // A variant without payload is its name; one with a payload an object keyed by its name, or,
      // under a tag, the payload's fields with the name beside them.
      std::string out;
      for (size_t i = 0; i < t.members.size(); ++i) {
        const auto& [name, payload] = t.members[i];
        std::string key = renamed(name, rules.rename, true);
        out += i ? " | " : "";
        if (!payload.documentation.empty()) out += "/**" + payload.documentation + " */ ";
        if (payload.kind == Kind::Tuple && payload.items.empty()) {
          out += json_string(key);
        } else if (!rules.tag.empty() && payload.kind == Kind::Record) {
          // The tag goes in as the first member. With tag "kind", variant key "moved" and one
          // string field with key "to", the result is { "kind": "moved"; "to": string; }.
          std::string head = json_string(rules.tag) + ": " + json_string(key) + ";";
          out += ts_members(payload.members, types, false, rules.for_variant_fields(), head);
        } else {
          // The payload is printed with the variant-field rules, so a record payload takes
          // "rename_all_fields" where it is given and "rename_all" otherwise.
          out += "{ " + json_string(key) + ": " + ts(payload, types, rules.for_variant_fields()) + " }";
        }
      }
      // A union without variants has no values, which is what never expresses.
      return out.empty() ? "never" : out;
    }
  }
  return "unknown";
}

// Two library types are spelled out by hand, because their stored unions would print as objects
// keyed by variant name, such as "Ok" or "Number". A type without a definition is still declared,
// as unknown, so that references to it resolve.
std::string ts_named(const NamedType& n, const TypeCollection& types) {
  std::string head = "export type " + ts_name(n) + " = ";
  if (n.key == kJsonValueKey) {
    return head + "null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };\n";
  }
  // The T and E in this text must match the parameter names given in result_of, since ts_name
  // prints those in the head.
  if (n.key == kResultKey) return head + "{ status: \"ok\"; data: T } | { status: \"error\"; error: E };\n";
  std::string doc;
  if (!n.documentation.empty()) doc = "/**" + n.documentation + " */\n";
  if (!n.definition) return doc + head + "unknown;\n";
  return doc + head + ts(*n.definition, types, key_rules(n)) + ";\n";
}

}  // namespace

// As in write_type, the key order is the order of the calls. Each key is written even when it has
// no value, with null standing in, so all entries have the same set of keys.
std::string bindings_json_text(const std::vector<CommandDescription>& commands, const TypeCollection& types) {
  json::TextWriter w(true);
  // Reserves room up front to limit regrowth; it is not a bound on the text's length.
  w.reserve(384 * 1024);
  w.begin_object();
  w.key("commands");
  w.begin_array();
  for (const CommandDescription& c : commands) {
    w.begin_object();
    w.key("arguments");
    write_members(w, c.arguments);
    w.key("deprecation");
    if (c.deprecation) {
      w.string(*c.deprecation);
    } else {
      w.null();
    }
    w.key("documentation");
    w.string(c.documentation);
    w.key("isAsync");
    w.boolean(c.is_async);
    w.key("name");
    w.string(c.name);
    w.key("result");
    if (c.result) {
      write_type(w, *c.result);
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array();
  w.key("types");
  w.begin_object();
  // The collection's keys are in ascending byte order already.
  for (const auto& [key, n] : types.entries()) {
    w.key(key);
    w.begin_object();
    w.key("attributes");
    w.begin_array();
    for (const auto& [name, value] : n.attributes) {
      w.begin_array();
      w.string(name);
      w.string(value);
      w.end_array();
    }
    w.end_array();
    w.key("definition");
    if (n.definition) {
      write_type(w, *n.definition);
    } else {
      w.null();
    }
    w.key("deprecation");
    w.null();
    w.key("documentation");
    w.string(n.documentation);
    w.key("generics");
    w.begin_array();
    for (const auto& g : n.generics) w.string(g);
    w.end_array();
    w.key("inline");
    w.boolean(n.inline_ref);
    w.key("modulePath");
    w.string(n.module_path);
    w.key("name");
    w.string(n.name);
    w.end_object();
  }
  w.end_object();
  w.end_object();
  return w.take();
}

// Declares the named types first, then one interface member per command. Types are declared under
// their bare name without the module path, so those names must be distinct across modules.
std::string bindings_typescript(const std::vector<CommandDescription>& commands, const TypeCollection& types) {
  std::string out = "// Generated by qel-tarvel --export-bindings.\n\n";
  for (const auto& [key, n] : types.entries()) out += ts_named(n, types);
  out += "\nexport interface Commands {\n";
  for (const CommandDescription& c : commands) {
    std::vector<std::pair<std::string, TypeDescription>> keyed;
    // Argument names are camel-cased here, while the JSON form keeps them as described.
    for (const auto& [name, type] : c.arguments) keyed.emplace_back(shell::camel_case(name), type);
    std::string result = "void";
    std::string error = "never";
    // A Result is split into its two sides; other results leave the error as never. A command
    // "stop" without arguments whose result is a Result of unit and text gives: stop: { args: {};
    // result: null; error: Text };
    if (c.result && c.result->kind == Kind::Reference && c.result->key == kResultKey) {
      result = ts(c.result->members[0].second, types);
      error = ts(c.result->members[1].second, types);
    } else if (c.result) {
      result = ts(*c.result, types);
    }
    out += "  " + c.name + ": { args: " + ts_members(keyed, types, true) + "; result: " + result +
           "; error: " + error + " };\n";
  }
  return out + "}\n";
}

// The JSON file is written first, and a failure there returns before the TypeScript file is
// touched. If the second write fails, the new JSON file stays in place.
Status export_bindings(const std::string& path) {
  CommandRegistry registry = make_builder();
  const auto& commands = registry.descriptions;
  const auto& types = registry.types;
  // Each file with the system's reason when it cannot be written ("No such file or directory").
  auto write = [](const std::string& file, const std::string& text) -> Status {
    // Cleared so that a value left by an earlier call is not reported as the reason.
    errno = 0;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (out) out << text;
    // Closed before the check because buffered text may reach the file only now; a failed flush
    // then sets the stream's fail state and is reported too.
    if (out) out.close();
    if (!out) {
      // Saved at once, as building the message may change errno. When it is zero, the message goes
      // out without a reason.
      const int why = errno;
      return Err("cannot write the bindings to " + file + (why ? std::string(": ") + std::strerror(why) : ""));
    }
    return Ok();
  };
  // The newline is added here because the JSON text ends at its closing brace; the TypeScript text
  // already ends with one.
  QEL_TRY_VOID(write(path, bindings_json_text(commands, types) + "\n"));
  return write(path + ".d.ts", bindings_typescript(commands, types));
}

}  // namespace qel::app::type_bindings
