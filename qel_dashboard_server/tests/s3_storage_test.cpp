// Artifact storage on S3-compatible stores: round trips through the dashboard methods against npm
// s3rver (it knows only its S3RVER access key and checks no SigV4 signature: the signing tables
// cover that) in path-style and virtual-hosted addressing, and the faults a real store cannot be
// made to show from a cpp-httplib stand-in and a closed port.
#include <gtest/gtest.h>

#include <httplib.h>

#include <thread>

#include "platform/http/client.h"
#include "platform/runtime/process.h"
#include "qel_dashboard_server/artifacts/s3_client.h"
#include "qel_dashboard_server/artifacts/storage.h"
#include "qel_dashboard_server/objects/artifact.h"
#include "qel_dashboard_server/tests/server_fixture.h"
#include "testing/free_port.h"
#include "testing/quiet_launch.h"

namespace qel::dashboard_server {
namespace {
namespace pb = qel_dashboard;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using records::ArtifactStorageConfig;

// Two fixtures drive the storage code from opposite ends. S3Artifacts starts an s3rver process and
// goes mostly through the dashboard client, so a test sees the records, the signed link and the
// stored bytes together; a forwarding proxy with two countdown counters can sit between dashboard
// and store to inject failures. S3Faults calls the artifacts functions directly against an
// in-process server whose handlers each test supplies. Order matters in the first: the store must
// listen before the proxy is useful, and the proxy must have its port before proxied_workspace()
// writes it into the endpoint.
class S3Artifacts : public testing::ServerFixture {
 protected:
  // The ASSERT_ and FAIL macros return from this helper alone, not from the test that called it.
  // That is why callers check HasFatalFailure() right after it; without the check a test would go
  // on with no store behind port_.
  void start_s3rver() {
    ASSERT_STRNE(QEL_S3RVER_PATH, "") << "npm s3rver is not installed (scripts/install-deps.sh)";
    port_ = qel::testing::free_port();
    fs::create_directories(root_ / "s3");
    auto child = rt::ChildProcess::spawn(
        qel::testing::quiet_launch(QEL_S3RVER_PATH, {"-d", (root_ / "s3").string(), "-a", "127.0.0.1", "-p",
                                                     std::to_string(port_), "-s", "--service-endpoint", "localhost"}));
    ASSERT_TRUE(child.ok()) << child.error().message();
    s3rver_.emplace(std::move(child).value());
    http::Client client;
    // Polls up to 500 times with 20 ms pauses, so it waits about 10 s before giving up. ok() means
    // that some HTTP reply came back, whatever its status, and that is enough to know the port is
    // being served.
    for (int i = 0; i < 500; ++i) {  // until it listens
      if (client.send({.url = "http://127.0.0.1:" + std::to_string(port_) + "/"}).ok()) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "s3rver did not start";
  }

  // Through the dashboard methods: endpoint, upload in chunks, link, fetch, delete, fetch again.
  void round_trip(const std::string& endpoint, bool path_style) {
    auto [token, admin] = account("admin", "admin@x.org");
    auto w = workspace("W", {admin}, {admin});
    pb::CreateArtifactEndpointObj e;
    e.set_workspace_id(w.workspace.key);
    e.set_name("S3");
    e.set_endpoint(endpoint);
    e.set_region("us-east-1");
    e.set_bucket("models");
    // The trailing slash is deliberate input: the public_url check below expects exactly one slash
    // between host and object key. The space in the key prefix and the backticks in the filename
    // likewise supply characters that cannot stand raw in a URL.
    e.set_public_base_url("https://cdn.example/");
    e.set_path_style(path_style);
    e.set_key_prefix("team a");
    e.set_access_key_id("S3RVER");
    e.set_secret_access_key("S3RVER");
    ASSERT_TRUE(client_->create_artifact_endpoint(with_token(e, token)).ok());

    std::string data(2 * 1000 * 1000 + 3, '\0');
    // Mixing in the second byte keeps the pattern from repeating every 256 bytes: data[0] is 0 but
    // data[256] is 256 ^ 1 = 257, stored as 1. Chunks that were swapped or written at the wrong
    // offset would therefore show up in the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i ^ (i >> 8));
    for (const std::string& bytes : {data, std::string()}) {
      SCOPED_TRACE(bytes.size());
      pb::InitUploadObj init;
      init.set_workspace_id(w.workspace.key);
      init.set_filename("weights `1`.gguf");
      init.set_file_size(bytes.size());
      init.set_content_type("application/x-gguf");
      auto opened = client_->init_upload(with_token(init, token));
      ASSERT_TRUE(opened.ok()) << opened.error().message;
      // With 700000-byte chunks the 2000003 bytes go as 700000, 700000 and 600003, so the last
      // chunk is a short one.
      auto sent = send_chunks(token, opened->message.upload_id(), bytes, 700 * 1000);
      // For the empty file the result of sending is not examined. What counts there is the record
      // read next, which must be complete although there were no bytes to send.
      if (!bytes.empty()) {
        ASSERT_TRUE(sent.ok()) << sent.error().message;
      }
      auto stored = *get<records::Artifact>({"artifact", opened->message.artifact_id()});
      EXPECT_TRUE(stored.is_complete);
      EXPECT_EQ(stored.public_url, "https://cdn.example/" + stored.object_key);
      pb::CreateArtifactDownloadLinkObj l;
      l.set_artifact_id(opened->message.artifact_id());
      auto link = client_->create_artifact_download_link(with_token(l, token));
      ASSERT_TRUE(link.ok()) << link.error().message;
      const std::string& url = link->message.download_url();
      EXPECT_NE(url.find("X-Amz-Signature="), std::string::npos);
      EXPECT_NE(url.find("X-Amz-Expires=3600"), std::string::npos);
      http::Client http;
      // The link is presigned, so its signature covers the path exactly as written. path_as_is
      // stops the client from normalising it, which could ask for a different key than the one
      // signed.
      auto fetched = http.send({.url = url, .path_as_is = true});
      ASSERT_TRUE(fetched.ok()) << fetched.error().detail;
      EXPECT_EQ(fetched->status, 200) << fetched->body;
      EXPECT_TRUE(fetched->body == bytes);

      pb::DeleteArtifactObj d;
      d.set_workspace_id(w.workspace.key);
      d.set_artifact_id(opened->message.artifact_id());
      ASSERT_TRUE(client_->delete_artifact(with_token(d, token)).ok());
      // Reuses the link made before the deletion, still within its 3600 s. The 404 thus comes from
      // the store itself and shows that the object is gone, not merely the dashboard's record of
      // it.
      auto gone = http.send({.url = url, .path_as_is = true});
      ASSERT_TRUE(gone.ok());
      EXPECT_EQ(gone->status, 404);
    }
  }

  // A stand-in in front of s3rver that passes every request on as it came, except that the first
  // `refuse_deletes_` DeleteObject requests and the first `fail_completions_` completions are
  // answered with a 500 the store would give for a hiccup.
  void start_proxy() {
    // Binding comes before the endpoint is created because the chosen port becomes part of the
    // endpoint URL. Listening starts further down, after the handlers are registered.
    proxy_port_ = proxy_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(proxy_port_, 0);
    auto forward = [this](const httplib::Request& req, httplib::Response& res) {
      // Opening a multipart upload is a POST as well, but it carries "uploads" in its query where
      // a completion carries "uploadId". Testing for that parameter lets openings through and
      // counts completions.
      const bool completion = req.method == "POST" && req.has_param("uploadId");
      std::atomic<int>* failing = req.method == "DELETE" ? &refuse_deletes_ : completion ? &fail_completions_ : nullptr;
      // fetch_sub returns the value before the subtraction. Starting from 2, the requests see 2, 1
      // and 0: two get a 500 and the third is forwarded. The counter then keeps falling below
      // zero, so a test must assign a fresh value to arm it again, not add to it.
      if (failing && failing->fetch_sub(1) > 0) {
        res.status = 500;
        res.set_content("<Error><Code>InternalError</Code><Message>hiccup</Message></Error>", "application/xml");
        return;
      }
      httplib::Client upstream("127.0.0.1", port_);
      httplib::Request out;
      out.method = req.method;
      // target is the request line's path with its query, still encoded, whereas path has been
      // decoded and lacks the query. Upload ids and part numbers travel in the query and would be
      // lost otherwise.
      out.path = req.target;
      out.body = req.body;
      for (const auto& [k, v] : req.headers) {
        // The upstream client writes its own Host and Content-Length, and copies would duplicate
        // them. SigV4 signs the Host header, so this change of host works only with a store that
        // does not verify signatures, as here.
        if (k != "Host" && k != "Content-Length") out.headers.emplace(k, v);
      }
      auto answer = upstream.send(out);
      if (!answer) {
        res.status = 502;
        return;
      }
      res.status = answer->status;
      res.body = answer->body;
      for (const auto& [k, v] : answer->headers) {
        // These headers describe the upstream connection and its framing. The body has already
        // been read in full, and the proxy's server frames it anew for its own client.
        if (k != "Content-Length" && k != "Transfer-Encoding" && k != "Connection") res.set_header(k, v);
      }
    };
    proxy_.Get(".*", forward);
    proxy_.Put(".*", forward);
    proxy_.Post(".*", forward);
    proxy_.Delete(".*", forward);
    proxy_thread_ = std::thread([this] { proxy_.listen_after_bind(); });
    while (!proxy_.is_running()) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    // Tests that do not start the proxy have no thread to join. Where there is one, it must be
    // stopped and joined before the fixture goes away: the handlers use this, and destroying a
    // joinable std::thread terminates the process.
    if (proxy_thread_.joinable()) {
      proxy_.stop();
      proxy_thread_.join();
    }
    testing::ServerFixture::TearDown();
  }
  // Through the stand-in: an account, its workspace and an S3 endpoint on s3rver, active.
  std::pair<std::string, std::string> proxied_workspace() {
    auto [token, admin] = account("admin", "admin@x.org");
    auto w = workspace("W", {admin}, {admin});
    pb::CreateArtifactEndpointObj e;
    e.set_workspace_id(w.workspace.key);
    e.set_name("S3");
    e.set_endpoint("http://127.0.0.1:" + std::to_string(proxy_port_));
    e.set_region("us-east-1");
    e.set_bucket("models");
    e.set_public_base_url("https://cdn.example/");
    e.set_access_key_id("S3RVER");
    e.set_secret_access_key("S3RVER");
    // EXPECT_ and not ASSERT_, since a fatal assertion needs a function returning void. The result
    // pair is the token followed by the workspace key.
    EXPECT_TRUE(client_->create_artifact_endpoint(with_token(e, token)).ok());
    return {token, w.workspace.key};
  }
  // Sends one chunk with index and offset chosen freely, so a test can repeat a chunk or send an
  // empty one at the end. The caller must keep the two consistent. An error is handed back
  // unchanged, to be compared with the expected status.
  qel::Result<pb::UploadChunkReply, pb::CallStatus> chunk(const std::string& token, const std::string& upload_id,
                                                         uint32_t index, uint64_t offset, const std::string& data) {
    pb::UploadChunkObj c;
    c.set_upload_id(upload_id);
    c.set_chunk_index(index);
    c.set_offset(offset);
    c.set_chunk_data(data);
    auto r = client_->upload_chunk(with_token(c, token));
    if (!r.ok()) return qel::Err(r.error());
    return r->message;
  }
  // The stored object as a download link fetches it: status and body.
  std::pair<int, std::string> fetch(const std::string& token, const std::string& artifact_id) {
    pb::CreateArtifactDownloadLinkObj l;
    l.set_artifact_id(artifact_id);
    auto link = client_->create_artifact_download_link(with_token(l, token));
    if (!link.ok()) return {-1, link.error().message};
    auto fetched = http::Client().send({.url = link->message.download_url(), .path_as_is = true});
    if (!fetched.ok()) return {-2, fetched.error().detail};
    return {fetched->status, fetched->body};
  }

  uint16_t port_ = 0;
  std::optional<rt::ChildProcess> s3rver_;
  httplib::Server proxy_;
  std::thread proxy_thread_;
  int proxy_port_ = 0;
  // Atomic because the test thread arms them while the proxy's worker threads count them down.
  std::atomic<int> refuse_deletes_{0}, fail_completions_{0};
};

TEST_F(S3Artifacts, RoundTripPathStyle) {
  start_s3rver();
  if (HasFatalFailure()) return;
  round_trip("http://127.0.0.1:" + std::to_string(port_), false);  // an IP literal goes path-style
}

TEST_F(S3Artifacts, RoundTripVirtualHosted) {
  start_s3rver();
  if (HasFatalFailure()) return;
  // This host is a name and not an IP literal, so the bucket moves into it, as
  // models.s3.localhost, instead of leading the path. Such names have to resolve to the loopback
  // address for the request to arrive.
  round_trip("http://s3.localhost:" + std::to_string(port_), false);
}

TEST_F(S3Artifacts, AnUnknownAccessKeyIsRefused) {
  start_s3rver();
  if (HasFatalFailure()) return;
  ArtifactStorageConfig c{.provider = "s3", .endpoint = "http://127.0.0.1:" + std::to_string(port_),
                          .region = "us-east-1", .bucket = "models"};  // the placeholder credentials
  auto r = artifacts::create_multipart_upload(c, "k", std::nullopt);
  ASSERT_FALSE(r.ok());
  // The call is for an upload, yet the error speaks of the bucket: the bucket is made sure of
  // before the upload is opened, so a refused key is noticed there first.
  EXPECT_EQ(r.error().message, "Failed to create artifact storage bucket models: service error");
}

// A store that refuses deletions and then accepts them: DeleteArtifact answers each refusal and
// keeps the artifact (its record and its object), so that deleting again is the retry; the
// deletion that the store accepts removes both.
TEST_F(S3Artifacts, AnObjectTheStoreWillNotDeleteKeepsItsArtifactUntilADeletionWorks) {
  start_s3rver();
  if (HasFatalFailure()) return;
  start_proxy();
  if (HasFatalFailure()) return;
  auto [token, w] = proxied_workspace();
  pb::InitUploadObj init;
  init.set_workspace_id(w);
  init.set_filename("m.gguf");
  init.set_file_size(5);
  auto opened = client_->init_upload(with_token(init, token));
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  const std::string id = opened->message.artifact_id();
  ASSERT_TRUE(chunk(token, opened->message.upload_id(), 0, 0, "hello").ok());
  // Read while the record exists, because the expected error text contains the key.
  const std::string key = get<records::Artifact>({"artifact", id})->object_key;

  // Two refusals for two calls also pins that one delete_artifact call sends one DELETE. If the
  // storage client retried by itself, the first call would use up both and the second would
  // succeed.
  refuse_deletes_ = 2;
  pb::DeleteArtifactObj d;
  d.set_workspace_id(w);
  d.set_artifact_id(id);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto refused = client_->delete_artifact(with_token(d, token));
    ASSERT_FALSE(refused.ok());
    testing::expect_status(refused.error(), pb::kInternal,
                           "Failed to delete artifact object key " + key + ": service error");
    EXPECT_TRUE(get<records::Artifact>({"artifact", id}).has_value());
    EXPECT_EQ(fetch(token, id), (std::pair<int, std::string>{200, "hello"}));
  }
  pb::CreateArtifactDownloadLinkObj l;
  l.set_artifact_id(id);
  // The link has to be made before the deletion that works, since it is looked up by artifact id
  // and the record will be gone afterwards.
  auto link = client_->create_artifact_download_link(with_token(l, token));
  ASSERT_TRUE(link.ok()) << link.error().message;
  auto deleted = client_->delete_artifact(with_token(d, token));
  ASSERT_TRUE(deleted.ok()) << deleted.error().message;
  EXPECT_FALSE(get<records::Artifact>({"artifact", id}).has_value());
  auto gone = http::Client().send({.url = link->message.download_url(), .path_as_is = true});
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->status, 404);
}

// A workspace file whose stored object the store refuses to delete, alone or inside a folder deleted
// with it: the deletion fails and nothing of it goes (the records that find the object stay, the
// object is still fetched); once the store deletes, both go.
TEST_F(S3Artifacts, AWorkspaceFileTheStoreWillNotDeleteKeepsItsEntryUntilADeletionWorks) {
  start_s3rver();
  if (HasFatalFailure()) return;
  start_proxy();
  if (HasFatalFailure()) return;
  auto [token, w] = proxied_workspace();
  pb::CreateWorkspaceFolderObj folder;
  folder.set_workspace_id(w);
  folder.set_name("docs");
  auto made = client_->create_workspace_folder(with_token(folder, token));
  ASSERT_TRUE(made.ok()) << made.error().message;
  const std::string folder_id = made->message.created_id();
  pb::InitWorkspaceFileUploadObj init;
  init.set_workspace_id(w);
  init.set_parent_id(folder_id);
  init.set_filename("a.txt");
  init.set_file_size(5);
  auto opened = client_->init_workspace_file_upload(with_token(init, token));
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  const std::string artifact_id = opened->message.artifact_id();
  ASSERT_TRUE(chunk(token, opened->message.upload_id(), 0, 0, "hello").ok());
  std::string file_id;
  // Finds the file's id through its path, which is built from the folder's name and the filename.
  // file_id stays empty if no entry matches, and the assertion after the loop catches that.
  for (auto& f : all<records::WorkspaceFile>("workspace_file")) {
    if (f.path == "/docs/a.txt") file_id = f.id->key;
  }
  ASSERT_FALSE(file_id.empty());
  const std::string key = get<records::Artifact>({"artifact", artifact_id})->object_key;

  struct Case {
    const char* what;
    std::string id;
    bool recursive;
  };
  for (const Case& c : {Case{"the file", file_id, false}, Case{"its folder", folder_id, true}}) {
    SCOPED_TRACE(c.what);
    // Armed anew for each attempt, as each refused deletion uses up one. After the last case the
    // counter stands at 0, so the final deletion below passes through to the store.
    refuse_deletes_ = 1;
    pb::DeleteWorkspaceFileObj d;
    d.set_workspace_id(w);
    d.set_file_id(c.id);
    d.set_recursive(c.recursive);
    auto refused = client_->delete_workspace_file(with_token(d, token));
    ASSERT_FALSE(refused.ok());
    testing::expect_status(refused.error(), pb::kInternal,
                           "Failed to delete artifact object key " + key + ": service error");
    if (!c.recursive) {  // the path road too
      refuse_deletes_ = 1;
      pb::DeleteFileObj by_path;
      by_path.set_workspace_id(w);
      by_path.set_path("/docs/a.txt");
      auto also = client_->delete_file(with_token(by_path, token));
      ASSERT_FALSE(also.ok());
      testing::expect_status(also.error(), pb::kInternal,
                             "Failed to delete artifact object key " + key + ": service error");
    }
    // The two entries are the folder and the file in it. In the recursive case this shows that the
    // folder is not removed ahead of a file whose object could not be deleted.
    EXPECT_EQ(all<records::WorkspaceFile>("workspace_file").size(), 2u);
    EXPECT_TRUE(get<records::Artifact>({"artifact", artifact_id}).has_value());
    EXPECT_EQ(fetch(token, artifact_id), (std::pair<int, std::string>{200, "hello"}));
  }
  pb::CreateArtifactDownloadLinkObj l;
  l.set_artifact_id(artifact_id);
  auto link = client_->create_artifact_download_link(with_token(l, token));
  ASSERT_TRUE(link.ok()) << link.error().message;
  pb::DeleteWorkspaceFileObj d;
  d.set_workspace_id(w);
  d.set_file_id(folder_id);
  d.set_recursive(true);
  auto deleted = client_->delete_workspace_file(with_token(d, token));
  ASSERT_TRUE(deleted.ok()) << deleted.error().message;
  EXPECT_TRUE(all<records::WorkspaceFile>("workspace_file").empty());
  EXPECT_FALSE(get<records::Artifact>({"artifact", artifact_id}).has_value());
  auto gone = http::Client().send({.url = link->message.download_url(), .path_as_is = true});
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->status, 404);
}

