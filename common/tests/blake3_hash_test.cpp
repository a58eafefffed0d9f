/*
 * Checks the hasher against recorded digests: whole inputs, the same inputs fed in pieces, and a
 * file. One generator makes the longer inputs, so the file test can reuse the digest recorded for
 * the 1000003-byte pattern. The file test also expects an error naming a missing path and an error
 * for a folder, and clears its own folder at the end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/blake3_hash.h"

namespace {

// i % 251 for i in [0, n): crosses chunk (1024) and SIMD batch boundaries for larger n.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// Known answers recorded with b3sum.
struct Case {
  std::string input;
  const char* hex;
};
const Case kCases[] = {
    {"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
    {"abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
    {"The quick brown fox jumps over the lazy dog", "2f1514181aadccd913abd94cfa592701a5686ab23f8df1dff1b74710febc6d4a"},
    {pattern(1025), "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
    {pattern(1000003), "cd5a3272e01b1a2f47bb4565d8d202db0f95704d32550a2da61a0fd363d4c90d"},
};

TEST(Blake3, MatchesKnownAnswers) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input.size());
    EXPECT_EQ(qel::blake3::hash_hex(c.input), c.hex);
    // Fed in uneven pieces the digest stays the same.
    qel::blake3::Hasher h;
    // 1025 bytes arrive as 777 and 248, so the second piece crosses the 1024-byte chunk boundary.
    // The empty input never enters the loop, which checks finalize without any update.
    for (size_t i = 0; i < c.input.size(); i += 777) h.update(std::string_view(c.input).substr(i, 777));
    EXPECT_EQ(qel::blake3::to_hex(h.finalize()), c.hex);
  }
}

TEST(Blake3, HashesFilesAndReportsUnreadableOnes) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "blake3_hash_test";
  std::filesystem::create_directories(dir);
  const auto file = dir / "data.bin";
  {
    // The inner block closes the stream, so the data is flushed before hash_file reads it.
    std::ofstream out(file, std::ios::binary);
    out << pattern(1000003);
  }
  auto d = qel::blake3::hash_file(file);
  ASSERT_TRUE(d.ok()) << d.error().message;
  EXPECT_EQ(qel::blake3::to_hex(*d), "cd5a3272e01b1a2f47bb4565d8d202db0f95704d32550a2da61a0fd363d4c90d");

  auto missing = qel::blake3::hash_file(dir / "missing.bin");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("missing.bin"), std::string::npos);
  auto folder = qel::blake3::hash_file(dir);
  EXPECT_FALSE(folder.ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
