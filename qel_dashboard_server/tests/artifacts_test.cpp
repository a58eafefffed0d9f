// Artifacts and their storage endpoints through loopback gRPC clients on a real database folder,
// with the local storage root in the test's folder: uploads in order and what would break a file,
// links, deletion with its references, the endpoint rules and who may call what.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "qel-objects/src/compact.h"
#include "qel_dashboard_server/artifacts/local_storage.h"
#include "qel_dashboard_server/objects/artifact.h"
#include "qel_dashboard_server/objects/model.h"
#include "qel_dashboard_server/objects/shared_resources.h"
#include "qel_dashboard_server/objects/workspace_file.h"
#include "qel_dashboard_server/routes/deleted_workspace_artifacts.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/unfinished_uploads.h"
#include "qel_dashboard_server/tests/server_fixture.h"

namespace qel::dashboard_server {
namespace {
namespace pb = qel_dashboard;
namespace fs = std::filesystem;
namespace model = qel_objects::model;
using docdb::RecordId;
using testing::expect_status;
using testing::slurp;

const std::vector<uint8_t> kLinkKey(32, 3);

// Workspace W: admin (every key), uploader ("manage_models"), plain (in W's group, no key);
// workspace Other of outsider. W has a local endpoint, active.
class Artifacts : public testing::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    if (HasFatalFailure()) return;
    testing::use_local_storage(root_ / "artifacts", kLinkKey);
    if (HasFatalFailure()) return;
    std::tie(admin_token_, admin_) = account("admin", "admin@x.org");
    std::tie(uploader_token_, uploader_) = account("uploader", "up@x.org");
    std::tie(plain_token_, plain_) = account("plain", "plain@x.org");
    std::tie(outsider_token_, outsider_) = account("outsider", "out@x.org");
    w_ = workspace("W", {admin_, uploader_, plain_}, {admin_});
    records::Role r{.workspace_id = w_.workspace, .name = "Uploaders"};
    r.permissions = {"manage_models"};
    r.members = {uploader_};
    create("role", records::encode(r));
    auto g = *get<records::Group>(w_.group);
    g.members = {plain_};
    ASSERT_TRUE(db_->update(*g.id, records::encode(g)).ok());
    other_ = workspace("Other", {outsider_}, {outsider_});
    local_ = create_endpoint(W(), "Disk", "local", false);
  }
  const std::string& W() const { return w_.workspace.key; }

  std::string create_endpoint(const std::string& workspace, const std::string& name, const std::string& provider,
                              bool active, const std::string& token = "") {
    pb::CreateArtifactEndpointObj m;
    m.set_workspace_id(workspace);
    m.set_name(name);
    m.set_provider(provider);
    m.set_region("r");
    m.set_bucket("b");
    m.set_public_base_url("https://cdn.example/");
    m.set_access_key_id("AKID");
    m.set_secret_access_key("very-secret");
    m.set_set_active(active);
    auto r = client_->create_artifact_endpoint(with_token(m, token.empty() ? admin_token_ : token));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? r->message.created_id() : "";
  }
  qel::Result<pb::InitUploadReply, pb::CallStatus> init(uint64_t size, const std::string& name = "m.gguf",
                                                       std::optional<std::string> resource_type = std::nullopt) {
    pb::InitUploadObj m;
    m.set_filename(name);
    m.set_file_size(size);
    m.set_workspace_id(W());
    m.set_content_type("application/octet-stream");
    if (resource_type) m.set_resource_type(*resource_type);
    (*m.mutable_metadata())["k"] = "v";
    auto r = client_->init_upload(with_token(m, uploader_token_));
    if (!r.ok()) return qel::Err(r.error());
    return r->message;
  }
  qel::Result<pb::UploadChunkReply, pb::CallStatus> chunk(const std::string& upload_id, uint32_t index, uint64_t offset,
                                                         const std::string& data, const std::string& token = "") {
    pb::UploadChunkObj m;
    m.set_upload_id(upload_id);
    m.set_chunk_index(index);
    m.set_offset(offset);
    m.set_chunk_data(data);
    auto r = client_->upload_chunk(with_token(m, token.empty() ? uploader_token_ : token));
    if (!r.ok()) return qel::Err(r.error());
    return r->message;
  }
  // A complete upload of `data` in chunks of `piece` bytes; answers the artifact id.
  std::string upload(const std::string& data, size_t piece = 4, const std::string& name = "m.gguf") {
    auto opened = init(data.size(), name);
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message);
    for (size_t off = 0, i = 0; off < data.size(); off += piece, ++i) {
      auto r = chunk(opened->upload_id(), static_cast<uint32_t>(i), off, data.substr(off, piece));
      EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    }
    return opened->artifact_id();
  }
  records::Artifact artifact(const std::string& key) { return *get<records::Artifact>({"artifact", key}); }
  fs::path object_file(const std::string& key) { return root_ / "artifacts" / artifact(key).object_key; }
  qel::Result<pb::CreateArtifactDownloadLinkReply, pb::CallStatus> link(const std::string& id, const std::string& token) {
    pb::CreateArtifactDownloadLinkObj m;
    m.set_artifact_id(id);
    auto r = client_->create_artifact_download_link(with_token(m, token));
    if (!r.ok()) return qel::Err(r.error());
    return r->message;
  }
  qel::Result<void, pb::CallStatus> remove(const std::string& id, const std::string& workspace = "") {
    pb::DeleteArtifactObj m;
    m.set_workspace_id(workspace.empty() ? W() : workspace);
    m.set_artifact_id(id);
    return outcome(client_->delete_artifact(with_token(m, uploader_token_)));
  }

  // For the listing's budget: metadata at its limit of 64 KiB per request, in `count` artifacts
  // stored straight into the store and in an upload of "m<n>.gguf" of `size` bytes by uploader.
  static const std::string& large_metadata() {
    static const std::string value(64 * 1024 - 64, 'v');
    return value;
  }
  void store_large_artifacts(int count) {
    for (int n = 0; n < count; ++n) {
      records::Artifact a{.upload_id = "u" + std::to_string(n), .filename = "stored.bin", .object_key = "k",
                          .public_url = "", .content_type = std::nullopt, .file_size = 1, .uploaded_size = 1,
                          .workspace_id = W(), .user_id = "uploader", .status = "complete", .is_complete = true,
                          .created_at = "2026-01-01T00:00:00Z", .s3_multipart_upload_id = std::nullopt,
                          .artifact_endpoint_id = RecordId{"artifact_endpoint", local_}};
      a.metadata["k"] = large_metadata();
      create("artifact", records::encode(a));
    }
  }
  auto large_upload(int n, uint64_t size) {
    pb::InitUploadObj m;
    m.set_filename("m" + std::to_string(n) + ".gguf");
    m.set_file_size(size);
    m.set_workspace_id(W());
    (*m.mutable_metadata())["k"] = large_metadata();
    return client_->init_upload(with_token(m, uploader_token_));
  }

  // An endpoint of about 128 KiB in W, "big<n>", made through the method.
  auto create_big_endpoint(int n) {
    pb::CreateArtifactEndpointObj m;
    m.set_workspace_id(W());
    m.set_name("big" + std::to_string(n));
    m.set_provider("s3");
    m.set_endpoint("http://127.0.0.1:9");
    m.set_region(std::string(64 * 1024 - 64, 'r'));
    m.set_bucket("b");
    m.set_public_base_url("https://cdn.example/" + std::string(64 * 1024 - 128, 'p'));
    return client_->create_artifact_endpoint(with_token(m, admin_token_));
  }
  // W's endpoint listing filled by "big0" made through the method and `copies` copies of it stored
  // straight away; the rest comes through the method.
  void fill_endpoint_listing(int copies) {
    auto first = create_big_endpoint(0);
    ASSERT_TRUE(first.ok()) << first.error().message;
    auto stored = get<records::ArtifactEndpoint>(RecordId{"artifact_endpoint", first->message.created_id()});
    ASSERT_TRUE(stored);
    for (int n = 0; n < copies; ++n) {
      records::ArtifactEndpoint copy = *stored;
      copy.id.reset();
      create("artifact_endpoint", records::encode(copy));
    }
  }
  std::string admin_token_, uploader_token_, plain_token_, outsider_token_;
  RecordId admin_, uploader_, plain_, outsider_;
  Seeded w_, other_;
  std::string local_;
};

