// The shared accounting of picture decodes: JPEG frame headers read from the marker stream (which
// files make the library keep every coefficient), PNG headers, and the peak of a PNG decode.
#include "common/decode_memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::decode_memory {
namespace {

// SOI, a frame header of `marker` for `width` x `height` with the components' sampling bytes,
// then a scan header holding `scan_components` components.
std::vector<uint8_t> jpeg_head(uint8_t marker, uint16_t width, uint16_t height, const std::vector<uint8_t>& sampling,
                               int scan_components) {
  std::vector<uint8_t> b = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x00, 0x00};  // SOI, an APP0 of 2 bytes
  const auto n = static_cast<uint8_t>(sampling.size());
  const uint16_t length = 8 + 3 * n;
  b.insert(b.end(), {0xFF, marker, uint8_t(length >> 8), uint8_t(length), 8, uint8_t(height >> 8), uint8_t(height),
                     uint8_t(width >> 8), uint8_t(width), n});
  for (uint8_t i = 0; i < n; ++i) b.insert(b.end(), {uint8_t(i + 1), sampling[i], 0});
  const uint16_t scan = 6 + 2 * scan_components;
  b.insert(b.end(), {0xFF, 0xDA, uint8_t(scan >> 8), uint8_t(scan), uint8_t(scan_components)});
  for (int i = 0; i < scan_components; ++i) b.insert(b.end(), {uint8_t(i + 1), 0});
  b.insert(b.end(), {0, 63, 0});
  return b;
}

TEST(DecodeMemory, JpegFramesSayWhenEveryCoefficientIsKept) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool whole_image;
  };
  const std::vector<Case> cases = {
      {"baseline, one scan of all components", jpeg_head(0xC0, 11000, 11000, {0x22, 0x11, 0x11}, 3), false},
      {"progressive", jpeg_head(0xC2, 11000, 11000, {0x22, 0x11, 0x11}, 3), true},
      {"baseline, the first scan holding one component", jpeg_head(0xC0, 11000, 11000, {0x11, 0x11, 0x11}, 1), true},
      {"arithmetic progressive", jpeg_head(0xCA, 11000, 11000, {0x11}, 1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frame = read_jpeg_frame(c.bytes);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 11000u);
    EXPECT_EQ(frame->height, 11000u);
    EXPECT_EQ(frame->whole_image, c.whole_image);
  }
  // 4:2:0 at 11000 x 11000: 1375 x 1375 blocks of luma and 688 x 688 of each chroma, 128 bytes a
  // block when every coefficient is kept.
  const uint64_t kept = jpeg_library_bytes(read_jpeg_frame(cases[1].bytes).value());
  const uint64_t streamed = jpeg_library_bytes(read_jpeg_frame(cases[0].bytes).value());
  EXPECT_EQ(kept - streamed, (1376ull * 1376 + 2 * 688ull * 688) * 128);
  EXPECT_GT(kept, kDecodeLimit / 2);
  EXPECT_FALSE(read_jpeg_frame(std::vector<uint8_t>{0x89, 'P', 'N', 'G'}));
  EXPECT_FALSE(read_jpeg_frame(std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xD9}));
}

// The signature and an IHDR chunk (a zero CRC: the header reader does not check it).
std::vector<uint8_t> png_head(uint32_t width, uint32_t height, uint8_t depth, uint8_t colour, uint8_t interlace) {
  std::vector<uint8_t> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (uint32_t v : {width, height}) b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
  b.insert(b.end(), {depth, colour, 0, 0, interlace, 0, 0, 0, 0});
  return b;
}

TEST(DecodeMemory, PngHeadersAreReadFromTheFirstChunk) {
  const auto header = read_png_header(png_head(70000, 3, 16, 6, 1));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->width, 70000u);
  EXPECT_EQ(header->height, 3u);
  EXPECT_EQ(header->bit_depth, 16);
  EXPECT_EQ(header->colour_type, 6);
  EXPECT_TRUE(header->interlaced);
  EXPECT_FALSE(read_png_header(png_head(1, 1, 8, 2, 0))->interlaced);

  std::vector<uint8_t> cut = png_head(1, 1, 8, 2, 1);
  cut.resize(28);  // ends before the interlace byte
  EXPECT_FALSE(read_png_header(cut));
  std::vector<uint8_t> other_chunk = png_head(1, 1, 8, 2, 1);
  other_chunk[12] = 'g';
  EXPECT_FALSE(read_png_header(other_chunk));
  EXPECT_FALSE(read_png_header(jpeg_head(0xC0, 1, 1, {0x11}, 1)));
}

TEST(DecodeMemory, PngPeaksCountTheInflatedRowsWithTheOutput) {
  // 100 x 50 RGBA: 50 rows of 401 bytes; the output of 20,000 bytes lives beside them.
  EXPECT_EQ(png_decode_bytes(100, 50, 4, 1, false, 1000, 4), 50u * 401 + 20000);
  // A stream larger than the output it inflates to rules the peak while it is gathered.
  EXPECT_EQ(png_decode_bytes(100, 50, 4, 1, false, 90000, 4), 90000u + 50 * 401);
  // Adam7: each pass's rows carry their own filter byte (8 x 8 pixels: passes of 1, 1, 2, 4, 8,
  // 16 and 32 pixels in 1, 1, 1, 2, 2, 4 and 4 rows).
  EXPECT_EQ(png_decode_bytes(8, 8, 1, 1, true, 0, 0), 2u + 2 + 3 + 2 * 3 + 2 * 5 + 4 * 5 + 4 * 9);
  EXPECT_FALSE(png_decode_bytes(uint64_t{1} << 32, 1, 4, 1, false, 0, 4));
  EXPECT_GT(*png_decode_bytes(11000, 11000, 4, 1, false, 0, 4), kDecodeLimit);
}

}  // namespace
}  // namespace qel::decode_memory
