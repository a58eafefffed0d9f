// Workspace file uploads, replacements and download links through loopback grpc++ clients, on a
// real database folder with local storage in the test's folder.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "qel_dashboard_server/artifacts/local_storage.h"
#include "qel_dashboard_server/objects/artifact.h"
#include "qel_dashboard_server/objects/sandbox_grant.h"
#include "qel_dashboard_server/objects/workspace_file.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/tests/server_fixture.h"

namespace qel::dashboard_server {
namespace {
namespace pb = qel_dashboard;
namespace fs = std::filesystem;
using docdb::RecordId;
using records::FilesystemSandboxAccess;
using records::FilesystemSandboxSubjectType;
using testing::expect_status;
using testing::slurp;

// Workspace W with a local endpoint: admin; writer (read_write on /docs); reader (read on /docs).
// Workspace Other of admin, with its own file.
class FileTransfers : public testing::ServerFixture {
 protected:
  // An ASSERT that fails in a called function only leaves that function, so each step is followed
  // by a check that stops the setup before it builds on a broken fixture.
  void SetUp() override {
    ServerFixture::SetUp();
    if (HasFatalFailure()) return;
    testing::use_local_storage(root_ / "artifacts", std::vector<uint8_t>(32, 4));
    if (HasFatalFailure()) return;
    std::tie(admin_token_, admin_) = account("admin", "admin@x.org");
    std::tie(writer_token_, writer_) = account("writer", "writer@x.org");
    std::tie(reader_token_, reader_) = account("reader", "reader@x.org");
    // Only admin_ is in the last list, so what writer_ and reader_ may do with files rests on
    // their grants below.
    w_ = workspace("W", {admin_, writer_, reader_}, {admin_});
    other_ = workspace("Other", {admin_}, {admin_});
    // Grants name a path, not a folder record, so they can be stored before /docs exists.
    grant(writer_, "/docs", FilesystemSandboxAccess::ReadWrite);
    grant(reader_, "/docs", FilesystemSandboxAccess::Read);
    // Both workspaces need an active endpoint, since one test uploads into the second workspace
    // too.
    for (const auto& ws : {W(), other_.workspace.key}) {
      pb::CreateArtifactEndpointObj m;
      m.set_workspace_id(ws);
      m.set_name("Disk");
      m.set_provider("local");
      m.set_region("r");
      m.set_bucket("b");
      m.set_set_active(true);
      ASSERT_TRUE(client_->create_artifact_endpoint(with_token(m, admin_token_)).ok());
    }
    pb::CreateWorkspaceFolderObj f;
    f.set_workspace_id(W());
    f.set_name("docs");
    auto made = client_->create_workspace_folder(with_token(f, admin_token_));
    ASSERT_TRUE(made.ok());
    docs_ = made->message.created_id();
  }
  const std::string& W() const { return w_.workspace.key; }
  // Writes the record straight into the database, so the setup does not depend on the calls that
  // manage grants.
  void grant(const RecordId& user, const std::string& prefix, FilesystemSandboxAccess access) {
    records::FilesystemSandboxGrant g{.workspace_id = w_.workspace,
                                      .subject_type = FilesystemSandboxSubjectType::User,
                                      .subject_id = user.key,
                                      .path_prefix = prefix,
                                      .access = access,
                                      .created_by_user_id = admin_};
    create("workspace_filesystem_sandbox_grant", records::encode(g));
  }
  // Opens an upload without sending content. An empty workspace means W, and an empty parent
  // leaves the field unset, which puts the file at the top level: "w.txt" becomes /w.txt.
  qel::Result<pb::InitUploadReply, pb::CallStatus> start_upload(const std::string& token, const std::string& name,
                                                               uint64_t size, const std::string& workspace = "",
                                                               const std::string& parent = "") {
    pb::InitWorkspaceFileUploadObj m;
    m.set_workspace_id(workspace.empty() ? W() : workspace);
    m.set_filename(name);
    m.set_file_size(size);
    m.set_content_type("text/plain");
    if (!parent.empty()) m.set_parent_id(parent);
    auto r = client_->init_workspace_file_upload(with_token(m, token));
    if (!r.ok()) return qel::Err(r.error());
    return r->message;
  }
  // Each request carries a forged value under a metadata key that the server uses itself. The
  // upload test then checks that the artifact holds the real file id there, so a client cannot
  // redirect a replacement this way.
  qel::Result<pb::InitUploadReply, pb::CallStatus> start_replacement(const std::string& token,
                                                                    const std::string& file_id, uint64_t size) {
    pb::InitWorkspaceFileReplacementObj m;
    m.set_workspace_id(W());
    m.set_file_id(file_id);
    m.set_filename("new.txt");
    m.set_file_size(size);
    m.set_content_type("text/markdown");
    (*m.mutable_metadata())["replacement_workspace_file_id"] = "forged";
    auto r = client_->init_workspace_file_replacement(with_token(m, token));
    if (!r.ok()) return qel::Err(r.error());
    return r->message;
  }
  qel::Result<void, pb::CallStatus> send(const std::string& token, const std::string& upload_id, const std::string& data) {
    // An empty file has nothing to send: it is already complete when the upload or replacement
    // call returns, so this counts as success without a call.
    if (data.empty()) return {};
    return outcome(send_chunks(token, upload_id, data, 3));
  }
  // The single entry at `path`.
  records::WorkspaceFile entry(const std::string& path) {
    // Searches the entries of all workspaces, so files compared across workspaces need different
    // paths, as /w.txt and /o.txt have.
    for (auto& f : all<records::WorkspaceFile>("workspace_file")) {
      if (f.path == path) return f;
    }
    ADD_FAILURE() << "no entry at " << path;
    return {};
  }
  qel::Result<pb::CreateArtifactDownloadLinkReply, pb::CallStatus> link_by_id(const std::string& token,
                                                                             const std::string& file_id) {
    pb::CreateWorkspaceFileDownloadLinkObj m;
    m.set_workspace_id(W());
    m.set_file_id(file_id);
    auto r = client_->create_workspace_file_download_link(with_token(m, token));
    if (!r.ok()) return qel::Err(r.error());
    return r->message;
  }
  // Reads the object from disk through the artifact's object_key, bypassing the server. The
  // artifact record must still exist.
  std::string stored(const RecordId& artifact) {
    return slurp(root_ / "artifacts" / get<records::Artifact>(artifact)->object_key);
  }