TEST_F(Artifacts, ChunksInOrderCompleteAndWhatWouldScrambleTheFileIsRefused) {
  auto opened = init(10, "my model (Q4).gguf");
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ(opened->status(), "upload initialized");
  const std::string id = opened->upload_id(), key = opened->artifact_id();
  EXPECT_EQ(artifact(key).object_key, W() + "/" + uploader_.key + "/" + id + "/my_model__Q4_.gguf");
  EXPECT_EQ(artifact(key).status, "pending");
  const fs::path upload_file = root_ / "artifacts/.uploads" / *artifact(key).s3_multipart_upload_id;

  auto first = chunk(id, 0, 0, "0123");
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->status(), "chunk uploaded");
  EXPECT_EQ(first->bytes_received(), 4u);
  const int kInvalid = pb::kInvalidArgument;
  // A repeat, a chunk from further on, a wrong index, one passing the size, an empty one.
  expect_status(chunk(id, 0, 0, "0123").error(), kInvalid, "Unexpected chunk offset 0, expected 4");
  expect_status(chunk(id, 2, 8, "89").error(), kInvalid, "Unexpected chunk offset 8, expected 4");
  expect_status(chunk(id, 2, 4, "4567").error(), kInvalid, "Unexpected chunk index 2, expected 1");
  expect_status(chunk(id, 1, 4, "4567890").error(), kInvalid,
                "Chunk of 7 bytes at offset 4 passes the file size 10");
  expect_status(chunk(id, 1, 4, "").error(), kInvalid, "Chunk is empty");
  expect_status(chunk(id, 2147483647u, 4, "x").error(), kInvalid, "Chunk index is too large");
  EXPECT_EQ(slurp(upload_file), "0123");  // nothing of the refused chunks stored
  EXPECT_EQ(artifact(key).uploaded_size, 4u);
  // Another account's upload id is not found.
  expect_status(chunk(id, 1, 4, "456789", plain_token_).error(), pb::kNotFound, "Upload not found or not authorized");

  auto last = chunk(id, 1, 4, "456789");
  ASSERT_TRUE(last.ok()) << last.error().message;
  EXPECT_EQ(last->status(), "upload complete");
  EXPECT_TRUE(last->is_complete());
  EXPECT_EQ(last->download_url(), "local://" + artifact(key).object_key);
  EXPECT_EQ(last->artifact_id(), key);
  EXPECT_EQ(slurp(object_file(key)), "0123456789");
  EXPECT_FALSE(fs::exists(upload_file));
  const auto done = artifact(key);
  EXPECT_EQ(done.status, "complete");
  EXPECT_EQ(done.s3_parts, (std::vector<records::ArtifactS3Part>{{1, "local-1-4"}, {2, "local-2-6"}}));
  auto again = chunk(id, 9, 3, "zz");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->status(), "upload already complete");
  EXPECT_EQ(slurp(object_file(key)), "0123456789");
}

TEST_F(Artifacts, TwoChunksOfOneUploadAtOnceStoreOneOfThem) {
  auto opened = init(8);
  ASSERT_TRUE(opened.ok());
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (chunk(opened->upload_id(), 0, 0, "abcd").ok()) ++accepted;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(artifact(opened->artifact_id()).uploaded_size, 4u);
  EXPECT_EQ(slurp(root_ / "artifacts/.uploads" / *artifact(opened->artifact_id()).s3_multipart_upload_id), "abcd");
}

TEST_F(Artifacts, AnEmptyFileIsCompleteAtItsStart) {
  auto opened = init(0, "empty.bin");
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  const auto a = artifact(opened->artifact_id());
  EXPECT_TRUE(a.is_complete);
  EXPECT_EQ(a.status, "complete");
  ASSERT_TRUE(fs::exists(object_file(opened->artifact_id())));
  EXPECT_EQ(fs::file_size(object_file(opened->artifact_id())), 0u);
  EXPECT_TRUE(link(opened->artifact_id(), uploader_token_).ok());
}

TEST_F(Artifacts, ReplacementUploadsAreLeftToTheirOwnMethod) {
  for (const char* type : {"workspace_file_replacement", "  workspace_file_replacement "}) {
    auto refused = init(3, "f", type);
    ASSERT_FALSE(refused.ok());
    expect_status(refused.error(), pb::kInvalidArgument,
                  "Resource type workspace_file_replacement is reserved for workspace file replacements");
  }
  EXPECT_TRUE(all<records::Artifact>("artifact").empty());
  EXPECT_TRUE(init(3, "f", "Workspace_file_replacement").ok());
}

TEST_F(Artifacts, SignedLinksAndWhoGetsThem) {
  const std::string key = upload("0123456789");
  auto got = link(key, uploader_token_);
  ASSERT_TRUE(got.ok()) << got.error().message;
  const std::string object_key = artifact(key).object_key;
  const std::string url = got->download_url();
  const std::string prefix = "http://127.0.0.1:9/" + artifacts::encode_object_key(object_key) + "?expires=";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  const std::string expires = url.substr(prefix.size(), url.find('&') - prefix.size());
  const std::string signature = url.substr(url.find("&signature=") + 11);
  EXPECT_TRUE(artifacts::verify_local_link(kLinkKey, object_key, expires, signature, get_unix_time()));
  EXPECT_NEAR(static_cast<double>(got->expires_at_unix()), static_cast<double>(get_unix_time() + 3600), 2);
  EXPECT_NEAR(std::stod(expires), static_cast<double>(got->expires_at_unix()), 2);
  EXPECT_EQ(got->file_size(), 10u);
  EXPECT_EQ(got->content_type(), "application/octet-stream");

  expect_status(link(key, plain_token_).error(), pb::kPermissionDenied, "Artifact is not visible to this user");
  expect_status(link(key, outsider_token_).error(), pb::kPermissionDenied, "Artifact is not visible to this user");
  expect_status(link("nope", outsider_token_).error(), pb::kNotFound, "Artifact does not exist");
  // A model of the plain member's group that names the artifact (as projector) makes it visible.
  records::Model m{.name = "M", .entry = model::DashboardArtifact{.artifact_id = "other", .output_file = "m.gguf",
                                                                   .mmproj_artifact_id = key}};
  const RecordId model_id = create("model", records::encode(m));
  auto g = *get<records::Group>(w_.group);
  g.models = {model_id};
  ASSERT_TRUE(db_->update(*g.id, records::encode(g)).ok());
  EXPECT_TRUE(link(key, plain_token_).ok());
  expect_status(link(key, outsider_token_).error(), pb::kPermissionDenied, "Artifact is not visible to this user");

  auto pending = init(5);
  expect_status(link(pending->artifact_id(), uploader_token_).error(), pb::kFailedPrecondition,
                "Artifact upload is not complete");
}

TEST_F(Artifacts, DeletionWaitsForEveryReferenceThenRemovesRecordAndObject) {
  const std::string key = upload("abcdefgh");
  const fs::path file = object_file(key);
  ASSERT_TRUE(fs::exists(file));
  const RecordId artifact_id{"artifact", key};

  records::Model m{.name = "M", .entry = model::DashboardArtifact{.artifact_id = key, .output_file = "m.gguf"}};
  const RecordId model_id = create("model", records::encode(m));
  auto w = *get<records::Workspace>(w_.workspace);
  w.models = {model_id};
  ASSERT_TRUE(db_->update(w_.workspace, records::encode(w)).ok());
  expect_status(remove(key).error(), pb::kFailedPrecondition, "Artifact is still referenced by model " + model_id.key);
  // As a model's projector it is kept too; models that only another workspace lists keep nothing.
  records::Model p{.name = "P", .entry = model::DashboardArtifact{.artifact_id = "other", .output_file = "p.gguf",
                                                                  .mmproj_artifact_id = key}};
  const RecordId projector_id = create("model", records::encode(p));
  w.models = {projector_id};
  ASSERT_TRUE(db_->update(w_.workspace, records::encode(w)).ok());
  expect_status(remove(key).error(), pb::kFailedPrecondition,
                "Artifact is still referenced by model " + projector_id.key);
  w.models.clear();
  ASSERT_TRUE(db_->update(w_.workspace, records::encode(w)).ok());
  auto elsewhere = *get<records::Workspace>(other_.workspace);
  elsewhere.models = {model_id, projector_id};
  ASSERT_TRUE(db_->update(other_.workspace, records::encode(elsewhere)).ok());

  records::WorkspaceFile f{.workspace_id = other_.workspace, .path = "/f", .name = "f", .kind = "file",
                           .owner_user_id = outsider_, .artifact_id = artifact_id};
  const RecordId file_id = create("workspace_file", records::encode(f));
  expect_status(remove(key).error(), pb::kFailedPrecondition,
                "Artifact is still referenced by workspace file " + file_id.key);
  ASSERT_TRUE(db_->remove(file_id).ok());

  records::Extension e{.name = "E", .extension_id = "e", .artifact_id = artifact_id};
  const RecordId extension_id = create("extension", records::encode(e));
  expect_status(remove(key).error(), pb::kFailedPrecondition,
                "Artifact is still referenced by extension " + extension_id.key);
  ASSERT_TRUE(db_->remove(extension_id).ok());

  expect_status(remove(key, other_.workspace.key).error(), pb::kPermissionDenied, "Missing permission: manage_models");
  ASSERT_TRUE(remove(key).ok());
  EXPECT_FALSE(get<records::Artifact>(artifact_id));
  EXPECT_FALSE(fs::exists(file));
  expect_status(remove(key).error(), pb::kNotFound, "Artifact does not exist");
}

