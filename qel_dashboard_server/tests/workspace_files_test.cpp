// The workspace file tree and sandbox grant methods through real grpc++ clients on loopback,
// against a server on a real database folder. Workspaces, roles, groups and grants are written as
// records where a test needs a particular shape.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "qel_dashboard/codec.h"
#include "qel_dashboard_server/objects/sandbox_grant.h"
#include "qel_dashboard_server/objects/workspace_file.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/workspace_files_common.h"
#include "qel_dashboard_server/tests/server_fixture.h"

namespace qel::dashboard_server {
namespace {
namespace pb = qel_dashboard;
using docdb::RecordId;
using docdb::Value;
using records::FilesystemSandboxAccess;
using records::FilesystemSandboxSubjectType;
using testing::expect_status;

// Workspace W: admin (every key), member (in W's group G), outsider (not a member of W).
class WorkspaceFiles : public testing::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    if (HasFatalFailure()) return;
    std::tie(admin_token_, admin_) = account("admin", "admin@x.org");
    std::tie(member_token_, member_) = account("member", "member@x.org");
    std::tie(outsider_token_, outsider_) = account("outsider", "outsider@x.org");
    w_ = workspace("W", {admin_, member_}, {admin_});
    auto g = *get<records::Group>(w_.group);
    g.members = {member_};
    put(g);
    wkey_ = w_.workspace.key;
  }
  template <class T>
  void put(const T& record) {
    ASSERT_TRUE(db_->update(*record.id, records::encode(record)).ok());
  }
  RecordId grant(FilesystemSandboxSubjectType type, const std::string& subject, const std::string& prefix,
                 FilesystemSandboxAccess access) {
    records::FilesystemSandboxGrant g{.workspace_id = w_.workspace,
                                      .subject_type = type,
                                      .subject_id = subject,
                                      .path_prefix = prefix,
                                      .access = access,
                                      .created_by_user_id = admin_};
    return create("workspace_filesystem_sandbox_grant", records::encode(g));
  }
  // Creates a folder as the administrator: its key.
  std::string folder(const std::string& name, const std::string& parent = "") {
    pb::CreateWorkspaceFolderObj m;
    m.set_workspace_id(wkey_);
    m.set_name(name);
    if (!parent.empty()) m.set_parent_id(parent);
    auto r = client_->create_workspace_folder(with_token(m, admin_token_));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? r->message.created_id() : "";
  }
  // A file record straight in the database (uploads are another part's).
  std::string file(const std::string& path, const std::string& parent = "") {
    records::WorkspaceFile f{.workspace_id = w_.workspace,
                             .path = path,
                             .name = path.substr(path.rfind('/') + 1),
                             .kind = "file",
                             .owner_user_id = admin_};
    if (!parent.empty()) f.parent_id = RecordId{"workspace_file", parent};
    return create("workspace_file", records::encode(f)).key;
  }
  qel::Result<pb::Response<pb::ListWorkspaceFilesReply>, pb::CallStatus> list(
      const std::string& token, const std::optional<std::string>& extension = std::nullopt,
      const std::optional<std::string>& prefix = std::nullopt) {
    pb::ListWorkspaceFilesObj m;
    m.set_workspace_id(wkey_);
    if (extension) m.set_extension_id(*extension);
    if (prefix) m.set_path_prefix(*prefix);
    return client_->list_workspace_files(with_token(m, token));
  }
  std::string listed(const std::string& token, const std::optional<std::string>& extension = std::nullopt,
                     const std::optional<std::string>& prefix = std::nullopt) {
    auto r = list(token, extension, prefix);
    if (!r.ok()) return "error: " + r.error().message;
    std::string out;
    for (const auto& f : r->message.files()) {
      out += f.path() + (f.can_write() ? "(w)" : "") + " ";
    }
    return out;
  }
  // The bytes of the listing as the server made it before it kept decoded trees: everything read
  // from the store for this one call, the visible entries converted one by one.
  std::string fresh_listing(const RecordId& user, const pb::ListWorkspaceFilesObj& r) {
    namespace rt = routes;
    docdb::Database db = *db_;
    const RecordId ws{"workspace", r.workspace_id()};
    auto access = rt::load_file_access(db, user, ws, r.has_extension_id() ? std::optional(r.extension_id()) : std::nullopt);
    auto files = rt::load_workspace_files(db, ws);
    auto links = rt::select_list<records::WorkspaceFolderGroupLink>(
        db, "SELECT * FROM workspace_folder_group_link WHERE workspace_id = $workspace_id",
        {{"workspace_id", Value(ws)}}, "", "");
    if (!access.ok() || !files.ok() || !links.ok()) return "error";
    std::unordered_map<std::string, std::vector<std::string>> linked;
    for (const auto& l : *links) linked[l.folder_id.key].push_back(l.group_id.key);
    std::optional<std::string> prefix;
    if (r.has_path_prefix() && !r.path_prefix().empty()) prefix = *rt::validate_path_prefix(r.path_prefix());
    const auto all_folders = rt::folder_ids_by_path(*files);
    const std::optional<std::string> parent_id = r.has_parent_id() ? std::optional(r.parent_id()) : std::nullopt;
    auto visible = rt::visible_workspace_files(*files, parent_id, prefix, *access);
    auto folders = rt::folder_ids_by_path(visible);
    std::set<std::string> ancestors;
    for (const auto* entry : visible) {
      for (auto& a : rt::ancestor_paths(entry->path)) {
        if (folders.contains(a)) continue;
        auto known = all_folders.find(a);
        folders[a] = known != all_folders.end() ? known->second : std::string(rt::kSyntheticFolderPrefix) + a;
        ancestors.insert(std::move(a));
      }
    }
    pb::ListWorkspaceFilesReply out;
    for (auto& o : rt::file_objects_for_listing(visible, linked, *access, folders)) *out.add_files() = std::move(o);
    for (const auto& a : ancestors) {
      if (prefix && (a == *prefix || !rt::path_is_within(a, *prefix))) continue;
      auto o = *rt::synthetic_folder_object(ws, a);
      o.set_id(folders.at(a));
      if (auto parent = rt::parent_id_for_path(a, folders)) {
        o.set_parent_id(*parent);
      } else {
        o.clear_parent_id();
      }
      *out.add_files() = std::move(o);
    }
    return qel_dashboard::encode(out);
  }
  // Lists as `token`'s account (`user`) and expects exactly the bytes a fresh read gives; answers
  // the listing in listed()'s form.
  std::string listed_fresh(const std::string& token, const RecordId& user,
                           const std::optional<std::string>& prefix = std::nullopt) {
    pb::ListWorkspaceFilesObj m;
    m.set_workspace_id(wkey_);
    if (prefix) m.set_path_prefix(*prefix);
    auto r = client_->list_workspace_files(with_token(m, token));
    if (!r.ok()) return "error: " + r.error().message;
    EXPECT_EQ(qel_dashboard::encode(r->message), fresh_listing(user, m)) << user.key;
    std::string out;
    for (const auto& f : r->message.files()) {
      out += f.path() + (f.can_write() ? "(w)" : "");
      for (const auto& g : f.linked_group_ids()) out += "[" + g + "]";
      out += " ";
    }
    return out;
  }
  uint64_t counted(const std::string& token) {
    pb::ListWorkspaceFilesObj m;
    m.set_workspace_id(wkey_);
    auto r = client_->count_workspace_files(with_token(m, token));
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->message.count() : 0;
  }
  std::vector<std::string> stored_paths() {
    std::vector<std::string> out;
    for (const auto& f : all<records::WorkspaceFile>("workspace_file")) out.push_back(f.path);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string admin_token_, member_token_, outsider_token_, wkey_;
  RecordId admin_, member_, outsider_;
  Seeded w_;
};

TEST_F(WorkspaceFiles, AccessCountsForCurrentMembersOnly) {
  folder("docs");
  folder("team");
  folder("ext");
  file("/docs/a.txt");
  file("/team/t.txt");
  file("/ext/e.txt");
  grant(FilesystemSandboxSubjectType::User, member_.key, "/docs", FilesystemSandboxAccess::Read);
  grant(FilesystemSandboxSubjectType::Group, w_.group.key, "/team", FilesystemSandboxAccess::ReadWrite);
  grant(FilesystemSandboxSubjectType::Extension, "e1", "/ext", FilesystemSandboxAccess::ReadWrite);
  grant(FilesystemSandboxSubjectType::User, outsider_.key, "/", FilesystemSandboxAccess::ReadWrite);

  struct Case {
    std::string who;
    std::string token;
    std::optional<std::string> extension;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"admin", admin_token_, {}, "/docs(w) /docs/a.txt(w) /ext(w) /ext/e.txt(w) /team(w) /team/t.txt(w) "},
      {"member: own and group grants", member_token_, {}, "/docs /docs/a.txt /team(w) /team/t.txt(w) "},
      {"member naming an extension no group of theirs links", member_token_, "e1",
       "/docs /docs/a.txt /team(w) /team/t.txt(w) "},
      {"a grant for someone the workspace does not list", outsider_token_, {}, ""},
      {"not a member, naming the extension", outsider_token_, "e1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(listed(c.token, c.extension), c.expected) << c.who;

  // Linked to the member's group, the extension's grants count for the member's calls naming it.
  auto g = *get<records::Group>(w_.group);
  g.extensions = {RecordId{"extension", "e1"}};
  put(g);
  EXPECT_EQ(listed(member_token_, "e1"), "/docs /docs/a.txt /ext(w) /ext/e.txt(w) /team(w) /team/t.txt(w) ");
  EXPECT_EQ(listed(member_token_), "/docs /docs/a.txt /team(w) /team/t.txt(w) ");

  // Writes follow the same access.
  pb::CreateWorkspaceFolderObj m;
  m.set_workspace_id(wkey_);
  m.set_name("sub");
  for (const auto& [parent_path, allowed] : std::vector<std::pair<std::string, bool>>{{"/docs", false}, {"/team", true}}) {
    for (const auto& f : all<records::WorkspaceFile>("workspace_file")) {
      if (f.path == parent_path) m.set_parent_id(f.id->key);
    }
    auto r = client_->create_workspace_folder(with_token(m, member_token_));
    if (allowed) {
      EXPECT_TRUE(r.ok()) << parent_path;
    } else {
      ASSERT_FALSE(r.ok()) << parent_path;
      expect_status(r.error(), StatusCode::kPermissionDenied, "Cannot create a folder at this path");
    }
  }
  auto r = client_->create_workspace_folder(with_token(m, outsider_token_));
  ASSERT_FALSE(r.ok());
  expect_status(r.error(), StatusCode::kPermissionDenied, "Cannot create a folder at this path");
}

TEST_F(WorkspaceFiles, ListingAddsHiddenAndSyntheticAncestors) {
  const std::string team = folder("team");
  const std::string reports = folder("reports", team);
  const std::string q1 = file("/team/reports/q1.txt", reports);
  file("/team/secret.txt", team);
  const std::string x = file("/lone/deep/x.txt");  // no folder records above it
  grant(FilesystemSandboxSubjectType::User, member_.key, "/team/reports", FilesystemSandboxAccess::Read);
  grant(FilesystemSandboxSubjectType::User, member_.key, "/lone/deep", FilesystemSandboxAccess::Read);

  auto shown = [&](const std::optional<std::string>& prefix) {
    auto r = list(member_token_, std::nullopt, prefix);
    EXPECT_TRUE(r.ok()) << r.error().message;
    std::string out;
    if (!r.ok()) return out;
    for (const auto& f : r->message.files()) {
      out += f.path() + " id=" + f.id() + " parent=" + (f.has_parent_id() ? f.parent_id() : "-") +
             (f.owner_user_id().empty() ? " ancestor" : "") + (f.can_write() ? " w" : "") + "\n";
    }
    return out;
  };
  // Record entries in path order, then the folders above them: the hidden /team by its record's
  // id, the folders without records by their synthetic ids.
  EXPECT_EQ(shown(std::nullopt), "/lone/deep/x.txt id=" + x + " parent=synthetic-folder:/lone/deep\n" +
                                     "/team/reports id=" + reports + " parent=" + team + "\n" +
                                     "/team/reports/q1.txt id=" + q1 + " parent=" + reports + "\n" +
                                     "/lone id=synthetic-folder:/lone parent=- ancestor\n"
                                     "/lone/deep id=synthetic-folder:/lone/deep parent=synthetic-folder:/lone ancestor\n"
                                     "/team id=" + team + " parent=- ancestor\n");
  // With a prefix, the prefix itself and what lies outside it are not added as ancestors.
  EXPECT_EQ(shown("/team/reports"), "/team/reports id=" + reports + " parent=" + team + "\n" +
                                        "/team/reports/q1.txt id=" + q1 + " parent=" + reports + "\n");

  pb::ListWorkspaceFilesObj count;
  count.set_workspace_id(wkey_);
  auto counted = client_->count_workspace_files(with_token(count, member_token_));
  ASSERT_TRUE(counted.ok());
  EXPECT_EQ(counted->message.count(), 2u);  // files only

  pb::ListDirObj dir;
  dir.set_workspace_id(wkey_);
  for (const auto& [path, message] : std::vector<std::pair<std::string, std::string>>{
           {"", "Filesystem paths must be absolute"}, {"/docs/", "Filesystem paths must not have a trailing slash"}}) {
    dir.set_path(path);
    auto r = client_->list_dir(with_token(dir, member_token_));
    ASSERT_FALSE(r.ok());
    expect_status(r.error(), StatusCode::kInvalidArgument, message);
  }
  dir.set_path("/");
  auto everything = client_->list_dir(with_token(dir, admin_token_));
  ASSERT_TRUE(everything.ok());
  EXPECT_EQ(everything->message.files_size(), 7);  // five records, two folders without records

  pb::ListWorkspaceFilesObj missing;
  missing.set_workspace_id("nope");
  auto r = client_->list_workspace_files(with_token(missing, admin_token_));
  ASSERT_FALSE(r.ok());
  expect_status(r.error(), StatusCode::kNotFound, "Workspace does not exist");
}

TEST_F(WorkspaceFiles, MovingAFolderCarriesItsDescendants) {
  const std::string a = folder("a");
  const std::string b = folder("b", a);
  file("/a/b/y.txt", b);
  file("/a/x.txt", a);
  const std::string dest = folder("dest");
  file("/ab");

  pb::MoveWorkspaceFileObj move;
  move.set_workspace_id(wkey_);
  move.set_file_id(a);
  // Into itself or below it: refused, nothing changes.
  for (const auto& target : {a, b}) {
    move.set_new_parent_id(target);
    auto r = client_->move_workspace_file(with_token(move, admin_token_));
    ASSERT_FALSE(r.ok());
    expect_status(r.error(), StatusCode::kFailedPrecondition, "Cannot move a folder into itself");
  }
  const auto before = stored_paths();
  // A descendant's new path taken by an entry without folder records above it: refused as a whole.
  const std::string blocker = file("/dest/a/b/y.txt");
  move.set_new_parent_id(dest);
  auto blocked = client_->move_workspace_file(with_token(move, admin_token_));
  ASSERT_FALSE(blocked.ok());
  expect_status(blocked.error(), StatusCode::kAlreadyExists, "A file or folder already exists at that path");
  auto with_blocker = before;
  with_blocker.push_back("/dest/a/b/y.txt");
  std::sort(with_blocker.begin(), with_blocker.end());
  EXPECT_EQ(stored_paths(), with_blocker);

  ASSERT_TRUE(db_->remove(RecordId{"workspace_file", blocker}).ok());
  clock_.advance(10);
  auto moved = client_->move_workspace_file(with_token(move, admin_token_));
  ASSERT_TRUE(moved.ok()) << moved.error().message;
  EXPECT_EQ(stored_paths(),
            (std::vector<std::string>{"/ab", "/dest", "/dest/a", "/dest/a/b", "/dest/a/b/y.txt", "/dest/a/x.txt"}));
  auto moved_a = *get<records::WorkspaceFile>(RecordId{"workspace_file", a});
  EXPECT_EQ(moved_a.parent_id, (RecordId{"workspace_file", dest}));
  EXPECT_EQ(moved_a.timestamp_updated, clock_.unix_seconds());
  EXPECT_EQ(get<records::WorkspaceFile>(RecordId{"workspace_file", b})->parent_id, (RecordId{"workspace_file", a}));

  // Renaming carries them along too; a name that another entry holds is refused.
  pb::RenameWorkspaceFileObj rename;
  rename.set_workspace_id(wkey_);
  rename.set_file_id(a);
  folder("taken", dest);
  rename.set_new_name("taken");
  auto collided = client_->rename_workspace_file(with_token(rename, admin_token_));
  ASSERT_FALSE(collided.ok());
  expect_status(collided.error(), StatusCode::kAlreadyExists, "A file or folder already exists at that path");
  rename.set_new_name("  c  ");
  ASSERT_TRUE(client_->rename_workspace_file(with_token(rename, admin_token_)).ok());
  EXPECT_EQ(stored_paths(), (std::vector<std::string>{"/ab", "/dest", "/dest/c", "/dest/c/b", "/dest/c/b/y.txt",
                                                      "/dest/c/x.txt", "/dest/taken"}));
  EXPECT_EQ(get<records::WorkspaceFile>(RecordId{"workspace_file", a})->name, "c");
}

TEST_F(WorkspaceFiles, MovesNeedWriteAtBothPlaces) {
  const std::string mine = folder("mine");
  const std::string other = folder("other");
  const std::string f = file("/mine/f.txt", mine);
  grant(FilesystemSandboxSubjectType::User, member_.key, "/mine", FilesystemSandboxAccess::ReadWrite);
  grant(FilesystemSandboxSubjectType::User, member_.key, "/other", FilesystemSandboxAccess::Read);
  pb::MoveWorkspaceFileObj move;
  move.set_workspace_id(wkey_);
  move.set_file_id(f);
  move.set_new_parent_id(other);
  auto r = client_->move_workspace_file(with_token(move, member_token_));
  ASSERT_FALSE(r.ok());
  expect_status(r.error(), StatusCode::kPermissionDenied, "Cannot move into this folder");
  move.set_file_id(other);
  move.set_new_parent_id(mine);
  r = client_->move_workspace_file(with_token(move, member_token_));
  ASSERT_FALSE(r.ok());
  expect_status(r.error(), StatusCode::kPermissionDenied, "Cannot move this workspace file");
  EXPECT_EQ(stored_paths(), (std::vector<std::string>{"/mine", "/mine/f.txt", "/other"}));
}

TEST_F(WorkspaceFiles, DeletingRemovesRecordsDeepestFirstWithTheirLinks) {
  const std::string a = folder("a");
  const std::string b = folder("b", a);
  file("/a/b/y.txt", b);
  file("/a/x.txt", a);
  file("/ab");
  file("/a-b");
  pb::LinkWorkspaceFolderToGroupObj link;
  link.set_workspace_id(wkey_);
  link.set_folder_id(b);
  link.set_group_id(w_.group.key);
  ASSERT_TRUE(client_->link_workspace_folder_to_group(with_token(link, admin_token_)).ok());
  ASSERT_TRUE(client_->link_workspace_folder_to_group(with_token(link, admin_token_)).ok());
  EXPECT_EQ(all<records::WorkspaceFolderGroupLink>("workspace_folder_group_link").size(), 1u);

  pb::DeleteWorkspaceFileObj del;
  del.set_workspace_id(wkey_);
  del.set_file_id(a);
  auto refused = client_->delete_workspace_file(with_token(del, admin_token_));
  ASSERT_FALSE(refused.ok());
  expect_status(refused.error(), StatusCode::kFailedPrecondition, "Folder must be empty before deletion");

  // A member whose read-write grant covers only part of the folder deletes none of it.
  grant(FilesystemSandboxSubjectType::User, member_.key, "/a/b", FilesystemSandboxAccess::ReadWrite);
  grant(FilesystemSandboxSubjectType::User, member_.key, "/a", FilesystemSandboxAccess::Read);
  del.set_recursive(true);
  auto partial = client_->delete_workspace_file(with_token(del, member_token_));
  ASSERT_FALSE(partial.ok());
  expect_status(partial.error(), StatusCode::kPermissionDenied, "Cannot delete this workspace file");

  ASSERT_TRUE(client_->delete_workspace_file(with_token(del, admin_token_)).ok());
  EXPECT_EQ(stored_paths(), (std::vector<std::string>{"/a-b", "/ab"}));
  EXPECT_TRUE(all<records::WorkspaceFolderGroupLink>("workspace_folder_group_link").empty());

  pb::DeleteFileObj by_path;
  by_path.set_workspace_id(wkey_);
  auto neither = client_->delete_file(with_token(by_path, admin_token_));
  ASSERT_FALSE(neither.ok());
  expect_status(neither.error(), StatusCode::kInvalidArgument, "file_id or path is required");
  by_path.set_path("/ab");
  by_path.set_file_id("whatever");
  ASSERT_TRUE(client_->delete_file(with_token(by_path, admin_token_)).ok());
  EXPECT_EQ(stored_paths(), (std::vector<std::string>{"/a-b"}));
}

// A control character in a name or a path, wherever a method takes one, is refused with a text
// that says so, and nothing is written. Surrounding white space of a name is still trimmed.
TEST_F(WorkspaceFiles, ControlCharactersInNamesAndPathsAreRefused) {
  const std::string docs = folder("docs");
  const std::string a = file("/docs/a.txt", docs);
  const std::string kName = "File and folder names cannot contain control characters";
  const std::string kPath = "Filesystem paths cannot contain control characters";
  const std::vector<std::string> bad = {std::string("x\0y", 3), "x\x01y", "x\x1fy", "x\x7fy", "x\xc2\x80y",
                                        "x\xc2\x9fy", "x\ny", std::string("x\0", 2) + "/../y"};
  auto status_of = [](auto r) { return r.ok() ? pb::CallStatus{} : r.error(); };
  for (const auto& text : bad) {
    SCOPED_TRACE(::testing::PrintToString(text));
    struct Case {
      std::string method;
      pb::CallStatus status;
      std::string expected;
    };
    pb::CreateWorkspaceFolderObj folder_m;
    folder_m.set_workspace_id(wkey_);
    folder_m.set_name(text);
    folder_m.set_parent_id(docs);
    pb::CreateFolderObj path_folder;
    path_folder.set_workspace_id(wkey_);
    path_folder.set_path("/docs/" + text);
    pb::InitWorkspaceFileUploadObj upload;
    upload.set_workspace_id(wkey_);
    upload.set_filename(text);
    upload.set_file_size(1);
    pb::RenameWorkspaceFileObj rename;
    rename.set_workspace_id(wkey_);
    rename.set_file_id(a);
    rename.set_new_name(text);
    pb::DeleteFileObj delete_m;
    delete_m.set_workspace_id(wkey_);
    delete_m.set_path("/docs/" + text);
    pb::CreateFileDownloadLinkObj link;
    link.set_workspace_id(wkey_);
    link.set_path("/" + text);
    pb::ListDirObj dir;
    dir.set_workspace_id(wkey_);
    dir.set_path("/" + text);
    pb::AddFilesystemSandboxGrantObj add;
    add.set_workspace_id(wkey_);
    add.set_subject_type("user");
    add.set_subject_id(member_.key);
    add.set_path_prefix("/docs/" + text);
    add.set_access("read");
    const std::vector<Case> cases = {
        {"CreateWorkspaceFolder", status_of(client_->create_workspace_folder(with_token(folder_m, admin_token_))), kName},
        {"CreateFolder", status_of(client_->create_folder(with_token(path_folder, admin_token_))), kPath},
        {"InitWorkspaceFileUpload", status_of(client_->init_workspace_file_upload(with_token(upload, admin_token_))),
         kName},
        {"RenameWorkspaceFile", status_of(client_->rename_workspace_file(with_token(rename, admin_token_))), kName},
        {"DeleteFile", status_of(client_->delete_file(with_token(delete_m, admin_token_))), kPath},
        {"CreateFileDownloadLink",
         status_of(client_->create_file_download_link(with_token(link, admin_token_))), kPath},
        {"ListDir", status_of(client_->list_dir(with_token(dir, admin_token_))), kPath},
        {"ListWorkspaceFiles", status_of(list(admin_token_, std::nullopt, "/" + text)), kPath},
        {"AddFilesystemSandboxGrant",
         status_of(client_->add_filesystem_sandbox_grant(with_token(add, admin_token_))), kPath},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.method);
      expect_status(c.status, StatusCode::kInvalidArgument, c.expected);
    }
  }
  EXPECT_EQ(stored_paths(), (std::vector<std::string>{"/docs", "/docs/a.txt"}));
  EXPECT_TRUE(all<records::FilesystemSandboxGrant>("workspace_filesystem_sandbox_grant").empty());
  // White space around a name is trimmed as before; inside, a blank is a plain character.
  const std::string trimmed = folder("\t new folder \n", docs);
  ASSERT_FALSE(trimmed.empty());
  EXPECT_EQ(stored_paths(), (std::vector<std::string>{"/docs", "/docs/a.txt", "/docs/new folder"}));
}

// A folder deleted while a folder is created in it: each round one of the two fails cleanly (the
// creation finds no parent, or the deletion finds the folder not empty), and no entry is ever left
// under a folder whose record is gone.
TEST_F(WorkspaceFiles, DeletingAFolderWhileCreatingInItLeavesNoOrphan) {
  int created = 0, deleted = 0;
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    const std::string parent = folder("p" + std::to_string(round));
    ASSERT_FALSE(parent.empty());
    pb::CreateWorkspaceFolderObj make;
    make.set_workspace_id(wkey_);
    make.set_name("child");
    make.set_parent_id(parent);
    pb::DeleteWorkspaceFileObj remove;
    remove.set_workspace_id(wkey_);
    remove.set_file_id(parent);
    std::optional<qel::Result<void, pb::CallStatus>> made, removed;
    std::thread creator([&] { made = outcome(client_->create_workspace_folder(with_token(make, admin_token_))); });
    removed = outcome(client_->delete_workspace_file(with_token(remove, admin_token_)));
    creator.join();
    ASSERT_NE(made->ok(), removed->ok());
    if (made->ok()) {
      ++created;
      expect_status(removed->error(), StatusCode::kFailedPrecondition, "Folder must be empty before deletion");
    } else {
      ++deleted;
      expect_status(made->error(), StatusCode::kNotFound, "Workspace file does not exist");
    }
  }
  // Every entry's parent is a stored folder.
  const auto files = all<records::WorkspaceFile>("workspace_file");
  std::set<std::string> folders;
  for (const auto& f : files) {
    if (f.kind == "folder") folders.insert(f.id->key);
  }
  for (const auto& f : files) {
    if (f.parent_id) {
      EXPECT_TRUE(folders.contains(f.parent_id->key)) << f.path << " lost its parent";
    }
  }
  EXPECT_EQ(files.size(), 150u - static_cast<size_t>(deleted) + static_cast<size_t>(created));
  std::cout << "creation first " << created << ", deletion first " << deleted << " of 150 rounds\n";
}

