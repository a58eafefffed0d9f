// The scan of the extensions folder, the rescan of the manager, the check of an extension folder
// and the queries, on temporary folders.
#include <gtest/gtest.h>

#include <functional>

#include "common/codec.h"
#include "src/extensions/commands/management.h"
#include "src/extensions/tests/extension_folders.h"

namespace qel::extensions {
namespace {

namespace fs = std::filesystem;
using namespace commands::management;
using commands::ValidationReport;
using testing::manifest_json;

class Scan : public testing::TempFolder {
 protected:
  // The texts of the entries left out, in name order.
  std::vector<LeftOutEntry> left_out() {
    // A failed scan is recorded as a test failure and gives an empty list, so callers can compare
    // the answer without reading a value that is not there.
    auto scanned = scan_extensions_folder(root());
    EXPECT_TRUE(scanned.ok()) << scanned.error().message;
    return scanned.ok() ? scanned->left_out : std::vector<LeftOutEntry>{};
  }
};

TEST_F(Scan, FindsFoldersAndMountsAndPassesOverEverythingElse) {
  extension("plain", manifest_json("plain"));
  // The folder name and the manifest id differ on purpose: the set is keyed by the id, as the
  // expectation for "keyed-by-id" shows.
  extension("named-otherwise", manifest_json("keyed-by-id"));
  // Neither a loose file nor a folder without a manifest may appear in the set; the comparison of
  // the whole set at the end would show either.
  write(root() / "notes.txt", "not an extension");
  fs::create_directories(root() / "empty-folder");
  // The sources of mounts lie beside the extensions folder, not in it, so the scan can reach them
  // only through their mounts.
  fs::path source = extension("marked-source", manifest_json("marked"), dir_);
  // The spaces before the path and the line break after it must be trimmed off, or the marker
  // would name a folder that does not exist.
  marker_mount("marked", "  " + source.string() + "\n");
  fs::path linked = extension("linked-source", manifest_json("linked"), dir_);
  fs::create_directory_symlink(linked, root() / "linked");
  // A relative marker text is taken from the mount folder.
  extension("relative-source", manifest_json("relative"), dir_);
  // From extensions/relative the first ".." leads to extensions and the second to dir_, which
  // gives dir_/relative-source.
  marker_mount("relative", "../../relative-source");

  auto scanned = scan_installed_extensions(root());
  ASSERT_TRUE(scanned.ok()) << scanned.error().message;
  InstalledSet expected;
  auto add = [&](const std::string& id, fs::path content, fs::path install, bool developer) {
    // Content and install folder are separate fields: they are equal for an installed extension,
    // while a mount has its content at the source and its install folder in the extensions folder.
    expected[id] =
        InstalledExtension{*read_manifest(manifest_json(id)), std::move(content), std::move(install), developer};
  };
  add("plain", root() / "plain", root() / "plain", false);
  add("keyed-by-id", root() / "named-otherwise", root() / "named-otherwise", false);
  // The scan gives the content folder of a mount in canonical form, so the expectation must be
  // canonical too; the two would otherwise differ wherever the temporary folder is itself reached
  // through a link.
  add("marked", fs::canonical(source), root() / "marked", true);
  add("linked", fs::canonical(linked), root() / "linked", true);
  add("relative", fs::canonical(dir_ / "relative-source"), root() / "relative", true);
  EXPECT_EQ(*scanned, expected);
}

TEST_F(Scan, AMountIsReadFromItsSourceNotFromItsOwnManifest) {
  fs::path source = extension("source", manifest_json("from-source"), dir_);
  // The mount folder gets a complete manifest of its own, so it would pass as an ordinary
  // extension if the marker were not looked at first.
  extension("mount", manifest_json("own-copy"));
  marker_mount("mount", source.string());
  auto scanned = scan_installed_extensions(root());
  ASSERT_TRUE(scanned.ok());
  EXPECT_TRUE(scanned->contains("from-source"));
  EXPECT_FALSE(scanned->contains("own-copy"));
}

// Only absence counts as empty; a path that exists but is no folder is an error, as
// TheInstalledSetKeepsTheGoodEntries checks.
TEST_F(Scan, AMissingFolderIsAnEmptySet) {
  auto scanned = scan_installed_extensions(dir_ / "nowhere");
  ASSERT_TRUE(scanned.ok());
  EXPECT_TRUE(scanned->empty());
}

// Each broken entry is left out with its text; the entries around it are kept.
TEST_F(Scan, ABrokenEntryIsLeftOutWithItsText) {
  // `error` is a function because some texts call fs::canonical, which throws for a path that does
  // not exist. The table is built before any case is laid out, so the text can only be made
  // afterwards.
  struct Case {
    std::function<void()> lay_out;
    std::string entry;
    std::function<std::string()> error;
  };
  const std::vector<Case> cases = {
      {[&] { extension("same", manifest_json("same")); }, "x-same-again",
       [] { return "duplicate extension id discovered: same"; }},
      {[&] { extension("x-capital", manifest_json("My-Ext")); }, "x-capital",
       [] { return "extension id may only contain lowercase ascii letters, numbers, '-' and '_'"; }},
      {[&] { extension("x-long", manifest_json(std::string(64, 'a'))); }, "x-long",
       [] {
         return "extension id may be at most 63 characters long (it is the host name label of the extension's "
                "origin, <id>.localhost)";
       }},
      {[&] { extension("x-broken", "{not json"); }, "x-broken",
       [&] {
         // The brace stands at column 1, so the "n" found where a quoted key should start is at
         // column 2.
         return "parse extension manifest failed: " + (root() / "x-broken" / "extension.json").string() +
                ": key must be a string at line 1 column 2";
       }},
      {[&] {
         fs::create_directories(dir_ / "no-manifest");
         marker_mount("x-mount", (dir_ / "no-manifest").string());
       },
       "x-mount",
       [&] {
         // The text names the manifest at the canonical source, while the entry left out is still
         // recorded under the path of its mount folder.
         return "read extension manifest failed: " + (fs::canonical(dir_ / "no-manifest") / "extension.json").string() +
                ": No such file or directory";
       }},
      {[&] { marker_mount("x-mount", (dir_ / "deleted-source").string()); }, "x-mount",
       [&] { return "developer extension source path is not a directory: " + (dir_ / "deleted-source").string(); }},
      {[&] {
         write(dir_ / "a-file", "x");
         marker_mount("x-mount", (dir_ / "a-file").string());
       },
       "x-mount", [&] { return "developer extension source path is not a directory: " + (dir_ / "a-file").string(); }},
      {[&] { marker_mount("x-mount", ""); }, "x-mount", [] { return "developer extension source path is not a directory: "; }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    // Each case starts from an empty extensions folder. What earlier cases wrote beside it stays,
    // so "deleted-source" must not be created by any of them.
    fs::remove_all(root());
    fs::create_directories(root());
    extension("a-good", manifest_json("good"));
    cases[i].lay_out();
    // This sorts after "same" and before "z-good". In the first case it is therefore the second
    // holder of the id and is left out; in the others it is the only holder and is installed.
    extension("x-same-again", manifest_json("same"));
    extension("z-good", manifest_json("last"));
    auto scanned = scan_extensions_folder(root());
    ASSERT_TRUE(scanned.ok());
    // "x-same-again" repeats an id only where the case laid out "same" first.
    EXPECT_EQ(scanned->left_out, (std::vector<LeftOutEntry>{{root() / cases[i].entry, cases[i].error()}}));
    // The count is three in every case: "good", "last" and one holder of "same", whichever folder
    // that is. An entry that follows the broken one is thus seen to survive.
    EXPECT_EQ(scanned->installed.size(), 3u);
    EXPECT_TRUE(scanned->installed.contains("good"));
    EXPECT_TRUE(scanned->installed.contains("same"));
    EXPECT_TRUE(scanned->installed.contains("last"));
  }
}

TEST_F(Scan, TheInstalledSetKeepsTheGoodEntries) {
  extension("a-good", manifest_json("good"));
  extension("b-broken", "{not json");
  extension("c-same", manifest_json("good"));
  marker_mount("d-deleted-source", (dir_ / "deleted").string());
  extension("e-capital", manifest_json("Capital"));
  extension("f-other", manifest_json("other"));
  // An ordinary manifest under the id "shared", which is refused as well: it is missing from the
  // set and is one of the five entries left out.
  extension("shared", manifest_json("shared"));
  auto scanned = scan_installed_extensions(root());
  ASSERT_TRUE(scanned.ok());
  // Of the seven entries only "good" and "other" remain.
  ASSERT_EQ(scanned->size(), 2u);
  EXPECT_EQ(scanned->at("good").install_dir, root() / "a-good");  // the first of two by name
  EXPECT_TRUE(scanned->contains("other"));
  // The five are the broken manifest, the repeated id, the mount without a source, the id with a
  // capital and "shared".
  EXPECT_EQ(left_out().size(), 5u);

  write(dir_ / "not-a-folder", "x");
  EXPECT_EQ(scan_installed_extensions(dir_ / "not-a-folder").error().message,
            "read_dir failed: " + (dir_ / "not-a-folder").string() + ": Not a directory");
}

class Manager : public testing::TempFolder {
 protected:
  void SetUp() override {
    // The base class must run first: it sets dir_, from which root() is made.
    TempFolder::SetUp();
    // The write guard ends with this function, so it is no longer held when a test calls the
    // commands that use the same state.
    auto guard = state_.write();
    (*guard)->root_dir = root();
    (*guard)->base_url = "http://127.0.0.1:4321";
  }
  // Keeps the order of the command's answer, so the tests check the sorting along with the names.
  std::vector<std::string> listed_names() {
    std::vector<std::string> names;
    auto infos = list_extension_infos(state_);
    EXPECT_TRUE(infos.ok());
    for (const auto& info : *infos) names.push_back(info.name);
    return names;
  }

  app::ExtensionManagerState state_;
};

// Every refresh replaces the set with what the folder holds now; a broken entry or a repeated id
// is left out and blocks nothing; only a folder that cannot be listed keeps the set as it was.
TEST_F(Manager, ARefreshReplacesTheSetWithTheFoldersGoodEntries) {
  extension("one", manifest_json("one"));
  ASSERT_TRUE(refresh_installed_extensions(state_).ok());
  EXPECT_EQ(listed_names(), std::vector<std::string>{"one"});
  ASSERT_TRUE(refresh_installed_extensions(state_).ok());  // unchanged folder, equal set
  EXPECT_EQ(listed_names(), std::vector<std::string>{"one"});

  // The folder "two" repeats the id of the folder "one" and comes later by name, so the entry
  // "one" must keep its path.
  extension("two", manifest_json("one"));
  extension("broken", "{not json");
  extension("four", manifest_json("four"));
  ASSERT_TRUE(refresh_installed_extensions(state_).ok());
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"four", "one"}));
  EXPECT_EQ(get_extension_info(state_, "one")->installed_path, (root() / "one").string());

