// Fuzz target: JSON text -> database value -> storage form -> value. Every JSON value converts or
// is refused as too deep (never a crash or an unbounded recursion), converts back to the same
// JSON, and survives the storage form unchanged, kinds included.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/docdb/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel::docdb;
  const auto j = nlohmann::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (j.is_discarded()) return 0;
  auto value = from_json(j);
  if (!value.ok()) {
    if (value.error().kind != "too_deep") __builtin_trap();
    return 0;
  }
  if (to_json(*value) != j) __builtin_trap();
  auto stored = to_storage(*value);
  if (!stored.ok()) __builtin_trap();  // as deep as the JSON it came from
  auto back = from_storage(nlohmann::json::parse(stored->dump()));
  if (!back.ok() || !(*back == *value) || to_json(*back).dump() != to_json(*value).dump()) __builtin_trap();
  return 0;
}