TEST_F(WorkspaceFiles, TwoCreationsOfOnePathOneWins) {
  constexpr int kCalls = 8;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0}, exists{0};
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&] {
      pb::CreateFolderObj m;
      m.set_workspace_id(wkey_);
      m.set_path("/same");
      auto r = client_->create_folder(with_token(m, admin_token_));
      if (r.ok()) {
        ++ok;
      } else if (r.error().code == StatusCode::kAlreadyExists) {
        ++exists;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(exists.load(), kCalls - 1);
  EXPECT_EQ(stored_paths(), std::vector<std::string>{"/same"});
}

// Listings keep the decoded tree of a workspace between calls: each kind of committed write, by a
// method or straight in the store, shows in the very next listing, which answers the bytes that a
// fresh read would give.
TEST_F(WorkspaceFiles, EveryCommittedWriteShowsInTheNextListing) {
  const std::string docs = folder("docs");
  EXPECT_EQ(listed_fresh(admin_token_, admin_), "/docs(w) ");
  EXPECT_EQ(listed_fresh(member_token_, member_), "");
  EXPECT_EQ(listed_fresh(admin_token_, admin_), "/docs(w) ");  // kept

  // A folder created by the method, a file record written straight into the store.
  const std::string team = folder("team");
  EXPECT_EQ(listed_fresh(admin_token_, admin_), "/docs(w) /team(w) ");
  const std::string a = file("/docs/a.txt", docs);
  EXPECT_EQ(listed_fresh(admin_token_, admin_), "/docs(w) /docs/a.txt(w) /team(w) ");
  EXPECT_EQ(counted(admin_token_), 1u);

  // Access: a grant by the method, then a group grant; the member's listings follow each.
  pb::AddFilesystemSandboxGrantObj add;
  add.set_workspace_id(wkey_);
  add.set_subject_type("user");
  add.set_subject_id(member_.key);
  add.set_path_prefix("/docs");
  add.set_access("read");
  auto granted = client_->add_filesystem_sandbox_grant(with_token(add, admin_token_));
  ASSERT_TRUE(granted.ok()) << granted.error().message;
  EXPECT_EQ(listed_fresh(member_token_, member_), "/docs /docs/a.txt ");
  EXPECT_EQ(counted(member_token_), 1u);
  grant(FilesystemSandboxSubjectType::Group, w_.group.key, "/team", FilesystemSandboxAccess::ReadWrite);
  EXPECT_EQ(listed_fresh(member_token_, member_), "/docs /docs/a.txt /team(w) ");

  // Rename and move by the methods.
  pb::RenameWorkspaceFileObj rename;
  rename.set_workspace_id(wkey_);
  rename.set_file_id(a);
  rename.set_new_name("b.txt");
  ASSERT_TRUE(client_->rename_workspace_file(with_token(rename, admin_token_)).ok());
  EXPECT_EQ(listed_fresh(admin_token_, admin_), "/docs(w) /docs/b.txt(w) /team(w) ");
  EXPECT_EQ(listed_fresh(member_token_, member_), "/docs /docs/b.txt /team(w) ");
  pb::MoveWorkspaceFileObj move;
  move.set_workspace_id(wkey_);
  move.set_file_id(a);
  move.set_new_parent_id(team);
  ASSERT_TRUE(client_->move_workspace_file(with_token(move, admin_token_)).ok());
  EXPECT_EQ(listed_fresh(admin_token_, admin_), "/docs(w) /team(w) /team/b.txt(w) ");
  EXPECT_EQ(listed_fresh(member_token_, member_), "/docs /team(w) /team/b.txt(w) ");
  // A folder moved with what it holds.
  move.set_file_id(team);
  move.set_new_parent_id(docs);
  ASSERT_TRUE(client_->move_workspace_file(with_token(move, admin_token_)).ok());
  EXPECT_EQ(listed_fresh(admin_token_, admin_), "/docs(w) /docs/team(w) /docs/team/b.txt(w) ");
  EXPECT_EQ(listed_fresh(member_token_, member_), "/docs /docs/team /docs/team/b.txt ");

  // A folder linked to the group, then unlinked.
  pb::LinkWorkspaceFolderToGroupObj link;
  link.set_workspace_id(wkey_);
  link.set_folder_id(docs);
  link.set_group_id(w_.group.key);
  ASSERT_TRUE(client_->link_workspace_folder_to_group(with_token(link, admin_token_)).ok());
  const std::string linked = "[" + w_.group.key + "]";
  EXPECT_EQ(listed_fresh(admin_token_, admin_), "/docs(w)" + linked + " /docs/team(w) /docs/team/b.txt(w) ");
  pb::UnlinkWorkspaceFolderFromGroupObj unlink;
  unlink.set_workspace_id(wkey_);
  unlink.set_folder_id(docs);
  unlink.set_group_id(w_.group.key);
  ASSERT_TRUE(client_->unlink_workspace_folder_from_group(with_token(unlink, admin_token_)).ok());
  EXPECT_EQ(listed_fresh(admin_token_, admin_), "/docs(w) /docs/team(w) /docs/team/b.txt(w) ");

  // A record changed straight in the store (its size), then the grant revoked by the method, a
  // group grant written straight in the store and the member taken out of the group.
  auto stored = *get<records::WorkspaceFile>(RecordId{"workspace_file", a});
  stored.file_size = 42;
  put(stored);
  pb::ListWorkspaceFilesObj all_of;
  all_of.set_workspace_id(wkey_);
  auto sized = client_->list_workspace_files(with_token(all_of, admin_token_));
  ASSERT_TRUE(sized.ok());
  EXPECT_EQ(sized->message.files(2).file_size(), 42u);
  pb::DeleteFilesystemSandboxGrantObj revoke;
  revoke.set_workspace_id(wkey_);
  revoke.set_grant_id(granted->message.created_id());
  ASSERT_TRUE(client_->delete_filesystem_sandbox_grant(with_token(revoke, admin_token_)).ok());
  EXPECT_EQ(listed_fresh(member_token_, member_), "");
  // The group's grant on the folder's new place: the member sees it below a synthetic /docs.
  grant(FilesystemSandboxSubjectType::Group, w_.group.key, "/docs/team", FilesystemSandboxAccess::ReadWrite);
  EXPECT_EQ(listed_fresh(member_token_, member_), "/docs/team(w) /docs/team/b.txt(w) /docs ");
  auto g = *get<records::Group>(w_.group);
  g.members = {};
  put(g);
  EXPECT_EQ(listed_fresh(member_token_, member_), "");
  EXPECT_EQ(counted(member_token_), 0u);

  // Deletions by the method, the last leaving an empty workspace.
  pb::DeleteWorkspaceFileObj del;
  del.set_workspace_id(wkey_);
  del.set_file_id(a);
  ASSERT_TRUE(client_->delete_workspace_file(with_token(del, admin_token_)).ok());
  EXPECT_EQ(listed_fresh(admin_token_, admin_), "/docs(w) /docs/team(w) ");
  EXPECT_EQ(counted(admin_token_), 0u);
  del.set_file_id(docs);
  del.set_recursive(true);
  ASSERT_TRUE(client_->delete_workspace_file(with_token(del, admin_token_)).ok());
  EXPECT_EQ(listed_fresh(admin_token_, admin_), "");
  EXPECT_EQ(stored_paths(), std::vector<std::string>{});
}

// Listings of a few KiB go out as runs of the kept entries' bytes: readable and writable runs
// side by side, the read-only bytes first made for a reader, the folders added above, and a tree
// whose folder paths repeat (its entries converted for each call).
TEST_F(WorkspaceFiles, LongListingsAnswerWhatAFreshReadGives) {
  const std::string a = folder("a");
  const std::string rw = folder("rw", a);
  for (int i = 0; i < 20; ++i) {
    file("/a/f-" + std::to_string(10 + i) + ".txt", a);
    file("/a/rw/g-" + std::to_string(10 + i) + ".txt", rw);
    file("/a/z-" + std::to_string(10 + i) + ".txt", a);
  }
  file("/deep/x/y.txt");  // no folder records above it
  grant(FilesystemSandboxSubjectType::User, member_.key, "/a", FilesystemSandboxAccess::Read);
  grant(FilesystemSandboxSubjectType::User, member_.key, "/a/rw", FilesystemSandboxAccess::ReadWrite);
  grant(FilesystemSandboxSubjectType::User, member_.key, "/deep/x", FilesystemSandboxAccess::Read);

  auto count_of = [](const std::string& shown, const std::string& part) {
    size_t n = 0;
    for (size_t at = shown.find(part); at != std::string::npos; at = shown.find(part, at + 1)) ++n;
    return n;
  };
  // The member first: the read-only bytes are made for it; then the administrator and the member
  // again from the kept tree, and a prefix.
  const std::string member = listed_fresh(member_token_, member_);
  EXPECT_EQ(count_of(member, "(w)"), 21u) << member;  // /a/rw and what it holds
  EXPECT_EQ(count_of(member, " "), 65u) << member;    // and /a, 40 files, /deep/x/y.txt, /deep, /deep/x
  EXPECT_EQ(count_of(listed_fresh(admin_token_, admin_), "(w)"), 63u);  // /deep and /deep/x are added
  EXPECT_EQ(listed_fresh(member_token_, member_), member);
  EXPECT_EQ(count_of(listed_fresh(member_token_, member_, "/a/rw"), "(w)"), 21u);

  // A second folder record at /a: the paths repeat, and the listing converts the records.
  records::WorkspaceFile twin{.workspace_id = w_.workspace, .path = "/a", .name = "a", .kind = "folder",
                              .owner_user_id = admin_};
  create("workspace_file", records::encode(twin));
  EXPECT_EQ(count_of(listed_fresh(member_token_, member_), " "), 66u);
  EXPECT_EQ(count_of(listed_fresh(admin_token_, admin_), "(w)"), 64u);
}

TEST_F(WorkspaceFiles, SandboxGrantMethods) {
  pb::AddFilesystemSandboxGrantObj add;
  add.set_workspace_id(wkey_);
  add.set_subject_type("User");
  add.set_subject_id(member_.key);
  add.set_path_prefix("/docs/");
  add.set_access("write");
  // Non-managers learn nothing, whatever the fields; managers get the first field's message.
  auto denied = client_->add_filesystem_sandbox_grant(with_token(add, member_token_));
  ASSERT_FALSE(denied.ok());
  expect_status(denied.error(), StatusCode::kPermissionDenied, "Missing permission: manage_workspace");
  struct Case {
    std::string subject_type, prefix, access, message;
  };
  for (const auto& c : std::vector<Case>{{"User", "/docs/", "write", "subject_type must be user, group, or extension"},
                                         {"user", "/docs/", "write", "Filesystem paths must not have a trailing slash"},
                                         {"user", "docs", "read", "Filesystem paths must be absolute"},
                                         {"user", "/extension/tools", "read",
                                          "The /extension root is reserved and cannot be persisted"},
                                         {"user", "/docs", "READ", "access must be read or read_write"}}) {
    add.set_subject_type(c.subject_type);
    add.set_path_prefix(c.prefix);
    add.set_access(c.access);
    auto r = client_->add_filesystem_sandbox_grant(with_token(add, admin_token_));
    ASSERT_FALSE(r.ok()) << c.message;
    expect_status(r.error(), StatusCode::kInvalidArgument, c.message);
  }
  EXPECT_TRUE(all<records::FilesystemSandboxGrant>("workspace_filesystem_sandbox_grant").empty());

  std::vector<std::string> ids;
  for (const auto& [type, prefix] : std::vector<std::pair<std::string, std::string>>{
           {"user", "/b"}, {"group", "/"}, {"user", "/a"}, {"user", "/a"}}) {
    add.set_subject_type(type);
    add.set_path_prefix(prefix);
    add.set_access("read");
    auto r = client_->add_filesystem_sandbox_grant(with_token(add, admin_token_));
    ASSERT_TRUE(r.ok()) << r.error().message;
    ids.push_back(r->message.created_id());
  }
  EXPECT_NE(ids[2], ids[3]);

  pb::ListFilesystemSandboxGrantsObj list;
  list.set_workspace_id(wkey_);
  auto listed = client_->list_filesystem_sandbox_grants(with_token(list, admin_token_));
  ASSERT_TRUE(listed.ok());
  std::string order;
  for (const auto& g : listed->message.grants()) order += g.path_prefix() + ":" + g.subject_type() + " ";
  EXPECT_EQ(order, "/:group /a:user /a:user /b:user ");
  EXPECT_EQ(listed->message.grants(0).timestamp_created(), listed->message.grants(0).timestamp_updated());
  list.set_subject_type("group");
  listed = client_->list_filesystem_sandbox_grants(with_token(list, admin_token_));
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->message.grants_size(), 1);

  pb::UpdateFilesystemSandboxGrantObj update;
  update.set_workspace_id(wkey_);
  update.set_grant_id(ids[0]);
  update.set_path_prefix("/b/");
  update.set_access("read_write");
  auto bad = client_->update_filesystem_sandbox_grant(with_token(update, admin_token_));
  ASSERT_FALSE(bad.ok());
  update.set_path_prefix("/c");
  clock_.advance(5);
  ASSERT_TRUE(client_->update_filesystem_sandbox_grant(with_token(update, admin_token_)).ok());
  auto changed = *get<records::FilesystemSandboxGrant>(RecordId{"workspace_filesystem_sandbox_grant", ids[0]});
  EXPECT_EQ(changed.path_prefix, "/c");
  EXPECT_EQ(changed.access, FilesystemSandboxAccess::ReadWrite);
  EXPECT_EQ(changed.timestamp_updated, changed.timestamp_created + 5);

  // Another workspace's grant is not found through this one.
  auto other = workspace("Other", {outsider_}, {outsider_});
  pb::DeleteFilesystemSandboxGrantObj del;
  del.set_workspace_id(other.workspace.key);
  del.set_grant_id(ids[0]);
  auto foreign = client_->delete_filesystem_sandbox_grant(with_token(del, outsider_token_));
  ASSERT_FALSE(foreign.ok());
  expect_status(foreign.error(), StatusCode::kNotFound, "Filesystem sandbox grant does not exist in workspace");
  del.set_workspace_id(wkey_);
  ASSERT_TRUE(client_->delete_filesystem_sandbox_grant(with_token(del, admin_token_)).ok());
  auto again = client_->delete_filesystem_sandbox_grant(with_token(del, admin_token_));
  ASSERT_FALSE(again.ok());
  expect_status(again.error(), StatusCode::kNotFound, "Filesystem sandbox grant does not exist");
}