  // With the first holder gone, the id is no longer repeated, and the folder "two" is accepted on
  // the next refresh.
  fs::remove_all(root() / "one");
  extension("three", manifest_json("three"));
  ASSERT_TRUE(refresh_installed_extensions(state_).ok());
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"four", "one", "three"}));  // "two" now holds id one
  EXPECT_EQ(get_extension_info(state_, "one")->installed_path, (root() / "two").string());

  const fs::path root_dir = root();
  // A file in place of the folder makes the listing itself fail, and the set from the last good
  // refresh stays.
  fs::remove_all(root_dir);
  write(root_dir, "a file where the folder was");
  EXPECT_EQ(refresh_installed_extensions(state_).error().message,
            "read_dir failed: " + root_dir.string() + ": Not a directory");
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"four", "one", "three"}));
  // A folder that is missing altogether is not a failure: it reads as empty, so this refresh
  // clears the set.
  fs::remove(root_dir);
  ASSERT_TRUE(refresh_installed_extensions(state_).ok());
  EXPECT_TRUE(listed_names().empty());
}

TEST_F(Manager, BeforeTheStartUpFilledItTheManagerAnswersEmpty) {
  // A state of its own, without the root and base address that SetUp fills in. Refreshing and
  // asking for the address are errors then, while the queries simply find nothing.
  app::ExtensionManagerState empty;
  EXPECT_EQ(refresh_installed_extensions(empty).error().message, "extension manager root is not initialized");
  EXPECT_EQ(get_extension_base_url(empty).error().message, "extension server is not running");
  EXPECT_TRUE(list_extension_infos(empty)->empty());
  EXPECT_EQ(get_extension_info(empty, "x").error().message, "extension not found: x");
}