TEST_F(Artifacts, ListingShowsNewestFirstWithEndpointNames) {
  const std::string a = upload("abc");
  clock_.advance(1);
  auto pending = init(9, "second.bin");
  pb::ListArtifactsObj m;
  m.set_workspace_id(W());
  auto r = client_->list_artifacts(with_token(m, uploader_token_));
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->message.artifacts_size(), 2);
  for (const auto& o : r->message.artifacts()) {
    EXPECT_EQ(o.artifact_endpoint_name(), "Disk");
    EXPECT_EQ(o.artifact_endpoint_id(), local_);
    EXPECT_EQ(o.metadata().at("k"), "v");
  }
  const auto& newest = r->message.artifacts(0).id() == a ? r->message.artifacts(1) : r->message.artifacts(0);
  EXPECT_EQ(newest.status(), "pending");
  EXPECT_FALSE(newest.is_complete());
  expect_status(client_->list_artifacts(with_token(m, plain_token_)).error(), pb::kPermissionDenied,
                "Missing permission: manage_models");
}

TEST_F(Artifacts, EndpointRules) {
  auto list = [&]() {
    pb::ListArtifactEndpointsObj m;
    m.set_workspace_id(W());
    return client_->list_artifact_endpoints(with_token(m, admin_token_))->message;
  };
  clock_.advance(1);
  const std::string s3 = create_endpoint(W(), " Bucket ", "S3", false);
  auto listed = list();
  ASSERT_EQ(listed.endpoints_size(), 2);
  EXPECT_EQ(listed.endpoints(0).id(), local_);
  EXPECT_TRUE(listed.endpoints(0).is_active());  // the first endpoint became active on its own
  EXPECT_EQ(listed.endpoints(0).provider(), "local");
  EXPECT_FALSE(listed.endpoints(0).has_access_key_id());
  EXPECT_EQ(listed.endpoints(1).name(), "Bucket");
  EXPECT_FALSE(listed.endpoints(1).is_active());
  EXPECT_TRUE(listed.endpoints(1).has_secret_access_key());
  EXPECT_EQ(listed.DebugString().find("very-secret"), std::string::npos);

  const std::string used = upload("abc");  // on the local endpoint
  pb::UpdateArtifactEndpointObj u;
  u.set_workspace_id(W());
  u.set_endpoint_id(local_);
  u.set_name("Disk 2");
  u.set_provider("local");
  u.set_key_prefix("moved");
  expect_status(client_->update_artifact_endpoint(with_token(u, admin_token_)).error(), pb::kFailedPrecondition,
                "Cannot change the provider, bucket or key prefix of an artifact storage endpoint that artifacts use");
  u.set_key_prefix("");
  ASSERT_TRUE(client_->update_artifact_endpoint(with_token(u, admin_token_)).ok());
  // Credentials: a blank one keeps, a clear flag removes.
  pb::UpdateArtifactEndpointObj c;
  c.set_workspace_id(W());
  c.set_endpoint_id(s3);
  c.set_name("Bucket");
  c.set_region("r");
  c.set_bucket("b2");
  c.set_public_base_url("https://cdn.example/");
  c.set_access_key_id("  ");
  c.set_clear_secret_access_key(true);
  ASSERT_TRUE(client_->update_artifact_endpoint(with_token(c, admin_token_)).ok());
  auto stored = *get<records::ArtifactEndpoint>({"artifact_endpoint", s3});
  EXPECT_EQ(stored.config.access_key_id, "AKID");
  EXPECT_FALSE(stored.config.secret_access_key);
  EXPECT_EQ(stored.config.bucket, "b2");

  auto del = [&](const std::string& endpoint, const std::string& workspace = "") {
    pb::DeleteArtifactEndpointObj m;
    m.set_workspace_id(workspace.empty() ? W() : workspace);
    m.set_endpoint_id(endpoint);
    return outcome(client_->delete_artifact_endpoint(with_token(m, admin_token_)));
  };
  expect_status(del(local_).error(), pb::kFailedPrecondition, "Cannot delete the active artifact storage endpoint");
  pb::SetActiveArtifactEndpointObj a;
  a.set_workspace_id(W());
  a.set_endpoint_id(s3);
  ASSERT_TRUE(client_->set_active_artifact_endpoint(with_token(a, admin_token_)).ok());
  EXPECT_TRUE(list().endpoints(1).is_active());
  expect_status(del(local_).error(), pb::kFailedPrecondition,
                "Cannot delete artifact storage endpoint while 1 artifact(s) reference it");
  ASSERT_TRUE(remove(used).ok());
  ASSERT_TRUE(del(local_).ok());
  EXPECT_EQ(list().endpoints_size(), 1);
  expect_status(del(local_).error(), pb::kFailedPrecondition,
                "Artifact storage endpoint is missing and requires data repair");
  const std::string foreign = create_endpoint(other_.workspace.key, "O", "local", false, outsider_token_);
  expect_status(del(foreign).error(), pb::kNotFound, "Artifact storage endpoint does not exist in workspace");
  a.set_endpoint_id(foreign);
  expect_status(client_->set_active_artifact_endpoint(with_token(a, admin_token_)).error(), pb::kNotFound,
                "Artifact storage endpoint does not exist in workspace");
}

// Every method authenticates; uploads, listings and deletions need "manage_models" in the
// workspace; the endpoint methods need an administrator.
TEST_F(Artifacts, AccessTable) {
  pb::InitUploadObj init_m;
  init_m.set_workspace_id(W());
  init_m.set_file_size(1);
  pb::UploadChunkObj chunk_m;
  pb::CreateArtifactDownloadLinkObj link_m;
  pb::ListArtifactsObj list_m;
  list_m.set_workspace_id(W());
  pb::DeleteArtifactObj delete_m;
  delete_m.set_workspace_id(W());
  pb::ListArtifactEndpointsObj le;
  le.set_workspace_id(W());
  pb::CreateArtifactEndpointObj ce;
  ce.set_workspace_id(W());
  pb::UpdateArtifactEndpointObj ue;
  ue.set_workspace_id(W());
  pb::DeleteArtifactEndpointObj de;
  de.set_workspace_id(W());
  pb::SetActiveArtifactEndpointObj se;
  se.set_workspace_id(W());
  struct Row {
    std::string method;
    const google::protobuf::Message* request;
    int plain_code;  // what a member without keys gets
  };
  const int denied = pb::kPermissionDenied;
  const Row rows[] = {{"InitUpload", &init_m, denied},
                      {"UploadChunk", &chunk_m, pb::kNotFound},
                      {"CreateArtifactDownloadLink", &link_m, pb::kNotFound},
                      {"ListArtifacts", &list_m, denied},
                      {"DeleteArtifact", &delete_m, denied},
                      {"ListArtifactEndpoints", &le, denied},
                      {"CreateArtifactEndpoint", &ce, denied},
                      {"UpdateArtifactEndpoint", &ue, denied},
                      {"DeleteArtifactEndpoint", &de, denied},
                      {"SetActiveArtifactEndpoint", &se, denied}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    const pb::MethodInfo* info = pb::find_method(row.method);
    ASSERT_NE(info, nullptr);
    auto call = [&](const std::string& token) -> qel::Result<void, pb::CallStatus> {
      pb::Metadata md;
      if (!token.empty()) {
        EXPECT_TRUE(pb::authorize_request(md, token).ok());
      }
      std::unique_ptr<google::protobuf::Message> reply(
          google::protobuf::MessageFactory::generated_factory()->GetPrototype(info->reply)->New());
      auto r = client_->call(*info, *row.request, md, reply.get());
      if (!r.ok()) return qel::Err(std::move(r).error());
      return {};
    };
    expect_status(call("").error(), pb::kUnauthenticated, "No valid auth token");
    auto plain = call(plain_token_);
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error().code, row.plain_code) << plain.error().message;
    if (row.method.find("Endpoint") != std::string::npos) {
      // "manage_models" does not make an endpoint administrator.
      auto uploader = call(uploader_token_);
      ASSERT_FALSE(uploader.ok());
      expect_status(uploader.error(), denied, "Only workspace admins can manage artifact storage endpoints");
    }
  }
  EXPECT_EQ(all<records::Artifact>("artifact").size(), 0u);
}


