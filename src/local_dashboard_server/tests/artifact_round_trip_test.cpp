// The program's local artifact storage end to end: the start-up service starts the file server and
// records it, a dashboard server takes an upload through its methods, and the link it hands out is
// fetched from the file server.
#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "qel_dashboard_server/tests/server_fixture.h"
#include "src/local_dashboard_server/local_dashboard_server.h"
#include "src/local_dashboard_server/services.h"

namespace qel::app::local_dashboard_server {
namespace {
namespace pb = qel_dashboard;
namespace fs = std::filesystem;

// The base fixture supplies root_, client_ and the account, workspace and send_chunks helpers, so
// the test itself adds only the file server beside the dashboard server.
class LocalArtifactRoundTrip : public dashboard_server::testing::ServerFixture {};

TEST_F(LocalArtifactRoundTrip, UploadLinkFetchDelete) {
  const fs::path app_data = root_ / "app";
  fs::create_directories(app_data);
  LocalDashboardServices services;
  auto started = services.start_artifact_storage(app_data / "dashboard_artifacts");
  ASSERT_TRUE(started.ok()) << started.error().message;
  // The address sits in an optional inside the result. Both layers are checked here because
  // **started is read unchecked below.
  ASSERT_TRUE(started->has_value());
  EXPECT_TRUE(fs::exists(app_data / kKeyFileName));  // the link key comes from the installation's key file

  auto [token, admin] = account("admin", "admin@x.org");
  auto w = workspace("W", {admin}, {admin});
  pb::CreateArtifactEndpointObj e;
  e.set_workspace_id(w.workspace.key);
  e.set_name("Disk");
  e.set_provider("local");
  ASSERT_TRUE(client_->create_artifact_endpoint(with_token(e, token)).ok());

  // 3,000,017 bytes is no multiple of the 1 << 20 passed to send_chunks: two full pieces and a
  // last one of 902,865 bytes.
  std::string data(3 * 1000 * 1000 + 17, '\0');
  // i * 7 alone repeats every 256 bytes. Adding i >> 9 moves the pattern on by one every 512, so
  // byte 0 is 0 and byte 512 is 1.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + (i >> 9));
  for (const std::string& bytes : {data, std::string()}) {
    SCOPED_TRACE(bytes.size());
    pb::InitUploadObj init;
    init.set_workspace_id(w.workspace.key);
    init.set_filename("weights & more.gguf");
    init.set_file_size(bytes.size());
    auto opened = client_->init_upload(with_token(init, token));
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    auto sent = send_chunks(token, opened->message.upload_id(), bytes, 1 << 20);
    // For the empty file the outcome of the send is left open; the link and the fetch below show
    // whether the artifact exists.
    if (!bytes.empty()) {
      ASSERT_TRUE(sent.ok()) << sent.error().message;
    }
    pb::CreateArtifactDownloadLinkObj l;
    l.set_artifact_id(opened->message.artifact_id());
    auto link = client_->create_artifact_download_link(with_token(l, token));
    ASSERT_TRUE(link.ok()) << link.error().message;
    // rfind with position 0 tests for a prefix. The added slash ends the port number, so port 4123
    // would not pass for 41234.
    ASSERT_EQ(link->message.download_url().rfind(**started + "/", 0), 0u);
    http::Client http;
    auto fetched = http.send({.url = link->message.download_url()});
    ASSERT_TRUE(fetched.ok()) << fetched.error().detail;
    EXPECT_EQ(fetched->status, 200);
    // EXPECT_EQ would print both bodies on a mismatch, up to three million bytes each.
    EXPECT_TRUE(fetched->body == bytes);

    pb::DeleteArtifactObj d;
    d.set_workspace_id(w.workspace.key);
    d.set_artifact_id(opened->message.artifact_id());
    ASSERT_TRUE(client_->delete_artifact(with_token(d, token)).ok());
    // The link that has just worked is sent again, so the 404 is due to the deletion. ok() only
    // says that an answer came; the status is checked apart.
    auto gone = http.send({.url = link->message.download_url()});
    ASSERT_TRUE(gone.ok());
    EXPECT_EQ(gone->status, 404);
  }
}

}  // namespace
}  // namespace qel::app::local_dashboard_server
