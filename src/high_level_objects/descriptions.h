// What the interface's bindings say about each view: name, documentation text, module path, the
// default marker and the fields under their declared (snake_case) names with their types. Every
// view is renamed camelCase for writing and reading; `key` is set only where a field carries its
// own key.
//
// Type notation: str, bool, u32, u64, json (any JSON value), opt<X> (may be null, always present),
// list<X>, map<X> (string keys), @Name (a reference to a named type, registered once).
#pragma once

#include <span>
#include <string_view>

namespace qel::high_level_objects {

struct FieldDescription {
  std::string_view name;
  std::string_view type{};
  std::string_view key = {};  // its own key for writing and reading; empty: the camelCase name
};

struct ViewDescription {
  std::string_view name;
  std::string_view documentation;
  std::string_view module_path;
  bool default_marker;
  std::span<const FieldDescription> fields;
};

inline constexpr std::string_view kViewModulePath = "ponterra_lib::high_level_objects";

// Every view of this module, UserInfoHighLevel included.
std::span<const ViewDescription> view_descriptions();
const ViewDescription* find_view_description(std::string_view name);

}  // namespace qel::high_level_objects
