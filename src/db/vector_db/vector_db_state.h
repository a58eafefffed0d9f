// The shared state of the document store: empty until the start-up task that opens the main
// database publishes it after the database handle.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/runtime/lock.h"
#include "src/db/database_state.h"

namespace qel::app {

// The document store over the main database; it keeps the database state and the folder of its
// embedding model (`cache/vector_db`). No embedding model is loaded until documents need one.
struct VectorDB {
  std::shared_ptr<DatabaseState> database;
  std::filesystem::path model_dir;
};
struct VectorDbState : rt::RwLock<std::optional<VectorDB>> {};

}  // namespace qel::app