TEST_F(WorkspaceFiles, PermissionsNoticeAndFolderLinkChecks) {
  pb::UpdateWorkspaceFilePermissionsObj notice;
  auto r = client_->update_workspace_file_permissions(with_token(notice, member_token_));
  ASSERT_FALSE(r.ok());
  expect_status(r.error(), StatusCode::kFailedPrecondition,
                "Workspace file bitmask permissions have been replaced by filesystem sandbox grants");
  const std::string f = file("/plain.txt");
  const std::string d = folder("d");
  pb::LinkWorkspaceFolderToGroupObj link;
  link.set_workspace_id(wkey_);
  link.set_folder_id(f);
  link.set_group_id(w_.group.key);
  auto not_folder = client_->link_workspace_folder_to_group(with_token(link, admin_token_));
  ASSERT_FALSE(not_folder.ok());
  expect_status(not_folder.error(), StatusCode::kFailedPrecondition, "Only folders can be linked to groups");
  link.set_folder_id(d);
  auto no_right = client_->link_workspace_folder_to_group(with_token(link, member_token_));
  ASSERT_FALSE(no_right.ok());
  expect_status(no_right.error(), StatusCode::kPermissionDenied, "Missing group permission: manage_resources");
  ASSERT_TRUE(client_->link_workspace_folder_to_group(with_token(link, admin_token_)).ok());
  auto listed = list(admin_token_);
  ASSERT_TRUE(listed.ok());
  for (const auto& e : listed->message.files()) {
    EXPECT_EQ(e.linked_group_ids_size(), e.id() == d ? 1 : 0) << e.path();
  }
  pb::UnlinkWorkspaceFolderFromGroupObj unlink;
  unlink.set_workspace_id(wkey_);
  unlink.set_folder_id(d);
  unlink.set_group_id(w_.group.key);
  ASSERT_TRUE(client_->unlink_workspace_folder_from_group(with_token(unlink, admin_token_)).ok());
  EXPECT_TRUE(all<records::WorkspaceFolderGroupLink>("workspace_folder_group_link").empty());
}