// Another account makes its own workspace's endpoint with the key prefix "<this workspace's object
// key>\0", uploads through it and deletes the upload: a path cut at the NUL would be the other
// object's. Refused at every step, also for an endpoint and an artifact stored with such texts.
TEST_F(Artifacts, AKeyWithANulReachesNoOtherObject) {
  const std::string victim = upload("abcdef");
  const fs::path victim_file = object_file(victim);
  ASSERT_EQ(slurp(victim_file), "abcdef");
  const std::string prefix = artifact(victim).object_key + std::string(1, '\0');
  const std::string other = other_.workspace.key;

  pb::CreateArtifactEndpointObj made_endpoint;
  made_endpoint.set_workspace_id(other);
  made_endpoint.set_name("Mine");
  made_endpoint.set_provider("local");
  made_endpoint.set_key_prefix(prefix);
  made_endpoint.set_set_active(true);
  auto refused = client_->create_artifact_endpoint(with_token(made_endpoint, outsider_token_));
  ASSERT_FALSE(refused.ok());
  expect_status(refused.error(), pb::kInvalidArgument, "Endpoint key prefix cannot contain control characters");
  made_endpoint.set_key_prefix("clean");
  auto made = client_->create_artifact_endpoint(with_token(made_endpoint, outsider_token_));
  ASSERT_TRUE(made.ok()) << made.error().message;
  pb::UpdateArtifactEndpointObj update;
  update.set_workspace_id(other);
  update.set_endpoint_id(made->message.created_id());
  update.set_name("Mine");
  update.set_provider("local");
  update.set_key_prefix(prefix);
  auto not_updated = client_->update_artifact_endpoint(with_token(update, outsider_token_));
  ASSERT_FALSE(not_updated.ok());
  expect_status(not_updated.error(), pb::kInvalidArgument, "Endpoint key prefix cannot contain control characters");

  // The endpoint as a store from before the rule may hold it: the upload is refused before storage.
  auto endpoint = *get<records::ArtifactEndpoint>({"artifact_endpoint", made->message.created_id()});
  endpoint.config.key_prefix = prefix;
  ASSERT_TRUE(db_->update(*endpoint.id, records::encode(endpoint)).ok());
  pb::InitUploadObj init;
  init.set_workspace_id(other);
  init.set_filename("x.bin");
  init.set_file_size(3);
  auto opened = client_->init_upload(with_token(init, outsider_token_));
  ASSERT_FALSE(opened.ok());
  expect_status(opened.error(), pb::kInvalidArgument, "Artifact object key cannot contain control characters");

  // An artifact stored with such a key: its record goes, its object is refused (and logged), and
  // the other workspace's object stays.
  records::Artifact forged = artifact(victim);
  forged.id.reset();
  forged.workspace_id = other;
  forged.object_key = prefix + "/" + other + "/" + outsider_.key + "/u/x.bin";
  forged.artifact_endpoint_id = *endpoint.id;
  const RecordId forged_id = create("artifact", records::encode(forged));
  pb::DeleteArtifactObj removal;
  removal.set_workspace_id(other);
  removal.set_artifact_id(forged_id.key);
  auto deleted = client_->delete_artifact(with_token(removal, outsider_token_));
  ASSERT_TRUE(deleted.ok()) << deleted.error().message;
  EXPECT_EQ(slurp(victim_file), "abcdef");
  EXPECT_TRUE(link(victim, uploader_token_).ok());
  EXPECT_FALSE(get<records::Artifact>(forged_id).has_value());
  // The storage layer itself refuses such a key for every operation.
  EXPECT_EQ(artifacts::resolve_local_object_path(root_ / "artifacts", forged.object_key).error().message,
            "Local artifact object key contains a control character");
  EXPECT_EQ(artifacts::local_upload_path(root_ / "artifacts", std::string("u\0", 2)).error().message,
            "Local artifact upload id contains a control character");
}

// Every control character in the free-text group id of an upload is refused; a plain one is a
// key segment.
TEST_F(Artifacts, AGroupIdWithAControlCharacterIsRefused) {
  const std::vector<std::string> refused = {std::string("g\0h", 3), "g\x01", "g\x1f", "\x7fg", "g\xc2\x80",
                                            "g\xc2\x9f", "../g\n", std::string("/\0", 2)};
  for (const auto& group : refused) {
    SCOPED_TRACE(::testing::PrintToString(group));
    pb::InitUploadObj m;
    m.set_workspace_id(W());
    m.set_filename("m.gguf");
    m.set_file_size(1);
    m.set_group_id(group);
    auto r = client_->init_upload(with_token(m, uploader_token_));
    ASSERT_FALSE(r.ok());
    expect_status(r.error(), pb::kInvalidArgument, "group_id cannot contain control characters");
  }
  EXPECT_TRUE(all<records::Artifact>("artifact").empty());
  EXPECT_FALSE(fs::exists(root_ / "artifacts/.uploads"));
  // Letters beyond ASCII are no control characters (U+00A0 is C2 A0).
  pb::InitUploadObj m;
  m.set_workspace_id(W());
  m.set_filename("m.gguf");
  m.set_file_size(1);
  m.set_group_id("gr\xc2\xa0\xc3\xa9");
  auto r = client_->init_upload(with_token(m, uploader_token_));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->message.object_key(), W() + "/gr\xc2\xa0\xc3\xa9/" + uploader_.key + "/" + r->message.upload_id() + "/m.gguf");
}

// An artifact's file name comes back in its download link: control characters are refused as in
// a workspace file's name.
TEST_F(Artifacts, AFilenameWithAControlCharacterIsRefused) {
  for (const auto& name : {std::string("m\r.gguf"), std::string("m\n.gguf"), std::string("m\0.gguf", 7),
                           std::string("\x1bm.gguf"), std::string("m\x7f.gguf"), std::string("m\xc2\x85.gguf")}) {
    SCOPED_TRACE(::testing::PrintToString(name));
    auto r = init(1, name);
    ASSERT_FALSE(r.ok());
    expect_status(r.error(), pb::kInvalidArgument, "File and folder names cannot contain control characters");
  }
  EXPECT_TRUE(all<records::Artifact>("artifact").empty());
  EXPECT_TRUE(init(1, "m\xc2\xa0.gguf").ok());
}

// Two administrators at once, each on a client of their own: one deletes endpoint E while the other
// makes it active. Alone each refuses the other's outcome, so exactly one of them goes through,
// every time, and the workspace's active endpoint always exists.
TEST_F(Artifacts, DeletingAndActivatingAnEndpointAtOnceNeverLeaveAMissingActiveOne) {
  auto second = another_client();
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const std::string e = create_endpoint(W(), "E" + std::to_string(round), "local", false);
    pb::DeleteArtifactEndpointObj d;
    d.set_workspace_id(W());
    d.set_endpoint_id(e);
    pb::SetActiveArtifactEndpointObj a;
    a.set_workspace_id(W());
    a.set_endpoint_id(e);
    qel::Result<void, pb::CallStatus> deleted = qel::Err(pb::CallStatus{}), activated = qel::Err(pb::CallStatus{});
    testing::run_at_once([&] { deleted = outcome(client_->delete_artifact_endpoint(with_token(d, admin_token_))); },
                         [&] { activated = outcome(second.set_active_artifact_endpoint(with_token(a, admin_token_))); });
    ASSERT_NE(deleted.ok(), activated.ok());
    const auto active = get<records::Workspace>(w_.workspace)->active_artifact_endpoint_id;
    ASSERT_TRUE(active.has_value());
    ASSERT_TRUE(get<records::ArtifactEndpoint>(*active).has_value()) << "active endpoint " << active->key << " is gone";
    if (deleted.ok()) {
      expect_status(activated.error(), pb::kFailedPrecondition,
                    "Artifact storage endpoint is missing and requires data repair");
      EXPECT_EQ(active->key, local_);
    } else {
      expect_status(deleted.error(), pb::kFailedPrecondition, "Cannot delete the active artifact storage endpoint");
      EXPECT_EQ(active->key, e);
      a.set_endpoint_id(local_);
      ASSERT_TRUE(client_->set_active_artifact_endpoint(with_token(a, admin_token_)).ok());
    }
  }
  // An upload afterwards goes to an endpoint that exists.
  const std::string key = upload("abc");
  EXPECT_TRUE(get<records::ArtifactEndpoint>(artifact(key).artifact_endpoint_id).has_value());
}

