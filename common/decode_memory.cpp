/*
 * Estimates the memory a JPEG or PNG decode needs from header bytes and plain arithmetic, without
 * decoding pixels. For JPEG, the frame that read_jpeg_frame extracts feeds jpeg_library_bytes. For
 * PNG, png_decode_bytes takes numbers rather than a PngHeader, so its caller supplies channels and
 * bytes per sample. The functions share no state.
 */
#include "common/decode_memory.h"

#include <algorithm>

namespace qel::decode_memory {
namespace {

uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t be32(const uint8_t* p) { return be16(p) << 16 | be16(p + 2); }

bool is_frame_marker(uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }
bool is_progressive(uint8_t m) { return m == 0xC2 || m == 0xC6 || m == 0xCA || m == 0xCE; }

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

}  // namespace

std::optional<JpegFrame> read_jpeg_frame(std::span<const uint8_t> b) {
  if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  std::optional<JpegFrame> frame;
  size_t pos = 2;
  while (pos + 4 <= b.size()) {
    if (b[pos] != 0xFF) return frame;
    const uint8_t marker = b[pos + 1];
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    // These markers stand alone with no length field, so reading one would misplace every later
    // segment.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
      pos += 2;
      continue;
    }
    // The length counts its own two bytes but not the marker, hence the minimum of 2 and the step
    // of 2 + length.
    const size_t length = be16(&b[pos + 2]);
    if (length < 2 || pos + 2 + length > b.size()) return frame;
    const uint8_t* body = &b[pos + 4];
    // Eight bytes cover the length, precision, height, width and component count; each component
    // adds three, so three components need 17.
    if (is_frame_marker(marker) && !frame && length >= 8) {
      JpegFrame f;
      f.height = be16(body + 1);
      f.width = be16(body + 3);
      f.component_count = std::min<int>(body[5], 4);
      if (length < 8 + 3 * static_cast<size_t>(f.component_count)) return std::nullopt;
      for (int i = 0; i < f.component_count; ++i) {
        const uint8_t sampling = body[6 + 3 * i + 1];
        // Horizontal factor in the high four bits, vertical in the low: 0x22 gives 2 and 2.
        // Raising 0 to 1 matters because jpeg_library_bytes divides by both.
        f.components[i] = {std::max<uint32_t>(1, sampling >> 4), std::max<uint32_t>(1, sampling & 15)};
      }
      f.whole_image = is_progressive(marker);
      frame = f;
    } else if (marker == 0xDA) {  // the first scan: how many components it holds
      if (frame && length >= 3 && body[0] < frame->component_count) frame->whole_image = true;
      // Compressed data follows the scan header, so the walk over segments ends here.
      return frame;
    }
    pos += 2 + length;
  }
  return frame;
}

std::optional<PngHeader> read_png_header(std::span<const uint8_t> b) {
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  static constexpr uint8_t kIhdr[4] = {'I', 'H', 'D', 'R'};
  // The signature, then the first chunk: its length, its type and the 13 bytes of the header.
  if (b.size() < 8 + 8 + 13 || !std::equal(kSignature, kSignature + 8, b.begin())) return std::nullopt;
  if (be32(&b[8]) != 13 || !std::equal(kIhdr, kIhdr + 4, b.begin() + 12)) return std::nullopt;
  const uint8_t* data = &b[16];
  PngHeader h;
  h.width = be32(data);
  h.height = be32(data + 4);
  h.bit_depth = data[8];
  h.colour_type = data[9];
  h.interlaced = data[12] == 1;
  return h;
}

uint64_t jpeg_library_bytes(const JpegFrame& f) {
  uint64_t max_h = 1, max_v = 1;
  for (int i = 0; i < f.component_count; ++i) {
    max_h = std::max<uint64_t>(max_h, f.components[i].h_samp);
    max_v = std::max<uint64_t>(max_v, f.components[i].v_samp);
  }
  constexpr uint64_t kBlock = 8, kBlockBytes = 128;  // 64 coefficients of 2 bytes
  uint64_t bytes = 64 << 10;                          // the decoder's own tables and state
  for (int i = 0; i < f.component_count; ++i) {
    const uint64_t h = f.components[i].h_samp, v = f.components[i].v_samp;
    const uint64_t width_in_blocks = ceil_div(uint64_t{f.width} * h, max_h * kBlock);
    const uint64_t height_in_blocks = ceil_div(uint64_t{f.height} * v, max_v * kBlock);
    // Rounds up to whole MCUs. At 1920x1080 with 2x2 luma and 1x1 chroma, luma is 240 by 135
    // blocks, and the height becomes 136; whole_image then adds 240 * 136 * 128 = 4,177,920 bytes.
    const uint64_t wide = ceil_div(width_in_blocks, h) * h;
    const uint64_t high = ceil_div(height_in_blocks, v) * v;
    if (f.whole_image) bytes += wide * high * kBlockBytes;
    bytes += wide * kBlock * v * kBlock * 4 + wide * kBlockBytes * h * v;
  }
  bytes += uint64_t{f.width} * 4 * max_v * kBlock * 2;
  return bytes;
}

std::optional<uint64_t> product(uint64_t a, uint64_t b, uint64_t c) {
  uint64_t ab = 0, abc = 0;
  // Each step is checked, since a wrapped product would look like a small size and pass a limit.
  if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) return std::nullopt;
  return abc;
}

std::optional<uint64_t> png_decode_bytes(uint64_t width, uint64_t height, uint64_t channels, uint64_t sample_bytes,
                                         bool interlaced, uint64_t compressed_bytes, uint64_t output_bytes_per_pixel) {
  if (width >= (uint64_t{1} << 32) || height >= (uint64_t{1} << 32) || channels > 8 || sample_bytes > 8 ||
      output_bytes_per_pixel > 64) {
    return std::nullopt;
  }
  using Wide = unsigned __int128;  // width and height below 2^32: no product here passes 2^128
  const Wide pixel = channels * sample_bytes;
  // Rows of each Adam7 pass (or the one pass) with their filter bytes.
  Wide raw = 0;
  if (!interlaced) {
    raw = (width * pixel + 1) * height;
  } else {
    // Each row holds x start, y start, x step, y step.
    static constexpr uint32_t kAdam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                              {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    for (const auto& a : kAdam7) {
      // The comparison keeps the unsigned subtraction from wrapping when the picture ends before
      // the pass starts.
      const uint64_t w = width > a[0] ? ceil_div(width - a[0], a[2]) : 0;
      const uint64_t h = height > a[1] ? ceil_div(height - a[1], a[3]) : 0;
      // An empty pass has no rows and so no filter bytes: a picture one pixel wide skips the
      // second pass.
      if (w > 0 && h > 0) raw += (w * pixel + 1) * h;
    }
  }
  const Wide output = Wide{width} * height * output_bytes_per_pixel;
  // The compressed stream and the output are not counted together, so the larger moment wins. For
  // 100x100 with 3 one-byte channels, 20,000 compressed bytes and 4 output bytes per pixel, raw is
  // 30,100 and the peak is max(50,100, 70,100) = 70,100.
  const Wide peak = std::max(Wide{compressed_bytes} + raw, raw + output);
  if (peak > Wide{UINT64_MAX}) return std::nullopt;
  return static_cast<uint64_t>(peak);
}

}  // namespace qel::decode_memory
