/*
 * Checks the path an image takes to the model: format detection, decoding under a memory limit,
 * scaling to fit 1024x1024, and re-encoding as PNG where that is needed. Input files are built in
 * memory by the fixtures or by libjpeg here, and results are read back with stb_image as a second
 * opinion. Log text is captured around the call to tell which steps ran. The JPEG limit test also
 * measures the process's resident memory through /proc, so it depends on Linux.
 */
#include "src/model_engine/image.h"

#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <turbojpeg.h>

#include <cstddef>
#include <cstdio>
#include <jpeglib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <span>
#include <vector>

#include "src/model_engine/image_codec.h"
#include "src/model_engine/tests/image_fixtures.h"
#include "src/model_engine/tests/log_capture.h"

namespace qel::model_engine {
namespace {

using namespace test;

// JPEGs decode to what stb_image made of them (it decoded JPEG before and still decodes the other
// formats): the same size and channels (greyscale one, colour and CMYK three), samples within the
// two decoders' rounding of each other.
TEST(JpegDecoding, AgreesWithStbImageForEachColourSpace) {
  // `stored` is the number of samples per pixel given to the encoder and `channels` the number the
  // decoder must return; they differ for CMYK, which goes in as four and comes out as three.
  struct Case {
    const char* name;
    int format, subsamp, stored, channels;
  } cases[] = {{"grey", TJPF_GRAY, TJSAMP_GRAY, 1, 1},
               {"rgb", TJPF_RGB, TJSAMP_444, 3, 3},
               {"rgb 4:2:0", TJPF_RGB, TJSAMP_420, 3, 3},
               {"cmyk", TJPF_CMYK, TJSAMP_444, 4, 3}};
  constexpr int kW = 24, kH = 16;
  for (const Case& c : cases) {
    std::vector<unsigned char> samples(static_cast<size_t>(kW) * kH * c.stored);
    // Keeps samples between 64 and 191, away from the ends where rounding would clip. For i = 100:
    // 700 + 13 = 713, 201 after the modulo, 100 after halving, 164 at the end.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<unsigned char>((i * 7 + i / 97 * 13) % 256 / 2 + 64);
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // With a null buffer and no flags TurboJPEG allocates the output itself, so it has to be
    // released with tjFree, after the bytes are copied out.
    ASSERT_EQ(tjCompress2(tj, samples.data(), kW, 0, kH, c.format, &jpeg, &size, c.subsamp, 95, 0), 0) << c.name;
    const std::string bytes(reinterpret_cast<const char*>(jpeg), size);
    tjFree(jpeg);
    tjDestroy(tj);
    auto ours = decode_image(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 1 << 20);
    ASSERT_TRUE(ours.ok()) << c.name << ": " << ours.error().message;
    int w = 0, h = 0, n = 0;
    stbi_uc* theirs = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(size), &w,
                                            &h, &n, 0);
    ASSERT_NE(theirs, nullptr) << c.name;
    EXPECT_EQ(ours->width, static_cast<uint32_t>(w)) << c.name;
    EXPECT_EQ(ours->height, static_cast<uint32_t>(h)) << c.name;
    EXPECT_EQ(ours->channels, n) << c.name;
    EXPECT_EQ(ours->channels, c.channels) << c.name;
    if (ours->pixels.size() == static_cast<size_t>(w) * h * n) {
      int worst = 0;
      for (size_t i = 0; i < ours->pixels.size(); ++i) worst = std::max(worst, std::abs(ours->pixels[i] - theirs[i]));
      EXPECT_LE(worst, 8) << c.name;
    }
    stbi_image_free(theirs);
  }
}

// Unlisted types, other letter case and stray spaces give nullopt; "image/jpg" is accepted as a
// second name for JPEG.
TEST(ImageFormatFromMime, TableIsExactAndCaseSensitive) {
  const std::vector<std::pair<std::string, std::optional<ImageMediaType>>> cases = {
      {"image/jpeg", ImageMediaType::Jpeg}, {"image/jpg", ImageMediaType::Jpeg}, {"image/png", ImageMediaType::Png},
      {"image/gif", ImageMediaType::Gif},   {"image/webp", ImageMediaType::WebP}, {"image/PNG", std::nullopt},
      {"image/bmp", std::nullopt},          {" image/png", std::nullopt},        {"", std::nullopt}};
  for (const auto& [mime, want] : cases) EXPECT_EQ(image_format_from_mime(mime), want) << mime;
}

// `media` is the expected media type; nullopt means the image still passes, but with no type
// attached.
struct PassCase {
  const char* name;
  std::string file;
  std::string mime;
  std::optional<ImageMediaType> media;
};

// The bound is inclusive: 1024x1024 is not resized. An unknown MIME type is no error either, so
// BMP passes with its data untouched.
TEST(PrepareImageForModel, SmallNonWebpImagesPassUnchanged) {
  const std::vector<PassCase> cases = {
      {"jpeg 800x600", jpeg_file(800, 600), "image/jpeg", ImageMediaType::Jpeg},
      {"png at the bound", png_file(1024, 1024), "image/png", ImageMediaType::Png},
      {"png with upper-case mime", png_file(20, 10, 4), "image/PNG", std::nullopt},
      {"bmp", bmp_file(16, 8), "image/bmp", std::nullopt},
      {"gif", gif_file(), "image/gif", ImageMediaType::Gif},
      // The format comes from the bytes: a PNG labelled as JPEG still passes, as JPEG.
      {"mislabelled png", png_file(10, 10), "image/jpeg", ImageMediaType::Jpeg},
  };
  for (const auto& c : cases) {
    const std::string data = b64(c.file);
    std::string logged;
    // Starts as an error, so a result that was not assigned inside the lambda would fail the
    // assertion below.
    Result<ModelImage> r = Err("unset");
    logged = captured_log([&] { r = prepare_image_for_model(data, c.mime); });
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->data, data) << c.name;
    EXPECT_EQ(r->media_type, c.media) << c.name;
    EXPECT_EQ(r->detail, ImageDetail::Auto);
    EXPECT_EQ(logged.find("Resizing"), std::string::npos) << c.name;
  }
}