  std::string admin_token_, writer_token_, reader_token_, docs_;
  RecordId admin_, writer_, reader_;
  Seeded w_, other_;
};

TEST_F(FileTransfers, UploadLinkReplaceAndWhoMay) {
  // The reader's grant on /docs covers reading only, so the upload is refused before any record is
  // made for it.
  expect_status(start_upload(reader_token_, "a.txt", 5, "", docs_).error(), pb::kPermissionDenied,
                "Cannot upload to this path");
  // The blanks around the name are deliberate: the entry's path uses the trimmed name,
  // /docs/a.txt, while the download link further down still offers the name exactly as it was
  // sent.
  auto opened = start_upload(writer_token_, "  a.txt ", 5, "", docs_);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ(opened->status(), "upload initialized");
  // The entry exists from the start of the upload, with the declared size and an artifact, before
  // any byte has arrived.
  const auto pending = entry("/docs/a.txt");
  EXPECT_EQ(pending.file_size, 5u);
  EXPECT_EQ(get<records::Artifact>(*pending.artifact_id)->resource_type, "workspace_file");
  const std::string file_id = pending.id->key;
  // The reader may read this path, so the refusal comes from the missing content and not from
  // access.
  expect_status(link_by_id(reader_token_, file_id).error(), pb::kFailedPrecondition, "File upload is not complete");
  ASSERT_TRUE(send(writer_token_, opened->upload_id(), "hello").ok());

  auto got = link_by_id(reader_token_, file_id);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->filename(), "  a.txt ");
  EXPECT_EQ(got->file_size(), 5u);
  EXPECT_EQ(got->content_type(), "text/plain");
  // The link lives 3600 seconds, counted on the fixture's clock, so the exact value can be
  // compared.
  EXPECT_EQ(got->expires_at_unix(), clock_.unix_seconds() + 3600);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(got->download_url().rfind("http://127.0.0.1:9/", 0), 0u);
  EXPECT_EQ(stored(*pending.artifact_id), "hello");
  // By path (which wins over an id beside it) on behalf of nobody, and the folder itself.
  pb::CreateFileDownloadLinkObj by_path;
  by_path.set_workspace_id(W());
  by_path.set_path("/docs/a.txt");
  // An id that belongs to no file: the call would fail if it were used in place of the path.
  by_path.set_file_id("nothing");
  auto path_link = client_->create_file_download_link(with_token(by_path, reader_token_));
  ASSERT_TRUE(path_link.ok()) << path_link.error().message;
  EXPECT_EQ(path_link->message.filename(), "  a.txt ");
  expect_status(link_by_id(reader_token_, docs_).error(), pb::kFailedPrecondition,
                "Folder does not have downloadable content");
  // With both fields cleared the request names no file at all, which is an invalid argument and
  // not a missing file.
  by_path.clear_path();
  by_path.clear_file_id();
  expect_status(client_->create_file_download_link(with_token(by_path, reader_token_)).error(), pb::kInvalidArgument,
                "file_id or path is required");

