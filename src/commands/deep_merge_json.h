// Layering of model settings: a model's registered settings, a thread's and a call's.
#pragma once

#include "common/json.h"

namespace qel::commands {

// A new value: when both are objects, `base` with each key of `overlay` merged in the same way
// (later wins, nested objects merged key by key); otherwise a copy of `overlay`, so an overlay that
// is no object (null included) replaces `base` whole.
json::Value deep_merge_json(const json::Value& base, const json::Value& overlay);

}  // namespace qel::commands