// A group's deletion takes its folder links with it: no link names a group that is gone, which
// no unlinking could remove (unlinking needs the group).
TEST_F(WorkspaceFiles, DeletingAGroupRemovesItsFolderLinks) {
  const std::string d = folder("d");
  const std::string e = folder("e");
  pb::AddGroupObj add_group;
  add_group.set_workspaceid(wkey_);
  add_group.set_name("Second");
  auto second = client_->add_group(with_token(add_group, admin_token_));
  ASSERT_TRUE(second.ok()) << second.error().message;
  for (const auto& [f, g] : std::vector<std::pair<std::string, std::string>>{
           {d, second->message.created_id()}, {e, second->message.created_id()}, {d, w_.group.key}}) {
    pb::LinkWorkspaceFolderToGroupObj link;
    link.set_workspace_id(wkey_);
    link.set_folder_id(f);
    link.set_group_id(g);
    ASSERT_TRUE(client_->link_workspace_folder_to_group(with_token(link, admin_token_)).ok());
  }
  pb::DeleteGroupObj del;
  del.set_workspace_id(wkey_);
  del.set_group_id(second->message.created_id());
  ASSERT_TRUE(client_->delete_group(with_token(del, admin_token_)).ok());
  EXPECT_EQ(listed_fresh(admin_token_, admin_), "/d(w)[" + w_.group.key + "] /e(w) ");
  EXPECT_EQ(all<records::WorkspaceFolderGroupLink>("workspace_folder_group_link").size(), 1u);
}

