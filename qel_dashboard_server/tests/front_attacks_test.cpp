// The table of hostile HTTP/2 clients (front_attack_cases.h) against the dashboard server, with a
// service that records which operations ran, and against a bare grpc++ server: after each, a
// well-formed Echo on another connection is answered by both, and the dashboard server answers each
// case as it must.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qel_dashboard/client.h"
#include "qel_dashboard/codec.h"
#include "qel_dashboard_server/server.h"
#include "qel_dashboard_server/tests/recording_service.h"
#include "qel_dashboard_server/tests/front_attack_cases.h"
#include "testing/bare_grpc_server.h"
#include "testing/raw_h2_frames.h"

namespace qel::dashboard_server {
namespace {

using namespace attacks;

// An Echo of `text` through a gRPC client on a connection of its own is answered.
void echo_is_answered(int port, const std::string& text) {
  auto client = qel_dashboard::DashboardClient::connect("http://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(client.ok()) << client.error().message;
  qel_dashboard::EchoObj echo;
  echo.set_msg(text);
  auto answered = client->echo(echo);
  ASSERT_TRUE(answered.ok()) << answered.error().message;
  EXPECT_EQ(answered->message.result(), text);
}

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
      target_.pid = ::getpid();
    } else {
      bare_ = qel::testing::BareGrpcServer::start();
      ASSERT_TRUE(bare_);
      target_.port = bare_->port();
    }
  }

  Target target_;
  std::shared_ptr<RecordingService> service_;
  std::unique_ptr<DashboardGrpcServer> dashboard_;
  std::unique_ptr<qel::testing::BareGrpcServer> bare_;
};

TEST_P(FrontAttacks, LeavesTheServerAnsweringOthers) {
  const AttackCase& c = attack_cases()[GetParam().index];
  c.attack(target_);
  echo_is_answered(target_.port, "after the attack");
  if (target_.dashboard && c.afterwards) c.afterwards(target_);
}

// A reply far larger than the socket's buffers, to a client that reads none of it for a while:
// the core's writes wait for that client alone, another connection is answered meanwhile, and the
// reply then arrives whole.
TEST(FrontWrites, AReplyToAClientThatReadsLateArrivesWholeWhileOthersAreAnswered) {
  namespace h2 = qel::testing::h2raw;
  auto server = DashboardGrpcServer::start({.service = std::make_shared<RecordingService>()});
  ASSERT_TRUE(server.ok()) << server.error().message;
  const int port = (*server)->port();
  auto late = h2::Connection::open(port);
  ASSERT_TRUE(late);
  qel_dashboard::EchoObj big;
  big.set_msg("big:32000000");
  ASSERT_TRUE(late->send(h2::settings({{h2::kInitialWindowSize, 0x7fffffff}}) + h2::window_update(0, 0x7fffffff - 65535) +
                         h2::request_headers(1, "/qel_dashboard.Dashboard/Echo", false) +
                         h2::data(1, h2::grpc_message(qel_dashboard::encode(big)), true)));
  std::this_thread::sleep_for(milliseconds(300));

  echo_is_answered(port, "meanwhile");

  const auto& answer = late->read(std::chrono::seconds(60), [](const h2::Answer& a) {
    const auto it = a.streams.find(1);
    return it != a.streams.end() && it->second.ended;
  });
  ASSERT_TRUE(answer.streams.count(1));
  const h2::StreamAnswer& reply = answer.streams.at(1);
  EXPECT_EQ(reply.header("grpc-status"), "0");
  qel_dashboard::StandardReply expected;
  expected.set_result(std::string(32000000, 'x'));
  EXPECT_TRUE(reply.data == h2::grpc_message(qel_dashboard::encode(expected))) << reply.data.size();
  EXPECT_FALSE(answer.goaway);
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
