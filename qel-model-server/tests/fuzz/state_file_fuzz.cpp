// Any text read as the toolchain state file gives a state or an error; a state written back and read
// again is the same state and the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qel-model-server/src/server/toolchain/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel::model_server;
  auto state = state_from_toml(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!state.ok()) return 0;
  const std::string text = state_to_toml(*state);
  auto again = state_from_toml(text);
  if (!again.ok() || !(*again == *state) || state_to_toml(*again) != text) std::abort();
  return 0;
}