// An entry's name is the last segment of its path, under both ways of naming a folder: a path
// whose last segment trimming would change is refused rather than stored beside the trimmed one.
TEST_F(WorkspaceFiles, AFolderNameIsTheLastSegmentOfItsPath) {
  const std::string fo = folder("fo");
  auto create = [&](const std::string& path) {
    pb::CreateFolderObj m;
    m.set_workspace_id(wkey_);
    m.set_path(path);
    return client_->create_folder(with_token(m, admin_token_));
  };
  // (White space at the end of the whole path is the path rule's.)
  for (const char* path : {"/fo/ pad", "/fo/\u00a0pad"}) {
    auto r = create(path);
    ASSERT_FALSE(r.ok()) << path;
    expect_status(r.error(), StatusCode::kInvalidArgument, "File and folder names cannot begin or end with white space");
  }
  ASSERT_TRUE(create("/fo/pad").ok());
  // By parent and name, the name is trimmed and the path built from it: the same folder.
  pb::CreateWorkspaceFolderObj by_name;
  by_name.set_workspace_id(wkey_);
  by_name.set_parent_id(fo);
  by_name.set_name(" pad ");
  auto again = client_->create_workspace_folder(with_token(by_name, admin_token_));
  ASSERT_FALSE(again.ok());
  expect_status(again.error(), StatusCode::kAlreadyExists, "A file or folder already exists at that path");
  for (const auto& f : all<records::WorkspaceFile>("workspace_file")) {
    EXPECT_TRUE(f.path == "/" + f.name || f.path.ends_with("/" + f.name)) << f.path << " named " << f.name;
  }
}

// A folder a member cannot read is listed above the member's entries with its id and path and
// nothing more of it: no owner, times, links, extension or write rights.
TEST_F(WorkspaceFiles, AHiddenFolderAboveAGrantShowsOnlyItsPathAndId) {
  const std::string a = folder("a");
  file("/a/b.txt", a);
  file("/a/secret.txt", a);
  pb::LinkWorkspaceFolderToGroupObj link;
  link.set_workspace_id(wkey_);
  link.set_folder_id(a);
  link.set_group_id(w_.group.key);
  ASSERT_TRUE(client_->link_workspace_folder_to_group(with_token(link, admin_token_)).ok());
  grant(FilesystemSandboxSubjectType::User, member_.key, "/a/b.txt", FilesystemSandboxAccess::ReadWrite);
  auto r = list(member_token_);
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->message.files_size(), 2) << "b.txt and the folder above it";
  const auto& hidden = r->message.files(1);
  pb::WorkspaceFileObject expected;
  expected.set_id(a);
  expected.set_workspace_id(wkey_);
  expected.set_path("/a");
  expected.set_name("a");
  expected.set_kind("folder");
  expected.set_can_read(true);
  EXPECT_EQ(qel_dashboard::encode(hidden), qel_dashboard::encode(expected)) << hidden.DebugString();
  EXPECT_EQ(r->message.files(0).path(), "/a/b.txt");
  EXPECT_EQ(r->message.files(0).parent_id(), a);
}

}  // namespace
}  // namespace qel::dashboard_server

