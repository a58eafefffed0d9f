// The real qel-tarvel-headless program connected to the real dashboard server started in the test
// process on a temporary folder. The server publishes process-wide state at its start: one test per
// process.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qel_dashboard/client.h"
#include "qel_dashboard_server/server.h"
#include "src/tests/dashboard_account_fixture.h"

namespace qel::app::testing {

class LocalDashboardProgramFixture : public DashboardAccountFixture {
 protected:
  void SetUp() override {
    DashboardAccountFixture::SetUp();
    auto server = dashboard_server::start_local_dashboard(
        {.database_dir = root_ / "dashboard", .signing_key = std::vector<uint8_t>(32, 7)});
    ASSERT_TRUE(server.ok()) << server.error().message;
    server_ = std::move(server).value();
    address_ = "http://127.0.0.1:" + std::to_string(server_->port());
    start();
    ASSERT_EQ(call("init_client", {{"dashboardUrl", address_}}), (Json{{"success", "all"}})) << log();
  }
  void TearDown() override {
    DashboardAccountFixture::TearDown();
    server_.reset();
  }
  // What the server shows the holder of `token`, asked directly.
  qel_dashboard::GetAvailableResourcesReply resources(const std::string& token) {
    auto client = qel_dashboard::DashboardClient::connect(address_);
    EXPECT_TRUE(client.ok());
    if (!client.ok()) return {};
    qel_dashboard::Request<qel_dashboard::GetAvailableResourcesObj> request;
    EXPECT_TRUE(qel_dashboard::authorize_request(request, token).ok());
    auto reply = client->get_available_resources(request);
    EXPECT_TRUE(reply.ok()) << (reply.ok() ? "" : reply.error().message);
    return reply.ok() ? reply->message : qel_dashboard::GetAvailableResourcesReply();
  }

  std::string address_;
  std::unique_ptr<dashboard_server::DashboardGrpcServer> server_;
};

}  // namespace qel::app::testing
