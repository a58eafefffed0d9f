// The descriptions of the secrets store's types for the interface's bindings.
#pragma once

#include "src/bindings/descriptions.h"

namespace qel::app::secrets_manager {

void define_secrets(type_bindings::TypeCollection& types, type_bindings::NamedType& entry);

}  // namespace qel::app::secrets_manager