// A store whose first completion fails and whose second succeeds: the last chunk's answer is the
// failure, all bytes received; the last chunk sent again, or an empty chunk at offset = file size,
// completes the upload with the answer the first try would have given, and the object holds the
// file's bytes once.
TEST_F(S3Artifacts, AnUploadWhoseCompletionFailedOnceIsCompletedByARetry) {
  start_s3rver();
  if (HasFatalFailure()) return;
  start_proxy();
  if (HasFatalFailure()) return;
  auto [token, w] = proxied_workspace();
  std::string data(2 * 1000 * 1000 + 3, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i ^ (i >> 9));
  const size_t piece = 700 * 1000;
  // Each pass opens an upload of its own, so both ways of retrying start from a completion that
  // has failed once.
  for (const bool resend_last : {true, false}) {
    SCOPED_TRACE(resend_last);
    pb::InitUploadObj init;
    init.set_workspace_id(w);
    init.set_filename("m.gguf");
    init.set_file_size(data.size());
    auto opened = client_->init_upload(with_token(init, token));
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    const std::string upload_id = opened->message.upload_id(), id = opened->message.artifact_id();
    fail_completions_ = 1;
    uint32_t index = 0;
    size_t offset = 0;
    // The strict comparison leaves the last piece for the call after the loop, even if the size
    // were a multiple of piece. Here the loop sends offsets 0 and 700000 and ends with index 2 and
    // offset 1400000, leaving 600003 bytes.
    for (; offset + piece < data.size(); offset += piece, ++index) {
      ASSERT_TRUE(chunk(token, upload_id, index, offset, data.substr(offset, piece)).ok());
    }
    auto failed = chunk(token, upload_id, index, offset, data.substr(offset));
    ASSERT_FALSE(failed.ok());
    testing::expect_status(failed.error(), pb::kInternal, "Failed to complete artifact upload: service error");
    auto stuck = *get<records::Artifact>({"artifact", id});
    // The state a retry starts from: every byte is counted but the artifact is not complete. A
    // resent last chunk must not be counted again, and an empty chunk has to be enough to trigger
    // the completion.
    EXPECT_EQ(stuck.uploaded_size, data.size());
    EXPECT_FALSE(stuck.is_complete);

    auto retried = resend_last ? chunk(token, upload_id, index, offset, data.substr(offset))
                               : chunk(token, upload_id, index + 1, data.size(), "");
    ASSERT_TRUE(retried.ok()) << retried.error().message;
    EXPECT_EQ(retried->status(), "upload complete");
    EXPECT_TRUE(retried->is_complete());
    EXPECT_EQ(retried->bytes_received(), data.size());
    EXPECT_EQ(retried->artifact_id(), id);
    EXPECT_EQ(retried->download_url(), "https://cdn.example/" + stuck.object_key);
    EXPECT_TRUE(get<records::Artifact>({"artifact", id})->is_complete);
    auto [status, body] = fetch(token, id);
    EXPECT_EQ(status, 200);
    // Had the resent chunk been stored twice, the body would be 2600006 bytes long, not 2000003.
    // The comparison is wrapped in EXPECT_TRUE so that a failure prints the size and not megabytes
    // of binary data.
    EXPECT_TRUE(body == data) << body.size();
  }
}