  // Replacement: refused for a reader and for a folder; the writer's reaches the file at completion.
  expect_status(start_replacement(reader_token_, file_id, 3).error(), pb::kPermissionDenied,
                "Cannot replace this workspace file");
  // Sent by the admin, so that access cannot be the reason and the refusal is about the folder.
  expect_status(start_replacement(admin_token_, docs_, 3).error(), pb::kFailedPrecondition,
                "Only files can be replaced");
  auto replacing = start_replacement(writer_token_, file_id, 7);
  ASSERT_TRUE(replacing.ok()) << replacing.error().message;
  EXPECT_EQ(replacing->status(), "replacement upload initialized");
  const RecordId replacement{"artifact", replacing->artifact_id()};
  // The server's own value has replaced the "forged" one sent by the client. The old artifact's
  // key is recorded beside it when the replacement starts.
  EXPECT_EQ(get<records::Artifact>(replacement)->metadata.at("replacement_workspace_file_id"), file_id);
  EXPECT_EQ(get<records::Artifact>(replacement)->metadata.at("replacement_old_artifact_id"), pending.artifact_id->key);
  // Starting a replacement leaves the entry on its old content, so readers are served the old file
  // until the new one is complete.
  EXPECT_EQ(entry("/docs/a.txt").artifact_id, pending.artifact_id);
  // Taken now because completion deletes the old artifact record, and with it the only source of
  // its object_key.
  const fs::path old_object = root_ / "artifacts" / get<records::Artifact>(*pending.artifact_id)->object_key;
  // Moves the clock between start and completion, so the timestamp checked below can only come
  // from the completion.
  clock_.set(clock_.unix_seconds() + 50);
  ASSERT_TRUE(send(writer_token_, replacing->upload_id(), "goodbye").ok());
  // Content, size and type change, while the path stays: the replacement's filename "new.txt" does
  // not rename the entry.
  const auto replaced = entry("/docs/a.txt");
  EXPECT_EQ(replaced.artifact_id, replacement);
  EXPECT_EQ(replaced.file_size, 7u);
  EXPECT_EQ(replaced.content_type, "text/markdown");
  EXPECT_EQ(replaced.timestamp_updated, clock_.unix_seconds());
  EXPECT_FALSE(get<records::Artifact>(*pending.artifact_id).has_value());
  EXPECT_FALSE(fs::exists(old_object));
  EXPECT_EQ(stored(replacement), "goodbye");

