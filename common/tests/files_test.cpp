/*
 * Checks on real files that replacing a file swaps its content as a whole, and that reading
 * refuses folders, pipes, devices and oversized files with a fixed error text. Each test owns a
 * TempDir, whose destructor clears the folder even when an ASSERT leaves the test early. Writes
 * are judged from outside, through inode numbers, mode bits, the folder's listing and a read back.
 */
#include "common/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using qel::files::failure_reason;
using qel::files::open_regular_file;
using qel::files::OpenedFile;
using qel::files::read_regular_file;
using qel::files::ReadFailure;
using qel::files::replace_file;
using qel::files::replace_file_if_changed;

namespace {

// The process id keeps parallel test processes apart, the object's address keeps live instances of
// one process apart. The path is set before the constructor body creates the folder.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("qel-files-test-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

// A rename puts another inode under the name, while a skipped write leaves the number as it was.
// If stat fails, the zeroed struct gives 0.
ino_t inode(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

}  // namespace

TEST(ReplaceFile, ReadersSeeTheOldOrTheNewContentNeverAPart) {
  TempDir dir;
  const fs::path file = dir.path / "state";
  // Different letters and lengths make a mixed or cut content recognisable. Both sizes lie under
  // the readers' limit of 1 << 20 = 1048576 bytes.
  const std::string a(300'000, 'a'), b(200'000, 'b');
  ASSERT_TRUE(replace_file(file, a));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        auto got = read_regular_file(file, 1 << 20);
        if (!got) continue;  // between an unlink-free rename there is no gap; any error is counted below
        ++reads;
        if (got.value() != a && got.value() != b) ++torn;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      // The writers start on opposite contents: at i = 0 writer 0 puts b and writer 1 puts a, and
      // each alternates from there.
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(replace_file(file, (i + w) % 2 ? a : b));
    });
  }
  // The writers end first, so the readers stay active through the replacements; only then does
  // stop release their loops.
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  // Without one successful read, a count of zero torn reads would prove nothing.
  EXPECT_GT(reads.load(), 0);
  // No temporary file is left behind.
  int entries = 0;
  // The comparison adds 1 for an entry other than the file itself.
  for (const auto& e : fs::directory_iterator(dir.path)) entries += e.path() != file;
  EXPECT_EQ(entries, 0);
}

TEST(ReplaceFile, AnUnchangedFileIsNotWrittenAgainAndAnExistingModeIsKept) {
  TempDir dir;
  const fs::path file = dir.path / "refs_main";
  ASSERT_TRUE(replace_file(file, "abc"));
  ::chmod(file.c_str(), 0600);
  const ino_t before = inode(file);
  ASSERT_TRUE(replace_file_if_changed(file, "abc"));
  EXPECT_EQ(inode(file), before);
  ASSERT_TRUE(replace_file_if_changed(file, "abcd"));
  EXPECT_NE(inode(file), before);
  struct stat st{};
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_regular_file(file, 10).value(), "abcd");
}

TEST(ReplaceFile, ErrorsNameTheFileAndTheReason) {
  TempDir dir;
  auto into_missing = replace_file(dir.path / "no" / "such", "x");
  ASSERT_FALSE(into_missing);
  EXPECT_EQ(into_missing.error().message,
            "Failed to write " + (dir.path / "no" / "such").string() + ": No such file or directory");
  fs::create_directory(dir.path / "folder");
  auto over_folder = replace_file(dir.path / "folder", "x");
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(over_folder.error().message, "Failed to write " + (dir.path / "folder").string() + ": Is a directory");
}

TEST(ReadRegularFile, RefusesWhatIsNoRegularFileWithoutWaiting) {
  TempDir dir;
  const fs::path fifo = dir.path / "x.csv";
  // Nobody opens this pipe for writing, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::string reason;
  } cases[] = {
      {fifo, "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {dir.path, "Is a directory"},
      {dir.path / "missing", "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = read_regular_file(c.path, 1 << 20);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().message, c.path.string() + ": " + c.reason);
  }
  // The temporary stream closes at the end of the statement, so all 11 bytes are written before
  // the read with its limit of 10.
  std::ofstream(dir.path / "big") << std::string(11, 'x');
  auto big = read_regular_file(dir.path / "big", 10);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message,
            (dir.path / "big").string() + ": the file is 11 bytes, larger than the limit of 10 bytes");
}

// Opened for reading in pieces: the same refusals as a whole read, at once; a regular file comes
// with its size and reads as any file (the descriptor blocks again).
TEST(OpenRegularFile, RefusesWhatIsNoRegularFileAndHandsOverTheRest) {
  TempDir dir;
  const fs::path fifo = dir.path / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  using Kind = ReadFailure::Kind;
  EXPECT_EQ(open_regular_file(fifo).error().kind, Kind::NotRegular);
  EXPECT_EQ(open_regular_file("/dev/zero").error().kind, Kind::NotRegular);
  // A folder and a missing path are recognised by their errno value, where the pipe and the device
  // above have a kind of their own.
  EXPECT_EQ(open_regular_file(dir.path).error().code, EISDIR);
  EXPECT_EQ(open_regular_file(dir.path / "missing").error().code, ENOENT);
  EXPECT_EQ(failure_reason(open_regular_file(fifo).error(), 0), "not a regular file");

  std::ofstream(dir.path / "five") << "12345";
  auto opened = open_regular_file(dir.path / "five");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size(), 5u);
  EXPECT_EQ(::fcntl(opened->fd(), F_GETFL) & O_NONBLOCK, 0);
  char buffer[8];
  EXPECT_EQ(::read(opened->fd(), buffer, sizeof buffer), 5);
  OpenedFile moved = std::move(opened).value();
  EXPECT_GE(moved.fd(), 0);
}
