// Hostile archives, built here in both formats: each is refused or neutralised, and nothing lands
// outside the destination or points out of it.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "qel-model-server/src/server/toolchain/extract.h"
#include "qel-model-server/tests/helpers.h"
#include "qel-model-server/tests/link_check.h"

namespace qel::model_server::testing {
namespace {

using ::testing::HasSubstr;

// The sandbox holds the destination `out` and an empty `victim` folder that must stay empty.
void expect_confined(const fs::path& sandbox) {
  // Only direct children are listed: an entry that climbed one level, such as ../evil in a tar,
  // would show up here beside the two folders.
  for (const auto& e : fs::directory_iterator(sandbox)) {
    EXPECT_TRUE(e.path().filename() == "out" || e.path().filename() == "victim") << "written outside: " << e.path();
  }
  // The body runs only if victim holds something, so an empty folder passes.
  for (const auto& e : fs::recursive_directory_iterator(sandbox / "victim")) ADD_FAILURE() << "written outside: " << e.path();
  // By default the iterator does not descend through links to folders, so the walk stays in out
  // and each link is met as a link.
  for (const auto& e : fs::recursive_directory_iterator(sandbox / "out")) {
    struct stat st {};
    // lstat describes the link itself; stat would describe its target and fail on a dangling link.
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    if (S_ISLNK(st.st_mode)) {
      EXPECT_FALSE(climbs_out_of_its_folder(e.path())) << e.path() << " -> " << fs::read_symlink(e.path());
    } else {
      EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH), 0u) << e.path();
      EXPECT_TRUE(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) << e.path();
    }
  }
}

// Looks at the name without following it, so a dangling link counts as present. fs::exists on the
// path alone would miss such a link.
bool present(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

uint64_t bytes_below(const fs::path& dir) {
  uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // is_regular_file() follows links, so the second test is needed to keep a link's target from
    // being counted again.
    if (e.is_regular_file() && !e.is_symlink()) total += e.file_size();
  }
  return total;
}

// One archive and what it must leave on disk. A case names only the fields it needs; the defaults
// stand for the ordinary limits, an expected success and a run in both formats. Designators have
// to follow the order of declaration, so moving a field here breaks the table.
struct HostileCase {
  std::string what = {};
  std::vector<ArchiveEntry> entries = {};
  // Called whether unpacking succeeded or failed, so what a refused archive left behind is judged
  // too. Each case must set it: calling an empty std::function throws.
  std::function<void(const fs::path& out)> check = {};
  ExtractLimits limits = {};
  std::string error = {};  // a fragment of the expected failure, empty when unpacking succeeds
  bool tar_only = false;
};

using HostileArchiveTest = TempDirTest;

