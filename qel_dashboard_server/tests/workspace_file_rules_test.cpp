// The pure rules of workspace file trees as tables: paths and names, the grant texts, parents and
// children, the folders a listing adds, and the selections of a listing.
#include <gtest/gtest.h>

#include "qel_dashboard_server/routes/workspace_files_rules.h"

namespace qel::dashboard_server {
namespace {
using docdb::RecordId;
using records::FilesystemSandboxAccess;
using records::FilesystemSandboxGrant;
using records::FilesystemSandboxSubjectType;
using records::WorkspaceFile;
using routes::WorkspaceFileAccess;

// These constants and the table rows below are compared as whole strings, so rewording a message
// in the rules breaks the rows that expect it.
constexpr const char* kWhite = "Filesystem paths cannot contain leading or trailing whitespace";
constexpr const char* kAbsolute = "Filesystem paths must be absolute";
constexpr const char* kTrailing = "Filesystem paths must not have a trailing slash";
constexpr const char* kBackslash = "Filesystem paths cannot contain backslash separators";
constexpr const char* kSegments = "Filesystem paths cannot contain empty, '.', or '..' segments";
constexpr const char* kReserved = "The /extension root is reserved and cannot be persisted";
constexpr const char* kBadName = "File and folder names cannot be empty, traversal segments, or contain separators";

// Folds a result into one string so that a table row has a single expected column. The "ok:"
// prefix keeps an accepted value apart from a message, and each refusal is also checked for its
// status code here, so the rows need not name it.
std::string outcome(const Result<std::string, RpcStatus>& r) {
  if (r.ok()) return "ok:" + *r;
  EXPECT_EQ(r.error().code, StatusCode::kInvalidArgument);
  return r.error().message;
}

// Besides the accepted forms, the rows fix which message is given when several could apply: " /a"
// is refused for its whitespace although it also lacks a leading slash, and "//" for its trailing
// slash, while "/" alone is accepted.
TEST(WorkspaceFileRules, Paths) {
  struct Case {
    std::string path;
    // When set, the path must lie below /extensions/<id>/ and name something there:
    // "/extensions/e1/n" passes for e1, but "/extensions/e1" itself and "/extensions/e2/n" do not.
    std::optional<std::string> extension;
    std::string expected;
  };
  // Whitespace is meant in the Unicode sense: the row with U+3000, the ideographic space, is
  // refused like one with a plain blank. The reserved root matches a whole first segment, so
  // "/extensions/x" and "/a/extension" pass while "//extension/x" is still caught behind its extra
  // slash.
  const std::vector<Case> cases = {
      {"/", {}, "ok:/"},
      {"/", "e1", "Extension files must be stored under /extensions/e1/..."},
      {" /a", {}, kWhite},
      {"/a\u3000", {}, kWhite},
      {"a", {}, kAbsolute},
      {"", {}, kAbsolute},
      {"/a/", {}, kTrailing},
      {"/a\\b", {}, kBackslash},
      {"/a//b", {}, kSegments},
      {"//a", {}, "ok://a"},  // every leading "/" is passed over, the path kept as written
      {"///a/b", {}, "ok:///a/b"},
      {"//", {}, kTrailing},
      {"//a//b", {}, kSegments},
      {"//extension/x", {}, kReserved},
      {"//extensions/e1/n", "e1", "ok://extensions/e1/n"},
      {"/a/./b", {}, kSegments},
      {"/a/..", {}, kSegments},
      {"/extension", {}, kReserved},
      {"/extension/x", {}, kReserved},
      {"/extensions/x", {}, "ok:/extensions/x"},
      {"/extensionsx/y", {}, "ok:/extensionsx/y"},
      {"/a/extension", {}, "ok:/a/extension"},
      {"/extensions/e1/n", "e1", "ok:/extensions/e1/n"},
      {"/extensions/e1", "e1", "Extension files must be stored under /extensions/e1/..."},
      {"/extensions/e2/n", "e1", "Extension files must be stored under /extensions/e1/..."},
      {"/docs/A b", {}, "ok:/docs/A b"},
  };
  for (const auto& c : cases) {
    // Adds the path to every failure message of this round, including one raised inside outcome().
    SCOPED_TRACE(c.path);
    EXPECT_EQ(outcome(routes::validate_filesystem_path(c.path, c.extension)), c.expected);
  }
  // A prefix may be the bare root, the one accepted text that ends in a slash; "/docs/" is refused
  // just as a file path would be.
  EXPECT_EQ(outcome(routes::validate_path_prefix("/")), "ok:/");
  EXPECT_EQ(outcome(routes::validate_path_prefix("/docs/")), kTrailing);
}

// Names are trimmed first and judged afterwards: "  Docs  " is accepted as "Docs", and "   "
// becomes empty and is refused. Dots are refused only when they make up exactly "." or "..", so
// "..." and "a..b" are ordinary names.
TEST(WorkspaceFileRules, Names) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"  Docs  ", "ok:Docs"}, {"...", "ok:..."}, {".hidden", "ok:.hidden"}, {"a..b", "ok:a..b"},
      {"   ", kBadName},       {".", kBadName},     {"..", kBadName},         {"a/b", kBadName},
      {"a\\b", kBadName},      {"", kBadName},
  };
  for (const auto& [name, expected] : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(outcome(routes::validate_file_name(name)), expected);
  }
  // The name is the text after the last slash. If nothing follows it, the path has its own
  // message; if something does, it must still pass the name rule, which is why "/a/.." ends in
  // kBadName.
  EXPECT_EQ(outcome(routes::file_name_from_path("/a/b c")), "ok:b c");
  EXPECT_EQ(outcome(routes::file_name_from_path("/a/")), "Filesystem path must include a name");
  EXPECT_EQ(outcome(routes::file_name_from_path("/")), "Filesystem path must include a name");
  EXPECT_EQ(outcome(routes::file_name_from_path("/a/..")), kBadName);
}

