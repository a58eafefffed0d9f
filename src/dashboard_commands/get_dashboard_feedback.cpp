#include "src/dashboard_commands/get_dashboard_feedback.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "qel_dashboard/codec.h"
#include "src/dashboard_commands/handlers.h"
#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_commands {

namespace get_dashboard_feedback {

qel::Result<qel_dashboard::GetFeedbackEntriesReply, qel_dashboard::CallStatus> every_feedback_entry(
    const qel_dashboard::DashboardClient& client,
    const qel_dashboard::Request<qel_dashboard::GetFeedbackEntriesObj>& request, size_t budget) {
  qel_dashboard::Request<qel_dashboard::GetFeedbackEntriesObj> page = request;
  std::vector<qel_dashboard::GetFeedbackEntriesReply> pages;  // oldest first
  std::optional<uint64_t> since;
  size_t gathered = 0;
  size_t count = 0;
  for (;;) {
    if (since) page.message.set_since_timestamp(*since);
    auto response = client.call_method<qel_dashboard::GetFeedbackEntriesReply>(rpc::GetFeedbackEntries::index, page);
    if (!response.ok()) return Err(std::move(response).error());
    auto& entries = *response->message.mutable_entries();
    if (since) {
      auto newer = std::remove_if(entries.begin(), entries.end(),
                                  [&](const qel_dashboard::FeedbackEntry& e) { return e.timestamp() <= *since; });
      entries.erase(newer, entries.end());
    }
    if (entries.empty()) break;
    gathered += qel_dashboard::encoded_len(response->message);
    count += static_cast<size_t>(entries.size());
    if (gathered > budget) {
      qel_dashboard::CallStatus status;
      status.code = qel_dashboard::kResourceExhausted;
      status.message = "the workspace's feedback entries do not fit in one answer: the " + std::to_string(count) +
                       " entries read so far take " + std::to_string(gathered) + " bytes, more than the " +
                       std::to_string(budget) + " bytes that the entries of one answer may take";
      return Err(std::move(status));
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
