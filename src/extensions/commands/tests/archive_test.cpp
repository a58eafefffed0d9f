// Unpacking of dashboard payloads made with the test tar writer: entry kinds, paths, limits and
// the decoder's own refusals.
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "src/extensions/commands/archive.h"
#include "src/extensions/tests/extension_folders.h"
#include "testing/file_bytes.h"
#include "testing/processes.h"
#include "testing/tar_writer.h"

namespace qel::extensions::commands::package {
namespace {

namespace fs = std::filesystem;
using qel::testing::TarWriter;

// Holds one archive path and one output folder for a test. Each call of extract() starts both
// afresh, so the checks after a call see just what that call unpacked. Pass `end_marker` as false
// for an archive whose last entry declares more data than it carries.
class Extraction : public extensions::testing::TempFolder {
 protected:
  fs::path archive() const { return dir_ / "payload.tar.xz"; }
  fs::path out() const { return dir_ / "extracted"; }

  // Writes the archive with `fill` and unpacks it; the error text, empty on success.
  std::string extract(const std::function<void(TarWriter&)>& fill, bool xz = true, bool end_marker = true) {
    auto tar = TarWriter::create(archive(), xz);
    EXPECT_NE(tar, nullptr);
    fill(*tar);
    EXPECT_TRUE(tar->finish(end_marker));
    // The folder is emptied so that files of an earlier case cannot satisfy a later check, and
    // made again because unpacking refuses a missing output folder.
    fs::remove_all(out());
    fs::create_directories(out());
    auto done = extract_payload_archive(archive(), out());
    return done.ok() ? std::string() : done.error().message;
  }
};

TEST_F(Extraction, EntryKinds) {
  const std::string kLinks = "dashboard extension archive must not contain links";
  const std::string kUnsupported = "dashboard extension archive contains an unsupported entry type";
  struct Case {
    char type;
    std::string error;
  };
  // These are the type flags of a tar header: '0' and NUL are regular files, '5' a folder, '1' and
  // '2' hard and symbolic links, '3' and '4' devices, '6' a FIFO and '7' a contiguous file.
  for (const Case& c : std::vector<Case>{{'0', ""},
                                         {'\0', ""},
                                         {'5', ""},
                                         {'1', kLinks},
                                         {'2', kLinks},
                                         {'3', kUnsupported},
                                         {'4', kUnsupported},
                                         {'6', kUnsupported},
                                         {'7', kUnsupported}}) {
    std::string error = extract([&](TarWriter& t) {
      // An ordinary file goes first, to show that entries are unpacked as they are read and are
      // not rolled back when a later one is refused.
      t.file("ext/before.txt", "first");
      // The link target is a file in the same folder, so the two link types are refused for their
      // kind and not for where they point.
      t.entry({.name = "ext/entry", .type = c.type, .data = c.type == '5' ? "" : "x", .link = "before.txt"});
    });
    EXPECT_EQ(error, c.error) << "type " << int(c.type);
    EXPECT_EQ(qel::testing::slurp(out() / "ext" / "before.txt"), "first") << "entries before a failure stay";
    if (c.error.empty()) {
      EXPECT_TRUE(fs::exists(out() / "ext" / "entry"));
    }
  }
  // A pax global header is an entry like any other, and refused.
  EXPECT_EQ(extract([](TarWriter& t) {
              t.pax({{"comment", "made by an archiver"}}, 'g');
              t.file("a.txt", "a");
            }),
            kUnsupported);
}

TEST_F(Extraction, ExtendedHeadersNameTheNextEntry) {
  // The path is 120 + 1 + 94 = 215 characters, longer than the 100-byte name field of a tar
  // header.
  const std::string deep = std::string(120, 'd') + "/" + std::string(90, 'f') + ".txt";
  ASSERT_EQ(extract([&](TarWriter& t) {
              // The record applies to the next entry alone and beats the name in that entry's own
              // header, which is why nothing may appear under "truncated-name".
              t.long_name("gnu/" + deep);
              t.file("truncated-name", "long");
              t.pax({{"path", "pax/" + deep}, {"mtime", "1600000000.5"}});
              t.file("ignored-name", "pax");
              // Here the size is stored in binary instead of octal digits, and the entry carries
              // no extended header, so it must also keep its own name after the two renamed ones.
              t.entry({.name = "big-size", .data = "base256", .base256_size = true});
              t.file("tool", "#!/bin/sh\n", 0755);
            }),
            "");
  EXPECT_EQ(qel::testing::slurp(out() / "gnu" / deep), "long");
  EXPECT_EQ(qel::testing::slurp(out() / "pax" / deep), "pax");
  EXPECT_EQ(qel::testing::slurp(out() / "big-size"), "base256");
  EXPECT_FALSE(fs::exists(out() / "truncated-name"));
  // stat() gives seconds and nanoseconds apart, so the ".5" of the pax time can be checked as
  // 500000000 ns.
  struct stat st {};
  ASSERT_EQ(::stat((out() / "pax" / deep).c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);
  ASSERT_EQ(::stat((out() / "tool").c_str(), &st), 0);
  // Just the owner's bit is tested, so the umask's effect on the group and other bits does not
  // matter.
  EXPECT_EQ(st.st_mode & 0100, 0100u) << "the executable bit is kept";
}

// Payloads packed by GNU tar in its pax format (an extended header before every entry) and in
// its own format with long names (a long-name record before every entry) hold as many entries
// as `tar -t` lists.
TEST_F(Extraction, GnuTarPaxAndLongNamePayloadsCountTheEntriesTarLists) {
  struct Case {
    const char* format;
    size_t files;
    size_t name_length;
  };
  // With a header record before every entry, 10500 files make about 21000 records and 12000 files
  // about 24000. Both exceed the limit of 20000 entries if the extra records are counted as
  // entries, while the files alone stay below it. The 120-character names are what makes the GNU
  // format write long-name records.
  for (const Case& c : {Case{"pax", 10500, 8}, Case{"gnu", 12000, 120}}) {
    SCOPED_TRACE(c.format);
    const fs::path source = dir_ / "source";
    fs::remove_all(source);
    fs::create_directories(source / "files");
    auto name_of = [&](size_t i) {
      // Pads the number on the left to a fixed length: with a length of 8, file 7 is called
      // "nnnnnnn7".
      std::string name = std::to_string(i);
      return name.insert(0, c.name_length > name.size() ? c.name_length - name.size() : 0, 'n');
    };
    for (size_t i = 0; i < c.files; ++i) std::ofstream(source / "files" / name_of(i)) << i;
    fs::remove(archive());
    const std::string pack = "tar --format=" + std::string(c.format) + " -C '" + source.string() + "' -cJf '" +
                             archive().string() + "' files && tar -tJf '" + archive().string() + "' | wc -l";
    const std::string listed = qel::testing::command_output(pack);
    // If packing fails, the listing after `&&` never runs and the output may be empty. It is then
    // read as 0, because stoul throws on an empty string.
    ASSERT_EQ(std::stoul(listed.empty() ? "0" : listed), c.files + 1) << "the folder and its files";
    fs::remove_all(out());
    fs::create_directories(out());
    auto done = extract_payload_archive(archive(), out());
    ASSERT_TRUE(done.ok()) << done.error().message;
    size_t unpacked = 0;
    for (const auto& e : fs::directory_iterator(out() / "files")) unpacked += e.is_regular_file();
    EXPECT_EQ(unpacked, c.files);
    // The last file's content is its own number, so a wrong pairing of long names and data would
    // show here.
    EXPECT_EQ(qel::testing::slurp(out() / "files" / name_of(c.files - 1)), std::to_string(c.files - 1));
  }
}

TEST_F(Extraction, SparseFilesUnpackWhole) {
  // The archive stores two short pieces of a 10000-byte file. The gap between them and the hole
  // from 9004 to the end must both come out as zero bytes, or the size or the content differs.
  ASSERT_EQ(extract([](TarWriter& t) { t.sparse("s.bin", 10000, {{0, "head"}, {9000, "tail"}}); }), "");
  std::string expected(10000, '\0');
  expected.replace(0, 4, "head");
  expected.replace(9000, 4, "tail");
  EXPECT_EQ(qel::testing::slurp(out() / "s.bin"), expected);
}

TEST_F(Extraction, Paths) {
  const std::string kTraversal = "dashboard extension archive path traversal blocked";
  const std::string kEmpty = "dashboard extension archive contains an empty path";
  struct Case {
    std::string name;
    std::string error;
    std::string lands_at;
  };
  // Backslashes and drive letters are treated as path syntax on this platform too. "a/../../b"
  // goes down one level and up two, so it ends above the output folder; "." and "./" leave no name
  // at all once the dots are dropped.
  for (const Case& c : std::vector<Case>{{"../evil.txt", kTraversal, ""},
                                         {"/abs.txt", kTraversal, ""},
                                         {"C:\\x.txt", kTraversal, ""},
                                         {"\\\\server\\share\\x.txt", kTraversal, ""},
                                         {"a/../../b", kTraversal, ""},
                                         {"a\\..\\..\\b", kTraversal, ""},
                                         {"./a/./b.txt", "", "a/b.txt"},
                                         {"a\\c.txt", "", "a/c.txt"},
                                         {".", kEmpty, ""},
                                         {"./", kEmpty, ""}}) {
    std::string error = extract([&](TarWriter& t) { t.file(c.name, "data"); });
    EXPECT_EQ(error, c.error) << c.name;
    if (!c.lands_at.empty()) {
      EXPECT_EQ(qel::testing::slurp(out() / c.lands_at), "data") << c.name;
    }
  }
  // The output folder is a direct child of dir_, so "../evil.txt" and "a/../../b" would have
  // landed at these two places.
  EXPECT_FALSE(fs::exists(dir_ / "evil.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "b"));
}

// Empty files, not folders: removing 20000 folders takes minutes on some disks.
TEST_F(Extraction, TwentyThousandEntriesPassAndOneMoreFails) {
  // The folder "d" is the first entry, so a count of 20000 gives the files 1 to 19999.
  auto entries = [](size_t count) {
    return [count](TarWriter& t) {
      t.directory("d");
      for (size_t i = 1; i < count; ++i) t.file("d/" + std::to_string(i), "");
    };
  };
  EXPECT_EQ(extract(entries(20000)), "");
  EXPECT_TRUE(fs::exists(out() / "d" / "19999"));
  EXPECT_EQ(extract(entries(20001)), "dashboard extension archive contains too many entries");
  EXPECT_TRUE(fs::exists(out() / "d" / "19999")) << "the first 20000 were handled";
  // With 20001 entries, "d/20000" is the one past the limit and must not be written.
  EXPECT_FALSE(fs::exists(out() / "d" / "20000"));
}

// Extended headers and long names name the entry that follows and are not entries themselves;
// their work is bounded by a limit of their own, a folder's data towards the size.
TEST_F(Extraction, ExtendedHeadersAndFolderDataCountTowardsTheLimits) {
  const std::string kTooMany = "dashboard extension archive contains too many entries";
  // Each round writes two records for one file: the long name gives the path, and the pax header
  // only the time, so the two do not compete. At 20000 entries that makes 40000 extra records,
  // which the separate limit has to let through.
  auto named = [](size_t entries) {
    return [=](TarWriter& t) {
      for (size_t i = 0; i < entries; ++i) {
        t.long_name("n/" + std::to_string(i));
        t.pax({{"mtime", "1600000000"}});
        t.file("x", "");
      }
    };
  };
  EXPECT_EQ(extract(named(kMaxArchiveEntries)), "");
  // Numbering starts at 0 here, so the last permitted entry is 19999 and the first refused one is
  // 20000.
  EXPECT_TRUE(fs::exists(out() / "n" / "19999"));
  EXPECT_EQ(extract(named(kMaxArchiveEntries + 1)), kTooMany);
  EXPECT_FALSE(fs::exists(out() / "n" / "20000"));

  // Pax headers that name nothing are read no further than their own limit.
  EXPECT_EQ(extract([](TarWriter& t) {
              // The `<=` writes one header more than the limit. Reading stops there, so the file
              // that follows is never reached and the output folder stays empty.
              for (size_t i = 0; i <= kMaxArchiveExtendedRecords; ++i) t.pax({{"comment", std::to_string(i)}});
              t.file("after", "a");
            }),
            kTooMany);
  EXPECT_TRUE(fs::is_empty(out()));

  // A folder declaring 8 GiB of data is refused at its header, before any of the data is read
  // (the archive holds only the first MiB of it).
  EXPECT_EQ(extract(
                [](TarWriter& t) {
                  t.file("a.txt", "a");
                  // 8 GiB is 2^33 bytes, one more than eleven octal digits can express, so the
                  // size has to be written in binary.
                  t.entry({.name = "big", .type = '5', .zeros = 1u << 20, .declared_size = 8ull << 30, .base256_size = true});
                },
                true, false),
            "dashboard extension archive is too large");
  EXPECT_TRUE(fs::exists(out() / "a.txt"));
  EXPECT_FALSE(fs::exists(out() / "big"));
  // Folders and file data share the one limit: after a folder of 1 MiB of data, a file of the
  // rest and one byte more is refused at its header.
  EXPECT_EQ(extract(
                [](TarWriter& t) {
                  t.entry({.name = "d", .type = '5', .zeros = 1u << 20});
                  // The file declares 511 MiB and one byte, which would pass alone. Added to the
                  // folder's 1 MiB it is one byte over, so it is the running total that refuses
                  // it.
                  t.entry({.name = "d/rest", .declared_size = kMaxArchiveBytes - (1u << 20) + 1});
                },
                true, false),
            "dashboard extension archive is too large");
  EXPECT_TRUE(fs::is_directory(out() / "d"));
  EXPECT_FALSE(fs::exists(out() / "d" / "rest"));
}

TEST_F(Extraction, DeclaredSizesUpTo512MiBPassAndOneByteMoreFailsBeforeTheFileIsWritten) {
  ASSERT_EQ(extract([](TarWriter& t) {
              t.file("small", "");
              // Exactly the limit, in one entry: the comparison must let equality through.
              t.entry({.name = "zeros", .zeros = kMaxArchiveBytes});
            }),
            "");
  EXPECT_EQ(fs::file_size(out() / "zeros"), kMaxArchiveBytes);
  // The second header declares one byte past the limit; its data is not even in the archive.
  EXPECT_EQ(extract(
                [](TarWriter& t) {
                  t.file("one", "1");
                  // "one" has already used a byte, so a declared size of exactly the limit brings
                  // the total to 512 MiB + 1. Without that first file this entry would be allowed.
                  t.entry({.name = "rest", .declared_size = kMaxArchiveBytes});
                },
                true, false),
            "dashboard extension archive is too large");
  EXPECT_TRUE(fs::exists(out() / "one"));
  EXPECT_FALSE(fs::exists(out() / "rest"));
}

TEST_F(Extraction, TheDecoderRefusesPlainTarTruncationAndHugeDictionaries) {
  // The second argument leaves out the xz compression. The tar itself is well formed, so the
  // refusal is about the container.
  EXPECT_EQ(extract([](TarWriter& t) { t.file("a.txt", "a"); }, false),
            "failed to read archive entry: File format not recognized");

  // The archive has to unpack while whole, so that the failure below can only come from the cut.
  ASSERT_EQ(extract([](TarWriter& t) { t.file("a.txt", std::string(100000, 'a') + qel::testing::pattern(5000)); }), "");
  std::string whole = qel::testing::slurp(archive());
  qel::testing::write_file(archive(), whole.substr(0, whole.size() / 2));
  auto truncated = extract_payload_archive(archive(), out());
  ASSERT_FALSE(truncated.ok());
  // Just the start of the text is checked, which leaves open at which step of reading the cut is
  // met.
  EXPECT_TRUE(truncated.error().message.starts_with("failed to ")) << truncated.error().message;

  // The block header claims a dictionary of 4 GiB: the decoder's memory limit refuses it before
  // anything is unpacked.
  ASSERT_GT(whole.size(), 20u);
  // The xz stream header takes 12 bytes, so the block header starts at byte 12 with its size,
  // followed by the flags and the filter's id. These checks make sure that byte 16 really is the
  // dictionary size before it is changed.
  ASSERT_EQ(whole[13], '\0') << "block flags: one filter, no sizes";
  ASSERT_EQ(whole[14], '\x21') << "LZMA2";
  // The highest dictionary code the xz format permits.
  whole[16] = 40;
  // The stored byte counts units of four bytes, less one: a value of 2 means (2 + 1) * 4 = 12
  // bytes, of which the last four are the checksum.
  const size_t header_size = (static_cast<uint8_t>(whole[12]) + 1) * 4;
  // The checksum must match the changed header, or the decoder would report damaged data and never
  // get to its memory limit.
  uint32_t crc = lzma_crc32(reinterpret_cast<const uint8_t*>(whole.data() + 12), header_size - 4, 0);
  // The checksum is stored with its lowest byte first.
  for (int i = 0; i < 4; ++i) whole[12 + header_size - 4 + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
  qel::testing::write_file(archive(), whole);
  // The folder still holds a.txt from the first unpacking, and the check that nothing was unpacked
  // needs it empty.
  fs::remove_all(out());
  fs::create_directories(out());
  auto refused = extract_payload_archive(archive(), out());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "failed to read archive entry: Memory usage limit reached");
  EXPECT_TRUE(fs::is_empty(out()));
}

TEST_F(Extraction, MissingArchiveAndFolder) {
  // This test makes no output folder, yet the error is about the archive: the archive is opened
  // before the folder is resolved. extract() is of no use here, since it creates both.
  auto missing = extract_payload_archive(dir_ / "none.tar.xz", out());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "failed to open dashboard extension archive: No such file or directory");
  // An archive without entries is enough, because the folder is refused before entries matter.
  ASSERT_TRUE(TarWriter::create(archive())->finish());
  auto no_folder = extract_payload_archive(archive(), dir_ / "no-folder");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error().message, "failed to canonicalize extraction directory: No such file or directory");
}

}  // namespace
}  // namespace qel::extensions::commands::package
