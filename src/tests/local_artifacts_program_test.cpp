// Artifacts and storage endpoints through the real qel-tarvel-headless program against the real
// dashboard server started on a temporary folder, with the local artifact storage and its file
// server started as the program's start-up does: endpoints made, listed, changed, switched and
// deleted; a file uploaded from its path, listed, fetched back through its signed link and deleted.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/http/client.h"
#include "src/local_dashboard_server/services.h"
#include "src/tests/local_dashboard_program_fixture.h"

namespace qel::app {
namespace {

// Drives the headless program through artifact storage commands and checks both its JSON replies
// and what lies on disk or behind the signed link. The set-up first lets the base fixture start
// the dashboard server and connect the program, then starts the artifact storage under the same
// temporary root and keeps the file server's address. Each test signs up an account, creates
// workspaces, looks up their ids in the server's own listing and passes token and id to later
// calls. The steps build on each other: an endpoint must be active before an upload, and ids from
// earlier replies feed the later ones.
class LocalArtifactsProgram : public testing::LocalDashboardProgramFixture {
 protected:
  // The local artifact storage and its file server, started as the program's start-up does.
  void SetUp() override {
    LocalDashboardProgramFixture::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this check the
    // storage would be started on top of a half-built fixture.
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(root_ / "app-data");
    // This object is gone when SetUp returns, while the tests fetch through files_url_ later, so
    // they count on the file server outliving it.
    local_dashboard_server::LocalDashboardServices services;
    auto files = services.start_artifact_storage(root_ / "app-data" / "dashboard_artifacts");
    ASSERT_TRUE(files.ok()) << files.error().message;
    // The result wraps an optional address: the call can succeed and still give none. Both layers
    // are checked before the double dereference below.
    ASSERT_TRUE(files->has_value());
    files_url_ = **files;
  }

  // The id of the caller's workspace called `name`.
  std::string workspace_id(const std::string& token, const std::string& name) {
    // The reply is held in a named variable because the loop walks a list inside it, which a
    // temporary would not keep alive.
    const auto listing = resources(token);
    for (const auto& w : listing.workspaces()) {
      if (w.name() == name) return w.id();
    }
    // No match gives an empty id rather than a failure, so callers assert that it is not empty
    // before using it.
    return "";
  }

