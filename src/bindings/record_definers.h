// The records that the bindings describe by hand rather than from a table of
// src/bindings/record_descriptions.cpp: get_system_info's answer with its figures, and the
// secrets bundle.
#pragma once

#include "src/bindings/descriptions.h"

namespace qel::app::type_bindings {

// SystemInfo with its VramInfo and RamInfo, module get_system_info.
void define_system_info(TypeCollection& types, NamedType& entry);
// Secrets: its dashboard logins by address, module secrets_manager::secrets.
void define_secrets(TypeCollection& types, NamedType& entry);

}  // namespace qel::app::type_bindings
