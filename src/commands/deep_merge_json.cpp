/*
 * Layers one JSON object over another by recursion: {"a":{"x":1}} under {"a":{"y":2}} gives
 * {"a":{"x":1,"y":2}}, and neither input is changed.
 */
#include "src/commands/deep_merge_json.h"

namespace qel::commands {

json::Value deep_merge_json(const json::Value& base, const json::Value& overlay) {
  if (!base.is_object() || !overlay.is_object()) return overlay;
  json::Value out = base;
  for (const auto& [key, value] : overlay.items()) {
    out[key] = out.contains(key) ? deep_merge_json(out[key], value) : value;
  }
  return out;
}

}  // namespace qel::commands