// An endpoint's key prefix changed while an upload opens on it from another client: either the
// change is refused (an artifact uses the endpoint), or the upload is, or it was opened after the
// change; never an artifact stored under a prefix its endpoint no longer has.
TEST_F(Artifacts, AKeyPrefixChangedWhileAnUploadOpensNeverStrandsTheUpload) {
  auto second = another_client();
  const auto change_of = [&](const std::string& endpoint, const std::string& prefix) {
    pb::UpdateArtifactEndpointObj u;
    u.set_workspace_id(W());
    u.set_endpoint_id(endpoint);
    u.set_name("P");
    u.set_provider("local");
    u.set_key_prefix(prefix);
    return with_token(u, admin_token_);
  };
  pb::InitUploadObj init;
  init.set_workspace_id(W());
  init.set_filename("m.gguf");
  init.set_file_size(3);
  const auto refused_change = [](const pb::CallStatus& status) {
    expect_status(status, pb::kFailedPrecondition,
                  "Cannot change the provider, bucket or key prefix of an artifact storage endpoint that artifacts "
                  "use");
  };
  // Which of the two wins each race is the scheduler's choice (under load one side can win every
  // round), so the races check only that nothing is stranded; each order is then taken once in turn.
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const std::string e = create_endpoint(W(), "P" + std::to_string(round), "local", true);
    qel::Result<void, pb::CallStatus> changed = qel::Err(pb::CallStatus{}), opened = qel::Err(pb::CallStatus{});
    testing::run_at_once(
        [&] { changed = outcome(client_->update_artifact_endpoint(change_of(e, "moved" + std::to_string(round)))); },
        [&] { opened = outcome(second.init_upload(with_token(init, uploader_token_))); });
    ASSERT_TRUE(changed.ok() || opened.ok());
    if (!changed.ok()) refused_change(changed.error());
    if (!opened.ok()) {
      expect_status(opened.error(), pb::kFailedPrecondition,
                    "Artifact storage endpoint was changed or deleted while the upload was being opened; start the "
                    "upload again");
    }
  }
  for (const bool upload_first : {true, false}) {
    SCOPED_TRACE(upload_first ? "upload first" : "change first");
    const std::string e = create_endpoint(W(), upload_first ? "Q1" : "Q2", "local", true);
    const std::string prefix = upload_first ? "after-upload" : "before-upload";
    if (upload_first) {
      ASSERT_TRUE(outcome(second.init_upload(with_token(init, uploader_token_))).ok());
      const auto changed = outcome(client_->update_artifact_endpoint(change_of(e, prefix)));
      ASSERT_FALSE(changed.ok());
      refused_change(changed.error());
    } else {
      ASSERT_TRUE(outcome(client_->update_artifact_endpoint(change_of(e, prefix))).ok());
      ASSERT_TRUE(outcome(second.init_upload(with_token(init, uploader_token_))).ok());
    }
  }
  for (const auto& a : all<records::Artifact>("artifact")) {
    auto endpoint = get<records::ArtifactEndpoint>(a.artifact_endpoint_id);
    ASSERT_TRUE(endpoint.has_value());
    const std::string& prefix = endpoint->config.key_prefix;
    EXPECT_EQ(a.object_key.rfind(prefix.empty() ? W() + "/" : prefix + "/", 0), 0u)
        << a.object_key << " under prefix '" << prefix << "'";
  }
}

// A local endpoint's key prefix is read by the object key rules where the endpoint is made or
// changed, so that no endpoint is stored that every upload would fail on.
TEST_F(Artifacts, ALocalKeyPrefixNoKeyCouldUseIsRefusedWhereItIsMade) {
  const std::string unsafe = "Local artifact object key contains an unsafe path component";
  const struct {
    std::string prefix;
    std::string message;
  } refused[] = {{"../../escape_probe", unsafe}, {"a/../b", unsafe}, {"./a", unsafe}, {"C:x", unsafe},
                 {"a/.uploads", "Local artifact object key uses a reserved path"}, {"..", unsafe}};
  const size_t endpoints = all<records::ArtifactEndpoint>("artifact_endpoint").size();
  const std::string stored = create_endpoint(W(), "Spare", "local", false);
  for (const auto& r : refused) {
    SCOPED_TRACE(r.prefix);
    pb::CreateArtifactEndpointObj c;
    c.set_workspace_id(W());
    c.set_name("Bad");
    c.set_provider("local");
    c.set_key_prefix(r.prefix);
    c.set_set_active(true);
    auto made = client_->create_artifact_endpoint(with_token(c, admin_token_));
    ASSERT_FALSE(made.ok());
    expect_status(made.error(), pb::kInvalidArgument, r.message);
    pb::UpdateArtifactEndpointObj u;
    u.set_workspace_id(W());
    u.set_endpoint_id(stored);
    u.set_name("Spare");
    u.set_provider("local");
    u.set_key_prefix(r.prefix);
    auto changed = client_->update_artifact_endpoint(with_token(u, admin_token_));
    ASSERT_FALSE(changed.ok());
    expect_status(changed.error(), pb::kInvalidArgument, r.message);
  }
  EXPECT_EQ(all<records::ArtifactEndpoint>("artifact_endpoint").size(), endpoints + 1);
  EXPECT_EQ(get<records::ArtifactEndpoint>({"artifact_endpoint", stored})->config.key_prefix, "");
  EXPECT_EQ(get<records::Workspace>(w_.workspace)->active_artifact_endpoint_id->key, local_);
  // S3 keys are names, not paths: the same prefix is an S3 endpoint's to keep. A plain nested prefix
  // is fine locally, and uploads land under it.
  pb::UpdateArtifactEndpointObj u;
  u.set_workspace_id(W());
  u.set_endpoint_id(local_);
  u.set_name("Disk");
  u.set_provider("local");
  u.set_key_prefix("/team a/./models/");
  ASSERT_TRUE(client_->update_artifact_endpoint(with_token(u, admin_token_)).ok());
  const std::string key = upload("abc");
  EXPECT_EQ(slurp(object_file(key)), "abc");
  EXPECT_EQ(artifact(key).object_key.rfind("team a/./models/", 0), 0u);
}

// Names the local storage can hold: a file name of up to 1 KiB goes into its key cut to one name
// of 255 bytes at most (its start and extension kept; the artifact keeps the whole name), for
// files with bytes and empty ones; a free-text group id or a key prefix that would make a longer
// name is refused at the upload's start, leaving no record and no upload file.
TEST_F(Artifacts, NamesTheLocalStorageCannotHoldAreShortenedOrRefusedAtTheStart) {
  for (const size_t length : {size_t{255}, size_t{256}, size_t{300}, size_t{1024}}) {
    for (const bool empty : {false, true}) {
      SCOPED_TRACE(std::to_string(length) + (empty ? " empty" : ""));
      const std::string name = std::string(length - 5, 'n') + ".gguf";
      const std::string key = upload(empty ? "" : "0123456789", 4, name);
      ASSERT_FALSE(key.empty());
      const auto stored = artifact(key);
      EXPECT_TRUE(stored.is_complete);
      EXPECT_EQ(stored.filename, name);
      const std::string last = stored.object_key.substr(stored.object_key.rfind('/') + 1);
      EXPECT_EQ(last, length <= 255 ? name : std::string(250, 'n') + ".gguf");
      EXPECT_EQ(slurp(object_file(key)), empty ? "" : "0123456789");
    }
  }
  EXPECT_TRUE(fs::is_empty(root_ / "artifacts/.uploads"));

  const size_t artifacts_before = all<records::Artifact>("artifact").size();
  pb::InitUploadObj m;
  m.set_workspace_id(W());
  m.set_filename("m.gguf");
  m.set_file_size(1);
  m.set_group_id(std::string(256, 'g'));
  auto r = client_->init_upload(with_token(m, uploader_token_));
  ASSERT_FALSE(r.ok());
  expect_status(r.error(), pb::kInvalidArgument, "Local artifact object key has a path component longer than 255 bytes");
  m.set_group_id(std::string(200, 'g') + "/" + std::string(200, 'h') + "/" + std::string(200, 'i') + "/" +
                 std::string(200, 'j') + std::string(20, '/') + std::string(200, 'k'));
  for (int i = 0; i < 4; ++i) m.set_group_id(m.group_id() + "/" + m.group_id());
  r = client_->init_upload(with_token(m, uploader_token_));
  ASSERT_FALSE(r.ok());
  expect_status(r.error(), pb::kInvalidArgument, "Local artifact object key makes a path longer than 4095 bytes");
  EXPECT_EQ(all<records::Artifact>("artifact").size(), artifacts_before);
  EXPECT_TRUE(fs::is_empty(root_ / "artifacts/.uploads"));

  pb::CreateArtifactEndpointObj c;
  c.set_workspace_id(W());
  c.set_name("Long");
  c.set_provider("local");
  c.set_key_prefix("team/" + std::string(256, 'p'));
  auto made = client_->create_artifact_endpoint(with_token(c, admin_token_));
  ASSERT_FALSE(made.ok());
  expect_status(made.error(), pb::kInvalidArgument, "Local artifact object key has a path component longer than 255 bytes");
}

