// The descriptions of the secrets store's types for the interface's bindings.
#pragma once

#include "src/bindings/descriptions.h"

namespace qel::app::secrets_manager {

void define_dashboard_login(type_bindings::TypeCollection& types, type_bindings::NamedType& entry);
void define_secrets(type_bindings::TypeCollection& types, type_bindings::NamedType& entry);
Status read_dashboard_login(json::Reader& r);

}  // namespace qel::app::secrets_manager