namespace qel::dashboard_server {
namespace {
namespace pb = qel_dashboard;
using docdb::RecordId;
using records::FilesystemSandboxAccess;
using records::FilesystemSandboxSubjectType;

constexpr std::string_view kOverBudget = " bytes, more than the listing budget of 62914560 bytes";

// The refusal of a write that would make the workspace's file listings pass their budget.
void expect_over_budget(const pb::CallStatus& s) {
  EXPECT_EQ(s.code, pb::kInvalidArgument) << s.message;
  const std::string_view head = "The file listing of this workspace would take ";
  const std::string_view m = s.message;
  ASSERT_TRUE(m.starts_with(head) && m.ends_with(kOverBudget)) << m;
  const std::string n(m.substr(head.size(), m.size() - head.size() - kOverBudget.size()));
  ASSERT_FALSE(n.empty());
  EXPECT_EQ(n.find_first_not_of("0123456789"), std::string::npos) << m;
  EXPECT_GT(std::stoull(n), routes::kListingBudget) << m;
}

// The file listings filled close to their budget through the methods that make them longer.
// The member reads the whole tree through a grant, without writing.
class FileListingBudget : public WorkspaceFiles {
 protected:
  void SetUp() override {
    WorkspaceFiles::SetUp();
    if (HasFatalFailure()) return;
    grant(FilesystemSandboxSubjectType::User, member_.key, "/", FilesystemSandboxAccess::Read);
  }
  // The test's client with the application's own limit: a listing of up to 64 MiB reaches the test.
  pb::DashboardClient reader() { return client_->with_receive_limit(routes::kListingReplyLimit); }
  qel::Result<pb::Response<pb::ListWorkspaceFilesReply>, pb::CallStatus> read(
      const std::string& token, const std::optional<std::string>& prefix = std::nullopt) {
    pb::ListWorkspaceFilesObj m;
    m.set_workspace_id(wkey_);
    if (prefix) m.set_path_prefix(*prefix);
    return reader().list_workspace_files(with_token(m, token));
  }
  // The listing as `token` reads it (no parent, no prefix); empty after a failure.
  std::string listing(const std::string& token) {
    auto r = read(token);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? qel_dashboard::encode(r->message) : std::string();
  }
  size_t fill_to(size_t target) {
    return testing::fill_file_listing(*db_, w_.workspace, admin_, target,
                                      [&] { return listing(admin_token_).size(); });
  }
  // Every way `token` can read the tree answers within the budget: the whole listing, by prefix
  // and by ListDir of the root and of each folder given, and by parent.
  void expect_readable(const std::string& token, const std::vector<std::string>& folders = {}) {
    auto within = [&](const auto& r, const std::string& what) {
      ASSERT_TRUE(r.ok()) << what << ": " << r.error().message;
      EXPECT_LE(r->message.ByteSizeLong(), routes::kListingBudget) << what;
    };
    auto whole = read(token);
    within(whole, "listing");
    if (whole.ok()) {
      EXPECT_GT(whole->message.files_size(), 0);
    }
    within(read(token, "/"), "listing of /");
    std::vector<std::string> paths{"/"};
    for (const auto& f : folders) paths.push_back(f);
    for (const auto& path : paths) {
      pb::ListDirObj dir;
      dir.set_workspace_id(wkey_);
      dir.set_path(path);
      dir.set_recursive(true);
      within(reader().list_dir(with_token(dir, token)), "ListDir " + path);
    }
    for (const auto& f : all<records::WorkspaceFile>("workspace_file")) {
      if (f.path != "/fill") continue;
      pb::ListWorkspaceFilesObj by_parent;
      by_parent.set_workspace_id(wkey_);
      by_parent.set_parent_id(f.id->key);
      within(reader().list_workspace_files(with_token(by_parent, token)), "listing by parent");
    }
  }
  pb::CreateFolderObj folder_request(const std::string& path) {
    pb::CreateFolderObj m;
    m.set_workspace_id(wkey_);
    m.set_path(path);
    return m;
  }
  std::string folder_at(const std::string& path) {
    auto r = client_->create_folder(with_token(folder_request(path), admin_token_));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? r->message.created_id() : "";
  }
  qel::Result<void, pb::CallStatus> rename(const std::string& token, const std::string& id, const std::string& name) {
    pb::RenameWorkspaceFileObj m;
    m.set_workspace_id(wkey_);
    m.set_file_id(id);
    m.set_new_name(name);
    return outcome(client_->rename_workspace_file(with_token(m, token)));
  }
  qel::Result<void, pb::CallStatus> move(const std::string& id, const std::string& parent) {
    pb::MoveWorkspaceFileObj m;
    m.set_workspace_id(wkey_);
    m.set_file_id(id);
    if (!parent.empty()) m.set_new_parent_id(parent);
    return outcome(client_->move_workspace_file(with_token(m, admin_token_)));
  }
  qel::Result<void, pb::CallStatus> create_in(const std::string& token, const std::string& parent,
                                              const std::string& name) {
    pb::CreateWorkspaceFolderObj m;
    m.set_workspace_id(wkey_);
    m.set_parent_id(parent);
    m.set_name(name);
    return outcome(client_->create_workspace_folder(with_token(m, token)));
  }
  qel::Result<void, pb::CallStatus> create_at(const std::string& token, const std::string& path) {
    return outcome(client_->create_folder(with_token(folder_request(path), token)));
  }
  qel::Result<void, pb::CallStatus> link(const std::string& folder, const std::string& group) {
    pb::LinkWorkspaceFolderToGroupObj m;
    m.set_workspace_id(wkey_);
    m.set_folder_id(folder);
    m.set_group_id(group);
    return outcome(client_->link_workspace_folder_to_group(with_token(m, admin_token_)));
  }
  std::string get_workspace_file_id(const std::string& path) {
    for (const auto& f : all<records::WorkspaceFile>("workspace_file")) {
      if (f.path == path) return f.id->key;
    }
    ADD_FAILURE() << "no entry at " << path;
    return "";
  }
  RecordId add_group(const std::string& name) {
    records::Group g{.workspace_id = w_.workspace, .name = name};
    return create("group", records::encode(g));
  }
  size_t bound() {
    docdb::Database db = *db_;
    auto b = routes::files_listing_bound(db, w_.workspace);
    EXPECT_TRUE(b.ok()) << b.error().message;
    return b.ok() ? *b : 0;
  }
  // Runs `write` and checks the bound of the tree's listings that the budget keeps for the next
  // check: no less than the tree's bound after it; for a write checked against a kept bound, no
  // read of the tree, and what the write added to the kept bound (the growth it was let through
  // with) no less than what it added to the tree's bound, nor much more. A refused write changes
  // nothing. Every listing stays within the bound.
  void write_checking_kept_bound(const std::string& context,
                                 const std::function<qel::Result<void, pb::CallStatus>()>& write) {
    docdb::Database db = *db_;
    const auto kept_before = routes::kept_files_bound(db, w_.workspace);
    const size_t before = bound();
    const uint64_t reads = routes::kept_listings_read();
    const auto written = write();
    const uint64_t read_now = routes::kept_listings_read() - reads;
    const auto kept_after = routes::kept_files_bound(db, w_.workspace);
    const size_t after = bound();
    if (!written.ok()) {
      EXPECT_EQ(after, before) << context << " was refused (" << written.error().message << ")";
    }
    if (kept_after) {
      EXPECT_GE(*kept_after, after) << context;
    }
    if (kept_before) {
      EXPECT_EQ(read_now, 0u) << context << ": the tree was read";
      if (written.ok() && read_now == 0) {
        ASSERT_TRUE(kept_after) << context << ": the bound was not kept";
        const size_t growth = *kept_after - *kept_before;
        EXPECT_GE(before + growth, after) << context;
        EXPECT_LE(growth, (after > before ? after - before : 0) + 4096) << context;
      }
    }
    EXPECT_LE(listing(admin_token_).size(), after) << context;
    EXPECT_LE(listing(member_token_).size(), after) << context;
  }
};

// Each write that makes the tree's listing longer, made again and again once the listing is
// close to its budget: the first that would pass it is refused, leaves nothing, and is refused
// again; the budget is used up to less than one write; every member can still read the tree.
struct GrowingWrite {
  std::string name;
  size_t growth;  // at most what one write adds to the listing
};

void PrintTo(const GrowingWrite& w, std::ostream* os) { *os << w.name; }

class FileListingBudgetOfEachWrite : public FileListingBudget, public ::testing::WithParamInterface<GrowingWrite> {};

TEST_P(FileListingBudgetOfEachWrite, IsRefusedOnceTheListingIsFull) {
  const GrowingWrite& kind = GetParam();
  const std::string segment(30000, 's');
  // What the writes act on, made before the listing is filled.
  std::vector<std::string> targets;
  std::string place;
  if (kind.name == "CreateWorkspaceFolder") {
    place = folder_at("/" + segment);  // each child's path holds the parent's
  } else if (kind.name == "RenameWorkspaceFile") {
    const std::string r = folder("r");
    for (int n = 0; n < 60; ++n) targets.push_back(file("/r/" + std::to_string(n), r));
  } else if (kind.name == "MoveWorkspaceFile") {
    place = folder_at("/" + segment);
    for (int n = 0; n < 40; ++n) {
      targets.push_back(folder("m" + std::to_string(n)));
      file("/m" + std::to_string(n) + "/x", targets.back());
    }
  } else if (kind.name == "LinkWorkspaceFolderToGroup") {
    place = folder("linked");
    for (int n = 0; n < 200; ++n) targets.push_back(add_group("g" + std::to_string(n)).key);
  }
  fill_to(routes::kListingBudget - 20 * kind.growth);

  auto write = [&](int n) -> qel::Result<void, pb::CallStatus> {
    const std::string tag = std::to_string(n) + "-";
    if (kind.name == "CreateWorkspaceFolder") return create_in(admin_token_, place, tag + std::string(1000, 'c'));
    if (kind.name == "CreateFolder") return create_at(admin_token_, "/" + tag + segment);
    if (kind.name == "RenameWorkspaceFile") return rename(admin_token_, targets.at(n), tag + std::string(1000, 'r'));
    if (kind.name == "MoveWorkspaceFile") return move(targets.at(n), place);
    return link(place, targets.at(n));
  };
  const int most = targets.empty() ? 60 : static_cast<int>(targets.size()) - 1;
  auto [accepted, refused] = testing::write_until_refused(0, most, write);
  ASSERT_TRUE(refused) << accepted << " writes, none refused";
  EXPECT_GE(accepted, 10);
  expect_over_budget(*refused);
  const std::string full = listing(admin_token_);
  EXPECT_LE(full.size(), routes::kListingBudget);
  EXPECT_GT(full.size() + kind.growth, routes::kListingBudget) << accepted;
  // Refused again, and nothing of the refused writes was stored.
  auto again = write(accepted);
  ASSERT_FALSE(again.ok());
  expect_over_budget(again.error());
  EXPECT_EQ(listing(admin_token_), full);
  expect_readable(admin_token_, {"/fill"});
  expect_readable(member_token_, {"/fill"});
}

INSTANTIATE_TEST_SUITE_P(Writes, FileListingBudgetOfEachWrite,
                         ::testing::Values(GrowingWrite{"CreateWorkspaceFolder", 34 * 1024},
                                           GrowingWrite{"CreateFolder", 64 * 1024},
                                           GrowingWrite{"RenameWorkspaceFile", 2200},
                                           GrowingWrite{"MoveWorkspaceFile", 64 * 1024},
                                           GrowingWrite{"LinkWorkspaceFolderToGroup", 64}),
                         [](const auto& info) { return info.param.name; });

// Members with grants of their own fill one tree together, each in a place only it may write: the
// refusals come to each alike, and everyone reads the tree afterwards, the reader of a few deep
// entries (who sees folders above them in the place of records it may not read) too.
TEST_F(FileListingBudget, MembersFillingOneTreeTogetherAreRefusedAlike) {
  auto [writer_token, writer] = account("writer", "writer@x.org");
  auto [reader_token, reader] = account("reader", "reader@x.org");
  auto w = *get<records::Workspace>(w_.workspace);
  w.members.push_back(writer);
  w.members.push_back(reader);
  put(w);
  const std::string team = folder("team"), share = folder("share");
  grant(FilesystemSandboxSubjectType::Group, w_.group.key, "/team", FilesystemSandboxAccess::ReadWrite);
  grant(FilesystemSandboxSubjectType::User, writer.key, "/share", FilesystemSandboxAccess::ReadWrite);
  const std::string deep = folder("deep", team);
  grant(FilesystemSandboxSubjectType::User, reader.key, "/team/deep", FilesystemSandboxAccess::Read);
  fill_to(routes::kListingBudget - 1024 * 1024);

  const std::string segment(20000, 'p');
  int refusals = 0, accepted = 0;
  for (int round = 0; round < 20; ++round) {
    const std::string tag = std::to_string(round) + "-";
    const std::vector<std::function<qel::Result<void, pb::CallStatus>()>> turns = {
        [&] { return create_at(admin_token_, "/a-" + tag + segment); },
        [&] { return create_in(member_token_, team, tag + std::string(1000, 'm')); },
        [&] { return create_in(member_token_, deep, tag + std::string(1000, 'd')); },
        [&] { return create_at(writer_token, "/share/" + tag + segment); }};
    for (const auto& turn : turns) {
      auto r = turn();
      if (r.ok()) {
        ++accepted;
        continue;
      }
      ++refusals;
      expect_over_budget(r.error());
    }
  }
  EXPECT_GT(refusals, 0);
  EXPECT_GE(accepted, 20);
  EXPECT_GT(listing(admin_token_).size() + 64 * 1024, routes::kListingBudget);
  expect_readable(admin_token_, {"/fill", "/team", "/share"});
  expect_readable(member_token_, {"/team", "/team/deep"});
  expect_readable(writer_token, {"/share"});
  expect_readable(reader_token, {"/team", "/team/deep"});
}

// At the full budget, and over it for a tree stored so straight in the store, what makes nothing
// listed longer still goes through: a shorter or equal rename, a move to a shorter place, an
// unlink, deletions. What makes the listing longer is refused over the budget even when the
// listing was over it before.
TEST_F(FileListingBudget, WritesThatGrowNothingPassAtTheFullBudget) {
  const std::string keep = folder_at("/keep-" + std::string(20000, 'k'));
  const std::string inner = folder("inner", keep);
  const std::string a = file("/keep-" + std::string(20000, 'k') + "/inner/" + std::string(1000, 'a'), inner);
  const std::string b = file("/keep-" + std::string(20000, 'k') + "/" + std::string(1000, 'b'), keep);
  const std::string gone = file("/gone.txt");
  ASSERT_TRUE(link(inner, w_.group.key).ok());
  fill_to(routes::kListingBudget - 2 * 1024 * 1024);
  auto [accepted, refused] = testing::write_until_refused(0, 60, [&](int n) {
    return create_at(admin_token_, "/" + std::to_string(n) + "-" + std::string(30000, 'z'));
  });
  ASSERT_TRUE(refused);
  expect_over_budget(*refused);
  EXPECT_GT(listing(admin_token_).size() + 64 * 1024, routes::kListingBudget);

  struct Case {
    std::string what;
    std::function<qel::Result<void, pb::CallStatus>()> write;
  };
  auto unlink = [&] {
    pb::UnlinkWorkspaceFolderFromGroupObj m;
    m.set_workspace_id(wkey_);
    m.set_folder_id(inner);
    m.set_group_id(w_.group.key);
    return outcome(client_->unlink_workspace_folder_from_group(with_token(m, admin_token_)));
  };
  auto remove = [&](const std::string& id, bool recursive) {
    pb::DeleteWorkspaceFileObj m;
    m.set_workspace_id(wkey_);
    m.set_file_id(id);
    m.set_recursive(recursive);
    return outcome(client_->delete_workspace_file(with_token(m, admin_token_)));
  };
  const std::vector<Case> cases = {
      {"a rename to the same name", [&] { return rename(admin_token_, b, std::string(1000, 'b')); }},
      {"a shorter rename", [&] { return rename(admin_token_, b, "b"); }},
      {"a shorter rename of a folder with what it holds", [&] { return rename(admin_token_, keep, "k"); }},
      {"a move to a shorter place", [&] { return move(a, ""); }},
      {"an unlink", unlink},
      {"a deletion of a file", [&] { return remove(gone, false); }},
      {"a deletion of a folder with what it holds", [&] { return remove(keep, true); }},
  };
  for (const auto& c : cases) {
    auto r = c.write();
    EXPECT_TRUE(r.ok()) << c.what << ": " << r.error().message;
  }
  const size_t freed = listing(admin_token_).size();
  EXPECT_LT(freed + 60 * 1024, routes::kListingBudget);

  // Over the budget straight in the store, below the reply limit: shortening and deleting go
  // through, lengthening does not.
  const std::string big = file("/big-" + std::string(1024 * 1024, 'B'));
  const std::string small = file("/small");
  ASSERT_GT(listing(admin_token_).size(), routes::kListingBudget);
  auto longer = rename(admin_token_, small, std::string(1000, 'l'));
  ASSERT_FALSE(longer.ok());
  expect_over_budget(longer.error());
  auto created = create_at(admin_token_, "/new");
  ASSERT_FALSE(created.ok());
  expect_over_budget(created.error());
  EXPECT_TRUE(rename(admin_token_, big, "big").ok());
  EXPECT_LT(listing(admin_token_).size(), routes::kListingBudget);
  EXPECT_TRUE(remove(small, false).ok());
  EXPECT_TRUE(create_at(admin_token_, "/new").ok());
  expect_readable(admin_token_, {"/fill"});
  expect_readable(member_token_, {"/fill"});
}

// A reader who may read only the entries deep inside folders made without an extension id under
// /extensions/<id> reads those folders as synthetic ones, which carry the extension id the path
// names: that reader's listing is longer than the administrator's, and the budget holds for it.
TEST_F(FileListingBudget, AReaderOfDeepEntriesIsCountedWithTheFoldersItSeesInstead) {
  auto [reader_token, reader] = account("reader", "reader@x.org");
  auto w = *get<records::Workspace>(w_.workspace);
  w.members.push_back(reader);
  put(w);
  const std::string extension(30000, 'e');
  const std::string root = "/extensions/" + extension;
  folder_at("/extensions");
  folder_at(root);
  grant(FilesystemSandboxSubjectType::User, reader.key, "/fill", FilesystemSandboxAccess::Read);
  fill_to(routes::kListingBudget - 3 * 1024 * 1024);

  // Each step: a folder by its path, then a folder inside it, the one entry there the reader
  // may read.
  int refusals = 0, steps = 0;
  for (int n = 0; n < 60 && refusals == 0; ++n) {
    const std::string path = root + "/f" + std::to_string(n);
    auto made = create_at(admin_token_, path);
    if (!made.ok()) {
      expect_over_budget(made.error());
      ++refusals;
      break;
    }
    grant(FilesystemSandboxSubjectType::User, reader.key, path + "/x", FilesystemSandboxAccess::Read);
    const std::string parent = get_workspace_file_id(path);
    auto inside = create_in(admin_token_, parent, "x");
    if (!inside.ok()) {
      expect_over_budget(inside.error());
      ++refusals;
    }
    ++steps;
  }
  ASSERT_EQ(refusals, 1) << steps;
  EXPECT_GE(steps, 10);
  const size_t admin = listing(admin_token_).size(), read = listing(reader_token).size();
  EXPECT_LE(read, routes::kListingBudget);
  EXPECT_GT(read + 128 * 1024, routes::kListingBudget);
  EXPECT_GT(read, admin + static_cast<size_t>(steps) * extension.size() / 2) << admin;
  expect_readable(reader_token, {"/fill", root});
  expect_readable(admin_token_, {"/fill", root});
}

// A new entry's growth, which lets a write through without reading the tree while the kept bound
// plus it is within the budget, is never less than what the entry added to the bound: at the top,
// in an empty folder, for an extension with no folders above, and over entries stored below its
// path before (whose parent ids change from synthetic to the new folder's).
TEST_F(FileListingBudget, ANewEntrysGrowthIsNoLessThanWhatItAdds) {
  docdb::Database db = *db_;
  auto bound = [&] {
    auto b = routes::files_listing_bound(db, w_.workspace);
    EXPECT_TRUE(b.ok());
    return b.ok() ? *b : 0;
  };
  const std::string ext(200, 'e');
  std::string top;
  struct Case {
    std::string what;
    std::function<std::string()> write;  // the new entry's key
  };
  const std::vector<Case> cases = {
      {"a folder at the top", [&] { return top = folder("top"); }},
      {"a folder in an empty folder", [&] { return folder("child", top); }},
      {"a folder for an extension", [&] {
         pb::CreateWorkspaceFolderObj m;
         m.set_workspace_id(wkey_);
         m.set_name("x");
         m.set_extension_id(ext);
         auto r = client_->create_workspace_folder(with_token(m, admin_token_));
         EXPECT_TRUE(r.ok()) << r.error().message;
         return r.ok() ? r->message.created_id() : "";
       }},
      {"a folder over entries stored below it", [&] { return folder_at("/o"); }},
      {"a folder by path inside it", [&] { return folder_at("/o/h"); }},
      {"a folder above the extension's", [&] { return folder_at("/extensions"); }},
  };
  for (const char* path : {"/o/f", "/o/g", "/o/h/i"}) file(path);
  for (const auto& c : cases) {
    const size_t before = bound();
    const std::string key = c.write();
    ASSERT_FALSE(key.empty()) << c.what;
    const size_t after = bound();
    auto entry = get<records::WorkspaceFile>(RecordId{"workspace_file", key});
    ASSERT_TRUE(entry) << c.what;
    auto growth = routes::files_listing_growth_of_new_entry(db, *entry);
    ASSERT_TRUE(growth.ok()) << c.what;
    EXPECT_GE(*growth + before, after) << c.what;
    EXPECT_LT(*growth + before, after + 4096) << c.what;
  }
}

// Random writes of every kind on a small tree, with shapes among them that only the store holds
// (entries below a path no folder holds, a second folder at a folder's path, ids longer than the
// synthetic ones): after each, the bound kept for the next check is no less than the tree's bound;
// a write checked against a kept bound reads no tree, and what it adds to the kept bound (the
// growth it let through with) is no less than what it added to the tree's bound, nor much more.
TEST_F(FileListingBudget, RandomWritesKeepTheBoundTheyAreCheckedWithSound) {
  auto make_group = [&](const std::string& key) {
    records::Group g{.workspace_id = w_.workspace, .name = key.substr(0, 8)};
    EXPECT_TRUE(db_->create(RecordId{"group", key}, records::encode(g)).ok());
    return key;
  };
  const std::vector<std::string> groups = {w_.group.key, make_group("g"), make_group(std::string(60, 'g'))};
  const std::string ext = std::string(60, 'e');
  const std::vector<std::string> names = {"a", "b", "ab", "extensions", ext, std::string(40, 'n')};
  auto admin = [&](auto request) { return with_token(std::move(request), admin_token_); };
  int stored = 0;
  auto store_entry = [&](const std::string& path, std::string_view kind, std::optional<std::string> key) {
    records::WorkspaceFile f{.workspace_id = w_.workspace,
                             .path = path,
                             .name = path.substr(path.rfind('/') + 1),
                             .kind = std::string(kind),
                             .owner_user_id = admin_};
    auto made = key ? db_->create(RecordId{"workspace_file", *key}, records::encode(f))
                    : db_->create("workspace_file", records::encode(f));
    EXPECT_TRUE(made.ok()) << path;
  };

  for (uint32_t seed = 31; seed < 43; ++seed) {
    ASSERT_TRUE(db_->query("DELETE workspace_file").ok());
    ASSERT_TRUE(db_->query("DELETE workspace_folder_group_link").ok());
    std::mt19937 rng(seed);
    auto one_of = [&](const auto& list) { return list[rng() % list.size()]; };
    // Folders made without an extension id where the path names one: their synthetic folders
    // carry the id, and are longer than their records.
    for (const std::string& path : {std::string("/extensions"), "/extensions/" + ext}) folder_at(path);
    for (int step = 0; step < 150; ++step) {
      // By path, so that a seed picks the same entries whatever ids the store gave them.
      auto entries = all<records::WorkspaceFile>("workspace_file");
      std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return std::tie(a.path, a.kind, a.id->key) < std::tie(b.path, b.kind, b.id->key);
      });
      std::vector<records::WorkspaceFile> folders;
      for (const auto& e : entries) {
        if (e.kind == "folder") folders.push_back(e);
      }
      auto some_folder = [&]() -> std::optional<records::WorkspaceFile> {
        if (folders.empty() || rng() % 4 == 0) return std::nullopt;
        return one_of(folders);
      };
      const int op = entries.empty() ? static_cast<int>(rng() % 4) : static_cast<int>(rng() % 16);
      std::string what;
      std::function<qel::Result<void, pb::CallStatus>()> write;
      if (op < 2) {
        pb::CreateWorkspaceFolderObj m;
        m.set_workspace_id(wkey_);
        m.set_name(one_of(names));
        if (auto parent = some_folder()) m.set_parent_id(parent->id->key);
        else if (rng() % 3 == 0) m.set_extension_id(rng() % 2 ? ext : "e");
        what = "CreateWorkspaceFolder " + m.ShortDebugString();
        write = [&, m] { return outcome(client_->create_workspace_folder(admin(m))); };
      } else if (op < 4) {
        auto parent = some_folder();
        pb::CreateFolderObj m = folder_request((parent ? parent->path : "") + "/" + one_of(names));
        what = "CreateFolder " + m.path();
        write = [&, m] { return outcome(client_->create_folder(admin(m))); };
      } else if (op < 6) {
        pb::MoveWorkspaceFileObj m;
        m.set_workspace_id(wkey_);
        const auto entry = one_of(entries);
        m.set_file_id(entry.id->key);
        // Half of them into a folder that holds nothing yet: the paths above the new place may
        // come to lie above an entry.
        std::vector<records::WorkspaceFile> empty;
        for (const auto& f : folders) {
          const bool holds = std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
            return e.path.size() > f.path.size() && routes::path_is_within(e.path, f.path);
          });
          if (!holds) empty.push_back(f);
        }
        auto parent = !empty.empty() && rng() % 2 ? std::optional(one_of(empty)) : some_folder();
        if (parent) m.set_new_parent_id(parent->id->key);
        what = "MoveWorkspaceFile " + entry.path + " into " + (parent ? parent->path : "/");
        write = [&, m] { return outcome(client_->move_workspace_file(admin(m))); };
      } else if (op < 8) {
        pb::RenameWorkspaceFileObj m;
        m.set_workspace_id(wkey_);
        const auto entry = one_of(entries);
        m.set_file_id(entry.id->key);
        m.set_new_name(one_of(names));
        what = "RenameWorkspaceFile " + entry.path + " to " + m.new_name();
        write = [&, m] { return outcome(client_->rename_workspace_file(admin(m))); };
      } else if (op < 10) {
        pb::DeleteWorkspaceFileObj m;
        m.set_workspace_id(wkey_);
        const auto entry = one_of(entries);
        m.set_file_id(entry.id->key);
        m.set_recursive(op == 8);
        what = std::string("DeleteWorkspaceFile ") + (op == 8 ? "recursive " : "") + entry.path;
        write = [&, m] { return outcome(client_->delete_workspace_file(admin(m))); };
      } else if (op == 10) {
        pb::DeleteFileObj m;
        m.set_workspace_id(wkey_);
        m.set_path(one_of(entries).path);
        what = "DeleteFile " + m.path();
        write = [&, m] { return outcome(client_->delete_file(admin(m))); };
      } else if (op < 13 && !folders.empty()) {
        const auto folder = one_of(folders);
        const std::string group = one_of(groups);
        what = (op == 11 ? "LinkWorkspaceFolderToGroup " : "UnlinkWorkspaceFolderFromGroup ") + folder.path;
        write = [&, op, folder, group]() -> qel::Result<void, pb::CallStatus> {
          if (op == 11) return link(folder.id->key, group);
          pb::UnlinkWorkspaceFolderFromGroupObj m;
          m.set_workspace_id(wkey_);
          m.set_folder_id(folder.id->key);
          m.set_group_id(group);
          return outcome(client_->unlink_workspace_folder_from_group(admin(m)));
        };
      } else {
        // Straight in the store: a file below an entry that is not its stored parent, or below a
        // path that holds nothing; a second folder at a folder's path with a longer id; a folder
        // below a path that holds nothing.
        const std::string place = rng() % 3 == 0 ? "/ghost" + std::to_string(rng() % 3) : one_of(entries).path;
        if (op == 13) store_entry(place + "/" + one_of(names), "file", std::nullopt);
        else if (op == 14 && !folders.empty()) {
          store_entry(one_of(folders).path, "folder", "twin" + std::to_string(++stored) + std::string(40, 't'));
        } else {
          store_entry(place + "/" + one_of(names), "folder", std::nullopt);
        }
        continue;
      }
      const std::string context = "seed " + std::to_string(seed) + " step " + std::to_string(step) + ": " + what;
      write_checking_kept_bound(context, write);
    }
  }
}