// An upload that never completes leaves nothing once its record goes: deleting the artifact
// removes its upload file.
TEST_F(Artifacts, DeletingAnUnfinishedUploadRemovesItsUploadFile) {
  auto opened = init(10);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  ASSERT_TRUE(chunk(opened->upload_id(), 0, 0, "0123").ok());
  const auto stored = artifact(opened->artifact_id());
  ASSERT_TRUE(stored.s3_multipart_upload_id);
  const fs::path partial = root_ / "artifacts/.uploads" / *stored.s3_multipart_upload_id;
  EXPECT_EQ(slurp(partial), "0123");
  ASSERT_TRUE(remove(opened->artifact_id()).ok());
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(get<records::Artifact>({"artifact", opened->artifact_id()}).has_value());
  EXPECT_TRUE(fs::is_empty(root_ / "artifacts/.uploads"));
}

// What uploads cut off by the end of a run left is cleared at the next start, before serving: the
// upload files, the unfinished artifacts and the workspace file that was to hold one, and an
// upload file no record names; complete artifacts and their objects stay.
TEST_F(Artifacts, TheStartClearsWhatCutOffUploadsLeft) {
  auto cut = init(10);
  ASSERT_TRUE(cut.ok()) << cut.error().message;
  ASSERT_TRUE(chunk(cut->upload_id(), 0, 0, "0123").ok());
  pb::InitWorkspaceFileUploadObj wf;
  wf.set_filename("f.bin");
  wf.set_file_size(10);
  wf.set_workspace_id(W());
  auto opened = client_->init_workspace_file_upload(with_token(wf, admin_token_));
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  ASSERT_TRUE(chunk(opened->message.upload_id(), 0, 0, "abcd", admin_token_).ok());
  ASSERT_EQ(all<records::WorkspaceFile>("workspace_file").size(), 1u);
  const std::string kept = upload("done");
  const fs::path uploads = root_ / "artifacts/.uploads";
  std::ofstream(uploads / "cut-before-its-record") << "x";

  auto cleared = routes::clear_unfinished_local_uploads(*db_);
  ASSERT_TRUE(cleared.ok()) << cleared.error().message;
  EXPECT_EQ(cleared->artifacts, 2u);
  EXPECT_EQ(cleared->upload_files, 3u);
  EXPECT_TRUE(fs::is_empty(uploads));
  const auto left = all<records::Artifact>("artifact");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id->key, kept);
  EXPECT_EQ(slurp(object_file(kept)), "done");
  EXPECT_TRUE(all<records::WorkspaceFile>("workspace_file").empty());
  // A second start finds nothing.
  cleared = routes::clear_unfinished_local_uploads(*db_);
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(cleared->artifacts + cleared->upload_files, 0u);
}

// A process that ended between a workspace's deletion and the removal of its artifacts left their
// records naming a workspace that is gone: the start removes each with what it stored, unless a
// model, an extension or a workspace file of an existing workspace names it.
TEST_F(Artifacts, TheStartRemovesTheArtifactsADeletedWorkspaceLeft) {
  struct Case {
    std::string name;
    std::function<void(const std::string& key)> name_it;  // what names the artifact
    bool kept;
  };
  auto listed_by = [&](const RecordId& workspace, const RecordId& item, bool model) {
    auto w = *get<records::Workspace>(workspace);
    (model ? w.models : w.extensions).push_back(item);
    ASSERT_TRUE(db_->update(workspace, records::encode(w)).ok());
  };
  auto model_of = [&](const RecordId* workspace, bool projector) {
    return [&, workspace, projector](const std::string& key) {
      records::Model m{.name = "M",
                       .entry = projector ? model::DashboardArtifact{.artifact_id = "x", .output_file = "m.gguf",
                                                                     .mmproj_artifact_id = key}
                                          : model::DashboardArtifact{.artifact_id = key, .output_file = "m.gguf"}};
      const RecordId id = create("model", records::encode(m));
      if (workspace) listed_by(*workspace, id, true);
    };
  };
  auto extension_of = [&](const RecordId* workspace) {
    return [&, workspace](const std::string& key) {
      records::Extension e{.name = "E", .extension_id = "e", .artifact_id = RecordId{"artifact", key}};
      const RecordId id = create("extension", records::encode(e));
      if (workspace) listed_by(*workspace, id, false);
    };
  };
  auto file_in = [&](const RecordId& workspace) {
    return [&, workspace](const std::string& key) {
      records::WorkspaceFile f{.workspace_id = workspace, .path = "/f" + key, .name = "f" + key, .kind = "file",
                               .owner_user_id = admin_, .artifact_id = RecordId{"artifact", key}};
      create("workspace_file", records::encode(f));
    };
  };
  const RecordId& other = other_.workspace;
  const RecordId& deleted = w_.workspace;
  const std::vector<Case> cases = {
      {"named by nothing", [](const std::string&) {}, false},
      {"a model another workspace lists", model_of(&other, false), true},
      {"its projector, another workspace lists", model_of(&other, true), true},
      {"a model only the deleted one listed", model_of(&deleted, false), false},
      {"a model nobody lists", model_of(nullptr, false), false},
      {"an extension another workspace lists", extension_of(&other), true},
      {"an extension only the deleted one listed", extension_of(&deleted), false},
      {"a file of another workspace", file_in(other), true},
      {"a file of the deleted workspace", file_in(deleted), false},
  };
  std::vector<std::string> keys;
  for (const auto& c : cases) {
    keys.push_back(upload("bytes of " + c.name));
    c.name_it(keys.back());
  }
  auto cut = init(10);
  ASSERT_TRUE(cut.ok()) << cut.error().message;
  ASSERT_TRUE(chunk(cut->upload_id(), 0, 0, "0123").ok());
  const fs::path partial = root_ / "artifacts/.uploads" / *artifact(cut->artifact_id()).s3_multipart_upload_id;
  std::vector<fs::path> files;
  for (const auto& key : keys) files.push_back(object_file(key));

  // Nothing goes while the workspace exists.
  auto removed = routes::remove_artifacts_of_deleted_workspaces(*db_);
  ASSERT_TRUE(removed.ok()) << removed.error().message;
  EXPECT_EQ(*removed, 0u);
  // The state the deletion's commit leaves.
  ASSERT_TRUE(db_->remove(w_.workspace).ok());
  removed = routes::remove_artifacts_of_deleted_workspaces(*db_);
  ASSERT_TRUE(removed.ok()) << removed.error().message;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(fs::exists(files[i]), cases[i].kept);
    EXPECT_EQ(get<records::Artifact>({"artifact", keys[i]}).has_value(), cases[i].kept);
  }
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(get<records::Artifact>({"artifact", cut->artifact_id()}).has_value());
  EXPECT_EQ(*removed, 1 + static_cast<size_t>(std::count_if(cases.begin(), cases.end(), [](const Case& c) { return !c.kept; })));
  // The next start finds nothing more.
  removed = routes::remove_artifacts_of_deleted_workspaces(*db_);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 0u);
}

// When the storage's completion fails once, all bytes received, the upload is not stuck: the last
// chunk sent again, or an empty chunk at the file's end, completes it, answering as the first try
// would have. Here the local object's folder is blocked by a file until the retry.
TEST_F(Artifacts, AFailedCompletionIsTriedAgainByTheLastChunkOrAnEmptyOneAtTheEnd) {
  for (const bool resend_last : {true, false}) {
    SCOPED_TRACE(resend_last);
    auto opened = init(10);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    const std::string id = opened->upload_id(), key = opened->artifact_id();
    const fs::path folder = object_file(key).parent_path();
    fs::create_directories(folder.parent_path());
    { std::ofstream(folder) << "in the way"; }
    ASSERT_TRUE(chunk(id, 0, 0, "0123").ok());
    auto failed = chunk(id, 1, 4, "456789");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code, pb::kInternal);
    EXPECT_EQ(failed.error().message.rfind("Failed to create local artifact directory ", 0), 0u) << failed.error().message;
    EXPECT_EQ(artifact(key).uploaded_size, 10u);
    EXPECT_FALSE(artifact(key).is_complete);
    // No byte more is taken, and a retry fails the same way while the folder is blocked.
    expect_status(chunk(id, 2, 10, "x").error(), pb::kInvalidArgument, "Chunk of 1 bytes at offset 10 passes the file size 10");
    auto blocked = chunk(id, 2, 10, "");
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().message, failed.error().message);
    fs::remove(folder);
    auto retried = resend_last ? chunk(id, 1, 4, "456789") : chunk(id, 2, 10, "");
    ASSERT_TRUE(retried.ok()) << retried.error().message;
    EXPECT_EQ(retried->status(), "upload complete");
    EXPECT_TRUE(retried->is_complete());
    EXPECT_EQ(retried->bytes_received(), 10u);
    EXPECT_EQ(retried->artifact_id(), key);
    EXPECT_EQ(retried->download_url(), "local://" + artifact(key).object_key);
    EXPECT_EQ(slurp(object_file(key)), "0123456789");  // the resent bytes not stored twice
    EXPECT_EQ(artifact(key).status, "complete");
    EXPECT_EQ(chunk(id, 1, 4, "456789")->status(), "upload already complete");
  }
}

