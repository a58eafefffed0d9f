// The feedback payload the interface sends for one answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/codec.h"

namespace qel::commands::create_feedback_entry {

// One turn of the rated conversation, reduced to plain text: it has no place for images or other
// content parts.
struct SimpleMessage {
  std::string role;
  std::string message;
  bool operator==(const SimpleMessage&) const = default;
};

// Sits in the struct's namespace so that argument-dependent lookup on the tag can find it.
constexpr auto qel_record(codec::tag<SimpleMessage>) {
  using namespace codec;
  return record<SimpleMessage>("SimpleMessage", required("role", &SimpleMessage::role),
                               required("message", &SimpleMessage::message));
}

struct SimpleFeedbackEntry {
  // Signed 8 bits, so a rating ranges from -128 to 127.
  int8_t rating = 0;
  std::string answer_ok;  // a text, not a boolean
  uint64_t timestamp = 0;
  std::vector<SimpleMessage> thread;
  std::string workspace_id;
  bool operator==(const SimpleFeedbackEntry&) const = default;
};

// The quoted keys, not the member names, are the outside form: answer_ok travels as answerOk, so a
// member can be renamed without changing the payload.
constexpr auto qel_record(codec::tag<SimpleFeedbackEntry>) {
  using namespace codec;
  using E = SimpleFeedbackEntry;
  return record<E>("SimpleFeedbackEntry", required("rating", &E::rating), required("answerOk", &E::answer_ok),
                   required("timestamp", &E::timestamp), required("thread", &E::thread),
                   required("workspaceId", &E::workspace_id));
}

}  // namespace qel::commands::create_feedback_entry