  std::string files_url_;
};

using Json = qel::testing::HeadlessProgram::Json;
// The complete reply of commands that report nothing but success. It is compared with ==, so an
// additional member in a reply fails the test too.
const Json kShortAnswer = {{"status", "ok"}};

TEST_F(LocalArtifactsProgram, EndpointsAndAnUploadedFileFromStartToDeletion) {
  const std::string ann = account("ann");
  ASSERT_EQ(call("create_workspace", {{"token", ann}, {"name", "Team"}}), kShortAnswer);
  const std::string w = workspace_id(ann, "Team");
  ASSERT_FALSE(w.empty());
  // Takes the base by value and overwrites or adds top-level keys, so shared arguments such as
  // `tw` and `local` stay unchanged between calls.
  auto with = [](Json base, const Json& more) {
    base.update(more);
    return base;
  };
  const Json tw = {{"token", ann}, {"workspaceId", w}};
  // Starting the local storage creates no endpoint by itself: a new workspace lists none.
  EXPECT_EQ(call("list_artifact_endpoints", tw), (Json{{"endpoints", Json::array()}, {"status", "ok"}}));

  // Two endpoints on the server's disk; the first one active.
  const Json local = {{"workspaceId", w},        {"provider", "local"}, {"name", "Disk"},
                      {"region", ""},            {"bucket", ""},        {"publicBaseUrl", ""},
                      {"pathStyle", false},      {"keyPrefix", "team"}, {"setActive", true}};
  Json made = call("create_artifact_endpoint", {{"token", ann}, {"payload", local}});
  // Stops here on a refusal, since reading a missing createdId as a string below would throw
  // instead of showing the reply.
  ASSERT_TRUE(made.contains("createdId")) << made;
  const std::string disk = made["createdId"].get<std::string>();
  EXPECT_EQ(made, (Json{{"createdId", disk}, {"status", "ok"}}));
  // Same payload with three keys replaced. The empty prefix sets this endpoint apart from the
  // first, whose object keys start with "team/", and setActive false leaves the first one active.
  made = call("create_artifact_endpoint",
              {{"token", ann}, {"payload", with(local, {{"name", "Spare"}, {"keyPrefix", ""}, {"setActive", false}})}});
  ASSERT_TRUE(made.contains("createdId")) << made;
  const std::string spare = made["createdId"].get<std::string>();

  // The update carries the full set of fields from `local`, setActive true included, plus the
  // endpoint's id and the two flags for stored credentials. Only the name really changes.
  EXPECT_EQ(call("update_artifact_endpoint",
                 {{"token", ann},
                  {"payload", with(local, {{"endpointId", disk},
                                           {"name", "Disk 2"},
                                           {"clearAccessKeyId", false},
                                           {"clearSecretAccessKey", false}})}}),
            kShortAnswer);
  // The endpoints as listed: which one is active, by name.
  auto listed = [&] {
    // Keyed by endpoint id, so comparisons do not depend on the order in which the server lists
    // the endpoints.
    std::map<std::string, std::pair<std::string, bool>> out;
    Json l = call("list_artifact_endpoints", tw);
    EXPECT_EQ(l.value("status", ""), "ok") << l;
    for (const auto& e : l.value("endpoints", Json::array())) {
      out[e["id"]] = {e["name"], e["isActive"]};
    }
    return out;
  };
  Json endpoints = call("list_artifact_endpoints", tw);
  ASSERT_EQ(endpoints["endpoints"].size(), 2u) << endpoints;
  for (const auto& e : endpoints["endpoints"]) {
    // The list order is not assumed, so the updated endpoint is picked out by its id.
    if (e["id"] != disk) continue;
    const Json expected = {{"id", disk},           {"workspaceId", w},      {"name", "Disk 2"},
                           {"endpoint", nullptr},  {"region", ""},          {"bucket", ""},
                           {"publicBaseUrl", ""},  {"pathStyle", false},    {"keyPrefix", "team"},
                           {"provider", "local"},  {"isActive", true},      {"hasAccessKeyId", false},
                           {"hasSecretAccessKey", false}};
    // Compares member by member, which names the differing key on failure and tolerates members
    // not listed in `expected`.
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(e[key], value) << key << " in " << e;
  }
  EXPECT_EQ(call("set_active_artifact_endpoint", with(tw, {{"endpointId", spare}})), kShortAnswer);
  // One call moves the active mark: the spare gains it and the first endpoint loses it without a
  // call of its own.
  EXPECT_EQ(listed(), (std::map<std::string, std::pair<std::string, bool>>{{disk, {"Disk 2", false}},
                                                                            {spare, {"Spare", true}}}));
  // Switched back so that the upload below goes through the endpoint with the "team" prefix, which
  // the object key and the artifact's endpoint id then prove.
  EXPECT_EQ(call("set_active_artifact_endpoint", with(tw, {{"endpointId", disk}})), kShortAnswer);

  // A file of two chunks, uploaded from its path into the active endpoint.
  std::string bytes(8 * 1024 * 1024 + 1001, '\0');
  // The low byte of i * 7 repeats every 256 bytes, and i >> 11 steps once per 2048 bytes, so
  // neighbouring stretches differ: byte 0 is 0, byte 2048 is 1.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 ^ (i >> 11));
  const auto path = root_ / "model file.gguf";
  // The temporary stream closes at the end of this statement, so the whole file is on disk before
  // the program, a separate process, opens it.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  Json uploaded = call("upload_file_from_path", {{"filePath", path.string()},
                                                 {"filename", "model file.gguf"},
                                                 {"workspaceId", w},
                                                 {"groupId", nullptr},
                                                 {"token", ann},
                                                 {"eventTag", "up-1"}});
  ASSERT_TRUE(uploaded.contains("artifact_id")) << uploaded;
  const std::string artifact = uploaded["artifact_id"].get<std::string>();
  const std::string key = uploaded.value("object_key", "");
  EXPECT_TRUE(key.starts_with("team/")) << uploaded;
  // The completing chunk's reply: the artifact's public address is the local one.
  EXPECT_EQ(uploaded, (Json{{"artifact_id", artifact},
                            {"bytes_received", bytes.size()},
                            {"download_url", "local://" + key},
                            {"file_path", ""},
                            {"is_complete", true},
                            {"object_key", key},
                            {"result", "ok"},
                            {"status", "ok"}}));

  Json artifacts = call("list_artifacts", tw);
  ASSERT_EQ(artifacts.value("status", ""), "ok") << artifacts;
  ASSERT_EQ(artifacts["artifacts"].size(), 1u) << artifacts;
  Json entry = artifacts["artifacts"][0];
  const Json expected = {{"id", artifact},
                         {"filename", "model file.gguf"},
                         {"workspaceId", w},
                         {"groupId", nullptr},
                         {"fileSize", bytes.size()},
                         {"uploadedSize", bytes.size()},
                         {"status", "complete"},
                         {"isComplete", true},
                         {"objectKey", key},
                         {"contentType", "application/octet-stream"},
                         {"artifactEndpointId", disk},
                         {"artifactEndpointName", "Disk 2"},
                         {"resourceType", nullptr},
                         {"metadata", Json::object()}};
  for (const auto& [k, value] : expected.items()) EXPECT_EQ(entry[k], value) << k << " in " << entry;
  EXPECT_FALSE(entry.value("userId", "").empty()) << entry;
  // The 14 members compared above, userId and one more that is not compared make 16, so a member
  // added to the listing shows up here.
  EXPECT_EQ(entry.size(), 16u) << entry;

