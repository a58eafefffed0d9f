// The shared states that commands receive from the shell, found by their type among the states
// registered at start. Each is created once by the start-up and never replaced; the ones behind an
// asynchronous read-write lock start empty and are filled by the setup hook's tasks or by commands.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/docdb/database.h"
#include "platform/runtime/lock.h"
#include "qel_dashboard/client.h"
#include "src/model_engine/engine.h"

namespace qel::app {

// The main database: empty until the start-up task that opens it publishes the handle.
struct DatabaseState : rt::RwLock<std::optional<docdb::Database>> {};

// The model engine: registered models with their backends and statuses, and the status broadcast.
struct ModelEngineState : ::qel::model_engine::ModelEngine {};

// The document store over the main database; it keeps the database state and the folder of its
// embedding model (`cache/vector_db`). No embedding model is loaded until documents need one.
struct VectorDB {
  std::shared_ptr<DatabaseState> database;
  std::filesystem::path model_dir;
};
struct VectorDbState : rt::RwLock<std::optional<VectorDB>> {};

// The connected dashboard client, if any: empty until the dashboard connection command connects
// one. Callers of the dashboard hold the read side for the length of a call.
struct DashboardClientHolder {
  std::optional<qel_dashboard::DashboardClient> client;
};
struct DashboardClientHolderState : rt::RwLock<DashboardClientHolder> {};

// Held for the life of the process; nothing fills or reads it.
struct MemoryGuard {};
struct MemoryGuardState : rt::RwLock<std::optional<std::shared_ptr<MemoryGuard>>> {};

// One installed extension as the scan found it: its folder and its parsed `extension.json`.
struct InstalledExtension {
  std::string id;
  std::filesystem::path dir;
  nlohmann::json manifest;
};

struct ExtensionManager {
  std::optional<std::string> server_base_url;
  std::optional<std::filesystem::path> extensions_dir;
  std::map<std::string, InstalledExtension> installed;
};
struct ExtensionManagerState : rt::RwLock<ExtensionManager> {};

}  // namespace qel::app
