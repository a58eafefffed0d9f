// Any byte string must decode to an entry or fail with one of the kinds; a decoded entry must
// encode, decode again to itself, and survive the JSON form unchanged. The same bytes read as
// JSON text must give an entry that survives both forms, or a reading error.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qel-objects/src/compact.h"

namespace {

using namespace qel_objects::model;

void check_json_input(std::string_view input) {
  auto entry = qel::codec::from_text<ModelDownloadEntry>(input);
  if (!entry.ok()) return;
  auto text = to_json_text(*entry);
  if (!text.ok()) std::abort();
  auto again = qel::codec::from_text<ModelDownloadEntry>(*text);
  if (!again.ok() || !(*again == *entry)) std::abort();
  auto bytes = serialize_compact(*entry);
  if (!bytes.ok()) std::abort();
  auto decoded = deserialize_compact(*bytes);
  if (!decoded.ok() || !(*decoded == *entry)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_json_input(input);
  auto entry = deserialize_compact(input);
  if (!entry.ok()) {
    if (entry.error().kind == qel_objects::CompactErrorKind::Unwritable) std::abort();
    return 0;
  }
  auto bytes = serialize_compact(*entry);
  if (!bytes.ok()) std::abort();
  auto again = deserialize_compact(*bytes);
  if (!again.ok() || !(*again == *entry)) std::abort();
  auto again_bytes = serialize_compact(*again);
  if (!again_bytes.ok() || *again_bytes != *bytes) std::abort();
  auto text = to_json_text(*entry);
  if (!text.ok()) std::abort();
  auto from_json = qel::codec::from_text<ModelDownloadEntry>(*text);
  if (!from_json.ok() || !(*from_json == *entry)) std::abort();
  return 0;
}
