/*
 * Builds in code the definitions of two named types whose parts refer to further named types. Each
 * public function receives the entry to fill, sets its documentation and assigns a finished record
 * to its definition. Nested types are obtained through the collection on the way, so describing
 * the system info also registers its two figure records.
 */
#include "src/bindings/record_definers.h"

#include <string>
#include <string_view>
#include <vector>

namespace qel::app::type_bindings {

namespace {

// A named record of unsigned 64-bit figures in module get_system_info.
TypeDescription figures(TypeCollection& types, const std::string& name, std::string_view documentation,
                        std::vector<std::string> fields) {
  // The callback borrows fields and documentation by reference, so it has to run before this call
  // returns.
  return types.register_type("ponterra_lib::commands::get_system_info::" + name, {}, {}, false,
                             [&](TypeCollection&, NamedType& entry) {
                               entry.documentation = documentation;
                               TypeDescription record;
                               record.kind = TypeDescription::Kind::Record;
                               for (const std::string& f : fields) {
                                 record.members.emplace_back(f, TypeDescription::of(Primitive::U64));
                               }
                               entry.definition = std::move(record);
                             });
}

}  // namespace

void define_system_info(TypeCollection& types, NamedType& entry) {
  entry.documentation = " Combined memory snapshot returned by `get_system_info`.";
  TypeDescription record;
  record.kind = TypeDescription::Kind::Record;
  // Braced lists are evaluated left to right, so VramInfo is registered before RamInfo.
  record.members = {
      {"vram", figures(types, "VramInfo", " VRAM availability as exposed to the frontend.",
                       {"available", "unavailable", "total"})},
      {"ram", figures(types, "RamInfo", " Host RAM statistics used by the system info view.",
                      {"available", "practical_available", "free", "inactive_or_cached", "unavailable", "total"})},
  };
  entry.definition = std::move(record);
}

void define_secrets(TypeCollection& types, NamedType& entry) {
  entry.documentation = " Encrypted secret bundle persisted by the app.";
  entry.attributes.emplace_back("rename_all", "camelCase");
  TypeDescription logins;
  logins.kind = TypeDescription::Kind::Map;
  // The map's items hold one element, the value type. It is requested by name, so DashboardLogin
  // must stay known under that name.
  logins.items = {describe_type(parse_type("@DashboardLogin").value(), types)};
  TypeDescription fields;
  fields.kind = TypeDescription::Kind::Record;
  fields.members = {{"dashboard_logins", std::move(logins)}};
  entry.definition = std::move(fields);
}

}  // namespace qel::app::type_bindings
