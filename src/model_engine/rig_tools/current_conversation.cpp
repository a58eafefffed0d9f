/*
 * Keeps the last streamed chat turn in one mutex-guarded slot and reads the stored thread that a
 * turn refers to. Writers replace the whole slot and readers get a copy, so a turn in use does not
 * change when another chat starts. A separate helper builds the names under which documents are
 * logged.
 */
#include "src/model_engine/rig_tools/current_conversation.h"

#include <mutex>

#include "common/footprint.h"

#include "src/db/chat/thread_store.h"
#include "src/db/main_database.h"
#include "src/utils/log_buffer.h"

namespace qel::model_engine::rig_tools {
namespace {

std::mutex g_streamed_mu;
std::optional<ToolTurnContext> g_streamed;

}  // namespace

void record_streamed_conversation(const ToolTurnContext& turn) {
  footprint::touch(kStreamedConversationThing, {}, footprint::Access::Write);
  std::lock_guard lock(g_streamed_mu);
  g_streamed = turn;
}

std::optional<ToolTurnContext> streamed_conversation() {
  footprint::touch(kStreamedConversationThing, {}, footprint::Access::Read);
  std::lock_guard lock(g_streamed_mu);
  return g_streamed;
}

Result<std::optional<db::chat::StoredThreadData>> read_current_thread(const ToolTurnContext& turn) {
  const std::shared_ptr<app::DatabaseState> state = app::global_db();
  if (!state) return Err(kDatabaseNotReady);
  auto guard = state->read();
  if (!guard.ok()) return Err(guard.error().message);
  // The shared state can exist before a database has been opened in it, so both levels are
  // checked, and ahead of the thread id.
  const std::optional<docdb::Database>& handle = **guard;
  if (!handle) return Err(kDatabaseNotReady);
  if (!turn.thread_id) return Err(kNoConversation);
  docdb::Database db = *handle;
  return db::chat::select_thread(db, db::RecordId{db::chat::kThreadTable, *turn.thread_id});
}

}  // namespace qel::model_engine::rig_tools

namespace qel::model_engine::rig_tools {

std::string logged_document_name(std::string_view name) {
  const size_t dot = name.rfind('.');
  // Only the last part counts: "archive.tar.gz" yields "gz", and "notes." yields an empty
  // extension, leaving the digest and a full stop.
  const std::string_view extension = dot == std::string_view::npos ? name : name.substr(dot + 1);
  return app::log_buffer::short_digest(name) + "." + std::string(extension);
}

}  // namespace qel::model_engine::rig_tools