// The source size is used to build the expected log line, the wanted size to check the decoded
// output.
struct ConvertCase {
  const char* name;
  std::string file;
  std::string mime;
  int src_w, src_h;
  int want_w, want_h;  // 0: passes unchanged
};

// Either reason is enough for conversion: a side above 1024 or the WebP MIME type. The small WebP
// keeps its 300x300 size and just changes format, while the large one is also scaled and must log
// both steps. For 4000x3000 the factor is 1024 / 4000 = 0.256, which gives 1024x768.
TEST(PrepareImageForModel, LargeOrWebpImagesBecomePng) {
  const std::vector<ConvertCase> cases = {
      {"large jpeg", jpeg_file(4000, 3000), "image/jpeg", 4000, 3000, 1024, 768},
      {"just over the bound", png_file(1025, 10), "image/png", 1025, 10, 1024, 10},
      {"tall rgba png", png_file(300, 2048, 4), "image/png", 300, 2048, 150, 1024},
      {"small webp", webp_file(300, 300), "image/webp", 300, 300, 300, 300},
      {"large webp", webp_file(3000, 3000), "image/webp", 3000, 3000, 1024, 1024},
      // WebP bytes under another MIME type are decoded, but only the MIME type says "WebP".
      {"webp labelled png", webp_file(40, 30), "image/png", 40, 30, 0, 0},
  };
  for (const auto& c : cases) {
    const std::string data = b64(c.file);
    Result<ModelImage> r = Err("unset");
    const std::string logged = captured_log([&] { r = prepare_image_for_model(data, c.mime); });
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
    if (c.want_w == 0) {
      EXPECT_EQ(r->data, data) << c.name;
      EXPECT_EQ(logged, "") << c.name;
      continue;
    }
    EXPECT_EQ(r->media_type, ImageMediaType::Png) << c.name;
    EXPECT_TRUE(is_png_b64(r->data)) << c.name;
    const Size s = size_of_b64(r->data);
    EXPECT_EQ(s.w, c.want_w) << c.name;
    EXPECT_EQ(s.h, c.want_h) << c.name;
    const bool large = c.src_w > 1024 || c.src_h > 1024;
    const std::string resize_line = fmt::format("Resizing image from {}x{} to fit within 1024x1024", c.src_w, c.src_h);
    EXPECT_EQ(logged.find(resize_line) != std::string::npos, large) << c.name << logged;
    EXPECT_EQ(logged.find("Converted WebP image to PNG format") != std::string::npos, c.mime == "image/webp")
        << c.name;
  }
}

