// Decoding, PNG encoding and resizing of 8-bit images held in memory. Decoding recognises the
// format from the bytes (PNG, JPEG, GIF, BMP, WebP) and refuses, before allocating, any image
// whose pixel buffer would exceed the allocation limit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/decode_memory.h"
#include "common/result.h"

namespace qel::model_engine {

// 512 MiB: the most a decode may hold, its own buffers counted (common/decode_memory.h).
inline constexpr uint64_t kImageDecodeLimit = decode_memory::kDecodeLimit;

enum class ImageFormat { Png, Jpeg, Gif, Bmp, WebP };

// Interleaved 8-bit samples, `channels` (1 to 4) per pixel, rows top to bottom without padding.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 0;
  std::vector<uint8_t> pixels;
};

std::optional<ImageFormat> detect_image_format(std::span<const uint8_t> bytes);

Result<Image> decode_image(std::span<const uint8_t> bytes, uint64_t limit = kImageDecodeLimit);

// PNG file bytes with the encoder's default compression and filters.
Result<std::string> encode_png(const Image& image);

enum class ResizeFilter { Triangle, Lanczos3 };

// Separable resampling to exactly `width` x `height` (both at least 1).
Image resize_image(const Image& image, uint32_t width, uint32_t height, ResizeFilter filter);

// The largest size within `bound` x `bound` with the aspect ratio kept: both sides scaled by
// min(bound / width, bound / height), rounded to the nearest integer, at least 1.
std::pair<uint32_t, uint32_t> fit_within(uint32_t width, uint32_t height, uint32_t bound);

}  // namespace qel::model_engine