  // Deleting the file removes its artifact and object.
  pb::DeleteWorkspaceFileObj del;
  del.set_workspace_id(W());
  del.set_file_id(file_id);
  // Read before the deletion for the same reason as above: afterwards there is no record left to
  // give the path.
  const fs::path object = root_ / "artifacts" / get<records::Artifact>(replacement)->object_key;
  ASSERT_TRUE(client_->delete_workspace_file(with_token(del, writer_token_)).ok());
  EXPECT_FALSE(get<records::Artifact>(replacement).has_value());
  EXPECT_FALSE(fs::exists(object));
}

// Listings keep decoded trees between calls (workspace_files_common.h): an upload's entry, its
// completion and a replacement each show in the next listing exactly as stored.
TEST_F(FileTransfers, ListingsShowUploadsAndReplacementsAtOnce) {
  // Flattens a listing to path:size:artifact:type for each file, in the order of the reply. A
  // folder has no artifact or type, hence "/docs:0:: ".
  auto listing = [&]() {
    pb::ListWorkspaceFilesObj m;
    m.set_workspace_id(W());
    auto r = client_->list_workspace_files(with_token(m, admin_token_));
    EXPECT_TRUE(r.ok());
    std::string out;
    if (!r.ok()) return out;
    for (const auto& f : r->message.files()) {
      out += f.path() + ":" + std::to_string(f.file_size()) + ":" + f.artifact_id() + ":" + f.content_type() + " ";
    }
    return out;
  };
  // Gives the same text from the database record, so a listing served from an outdated tree shows
  // up as a difference.
  auto as_stored = [&](const std::string& path) {
    const auto f = entry(path);
    return path + ":" + std::to_string(f.file_size) + ":" + (f.artifact_id ? f.artifact_id->key : "") + ":" +
           f.content_type.value_or("") + " ";
  };
  // This first listing also matters for the rest: it lets the server keep a tree that the upload
  // must then bring up to date.
  EXPECT_EQ(listing(), "/docs:0:: ");
  auto opened = start_upload(writer_token_, "a.txt", 5, "", docs_);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ(listing(), "/docs:0:: " + as_stored("/docs/a.txt"));
  ASSERT_TRUE(send(writer_token_, opened->upload_id(), "hello").ok());
  EXPECT_EQ(listing(), "/docs:0:: " + as_stored("/docs/a.txt"));
  const std::string file_id = entry("/docs/a.txt").id->key;
  auto replacing = start_replacement(writer_token_, file_id, 7);
  ASSERT_TRUE(replacing.ok()) << replacing.error().message;
  ASSERT_TRUE(send(writer_token_, replacing->upload_id(), "goodbye").ok());
  const std::string replaced = as_stored("/docs/a.txt");
  // Comparing listing and record alone would also pass if the replacement had changed neither, so
  // the new size, artifact and type are checked here first.
  EXPECT_NE(replaced.find(":7:" + replacing->artifact_id() + ":text/markdown"), std::string::npos) << replaced;
  EXPECT_EQ(listing(), "/docs:0:: " + replaced);
}

// With a declared size of 0 there are no chunks whose arrival could complete the file, so the
// opening call must do it, including storing an empty object.
TEST_F(FileTransfers, EmptyFilesCompleteAtOnce) {
  auto opened = start_upload(writer_token_, "empty.txt", 0, "", docs_);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  const auto file = entry("/docs/empty.txt");
  EXPECT_TRUE(get<records::Artifact>(*file.artifact_id)->is_complete);
  ASSERT_TRUE(link_by_id(writer_token_, file.id->key).ok());
  EXPECT_EQ(stored(*file.artifact_id), "");

  // Start and completion fall into one call here, so the entry already points to the new artifact
  // and the old record is gone when it returns.
  auto replaced = start_replacement(writer_token_, file.id->key, 0);
  ASSERT_TRUE(replaced.ok()) << replaced.error().message;
  EXPECT_EQ(entry("/docs/empty.txt").artifact_id, (RecordId{"artifact", replaced->artifact_id()}));
  EXPECT_FALSE(get<records::Artifact>(*file.artifact_id).has_value());
}

TEST_F(FileTransfers, ReplacementsReachOnlyTheirWorkspaceAndKeepSharedContent) {
  // The admin uploads to both workspaces, so the refusal further down is about the workspace
  // border and not about missing rights.
  auto in_w = start_upload(admin_token_, "w.txt", 2);
  auto in_other = start_upload(admin_token_, "o.txt", 2, other_.workspace.key);
  ASSERT_TRUE(in_w.ok() && in_other.ok());
  ASSERT_TRUE(send(admin_token_, in_w->upload_id(), "ww").ok());
  ASSERT_TRUE(send(admin_token_, in_other->upload_id(), "oo").ok());
  const auto w_file = entry("/w.txt"), other_file = entry("/o.txt");

  // A replacement artifact whose metadata was turned to another workspace's file.
  auto aimed = start_replacement(admin_token_, w_file.id->key, 3);
  ASSERT_TRUE(aimed.ok());
  auto artifact = *get<records::Artifact>({"artifact", aimed->artifact_id()});
  // Changed in the database after the start, since a value sent by the client would be
  // overwritten. This reaches the check that completion makes on its own.
  artifact.metadata["replacement_workspace_file_id"] = other_file.id->key;
  ASSERT_TRUE(db_->update(*artifact.id, records::encode(artifact)).ok());
  // The last chunk triggers the completion, so its refusal comes back from the sending call and
  // not from the start.
  auto sent = send(admin_token_, aimed->upload_id(), "xyz");
  ASSERT_FALSE(sent.ok());
  expect_status(sent.error(), pb::kFailedPrecondition, "Replacement workspace file belongs to another workspace");
  // Neither the file aimed at nor the one originally meant may have changed.
  EXPECT_EQ(entry("/o.txt").artifact_id, other_file.artifact_id);
  EXPECT_EQ(entry("/w.txt").artifact_id, w_file.artifact_id);

  // A second entry holding the same content keeps the old artifact and its object alive.
  records::WorkspaceFile copy = w_file;
  // Without an id, create() adds a second record. It still carries the artifact id of w_file, so
  // two entries now share one content.
  copy.id.reset();
  copy.path = "/copy.txt";
  copy.name = "copy.txt";
  create("workspace_file", records::encode(copy));
  auto again = start_replacement(admin_token_, w_file.id->key, 1);
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(send(admin_token_, again->upload_id(), "n").ok());
  EXPECT_EQ(entry("/w.txt").artifact_id, (RecordId{"artifact", again->artifact_id()}));
  // /w.txt has moved on, but /copy.txt still refers to the old artifact, so neither the record nor
  // the object may be deleted with the replacement.
  ASSERT_TRUE(get<records::Artifact>(*w_file.artifact_id).has_value());
  EXPECT_EQ(stored(*w_file.artifact_id), "ww");
}

// The check for an existing path and the creation of the entry must act as one step. If they came
// apart, two of the six threads could both find the path free.
TEST_F(FileTransfers, TwoUploadsOfOnePathOneWins) {
  std::vector<std::thread> threads;
  std::atomic<int> won{0}, taken{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      auto r = start_upload(writer_token_, "same.txt", 4, "", docs_);
      if (r.ok()) {
        ++won;
      } else if (r.error().code == pb::kAlreadyExists) {
        // Any other error is counted nowhere, so the totals of 1 and 5 also prove that no thread
        // failed for a different reason.
        ++taken;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(taken.load(), 5);
  int entries = 0;
  // Adds the comparison as 0 or 1, which counts the entries at this path.
  for (const auto& f : all<records::WorkspaceFile>("workspace_file")) entries += f.path == "/docs/same.txt";
  EXPECT_EQ(entries, 1);
}


// Replacements of one file completing side by side while it is renamed: each completion takes the
// file as it then is, so the content it replaced goes with its stored object (none is left behind
// by a completion that still saw an older content), and no rename is undone.
TEST_F(FileTransfers, ReplacementsCompletingTogetherLeaveOnlyTheLastContent) {
  auto opened = start_upload(writer_token_, "f0.txt", 2, "", docs_);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  ASSERT_TRUE(send(writer_token_, opened->upload_id(), "ab").ok());
  const std::string file_id = entry("/docs/f0.txt").id->key;

  std::atomic<bool> replacing{true};
  std::atomic<int> failures{0};
  // A plain string is enough: only the renamer writes it while the threads run, and the main
  // thread reads it after joining the renamer.
  std::string last_name = "f0.txt";
  std::thread renamer([&] {
    // Every round uses a new number, so a rename cannot collide with an earlier name and each
    // failure counts as a real one.
    for (int i = 1; replacing.load(); ++i) {
      pb::RenameWorkspaceFileObj m;
      m.set_workspace_id(W());
      m.set_file_id(file_id);
      m.set_new_name("f" + std::to_string(i) + ".txt");
      if (client_->rename_workspace_file(with_token(m, writer_token_)).ok()) last_name = m.new_name();
      else ++failures;
    }
  });
  std::vector<std::thread> replacers;
  // Four threads with 25 replacements each make 100. The size of 0 makes every call start and
  // complete at once, which puts the completions as close together as possible.
  for (int t = 0; t < 4; ++t) {
    replacers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        if (!start_replacement(writer_token_, file_id, 0).ok()) ++failures;
      }
    });
  }
  for (auto& t : replacers) t.join();
  // The order matters: the renamer loops until the flag falls, so joining it before this line
  // would wait forever, and lowering the flag earlier would end the renames while replacements
  // still run.
  replacing = false;
  renamer.join();
  EXPECT_EQ(failures.load(), 0);

