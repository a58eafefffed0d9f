#include "src/commands/thread_ids.h"

#include "src/db/chat/thread_store.h"
#include "src/db/db_utils.h"

namespace qel::commands {

Status names_a_thread(const db::RecordId& id) {
  if (id.table != db::chat::kThreadTable)
    return Err("the id `" + id.to_string() + "` names a record of table `" + id.table + "`, not a thread");
  return Ok();
}

Result<db::RecordId> thread_record_id(std::string_view text) {
  db::RecordId id = db::db_utils::record_id_with_default_table(text, db::chat::kThreadTable);
  QEL_TRY_VOID(names_a_thread(id));
  return id;
}

}  // namespace qel::commands