TEST(PrepareImageForModel, ResizedPngKeepsTheColours) {
  // A flat colour survives Lanczos3 scaling exactly (the weights are normalised).
  std::vector<uint8_t> px(2000 * 50 * 3);
  for (size_t i = 0; i < px.size(); i += 3) px[i] = 10, px[i + 1] = 200, px[i + 2] = 77;
  std::string file;
  stbi_write_png_to_func(&append_to, &file, 2000, 50, 3, px.data(), 2000 * 3);
  auto r = prepare_image_for_model(b64(file), "image/png");
  ASSERT_TRUE(r.ok());
  auto bytes = encoding::base64_decode(r->data);
  int w = 0, h = 0, c = 0;
  // The last argument asks for three channels whatever the file holds, which the steps of three in
  // the loop below rely on.
  stbi_uc* out = stbi_load_from_memory(bytes->data(), static_cast<int>(bytes->size()), &w, &h, &c, 3);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(w, 1024);
  EXPECT_EQ(h, 26);  // 50 * 1024 / 2000 = 25.6
  for (int i = 0; i < w * h * 3; i += 3) {
    ASSERT_EQ(out[i], 10);
    ASSERT_EQ(out[i + 1], 200);
    ASSERT_EQ(out[i + 2], 77);
  }
  stbi_image_free(out);
}

// Each row gets one step further or fails in a different one: Base64 padding, Base64 alphabet,
// format detection, then decoding. The truncated PNG keeps its signature and its whole header
// within 60 bytes, so it is recognised and fails only in the decoder. The oversized files are tiny
// but declare huge dimensions. The WebP rows are sent as image/png, which shows that the decoder
// is chosen from the bytes.
TEST(PrepareImageForModel, ErrorsComeFromTheFailingStep) {
  struct Case {
    const char* name;
    std::string data;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"missing padding", "YWI", "Invalid padding"},
      {"not base64", "@@@@", "Invalid symbol"},
      {"not an image", b64("hello, world"), "The image format could not be determined"},
      {"truncated png", b64(png_file(64, 64).substr(0, 60)), "Failed to decode image"},
      {"png bomb over our limit", b64(png_bomb(15000, 15000)), "Memory limit exceeded"},
      {"png bomb over the decoder's own limit", b64(png_bomb(65535, 65535)), "Failed to decode image"},
      {"jpeg bomb", b64(jpeg_bomb(65000, 65000)), "Memory limit exceeded"},
      {"webp bomb", b64(webp_bomb()), "Memory limit exceeded"},
      {"webp garbage", b64(std::string("RIFF\x10\x00\x00\x00WEBPVP8 xxxxxxxx", 24)), "Failed to decode WebP image"},
  };
  for (const auto& c : cases) {
    auto r = prepare_image_for_model(c.data, "image/png");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message.rfind(c.want_prefix, 0), 0u) << c.name << ": " << r.error().message;
  }
}

