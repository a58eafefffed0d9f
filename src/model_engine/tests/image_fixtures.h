// Image files made in the test: PNG, JPEG and BMP with stb_image_write, WebP with libwebp, and
// headers that declare sizes far beyond the decode limit.
#pragma once

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <webp/encode.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/encoding.h"

namespace qel::model_engine::test {

// A smooth colour gradient, so lossy formats keep it recognisable.
inline std::vector<uint8_t> gradient(int w, int h, int channels) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * channels);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c)
        px[(static_cast<size_t>(y) * w + x) * channels + c] =
            static_cast<uint8_t>(c == 3 ? 255 : (x * 255 / std::max(1, w - 1) + c * 60 + y * 97 / std::max(1, h)) % 256);
  return px;
}

inline void append_to(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

inline std::string png_file(int w, int h, int channels = 3) {
  std::string out;
  auto px = gradient(w, h, channels);
  stbi_write_png_to_func(&append_to, &out, w, h, channels, px.data(), w * channels);
  return out;
}

inline std::string jpeg_file(int w, int h) {
  std::string out;
  auto px = gradient(w, h, 3);
  stbi_write_jpg_to_func(&append_to, &out, w, h, 3, px.data(), 90);
  return out;
}

inline std::string bmp_file(int w, int h) {
  std::string out;
  auto px = gradient(w, h, 3);
  stbi_write_bmp_to_func(&append_to, &out, w, h, 3, px.data());
  return out;
}

inline std::string webp_file(int w, int h) {
  auto px = gradient(w, h, 3);
  uint8_t* data = nullptr;
  const size_t size = WebPEncodeRGB(px.data(), w, h, w * 3, 80.0F, &data);
  std::string out(reinterpret_cast<const char*>(data), size);
  WebPFree(data);
  return out;
}

// The classic 1x1 GIF.
inline std::string gif_file() {
  static constexpr unsigned char kGif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80,
                                           0x00, 0x00, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04,
                                           0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01,
                                           0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
  return std::string(reinterpret_cast<const char*>(kGif), sizeof(kGif));
}

inline uint32_t crc32(const std::string& bytes) {
  uint32_t crc = 0xffffffffU;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320U & (0U - (crc & 1U)));
  }
  return ~crc;
}

inline void put_be32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
}

// A small valid PNG whose header claims `w` x `h` (with a correct header checksum).
inline std::string png_bomb(uint32_t w, uint32_t h) {
  std::string png = png_file(4, 4);
  // Signature (8), IHDR length (4), "IHDR" (4), width at 16, height at 20, CRC after 13 data bytes.
  put_be32(png, 16, w);
  put_be32(png, 20, h);
  put_be32(png, 29, crc32(png.substr(12, 17)));
  return png;
}

// A small JPEG whose frame header claims `w` x `h`.
inline std::string jpeg_bomb(uint16_t w, uint16_t h) {
  std::string jpg = jpeg_file(8, 8);
  const size_t sof = jpg.find("\xff\xc0");
  jpg[sof + 5] = static_cast<char>(h >> 8);
  jpg[sof + 6] = static_cast<char>(h & 0xff);
  jpg[sof + 7] = static_cast<char>(w >> 8);
  jpg[sof + 8] = static_cast<char>(w & 0xff);
  return jpg;
}

// A lossless WebP header claiming 16384 x 16384 with alpha (1 GiB of pixels) and no image data.
inline std::string webp_bomb() {
  std::string b = "RIFF";
  b += std::string("\x1a\x00\x00\x00", 4);
  b += "WEBPVP8L";
  b += std::string("\x0d\x00\x00\x00", 4);
  // Signature 0x2f, then 14 bits width-1, 14 bits height-1, alpha bit, 3 version bits (LSB first).
  const uint32_t bits = 16383U | (16383U << 14) | (1U << 28);
  b += '\x2f';
  for (int i = 0; i < 4; ++i) b += static_cast<char>((bits >> (8 * i)) & 0xff);
  b += std::string(8, '\0');
  return b;
}

inline std::string b64(const std::string& bytes) { return encoding::base64_encode(bytes); }

struct Size {
  int w = 0, h = 0, channels = 0;
};

// Dimensions of an image file given as Base64, read with stb_image (PNG/JPEG) for checking.
inline Size size_of_b64(const std::string& text) {
  auto bytes = encoding::base64_decode(text);
  if (!bytes.ok()) return {};
  Size s;
  if (!stbi_info_from_memory(bytes->data(), static_cast<int>(bytes->size()), &s.w, &s.h, &s.channels)) return {};
  return s;
}

inline bool is_png_b64(const std::string& text) {
  auto bytes = encoding::base64_decode(text);
  return bytes.ok() && bytes->size() > 8 && std::string(bytes->begin(), bytes->begin() + 8) == "\x89PNG\r\n\x1a\n";
}

}  // namespace qel::model_engine::test
