#include "src/model_engine/image_codec.h"

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>

namespace qel::model_engine {
namespace {

bool starts_with(std::span<const uint8_t> b, std::string_view sig, size_t at = 0) {
  if (b.size() < at + sig.size()) return false;
  return std::memcmp(b.data() + at, sig.data(), sig.size()) == 0;
}

Status check_limit(uint64_t width, uint64_t height, uint64_t bytes_per_pixel, uint64_t limit) {
  // width and height are below 2^32 each, bytes_per_pixel at most 8: no overflow in 128 bits;
  // in 64 bits the product can overflow, so divide instead.
  if (width == 0 || height == 0) return Err(std::string("Image has zero width or height"));
  const uint64_t row = width * bytes_per_pixel;
  if (row > limit || height > limit / row) {
    return Err(fmt::format("Memory limit exceeded: decoding a {}x{} image needs more than {} bytes", width,
                           height, limit));
  }
  return Ok();
}

const char* webp_status_text(VP8StatusCode code) {
  switch (code) {
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED: return "suspended";
    case VP8_STATUS_USER_ABORT: return "user abort";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "not enough data";
    default: return "unknown error";
  }
}

Result<Image> decode_webp(std::span<const uint8_t> bytes, uint64_t limit) {
  WebPBitstreamFeatures features;
  const VP8StatusCode st = WebPGetFeatures(bytes.data(), bytes.size(), &features);
  if (st != VP8_STATUS_OK) return Err(fmt::format("Failed to decode WebP image: {}", webp_status_text(st)));
  if (features.has_animation) return Err(std::string("Failed to decode WebP image: animated WebP is not supported"));
  Image img;
  img.width = static_cast<uint32_t>(features.width);
  img.height = static_cast<uint32_t>(features.height);
  img.channels = features.has_alpha ? 4 : 3;
  QEL_TRY_VOID(check_limit(img.width, img.height, static_cast<uint64_t>(img.channels), limit));
  const size_t stride = static_cast<size_t>(img.width) * img.channels;
  img.pixels.resize(stride * img.height);
  const uint8_t* out =
      img.channels == 4
          ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), img.pixels.data(), img.pixels.size(), static_cast<int>(stride))
          : WebPDecodeRGBInto(bytes.data(), bytes.size(), img.pixels.data(), img.pixels.size(), static_cast<int>(stride));
  if (out == nullptr) return Err(std::string("Failed to decode WebP image: bitstream error"));
  return img;
}

std::string stb_reason() {
  const char* r = stbi_failure_reason();
  return r != nullptr ? r : "unknown error";
}

Result<Image> decode_with_stb(std::span<const uint8_t> bytes, uint64_t limit) {
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return Err(std::string("Failed to decode image: input too large"));
  const auto* data = bytes.data();
  const int len = static_cast<int>(bytes.size());
  int w = 0, h = 0, comp = 0;
  if (stbi_info_from_memory(data, len, &w, &h, &comp) == 0) {
    return Err(fmt::format("Failed to decode image: {}", stb_reason()));
  }
  // The decoder's working buffer holds the samples at their stored depth.
  const uint64_t depth = stbi_is_16_bit_from_memory(data, len) != 0 ? 2 : 1;
  QEL_TRY_VOID(check_limit(static_cast<uint64_t>(w), static_cast<uint64_t>(h), depth * static_cast<uint64_t>(comp), limit));
  int cw = 0, ch = 0, cc = 0;
  stbi_uc* px = stbi_load_from_memory(data, len, &cw, &ch, &cc, 0);
  if (px == nullptr) return Err(fmt::format("Failed to decode image: {}", stb_reason()));
  Image img;
  img.width = static_cast<uint32_t>(cw);
  img.height = static_cast<uint32_t>(ch);
  img.channels = cc;
  img.pixels.assign(px, px + static_cast<size_t>(cw) * ch * cc);
  stbi_image_free(px);
  return img;
}

struct TjDestroy {
  void operator()(void* handle) const { tjDestroy(handle); }
};