// The shapes where a removal, move or rename lengthens what stays listed, each checked as the
// random writes are, against a bound kept from the write before: a folder's removal over entries
// it was not the stored parent of (listed under the longer synthetic id after it); a move into a
// folder that held nothing, whose synthetic folder (with the extension id its path names) is
// longer than its record; folders with long ids moved to a path entries already lie below (one of
// them up to the path it lay below): those entries are listed under the id; a linked folder moved
// deeper; a longer rename.
TEST_F(FileListingBudget, RemovalsAndMovesThatLengthenTheListingAreCounted) {
  auto store_entry = [&](const std::string& path, std::string_view kind, const std::string& key = "") {
    records::WorkspaceFile f{.workspace_id = w_.workspace,
                             .path = path,
                             .name = path.substr(path.rfind('/') + 1),
                             .kind = std::string(kind),
                             .owner_user_id = admin_};
    auto made = key.empty() ? db_->create("workspace_file", records::encode(f))
                            : db_->create(RecordId{"workspace_file", key}, records::encode(f));
    EXPECT_TRUE(made.ok()) << path;
    return made.ok() ? records::read_record_id(*made)->key : "";
  };
  auto admin = [&](auto request) { return with_token(std::move(request), admin_token_); };
  auto delete_path = [&](const std::string& path) {
    return [&, path] {
      pb::DeleteFileObj m;
      m.set_workspace_id(wkey_);
      m.set_path(path);
      return outcome(client_->delete_file(admin(m)));
    };
  };
  auto move_to = [&](const std::string& id, const std::string& parent) {
    return [&, id, parent] { return move(id, parent); };
  };
  const std::string ext(60, 'e'), long_name(40, 'l');
  folder_at("/extensions");
  folder_at("/extensions/" + ext);
  const std::string in = folder_at("/extensions/" + ext + "/in");
  folder_at("/" + long_name);
  store_entry("/" + long_name + "/stray", "file");
  store_entry("/" + long_name + "/deep/stray", "file");
  const std::string src = folder("src");
  const std::string ghost = store_entry("/src/ghost", "folder", std::string(60, 'k'));
  const std::string dup = store_entry("/dup/dup", "folder", std::string(60, 'd'));
  for (const char* path : {"/ghost/inner/f", "/ghost/a", "/ghost/b", "/ghost/c", "/dup/a", "/dup/b", "/dup/c"}) {
    store_entry(path, "file");
  }
  const std::string linked = folder("linked");
  ASSERT_TRUE(link(linked, w_.group.key).ok());
  const std::string mover = folder("m");

  struct Case {
    std::string what;
    std::function<qel::Result<void, pb::CallStatus>()> write;
  };
  const std::vector<Case> cases = {
      {"a folder's removal over entries it was not the stored parent of", delete_path("/" + long_name)},
      {"a move into a folder that held nothing", move_to(mover, in)},
      {"a folder with a long id moved to a path entries lie below", move_to(ghost, "")},
      {"a folder moved up to the path it lay below", move_to(dup, "")},
      {"a linked folder moved deeper", move_to(linked, src)},
      {"a longer rename of a folder with what it holds", [&] { return rename(admin_token_, in, long_name); }},
      {"a folder's removal with what it holds", [&] {
         pb::DeleteWorkspaceFileObj m;
         m.set_workspace_id(wkey_);
         m.set_file_id(src);
         m.set_recursive(true);
         return outcome(client_->delete_workspace_file(admin(m)));
       }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // A write of its own first, so that the case is checked against a kept bound.
    ASSERT_TRUE(create_at(admin_token_, "/before-" + std::to_string(i)).ok());
    ASSERT_TRUE(routes::kept_files_bound(*db_, w_.workspace)) << cases[i].what;
    const size_t before = bound();
    write_checking_kept_bound(cases[i].what, cases[i].write);
    if (i < 4) {
      EXPECT_GT(bound(), before) << cases[i].what << " lengthens the listing";
    }
  }
}

// Four connections adding at once until each is refused: the checks of writes committed one
// after another hold together, so the listing ends within the budget and close to it.
TEST_F(FileListingBudget, WritersAtOnceEndWithinTheBudget) {
  fill_to(routes::kListingBudget - 2 * 1024 * 1024);
  const std::string segment(30000, 'w');
  std::vector<testing::UntilRefused> results(4);
  std::vector<std::thread> writers;
  for (size_t t = 0; t < results.size(); ++t) {
    writers.emplace_back([&, t] {
      pb::DashboardClient own = another_client();
      results[t] = testing::write_until_refused(0, 60, [&](int n) {
        pb::CreateFolderObj m;
        m.set_workspace_id(wkey_);
        m.set_path("/w" + std::to_string(t) + "-" + std::to_string(n) + "-" + segment);
        return outcome(own.create_folder(with_token(m, admin_token_)));
      });
    });
  }
  for (auto& w : writers) w.join();
  int accepted = 0;
  for (const auto& r : results) {
    accepted += r.accepted;
    ASSERT_TRUE(r.refused);
    expect_over_budget(*r.refused);
  }
  EXPECT_GE(accepted, 20);
  const size_t listed = listing(admin_token_).size();
  EXPECT_LE(listed, routes::kListingBudget);
  EXPECT_GT(listed + 64 * 1024, routes::kListingBudget);
  expect_readable(member_token_, {"/fill"});
}

// The grant listing has the budget of the other listings: grants of 64 KiB subjects and prefixes
// are refused once the listing would pass it (and leave nothing), a manager and the administrator
// still read every grant's id, and deleting one makes room again. A grant made longer by an update
// is refused alike; a shorter one passes.
TEST_F(FileListingBudget, TheSandboxGrantListingHasABudget) {
  auto [manager_token, manager] = account("manager", "manager@x.org");
  auto w = *get<records::Workspace>(w_.workspace);
  w.members.push_back(manager);
  put(w);
  pb::AddRoleObj role;
  role.set_workspace_id(wkey_);
  role.set_name("Managers");
  role.add_permissions("manage_workspace");
  auto made = client_->add_role(with_token(role, admin_token_));
  ASSERT_TRUE(made.ok()) << made.error().message;
  pb::AssignRoleToUserObj assign;
  assign.set_workspace_id(wkey_);
  assign.set_role_id(made->message.created_id());
  assign.set_user_id(manager.key);
  ASSERT_TRUE(client_->assign_role_to_user(with_token(assign, admin_token_)).ok());

  const std::string subject(64 * 1024 - 64, 's');
  const std::string prefix = "/" + std::string(64 * 1024 - 64, 'p');
  // Most of the budget straight in the store, the rest through the method.
  const size_t one = 2 * (64 * 1024);
  for (size_t i = 0; i + 8 < routes::kListingBudget / one; ++i) {
    grant(FilesystemSandboxSubjectType::Group, subject, prefix, FilesystemSandboxAccess::Read);
  }
  const size_t stored = all<records::FilesystemSandboxGrant>("workspace_filesystem_sandbox_grant").size();
  pb::AddFilesystemSandboxGrantObj add;
  add.set_workspace_id(wkey_);
  add.set_subject_type("group");
  add.set_subject_id(subject);
  add.set_path_prefix(prefix);
  add.set_access("read_write");
  auto write = [&](int) { return outcome(client_->add_filesystem_sandbox_grant(with_token(add, manager_token))); };
  auto expect_refused = [&](const std::optional<pb::CallStatus>& r) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->code, pb::kInvalidArgument);
    EXPECT_TRUE(r->message.starts_with("The sandbox grant listing of this workspace would take ") &&
                r->message.ends_with(kOverBudget))
        << r->message;
  };
  auto [accepted, refused] = testing::write_until_refused(0, 20, write);
  EXPECT_GE(accepted, 1);
  expect_refused(refused);
  // Small ones close the gap to the budget.
  pb::AddFilesystemSandboxGrantObj small = add;
  small.set_subject_id("small");
  auto write_small = [&](int n) {
    small.set_path_prefix("/small-" + std::to_string(n) + std::string(1000, 'x'));
    return outcome(client_->add_filesystem_sandbox_grant(with_token(small, manager_token)));
  };
  auto [small_accepted, small_refused] = testing::write_until_refused(0, 200, write_small);
  expect_refused(small_refused);
  const size_t count = stored + static_cast<size_t>(accepted + small_accepted);
  EXPECT_EQ(all<records::FilesystemSandboxGrant>("workspace_filesystem_sandbox_grant").size(), count)
      << "the refused ones left nothing";

  pb::ListFilesystemSandboxGrantsObj list;
  list.set_workspace_id(wkey_);
  std::string big_id, small_id;
  for (const std::string& token : {manager_token, admin_token_}) {
    auto listed = reader().list_filesystem_sandbox_grants(with_token(list, token));
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    EXPECT_LE(listed->message.ByteSizeLong(), routes::kListingBudget);
    EXPECT_EQ(static_cast<size_t>(listed->message.grants_size()), count);
    for (const auto& g : listed->message.grants()) {
      if (g.subject_id() == subject) big_id = g.id();
      if (g.subject_id() == "small") small_id = g.id();
    }
  }
  ASSERT_FALSE(big_id.empty());
  ASSERT_FALSE(small_id.empty());

  pb::UpdateFilesystemSandboxGrantObj update;
  update.set_workspace_id(wkey_);
  update.set_grant_id(big_id);
  update.set_path_prefix("/short");
  ASSERT_TRUE(client_->update_filesystem_sandbox_grant(with_token(update, manager_token)).ok());
  update.set_path_prefix(prefix);  // back to its length: no longer than before
  ASSERT_TRUE(client_->update_filesystem_sandbox_grant(with_token(update, manager_token)).ok());
  update.set_grant_id(small_id);
  update.set_path_prefix("/" + std::string(8 * 1024, 'l'));
  auto longer = client_->update_filesystem_sandbox_grant(with_token(update, manager_token));
  ASSERT_FALSE(longer.ok());
  expect_refused(longer.error());

  pb::DeleteFilesystemSandboxGrantObj del;
  del.set_workspace_id(wkey_);
  del.set_grant_id(big_id);
  ASSERT_TRUE(client_->delete_filesystem_sandbox_grant(with_token(del, manager_token)).ok());
  EXPECT_TRUE(write(0).ok());
}