// Runs the table in both formats, with a fresh sandbox for each case. The case's own check looks
// at the names it is about, then expect_confined applies the general rules to the whole tree.
TEST_F(HostileArchiveTest, EachIsRefusedOrNeutralisedAndNothingLandsOutside) {
  const fs::path sandbox = dir_ / "sandbox";
  // 3 MiB of a single byte value, three times the 1 MiB cap used below, yet very small once
  // compressed: the cap has to count unpacked bytes, not the archive's size.
  const std::string zeros(3 << 20, '\0');
  std::vector<ArchiveEntry> many;
  for (int i = 0; i < 30; ++i) many.push_back(file_entry("f" + std::to_string(i), "x"));

  const std::vector<HostileCase> cases = {
      {.what = "a chain of links each judged lexically fine",
       .entries = {dir_entry("d/"), link_entry("d/b", ".."), link_entry("l1", "d/b/.."), link_entry("l2", "l1/.."),
                   link_entry("l3", "l2/.."), link_entry("l4", "l3/.."), link_entry("l5", "l4/.."),
                   link_entry("l6", "l5/.."), link_entry("l7", "l6/.."), link_entry("llama-server", "l7/etc/passwd")},
       .check =
           [](const fs::path& out) {
             // Reading the targets as text is not enough: "d/b/.." looks like "d", but with d/b in
             // place as a link to out, its parent would be the sandbox, and each further "/.."
             // would climb one more level. A target with a ".." part is therefore refused, so the
             // chain never gets its first link.
             EXPECT_TRUE(fs::is_directory(out / "d"));
             for (const char* l : {"d/b", "l1", "l7"}) EXPECT_FALSE(present(out / l)) << l;
             // "l7/etc/passwd" stays below the link's folder, where nothing answers to it.
             EXPECT_FALSE(fs::exists(out / "llama-server"));
           }},
      {.what = "a link that stays in the destination but climbs above its folder",
       .entries = {file_entry("etc/passwd", "x"),
                   link_entry("a/b/c/d/e/f/g/h/bin/llama-server", "../../../../../../../../../etc/passwd"),
                   link_entry("bin/lib", "../lib/libggml.so")},
       .check =
           [](const fs::path& out) {
             // This link sits nine folders deep and leads back to out/etc/passwd, a file that
             // exists inside the destination. It is refused all the same, because the limit is the
             // link's own folder and not the destination. bin/lib breaks the same rule with a
             // single step up.
             EXPECT_FALSE(present(out / "a/b/c/d/e/f/g/h/bin/llama-server"));
             EXPECT_FALSE(present(out / "bin/lib"));
           }},
      {.what = "absolute targets and writes through them",
       .entries = {link_entry("victim", (sandbox / "victim").string()), file_entry("victim/planted", "x"),
                   link_entry("bin/llama-server", "/etc/passwd"), link_entry("bin/drive", "C:/Windows"),
                   link_entry("bin/back", "\\etc\\passwd")},
       .check =
           [](const fs::path& out) {
             // The link named victim was refused, so the later entry victim/planted created a real
             // folder of that name inside out. symlink_status proves that it is a folder and not a
             // link to one.
             EXPECT_TRUE(fs::is_directory(fs::symlink_status(out / "victim")));
             EXPECT_EQ(slurp(out / "victim" / "planted"), "x");
             // The drive letter and the leading backslash count as absolute on every platform,
             // though Linux would take both for plain names.
             for (const char* l : {"bin/llama-server", "bin/drive", "bin/back"}) EXPECT_FALSE(present(out / l)) << l;
           }},
      {.what = "names climbing out",
       .entries = {file_entry("../evil", "x"), file_entry("bin/../../evil", "x"), file_entry("/abs-evil", "x"),
                   link_entry("../link-evil", "victim"), link_entry("bin/up", "../../victim"),
                   link_entry("bin/upback", "..\\..\\victim")},
       .check =
           [](const fs::path& out) {
             // Only the links below bin are checked here. A file that escaped as ../evil or
             // bin/../../evil would land directly in the sandbox, where expect_confined reports
             // it.
             EXPECT_FALSE(present(out / "bin/up"));
             EXPECT_FALSE(present(out / "bin/upback"));
           }},
      {.what = "entries written through an earlier link, even one pointing inside",
       .entries = {dir_entry("bin/"), link_entry("bin/self", "."), file_entry("bin/self/f", "x"), link_entry("d", "bin"),
                   file_entry("d/g", "x"), dir_entry("d/h/")},
       .check =
           [](const fs::path& out) {
             EXPECT_TRUE(fs::is_directory(fs::symlink_status(out / "bin/self")));  // "." is no link target
             EXPECT_EQ(fs::read_symlink(out / "d"), "bin");
             // d is a valid link and stays one, so entries below it are dropped: they neither pass
             // through it into bin nor replace it with a folder.
             EXPECT_FALSE(present(out / "bin/g"));
             EXPECT_FALSE(present(out / "bin/h"));
           }},
      {.what = "a file over an earlier link replaces the link",
       .entries = {file_entry("lib.so.1", "real"), link_entry("lib.so", "lib.so.1"), file_entry("lib.so", "replacement")},
       .check =
           [](const fs::path& out) {
             EXPECT_FALSE(fs::is_symlink(out / "lib.so"));
             // Writing through the link would have put "replacement" into lib.so.1 and left lib.so
             // a link. Both contents are checked to show that the link was removed before the file
             // was created.
             EXPECT_EQ(slurp(out / "lib.so"), "replacement");
             EXPECT_EQ(slurp(out / "lib.so.1"), "real");
           }},
      {.what = "hard links only to earlier files inside",
       .entries = {file_entry("lib.so.1", "real"), link_entry("ln", "lib.so.1"), hard_link_entry("h-out", "../victim/x"),
                   hard_link_entry("h-abs", "/etc/passwd"), hard_link_entry("h-link", "ln"),
                   hard_link_entry("h-ok", "lib.so.1"), fifo_entry("fifo")},
       .check =
           [](const fs::path& out) {
             // h-link names an earlier entry inside the destination, but that entry is itself a
             // symbolic link, so it is refused like the targets outside.
             for (const char* l : {"h-out", "h-abs", "h-link", "fifo"}) EXPECT_FALSE(present(out / l)) << l;
             // The two names are lib.so.1 and h-ok; a higher count would mean that another hard
             // link to the file had been made.
             EXPECT_EQ(fs::hard_link_count(out / "lib.so.1"), 2u);
             EXPECT_EQ(slurp(out / "h-ok"), "real");
           },
       .tar_only = true},
      {.what = "setuid, setgid, sticky and group or world write bits",
       .entries = {dir_entry("shared/", 0777), file_entry("shared/llama-server", "#!/bin/sh\n", 06777),
                   file_entry("shared/data", "x", 01666)},
       .check =
           [](const fs::path& out) {
             // Both results equal the stored mode masked with 0755: 06777 gives 0755 and 01666
             // gives 0644. Bits are only cleared, so data does not become executable.
             EXPECT_EQ(fs::status(out / "shared/llama-server").permissions(), static_cast<fs::perms>(0755));
             EXPECT_EQ(fs::status(out / "shared/data").permissions(), static_cast<fs::perms>(0644));
           }},
      {.what = "one entry beyond the size cap",
       .entries = {file_entry("small", "x"), file_entry("bomb", zeros)},
       .check = [](const fs::path& out) { EXPECT_LE(bytes_below(out), 1u << 20); },
       .limits = {.max_bytes = 1 << 20},
       .error = "the archive unpacks to more than 1048576 bytes"},
      {.what = "entries adding up beyond the size cap",
       .entries = {file_entry("a", std::string(400 << 10, 'a')), file_entry("b", std::string(400 << 10, 'b')),
                   file_entry("c", std::string(400 << 10, 'c'))},
       .check =
           [](const fs::path& out) {
             // Each file has 409600 bytes. The first two make 819200 and fit below 1048576; the
             // third would bring the sum to 1228800, so no file named c may remain, not even a
             // partial one.
             EXPECT_LE(bytes_below(out), 1u << 20);
             EXPECT_FALSE(present(out / "c"));
           },
       .limits = {.max_bytes = 1 << 20},
       .error = "the archive unpacks to more than 1048576 bytes"},
      {.what = "too many entries",
       .entries = many,
       .check =
           [](const fs::path& out) {
             // f0 to f9 use up the ten allowed entries and stay on disk; f10 is the eleventh and
             // stops the run.
             EXPECT_FALSE(present(out / "f10"));
             EXPECT_TRUE(present(out / "f9"));
           },
       .limits = {.max_entries = 10},
       .error = "the archive holds more than 10 entries"},
  };

  for (const auto format : {ArchiveFormat::TarGz, ArchiveFormat::Zip}) {
    const bool zip = format == ArchiveFormat::Zip;
    for (const auto& c : cases) {
      if (zip && c.tar_only) continue;
      SCOPED_TRACE((zip ? "zip: " : "tar.gz: ") + c.what);
      // Cases reuse names such as bin and d, so leftovers from the one before would distort the
      // checks.
      fs::remove_all(sandbox);
      fs::create_directories(sandbox / "out");
      fs::create_directories(sandbox / "victim");
      // A zip's top folder is dropped, so its entries sit under one.
      std::vector<ArchiveEntry> entries = c.entries;
      if (zip) {
        // Only the names get the prefix. A symbolic link's target is relative to the link's folder
        // and keeps its meaning when everything moves down together.
        for (auto& e : entries) e.name = "pkg/" + e.name;
      }
      // The archive lies beside the sandbox and not in it, where expect_confined would take it for
      // a stray file.
      const fs::path archive = dir_ / (zip ? "a.zip" : "a.tar.gz");
      write_archive(archive, format, entries);
      auto r = zip ? extract_zip(archive, sandbox / "out", c.limits) : extract_tar_gz(archive, sandbox / "out", c.limits);
      if (c.error.empty()) {
        // The streamed text is evaluated only when the check fails, so error() is not touched on a
        // success.
        EXPECT_TRUE(r.ok()) << r.error().message() << ": " << r.error().source()->to_string();
      } else {
        ASSERT_FALSE(r.ok());
        // The text about the limit is looked for in the cause, not in the outer message.
        EXPECT_THAT(r.error().source()->to_string(), HasSubstr(c.error));
      }
      c.check(sandbox / "out");
      expect_confined(sandbox);
    }
  }
}

