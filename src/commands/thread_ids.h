// Thread ids from the interface for the commands that read, write or remove a thread by its id.
#pragma once

#include <string_view>

#include "common/result.h"
#include "src/db/record_id.h"

namespace qel::commands {

// The record id a thread id text names (default table "thread"). A text naming another table
// ("secrets:main") is refused: these commands read and remove threads only.
Result<db::RecordId> thread_record_id(std::string_view text);

// The same refusal for an id already read: an error unless it names table "thread".
Status names_a_thread(const db::RecordId& id);

}  // namespace qel::commands
