// The dashboard command frame on the loopback stand-in dashboard: the no-client answer, the
// authorisation entry, the failure forms, a refused token, and one call in flight at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "qel_dashboard/proto/qel_dashboard.pb.h"
#include "src/dashboard_commands/command_frame.h"
#include "testing/fake_dashboard.h"

namespace qel::dashboard_commands {
namespace {

using namespace std::chrono_literals;
using qel::testing::FakeDashboard;
using qel::testing::FakeDashboardAnswer;

constexpr const char* kDeleteRole = "/qel_dashboard.Dashboard/DeleteRole";

// A command written on the frame, request first: the request is built and authorised before the
// holder's lock is taken.
CommandResult delete_role(app::DashboardClientHolderState& holder, const std::string& token, std::string role_id) {
  qel_dashboard::DeleteRoleObj message;
  message.set_workspace_id("w1");
  message.set_role_id(std::move(role_id));
  auto request = authorized(std::move(message), token);
  if (!request.ok()) return reject(std::move(request).error());
  return with_dashboard_client(
      holder, no_client_error("client_not_defined"), [&](const DashboardClient& client) -> CommandResult {
        auto reply = client.delete_role(*request);
        if (!reply.ok()) return reject(status_failure("delete_role_error", reply.error()));
        return Json{{"message", reply->message.status()}, {"result", reply->message.result()}, {"status", "ok"}};
      });
}

Json answer_of(const CommandResult& r) {
  return r.ok() ? shell::reply_value(r.value()) : Json{{"rejected", shell::reply_value(r.error())}};
}

std::vector<std::string> authorization_of(const qel::testing::FakeDashboardCall& call) {
  std::vector<std::string> values;
  for (const auto& [key, value] : call.metadata) {
    if (key == "authorization") values.push_back(value);
  }
  return values;
}

class CommandFrame : public ::testing::Test {
 protected:
  void connect() { (*holder_.write())->client = DashboardClient::connect(dashboard_.address()).value(); }

  FakeDashboard dashboard_;
  app::DashboardClientHolderState holder_;
};

TEST_F(CommandFrame, WithoutAClientTheNoClientErrorAnswersAndNothingIsSent) {
  bool ran = false;
  auto r = with_dashboard_client(holder_, no_client_error("get_client_not_defined"),
                                 [&](const DashboardClient&) -> CommandResult {
                                   ran = true;
                                   return Json("reached");
                                 });
  EXPECT_FALSE(ran);
  EXPECT_EQ(answer_of(r),
            (Json{{"rejected",
                   {{"error", "get_client_not_defined"}, {"message", "Dashboard Client needs to be initialized!"}}}}));
  EXPECT_EQ(answer_of(delete_role(holder_, "tok", "r1")),
            (Json{{"rejected",
                   {{"error", "client_not_defined"}, {"message", "Dashboard Client needs to be initialized!"}}}}));
  EXPECT_TRUE(holder_.try_write().has_value());  // the lock is free again
  EXPECT_TRUE(dashboard_.calls().empty());
}

TEST_F(CommandFrame, TheTokenTravelsAsItIsAndTheReplyOrTheStatusAnswers) {
  connect();
  qel_dashboard::StandardReply reply;
  reply.set_result("removed");
  reply.set_status("error");  // the reply's own status is not looked at
  dashboard_.answer(kDeleteRole, FakeDashboardAnswer::Reply(reply.SerializeAsString()));
  EXPECT_EQ(answer_of(delete_role(holder_, "Bearer tok", "r1")),
            (Json{{"message", "error"}, {"result", "removed"}, {"status", "ok"}}));
  EXPECT_EQ(answer_of(delete_role(holder_, "", "r2")),
            (Json{{"message", "error"}, {"result", "removed"}, {"status", "ok"}}));

  dashboard_.answer(kDeleteRole, FakeDashboardAnswer::Status(5, "Role \"r3\" does not exist"));
  EXPECT_EQ(
      answer_of(delete_role(holder_, "tok", "r3")),
      (Json{{"rejected",
             {{"message", "code: 'Some requested entity was not found', message: \"Role \\\"r3\\\" does not exist\""},
              {"status", "delete_role_error"}}}}));
  dashboard_.answer(kDeleteRole, FakeDashboardAnswer::OkWithoutMessage());
  const CallStatus missing{13, "Missing response message.", {}, {}};
  EXPECT_EQ(error_failure("get_user_info_error", missing),
            (Json{{"error", "get_user_info_error"}, {"message", "Missing response message."}}));
  EXPECT_EQ(answer_of(delete_role(holder_, "tok", "r4")),
            (Json{{"rejected", status_failure("delete_role_error", missing)}}));

  auto calls = dashboard_.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(authorization_of(calls[0]), std::vector<std::string>{"Bearer tok"});
  EXPECT_EQ(authorization_of(calls[1]), std::vector<std::string>{""});
  qel_dashboard::DeleteRoleObj sent;
  ASSERT_TRUE(sent.ParseFromString(calls[2].request));
  EXPECT_EQ(sent.role_id(), "r3");
  EXPECT_EQ(sent.workspace_id(), "w1");
}

// A request-first command refuses a token that cannot be a header value before it takes the lock:
// it answers even while another command holds the holder, and sends nothing.
TEST_F(CommandFrame, ARefusedTokenIsAnsweredBeforeTheLockAndNothingIsSent) {
  connect();
  auto held = holder_.write();
  auto refused = std::async(std::launch::async, [&] { return answer_of(delete_role(holder_, "a\nb", "r1")); });
  ASSERT_EQ(refused.wait_for(5s), std::future_status::ready);
  held->unlock();
  EXPECT_EQ(refused.get(), (Json{{"rejected", refused_token_error()}}));
  EXPECT_TRUE(dashboard_.calls().empty());
}

// The holder's write side is kept until a command's answer is built: a second command's call
// leaves only after the first one's answer.
TEST_F(CommandFrame, OneDashboardCallIsInFlightAtATime) {
  connect();
  dashboard_.answer(kDeleteRole, FakeDashboardAnswer::Reply(qel_dashboard::StandardReply().SerializeAsString()));
  std::promise<void> first_inside;
  std::promise<void> let_first_finish;
  auto first = std::async(std::launch::async, [&] {
    return answer_of(
        with_dashboard_client(holder_, Json(kNoClientMessage), [&](const DashboardClient&) -> CommandResult {
          first_inside.set_value();
          let_first_finish.get_future().wait();
          return Json("first");
        }));
  });
  first_inside.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return answer_of(delete_role(holder_, "tok", "r1")); });
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  EXPECT_TRUE(dashboard_.calls().empty());
  let_first_finish.set_value();
  EXPECT_EQ(first.get(), Json("first"));
  EXPECT_EQ(second.get(), (Json{{"message", ""}, {"result", ""}, {"status", "ok"}}));
  EXPECT_EQ(dashboard_.calls().size(), 1u);
}

}  // namespace
}  // namespace qel::dashboard_commands
