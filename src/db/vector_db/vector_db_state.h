// The shared state of the document store: empty until the start-up task that opens the main
// database publishes it after the database handle.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/call_order.h"
#include "platform/runtime/lock.h"
#include "src/db/database_state.h"

namespace qel::vector_db::text_embedding {
class EmbeddingModel;
}

namespace qel::app {

// The loaded text-embedding model of a store: empty until the first embedding loads it, then kept
// for the rest of the run. The lock is held only to look at or fill the slot, never while a model
// is created; the model serialises its own use.
struct EmbeddingModelSlot {
  mutable std::shared_mutex mu;
  std::shared_ptr<vector_db::text_embedding::EmbeddingModel> model;
};

// One lock per document file name, made on first use and never removed: every write of one
// document's rows holds it.
struct DocumentLocks {
  rt::Mutex<std::map<std::string, std::shared_ptr<rt::Mutex<>>>> by_name;
};

// The embedding model's files (the folder `cache/vector_db`), as the order of calls names them: the
// calls that embed read them; the fetch of missing files is the program's own, one at a time.
inline constexpr std::string_view kEmbeddingModelThing = "embedding model";
// The key of a call that embeds: it reads the model's files.
inline order::OrderKey embedding_model_read_key() {
  return {std::string(kEmbeddingModelThing), {}, true, order::Span::Listing};
}

// The document store over the main database; it keeps the database state and the folder of its
// embedding model (`cache/vector_db`). No embedding model is loaded until documents need one.
// Copies share the model slot and the document locks.
struct VectorDB {
  std::shared_ptr<DatabaseState> database;
  std::filesystem::path model_dir;
  std::shared_ptr<EmbeddingModelSlot> model = std::make_shared<EmbeddingModelSlot>();
  std::shared_ptr<DocumentLocks> document_locks = std::make_shared<DocumentLocks>();
};
struct VectorDbState : rt::RwLock<std::optional<VectorDB>> {};

}  // namespace qel::app