  // The link leads to the local file server and gives the bytes back.
  Json link = call("create_artifact_download_link", {{"token", ann}, {"artifactId", artifact}});
  ASSERT_EQ(link.value("status", ""), "ok") << link;
  const std::string url = link.value("downloadUrl", "");
  EXPECT_TRUE(url.starts_with(files_url_ + "/")) << url;
  EXPECT_EQ(link["filename"], "model file.gguf");
  EXPECT_EQ(link["fileSize"], bytes.size());
  EXPECT_EQ(link["contentType"], "application/octet-stream");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // The link lives one hour. The 60 seconds of tolerance cover the time between the server's clock
  // reading and this one, and a missing value reads as 0 and fails.
  EXPECT_NEAR(link.value("expiresAtUnix", 0), now + 3600, 60) << link;
  http::Client http;
  // The request carries the address alone, with no token: the signed link is enough to fetch the
  // file.
  auto fetched = http.send({.url = url});
  ASSERT_TRUE(fetched.ok()) << fetched.error().detail;
  EXPECT_EQ(fetched->status, 200);
  // Compared inside EXPECT_TRUE, so a mismatch does not print two bodies of over 8 MiB.
  EXPECT_TRUE(fetched->body == bytes);

  // An endpoint stays while it is the active one or an artifact names it; the artifact goes, then
  // the endpoint it was stored through.
  auto refusal = [](const std::string& message) {
    return Json{{"rejected",
                 {{"message", "code: 'The system is not in a state required for the operation's execution', message: \"" +
                                  message + "\""},
                  {"status", "delete_artifact_endpoint_error"}}}};
  };
  // The endpoint is both active and referenced at this point; the refusal for being active is the
  // one answered.
  EXPECT_EQ(call("delete_artifact_endpoint", with(tw, {{"endpointId", disk}})),
            refusal("Cannot delete the active artifact storage endpoint"));
  EXPECT_EQ(call("set_active_artifact_endpoint", with(tw, {{"endpointId", spare}})), kShortAnswer);
  // No longer active, so the count of referring artifacts now blocks the deletion.
  EXPECT_EQ(call("delete_artifact_endpoint", with(tw, {{"endpointId", disk}})),
            refusal("Cannot delete artifact storage endpoint while 1 artifact(s) reference it"));
  EXPECT_EQ(call("delete_artifact", with(tw, {{"artifactId", artifact}})),
            (Json{{"message", "success"}, {"result", "ok"}, {"status", "ok"}}));
  EXPECT_EQ(call("list_artifacts", tw), (Json{{"artifacts", Json::array()}, {"status", "ok"}}));
  // The link has most of its hour left, so the 404 comes from the deleted file and not from
  // expiry.
  auto gone = http.send({.url = url});
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->status, 404);
  // The same call that was refused twice succeeds once neither condition holds.
  EXPECT_EQ(call("delete_artifact_endpoint", with(tw, {{"endpointId", disk}})), kShortAnswer);
  EXPECT_EQ(listed(), (std::map<std::string, std::pair<std::string, bool>>{{spare, {"Spare", true}}}));
}