TEST_F(Manager, QueriesDescribeTheInstalledSet) {
  // The three are laid out in the reverse of the order expected by name, so neither the order of
  // creation nor the ids of "b" and "a2" would give the right list.
  extension("b", manifest_json("b", "beta"));
  extension("a2", manifest_json("a2", "alpha"));
  extension("a1", manifest_json("a1", "Alpha"));
  // Both binaries name targets other than the usual test platforms. Their functions are expected
  // all the same, so the description does not depend on where the test runs.
  fs::path source = extension(
      "src",
      manifest_json("dev", "dev",
                    R"(,"author":"me","description":"d","permissions":["native_code","storage"],"native":{"binaries":[
         {"id":"x","path":"x","targets":["haiku"],"functions":["a","b"]},{"id":"y","path":"y","targets":["plan9"],"functions":["b","c"]}]})"),
      dir_);
  fs::create_directory_symlink(source, root() / "dev");
  ASSERT_TRUE(refresh_installed_extensions(state_).ok());

  EXPECT_EQ(listed_names(), (std::vector<std::string>{"Alpha", "alpha", "beta", "dev"}));
  EXPECT_EQ(*get_extension_base_url(state_), "http://127.0.0.1:4321");
  // Ids are compared exactly: "B" is not folded to "b", and " b" is not trimmed. The error repeats
  // the id as given, hence the two spaces in the second text.
  EXPECT_EQ(get_extension_info(state_, "B").error().message, "extension not found: B");
  EXPECT_EQ(get_extension_info(state_, " b").error().message, "extension not found:  b");

  // Compared as text, which fixes the order of the members and their camelCase names as well as
  // the values.
  EXPECT_EQ(codec::to_text(*get_extension_info(state_, "b")),
            R"({"id":"b","name":"beta","version":"1.0.0","author":"","description":"","entry":"index.html",)"
            R"("permissions":[],"hasNativeCode":false,"nativeFunctions":[],"installedPath":")" +
                (root() / "b").string() + R"(","installType":"installed"})");
  ExtensionInfo dev = *get_extension_info(state_, "dev");
  // The lists ["a","b"] and ["b","c"] are merged, and "b" appears once.
  EXPECT_EQ(dev.native_functions, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(dev.has_native_code);
  // For a developer mount the path shown is that of the source, not of the link in the extensions
  // folder.
  EXPECT_EQ(dev.installed_path, fs::canonical(source).string());
  EXPECT_EQ(dev.install_type, "developer");
  // As a JSON value the members come in key order.
  EXPECT_EQ(json::dump(codec::to_value(dev)).substr(0, 30), R"({"author":"me","description":")");
}