// A grant for user u1 of workspace w unless told otherwise. Its id stays unset, which GrantTexts
// relies on when it expects an empty id in the converted object.
FilesystemSandboxGrant grant(std::string prefix, FilesystemSandboxAccess access,
                             FilesystemSandboxSubjectType type = FilesystemSandboxSubjectType::User,
                             std::string subject = "u1") {
  return FilesystemSandboxGrant{.workspace_id = {"workspace", "w"},
                                .subject_type = type,
                                .subject_id = std::move(subject),
                                .path_prefix = std::move(prefix),
                                .access = access};
}

// Containment goes by whole segments and exact case, not by leading text: "/docs2/a" starts with
// the characters "/docs" but is not inside it. A folder counts as within itself, and everything is
// within "/".
TEST(WorkspaceFileRules, WithinAndAccess) {
  struct Case {
    std::string path, prefix;
    bool within;
  };
  for (const auto& c : std::vector<Case>{{"/docs/a", "/docs", true},
                                         {"/docs", "/docs", true},
                                         {"/docs2/a", "/docs", false},
                                         {"/doc", "/docs", false},
                                         {"/anything", "/", true},
                                         {"/Docs/a", "/docs", false}}) {
    EXPECT_EQ(routes::path_is_within(c.path, c.prefix), c.within) << c.path << " in " << c.prefix;
  }
  // The two members are the grants and the admin flag. An admin needs no grant at all, and a value
  // with neither gives access to nothing.
  const WorkspaceFileAccess read_docs{{grant("/docs", FilesystemSandboxAccess::Read)}, false};
  const WorkspaceFileAccess write_root{{grant("/", FilesystemSandboxAccess::ReadWrite)}, false};
  const WorkspaceFileAccess admin{{}, true};
  const WorkspaceFileAccess none{};
  struct AccessCase {
    const WorkspaceFileAccess* access;
    std::string path;
    bool read, write;
  };
  // A grant reaches down from its prefix but not up: with "/docs" granted, "/docs/a/b" can be read
  // and the root "/" cannot.
  for (const auto& c : std::vector<AccessCase>{{&read_docs, "/docs/a/b", true, false},
                                               {&read_docs, "/docs", true, false},
                                               {&read_docs, "/docs2", false, false},
                                               {&read_docs, "/", false, false},
                                               {&write_root, "/extensions/e1/x", true, true},
                                               {&admin, "/x", true, true},
                                               {&none, "/x", false, false}}) {
    // The last argument asks for write access, so one Read grant answers true here and false on
    // the next line.
    EXPECT_EQ(routes::allows_path(*c.access, c.path, false), c.read) << c.path;
    EXPECT_EQ(routes::allows_path(*c.access, c.path, true), c.write) << c.path;
  }
}