// A deleted workspace takes its uploaded files (its workspace files' too) along, except one a
// model of another workspace still names; every kind of upload into it afterwards is told the
// workspace is gone.
TEST_F(LocalArtifactsProgram, ADeletedWorkspaceTakesItsFilesAlongButOneAnotherWorkspaceNames) {
  auto with = [](Json base, const Json& more) {
    base.update(more);
    return base;
  };
  const std::string ann = account("ann");
  ASSERT_EQ(call("create_workspace", {{"token", ann}, {"name", "Team"}}), kShortAnswer);
  ASSERT_EQ(call("create_workspace", {{"token", ann}, {"name", "Other"}}), kShortAnswer);
  const std::string w = workspace_id(ann, "Team"), other = workspace_id(ann, "Other");
  ASSERT_FALSE(w.empty() || other.empty());
  const Json local = {{"workspaceId", w},   {"provider", "local"}, {"name", "Disk"},       {"region", ""},
                      {"bucket", ""},       {"publicBaseUrl", ""}, {"pathStyle", false}, {"keyPrefix", "team"},
                      {"setActive", true}};
  ASSERT_TRUE(call("create_artifact_endpoint", {{"token", ann}, {"payload", local}}).contains("createdId"));
  // Must match the folder given to the storage in SetUp. Object keys are paths relative to it,
  // which lets the test look at stored files directly.
  const std::filesystem::path storage = root_ / "app-data" / "dashboard_artifacts";
  auto upload = [&](const std::string& name) {
    // Writes the source file first, so a later refusal concerns the workspace and not a missing
    // file.
    std::ofstream(root_ / name, std::ios::binary) << "bytes of " << name;
    return call("upload_file_from_path", {{"filePath", (root_ / name).string()},
                                          {"filename", name},
                                          {"workspaceId", w},
                                          {"groupId", nullptr},
                                          {"token", ann},
                                          {"eventTag", "up-" + std::to_string(name.size())}});
  };
  // Which model names the file: none, one of the workspace itself, one of another workspace.
  struct Case {
    std::string file;
    std::string model_workspace;  // empty: no model
    bool kept;
  };
  // Only the file named by a model of the other workspace is kept; a model of the deleted
  // workspace does not protect its file.
  const Case cases[] = {{"loose.bin", "", false}, {"own.gguf", w, false}, {"shared.gguf", other, true}};
  // Runs parallel to `cases`: stored[i] belongs to cases[i]. The workspace file is appended after
  // them, at index 3, and is reached through back().
  std::vector<std::filesystem::path> stored;
  for (const auto& c : cases) {
    Json uploaded = upload(c.file);
    ASSERT_TRUE(uploaded.contains("artifact_id")) << uploaded;
    stored.push_back(storage / uploaded["object_key"].get<std::string>());
    // Proves the path is right while the file exists; otherwise a wrong path would pass as a
    // deleted file below.
    ASSERT_TRUE(std::filesystem::exists(stored.back())) << stored.back();
    if (c.model_workspace.empty()) continue;
    // The model refers to the uploaded file by its artifact id, and this reference is what decides
    // whether the file survives.
    const Json entry = {{"dashboardArtifact",
                         {{"artifactId", uploaded["artifact_id"]}, {"outputFile", c.file}, {"autoDownload", false}}}};
    Json added = call("add_model", {{"token", ann},
                                    {"workspaceId", c.model_workspace},
                                    {"groupIds", Json::array()},
                                    {"downloadEntry", entry},
                                    {"name", c.file},
                                    {"modelType", {"chatLlm"}},
                                    {"extraConfig", Json::object()},
                                    {"location", "local"},
                                    {"safetyLevel", "high"}});
    ASSERT_TRUE(added.contains("modelId")) << added;
  }

  std::ofstream(root_ / "notes.txt") << "workspace file";
  // Holds the arguments shared by uploading and replacing a workspace file. Uploading adds a
  // parent and a visibility, replacing adds a file id.
  const Json file_args = {{"filePath", (root_ / "notes.txt").string()}, {"filename", "notes.txt"}, {"workspaceId", w},
                          {"token", ann}, {"eventTag", "notes"}};
  const Json file_upload = with(file_args, {{"parentId", nullptr}, {"visibility", nullptr}});
  Json filed = call("upload_workspace_file_from_path", file_upload);
  ASSERT_TRUE(filed.contains("objectKey")) << filed;
  stored.push_back(storage / filed["objectKey"].get<std::string>());  // a file of the workspace itself
  ASSERT_TRUE(std::filesystem::exists(stored.back()));

  EXPECT_EQ(call("delete_workspace", {{"token", ann}, {"workspaceId", w}}), testing::kFullAnswer);
  // Bounded by `cases`, not by `stored`, which has one entry more.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(std::filesystem::exists(stored[i]), cases[i].kept) << cases[i].file;
  }
  EXPECT_FALSE(std::filesystem::exists(stored.back())) << "notes.txt";
  // Every way of uploading into it now.
  auto gone = [](const std::string& message, const std::string& status) {
    return Json{{"rejected",
                 {{"message", "code: 'Some requested entity was not found', message: \"" + message + "\""},
                  {"status", status}}}};
  };
  // This refusal quotes the workspace's id, while the two for workspace files below use a fixed
  // text, and each command reports its own status.
  EXPECT_EQ(upload("late.bin"), gone("Workspace id " + w + " not found", "init_upload_error"));
  EXPECT_EQ(call("upload_workspace_file_from_path", file_upload),
            gone("Workspace does not exist", "init_workspace_file_upload_error"));
  // No file has the id "x", yet the reply is about the workspace, so the workspace is checked
  // before the file id matters.
  EXPECT_EQ(call("replace_workspace_file_from_path", with(file_args, {{"fileId", "x"}})),
            gone("Workspace does not exist", "init_workspace_file_replacement_error"));
}

}  // namespace
}  // namespace qel::app