// Adds keep the grant listing's size from one to the next instead of building the listing each
// time; grants written by another road in between are counted all the same. After two adds
// through the method, the store gets most of the budget straight in; the next adds are refused
// once the listing would pass the budget, and the listing stays within it.
TEST_F(FileListingBudget, AGrantListingSizeKeptBetweenAddsCountsOtherWrites) {
  pb::AddFilesystemSandboxGrantObj add;
  add.set_workspace_id(wkey_);
  add.set_subject_type("extension");
  add.set_access("read");
  for (const char* prefix : {"/first", "/second"}) {
    add.set_subject_id("small");
    add.set_path_prefix(prefix);
    auto made = client_->add_filesystem_sandbox_grant(with_token(add, admin_token_));
    ASSERT_TRUE(made.ok()) << made.error().message;
  }
  const std::string subject(64 * 1024 - 64, 's');
  const std::string prefix = "/" + std::string(64 * 1024 - 64, 'p');
  const size_t one = 2 * (64 * 1024);
  for (size_t i = 0; i + 4 < routes::kListingBudget / one; ++i) {
    grant(FilesystemSandboxSubjectType::Group, subject, prefix, FilesystemSandboxAccess::Read);
  }
  add.set_subject_id(subject);
  add.set_path_prefix(prefix);
  auto write = [&](int) { return outcome(client_->add_filesystem_sandbox_grant(with_token(add, admin_token_))); };
  auto [accepted, refused] = testing::write_until_refused(0, 20, write);
  EXPECT_LE(accepted, 4);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->code, pb::kInvalidArgument);
  EXPECT_TRUE(refused->message.starts_with("The sandbox grant listing of this workspace would take ") &&
              refused->message.ends_with(kOverBudget))
      << refused->message;
  pb::ListFilesystemSandboxGrantsObj list;
  list.set_workspace_id(wkey_);
  auto listed = reader().list_filesystem_sandbox_grants(with_token(list, admin_token_));
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  EXPECT_LE(listed->message.ByteSizeLong(), routes::kListingBudget);
}

}  // namespace
}  // namespace qel::dashboard_server
