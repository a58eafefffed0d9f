#include "src/dashboard_commands/get_dashboard_feedback.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <vector>

#include "qel_dashboard/codec.h"
#include "src/dashboard_commands/handlers.h"
#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_commands {

namespace get_dashboard_feedback {

namespace {

qel_dashboard::CallStatus exhausted(std::string message) {
  qel_dashboard::CallStatus status;
  status.code = qel_dashboard::kResourceExhausted;
  status.message = "the workspace's feedback entries do not fit in one answer: " + std::move(message);
  return status;
}

}  // namespace

qel::Result<qel_dashboard::GetFeedbackEntriesReply, qel_dashboard::CallStatus> every_feedback_entry(
    const qel_dashboard::DashboardClient& client,
    const qel_dashboard::Request<qel_dashboard::GetFeedbackEntriesObj>& request, size_t budget) {
  using Clock = std::chrono::steady_clock;
  const std::chrono::milliseconds time_limit = client.call_timeout().value_or(qel_dashboard::kCommandsCallTimeout);
  const Clock::time_point began = Clock::now();
  const Clock::time_point deadline = began + time_limit;
  qel_dashboard::Request<qel_dashboard::GetFeedbackEntriesObj> page = request;
  std::vector<qel_dashboard::GetFeedbackEntriesReply> pages;  // oldest first
  std::optional<uint64_t> since;
  size_t room = 0;  // what the entries kept take in memory
  size_t count = 0;
  size_t asked = 0;  // pages asked for
  const auto reached = [&] {
    return std::to_string(count) + " entries of " + std::to_string(asked) + " pages";
  };
  const auto out_of_time = [&] {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    return exhausted("the " + reached() + " read in " + std::to_string(took) +
                     " ms were not all of them when the call's time limit of " + std::to_string(time_limit.count()) +
                     " ms ran out");
  };
  for (;;) {
    if (since) page.message.set_since_timestamp(*since);
    // The first page is asked with the client's own bound; a later one with what is left of it.
    std::optional<qel_dashboard::DashboardClient> bounded;
    if (asked > 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Err(out_of_time());
      bounded = client.with_call_timeout(left);
    }
    ++asked;
    auto response = (bounded ? *bounded : client)
                        .call_method<qel_dashboard::GetFeedbackEntriesReply>(rpc::GetFeedbackEntries::index, page);
    if (!response.ok()) {
      if (bounded && response.error().code == qel_dashboard::kCancelled && Clock::now() >= deadline) {
        --asked;  // the page that ran out of time was not read
        return Err(out_of_time());
      }
      return Err(std::move(response).error());
    }
    auto& entries = *response->message.mutable_entries();
    if (since) {
      auto newer = std::remove_if(entries.begin(), entries.end(),
                                  [&](const qel_dashboard::FeedbackEntry& e) { return e.timestamp() <= *since; });
      entries.erase(newer, entries.end());
    }
    if (entries.empty()) break;
    for (const auto& e : entries) room += qel_dashboard::converted_item_room(e);
    count += static_cast<size_t>(entries.size());
    if (room > budget) {
      return Err(exhausted("the " + reached() + " read so far take " + std::to_string(room) +
                           " bytes in memory, more than the " + std::to_string(budget) +
                           " bytes that the entries of one answer may take"));
    }
    uint64_t newest = 0;
    for (const auto& e : entries) newest = std::max(newest, e.timestamp());
    pages.push_back(std::move(response->message));
    if (newest == std::numeric_limits<uint64_t>::max()) break;  // nothing can be newer
    since = newest;
  }
  // Each page lists its entries newest first, and each later page holds newer entries.
  qel_dashboard::GetFeedbackEntriesReply all;
  all.mutable_entries()->Reserve(static_cast<int>(count));
  for (auto it = pages.rbegin(); it != pages.rend(); ++it) {
    for (auto& e : *it->mutable_entries()) all.add_entries()->Swap(&e);
    it->Clear();
  }
  return all;
}

}  // namespace get_dashboard_feedback

// Every entry of the workspace (no time bound, no limit, every page), as views without their group.
CommandResult handle_get_dashboard_feedback(DashboardClientHolderState& holder, std::string token,
                                            std::string workspace_id) {
  qel_dashboard::GetFeedbackEntriesObj message;
  message.set_workspace_id(std::move(workspace_id));
  const DashboardRow& row = row_of("get_dashboard_feedback");
  return run_row_calling<rpc::GetFeedbackEntries>(
      row, holder, token, std::move(message),
      [](const qel_dashboard::DashboardClient& client,
         const qel_dashboard::Request<qel_dashboard::GetFeedbackEntriesObj>& request) {
        return get_dashboard_feedback::every_feedback_entry(client, request);
      },
      [](qel_dashboard::GetFeedbackEntriesReply reply) -> CommandResult {
        return commands::reply_list(get_dashboard_feedback::feedback_for_interface(*reply.mutable_entries()));
      });
}

}  // namespace qel::dashboard_commands
