// Feedback entries of a dashboard reply, for the interface and for the export file.
#include <gtest/gtest.h>

#include "common/codec.h"
#include "qel_dashboard/proto/qel_dashboard.pb.h"
#include "src/dashboard_commands/export_feedback_json.h"
#include "src/dashboard_commands/get_dashboard_feedback.h"

namespace {

using qel::dashboard_commands::export_feedback_json::feedback_export_entries;
using qel::dashboard_commands::get_dashboard_feedback::feedback_for_interface;

// Two entries, the first with a group, the second without; texts with a quote and non-ASCII.
qel_dashboard::GetFeedbackEntriesReply reply() {
  qel_dashboard::GetFeedbackEntriesReply r;
  auto* a = r.add_entries();
  a->set_id("f1");
  a->set_user_id("u1");
  a->set_username("Zoë");
  a->set_timestamp(1700000000);
  a->set_group_id("g1");
  a->set_feedback_content(R"({"rating":"5"})");
  auto* b = r.add_entries();
  b->set_id("f2");
  b->set_user_id("u2");
  b->set_username("bo");
  b->set_timestamp(18446744073709551615ull);
  b->set_feedback_content("");
  return r;
}

TEST(Feedback, InterfaceViewsDropTheGroupAndKeepReplyOrder) {
  auto r = reply();
  const auto views = feedback_for_interface(*r.mutable_entries());
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(qel::codec::to_text(views[0]),
            R"({"id":"f1","userId":"u1","username":"Zoë","feedbackContent":"{\"rating\":\"5\"}","timestamp":1700000000})");
  EXPECT_EQ(qel::codec::to_text(views[1]),
            R"({"id":"f2","userId":"u2","username":"bo","feedbackContent":"","timestamp":18446744073709551615})");
  qel_dashboard::GetFeedbackEntriesReply none;
  EXPECT_TRUE(feedback_for_interface(*none.mutable_entries()).empty());
}

TEST(Feedback, ExportEntriesKeepEveryFieldAndWriteAnAbsentGroupAsNull) {
  auto r = reply();
  const auto entries = feedback_export_entries(*r.mutable_entries());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(qel::codec::to_text(entries[0]),
            R"({"id":"f1","userId":"u1","username":"Zoë","timestamp":1700000000,"groupId":"g1","feedbackContent":"{\"rating\":\"5\"}"})");
  EXPECT_EQ(qel::codec::to_text(entries[1]),
            R"({"id":"f2","userId":"u2","username":"bo","timestamp":18446744073709551615,"groupId":null,"feedbackContent":""})");
  // A present empty group stays a group.
  qel_dashboard::GetFeedbackEntriesReply empty_group;
  empty_group.add_entries()->set_group_id("");
  EXPECT_EQ(feedback_export_entries(*empty_group.mutable_entries())[0].group_id, std::optional<std::string>(""));
}

}  // namespace
