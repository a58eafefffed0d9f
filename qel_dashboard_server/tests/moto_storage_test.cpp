// Artifact storage against moto_server with authentication on: it checks every SigV4 signature
// against the access keys of its own IAM and refuses a multipart completion whose non-last part is
// under 5 MiB, which s3rver does not. The test makes the user, its key and its policy itself while
// authentication is still off, then turns it on. Skipped where moto_server is not installed.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "common/url.h"
#include "platform/http/client.h"
#include "platform/runtime/process.h"
#include "qel_dashboard_server/objects/artifact.h"
#include "qel_dashboard_server/tests/server_fixture.h"
#include "testing/free_port.h"
#include "testing/quiet_launch.h"

namespace qel::dashboard_server {
namespace {
namespace pb = qel_dashboard;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr size_t kMiB = 1024 * 1024;

class MotoArtifacts : public testing::ServerFixture {
 protected:
  void start_moto() {
    port_ = qel::testing::free_port();
    auto child = rt::ChildProcess::spawn(
        qel::testing::quiet_launch(QEL_MOTO_SERVER_PATH, {"-H", "127.0.0.1", "-p", std::to_string(port_)}));
    ASSERT_TRUE(child.ok()) << child.error().message();
    moto_.emplace(std::move(child).value());
    for (int i = 0; i < 1000; ++i) {  // until it listens
      auto r = http_.send({.url = base() + "/moto-api/data.json"});
      if (r.ok() && r->status == 200) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "moto_server did not start";
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // One IAM action, sent while authentication is still off (moto finds the service in the
  // credential scope; the signature is not looked at yet).
  std::string iam(const std::string& form) {
    auto r = http_.send({.method = http::Method::Post,
                         .url = base() + "/",
                         .headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                                     {"Authorization",
                                      "AWS4-HMAC-SHA256 Credential=setup/20240101/us-east-1/iam/aws4_request, "
                                      "SignedHeaders=host, Signature=0"}},
                         .body = form + "&Version=2010-05-08"});
    EXPECT_TRUE(r.ok() && r->status == 200) << form << ": " << (r.ok() ? r->body : r.error().detail);
    return r.ok() ? r->body : "";
  }
  static std::string element(const std::string& xml, const std::string& name) {
    std::smatch m;
    std::regex re("<" + name + ">([^<]*)</" + name + ">");
    return std::regex_search(xml, m, re) ? m[1].str() : "";
  }

  // A user allowed everything on S3 and its key; then every request must be signed with it.
  void make_key_and_authenticate() {
    iam("Action=CreateUser&UserName=dashboard");
    const std::string policy =
        R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"s3:*","Resource":"*"}]})";
    iam("Action=PutUserPolicy&UserName=dashboard&PolicyName=s3&PolicyDocument=" +
        url::percent_encode_except(policy, "-._~"));
    const std::string key = iam("Action=CreateAccessKey&UserName=dashboard");
    key_id_ = element(key, "AccessKeyId");
    secret_ = element(key, "SecretAccessKey");
    ASSERT_FALSE(key_id_.empty() || secret_.empty()) << key;
    authenticate(true);
  }
  // From here on every request must (or need not) carry a valid header signature.
  void authenticate(bool on) {
    auto r = http_.send({.method = http::Method::Post, .url = base() + "/moto-api/reset-auth", .body = on ? "0" : "inf"});
    ASSERT_TRUE(r.ok() && r->status == 200);
  }

  // An endpoint of the workspace with this secret; it becomes the active one.
  void endpoint(const std::string& name, const std::string& secret) {
    pb::CreateArtifactEndpointObj e;
    e.set_workspace_id(workspace_id_);
    e.set_name(name);
    e.set_endpoint(base());  // an IP literal: path-style
    e.set_region("us-east-1");
    e.set_bucket("models");
    e.set_public_base_url("https://cdn.example/");
    e.set_access_key_id(key_id_);
    e.set_secret_access_key(secret);
    e.set_set_active(true);
    auto made = client_->create_artifact_endpoint(with_token(e, token_));
    ASSERT_TRUE(made.ok()) << made.error().message;
  }

  // Opens an upload of `data` and sends it in chunks of `chunk` bytes; the id and the last answer.
  std::pair<std::string, qel::Result<pb::Response<pb::UploadChunkReply>, pb::CallStatus>> upload(const std::string& data,
                                                                                             size_t chunk) {
    pb::InitUploadObj init;
    init.set_workspace_id(workspace_id_);
    init.set_filename("weights.gguf");
    init.set_file_size(data.size());
    auto opened = client_->init_upload(with_token(init, token_));
    EXPECT_TRUE(opened.ok()) << opened.error().message;
    if (!opened.ok()) return {"", qel::Err(opened.error())};
    return {opened->message.artifact_id(), send_chunks(token_, opened->message.upload_id(), data, chunk)};
  }

  uint16_t port_ = 0;
  std::optional<rt::ChildProcess> moto_;
  http::Client http_;
  std::string key_id_, secret_, token_, workspace_id_;
};

