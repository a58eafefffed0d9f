// delete_document: every stored chunk of one document removed.
#include "src/commands/handlers.h"
#include "src/utils/log_buffer.h"
#include "src/vector_db/document_store.h"

namespace qel::commands {
namespace {

constexpr std::string_view kSource = "delete_document";

}  // namespace

CommandResult handle_delete_document(std::filesystem::path doc_path, const std::shared_ptr<VectorDbState>& vectors) {
  // A null state is turned into an error result, so the one check below covers it. The guard lives
  // to the end of the function, which keeps the read access held while the chunks are deleted.
  auto guard = vectors ? vectors->read() : Result<VectorDbState::ReadGuard>(Err("no state"));
  if (!guard.ok() || !**guard) {
    app::log_buffer::push_entry("vector db error", {{"source", kSource}, {"error", "Vector db not initialized yet"}});
    return reject_message("Vector db not initialized yet");
  }
  Status deleted = vector_db::delete_document_chunks(***guard, doc_path);
  if (!deleted.ok()) {
    app::log_buffer::push_entry("delete_document error", {{"source", kSource}, {"error", deleted.error().message}});
    return reject_message("delete_document error: " + deleted.error().message);
  }
  // The name is there: the delete took it from the same path.
  const std::string name = vector_db::file_name_string(doc_path).value();
  // The text after the last dot: "a.tar.gz" gives "gz", while "README" and ".env" give the empty
  // text, since a leading dot starts no extension.
  const size_t dot = name.rfind('.');
  const std::string extension = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
  // The log gets a digest of the name with the extension, not the name itself.
  app::log_buffer::push_entry("delete_document",
                              {{"source", kSource}, {"file_name", app::log_buffer::short_digest(name) + "." + extension}});
  return shell::Reply(json::Value(nullptr));
}

}  // namespace qel::commands