// A PNG decode holds the inflated rows (a filter byte each) beside the decoder's pixels and the
// copy handed out: 50 x (100 x 4 + 1) + 2 x 20,000 bytes for 100 x 50 RGBA pixels, not the
// 20,000 of the pixels alone.
TEST(DecodeImage, PngLimitCountsTheDecodersBuffersToo) {
  const std::string file = png_file(100, 50, 4);
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(file.data()), file.size());
  // 20,050 + 40,000 = 60,050 bytes. A limit of exactly this passes and one byte less is refused,
  // so the bound is inclusive.
  constexpr uint64_t kWhole = 50 * (100 * 4 + 1) + 2 * 100 * 50 * 4;
  EXPECT_TRUE(decode_image(bytes, kWhole).ok());
  for (const uint64_t limit : {kWhole - 1, uint64_t{100 * 50 * 4}, uint64_t{100 * 50 * 4 - 1}}) {
    auto r = decode_image(bytes, limit);
    ASSERT_FALSE(r.ok()) << limit;
    EXPECT_EQ(r.error().message,
              "Memory limit exceeded: decoding a 100x50 image needs more than " + std::to_string(limit) + " bytes");
  }
}

// A progressive JPEG of noise from libjpeg's own encoder, its components sampled 1x1.
std::string progressive_jpeg(int w, int h, int components, J_COLOR_SPACE space) {
  jpeg_compress_struct c{};
  jpeg_error_mgr errors{};
  // The error manager must be in place before jpeg_create_compress, which may already report
  // through it.
  c.err = jpeg_std_error(&errors);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = components;
  c.in_color_space = space;
  // Defaults depend on in_color_space, so that is set first. They also choose sampling factors,
  // and for colour images would halve the chroma, so the 1x1 override has to come after.
  jpeg_set_defaults(&c);
  for (int i = 0; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(static_cast<size_t>(w) * components);
  // A fixed nonzero seed gives the same file on each run; the xorshift below would stay at zero if
  // it started there. Noise compresses badly, which keeps the file large.
  uint32_t x = 2463534242u;
  while (c.next_scanline < c.image_height) {
    for (auto& b : row) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      b = static_cast<unsigned char>(x);
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  // Buffer and size are final only after jpeg_finish_compress. The library allocated the memory
  // with malloc, hence std::free.
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  jpeg_destroy_compress(&c);
  return out;
}

// The same file with its progressive frame header claiming w x h.
std::string claiming_size(std::string jpeg, uint16_t w, uint16_t h) {
  // Finds the progressive frame marker. Two marker bytes, two length bytes and one precision byte
  // precede the height, which comes before the width, both high byte first: 12000 is stored as
  // 0x2e 0xe0.
  const size_t at = jpeg.find("\xff\xc2");
  EXPECT_NE(at, std::string::npos);
  jpeg[at + 5] = static_cast<char>(h >> 8), jpeg[at + 6] = static_cast<char>(h & 0xff);
  jpeg[at + 7] = static_cast<char>(w >> 8), jpeg[at + 8] = static_cast<char>(w & 0xff);
  return jpeg;
}

// Reads one line such as "VmRSS:   1234 kB" and returns bytes. The field name must include its
// colon, since std::stoull skips blanks but would throw on the colon. A missing field fails the
// test and yields 0.
uint64_t status_bytes(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field))) * 1024;
  }
  ADD_FAILURE() << field;
  return 0;
}

// How far the resident set rose above where it stood while `run` ran.
template <class F>
uint64_t peak_rise(F&& run) {
  // Writing 5 resets the kernel's peak (VmHWM) to the current resident size. The temporary stream
  // closes at the end of the statement, so the reset has happened before the first reading.
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
  const uint64_t before = status_bytes("VmRSS:");
  run();
  const uint64_t peak = status_bytes("VmHWM:");
  // The values are unsigned, so a peak below the start must give 0 instead of wrapping round.
  return peak > before ? peak - before : 0;
}