// The texts are matched exactly, with no trimming or case folding. Even the enumerator spelling
// "ReadWrite" is refused, since the accepted text is "read_write".
TEST(WorkspaceFileRules, GrantTexts) {
  EXPECT_EQ(*routes::parse_access("read"), FilesystemSandboxAccess::Read);
  EXPECT_EQ(*routes::parse_access("read_write"), FilesystemSandboxAccess::ReadWrite);
  for (std::string bad : {"ReadWrite", "READ", " read", "write", ""}) {
    auto r = routes::parse_access(bad);
    // Must be an ASSERT, because the next line reads error(), which a successful result does not
    // have.
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message, "access must be read or read_write");
  }
  EXPECT_EQ(*routes::parse_subject_type("extension"), FilesystemSandboxSubjectType::Extension);
  for (std::string bad : {"Extension", "User", " user", ""}) {
    auto r = routes::parse_subject_type(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message, "subject_type must be user, group, or extension");
  }
  // Filters: the type, and the id exactly (an empty id keeps only empty ids).
  std::vector<FilesystemSandboxGrant> grants = {
      grant("/a", FilesystemSandboxAccess::Read, FilesystemSandboxSubjectType::Group, "g1"),
      grant("/b", FilesystemSandboxAccess::ReadWrite, FilesystemSandboxSubjectType::User, "Alice"),
      grant("/c", FilesystemSandboxAccess::Read, FilesystemSandboxSubjectType::User, "alice"),
      grant("/d", FilesystemSandboxAccess::Read, FilesystemSandboxSubjectType::Extension, "")};
  // The single grant with an id, so that the unfiltered conversion below shows both cases: an
  // absent id becomes "", a present one its bare key "k1" without the table name.
  grants[1].id = RecordId{"workspace_filesystem_sandbox_grant", "k1"};
  // Joins the converted objects in order into one string, so a single comparison covers which
  // grants were kept, their order and their texts.
  auto prefixes = [](const std::vector<qel_dashboard::FilesystemSandboxGrantObject>& objects) {
    std::string out;
    for (const auto& o : objects) out += o.path_prefix() + ":" + o.subject_type() + ":" + o.access() + " ";
    return out;
  };
  EXPECT_EQ(prefixes(routes::sandbox_grants_to_objects(grants, FilesystemSandboxSubjectType::Group, std::nullopt)),
            "/a:group:read ");
  // Subject ids differ by case: "Alice" keeps /b and leaves out the grant of "alice" on /c.
  EXPECT_EQ(prefixes(routes::sandbox_grants_to_objects(grants, std::nullopt, "Alice")), "/b:user:read_write ");
  EXPECT_EQ(prefixes(routes::sandbox_grants_to_objects(grants, std::nullopt, "")), "/d:extension:read ");
  // An absent filter keeps everything, unlike the empty id in the line before, which is a filter
  // of its own.
  auto all = routes::sandbox_grants_to_objects(grants, std::nullopt, std::nullopt);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].id(), "");
  EXPECT_EQ(all[1].id(), "k1");
  EXPECT_EQ(all[1].workspace_id(), "w");
}

// Builds a stored entry as the database would hold it. Without a key the record has no id, and the
// parent is taken as given, not derived from the path, so tests can make the two disagree.
WorkspaceFile entry(std::string path, std::string kind, std::optional<std::string> key = std::nullopt,
                    std::optional<std::string> parent = std::nullopt) {
  WorkspaceFile f;
  f.workspace_id = {"workspace", "w"};
  if (key) f.id = RecordId{"workspace_file", *key};
  if (parent) f.parent_id = RecordId{"workspace_file", *parent};
  f.path = std::move(path);
  // Reads f.path and not the parameter, which was moved from just above. For "/a/b.txt" the name
  // is "b.txt"; for "/" it is empty.
  f.name = f.path.substr(f.path.rfind('/') + 1);
  f.kind = std::move(kind);
  f.owner_user_id = {"user", "u1"};
  return f;
}

