#include "src/vector_db/owned_chunks.h"

#include <filesystem>

#include "common/not_available.h"

namespace qel::vector_db {
namespace {

Result<std::string> file_name_of(const std::string& document_path) {
  std::string name = std::filesystem::path(document_path).filename().string();
  if (name.empty() || name == "." || name == "..") return Err("should have a filename");
  return name;
}

}  // namespace

Status replace_owned_document_chunks(const app::VectorDB&, const std::string&, const std::string&, uint32_t,
                                     const ChunkOwner&) {
  // Chunking and embedding come with document ingestion.
  return Err(not_available_yet("document ingestion"));
}

Status delete_owned_document_chunks(const app::VectorDB& store, const std::string& document_path,
                                    const ChunkOwner& owner) {
  QEL_TRY(std::string file_name, file_name_of(document_path));
  if (!store.database) return Err("VectorDB not initialized");
  auto guard = store.database->read();
  if (!guard.ok()) return Err(guard.error().message);
  if (!**guard) return Err("VectorDB not initialized");
  docdb::Database db = ***guard;
  docdb::Params params;
  params["deleteName"] = docdb::Value(file_name);
  params["source"] = docdb::Value(owner.source);
  params["extensionId"] = docdb::Value(owner.extension_id);
  QEL_TRY(docdb::Responses answers,
          db.query("DELETE text_embedding_chunk WHERE fileName = $deleteName AND source = $source AND "
                   "extensionId = $extensionId",
                   params));
  for (auto& answer : answers)
    if (!answer.ok()) return Err(answer.error().message);
  return Ok();
}

}  // namespace qel::vector_db
