/*
 * Moves a record to a free key beside its own in three layers. set_unreadable_record_aside lets
 * only damaged-record errors through, set_unusable_record_aside logs where the record went, and
 * set_record_aside picks the key and does the move. Store errors are passed up, and the warning
 * follows only a completed move.
 */
#include "src/db/record_aside.h"

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "common/log.h"

namespace qel::app::db_utils {

namespace {

// Wall-clock time, which can repeat or step back; that keys stay distinct rests on the check with
// `taken`.
int64_t now_ms() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

// Whether a record stands under `id`; one the store can no longer read counts.
Result<bool> taken(docdb::Database& db, const docdb::RecordId& id) {
  auto found = db.select(id);
  if (found.ok()) return !found->is_none();
  // A damaged record still occupies its key, and one moved here unread may well be damaged.
  if (found.error().kind == docdb::kDamagedRecordKind) return true;
  return Err(std::move(found).error());
}

}  // namespace

Result<std::optional<docdb::RecordId>> set_record_aside(docdb::Database& db, const docdb::RecordId& id,
                                                        const docdb::Value* stored, std::optional<int64_t> at) {
  // With 1000 and 1001 taken, the record goes to 1002.
  for (int64_t ms = at.value_or(now_ms());; ++ms) {
    const docdb::RecordId aside{id.table, id.key + "_unreadable_" + std::to_string(ms)};
    QEL_TRY(bool is_taken, taken(db, aside));
    if (is_taken) continue;
    if (stored != nullptr) {
      docdb::Value content = *stored;  // its content as it is, under the new record's own id
      if (content.is_object()) content.as_object().erase("id");
      QEL_TRY_VOID(db.upsert(aside, content));
      // Removed only after the copy is written: a failed upsert returns above and leaves the
      // original in place.
      QEL_TRY_VOID(db.remove(id));
      return std::optional<docdb::RecordId>(aside);
    }
    auto moved = db.move_record(id, aside.key);
    if (moved.ok()) return *moved ? std::optional<docdb::RecordId>(aside) : std::nullopt;
    // The key was taken meanwhile, by a record put aside beside this one: the next millisecond.
    QEL_TRY(bool taken_now, taken(db, aside));
    // A key that is still free means the move failed for another reason, so retrying would not
    // help.
    if (!taken_now) return Err(std::move(moved).error());
  }
}

Result<std::optional<docdb::RecordId>> set_unusable_record_aside(docdb::Database& db, const docdb::RecordId& id,
                                                                 const std::string& why, const AsideWarning& warning) {
  QEL_TRY(std::optional<docdb::RecordId> aside, set_record_aside(db, id));
  if (aside) {
    log::warn(warning.target,
              fmt::format(fmt::runtime(warning.text), fmt::arg("why", why), fmt::arg("aside", aside->to_string())));
  }
  return aside;
}

Result<bool> set_unreadable_record_aside(docdb::Database& db, const docdb::RecordId& id, const Error& read_error,
                                         const AsideWarning& warning) {
  if (read_error.kind != docdb::kDamagedRecordKind) return false;
  // The kept id is dropped: true is answered even when no record was left to move.
  QEL_TRY_VOID(set_unusable_record_aside(db, id, read_error.message, warning));
  return true;
}

}  // namespace qel::app::db_utils
