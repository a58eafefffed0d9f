// The manifest checks, the running target's matching and overlap rules, the look-up of the binary
// serving a function, and the check of declared binary files on temporary folders.
#include "src/extensions/validation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "src/extensions/commands/native.h"

namespace qel::extensions {
namespace {

namespace fs = std::filesystem;
using commands::native::find_native_binary;
using commands::native::validate_native_assets;

// Targets named from the build's own: this system, this system on another processor, another
// system.
const std::string kOs(kRuntimeOs);
const std::string kHere = runtime_target();
// Flips the processor so the name differs from this machine's wherever the tests are built: with
// kRuntimeOs "linux" and kRuntimeArch "x86_64" it is "linux-aarch64", and on any other processor
// it ends in "-x86_64".
const std::string kOtherArch = kOs + "-" + (kRuntimeArch == "x86_64" ? "aarch64" : "x86_64");
// On Windows this is "linux" and everywhere else "windows", so it never equals kOs.
const std::string kOtherOs = kRuntimeOs == "windows" ? "linux" : "windows";

// A text that cannot be read records a failure and yields an empty manifest instead of ending the
// test, so a table of cases still runs to its last row.
ExtensionManifest manifest_from(std::string_view text) {
  auto read = read_manifest(text);
  EXPECT_TRUE(read.ok()) << text << ": " << (read.ok() ? "" : read.error().message);
  return read.ok() ? *read : ExtensionManifest{};
}

// An empty string stands for a manifest that passed, which lets valid and invalid cases share one
// table.
std::string first_problem(std::string_view text) { return validate_manifest(manifest_from(text)).value_or(""); }

// The path is the same for every binary made here, so cases that expect no problem also show that
// two binaries may share a file. Fields not named keep their defaults, and the named ones must
// stay in the order the struct declares them.
ExtensionNativeBinary binary(std::string id, std::vector<std::string> targets, std::vector<std::string> functions) {
  return ExtensionNativeBinary{
      .id = std::move(id), .path = "bin/tool", .targets = std::move(targets), .functions = std::move(functions)};
}

// Goes straight to the check of the binaries, with no JSON and no manifest around it, so
// permissions and the extension's own fields play no part.
std::string native_problem(std::vector<ExtensionNativeBinary> binaries) {
  return validate_native_binaries(ExtensionNativeConfig{std::move(binaries)}).value_or("");
}

TEST(ManifestChecks, TheFirstFailedCheckIsReported) {
  // An unfinished piece of JSON that follows the entry field, hence the leading comma. Each row
  // using it adds its binary objects and then closes the list, the native object and the manifest
  // with "]}}".
  const std::string native = R"(,"permissions":["native_code"],"native":{"binaries":[)";
  struct Case {
    std::string text;
    std::string_view problem;
  };
  // Rows with several faults fix the order of the checks: the second breaks id, name and entry
  // together and expects the id's message, and the one with a blank name and an empty entry
  // expects the name's. Blank text counts as empty. The ".." test looks at the characters and not
  // at path parts, so "a..b.html" is refused too. In the last row one binary lists "f" twice;
  // having no targets it overlaps itself, so the message names 't' on both sides.
  const std::vector<Case> cases = {
      {R"({"id":"my_ext-2","name":"A","version":"1","entry":"index.html"})", ""},
      {R"({"id":"","name":"","version":"1","entry":""})", "extension id must not be empty"},
      {R"({"id":"My-Ext","name":"A","version":"1","entry":"e"})",
       "extension id may only contain lowercase ascii letters, numbers, '-' and '_'"},
      {R"({"id":"my ext","name":"A","version":"1","entry":"e"})",
       "extension id may only contain lowercase ascii letters, numbers, '-' and '_'"},
      {R"({"id":"ext.v2","name":"A","version":"1","entry":"e"})",
       "extension id may only contain lowercase ascii letters, numbers, '-' and '_'"},
      // Names the extension server answers itself: the extension's files would be served there on
      // every extension's origin.
      {R"({"id":"shared","name":"A","version":"1","entry":"e"})",
       "extension id 'shared' is reserved: the extension server answers '/shared/' itself"},
      {R"({"id":"bridge","name":"A","version":"1","entry":"e"})",
       "extension id 'bridge' is reserved: the extension server answers '/bridge/' itself"},
      {R"({"id":"shared-files","name":"A","version":"1","entry":"index.html"})", ""},
      // The id is the host name label of the extension's origin: 63 characters at most.
      {R"({"id":")" + std::string(63, 'a') + R"(","name":"A","version":"1","entry":"e"})", ""},
      {R"({"id":")" + std::string(64, 'a') + R"(","name":"A","version":"1","entry":"e"})",
       "extension id may be at most 63 characters long (it is the host name label of the extension's origin, "
       "<id>.localhost)"},
      {R"({"id":"a","name":"   ","version":"1","entry":""})", "extension name must not be empty"},
      {R"({"id":"a","name":"A","version":"1","entry":" \t"})", "extension entry must not be empty"},
      {R"({"id":"a","name":"A","version":"1","entry":"../index.html"})", "extension entry may not contain '..'"},
      {R"({"id":"a","name":"A","version":"1","entry":"a..b.html"})", "extension entry may not contain '..'"},
      {R"({"id":"a","name":"A","version":"1","entry":"e","permissions":["native_code"]})",
       "extension manifest includes 'native_code' permission but no native configuration"},
      {R"({"id":"a","name":"A","version":"1","entry":"e","native":{"binaries":[]}})",
       "extension manifest includes native binaries but is missing 'native_code' permission"},
      {R"({"id":"a","name":"A","version":"1","entry":"e","permissions":["native_code"],"native":{}})",
       "native.binaries must not be empty"},
      {R"({"id":"a","name":"A","version":"1","entry":"e")" + native +
           R"({"id":"t","path":"bin/tool.exe","functions":["summarize.v2","run_job"]}]}})",
       ""},
      {R"({"id":"a","name":"A","version":"1","entry":"e")" + native + R"({"id":" ","path":"p","functions":["f"]}]}})",
       "native binary id must not be empty"},
      {R"({"id":"a","name":"A","version":"1","entry":"e")" + native + R"({"id":"T","path":"p","functions":["f"]}]}})",
       "native binary id may only contain lowercase ascii letters, numbers, '-' and '_'"},
      {R"({"id":"a","name":"A","version":"1","entry":"e")" + native + R"({"id":"t","path":" ","functions":["f"]}]}})",
       "native binary path must not be empty"},
      {R"({"id":"a","name":"A","version":"1","entry":"e")" + native +
           R"({"id":"t","path":"a/../b","functions":["f"]}]}})",
       "native binary path may not contain '..'"},
      {R"({"id":"a","name":"A","version":"1","entry":"e")" + native +
           R"({"id":"t","path":"/bin/t","functions":["f"]}]}})",
       "native binary path must be relative to the extension root"},
      {R"({"id":"a","name":"A","version":"1","entry":"e")" + native +
           R"({"id":"t","path":"\\bin\\t","functions":["f"]}]}})",
       "native binary path must be relative to the extension root"},
      {R"({"id":"a","name":"A","version":"1","entry":"e")" + native +
           R"({"id":"t","path":"C:\\bin\\t","functions":["f"]}]}})",
       ""},
      {R"({"id":"a","name":"A","version":"1","entry":"e")" + native + R"({"id":"t","path":"p"}]}})",
       "native binary 't' must expose at least one function"},
      {R"({"id":"a","name":"A","version":"1","entry":"e")" + native + R"({"id":"t","path":"p","functions":[""]}]}})",
       "native binary 't' contains an empty function name"},
      {R"({"id":"a","name":"A","version":"1","entry":"e")" + native +
           R"({"id":"t","path":"p","functions":["run-job"]}]}})",
       "native function 'run-job' contains unsupported characters"},
      {R"({"id":"a","name":"A","version":"1","entry":"e")" + native +
           R"({"id":"t","path":"p","functions":["f"],"protocol":"stdio-json-v2"}]}})",
       "native binary 't' uses unsupported protocol 'stdio-json-v2'"},
      {R"({"id":"a","name":"A","version":"1","entry":"e")" + native +
           R"({"id":"t","path":"p","functions":["f"]},{"id":"t","path":"q","functions":["g"]}]}})",
       "duplicate native binary id 't'"},
      {R"({"id":"a","name":"A","version":"1","entry":"e")" + native +
           R"({"id":"t","path":"p","functions":["f","f"]}]}})",
       "native function 'f' is declared for overlapping targets in 't' and 't'"},
  };
  // The manifest text is printed on failure because the rows have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(first_problem(c.text), c.problem) << c.text;
}

TEST(ManifestChecks, AFunctionMayNotBeDeclaredTwiceForOverlappingTargets) {
  const std::string overlap = "native function 'run' is declared for overlapping targets in 'a' and 'b'";
  struct Case {
    // The targets of binary "a" and of binary "b", which both declare the function "run".
    std::vector<std::string> first, second;
    std::string problem;
  };
  // A bare system name covers all its processors, so on x86_64 Linux "linux" overlaps
  // "linux-x86_64" whichever comes first, while "linux-x86_64" and "linux-aarch64" stay apart. An
  // empty list covers every target. One common pair is enough: in the last row only kHere is in
  // both lists.
  const std::vector<Case> cases = {
      {{kOs}, {kHere}, overlap},
      {{kHere}, {kOs}, overlap},
      {{kHere}, {kOtherArch}, ""},
      {{kOs}, {kOtherOs}, ""},
      {{}, {kOtherOs}, overlap},
      {{kOtherOs + "-x86_64"}, {}, overlap},
      {{kOtherOs, kHere}, {kOtherArch, kOs + "-riscv64", kHere}, overlap},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(native_problem({binary("a", c.first, {"run"}), binary("b", c.second, {"run"})}), c.problem)
        << ::testing::PrintToString(c.first) << " / " << ::testing::PrintToString(c.second);
  }
  // Two binaries for every target are fine as long as their functions differ.
  EXPECT_EQ(native_problem({binary("a", {}, {"x"}), binary("b", {}, {"y"})}), "");
}

TEST(NativeBinaries, TheFirstBinaryForThisMachineServesAFunction) {
  // The order matters: "other" and "arch" declare "run" first but must be passed over, and "here"
  // must win over "any", which would also fit. The manifest check would refuse this list for its
  // overlap, so the look-up is tested on its own rule.
  std::vector<ExtensionNativeBinary> binaries = {
      binary("other", {kOtherOs}, {"run"}), binary("arch", {kOtherArch}, {"run"}),
      binary("here", {kOs}, {"run", "stop"}), binary("any", {}, {"run", "ping"})};
  EXPECT_EQ(find_native_binary(binaries, "run")->id, "here");
  EXPECT_EQ(find_native_binary(binaries, "ping")->id, "any");
  // Function names are compared with case, and a name without a match gives a null pointer.
  EXPECT_EQ(find_native_binary(binaries, "Run"), nullptr);
  EXPECT_EQ(find_native_binary({binary("only", {kOtherOs}, {"run"})}, "run"), nullptr);
  // The id is read within the same expression because the list is a temporary that ends with it.
  EXPECT_EQ(find_native_binary({binary("exact", {kHere}, {"run"})}, "run")->id, "exact");
}

TEST(NativeBinaries, DeclaredFilesAreCheckedOnlyForThisMachine) {
  // The process id keeps test runs at the same time apart; the removal that follows clears what an
  // earlier process with the same id may have left.
  fs::path dir = fs::temp_directory_path() / ("qel-native-assets-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "bin" / "folder");
  // The unnamed stream closes at the end of the statement, so the file is complete before it is
  // checked. It is not made executable, and the check accepts it all the same.
  std::ofstream(dir / "bin" / "tool") << "#!/bin/sh\n";
  // Link targets are relative to the folder holding the link, so this one leads to bin/tool and
  // the next one to nothing.
  fs::create_symlink("tool", dir / "bin" / "link");
  fs::create_symlink("missing", dir / "bin" / "dangling");
  // All entries declare the same function, which the manifest check would refuse for overlapping
  // targets; only the files matter here.
  auto entry = [](std::string id, std::string path, std::vector<std::string> targets) {
    return ExtensionNativeBinary{
        .id = std::move(id), .path = std::move(path), .targets = std::move(targets), .functions = {"f"}};
  };
  ExtensionManifest m{.id = "a", .name = "A", .version = "1", .entry = "e", .permissions = {"native_code"}};
  m.native = ExtensionNativeConfig{{entry("ok", "bin/tool", {kOs}), entry("linked", "bin/link", {}),
                                    entry("elsewhere", "bin/none", {kOtherOs}), entry("gone", "bin/none", {}),
                                    entry("dir", "bin/folder", {kHere}), entry("dangling", "bin/dangling", {})}};
  // Every problem is listed, in the order of declaration, not just the first. "elsewhere" names
  // the same absent file as "gone" but is skipped for its target. Links are followed: "linked"
  // passes, and "dangling" counts as absent.
  EXPECT_EQ(validate_native_assets(dir, m),
            (std::vector<std::string>{"native binary 'gone' file does not exist at 'bin/none'",
                                      "native binary 'dir' path is not a file: 'bin/folder'",
                                      "native binary 'dangling' file does not exist at 'bin/dangling'"}));
  // A manifest without a native configuration has no files to check, even though it still holds
  // the permission.
  m.native.reset();
  EXPECT_TRUE(validate_native_assets(dir, m).empty());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qel::extensions