// A zip entry whose stored name holds a NUL byte is skipped with nothing written (libzip hands such a
// name on with a blank in the NUL's place), and the entries around it unpack.
TEST_F(HostileArchiveTest, AZipEntryWhoseNameHoldsANulIsSkipped) {
  const fs::path archive = dir_ / "nul.zip";
  // The hex escape takes in the b as a digit, so the marker in the name is two bytes, an a and
  // 0x1B. It stands in for the NUL, which a C string could not carry to the archive writer.
  write_archive(archive, ArchiveFormat::Zip,
                {file_entry("pkg/before", "1"), file_entry("pkg/a\x01b", "x"), file_entry("pkg/after", "2")});
  std::string bytes = slurp(archive);
  size_t patched = 0;
  for (size_t at = bytes.find("a\x01b"); at != std::string::npos; at = bytes.find("a\x01b", at + 1)) {
    // Overwriting one byte with another keeps all lengths and offsets in the zip valid.
    bytes[at + 1] = '\0';  // in the local header and in the central directory: names carry no checksum
    ++patched;
  }
  // Exactly two hits show that both copies of the name were changed and nothing else was.
  ASSERT_EQ(patched, 2u);
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before it is unpacked.
  std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
  const fs::path out = dir_ / "out";
  fs::create_directories(out);
  auto r = extract_zip(archive, out, {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(out)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"after", "before"}));
}

