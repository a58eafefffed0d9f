// Keeping a stored record of the main database aside whole, under a key of its own beside it,
// `{key}_unreadable_{ms}` (the time in milliseconds), so that what it held stays for the user while
// the program goes on without it.
#pragma once

#include <cstdint>
#include <optional>

#include "common/result.h"
#include "platform/docdb/database.h"

namespace qel::app::db_utils {

// Puts the record `id` aside so, from the millisecond `at` (now when none). A key already taken
// (by a record put aside within the same millisecond, readable or not) is never written over: the
// next free millisecond is taken. `stored`: the record as read, copied under the new key (its
// content as it is) and then removed, so that this also runs inside a transaction; none: a record
// the store can no longer read, moved without being read (not inside a transaction). Answers the
// record it is kept as; none when there is no record `id` to move.
Result<std::optional<docdb::RecordId>> set_record_aside(docdb::Database& db, const docdb::RecordId& id,
                                                        const docdb::Value* stored = nullptr,
                                                        std::optional<int64_t> at = std::nullopt);

}  // namespace qel::app::db_utils