class Validation : public testing::TempFolder {
 protected:
  ValidationReport check(const fs::path& path) { return validate_extension_dir(path.string()); }
  // A report is valid exactly when its list is empty. Braces evaluate their items from left to
  // right, so empty() is read before the list is moved away.
  ValidationReport errors(std::vector<std::string> list) { return ValidationReport{list.empty(), std::move(list)}; }
};

TEST_F(Validation, ProblemsOfTheFolderEndTheCheckWithOneText) {
  write(dir_ / "file", "x");
  EXPECT_EQ(check(dir_ / "file"), errors({"path is not a directory: " + (dir_ / "file").string()}));
  // An empty path is reported like any other missing one, with nothing after the colon.
  EXPECT_EQ(validate_extension_dir(""), errors({"path does not exist: "}));
  EXPECT_EQ(check(dir_ / "none"), errors({"path does not exist: " + (dir_ / "none").string()}));
  fs::create_directories(dir_ / "empty");
  EXPECT_EQ(check(dir_ / "empty"), errors({"missing extension.json"}));
  // Here extension.json exists but is a folder, so the check gets past "missing" and fails at
  // reading.
  fs::create_directories(dir_ / "odd" / "extension.json");
  EXPECT_EQ(check(dir_ / "odd"), errors({"could not read extension.json: Is a directory"}));
  // The text is ten characters long; the missing name is noticed at the closing brace, which is
  // column 10.
  write(dir_ / "bad" / "extension.json", R"({"id":"a"})");
  EXPECT_EQ(check(dir_ / "bad"), errors({"invalid extension.json: missing field `name` at line 1 column 10"}));
}

TEST_F(Validation, ProblemsOfTheManifestAreCollectedInOrder) {
  fs::path dir = dir_ / "pkg";
  // Three problems at once: the id, the entry page and binary "a", which names no targets and is
  // therefore looked for. Binary "b" is missing too, but it is meant for plan9 only and adds no
  // error.
  write(dir / "extension.json",
        R"({"id":"Upper","name":"n","version":"1","entry":"app/main.html","native":{"binaries":[
            {"id":"a","path":"bin/a","functions":["f"]},{"id":"b","path":"bin/b","targets":["plan9"],"functions":["g"]}]}})");
  EXPECT_EQ(check(dir),
            errors({"extension id may only contain lowercase ascii letters, numbers, '-' and '_'",
                    "entry file 'app/main.html' does not exist", "native binary 'a' file does not exist at 'bin/a'"}));
  // Writing this file also creates the folder "app", which the second manifest names as its entry.
  write(dir / "app" / "main.html", "<p>");
  write(dir / "bin" / "a", "#!");
  write(dir / "extension.json",
        R"({"id":"pkg","name":"n","version":"1","entry":"app","permissions":["native_code"],"native":{"binaries":[
            {"id":"a","path":"bin/a","functions":["f"]},{"id":"b","path":"bin/b","targets":["plan9"],"functions":["g"]}]}})");
  EXPECT_EQ(check(dir), errors({}));  // an entry naming a folder passes; the plan9 binary is not looked for
}

}  // namespace
}  // namespace qel::extensions
