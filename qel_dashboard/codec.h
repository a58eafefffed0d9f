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

#include <google/protobuf/descriptor.h>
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

// What converting a reply builds from it: each item of a repeated or map field becomes an object
// (or a text) of its own in every form the program makes of the reply (its views, the value it
// answers, the stored copy and its database form), however few bytes the item took on the wire.
// An item is counted as kConvertedItemRoom, kConvertedMemberRoom more for each member of its
// object (each field of its message, and those of its nested singular messages; a map entry's key
// is one more), and the bytes of its texts: about what one form of it takes (an object's member is
// a tree node with its key and value, some 130 bytes as the JSON and database values hold it). A
// reply whose items count more than its decode budget is refused while it decodes ("failed to
// decode Protobuf message: Msg.field: the reply's items take more than N bytes in memory once
// converted (16 times its B bytes, and 16777216)"), before any of it is converted.
inline constexpr size_t kConvertedItemRoom = 128;
inline constexpr size_t kConvertedMemberRoom = 128;
// What the program may hold at once while it converts an accepted reply (the reply as decoded,
// its views, the stored copy's values on their way to the database, the answer's text): less than
// this many times the reply's decode budget, for a reply of any type. Each form is made from the
// one before and released as the next is made, so that no more than about three are held at once.
inline constexpr size_t kReplyPeakFactor = 4;
// The members of the object that a message of `type` becomes.
size_t converted_members(const google::protobuf::Descriptor* type);
// The room counted for `item` as one item (its texts counted by its encoded length).
size_t converted_item_room(const google::protobuf::Message& item);

std::string encode(const google::protobuf::Message& message);
// Appends the message's bytes to `out`.
void encode_to(const google::protobuf::Message& message, std::string& out);
size_t encoded_len(const google::protobuf::Message& message);

// Clears `message`, then merges `bytes` into it. On failure the message is left cleared.
qel::Status decode(std::string_view bytes, google::protobuf::Message* message);
// As decode, for a reply that the program converts: its items are counted as well (above).
qel::Status decode_reply(std::string_view bytes, google::protobuf::Message* message);
// Reads further bytes into an existing value (later singular values win, lists and maps grow,
// nested messages merge). On failure the message is left as it was.
qel::Status merge(std::string_view bytes, google::protobuf::Message* message);

// A message over a size limit, as both ends write it: "Error, <what> message length too large:
// found <found> bytes, the limit is: <limit> bytes" (`what` is "encoded" or "decoded").
std::string message_too_large(std::string_view what, std::string_view found, size_t limit);
std::string message_too_large(std::string_view what, size_t found, size_t limit);

}  // namespace qel_dashboard
