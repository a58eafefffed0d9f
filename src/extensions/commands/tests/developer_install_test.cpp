// Developer mounts, the developer install and the removal of entries, on temporary folders with
// links.
#include <gtest/gtest.h>

#include "src/extensions/commands/install.h"
#include "src/extensions/commands/native.h"
#include "src/extensions/commands/tests/install_fixtures.h"

namespace qel::extensions::commands::management {
namespace {

namespace fs = std::filesystem;
using extensions::testing::manifest_json;

class DeveloperInstall : public extensions::testing::ManagedFolder {
 protected:
  std::string install(const fs::path& source) {
    auto info = install_developer_extension(manager_, source.string());
    return info.ok() ? "ok" : info.error().message;
  }
  std::vector<std::string> root_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(DeveloperInstall, RefusesWhatIsNoExtensionFolderWithoutTouchingTheFolder) {
  write(dir_ / "file.txt", "x");
  fs::path no_entry = dir_ / "no-entry";
  write(no_entry / "extension.json", R"({"id":"x","name":"X","version":"1"})");
  EXPECT_EQ(install(dir_ / "file.txt"), "source path is not a directory: " + (dir_ / "file.txt").string());
  EXPECT_EQ(install(dir_ / "missing"), "source path is not a directory: " + (dir_ / "missing").string());
  EXPECT_EQ(install(no_entry),
            "extension validation failed: invalid extension.json: missing field `entry` at line 1 column 35");
  EXPECT_TRUE(root_entries().empty());
}

TEST_F(DeveloperInstall, MountsTheCanonicalFolderReplacingWhatWasThere) {
  fs::path source = native_extension(
      dir_ / "work" / "tool",
      extensions::testing::native_manifest("tool", {"fn"}, {"--out", R"({"ok":true,"result":"dev"})"}));
  fs::create_directory_symlink(dir_ / "work", dir_ / "via-link");
  // An earlier package install of the same id, with files of its own.
  extension("tool", manifest_json("tool"));
  write(root() / "tool" / "old.txt", "old");

  auto info = install_developer_extension(manager_, (dir_ / "via-link" / ".." / "via-link" / "tool").string());
  ASSERT_TRUE(info.ok()) << info.error().message;
  EXPECT_EQ(info->install_type, "developer");
  EXPECT_EQ(info->installed_path, fs::canonical(source).string());
  EXPECT_EQ(qel::testing::slurp(root() / "tool" / ".qel-dev-source"), fs::canonical(source).string());
  EXPECT_FALSE(fs::exists(root() / "tool" / "old.txt"));
  EXPECT_FALSE(fs::exists(root() / "tool" / "extension.json"));

  // Installing a folder approves its native code.
  auto answer = native::invoke_extension_native(manager_, "tool", "fn", nullptr);
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(*answer, "dev");

  // Again, from another folder with the same id: one mount, naming the new folder.
  fs::path second = extension("tool-2", manifest_json("tool"), dir_);
  EXPECT_EQ(install(second), "ok");
  EXPECT_EQ(qel::testing::slurp(root() / "tool" / ".qel-dev-source"), fs::canonical(second).string());
  EXPECT_EQ(root_entries(), (std::vector<std::string>{"tool"}));
  EXPECT_TRUE(fs::exists(source / "extension.json")) << "the first folder is untouched";
}

// An id that another entry of the folder holds is refused before anything is written (the scan
// keeps one extension per id, so the mount would never be listed); the entry that holds the id
// under the id's own name is replaced as ever, even while a later entry repeats it.
TEST_F(DeveloperInstall, AnIdHeldByAnotherEntryIsRefusedBeforeTheFolderChanges) {
  extension("other-folder", manifest_json("dup"));
  fs::path source = extension("dup-source", manifest_json("dup"), dir_);
  EXPECT_EQ(install(source), "duplicate extension id discovered: dup");
  EXPECT_EQ(root_entries(), std::vector<std::string>{"other-folder"});

  fs::remove_all(root() / "other-folder");
  extension("dup", manifest_json("dup"));
  extension("zz-repeats", manifest_json("dup"));
  EXPECT_EQ(install(source), "ok");
  EXPECT_EQ(qel::testing::slurp(root() / "dup" / ".qel-dev-source"), fs::canonical(source).string());
}

TEST_F(DeveloperInstall, MountHelpers) {
  // A missing source creates nothing.
  auto missing = create_developer_mount((dir_ / "nope").string(), root() / "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "canonicalize developer source path failed: No such file or directory");
  EXPECT_FALSE(fs::exists(root() / "x"));
  // A link target is removed as a link; the folder it points to stays.
  fs::path target = extension("linked-source", manifest_json("linked"), dir_);
  fs::create_directory_symlink(target, root() / "linked");
  ASSERT_TRUE(remove_existing_install(root() / "linked").ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "linked")));
  EXPECT_TRUE(fs::exists(target / "extension.json"));
  EXPECT_TRUE(remove_existing_install(root() / "nothing-here").ok());
}

TEST_F(DeveloperInstall, RemovalStaysDirectlyInsideTheFolderAndNeverFollowsAMount) {
  fs::path linked_source = extension("linked-source", manifest_json("linked"), dir_);
  fs::create_directory_symlink(linked_source, root() / "linked");
  fs::path marked_source = extension("marked-source", manifest_json("marked"), dir_);
  marker_mount("marked", marked_source.string());
  extension("nested", manifest_json("nested"));
  write(root() / "nested" / "a" / "b" / "c.txt", "deep");
  extension("sub/two-down", manifest_json("two-down"));

  auto remove = [&](const fs::path& entry) {
    auto r = remove_installed_extension_dir(root(), entry, "x");
    return r.ok() ? std::string("ok") : r.error().message;
  };
  EXPECT_EQ(remove(root() / "sub" / "two-down"), "extension uninstall path traversal blocked");
  EXPECT_EQ(remove(root()), "extension uninstall path traversal blocked");
  EXPECT_EQ(remove(root() / "gone"), "read extension mount metadata failed: No such file or directory");
  EXPECT_EQ(remove(root() / "linked"), "ok");
  EXPECT_EQ(remove(root() / "marked"), "ok");
  EXPECT_EQ(remove(root() / "nested"), "ok");
  EXPECT_TRUE(fs::exists(linked_source / "extension.json"));
  EXPECT_TRUE(fs::exists(marked_source / "extension.json"));
  EXPECT_EQ(root_entries(), (std::vector<std::string>{"sub"}));
}

}  // namespace
}  // namespace qel::extensions::commands::management
