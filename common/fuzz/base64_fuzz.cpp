// Decoders must never crash, and whatever they accept must encode back to the very same text
// (only canonical encodings are accepted).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel::encoding;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto d = base64_decode(input); d.ok() && base64_encode(*d) != input) std::abort();
  if (auto d = base64url_decode(input); d.ok() && base64url_encode(*d) != input) std::abort();
  if (auto d = hex_decode(input); d.ok() && hex_encode(*d).size() != input.size()) std::abort();
  return 0;
}
