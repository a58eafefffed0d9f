// The memory guard state: held for the life of the process; nothing fills or reads it.
#pragma once

#include <memory>
#include <optional>

#include "platform/runtime/lock.h"

namespace qel::app {

struct MemoryGuard {};
struct MemoryGuardState : rt::RwLock<std::optional<std::shared_ptr<MemoryGuard>>> {};

}  // namespace qel::app