class SmallUploadLimit : public Artifacts {
 protected:
  void configure(objects::server_config::ServerConfig& c) override { c.max_upload_bytes = 1000; }
};

// A file larger than the upload limit is refused when its upload starts, by every method that
// starts one, and nothing is stored; a file of the limit's size is taken.
TEST_F(SmallUploadLimit, AFileOverTheLimitIsRefusedAtItsStart) {
  const std::string message = "File of 1001 bytes is larger than the upload limit of 1000 bytes";
  auto over = init(1001);
  ASSERT_FALSE(over.ok());
  expect_status(over.error(), pb::kInvalidArgument, message);
  expect_status(init(uint64_t{100} << 30).error(), pb::kInvalidArgument,
                "File of 107374182400 bytes is larger than the upload limit of 1000 bytes");
  pb::InitWorkspaceFileUploadObj f;
  f.set_workspace_id(W());
  f.set_filename("big.bin");
  f.set_file_size(1001);
  expect_status(client_->init_workspace_file_upload(with_token(f, admin_token_)).error(), pb::kInvalidArgument,
                message);
  EXPECT_TRUE(all<records::Artifact>("artifact").empty());
  EXPECT_TRUE(all<records::WorkspaceFile>("workspace_file").empty());
  EXPECT_FALSE(fs::exists(root_ / "artifacts/.uploads") && !fs::is_empty(root_ / "artifacts/.uploads"));

  f.set_file_size(1000);
  auto small = client_->init_workspace_file_upload(with_token(f, admin_token_));
  ASSERT_TRUE(small.ok()) << small.error().message;
  pb::InitWorkspaceFileReplacementObj rep;
  rep.set_workspace_id(W());
  rep.set_file_id(all<records::WorkspaceFile>("workspace_file").at(0).id->key);
  rep.set_filename("big.bin");
  rep.set_file_size(1001);
  expect_status(client_->init_workspace_file_replacement(with_token(rep, admin_token_)).error(),
                pb::kInvalidArgument, message);
  const std::string key = upload(std::string(1000, 'x'), 400);
  EXPECT_TRUE(artifact(key).is_complete);
}

// Local storage on a real tmpfs of 1 MiB, mounted in a mount namespace of this test's process
// alone (taken before any thread starts, so that the server's threads share it). Needs root.
class FullDisk : public testing::ServerFixture {
 protected:
  static int threads() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    ASSERT_EQ(threads(), 1) << "the mount namespace must be taken before any thread starts";
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    disk_ = fs::temp_directory_path() / ("qel-dash-full-disk-" + std::to_string(::getpid()));
    fs::create_directories(disk_);
    ASSERT_EQ(::mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    mounted_ = true;
    ServerFixture::SetUp();
    if (HasFatalFailure()) return;
    testing::use_local_storage(disk_, kLinkKey);
    if (HasFatalFailure()) return;
    std::tie(token_, user_) = account("admin", "admin@x.org");
    w_ = workspace("W", {user_}, {user_});
    pb::CreateArtifactEndpointObj e;
    e.set_workspace_id(w_.workspace.key);
    e.set_name("Disk");
    e.set_provider("local");
    ASSERT_TRUE(client_->create_artifact_endpoint(with_token(e, token_)).ok());
  }
  void TearDown() override {
    ServerFixture::TearDown();
    if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
    fs::remove(disk_);
  }
  uint64_t free_bytes() const {
    struct statvfs v {};
    ::statvfs(disk_.c_str(), &v);
    return uint64_t{v.f_bavail} * v.f_frsize;
  }
  qel::Result<pb::UploadChunkReply, pb::CallStatus> chunk(const std::string& upload_id, uint32_t index,
                                                         uint64_t offset, const std::string& data) {
    pb::UploadChunkObj m;
    m.set_upload_id(upload_id);
    m.set_chunk_index(index);
    m.set_offset(offset);
    m.set_chunk_data(data);
    auto r = client_->upload_chunk(with_token(m, token_));
    if (!r.ok()) return qel::Err(r.error());
    return r->message;
  }
  pb::InitUploadReply init(uint64_t size) {
    pb::InitUploadObj m;
    m.set_workspace_id(w_.workspace.key);
    m.set_filename("m.gguf");
    m.set_file_size(size);
    auto r = client_->init_upload(with_token(m, token_));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? r->message : pb::InitUploadReply{};
  }

  fs::path disk_;
  bool mounted_ = false;
  std::string token_;
  RecordId user_;
  Seeded w_;
};

// An upload that fills the disk is answered with a clear error, and its partial file is removed so
// that the disk has its room back; its record goes with it at once (the listing never shows it
// "uploading" with bytes nobody holds), and a later upload that fits completes.
TEST_F(FullDisk, AFullDiskIsAnsweredClearlyAndThePartialUploadRemoved) {
  const uint64_t size = 4 << 20;
  const uint64_t room = free_bytes();
  ASSERT_LT(room, size);
  auto opened = init(size);
  const RecordId artifact_id{"artifact", opened.artifact_id()};
  const fs::path upload_file = disk_ / ".uploads" / *get<records::Artifact>(artifact_id)->s3_multipart_upload_id;
  const std::string piece(256 << 10, 'x');
  std::optional<pb::CallStatus> refused;
  uint64_t offset = 0;
  uint32_t index = 0;
  for (; offset < size; offset += piece.size(), ++index) {
    auto r = chunk(opened.upload_id(), index, offset, piece);
    if (!r.ok()) {
      refused = r.error();
      break;
    }
  }
  ASSERT_TRUE(refused.has_value()) << "4 MiB fitted on a 1 MiB disk";
  expect_status(*refused, pb::kResourceExhausted,
                "Not enough disk space for local artifact upload " + upload_file.string() +
                    ": No space left on device; the partial upload was removed, start it again");
  EXPECT_FALSE(fs::exists(upload_file));
  EXPECT_EQ(free_bytes(), room);
  EXPECT_FALSE(get<records::Artifact>(artifact_id).has_value());
  pb::ListArtifactsObj list;
  list.set_workspace_id(w_.workspace.key);
  auto listed = client_->list_artifacts(with_token(list, token_));
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  EXPECT_EQ(listed->message.artifacts_size(), 0);
  auto next = chunk(opened.upload_id(), index, offset, piece);
  ASSERT_FALSE(next.ok());
  expect_status(next.error(), pb::kNotFound, "Upload not found or not authorized");

  auto fits = init(room / 2);
  const std::string half(room / 2, 'y');
  auto done = chunk(fits.upload_id(), 0, 0, half);
  ASSERT_TRUE(done.ok()) << done.error().message;
  EXPECT_TRUE(done->is_complete());
  EXPECT_EQ(testing::slurp(disk_ / get<records::Artifact>({"artifact", fits.artifact_id()})->object_key), half);
}

TEST_F(Artifacts, TheListingStaysWithinItsBudget) {
  client_ = client_->with_receive_limit(routes::kListingReplyLimit);
  // Most of the listing is stored straight away, the rest comes through the methods until the
  // listing is full.
  store_large_artifacts(900);
  auto [accepted, refused] =
      testing::write_until_refused(0, 200, [&](int n) { return large_upload(n, n % 2 ? 10 : 0); });
  ASSERT_TRUE(refused) << accepted;
  EXPECT_GT(accepted, 0);
  EXPECT_EQ(refused->code, pb::kInvalidArgument);
  EXPECT_NE(refused->message.find("The artifact listing of this workspace would take "), std::string::npos)
      << refused->message;
  EXPECT_NE(refused->message.find("more than the listing budget of 62914560 bytes"), std::string::npos);
  // A workspace file's upload adds an artifact too, and is refused the same way; nothing of it stays.
  pb::InitWorkspaceFileUploadObj file;
  file.set_workspace_id(W());
  file.set_filename("notes.txt");
  file.set_file_size(0);
  (*file.mutable_metadata())["k"] = large_metadata();
  auto file_upload = client_->init_workspace_file_upload(with_token(file, admin_token_));
  ASSERT_FALSE(file_upload.ok());
  EXPECT_EQ(file_upload.error().code, pb::kInvalidArgument) << file_upload.error().message;
  EXPECT_TRUE(all<records::WorkspaceFile>("workspace_file").empty());
  // Every member who may list reads the whole listing.
  for (const auto& token : {admin_token_, uploader_token_}) {
    pb::ListArtifactsObj m;
    m.set_workspace_id(W());
    auto r = client_->list_artifacts(with_token(m, token));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->message.artifacts_size(), 900 + accepted);
    EXPECT_LE(r->message.ByteSizeLong(), routes::kListingBudget);
  }
}


