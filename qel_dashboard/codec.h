// Wire codec of the dashboard messages. Encoding follows the protocol's rules field by field
// (declaration order, explicit presence written even when empty, map entries without default
// members); decoding checks the bytes first and reports the first fault with the protocol's text
// ("failed to decode Protobuf message: Msg.field: ..."), then fills the message. Fields that are
// not declared are skipped and not kept.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "common/result.h"

namespace qel_dashboard {

// Nesting budget of a message decoded from a frame.
inline constexpr int kDecodeBudget = 100;

std::string encode(const google::protobuf::Message& message);
void encode_to(const google::protobuf::Message& message, std::string& out);
size_t encoded_len(const google::protobuf::Message& message);

// Clears `message`, then merges `bytes` into it. On failure the message is left cleared.
qel::Status decode(std::string_view bytes, google::protobuf::Message* message);
// Reads further bytes into an existing value (later singular values win, lists and maps grow,
// nested messages merge). On failure the message is left as it was.
qel::Status merge(std::string_view bytes, google::protobuf::Message* message);

// Checks bytes against the wire rules of `type` without building a message; the error text is the
// full decode error text.
qel::Status check_wire(std::string_view bytes, const google::protobuf::Descriptor* type);

}  // namespace qel_dashboard
