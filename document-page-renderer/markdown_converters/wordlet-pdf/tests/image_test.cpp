/*
 * Checks that prepare_image splits PNG files into colour and alpha samples, passes JPEG bytes
 * through unchanged and refuses other input, and that decode_jpeg can then decode what was passed
 * through. PNG inputs are built from seeded noise and some are damaged afterwards at known byte
 * offsets. Expected pixels come from stb, or straight from the source pixels in the two cases
 * built with raw(). Both tests fill a table of named cases first and then run one loop over it, so
 * a new case needs just a new entry.
 */
#include "document-page-renderer/markdown_converters/wordlet-pdf/src/image.h"

#include <gtest/gtest.h>
#include <stb_image.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstring>
#include <random>

#include "document-page-renderer/markdown_converters/wordlet-pdf/tests/png_fixture.h"

namespace wordlet_pdf::image {
namespace {

using testing::make_png;
using testing::PngSpec;
using Bytes = std::vector<uint8_t>;

// The same seed gives the same bytes on every run, because the standard fixes the output of
// mt19937. A small range forces equal neighbours: range 2 yields only 0 and 1, range 1 only zeros.
Bytes noise(size_t n, uint32_t seed, int range = 256) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = uint8_t(rng() % range);
  return out;
}

// Any type other than 0, 2 and 4 counts as four channels. That is right for type 6 but not for
// palette type 3, so the palette case fills its PngSpec by hand.
size_t channels_of(uint8_t color_type) { return color_type == 0 ? 1 : color_type == 2 ? 3 : color_type == 4 ? 2 : 4; }

PngSpec spec(uint32_t w, uint32_t h, uint8_t type, uint32_t seed, int range = 256) {
  PngSpec s;
  s.width = w;
  s.height = h;
  s.color_type = type;
  s.pixels = noise(size_t(w) * h * channels_of(type), seed, range);
  s.filters = {0, 1, 2, 3, 4};
  return s;
}

// What a correct decoder gives, split into samples and alpha the way preparation splits them.
struct Expected {
  Bytes samples;
  std::optional<Bytes> soft_mask;
  std::string_view color_space;
  uint32_t width = 0, height = 0;
};

// The last argument 0 makes stb keep the file's own channel count, so n tells whether there is
// alpha. When stb fails, the expectation reports it and an empty Expected of size 0x0 comes back,
// so this suits only files that stb accepts.
Expected from_stb(const Bytes& png) {
  int w = 0, h = 0, n = 0;
  stbi_uc* px = stbi_load_from_memory(png.data(), int(png.size()), &w, &h, &n, 0);
  EXPECT_NE(px, nullptr) << stbi_failure_reason();
  Expected e;
  if (px == nullptr) return e;
  e.width = uint32_t(w);
  e.height = uint32_t(h);
  const size_t count = size_t(w) * h;
  const bool alpha = n == 2 || n == 4;
  // Alpha is the last channel: n = 2 leaves 1 colour channel, n = 4 leaves 3, and n = 1 or 3 stays
  // as it is.
  const int colour = alpha ? n - 1 : n;
  e.color_space = colour == 1 ? kDeviceGray : kDeviceRGB;
  Bytes mask;
  for (size_t i = 0; i < count; ++i) {
    for (int c = 0; c < colour; ++c) e.samples.push_back(px[i * n + c]);
    if (alpha) mask.push_back(px[i * n + colour]);
  }
  stbi_image_free(px);
  const bool all_opaque = std::all_of(mask.begin(), mask.end(), [](uint8_t a) { return a == 255; });
  // The rule is uneven on purpose of the expectation: grey with alpha keeps its mask even when
  // every value is 255, while RGBA drops a fully opaque one.
  if (n == 2 || (n == 4 && !all_opaque)) e.soft_mask = mask;
  return e;
}

// Takes the spec's unfiltered pixels as the expected result, without any decoder. Unlike from_stb
// it keeps an opaque RGBA mask; its callers use types 0 and 2, which have no alpha.
Expected raw(const PngSpec& s) {
  Expected e;
  e.width = s.width;
  e.height = s.height;
  e.color_space = s.color_type == 0 || s.color_type == 4 ? kDeviceGray : kDeviceRGB;
  const size_t n = channels_of(s.color_type);
  const size_t colour = s.color_type == 4 || s.color_type == 6 ? n - 1 : n;
  Bytes mask;
  for (size_t i = 0; i < size_t(s.width) * s.height; ++i) {
    for (size_t c = 0; c < colour; ++c) e.samples.push_back(s.pixels[i * n + c]);
    if (colour != n) mask.push_back(s.pixels[i * n + colour]);
  }
  if (!mask.empty()) e.soft_mask = mask;
  return e;
}

// An empty IEND chunk takes 12 bytes: 4 for the length, 4 for the type, none for data and 4 for
// the CRC. The input must end with one.
Bytes without_iend(Bytes png) {
  png.resize(png.size() - 12);
  return png;
}

// The height follows the 8-byte signature, the 8 bytes of chunk length and type and the 4-byte
// width, so it sits big-endian in bytes 20 to 23. The CRC is not recomputed, so a case that
// expects an image from the result also expects the mismatch to be tolerated.
Bytes with_ihdr_height(Bytes png, uint32_t height) {
  png[8 + 8 + 4] = uint8_t(height >> 24);
  png[8 + 8 + 5] = uint8_t(height >> 16);
  png[8 + 8 + 6] = uint8_t(height >> 8);
  png[8 + 8 + 7] = uint8_t(height);
  return png;
}

// A PNG whose filtered data stream is cut by `cut` bytes before compression.
Bytes short_stream_png(const PngSpec& s, size_t cut) {
  size_t fi = 0;
  Bytes stream = testing::filter_rows(s.pixels, s.width * channels_of(s.color_type), s.height,
                                      channels_of(s.color_type), s.filters, fi);
  // The shortened stream still compresses to valid zlib data, so only its length can give it away.
  // A 5x4 truecolour image needs 4 * (1 + 15) = 64 bytes; a cut of 1 leaves 63.
  stream.resize(stream.size() - cut);
  Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // Each side is written into the lowest of its four bytes, so width and height must stay below
  // 256.
  Bytes ihdr = {0, 0, 0, uint8_t(s.width), 0, 0, 0, uint8_t(s.height), 8, s.color_type, 0, 0, 0};
  for (const Bytes& c : {testing::chunk("IHDR", ihdr), testing::chunk("IDAT", testing::zlib_compress(stream)),
                         testing::chunk("IEND", {})}) {
    png.insert(png.end(), c.begin(), c.end());
  }
  return png;
}

TEST(PrepareImage, PngTable) {
  struct Case {
    std::string name;
    Bytes data;
    std::string content_type;
    std::optional<Expected> expected;  // none: no image
  };
  std::vector<Case> cases;
  // The same bytes go to stb and to the code under test. A file that stb rejects needs its own
  // entry with expected pixels from elsewhere.
  auto decodes = [&](std::string name, const Bytes& png) { cases.push_back({name, png, "image/png", from_stb(png)}); };
  auto refuses = [&](std::string name, const Bytes& data, std::string type = "image/png") {
    cases.push_back({name, data, type, std::nullopt});
  };

  decodes("grey", make_png(spec(13, 7, 0, 1)));
  decodes("truecolour", make_png(spec(17, 9, 2, 2)));
  decodes("grey with alpha, all opaque, keeps its mask", [] {
    PngSpec s = spec(6, 5, 4, 3);
    for (size_t i = 1; i < s.pixels.size(); i += 2) s.pixels[i] = 255;
    return make_png(s);
  }());
  decodes("grey with alpha", make_png(spec(9, 4, 4, 4)));
  decodes("rgba", make_png(spec(11, 6, 6, 5)));
  decodes("rgba, all opaque, has no mask", [] {
    PngSpec s = spec(5, 5, 6, 6);
    for (size_t i = 3; i < s.pixels.size(); i += 4) s.pixels[i] = 255;
    return make_png(s);
  }());
  decodes("IDAT split in five", [] {
    PngSpec s = spec(20, 20, 2, 7);
    // The parts form one compressed stream, so they have to be joined before inflating; no part
    // but the first starts with a zlib header.
    s.idat_parts = 5;
    return make_png(s);
  }());
  {
    // stb refuses the damaged file, so the intact one decides the pixels.
    const Bytes intact = make_png(spec(8, 8, 6, 8));
    Bytes png = without_iend(intact);
    // The length field announces 0x1000 = 4096 bytes of text, but just two follow and the file
    // ends there.
    const Bytes head = {0, 0, 0x10, 0, 't', 'E', 'X', 't', 'a', 'b'};
    png.insert(png.end(), head.begin(), head.end());
    cases.push_back({"chunk running past the end after the image data", png, "image/png", from_stb(intact)});
  }
  decodes("Paeth ties", [] {
    PngSpec s = spec(31, 17, 2, 9, 4);  // values 0 to 3 give every kind of tie
    s.filters = {4};
    return make_png(s);
  }());
  decodes("Paeth ties, two bytes a pixel", [] {
    PngSpec s = spec(23, 11, 4, 10, 2);
    s.filters = {4, 3};
    return make_png(s);
  }());
  // Small sizes leave some interlace passes without pixels: 3x2 has nothing in passes 2, 3 and 5,
  // and 1x1 has pixels in the first pass alone. An empty pass contributes no filter bytes either.
  for (auto [w, h, type] : {std::tuple{11u, 9u, uint8_t(2)}, {1u, 1u, uint8_t(6)}, {3u, 2u, uint8_t(0)},
                            {16u, 16u, uint8_t(4)}, {9u, 5u, uint8_t(6)}}) {
    PngSpec s = spec(w, h, type, 11 + w);
    s.interlaced = true;
    decodes("interlaced " + std::to_string(w) + "x" + std::to_string(h) + " type " + std::to_string(type),
            make_png(s));
  }

  {
    PngSpec s = spec(7, 6, 2, 12);
    s.filters = {5, 2, 9, 0};  // 5 and 9 are no filters: their rows stay as written
    cases.push_back({"filter types above 4 leave the row unchanged", make_png(s), "image/png", raw(s)});
  }
  {
    PngSpec s = spec(6, 10, 0, 13);
    Expected first8 = raw(s);
    first8.height = 8;
    // The stream holds ten rows of six grey samples, but the header is patched to eight, so 48 of
    // the 60 samples are expected.
    first8.samples.resize(6 * 8);
    cases.push_back({"data past the last row is ignored", with_ihdr_height(make_png(s), 8), "image/png", first8});
  }

  refuses("sixteen bits", [] {
    PngSpec s = spec(4, 4, 2, 14);
    s.bit_depth = 16;
    // Three channels of two bytes make 6 bytes per pixel, which replaces the 8-bit noise from
    // spec().
    s.pixels = noise(4 * 4 * 6, 14);
    return make_png(s);
  }());
  refuses("palette", [] {
    PngSpec s;
    s.width = 4;
    s.height = 4;
    s.color_type = 3;
    s.pixels = noise(16, 15, 2);
    s.palette = {255, 0, 0, 0, 0, 255};
    return make_png(s);
  }());
  for (uint8_t depth : {1, 2, 4}) {
    PngSpec s;
    s.width = 8;
    s.height = 3;
    s.color_type = 0;
    s.bit_depth = depth;
    // Eight pixels of `depth` bits fill exactly `depth` bytes per row, so three rows need no
    // padding.
    s.pixels = noise(depth * 3, 16);
    refuses("grey of " + std::to_string(depth) + " bits", make_png(s));
  }
  refuses("one byte short", short_stream_png(spec(5, 4, 2, 17), 1));
  // The reverse mismatch is accepted: JpegTable expects a JPEG under a PNG content type to be
  // found by its bytes.
  refuses("PNG under a JPEG content type", make_png(spec(3, 3, 2, 18)), "image/jpeg");
  refuses("zero width", [] {
    PngSpec s = spec(3, 3, 2, 19);
    Bytes png = make_png(s);
    png[16] = png[17] = png[18] = png[19] = 0;
    return png;
  }());
  refuses("no image data", [] {
    Bytes png = make_png(spec(3, 3, 2, 20));
    // Keeps the 8-byte signature and the 25-byte IHDR chunk (4 + 4 + 13 + 4), then closes the file
    // without any IDAT.
    Bytes out(png.begin(), png.begin() + 8 + 25);
    const Bytes iend = testing::chunk("IEND", {});
    out.insert(out.end(), iend.begin(), iend.end());
    return out;
  }());
  refuses("image data that does not inflate", [] {
    Bytes png = make_png(spec(3, 3, 2, 21));
    // Damage starts after the IDAT length and type and the two-byte zlib header, and stops before
    // the IDAT CRC (4 bytes) and IEND (12), so the chunk structure stays intact.
    for (size_t i = 8 + 25 + 8 + 2; i < png.size() - 16; ++i) png[i] ^= 0x5A;
    return png;
  }());
  // The header claims 40000 x 40000 RGBA, which is 6.4 billion bytes, while the file really stores
  // a single row of zeros.
  refuses("a size past the memory bound", with_ihdr_height(make_png(spec(40000, 1, 6, 22, 1)), 40000));
  refuses("a GIF", Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0});
  refuses("seven bytes", Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A});
  refuses("one byte", Bytes{0xFF});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = prepare_image(c.data, c.content_type);
    if (!c.expected) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->is_jpeg);
    EXPECT_EQ(got->width, c.expected->width);
    EXPECT_EQ(got->height, c.expected->height);
    EXPECT_EQ(got->color_space, c.expected->color_space);
    // Comparing inside EXPECT_TRUE keeps a failure from printing whole pixel buffers.
    EXPECT_TRUE(got->samples == c.expected->samples);
    EXPECT_EQ(got->soft_mask.has_value(), c.expected->soft_mask.has_value());
    if (got->soft_mask && c.expected->soft_mask) {
      EXPECT_TRUE(*got->soft_mask == *c.expected->soft_mask);
    }
  }
}

