// Dashboard feedback as the interface sees it: one view per entry of the dashboard's reply.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/codec.h"
#include "common/result.h"
#include "qel_dashboard/client.h"
#include "qel_dashboard/proto/qel_dashboard.pb.h"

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

// What the entries gathered from the pages may take in memory, all pages together, each entry
// counted as one reply's items are counted while it decodes (qel_dashboard::converted_item_room:
// 128 bytes an item, 128 for each of its members, and its bytes), so that many small pages cannot
// build more than one large reply would: two replies' worth at the protocol's limit.
inline constexpr size_t kFeedbackEntriesBudget = 2 * qel_dashboard::kCommandsMessageLimit;

// Every feedback entry of the workspace, newest first. A dashboard answers a workspace's oldest
// entries that fit in one reply, so the method is asked again with `since_timestamp` set to the
// newest time answered so far until a reply holds nothing newer (entries of a later reply that
// are not newer than the time asked from are dropped: a dashboard that does not page answers them
// again). The pages together are bounded as one call is: the entries kept by `budget` (counted as
// above) and the pages by the client's time a call may take (kCommandsCallTimeout on a client
// without one), the later pages each given what is left of it. Past either the call fails with
// ResourceExhausted, naming what was reached, so that a part is never answered as the whole; a
// failed page fails it with that page's status.
qel::Result<qel_dashboard::GetFeedbackEntriesReply, qel_dashboard::CallStatus> every_feedback_entry(
    const qel_dashboard::DashboardClient& client,
    const qel_dashboard::Request<qel_dashboard::GetFeedbackEntriesObj>& request,
    size_t budget = kFeedbackEntriesBudget);

}  // namespace qel::dashboard_commands::get_dashboard_feedback