  const auto file = *get<records::WorkspaceFile>({"workspace_file", file_id});
  EXPECT_EQ(file.name, last_name);
  EXPECT_EQ(file.path, "/docs/" + last_name);
  const auto artifacts = all<records::Artifact>("artifact");
  // One artifact came from the upload and 100 from the replacements; each completion must have
  // removed the one it replaced, which leaves a single record.
  ASSERT_EQ(artifacts.size(), 1u);
  EXPECT_EQ(artifacts[0].id, file.artifact_id);
  size_t objects = 0;
  for (const auto& e : fs::recursive_directory_iterator(root_ / "artifacts")) {
    // Files below .uploads belong to uploads in progress and are not stored objects, so they are
    // left out of the count.
    if (e.is_regular_file() && e.path().string().find("/.uploads/") == std::string::npos) ++objects;
  }
  EXPECT_EQ(objects, 1u);
}


// A folder deleted while a file is uploaded into it: one of the two fails cleanly each round, no
// entry is left under a missing folder, and an empty file refused that way leaves no stored object.
TEST_F(FileTransfers, DeletingAFolderWhileUploadingIntoItLeavesNoOrphan) {
  int uploaded = 0, deleted = 0;
  // Every round has its own folder, so the outcome of one race does not affect the next.
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    pb::CreateWorkspaceFolderObj f;
    f.set_workspace_id(W());
    f.set_name("p" + std::to_string(round));
    auto made = client_->create_workspace_folder(with_token(f, admin_token_));
    ASSERT_TRUE(made.ok()) << made.error().message;
    const std::string parent = made->message.created_id();
    pb::DeleteWorkspaceFileObj remove;
    remove.set_workspace_id(W());
    remove.set_file_id(parent);
    // Filled by the uploader thread and read only after the join; the optional lets the variable
    // exist before there is a result.
    std::optional<qel::Result<pb::InitUploadReply, pb::CallStatus>> upload;
    std::optional<qel::Result<void, pb::CallStatus>> removed;
    // Even rounds upload an empty file, which is complete and stored at once. Odd rounds declare
    // one byte that is never sent, so a kept upload stays pending and has no object.
    std::thread uploader([&] { upload = start_upload(admin_token_, "f.txt", round % 2, "", parent); });
    removed = outcome(client_->delete_workspace_file(with_token(remove, admin_token_)));
    uploader.join();
    // Both succeeding would leave a file without its folder, and both failing would mean that the
    // two calls blocked each other.
    ASSERT_NE(upload->ok(), removed->ok());
    if (upload->ok()) {
      ++uploaded;
      // The error of the loser tells who came first: a folder that already holds the upload is not
      // empty, and an upload after the deletion finds no parent.
      expect_status(removed->error(), pb::kFailedPrecondition, "Folder must be empty before deletion");
    } else {
      ++deleted;
      expect_status(upload->error(), pb::kNotFound, "Workspace file does not exist");
    }
  }
  const auto files = all<records::WorkspaceFile>("workspace_file");
  std::set<std::string> folders;
  for (const auto& f : files) {
    // Collects the surviving folders first, so that the loop below can look up every parent
    // whatever the order of the entries.
    if (f.kind == "folder") folders.insert(f.id->key);
  }
  size_t complete = 0;
  for (const auto& f : files) {
    if (f.parent_id) {
      EXPECT_TRUE(folders.contains(f.parent_id->key)) << f.path << " lost its parent";
    }
    if (f.artifact_id && get<records::Artifact>(*f.artifact_id)->is_complete) ++complete;
  }
  // Each upload that won keeps exactly one artifact, and those refused leave none behind, not even
  // the ones that had already stored an empty object.
  EXPECT_EQ(all<records::Artifact>("artifact").size(), static_cast<size_t>(uploaded));
  // The stored objects are those of the complete (empty) uploads that were kept.
  size_t objects = 0;
  for (const auto& e : fs::recursive_directory_iterator(root_ / "artifacts")) {
    if (e.is_regular_file() && e.path().string().find("/.uploads/") == std::string::npos) ++objects;
  }
  EXPECT_EQ(objects, complete);
  // The split depends on timing and is not checked; the output shows whether both orders really
  // occurred.
  std::cout << "upload first " << uploaded << ", deletion first " << deleted << " of 150 rounds\n";
}