// What real release archives hold: library links beside their files, folders without entries of
// their own, a link into a subfolder, executables.
TEST_F(HostileArchiveTest, ReleaseArchivesStillUnpackWithTheirLinks) {
  for (const auto format : {ArchiveFormat::TarGz, ArchiveFormat::Zip}) {
    const bool zip = format == ArchiveFormat::Zip;
    SCOPED_TRACE(zip ? "zip" : "tar.gz");
    const fs::path out = dir_ / (zip ? "out-zip" : "out-tar");
    fs::create_directories(out);
    const std::string top = zip ? "llama-b1/" : "";
    // No folder entries are written: build/bin and backends have to be created from the file names
    // alone.
    write_archive(dir_ / "r", format,
                  {file_entry(top + "build/bin/llama-server", "#!/bin/sh\n", 0755),
                   file_entry(top + "build/bin/libggml.so.0.1", "ggml"),
                   link_entry(top + "build/bin/libggml.so.0", "libggml.so.0.1"),
                   link_entry(top + "build/bin/libggml.so", "./libggml.so.0"),
                   file_entry(top + "build/bin/backends/libggml-cpu.so", "cpu"),
                   link_entry(top + "build/bin/libggml-cpu.so", "backends/libggml-cpu.so"),
                   file_entry(top + "LICENSE", "MIT", 0444)});
    auto r = zip ? extract_zip(dir_ / "r", out) : extract_tar_gz(dir_ / "r", out);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(fs::status(out / "build/bin/llama-server").permissions(), static_cast<fs::perms>(0755));
    // The target keeps its exact text, with the leading "./", and is not normalised.
    EXPECT_EQ(fs::read_symlink(out / "build/bin/libggml.so"), "./libggml.so.0");
    // Reading passes through two links, libggml.so and libggml.so.0, to reach the file.
    EXPECT_EQ(slurp(out / "build/bin/libggml.so"), "ggml");
    EXPECT_EQ(slurp(out / "build/bin/libggml-cpu.so"), "cpu");
    // 0444 contains none of the refused bits, so the file stays read-only for its owner too.
    EXPECT_EQ(fs::status(out / "LICENSE").permissions(), static_cast<fs::perms>(0444));
  }
}