TEST_F(MotoArtifacts, AWrongSecretAndSmallPartsAreRefusedASignedUploadCompletes) {
  if (std::string_view(QEL_MOTO_SERVER_PATH).empty()) {
    GTEST_SKIP() << "moto_server is not installed (the Python package moto[server]); nothing to check against";
  }
  start_moto();
  if (HasFatalFailure()) return;
  make_key_and_authenticate();
  if (HasFatalFailure()) return;
  auto [token, admin] = account("admin", "admin@x.org");
  token_ = token;
  workspace_id_ = workspace("W", {admin}, {admin}).workspace.key;

  std::string data(5 * kMiB + 3, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i ^ (i >> 9));

  // A wrong secret: the store refuses the signature, so no bucket and no upload.
  endpoint("Wrong", secret_ + "x");
  if (HasFatalFailure()) return;
  pb::InitUploadObj init;
  init.set_workspace_id(workspace_id_);
  init.set_filename("weights.gguf");
  init.set_file_size(data.size());
  auto refused = client_->init_upload(with_token(init, token_));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Failed to create artifact storage bucket models: service error");

  endpoint("Right", secret_);
  if (HasFatalFailure()) return;
  // Parts of 1 MiB: every part but the last is under the store's 5 MiB minimum.
  auto [small_id, small] = upload(data, 1 * kMiB);
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error().message, "Failed to complete artifact upload: service error");
  auto unfinished = *get<records::Artifact>({"artifact", small_id});
  EXPECT_FALSE(unfinished.is_complete);

  // A 5 MiB part and a short last one complete.
  auto [id, done] = upload(data, 5 * kMiB);
  ASSERT_TRUE(done.ok()) << done.error().message;
  EXPECT_TRUE(done->message.is_complete());
  pb::CreateArtifactDownloadLinkObj l;
  l.set_artifact_id(id);
  auto link = client_->create_artifact_download_link(with_token(l, token_));
  ASSERT_TRUE(link.ok()) << link.error().message;
  // moto checks no query signature (with authentication on it fails reading the missing
  // Authorization header): the presigned form is the signing tables' to check. With authentication
  // off the link shows the store joined the parts in order.
  authenticate(false);
  auto fetched = http_.send({.url = link->message.download_url(), .path_as_is = true});
  ASSERT_TRUE(fetched.ok()) << fetched.error().detail;
  EXPECT_EQ(fetched->status, 200) << fetched->body.substr(0, 500);
  EXPECT_TRUE(fetched->body == data);

  authenticate(true);
  pb::DeleteArtifactObj d;
  d.set_workspace_id(workspace_id_);
  d.set_artifact_id(id);
  auto deleted = client_->delete_artifact(with_token(d, token_));
  ASSERT_TRUE(deleted.ok()) << deleted.error().message;
  authenticate(false);
  auto gone = http_.send({.url = link->message.download_url(), .path_as_is = true});
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->status, 404);
}

}  // namespace
}  // namespace qel::dashboard_server
