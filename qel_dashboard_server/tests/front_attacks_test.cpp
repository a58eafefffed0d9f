// The table of hostile HTTP/2 clients (front_attack_cases.h) against the dashboard server, with a
// service that records which operations ran, and against a bare grpc++ server: after each, a
// well-formed Echo on another connection is answered by both, and the dashboard server answers each
// case as it must.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qel_dashboard/client.h"
#include "qel_dashboard/codec.h"
#include "qel_dashboard_server/server.h"
#include "qel_dashboard_server/tests/recording_service.h"
#include "qel_dashboard_server/tests/front_attack_cases.h"
#include "testing/bare_grpc_server.h"

namespace qel::dashboard_server {
namespace {

using namespace attacks;

struct Param {
  bool dashboard;
  size_t index;
};
void PrintTo(const Param& p, std::ostream* os) {
  *os << (p.dashboard ? "dashboard server, " : "bare server, ") << attack_cases()[p.index].name;
}

class FrontAttacks : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    target_.dashboard = GetParam().dashboard;
    if (target_.dashboard) {
      service_ = std::make_shared<RecordingService>();
      target_.ran_count = [service = service_](const std::string& method) -> std::optional<size_t> {
        size_t n = 0;
        for (const auto& s : service->seen()) n += s.method == method;
        return n;
      };
      GrpcServerOptions options{.service = service_};
      options.preface_timeout = milliseconds(300);
      auto server = DashboardGrpcServer::start(options);
      ASSERT_TRUE(server.ok()) << server.error().message;
      dashboard_ = std::move(server).value();
      target_.port = dashboard_->port();
    } else {
      bare_ = qel::testing::BareGrpcServer::start();
      ASSERT_TRUE(bare_);
      target_.port = bare_->port();
    }
  }

  // An Echo through a gRPC client on a connection of its own.
  void echo_is_answered() {
    auto client = qel_dashboard::DashboardClient::connect("http://127.0.0.1:" + std::to_string(target_.port));
    ASSERT_TRUE(client.ok()) << client.error().message;
    qel_dashboard::EchoObj echo;
    echo.set_msg("after the attack");
    auto answered = client->echo(echo);
    ASSERT_TRUE(answered.ok()) << answered.error().message;
    EXPECT_EQ(answered->message.result(), "after the attack");
  }

  Target target_;
  std::shared_ptr<RecordingService> service_;
  std::unique_ptr<DashboardGrpcServer> dashboard_;
  std::unique_ptr<qel::testing::BareGrpcServer> bare_;
};

TEST_P(FrontAttacks, LeavesTheServerAnsweringOthers) {
  const AttackCase& c = attack_cases()[GetParam().index];
  c.attack(target_);
  echo_is_answered();
  if (target_.dashboard && c.afterwards) c.afterwards(target_);
}

std::vector<Param> all_params() {
  std::vector<Param> out;
  for (bool dashboard : {true, false}) {
    for (size_t i = 0; i < attack_cases().size(); ++i) out.push_back({dashboard, i});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, FrontAttacks, ::testing::ValuesIn(all_params()),
                         [](const ::testing::TestParamInfo<Param>& info) {
                           return std::string(info.param.dashboard ? "Dashboard_" : "Bare_") +
                                  attack_cases()[info.param.index].name;
                         });

}  // namespace
}  // namespace qel::dashboard_server
