// A hostile dashboard's feedback listing for the fake dashboard (fake_dashboard.h): every page
// answers `n` entries, each newer than the time the request asks from, so that reading page after
// page never ends by itself. Header only: the test using it links the protocol's messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "qel_dashboard/proto/qel_dashboard.pb.h"
#include "testing/fake_dashboard.h"

namespace qel::testing {

inline std::function<FakeDashboardAnswer(const FakeDashboardCall&)> endless_feedback_pages(size_t n) {
  return [n](const FakeDashboardCall& call) {
    const auto asked = call.request_as<qel_dashboard::GetFeedbackEntriesObj>();
    const uint64_t since = asked.has_since_timestamp() ? asked.since_timestamp() : 0;
    qel_dashboard::GetFeedbackEntriesReply reply;
    for (size_t i = n; i > 0; --i) {
      auto* e = reply.add_entries();
      e->set_id("e");
      e->set_timestamp(since + i);
    }
    return FakeDashboardAnswer::Reply(reply);
  };
}

}  // namespace qel::testing
