// get_document_names: the names of the documents with chunks the user may see.
#include "common/codec.h"

#include "common/log.h"
#include "src/commands/handlers.h"
#include "src/db/db_utils.h"
#include "src/utils/log_buffer.h"
#include "src/vector_db/vector_store.h"

namespace qel::commands {
namespace {

constexpr std::string_view kVisibleNames =
    "SELECT fileName FROM text_embedding_chunk WHERE hiddenFromDocumentList != true GROUP BY fileName";
constexpr std::string_view kSource = "get_document_names";
// The first few chunks holding one stored name, and those holding none.
constexpr std::string_view kChunksNamed = "SELECT id FROM text_embedding_chunk WHERE fileName = $name LIMIT 4";
constexpr std::string_view kChunksWithoutName = "SELECT id FROM text_embedding_chunk WHERE fileName = NONE LIMIT 4";

// Pseudonym, ".", and the text after the name's last "." (the whole name when it has none).
std::string logged_name(const std::string& name) {
  const size_t dot = name.rfind('.');
  return app::log_buffer::short_digest(name) + "." + (dot == std::string::npos ? name : name.substr(dot + 1));
}

Result<std::vector<std::string>> visible_names(const app::VectorDB& store) {
  QEL_TRY(docdb::Database db, vector_db::open_database(store));
  QEL_TRY(docdb::Responses answers, db.query(kVisibleNames));
  if (answers.empty()) return Err("the document name query gave no result");
  if (!answers.front().ok()) return Err(answers.front().error().message);
  std::vector<std::string> names;
  if (!answers.front()->is_array()) return names;
  for (const auto& row : answers.front()->as_array()) {
    // A stored name that no longer decodes, or that is missing, names no document the user could
    // open: left out, named by (the first few of) the chunks holding it.
    const docdb::Value& name = row.get("fileName");
    auto file_name = codec::from_value<std::string>(db::db_utils::from_database_value(name));
    if (!file_name.ok()) {
      std::string held_by;
      if (auto ids = name.is_none() ? db.query(kChunksWithoutName) : db.query(kChunksNamed, {{"name", name}});
          ids.ok() && !ids->empty() && ids->front().ok() && ids->front()->is_array()) {
        for (const auto& r : ids->front()->as_array()) {
          if (r.get("id").is_record_id()) held_by += (held_by.empty() ? "" : ", ") + r.get("id").as_record_id().to_string();
        }
      }
      QEL_WARN(kSource, "Left out of the document names a stored name that no longer decodes ({}), held by {}: {}",
               name.is_none() ? std::string("the name is missing") : file_name.error().message,
               held_by.empty() ? std::string("?") : held_by, row.to_json_text().substr(0, 200));
      continue;
    }
    if (!file_name->empty()) names.push_back(std::move(*file_name));  // rows named "": skipped
  }
  return names;
}

}  // namespace

CommandResult handle_get_document_names(const std::shared_ptr<VectorDbState>& vectors) {
  auto guard = vectors ? vectors->read() : Result<VectorDbState::ReadGuard>(Err("no state"));
  if (!guard.ok() || !**guard) {
    app::log_buffer::push_entry("vector db error", {{"source", kSource}, {"error", "Vector db not initialized yet"}});
    return reject_message("Vector db not initialized yet");
  }
  auto names = visible_names(***guard);
  if (!names.ok()) {
    app::log_buffer::push_entry("get_document_names error", {{"source", kSource}, {"error", names.error().message}});
    return reject_message("get_document_names error: " + names.error().message);
  }
  nlohmann::json logged = nlohmann::json::array();
  json::Value reply = json::Value::array();
  for (const auto& name : *names) {
    logged.push_back(logged_name(name));
    reply.push_back(name);
  }
  app::log_buffer::push_entry("get_document_names", {{"source", kSource}, {"file_names", std::move(logged)}});
  return shell::Reply(std::move(reply));
}

}  // namespace qel::commands