// ---- JPEG ----------------------------------------------------------------------------------

Bytes gradient(int w, int h, int channels) {
  Bytes px(size_t(w) * h * channels);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < channels; ++c) px[(size_t(y) * w + x) * channels + c] = uint8_t((x * 7 + y * 5 + c * 60) % 256);
    }
  }
  return px;
}

// Rows are tightly packed, which pitch 0 stands for. With `out` null the library allocates the
// result itself, so it is copied into the vector and then released with tjFree.
Bytes compress_jpeg(int w, int h, int format, int subsamp, int flags) {
  tjhandle tj = tjInitCompress();
  const int channels = tjPixelSize[format];
  Bytes px = gradient(w, h, channels);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj, px.data(), w, 0, h, format, &out, &size, subsamp, 95, flags);
  EXPECT_EQ(rc, 0) << tjGetErrorStr2(tj);
  Bytes jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

// Only the marker code changes; the tables and coded data remain those of the original frame type.
// The search starts after the two-byte start marker and stops at the first match.
Bytes with_frame_marker(Bytes jpeg, uint8_t marker) {
  for (size_t i = 2; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
      jpeg[i + 1] = marker;
      return jpeg;
    }
  }
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

TEST(PrepareImage, JpegTable) {
  struct Case {
    std::string name;
    Bytes data;
    std::string content_type;
    bool recognised;
    int stb_channels;  // channels the decoded samples carry (1 grey, 3 colour)
  };
  const std::vector<Case> cases = {
      {"baseline", compress_jpeg(37, 23, TJPF_RGB, TJSAMP_444, 0), "image/jpeg", true, 3},
      {"baseline, subsampled", compress_jpeg(37, 23, TJPF_RGB, TJSAMP_420, 0), "image/jpg", true, 3},
      {"progressive", compress_jpeg(40, 30, TJPF_RGB, TJSAMP_444, TJFLAG_PROGRESSIVE), "image/jpeg", true, 3},
      {"greyscale", compress_jpeg(33, 21, TJPF_GRAY, TJSAMP_GRAY, 0), "image/jpeg", true, 1},
      {"CMYK", compress_jpeg(29, 19, TJPF_CMYK, TJSAMP_444, 0), "image/jpeg", true, 3},
      {"found by its bytes under a PNG content type", compress_jpeg(12, 8, TJPF_RGB, TJSAMP_444, 0), "image/png",
       true, 3},
      {"lossless frame header only", with_frame_marker(compress_jpeg(12, 8, TJPF_RGB, TJSAMP_444, 0), 0xC3),
       "image/jpeg", false, 0},
      {"arithmetic frame header only", with_frame_marker(compress_jpeg(12, 8, TJPF_RGB, TJSAMP_444, 0), 0xC9),
       "image/jpeg", false, 0},
      {"segment chain broken", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x00, 0x00, 0x12, 0x34, 0x56}, "image/jpeg",
       false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = prepare_image(c.data, c.content_type);
    if (!c.recognised) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    int w = 0, h = 0, n = 0;
    // stb converts to the requested channel count, so px holds stb_channels per pixel even though
    // n reports the file's own count, as with CMYK converted to 3.
    stbi_uc* px = stbi_load_from_memory(c.data.data(), int(c.data.size()), &w, &h, &n, c.stb_channels);
    ASSERT_NE(px, nullptr) << stbi_failure_reason();
    EXPECT_TRUE(got->is_jpeg);
    EXPECT_EQ(got->color_space, kDeviceRGB);  // whatever the components
    EXPECT_EQ(got->width, uint32_t(w));
    EXPECT_EQ(got->height, uint32_t(h));
    EXPECT_TRUE(got->samples == c.data);

    auto decoded = decode_jpeg(got->samples);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_FALSE(decoded->is_jpeg);
    EXPECT_EQ(decoded->color_space, c.stb_channels == 1 ? kDeviceGray : kDeviceRGB);
    EXPECT_EQ(decoded->width, uint32_t(w));
    EXPECT_EQ(decoded->height, uint32_t(h));
    // Must stop the test on a mismatch, because the loop below uses one index for both buffers.
    ASSERT_EQ(decoded->samples.size(), size_t(w) * h * c.stb_channels);
    // Two decoders differ by their rounding only.
    int worst = 0;
    double total = 0;
    for (size_t i = 0; i < decoded->samples.size(); ++i) {
      const int d = std::abs(int(decoded->samples[i]) - int(px[i]));
      worst = std::max(worst, d);
      total += d;
    }
    EXPECT_LE(worst, 6);
    EXPECT_LT(total / double(decoded->samples.size()), 1.0);
    stbi_image_free(px);
  }
  // A start marker followed directly by an end marker holds no frame to decode.
  EXPECT_FALSE(decode_jpeg(Bytes{0xFF, 0xD8, 0xFF, 0xD9}).has_value());
}

}  // namespace
}  // namespace wordlet_pdf::image
