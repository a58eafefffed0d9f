// Takes the input three ways: as a resource reply on the wire (converted into a snapshot), as the
// compact form of a model entry, and as snapshot JSON text. Whatever reads must write and read back
// to an equal value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/codec.h"
#include "qel-objects/src/compact.h"
#include "qel_dashboard/codec.h"
#include "src/high_level_objects/proto_objects_exts.h"

namespace {

using qel::high_level_objects::GetAvailableResourcesReplyHighLevel;

void check_round_trip(const GetAvailableResourcesReplyHighLevel& s) {
  auto from_text = qel::codec::from_text<GetAvailableResourcesReplyHighLevel>(qel::codec::to_text(s));
  if (!from_text.ok() || !(from_text.value() == s)) std::abort();
  auto from_value = qel::codec::from_value<GetAvailableResourcesReplyHighLevel>(qel::codec::to_value(s));
  if (!from_value.ok() || !(from_value.value() == s)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  qel_dashboard::GetAvailableResourcesReply reply;
  if (qel_dashboard::decode(bytes, &reply).ok()) {
    auto snapshot = qel::high_level_objects::proto_objects_exts::available_resources_reply_to_high_level(reply);
    if (snapshot.ok()) check_round_trip(snapshot.value());
  }

  (void)qel_objects::model::deserialize_compact(bytes);

  auto read = qel::codec::from_text<GetAvailableResourcesReplyHighLevel>(bytes);
  if (read.ok()) check_round_trip(read.value());
  return 0;
}