TEST(WorkspaceFileRules, TreeOperations) {
  EXPECT_EQ(routes::parent_path("/a/b/c"), "/a/b");
  // An entry directly below the root has no parent, not "/" as parent. The listing objects follow
  // the same rule and leave parent_id unset for it.
  EXPECT_EQ(routes::parent_path("/a"), std::nullopt);
  EXPECT_EQ(routes::parent_path("abc"), std::nullopt);
  EXPECT_EQ(routes::parent_path("/a/b/"), "/a/b");
  // Ancestors run from the top down and exclude the path itself, so a top-level path has none.
  EXPECT_EQ(routes::ancestor_paths("/a"), std::vector<std::string>{});
  EXPECT_EQ(routes::ancestor_paths("/a/b/c/d"), (std::vector<std::string>{"/a", "/a/b", "/a/b/c"}));
  const routes::FolderIndex folders{{"/docs", "f1"}};
  // A parent with a stored folder gives that folder's id, one without gives an id made from its
  // path, and a top-level path gives none.
  EXPECT_EQ(routes::parent_id_for_path("/docs/x.txt", folders), "f1");
  EXPECT_EQ(routes::parent_id_for_path("/other/x.txt", folders), "synthetic-folder:/other");
  EXPECT_EQ(routes::parent_id_for_path("/x.txt", folders), std::nullopt);

  const auto root = entry("/", "folder", "r");
  const auto docs = entry("/docs", "folder", "d");
  // The extension id matters only without a parent, where it places the child below
  // /extensions/e1. With a parent, the parent's path decides, and the root folder must give "/n"
  // and not "//n".
  EXPECT_EQ(routes::join_child_path(nullptr, "n", "e1"), "/extensions/e1/n");
  EXPECT_EQ(routes::join_child_path(nullptr, "n", std::nullopt), "/n");
  EXPECT_EQ(routes::join_child_path(&root, "n", "e1"), "/n");
  EXPECT_EQ(routes::join_child_path(&docs, "n", "e1"), "/docs/n");

  // A folder made up from a path alone: its id and parent id both come from the path, and the
  // segment after /extensions becomes the extension id. It can be read but neither written nor
  // deleted.
  auto data = routes::synthetic_folder_object({"workspace", "w"}, "/extensions/e1/data");
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data->id(), "synthetic-folder:/extensions/e1/data");
  EXPECT_EQ(data->parent_id(), "synthetic-folder:/extensions/e1");
  EXPECT_EQ(data->extension_id(), "e1");
  EXPECT_EQ(data->name(), "data");
  EXPECT_TRUE(data->can_read());
  EXPECT_FALSE(data->can_write() || data->can_delete());
  // Nothing follows /extensions here, so there is no extension id to take, and as a top-level path
  // it has no parent.
  auto top = routes::synthetic_folder_object({"workspace", "w"}, "/extensions");
  ASSERT_TRUE(top.ok());
  EXPECT_FALSE(top->has_extension_id());
  EXPECT_FALSE(top->has_parent_id());

  EXPECT_TRUE(routes::workspace_file_ids({})->empty());
  // One entry without an id fails the whole call, even between valid ones. The status is
  // kInternal, as the fault lies in stored data and not in the request.
  auto missing = routes::workspace_file_ids({docs, entry("/x", "file"), root});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, StatusCode::kInternal);
  EXPECT_EQ(missing.error().message, "Workspace file missing id");
}