// Uploads keep the artifact listing's size from one to the next instead of building the listing
// each time; artifacts written by another road in between are counted all the same.
TEST_F(Artifacts, AnArtifactListingSizeKeptBetweenUploadsCountsOtherWrites) {
  client_ = client_->with_receive_limit(routes::kListingReplyLimit);
  for (int n = 0; n < 2; ++n) {
    auto made = large_upload(n, 0);
    ASSERT_TRUE(made.ok()) << made.error().message;
  }
  store_large_artifacts(930);
  auto [accepted, refused] = testing::write_until_refused(2, 60, [&](int n) { return large_upload(n, 0); });
  ASSERT_TRUE(refused) << accepted;
  EXPECT_LE(accepted, 30);
  EXPECT_EQ(refused->code, pb::kInvalidArgument);
  EXPECT_NE(refused->message.find("The artifact listing of this workspace would take "), std::string::npos)
      << refused->message;
  pb::ListArtifactsObj m;
  m.set_workspace_id(W());
  auto r = client_->list_artifacts(with_token(m, admin_token_));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->message.artifacts_size(), 2 + 930 + accepted);
  EXPECT_LE(r->message.ByteSizeLong(), routes::kListingBudget);
}

// Writes between uploads that change the tables the artifact listing is made of without
// lengthening it (the endpoint's other settings, its name for one as long, an endpoint no artifact
// names deleted, a workspace file replaced) keep its size from one upload to the next: the uploads
// read no listing whole. A longer name of the endpoint the artifacts name lengthens every entry:
// each upload after it reads the listing again. Either way no accepted upload leaves the listing
// beyond its budget.
TEST_F(Artifacts, WritesThatLengthenNoArtifactListingKeepItsSizeBetweenUploads) {
  client_ = client_->with_receive_limit(routes::kListingReplyLimit);
  struct Case {
    std::string name;
    std::function<qel::Result<void, pb::CallStatus>(int n)> between;
    bool carried;
  };
  auto rename = [&](const std::string& name, const std::string& region) {
    pb::UpdateArtifactEndpointObj m;
    m.set_workspace_id(W());
    m.set_endpoint_id(local_);
    m.set_name(name);
    m.set_provider("local");
    m.set_region(region);
    m.set_bucket("b");
    m.set_public_base_url("https://cdn.example/");
    return outcome(client_->update_artifact_endpoint(with_token(m, admin_token_)));
  };
  std::string file_id;
  const Case cases[] = {
      {"another region", [&](int n) { return rename("Disk", "r" + std::to_string(n)); }, true},
      {"a name as long", [&](int n) { return rename(n % 2 ? "Dusk" : "Disk", "r"); }, true},
      {"an unused endpoint deleted",
       [&](int n) {
         pb::DeleteArtifactEndpointObj m;
         m.set_workspace_id(W());
         m.set_endpoint_id(create_endpoint(W(), "spare" + std::to_string(n), "local", false));
         return outcome(client_->delete_artifact_endpoint(with_token(m, admin_token_)));
       },
       true},
      {"a file replaced",
       [&](int n) {
         pb::InitWorkspaceFileReplacementObj m;
         m.set_workspace_id(W());
         m.set_file_id(file_id);
         m.set_filename("notes" + std::to_string(n) + ".txt");
         m.set_file_size(0);
         return outcome(client_->init_workspace_file_replacement(with_token(m, admin_token_)));
       },
       true},
      {"a longer name", [&](int n) { return rename("Disk" + std::string(16 * n, 'k'), "r"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& a : all<records::Artifact>("artifact")) ASSERT_TRUE(db_->remove(*a.id).ok());
    for (const auto& f : all<records::WorkspaceFile>("workspace_file")) ASSERT_TRUE(db_->remove(*f.id).ok());
    ASSERT_TRUE(rename("Disk", "r").ok());
    pb::InitWorkspaceFileUploadObj file;
    file.set_workspace_id(W());
    file.set_filename("notes.txt");
    file.set_file_size(0);
    auto made = client_->init_workspace_file_upload(with_token(file, admin_token_));
    ASSERT_TRUE(made.ok()) << made.error().message;
    file_id = all<records::WorkspaceFile>("workspace_file").at(0).id->key;
    store_large_artifacts(930);
    // The first upload after the records stored straight away reads the listing once.
    ASSERT_TRUE(large_upload(0, 0).ok());
    auto listing = [&] {
      pb::ListArtifactsObj m;
      m.set_workspace_id(W());
      auto r = client_->list_artifacts(with_token(m, admin_token_));
      EXPECT_TRUE(r.ok()) << r.error().message;
      return r.ok() ? r->message.ByteSizeLong() : 0;
    };
    uint64_t most_read = 0, least_read = UINT64_MAX;
    std::optional<pb::CallStatus> refused;
    int accepted = 0;
    for (int n = 1; n < 100 && !refused; ++n) {
      auto between = c.between(n);
      ASSERT_TRUE(between.ok()) << between.error().message;
      const uint64_t read = routes::kept_listings_read();
      auto r = large_upload(n, 0);
      if (!r.ok()) {
        refused = r.error();
        break;
      }
      ++accepted;
      most_read = std::max(most_read, routes::kept_listings_read() - read);
      least_read = std::min(least_read, routes::kept_listings_read() - read);
      // The other writes lengthen no listing: the last accepted upload leaves the longest.
      if (!c.carried) {
        ASSERT_LE(listing(), routes::kListingBudget) << "upload " << n;
      }
    }
    if (c.carried) {
      EXPECT_LE(listing(), routes::kListingBudget);
    }
    ASSERT_TRUE(refused) << accepted;
    EXPECT_GT(accepted, 0);
    EXPECT_EQ(refused->code, pb::kInvalidArgument);
    EXPECT_NE(refused->message.find("The artifact listing of this workspace would take "), std::string::npos)
        << refused->message;
    if (c.carried) {
      EXPECT_EQ(most_read, 0u);
    } else {
      EXPECT_GE(least_read, 1u);
    }
  }
}

// A workspace deleted between endpoint writes leaves every other workspace's endpoint listing as
// it was: the size kept for the listing filling up outlasts it, and the listing stays within its
// budget.
TEST_F(Artifacts, ADeletedWorkspaceLeavesTheOtherEndpointListingsKept) {
  client_ = client_->with_receive_limit(routes::kListingReplyLimit);
  auto create_big = [&](int n) { return create_big_endpoint(n); };
  fill_endpoint_listing(470);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(create_big(1).ok());  // reads the listing once
  uint64_t most_read = 0;
  int accepted = 0;
  std::optional<pb::CallStatus> refused;
  for (int n = 2; n < 100 && !refused; ++n) {
    pb::AddWorkspaceObj add;
    add.set_name("gone" + std::to_string(n));
    auto added = client_->add_workspace(with_token(add, admin_token_));
    ASSERT_TRUE(added.ok()) << added.error().message;
    const std::string gone = added->message.created_id();
    create_endpoint(gone, "theirs", "local", true);
    pb::DeleteWorkspaceObj del;
    del.set_workspace_id(gone);
    ASSERT_TRUE(client_->delete_workspace(with_token(del, admin_token_)).ok());
    const uint64_t read = routes::kept_listings_read();
    auto r = create_big(n);
    if (!r.ok()) {
      refused = r.error();
      break;
    }
    ++accepted;
    most_read = std::max(most_read, routes::kept_listings_read() - read);
  }
  ASSERT_TRUE(refused) << accepted;
  EXPECT_GT(accepted, 0);
  EXPECT_NE(refused->message.find("The endpoint listing of this workspace would take "), std::string::npos)
      << refused->message;
  EXPECT_EQ(most_read, 0u);
  pb::ListArtifactEndpointsObj list;
  list.set_workspace_id(W());
  auto listed = client_->list_artifact_endpoints(with_token(list, admin_token_));
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  EXPECT_LE(listed->message.ByteSizeLong(), routes::kListingBudget);
}

TEST_F(Artifacts, TheEndpointListingStaysWithinItsBudget) {
  client_ = client_->with_receive_limit(routes::kListingReplyLimit);
  auto create_big = [&](int n) { return create_big_endpoint(n); };
  fill_endpoint_listing(440);
  if (HasFatalFailure()) return;
  auto [accepted, refused] = testing::write_until_refused(1, 100, [&](int n) { return create_big(n); });
  ASSERT_TRUE(refused) << accepted;
  EXPECT_EQ(refused->code, pb::kInvalidArgument);
  EXPECT_NE(refused->message.find("The endpoint listing of this workspace would take "), std::string::npos)
      << refused->message;
  pb::ListArtifactEndpointsObj list;
  list.set_workspace_id(W());
  auto listed = client_->list_artifact_endpoints(with_token(list, admin_token_));
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  EXPECT_EQ(listed->message.endpoints_size(), 2 + 440 + accepted);  // with the fixture's own
  EXPECT_LE(listed->message.ByteSizeLong(), routes::kListingBudget);
}

}  // namespace
}  // namespace qel::dashboard_server