// Uploads and replacements with long content types once the workspace's file listing is close to
// its budget: the upload that would pass it is refused and leaves no record and no stored object;
// replacements that each fit alone are checked again when they complete, so only as many of them
// take effect as fit, and the others leave their files as they were.
TEST_F(FileTransfers, UploadsAndReplacementsAreRefusedOnceTheFileListingIsFull) {
  // The listings here grow to tens of megabytes, beyond what a gRPC client accepts by default, so
  // they are read through a client with a raised limit.
  auto reader = [&] { return another_client().with_receive_limit(routes::kListingReplyLimit); };
  // Returns the encoded size of the whole reply, which is what the budget is compared with below,
  // or 0 if the call failed.
  auto listing = [&](const std::string& token) -> size_t {
    pb::ListWorkspaceFilesObj m;
    m.set_workspace_id(W());
    auto r = reader().list_workspace_files(with_token(m, token));
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? r->message.ByteSizeLong() : 0;
  };
  // Counts every regular file below the storage root, including those of uploads in progress,
  // since here only a before and after comparison matters.
  auto objects = [&] {
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(root_ / "artifacts")) n += e.is_regular_file() ? 1 : 0;
    return n;
  };
  // The size in the middle of the message depends on the stored entries, so only its beginning and
  // end are compared. 62914560 is 60 * 1024 * 1024.
  auto expect_over_budget = [](const pb::CallStatus& s) {
    EXPECT_EQ(s.code, pb::kInvalidArgument) << s.message;
    EXPECT_TRUE(s.message.starts_with("The file listing of this workspace would take ")) << s.message;
    EXPECT_TRUE(s.message.ends_with(" bytes, more than the listing budget of 62914560 bytes")) << s.message;
  };
  // The content type is part of each listed entry, so its length controls how much one upload adds
  // to the listing.
  auto upload = [&](const std::string& name, uint64_t size, const std::string& content_type) {
    pb::InitWorkspaceFileUploadObj m;
    m.set_workspace_id(W());
    m.set_parent_id(docs_);
    m.set_filename(name);
    m.set_file_size(size);
    m.set_content_type(content_type);
    return client_->init_workspace_file_upload(with_token(m, writer_token_));
  };
  auto replace = [&](const std::string& file_id, uint64_t size, const std::string& content_type) {
    pb::InitWorkspaceFileReplacementObj m;
    m.set_workspace_id(W());
    m.set_file_id(file_id);
    m.set_filename("new.txt");
    m.set_file_size(size);
    m.set_content_type(content_type);
    return client_->init_workspace_file_replacement(with_token(m, writer_token_));
  };
  // Three small files to replace later, then the listing filled straight in the store.
  std::vector<std::string> small;
  // These must be uploaded and completed while there is still plenty of room, as the fill below
  // leaves little.
  for (int n = 0; n < 3; ++n) {
    const std::string name = "small-" + std::to_string(n);
    auto opened = upload(name, 3, "text/plain");
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    ASSERT_TRUE(send(writer_token_, opened->message.upload_id(), "abc").ok());
    small.push_back(entry("/docs/" + name).id->key);
  }
  grant(reader_, "/fill", FilesystemSandboxAccess::Read);
  // Fills up to 1 MiB below the budget. The size is measured as the admin, who sees every entry.
  testing::fill_file_listing(*db_, w_.workspace, admin_, routes::kListingBudget - 1024 * 1024,
                             [&] { return listing(admin_token_); });

  // Empty files, stored at once: each upload adds a content type of 60,000 bytes.
  const std::string long_type(60000, 't');
  // 1 MiB holds about 17 entries of a little over 60,000 bytes (1,048,576 / 60,000 = 17.5). So 40
  // attempts are enough to meet a refusal, and the 10 expected below leaves a margin.
  auto [accepted, refused] = testing::write_until_refused(0, 40, [&](int n) {
    return upload("u-" + std::to_string(n), 0, long_type);
  });
  ASSERT_TRUE(refused) << accepted;
  EXPECT_GE(accepted, 10);
  expect_over_budget(*refused);
  const size_t full = listing(admin_token_);
  EXPECT_LE(full, routes::kListingBudget);
  // The refused entry needed somewhat more than 60,000 bytes, so less than 64 KiB can be left.
  // This shows that uploads are not refused long before the budget is reached.
  EXPECT_GT(full + 64 * 1024, routes::kListingBudget);
  // Counted after the first refusal, so the second one can be checked to change neither records,
  // objects nor the listing.
  const size_t artifacts = all<records::Artifact>("artifact").size(), stored_objects = objects();
  auto again = upload("again", 0, long_type);
  ASSERT_FALSE(again.ok());
  expect_over_budget(again.error());
  EXPECT_EQ(all<records::Artifact>("artifact").size(), artifacts);
  EXPECT_EQ(objects(), stored_objects);
  EXPECT_EQ(listing(admin_token_), full);

  // A replacement that alone would pass the budget is refused when it starts and leaves no
  // record; an empty one, whose content is stored at once, leaves no object either.
  for (uint64_t size : {3u, 0u}) {
    const size_t before = objects();
    // The file now has the type "text/plain" of 10 bytes, so the replacement would add 60,000 - 10
    // = 59,990 bytes to the listing.
    auto r = replace(small[0], size, long_type);
    ASSERT_FALSE(r.ok()) << size;
    expect_over_budget(r.error());
    EXPECT_EQ(all<records::Artifact>("artifact").size(), artifacts);
    if (size == 0) {
      EXPECT_EQ(objects(), before);
    }
  }

  // Room for one of these replacements, not for two: all three start, the first to complete
  // takes effect, the others are refused when they complete.
  pb::DeleteWorkspaceFileObj del;
  del.set_workspace_id(W());
  del.set_file_id(entry("/docs/u-0").id->key);
  // Removing one of the large entries gives back more than 60,000 bytes, the room that the three
  // replacements now compete for.
  ASSERT_TRUE(client_->delete_workspace_file(with_token(del, writer_token_)).ok());
  const size_t room = routes::kListingBudget - listing(admin_token_);
  ASSERT_GT(room, 60000u);
  // Just over half of the room, so one fits and two do not. With a room of 70,000 the type has
  // 36,000 bytes: one adds 35,990 after dropping "text/plain", two would add 71,980.
  const std::string type(room / 2 + 1000, 'r');
  ASSERT_LE(type.size(), 64u * 1024);
  std::vector<std::string> uploads;
  // Each start is checked against the listing as it stands, and a pending replacement has not
  // changed its entry yet, so all three are accepted.
  for (const auto& id : small) {
    auto r = replace(id, 3, type);
    ASSERT_TRUE(r.ok()) << r.error().message;
    uploads.push_back(r->message.upload_id());
  }
  // The completion puts the long type into the entry, and what is left of the room is then smaller
  // than the next replacement needs.
  ASSERT_TRUE(send(writer_token_, uploads[0], "xyz").ok());
  EXPECT_EQ(entry("/docs/small-0").content_type, type);
  for (size_t i = 1; i < uploads.size(); ++i) {
    auto r = send(writer_token_, uploads[i], "xyz");
    ASSERT_FALSE(r.ok()) << i;
    expect_over_budget(r.error());
    // The old type shows that the refused completion left the entry untouched.
    EXPECT_EQ(entry("/docs/small-" + std::to_string(i)).content_type, "text/plain");
  }
  // The three accounts see different parts of the tree: the admin everything, the other two what
  // their grants cover. No view may pass the budget.
  EXPECT_LE(listing(admin_token_), routes::kListingBudget);
  EXPECT_LE(listing(writer_token_), routes::kListingBudget);
  EXPECT_LE(listing(reader_token_), routes::kListingBudget);
}

}  // namespace
}  // namespace qel::dashboard_server
