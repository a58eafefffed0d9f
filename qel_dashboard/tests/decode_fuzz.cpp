// Decodes arbitrary bytes as one of the schema's messages (chosen by the first byte). Whatever the
// checker lets through must parse, and a decoded value must encode and decode back to itself.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <google/protobuf/util/message_differencer.h>

#include "qel_dashboard/codec.h"
#include "qel_dashboard/schema.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto* file = qel_dashboard::schema_file();
  const auto* type = file->message_type(data[0] % file->message_type_count());
  const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
  std::unique_ptr<google::protobuf::Message> first(prototype->New());
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto status = qel_dashboard::decode(bytes, first.get());
  if (!status.ok()) {
    if (status.error().message.find("rejected by the parser") != std::string::npos) std::abort();
    return 0;
  }
  std::unique_ptr<google::protobuf::Message> second(prototype->New());
  if (!qel_dashboard::decode(qel_dashboard::encode(*first), second.get()).ok()) std::abort();
  if (!google::protobuf::util::MessageDifferencer::Equals(*first, *second)) std::abort();
  return 0;
}
