// Pictures of a document made ready for painting: PNG decoded into raw 8-bit colour samples with an
// optional alpha mask, JPEG recognised by its frame header and handed on undecoded (then decoded
// separately for painting).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wordlet_pdf::image {

inline constexpr std::string_view kDeviceRGB = "DeviceRGB";
inline constexpr std::string_view kDeviceGray = "DeviceGray";

// Largest picture handled: its RGBA form may take at most this many bytes.
inline constexpr uint64_t kMaxRgbaBytes = uint64_t{512} << 20;

struct PreparedImage {
  // Decoded: rows from the top, no padding; 1 byte per pixel (grey) or 3 (red, green, blue).
  // JPEG: the whole file.
  std::vector<uint8_t> samples;
  std::optional<std::vector<uint8_t>> soft_mask;  // one alpha byte per pixel
  std::string_view color_space = kDeviceRGB;
  uint32_t width = 0;
  uint32_t height = 0;
  bool is_jpeg = false;
};

// The picture as samples (PNG: 8-bit greyscale, truecolour, with or without alpha, interlaced or
// not) or as undecoded JPEG; none for every other format and for damaged data. Pictures whose RGBA
// form would pass kMaxRgbaBytes are refused before anything is inflated.
std::optional<PreparedImage> prepare_image(std::span<const uint8_t> data, std::string_view content_type);

// Decodes JPEG data into samples: greyscale stays "DeviceGray", colour and CMYK become
// "DeviceRGB" (CMYK converted plainly, without a colour profile). None when the data does not
// decode, the picture passes kMaxRgbaBytes or libturbojpeg cannot be opened.
std::optional<PreparedImage> decode_jpeg(std::span<const uint8_t> data);
// Why JPEG data cannot be decoded at all ("libturbojpeg could not be loaded: …"); empty when the
// library is there. Opens the library on the first call.
const std::string& jpeg_decoder_error();

}  // namespace wordlet_pdf::image
