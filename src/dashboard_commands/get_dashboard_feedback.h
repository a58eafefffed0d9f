// Dashboard feedback as the interface sees it: one view per entry of the dashboard's reply.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/codec.h"

namespace qel::dashboard_commands::get_dashboard_feedback {

// One feedback entry for the interface; it carries no group. Only written.
struct FeedbackEntryHighLevel {
  std::string id;
  std::string user_id;
  std::string username;
  std::string feedback_content;
  uint64_t timestamp = 0;
  bool operator==(const FeedbackEntryHighLevel&) const = default;
};

constexpr auto qel_record(codec::tag<FeedbackEntryHighLevel>) {
  using namespace codec;
  using E = FeedbackEntryHighLevel;
  return record<E>("FeedbackEntryHighLevel", required("id", &E::id), required("userId", &E::user_id),
                   required("username", &E::username), required("feedbackContent", &E::feedback_content),
                   required("timestamp", &E::timestamp));
}

// The views of the reply's entries, in reply order; the group is dropped. `Entries` is the reply's
// list of FeedbackEntry messages (id(), user_id(), ..., with mutable_ accessors), consumed.
template <class Entries>
std::vector<FeedbackEntryHighLevel> feedback_for_interface(Entries&& entries) {
  std::vector<FeedbackEntryHighLevel> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    out.push_back({std::move(*e.mutable_id()), std::move(*e.mutable_user_id()), std::move(*e.mutable_username()),
                   std::move(*e.mutable_feedback_content()), e.timestamp()});
  }
  return out;
}

}  // namespace qel::dashboard_commands::get_dashboard_feedback
