#include "src/model_engine/image_codec.h"
#include "common/decode_memory.h"
#include "common/shared_library.h"

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <webp/decode.h>

// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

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

// libwebp, opened when the first WebP image is decoded (dlopen) rather than linked, so that a
// launch does not map it.
struct Libwebp {
  decltype(&::WebPGetFeaturesInternal) get_features = nullptr;
  decltype(&::WebPDecodeRGBAInto) decode_rgba_into = nullptr;
  decltype(&::WebPDecodeRGBInto) decode_rgb_into = nullptr;
};

// The library with every function found, or why it cannot be used.
Result<const Libwebp*> libwebp() {
  struct Opened {
    Libwebp functions;
    std::string error;
  };
  static const Opened opened = [] {
    Opened o;
    SharedLibrary so("libwebp.so.7", "libwebp");
    so.bind(o.functions.get_features, "WebPGetFeaturesInternal");
    so.bind(o.functions.decode_rgba_into, "WebPDecodeRGBAInto");
    so.bind(o.functions.decode_rgb_into, "WebPDecodeRGBInto");
    o.error = so.error();
    return o;
  }();
  if (!opened.error.empty()) return Err(opened.error);
  return &opened.functions;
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
  auto opened = libwebp();
  if (!opened.ok()) return Err("Failed to decode WebP image: " + opened.error().message);
  const Libwebp& webp = **opened;
  WebPBitstreamFeatures features;
  const VP8StatusCode st = webp.get_features(bytes.data(), bytes.size(), &features, WEBP_DECODER_ABI_VERSION);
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
          ? webp.decode_rgba_into(bytes.data(), bytes.size(), img.pixels.data(), img.pixels.size(), static_cast<int>(stride))
          : webp.decode_rgb_into(bytes.data(), bytes.size(), img.pixels.data(), img.pixels.size(), static_cast<int>(stride));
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
  if (detect_image_format(bytes) == ImageFormat::Png) {
    // A PNG decode also holds the gathered compressed stream and the inflated rows, and its
    // output (at the stored depth, then 8 bits) lives beside the copy made below.
    const auto header = decode_memory::read_png_header(bytes);
    const bool interlaced = header && header->interlaced;
    const auto peak = decode_memory::png_decode_bytes(static_cast<uint64_t>(w), static_cast<uint64_t>(h),
                                                      static_cast<uint64_t>(comp), depth, interlaced, bytes.size(),
                                                      (depth + 1) * static_cast<uint64_t>(comp));
    if (!peak || *peak > limit) {
      return Err(fmt::format("Memory limit exceeded: decoding a {}x{} image needs more than {} bytes", w, h, limit));
    }
  }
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

// JPEG through libjpeg-turbo: stb_image's JPEG reader crashes on some damaged files (a failed
// assertion in its Huffman decoding, reads out of bounds). Greyscale stays one channel, every
// other colour space becomes RGB, as stb_image gives them; a warning (a truncated scan, say) still
// leaves a usable picture.
//
// The limit covers the whole decode, not the picture alone: a progressive (or otherwise
// multi-scan) file makes the library hold every coefficient of the image, 128 bytes per 8x8 block
// of each component, whatever few bytes the file has; that is counted with the output and the
// library's row buffers before anything is allocated, and the library's own memory manager is held
// to what the limit leaves beside the output.
constexpr int kMaxJpegScans = 500;  // more: refused rather than decoded for minutes

struct JpegErrors {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

struct JpegState {
  jpeg_decompress_struct cinfo;
  JpegErrors errors;
  jpeg_progress_mgr progress;
  bool created = false;
};

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

void jpeg_quiet(j_common_ptr) {}  // warnings are counted by the library, never printed

void jpeg_limit_scans(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxJpegScans) {
    auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    std::snprintf(errors->message, sizeof errors->message, "Progressive JPEG image has more than %d scans",
                  kMaxJpegScans);
    std::longjmp(errors->jump, 1);
  }
}

// The steps that may end in the library's error exit hold no object with a destructor: the
// exit jumps back to their setjmp.
bool jpeg_read_head(JpegState& s, const uint8_t* data, size_t size) {
  s.cinfo.err = jpeg_std_error(&s.errors.pub);
  s.errors.pub.error_exit = jpeg_fail;
  s.errors.pub.output_message = jpeg_quiet;
  if (setjmp(s.errors.jump)) return false;
  jpeg_create_decompress(&s.cinfo);
  s.created = true;
  s.progress.progress_monitor = jpeg_limit_scans;
  s.cinfo.progress = &s.progress;
  jpeg_mem_src(&s.cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&s.cinfo, TRUE);
  return true;
}

// Decodes into `out` (rows of width times the output channels); a CMYK file passes each row
// through `cmyk_row` and becomes RGB, Adobe's inverted CMYK as stb_image turns it: each colour
// times black.
bool jpeg_read_pixels(JpegState& s, J_COLOR_SPACE space, long library_budget, uint8_t* out, size_t stride,
                      uint8_t* cmyk_row) {
  if (setjmp(s.errors.jump)) return false;
  s.cinfo.out_color_space = space;
  s.cinfo.mem->max_memory_to_use = library_budget;
  jpeg_start_decompress(&s.cinfo);
  while (s.cinfo.output_scanline < s.cinfo.output_height) {
    uint8_t* target = out + static_cast<size_t>(s.cinfo.output_scanline) * stride;
    JSAMPROW row = cmyk_row != nullptr ? cmyk_row : target;
    if (jpeg_read_scanlines(&s.cinfo, &row, 1) != 1) break;
    if (cmyk_row == nullptr) continue;
    for (size_t i = 0, o = 0; o < stride; i += 4, o += 3) {
      const unsigned k = cmyk_row[i + 3];
      for (size_t c = 0; c < 3; ++c) {
        const unsigned t = cmyk_row[i + c] * k + 128;
        target[o + c] = static_cast<uint8_t>((t + (t >> 8)) >> 8);
      }
    }
  }
  return true;
}

// What the library allocates for the decode besides the output, by the accounting every decoder
// of outside pictures shares.
uint64_t jpeg_library_bytes(const jpeg_decompress_struct& cinfo) {
  decode_memory::JpegFrame frame;
  frame.width = cinfo.image_width;
  frame.height = cinfo.image_height;
  frame.whole_image = cinfo.progressive_mode || cinfo.comps_in_scan < cinfo.num_components;
  frame.component_count = std::min(cinfo.num_components, 4);
  for (int i = 0; i < frame.component_count; ++i) {
    frame.components[i] = {static_cast<uint32_t>(std::max(1, cinfo.comp_info[i].h_samp_factor)),
                           static_cast<uint32_t>(std::max(1, cinfo.comp_info[i].v_samp_factor))};
  }
  return decode_memory::jpeg_library_bytes(frame);
}

struct JpegGuard {
  JpegState* s;
  ~JpegGuard() {
    if (s->created) jpeg_destroy_decompress(&s->cinfo);
  }
};

Result<Image> decode_jpeg(std::span<const uint8_t> bytes, uint64_t limit) {
  auto state = std::make_unique<JpegState>();
  JpegGuard guard{state.get()};
  if (!jpeg_read_head(*state, bytes.data(), bytes.size())) {
    return Err(fmt::format("Failed to decode image: {}", state->errors.message));
  }
  const jpeg_decompress_struct& cinfo = state->cinfo;
  const uint64_t w = cinfo.image_width, h = cinfo.image_height;
  const bool gray = cinfo.jpeg_color_space == JCS_GRAYSCALE;
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  const int channels = gray ? 1 : 3;
  QEL_TRY_VOID(check_limit(w, h, static_cast<uint64_t>(channels), limit));
  const uint64_t output = w * h * static_cast<uint64_t>(channels);
  const uint64_t library = jpeg_library_bytes(cinfo);
  if (library > limit - output) {
    return Err(fmt::format("Memory limit exceeded: decoding a {}x{} image needs more than {} bytes", w, h, limit));
  }
  Image img;
  img.width = static_cast<uint32_t>(w);
  img.height = static_cast<uint32_t>(h);
  img.channels = channels;
  img.pixels.resize(static_cast<size_t>(output));
  std::vector<uint8_t> cmyk_row(cmyk ? static_cast<size_t>(w) * 4 : 0);
  const long budget = static_cast<long>(std::min<uint64_t>(limit - output, static_cast<uint64_t>(LONG_MAX)));
  if (!jpeg_read_pixels(*state, gray ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB, budget, img.pixels.data(),
                        static_cast<size_t>(w) * static_cast<size_t>(channels), cmyk ? cmyk_row.data() : nullptr)) {
    return Err(fmt::format("Failed to decode image: {}", state->errors.message));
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