// The limit holds for the whole decode: a progressive file makes the library keep every
// coefficient of the image (128 bytes per block and component) however few bytes it has, so
// that is counted with the output before anything is allocated.
TEST(DecodeImage, JpegLimitCountsTheLibrarysBuffersToo) {
  const std::string noise = progressive_jpeg(96, 96, 3, JCS_RGB);
  // Makes sure that the cut to 3,000 bytes below really shortens the file.
  ASSERT_GT(noise.size(), 3000u);
  const std::string cmyk = progressive_jpeg(96, 96, 4, JCS_CMYK);
  const std::string real = progressive_jpeg(1200, 1200, 3, JCS_RGB);  // 4.3 MB of pixels, 8.6 MB of coefficients
  struct Case {
    const char* name;
    std::string file;
    uint64_t limit;
    bool decodes;
  };
  // At 12000x12000 the coefficients take 1500 x 1500 x 3 x 128 = 864,000,000 bytes and the pixels
  // 432,000,000 more. The real file needs about 13 MB in all: its pixels would fit in 8 MiB, but
  // the whole decode needs the 20 MiB limit.
  const std::vector<Case> cases = {
      {"12000x12000 progressive cut to 3,000 bytes", claiming_size(noise, 12000, 12000).substr(0, 3000),
       kImageDecodeLimit, false},
      {"11000x11000 progressive CMYK", claiming_size(cmyk, 11000, 11000), kImageDecodeLimit, false},
      {"room for the pixels only", real, 8u << 20, false},
      {"room for the whole decode", real, 20u << 20, true},
  };
  for (const auto& c : cases) {
    Result<Image> r = Err(std::string("not run"));
    const uint64_t rise = peak_rise([&] {
      r = decode_image(std::span(reinterpret_cast<const uint8_t*>(c.file.data()), c.file.size()), c.limit);
    });
    // Checked for refused files too: a refusal that came after the allocation would show up here
    // even though the error text was right.
    EXPECT_LE(rise, c.limit) << c.name;
    ASSERT_EQ(r.ok(), c.decodes) << c.name << ": " << (r.ok() ? "decoded" : r.error().message);
    if (!c.decodes) {
      EXPECT_EQ(r.error().message.rfind("Memory limit exceeded: decoding a ", 0), 0u) << c.name << ": " << r.error().message;
    } else {
      EXPECT_EQ(r->width, 1200u);
      EXPECT_EQ(r->channels, 3);
    }
  }
}

// RIFF alone is not enough for WebP, since other formats share that container: the WAVE header is
// refused. Empty input gives nullopt as well.
TEST(DecodeImage, DetectsFormatsFromTheirSignatures) {
  auto fmt_of = [](const std::string& f) {
    return detect_image_format(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(f.data()), f.size()));
  };
  EXPECT_EQ(fmt_of(png_file(2, 2)), ImageFormat::Png);
  EXPECT_EQ(fmt_of(jpeg_file(2, 2)), ImageFormat::Jpeg);
  EXPECT_EQ(fmt_of(gif_file()), ImageFormat::Gif);
  EXPECT_EQ(fmt_of(bmp_file(2, 2)), ImageFormat::Bmp);
  EXPECT_EQ(fmt_of(webp_file(2, 2)), ImageFormat::WebP);
  EXPECT_EQ(fmt_of("RIFF0000WAVE"), std::nullopt);
  EXPECT_EQ(fmt_of(""), std::nullopt);
}

// The longer side becomes 1024 and the other is rounded to the nearest pixel: 1025x10 gives 9.99,
// so 10. A side doesn't drop to zero: 100000x1 would scale to 0.01 but stays at 1, as an image
// without rows could not be encoded.
TEST(FitWithin, KeepsTheAspectRatioAndRounds) {
  const std::vector<std::array<uint32_t, 4>> cases = {
      {4000, 3000, 1024, 768}, {3000, 4000, 768, 1024}, {1025, 100, 1024, 100}, {1025, 10, 1024, 10},
      {100000, 1, 1024, 1},    {1, 100000, 1, 1024},    {2000, 50, 1024, 26},   {1024, 1024, 1024, 1024}};
  for (const auto& c : cases) {
    const auto [w, h] = fit_within(c[0], c[1], 1024);
    EXPECT_EQ(w, c[2]) << c[0] << "x" << c[1];
    EXPECT_EQ(h, c[3]) << c[0] << "x" << c[1];
  }
}

}  // namespace
}  // namespace qel::model_engine