// A stand-in store for the faults: what each path answers is set per test.
class S3Faults : public ::testing::Test {
 protected:
  // The server is already running when a test body begins, so a test must register its handlers
  // before its first artifacts call. The short stall limit of 500 ms keeps the hang test quick.
  void SetUp() override {
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    artifacts::set_s3_timeouts({.connect = 2000ms, .stall = 500ms});
  }
  void TearDown() override {
    // Set before stop() and join(), which wait for handlers still running. The hanging handler
    // checks this flag every 10 ms and would otherwise hold up the teardown until its own loop
    // ends.
    release_ = true;
    server_.stop();
    thread_.join();
  }
  ArtifactStorageConfig config() const {
    // The IP literal makes requests path-style, which is why the handlers are registered on /b for
    // the bucket and /b/k for the object.
    return {.provider = "s3", .endpoint = "http://127.0.0.1:" + std::to_string(port_), .region = "r", .bucket = "b"};
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> release_{false};
};

TEST_F(S3Faults, BucketCreationFailureNamesTheCreateError) {
  std::atomic<int> heads{0};
  // httplib passes HEAD requests to Get handlers, so this answers and counts bucket lookups made
  // with either method. A single call is expected to look twice, and a 403 both times must not
  // hide that the creation failed.
  server_.Get("/b", [&](const httplib::Request&, httplib::Response& res) {
    ++heads;
    res.status = 403;
  });
  server_.Put("/b", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  auto r = artifacts::create_multipart_upload(config(), "k", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Failed to create artifact storage bucket b: service error");
  EXPECT_EQ(heads.load(), 2);
}

TEST_F(S3Faults, RepliesWithoutWhatTheyMustCarry) {
  std::string uploads_reply = "<InitiateMultipartUploadResult><Bucket>b</Bucket></InitiateMultipartUploadResult>";
  std::string content_type;
  // The bucket lookup succeeds, so the calls get past the bucket step and reach the replies under
  // test.
  server_.Get("/b", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  // uploads_reply is captured by reference: changing the string between calls changes the next
  // answer without registering a second handler.
  server_.Post("/b/k", [&](const httplib::Request& req, httplib::Response& res) {
    content_type = req.get_header_value("Content-Type");
    res.set_content(uploads_reply, "application/xml");
  });
  server_.Put("/b/k", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });  // no ETag
  auto none = artifacts::create_multipart_upload(config(), "k", " text/plain ");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "S3 did not return a multipart upload id");
  EXPECT_EQ(content_type, "text/plain");  // sent as given (the stand-in trims header values)
  uploads_reply = "<<<not xml";
  auto bad = artifacts::create_multipart_upload(config(), "k", std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "Failed to create artifact upload: response error");
  // Needs no upload opened beforehand, as the upload id is just passed along. A 200 is not enough
  // for a part, because completing the upload must list each part with its ETag.
  auto etag = artifacts::upload_part(config(), "k", "u", 1, "data");
  ASSERT_FALSE(etag.ok());
  EXPECT_EQ(etag.error().message, "S3 did not return an ETag for the uploaded part");
}

TEST_F(S3Faults, ACompletionRefusedInsideA200Reply) {
  // What a store answers for a completion naming a part it never received.
  server_.Post("/b/k", [](const httplib::Request&, httplib::Response& res) {
    // No status is set, so httplib sends 200. The failure is visible in the body alone, and code
    // that checked just the status would report a finished upload.
    res.set_content("<Error><Code>InvalidPart</Code></Error>", "application/xml");
  });
  auto r = artifacts::complete_multipart_upload(config(), "k", "u", {{1, "\"never\""}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Failed to complete artifact upload: service error");
}

TEST_F(S3Faults, AHangTimesOutAndAClosedPortIsADispatchFailure) {
  server_.Put("/b/k", [&](const httplib::Request&, httplib::Response& res) {
    // Holds the reply for up to 500 × 10 ms = 5 s, ten times the 500 ms stall limit, so the client
    // gives up long before the handler would answer.
    for (int i = 0; i < 500 && !release_; ++i) std::this_thread::sleep_for(10ms);
    res.status = 200;
  });
  auto hung = artifacts::upload_part(config(), "k", "u", 7, "data");
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.error().message, "Failed to upload artifact part 7: request has timed out");

  auto c = config();
  // A port that was just found free has no listener, so the connection is refused at once. That
  // must be reported as a dispatch failure, distinct from the timeout above.
  c.endpoint = "http://127.0.0.1:" + std::to_string(qel::testing::free_port());
  auto closed = artifacts::delete_object(c, "k");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message, "Failed to delete artifact object key k: dispatch failure");
}

}  // namespace
}  // namespace qel::dashboard_server