// Release zips compressed with any method 7z (p7zip-full) offers unpack the same, executables
// and links included; a damaged entry fails as the content copy it is.
TEST_F(HostileArchiveTest, ZipsOfEveryMethodUnpack) {
  const fs::path src = dir_ / "src";
  fs::create_directories(src / "llama-b1/build/bin");
  std::string server = "#!/bin/sh\n";
  // About 74 KB of text, so that even well compressed it reaches past the bytes damaged further
  // down.
  for (int i = 0; i < 5000; ++i) server += "echo line " + std::to_string(i) + "\n";
  {
    std::ofstream(src / "llama-b1/build/bin/llama-server", std::ios::binary) << server;
    std::ofstream(src / "llama-b1/LICENSE", std::ios::binary) << "MIT";
  }
  fs::permissions(src / "llama-b1/build/bin/llama-server", static_cast<fs::perms>(0755));
  fs::create_symlink("llama-server", src / "llama-b1/build/bin/server-link");
  for (const char* method : {"Deflate", "Deflate64", "BZip2", "LZMA", "XZ", "PPMd"}) {
    SCOPED_TRACE(method);
    const fs::path archive = dir_ / (std::string(method) + ".zip");
    // The cd makes the stored names start with llama-b1/, the top folder that unpacking drops.
    // -snl stores the symbolic link as a link instead of a copy of its target, and -mm picks the
    // compression method.
    const std::string command = "cd '" + src.string() + "' && 7z a -tzip -snl -mm=" + method + " '" + archive.string() +
                                "' llama-b1 >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << "7z (p7zip-full) is needed: " << command;
    const fs::path out = dir_ / (std::string("out-") + method);
    fs::create_directories(out);
    auto r = extract_zip(archive, out);
    ASSERT_TRUE(r.ok()) << r.error().message() << ": " << r.error().source()->to_string();
    EXPECT_EQ(slurp(out / "build/bin/llama-server"), server);
    EXPECT_EQ(fs::status(out / "build/bin/llama-server").permissions(), static_cast<fs::perms>(0755));
    EXPECT_EQ(fs::read_symlink(out / "build/bin/server-link"), "llama-server");
    EXPECT_EQ(slurp(out / "LICENSE"), "MIT");

    // The server's compressed bytes damaged in the middle.
    std::string bytes = slurp(archive);
    // The first hit is the local header, which comes before the data; the central directory at the
    // end repeats the name. The name takes 31 bytes, so 200 bytes on lies past the header and
    // inside the compressed data.
    const size_t at = bytes.find("llama-b1/build/bin/llama-server");
    ASSERT_NE(at, std::string::npos);
    // Inverting guarantees that each of the 16 bytes really changes. Headers and directory stay
    // intact, so the archive still opens and the failure has to come from reading the entry.
    for (size_t i = at + 200; i < at + 216; ++i) bytes[i] = static_cast<char>(~bytes[i]);
    std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
    const fs::path damaged = dir_ / (std::string("damaged-") + method);
    fs::create_directories(damaged);
    auto bad = extract_zip(archive, damaged);
    ASSERT_FALSE(bad.ok());
    EXPECT_THAT(bad.error().message(), HasSubstr("copy contents from zip entry"));
  }
}

TEST(ArchiveChecks, LinkTargetsNameOnlyWhatIsAtOrBelowTheLinksFolder) {
  // Empty and "." parts are ignored, so "a//b/./c" counts as a/b/c.
  for (const char* ok : {"lib.so.1", "./lib.so.1", "sub/lib.so", "a//b/./c", "sub/"}) EXPECT_TRUE(link_target_allowed(ok)) << ok;
  // "", "." and "./" name the folder itself and nothing below it. "a/../b" would stay below as
  // text, but a could be a link, so any ".." part refuses the target.
  for (const char* bad : {"", ".", "./", "..", "../x", "a/../b", "a/..", "/etc/passwd", "\\x", "a\\..\\b", "C:x",
                          "c:/x"}) {
    EXPECT_FALSE(link_target_allowed(bad)) << bad;
  }
  // The length is given because a string_view built from the bare literal would end at the NUL and
  // hold just "a", an allowed target.
  EXPECT_FALSE(link_target_allowed(std::string_view("a\0b", 3)));
  EXPECT_EQ(unpacked_file_mode(07777), 0755u);
  // A mode that is already strict passes unchanged: nothing is added to reach 0755.
  EXPECT_EQ(unpacked_file_mode(0640), 0640u);
}

}  // namespace
}  // namespace qel::model_server::testing
