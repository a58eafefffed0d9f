// One accounting of what decoding a picture holds at its peak, shared by every decoder of pictures
// that come from outside (chat attachments, the page images of the OCR road, the pictures of DOCX
// pages): a decoder works the figure out from the picture's header and refuses the picture,
// before it allocates anything, when the figure passes its limit. The figure counts the decoder's
// own buffers (a JPEG library's coefficients and rows, a PNG decoder's compressed and inflated
// copies) besides the pixels it hands out.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace qel::decode_memory {

// 512 MiB: the most one decode may hold.
inline constexpr uint64_t kDecodeLimit = 536'870'912;

// What the decode of a JPEG file depends on, from its frame header and its first scan header.
struct JpegFrame {
  struct Component {
    uint32_t h_samp = 1;
    uint32_t v_samp = 1;
  };
  uint32_t width = 0;
  uint32_t height = 0;
  // A progressive file, or one whose first scan holds fewer components than the frame: the
  // library then keeps every coefficient of the image.
  bool whole_image = false;
  int component_count = 0;
  std::array<Component, 4> components{};
};

// The frame of a JPEG file (any SOF marker), none when the bytes hold no readable frame header.
std::optional<JpegFrame> read_jpeg_frame(std::span<const uint8_t> bytes);

// What the header chunk (IHDR) of a PNG file says.
struct PngHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t bit_depth = 0;
  uint8_t colour_type = 0;
  bool interlaced = false;  // Adam7
};

// The header of a PNG file, none when the bytes do not start with the signature and an IHDR chunk.
std::optional<PngHeader> read_png_header(std::span<const uint8_t> bytes);

// What libjpeg (libjpeg-turbo) allocates to decode `frame` besides the output: the whole-image
// coefficient buffer of a file of several scans, and row buffers (a few rows of MCUs per
// component, for decoding, context and upsampling) with room to spare.
uint64_t jpeg_library_bytes(const JpegFrame& frame);

// a * b * c, or none when the product does not fit in 64 bits.
std::optional<uint64_t> product(uint64_t a, uint64_t b, uint64_t c = 1);

// What a PNG decoder holds at its peak for a picture of `width` x `height` with `channels`
// samples of `sample_bytes` each in the file: the compressed stream gathered from its chunks
// (`compressed_bytes`), the inflated rows (a filter byte each, an Adam7 file's passes), and the
// output of `output_bytes_per_pixel` while the inflated rows still live. None past 64 bits.
std::optional<uint64_t> png_decode_bytes(uint64_t width, uint64_t height, uint64_t channels, uint64_t sample_bytes,
                                         bool interlaced, uint64_t compressed_bytes, uint64_t output_bytes_per_pixel);

}  // namespace qel::decode_memory
