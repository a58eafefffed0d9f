// Keeping a stored record of the main database aside whole, under a key of its own beside it,
// `{key}_unreadable_{ms}` (the time in milliseconds), so that what it held stays for the user while
// the program goes on without it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The WARN line that names a record put aside: its log target and its text, in which "{why}"
// stands for the reason it is put aside and "{aside}" for the record it is kept as (a format text:
// any other brace is doubled).
struct AsideWarning {
  std::string_view target;
  std::string_view text;
};

// Puts the record `id`, which cannot be read as it is (`why`), aside as set_record_aside does
// without reading it (not inside a transaction), and names the record it is kept as in `warning`'s
// line. None, and no line, when there is no record `id` (moved aside by a call beside this one).
Result<std::optional<docdb::RecordId>> set_unusable_record_aside(docdb::Database& db, const docdb::RecordId& id,
                                                                 const std::string& why, const AsideWarning& warning);

// When `read_error`, the error of a read of the record `id`, says the store can no longer read it
// (its bytes damaged): puts it aside as set_unusable_record_aside does, and answers true. False,
// with nothing done, for any other error, which is the caller's to report.
Result<bool> set_unreadable_record_aside(docdb::Database& db, const docdb::RecordId& id, const Error& read_error,
                                         const AsideWarning& warning);

}  // namespace qel::app::db_utils
