// Thread ids from the interface for the commands that read or remove a thread by its id.
#pragma once

#include <string_view>

#include "common/result.h"
#include "src/db/record_id.h"

namespace qel::commands {

// The record id a thread id text names (default table "thread"). A text naming another table
// ("secrets:main") is refused: these commands read and remove threads only.
Result<db::RecordId> thread_record_id(std::string_view text);

}  // namespace qel::commands