// JPEG through libjpeg-turbo: stb_image's JPEG reader crashes on some damaged files (a failed
// assertion in its Huffman decoding, reads out of bounds). Greyscale stays one channel, every
// other colour space becomes RGB, as stb_image gives them; a warning (a truncated scan, say) still
// leaves a usable picture.
Result<Image> decode_jpeg(std::span<const uint8_t> bytes, uint64_t limit) {
  std::unique_ptr<void, TjDestroy> tj(tjInitDecompress());
  if (!tj) return Err(fmt::format("Failed to decode image: {}", tjGetErrorStr2(nullptr)));
  auto* src = const_cast<unsigned char*>(bytes.data());
  const auto size = static_cast<unsigned long>(bytes.size());
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), src, size, &w, &h, &subsamp, &colorspace) != 0)
    return Err(fmt::format("Failed to decode image: {}", tjGetErrorStr2(tj.get())));
  const bool gray = colorspace == TJCS_GRAY;
  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  const int stored = gray ? 1 : cmyk ? 4 : 3;
  QEL_TRY_VOID(check_limit(static_cast<uint64_t>(w), static_cast<uint64_t>(h), static_cast<uint64_t>(stored), limit));
  std::vector<uint8_t> samples(static_cast<size_t>(w) * static_cast<size_t>(h) * static_cast<size_t>(stored));
  const int format = gray ? TJPF_GRAY : cmyk ? TJPF_CMYK : TJPF_RGB;
  // Progressive files of very many scans are refused rather than decoded for minutes.
  if (tjDecompress2(tj.get(), src, size, samples.data(), w, 0, h, format, TJFLAG_LIMITSCANS) != 0 &&
      tjGetErrorCode(tj.get()) != TJERR_WARNING)
    return Err(fmt::format("Failed to decode image: {}", tjGetErrorStr2(tj.get())));
  Image img;
  img.width = static_cast<uint32_t>(w);
  img.height = static_cast<uint32_t>(h);
  img.channels = gray ? 1 : 3;
  if (!cmyk) {
    img.pixels = std::move(samples);
    return img;
  }
  // Adobe's inverted CMYK, as stb_image turns it into RGB: each colour times black.
  img.pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
  for (size_t i = 0, o = 0; i < samples.size(); i += 4, o += 3) {
    const unsigned k = samples[i + 3];
    for (size_t c = 0; c < 3; ++c) {
      const unsigned t = samples[i + c] * k + 128;
      img.pixels[o + c] = static_cast<uint8_t>((t + (t >> 8)) >> 8);
    }
  }
  return img;
}

void append_bytes(void* ctx, void* data, int size) {
  auto* out = static_cast<std::string*>(ctx);
  out->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

}  // namespace

std::optional<ImageFormat> detect_image_format(std::span<const uint8_t> b) {
  if (starts_with(b, "\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
  if (starts_with(b, "\xff\xd8\xff")) return ImageFormat::Jpeg;
  if (starts_with(b, "GIF87a") || starts_with(b, "GIF89a")) return ImageFormat::Gif;
  if (starts_with(b, "BM")) return ImageFormat::Bmp;
  if (starts_with(b, "RIFF") && starts_with(b, "WEBP", 8)) return ImageFormat::WebP;
  return std::nullopt;
}

Result<Image> decode_image(std::span<const uint8_t> bytes, uint64_t limit) {
  const auto format = detect_image_format(bytes);
  if (!format) return Err(std::string("The image format could not be determined"));
  if (*format == ImageFormat::WebP) return decode_webp(bytes, limit);
  if (*format == ImageFormat::Jpeg) return decode_jpeg(bytes, limit);
  return decode_with_stb(bytes, limit);
}

Result<std::string> encode_png(const Image& image) {
  if (image.width == 0 || image.height == 0 || image.channels < 1 || image.channels > 4 ||
      image.width > static_cast<uint32_t>(INT_MAX / image.channels) || image.height > static_cast<uint32_t>(INT_MAX) ||
      image.pixels.size() != static_cast<size_t>(image.width) * image.height * image.channels) {
    return Err(std::string("Failed to encode image as PNG: invalid image dimensions"));
  }
  std::string out;
  const int stride = static_cast<int>(image.width) * image.channels;
  if (stbi_write_png_to_func(&append_bytes, &out, static_cast<int>(image.width), static_cast<int>(image.height),
                             image.channels, image.pixels.data(), stride) == 0) {
    return Err(std::string("Failed to encode image as PNG"));
  }
  return out;
}

std::pair<uint32_t, uint32_t> fit_within(uint32_t width, uint32_t height, uint32_t bound) {
  const double ratio = std::min(static_cast<double>(bound) / width, static_cast<double>(bound) / height);
  const auto side = [&](uint32_t v) {
    return static_cast<uint32_t>(std::max(1.0, std::round(static_cast<double>(v) * ratio)));
  };
  return {side(width), side(height)};
}

}  // namespace qel::model_engine
