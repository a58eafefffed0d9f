// Reading a folder's manifest, finding the extension inside an unpacked package, and copying a
// folder tree.
#include <gtest/gtest.h>

#include <functional>

#include "src/extensions/commands/package.h"
#include "src/extensions/folders.h"
#include "src/extensions/tests/extension_folders.h"

namespace qel::extensions {
namespace {

namespace fs = std::filesystem;
using commands::package::find_extension_root;
using commands::package::read_manifest_from_dir;
using testing::manifest_json;

// Adds nothing to TempFolder, but gives the suite its name, which becomes part of the path of the
// temporary folder.
class Folders : public testing::TempFolder {};

TEST_F(Folders, ReadingAFoldersManifestChecksIt) {
  EXPECT_EQ(read_manifest_from_dir(extension("ok", manifest_json("ok")))->id, "ok");
  EXPECT_EQ(read_manifest_from_dir(dir_ / "none").error().message,
            "failed to read extension manifest: No such file or directory");
  // An empty array is reported by its length and not as a value of the wrong kind; column 2 is its
  // closing bracket.
  EXPECT_EQ(read_manifest_from_dir(extension("bad", "[]")).error().message,
            "failed to parse extension manifest: invalid length 0, expected struct ExtensionManifest with 9 elements "
            "at line 1 column 2");
  EXPECT_EQ(read_manifest_from_dir(extension("space", manifest_json("my ext"))).error().message,
            "extension id may only contain lowercase ascii letters, numbers, '-' and '_'");
  // The byte E9 is a letter in Latin-1, but in UTF-8 it opens a sequence of three bytes, and the
  // quote after it cannot continue one. The error is one of reading, so the text never gets as far
  // as the parser.
  write(dir_ / "latin1" / "extension.json", "{\"id\":\"\xe9\"}");
  EXPECT_EQ(read_manifest_from_dir(dir_ / "latin1").error().message,
            "failed to read extension manifest: stream did not contain valid UTF-8");
}

TEST_F(Folders, TheExtensionRootOfAnUnpackedPackage) {
  struct Case {
    std::function<void(const fs::path&)> lay_out;
    std::string answer;  // a folder relative to the unpacking folder, or "!" and the error
  };
  // The search looks at the unpacking folder and one level below it. A manifest in a/b is too deep
  // to be found, and a folder named extension.json does not count as a manifest.
  const std::vector<Case> cases = {
      {[&](const fs::path& d) { write(d / "extension.json", "{}"); }, "."},
      {[&](const fs::path& d) { write(d / "pkg" / "extension.json", "{}"); }, "pkg"},
      {[&](const fs::path& d) {
         // The manifest at the top decides; without it, "a" and "b" would be the two competing
         // roots of the last case.
         write(d / "extension.json", "{}");
         write(d / "a" / "extension.json", "{}");
         write(d / "b" / "extension.json", "{}");
       },
       "."},
      {[&](const fs::path& d) { write(d / "a" / "b" / "extension.json", "{}"); },
       "!dashboard extension payload does not contain extension.json"},
      {[&](const fs::path& d) { fs::create_directories(d / "a" / "extension.json"); },
       "!dashboard extension payload does not contain extension.json"},
      {[&](const fs::path& d) {
         // With two candidates and none at the top, the answer is an error and not a choice
         // between them.
         write(d / "a" / "extension.json", "{}");
         write(d / "b" / "extension.json", "{}");
       },
       "!dashboard extension payload contains multiple extension roots"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Each case unpacks into a folder of its own, so manifests of earlier cases cannot be counted
    // again.
    fs::path unpacked = dir_ / ("unpacked-" + std::to_string(i));
    fs::create_directories(unpacked);
    cases[i].lay_out(unpacked);
    auto found = find_extension_root(unpacked);
    // The unpacking folder relative to itself is ".", the answer expected when the manifest lies
    // at the top.
    std::string got = found.ok() ? fs::relative(*found, unpacked).string() : "!" + found.error().message;
    EXPECT_EQ(got, cases[i].answer) << "case " << i;
  }
  EXPECT_EQ(find_extension_root(dir_ / "missing").error().message,
            "failed to read extracted dashboard extension: No such file or directory");
}

TEST_F(Folders, CopyingATreeFollowsLinksAndReplacesFiles) {
  fs::path from = dir_ / "from";
  write(from / "a.txt", "new");
  write(from / "sub" / "deep" / "b.txt", "b");
  fs::create_directories(from / "empty");
  write(dir_ / "outside" / "c.txt", "c");
  fs::create_directory_symlink(dir_ / "outside", from / "linked-folder");
  fs::create_symlink(from / "a.txt", from / "linked-file");
  // The target never exists. The copy is expected to succeed and to pass over this link without an
  // error.
  fs::create_symlink(dir_ / "nothing", from / "dangling");
  fs::path to = dir_ / "to";
  // The target folder already holds an older a.txt, so the copy has to overwrite it and not stop
  // at it or keep it.
  write(to / "a.txt", "old");

  ASSERT_TRUE(copy_dir_recursive(from, to).ok());
  auto read = [](const fs::path& p) { return *read_utf8_file(p); };
  EXPECT_EQ(read(to / "a.txt"), "new");
  EXPECT_EQ(read(to / "sub" / "deep" / "b.txt"), "b");
  EXPECT_TRUE(fs::is_directory(to / "empty"));
  EXPECT_FALSE(fs::is_symlink(to / "linked-folder"));
  EXPECT_EQ(read(to / "linked-folder" / "c.txt"), "c");
  EXPECT_FALSE(fs::is_symlink(to / "linked-file"));
  EXPECT_EQ(read(to / "linked-file"), "new");
  // symlink_status looks at the link itself. A plain exists() would follow a copied dangling link
  // and answer false, so it could not show that the link was left out.
  EXPECT_FALSE(fs::exists(fs::symlink_status(to / "dangling")));

  EXPECT_EQ(copy_dir_recursive(dir_ / "none", to).error().message, "read_dir failed: No such file or directory");
  write(dir_ / "blocker", "file");
  EXPECT_EQ(copy_dir_recursive(from / "sub", dir_ / "blocker").error().message,
            "create_dir_all failed: Not a directory");
}

// Links that lead back up the tree are not followed into the cycle; the rest of the tree, links
// to folders elsewhere included, is copied.
TEST_F(Folders, CopyingATreeWithALinkCycleEnds) {
  fs::path from = dir_ / "cyclic";
  write(from / "top.txt", "top");
  write(from / "a" / "b" / "deep.txt", "deep");
  write(dir_ / "elsewhere" / "e.txt", "e");
  // Three ways back: "to-root" leads to the top of the tree, "to-parent" to the folder above, and
  // "self" to the very folder that holds it. The fourth link, "elsewhere", leads out of the tree
  // and closes no cycle.
  fs::create_directory_symlink(from, from / "a" / "to-root");
  fs::create_directory_symlink(from / "a", from / "a" / "b" / "to-parent");
  fs::create_directory_symlink(from / "a" / "b", from / "a" / "b" / "self");
  fs::create_directory_symlink(dir_ / "elsewhere", from / "a" / "b" / "elsewhere");
  fs::path to = dir_ / "cyclic-copy";
  fs::create_directories(to);

  ASSERT_TRUE(copy_dir_recursive(from, to).ok());
  auto read = [](const fs::path& p) { return *read_utf8_file(p); };
  EXPECT_EQ(read(to / "top.txt"), "top");
  EXPECT_EQ(read(to / "a" / "b" / "deep.txt"), "deep");
  EXPECT_EQ(read(to / "a" / "b" / "elsewhere" / "e.txt"), "e");
  // Not even a link or an empty folder may be left under these names.
  for (const char* cycle : {"a/to-root", "a/b/to-parent", "a/b/self"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(to / cycle))) << cycle;
  }
}

TEST_F(Folders, CopyingATreeDeeperThanTheLimitFails) {
  fs::path from = dir_ / "deep";
  fs::path leaf = from;
  // The loop runs once more than the limit, so with 128 levels allowed the leaf lies 129 folders
  // below `from`.
  for (size_t i = 0; i <= kMaxCopyDepth; ++i) leaf /= "d";
  write(leaf / "f.txt", "f");
  fs::path to = dir_ / "deep-copy";
  fs::create_directories(to);
  auto copied = copy_dir_recursive(from, to);
  ASSERT_FALSE(copied.ok());
  // The text names the leaf, the first folder beyond the limit.
  EXPECT_EQ(copied.error().message, "folder tree deeper than 128 levels: " + leaf.string());

  // From one level further down, the same tree is within the limit and copied whole.
  fs::path to_shorter = dir_ / "shorter-copy";
  fs::create_directories(to_shorter);
  // Counted from from/d the leaf is 128 levels down, exactly the limit, which is still allowed.
  ASSERT_TRUE(copy_dir_recursive(from / "d", to_shorter).ok());
  // The relative path takes the leaf's 128 remaining "d" folders over to the copy, so the file is
  // looked for at the very bottom.
  EXPECT_EQ(*read_utf8_file(to_shorter / leaf.lexically_relative(from / "d") / "f.txt"), "f");
}

}  // namespace
}  // namespace qel::extensions
