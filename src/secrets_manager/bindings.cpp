/*
 * Describes the secrets bundle to the interface's type bindings as a record with one member, a map
 * whose values are described by the login type's own entry. The description is built from the
 * inside out and then moved into the entry the caller passed in.
 */
#include "src/secrets_manager/bindings.h"

#include "src/secrets_manager/secrets.h"

namespace qel::app::secrets_manager {

namespace {

using type_bindings::TypeDescription;

TypeDescription text(type_bindings::TypeCollection& types) {
  return type_bindings::describe_type(type_bindings::parse_type("text").value(), types);
}

}  // namespace

void define_secrets(type_bindings::TypeCollection& types, type_bindings::NamedType& entry) {
  entry.documentation = " Encrypted secret bundle persisted by the app.";
  entry.attributes.emplace_back("rename_all", "camelCase");
  TypeDescription logins;
  logins.kind = TypeDescription::Kind::Map;
  logins.items = {type_bindings::describe_type(type_bindings::parse_type("@DashboardLogin").value(), types)};
  TypeDescription fields;
  fields.kind = TypeDescription::Kind::Record;
  fields.members = {{"dashboard_logins", std::move(logins)}};
  entry.definition = std::move(fields);
}

}  // namespace qel::app::secrets_manager
