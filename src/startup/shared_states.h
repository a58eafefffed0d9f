// The six shared states that the start-up creates and the shell hands to commands, declared for
// the code that only passes them on. Each has its own header, which only its users include:
// src/db/database_state.h, src/model_engine/engine_state.h, src/db/vector_db/vector_db_state.h,
// src/dashboard_commands/client_holder.h (the one that brings in the protocol's messages),
// src/startup/memory_guard.h and src/extensions/extension_manager.h.
#pragma once

namespace qel::app {

struct DatabaseState;
struct ModelEngineState;
struct VectorDbState;
struct DashboardClientHolderState;
struct MemoryGuardState;
struct ExtensionManagerState;

}  // namespace qel::app
