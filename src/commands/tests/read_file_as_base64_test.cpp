// Reading files as Base64 from real files in a temporary folder: padding, empty files, folders,
// missing files, a FIFO without a writer, a device, and the size limit.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "common/encoding.h"
#include "common/json_reader.h"
#include "src/commands/read_file_as_base64.h"
#include "src/commands/tests/temp_folder.h"

namespace qel::commands {
namespace {

using namespace read_file_as_base64;
namespace fs = std::filesystem;

class ReadFileAsBase64 : public testing::TempFolderTest {
 protected:
  fs::path file(const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  }
  // What the command answers: the bytes read on a worker, written as the Base64 JSON string.
  static std::string answer(const fs::path& path, uint64_t limit = kSizeLimit) {
    auto read = read_file_on_worker(path, limit);
    if (!read.ok()) return "error: " + read.error();
    auto text = json::parse(shell::reply_text(shell::Reply(base64_pieces(std::move(read).value()))));
    if (!text.ok() || !text->is_string()) return "not a JSON string";
    return text->get<std::string>();
  }
};

TEST_F(ReadFileAsBase64, EncodesWithStandardPadding) {
  struct Case {
    std::string bytes, base64;
  };
  const Case cases[] = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {std::string("\0\xff\xfe>?", 5), "AP/+Pj8="},
      // Longer than one MIME line: still one line.
      {std::string(60, 'x'), "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4"},
  };
  int i = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(answer(file("f" + std::to_string(i++), c.bytes)), c.base64) << c.bytes.size();
  }
}

TEST_F(ReadFileAsBase64, FoldersMissingFilesAndSpecialFilesAreRefused) {
  EXPECT_EQ(answer(dir), "error: Failed to read file: Is a directory");
  EXPECT_EQ(answer(dir / "missing.txt"), "error: Failed to read file: No such file or directory");
  EXPECT_EQ(answer("/dev/zero"), "error: Failed to read file: not a regular file");

  // A FIFO without a writer would hold the worker forever; it is refused at once.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(answer(dir / "pipe"), "error: Failed to read file: not a regular file");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  // A link to a regular file is read through.
  fs::create_symlink(file("target", "abc"), dir / "link");
  EXPECT_EQ(answer(dir / "link"), "YWJj");
}

TEST_F(ReadFileAsBase64, FilesAboveTheLimitAreRefusedUnread) {
  EXPECT_EQ(answer(file("ten", "0123456789"), 10), "MDEyMzQ1Njc4OQ==");
  EXPECT_EQ(answer(file("eleven", "0123456789A"), 10),
            "error: Failed to read file: the file is 11 bytes, larger than the limit of 10 bytes");
  // The build's limit, against a sparse file one byte above it.
  const fs::path big = dir / "big.bin";
  {
    std::ofstream(big, std::ios::binary).put('x');
  }
  fs::resize_file(big, kSizeLimit + 1);
  EXPECT_EQ(answer(big), "error: Failed to read file: the file is " + std::to_string(kSizeLimit + 1) +
                             " bytes, larger than the limit of " + std::to_string(kSizeLimit) + " bytes");
  EXPECT_EQ(kSizeLimit, 256ull * 1024 * 1024);
}

// The answer written in pieces is the JSON string of the whole encoding, padded only at its end,
// whatever the length against the size of a piece.
TEST_F(ReadFileAsBase64, TheAnswerWrittenInPiecesIsTheWholeEncoding) {
  constexpr size_t kPiece = 3 * 64 * 1024;
  for (size_t length : {size_t(0), size_t(1), kPiece - 1, kPiece, kPiece + 1, 2 * kPiece + 2}) {
    SCOPED_TRACE(length);
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i * 131 % 251);
    shell::Reply reply(base64_pieces(bytes));
    EXPECT_EQ(shell::reply_text(reply), "\"" + encoding::base64_encode(bytes) + "\"");
  }
}

}  // namespace
}  // namespace qel::commands