TEST(WorkspaceFileRules, Selections) {
  const std::vector<WorkspaceFile> files = {
      entry("/a", "folder", "a"),          entry("/a/b", "folder", "ab", "a"),
      entry("/a/b/c.txt", "file", "c", "ab"), entry("/a/x.txt", "file", "x", "a"),
      entry("/docs", "folder", "docs"),    entry("/docs2/a.txt", "file", "d2"),
      entry("/shared/s.txt", "file", "s"), entry("/z", "Folder", "Z"),
  };
  // Admin access hides nothing, so the first selections below show the effect of the parent and
  // path filters alone.
  const WorkspaceFileAccess admin{{}, true};
  auto paths = [](const std::vector<const WorkspaceFile*>& v) {
    std::string out;
    for (const auto* f : v) out += f->path + " ";
    return out;
  };
  // The parent filter compares stored parent ids and returns direct children: /a/b/c.txt is
  // missing because its parent is "ab".
  EXPECT_EQ(paths(routes::visible_workspace_files(files, "a", std::nullopt, admin)), "/a/b /a/x.txt ");
  EXPECT_EQ(paths(routes::visible_workspace_files(files, "nothing", std::nullopt, admin)), "");
  // No record stores a synthetic id as its parent, so this matches nothing although /a exists and
  // has children.
  EXPECT_EQ(paths(routes::visible_workspace_files(files, "synthetic-folder:/a", std::nullopt, admin)), "");
  // The prefix keeps the folder itself and respects segment borders, so /docs2/a.txt stays out.
  EXPECT_EQ(paths(routes::visible_workspace_files(files, std::nullopt, "/docs", admin)), "/docs ");
  EXPECT_EQ(routes::visible_workspace_files(files, std::nullopt, "/", admin).size(), files.size());
  const WorkspaceFileAccess shared{{grant("/shared", FilesystemSandboxAccess::Read)}, false};
  EXPECT_EQ(paths(routes::visible_workspace_files(files, std::nullopt, std::nullopt, shared)), "/shared/s.txt ");
  EXPECT_EQ(paths(routes::visible_workspace_files(files, std::nullopt, std::nullopt, WorkspaceFileAccess{})), "");

  // Folders only by the exact kind and with an id; the last of a path wins.
  auto index = routes::folder_ids_by_path(std::vector<WorkspaceFile>{
      entry("/a", "folder", "f1"), entry("/a/b.txt", "file", "b"), entry("/z", "Folder", "Z"),
      entry("/t", "folder ", "T"), entry("/n", "folder"), entry("/d", "folder", "first"), entry("/d", "folder", "7")});
  EXPECT_EQ(index, (routes::FolderIndex{{"/a", "f1"}, {"/d", "7"}}));

  auto inside = routes::folder_contents(
      {entry("/a", "folder", "a"), entry("/a/x", "file", "x"), entry("/a/b/c", "file", "c"), entry("/ab", "file", "ab"),
       entry("/a", "folder")},
      {"workspace_file", "a"}, "/a");
  std::string inside_paths;
  for (const auto& f : inside) inside_paths += f.path + (f.id ? "" : "(no id)") + " ";
  // The folder is left out by its id and not by its path: the second "/a", which has no id, is
  // kept, and "/ab" is outside the folder.
  EXPECT_EQ(inside_paths, "/a/x /a/b/c /a(no id) ");

  std::vector<routes::Subject> subjects{{FilesystemSandboxSubjectType::User, "u1"}};
  records::Group with_id{.id = RecordId{"group", "g1"}};
  routes::group_subjects({with_id, records::Group{}}, subjects);
  // Group subjects are appended behind the user already in the list, and the group without an id
  // adds none: 1 + 1 = 2.
  ASSERT_EQ(subjects.size(), 2u);
  EXPECT_EQ(subjects[1], routes::Subject(FilesystemSandboxSubjectType::Group, "g1"));
  // A grant applies only to a subject of its type with exactly its id.
  auto kept = routes::grants_for_subjects(
      {grant("/1", FilesystemSandboxAccess::Read, FilesystemSandboxSubjectType::Group, "g1"),
       grant("/2", FilesystemSandboxAccess::Read, FilesystemSandboxSubjectType::User, "U1"),
       grant("/3", FilesystemSandboxAccess::Read, FilesystemSandboxSubjectType::Extension, "u1"),
       grant("/4", FilesystemSandboxAccess::Read, FilesystemSandboxSubjectType::User, "u1")},
      subjects);
  // /2 is dropped because "U1" is not "u1", and /3 because an extension with the id "u1" is not
  // the user of that id. The kept grants stay in their given order.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].path_prefix, "/1");
  EXPECT_EQ(kept[1].path_prefix, "/4");
}

TEST(WorkspaceFileRules, ListingConversion) {
  // The stored parent disagrees with the path and the permissions below are not zero, so the test
  // can tell whether either reaches the listing.
  auto file = entry("/a/b.txt", "file", "b", "elsewhere");
  file.permissions = 7;
  file.artifact_id = RecordId{"artifact", "art1"};
  const WorkspaceFileAccess read_a{{grant("/a", FilesystemSandboxAccess::Read)}, false};
  std::vector<const WorkspaceFile*> visible{&file};
  // The map gives linked group ids by file key, and the last argument is the folder index. It is
  // empty here, so the parent /a has no stored id and a synthetic one is expected.
  auto listed = routes::file_objects_for_listing(visible, {{"b", {"g1", "g2"}}}, read_a, {});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].permissions(), 0u);
  EXPECT_EQ(listed[0].parent_id(), "synthetic-folder:/a");  // never the stored parent
  EXPECT_EQ(listed[0].artifact_id(), "art1");
  EXPECT_EQ(listed[0].linked_group_ids_size(), 2);
  EXPECT_TRUE(listed[0].can_read());
  EXPECT_FALSE(listed[0].can_write() || listed[0].can_delete());
  auto top = entry("/b.txt", "file", "t", "p");
  // At the top level the stored parent "p" is dropped altogether. The admin flag grants writing
  // and deleting with no grant present.
  listed = routes::file_objects_for_listing({&top}, {}, WorkspaceFileAccess{{}, true}, {{"/a", "a"}});
  EXPECT_FALSE(listed[0].has_parent_id());
  EXPECT_TRUE(listed[0].can_write() && listed[0].can_delete());
}

}  // namespace
}  // namespace qel::dashboard_server
