// Wire codec of the dashboard messages, written against the schema's descriptors and the generated
// message classes as the in-memory form. Encoding follows the protocol's rules field by field
// (declaration order, explicit presence written even when empty, map entries without default
// members) in one pass, with every nested length measured once beforehand. Decoding reads and
// fills in one pass and stops at the first fault with the protocol's text ("failed to decode
// Protobuf message: Msg.field: ..."). Fields that are not declared are skipped and not kept.
//
// Only messages of the dashboard schema (schema_file()) are handled; the map fields of the schema
// are read and written through their generated types.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "common/result.h"

namespace qel_dashboard {

// Nesting budget of a message decoded from a frame.
inline constexpr int kDecodeBudget = 100;

// Memory a decoded message may take: this many times the bytes it was read from, and a floor for
// small inputs. Decoding counts the memory of every part it makes (messages, texts, list places,
// map entries) as it makes it, and fails once the count passes the budget ("failed to decode
// Protobuf message: ...: the decoded message takes more than N bytes in memory, ..."), so that a
// reply of many tiny items (an empty workspace is 2 bytes on the wire and some 300 in memory)
// cannot make the program build far more than it received.
inline constexpr size_t kDecodeMemoryFactor = 16;
inline constexpr size_t kDecodeMemoryFloor = 16 * 1024 * 1024;
// The budget for input of `bytes` bytes.
constexpr size_t decode_memory_budget(size_t bytes) { return kDecodeMemoryFactor * bytes + kDecodeMemoryFloor; }

std::string encode(const google::protobuf::Message& message);
// Appends the message's bytes to `out`.
void encode_to(const google::protobuf::Message& message, std::string& out);
size_t encoded_len(const google::protobuf::Message& message);

// Clears `message`, then merges `bytes` into it. On failure the message is left cleared.
qel::Status decode(std::string_view bytes, google::protobuf::Message* message);
// Reads further bytes into an existing value (later singular values win, lists and maps grow,
// nested messages merge). On failure the message is left as it was.
qel::Status merge(std::string_view bytes, google::protobuf::Message* message);

// A message over a size limit, as both ends write it: "Error, <what> message length too large:
// found <found> bytes, the limit is: <limit> bytes" (`what` is "encoded" or "decoded").
std::string message_too_large(std::string_view what, std::string_view found, size_t limit);
std::string message_too_large(std::string_view what, size_t found, size_t limit);

}  // namespace qel_dashboard
