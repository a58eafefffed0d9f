/*
 * Turns PNG bytes into 8-bit samples and reads just the frame size out of JPEG bytes, whose pixels
 * are left to a separate decode through libturbojpeg. A PNG runs through chunk walk, size and
 * memory checks, inflate, row unfiltering, Adam7 placement and the split into colour and alpha,
 * and a refusal at any step ends the call with no picture. The limits are tested before the
 * buffers they guard are allocated, so that order has to stay. The JPEG path shares one table of
 * library functions, filled on first use and checked for completeness before a decode calls
 * through it.
 */
#include "document-page-renderer/markdown_converters/wordlet-pdf/src/image.h"
#include "common/decode_memory.h"
#include "common/shared_library.h"

#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

namespace wordlet_pdf::image {

namespace {

// The casts come before the shifts because a byte promotes to signed int, and one of 0x80 or more
// shifted by 24 would reach the sign bit. The caller must have checked that four bytes are
// readable.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

// Counts pixels at four bytes each, so the bound is 134217728 pixels: 16384 × 8192 just passes and
// one more row is refused. Both sides come from 32-bit values, so the 64-bit product cannot wrap.
bool too_large(uint64_t width, uint64_t height) { return width * height > kMaxRgbaBytes / 4; }

// ---- JPEG frame header ---------------------------------------------------------------------

std::optional<PreparedImage> read_jpeg_header(std::span<const uint8_t> data) {
  if (data.size() < 7) return std::nullopt;
  // The first two bytes are the start marker, which has no length field, so the walk begins behind
  // them.
  size_t pos = 2;
  while (pos + 4 < data.size()) {
    if (data[pos] != 0xFF) return std::nullopt;
    const uint8_t marker = data[pos + 1];
    // Baseline, extended sequential and progressive frames are accepted. The frame segment holds
    // marker, length and precision (5 bytes), then height before width, two bytes each.
    if ((marker == 0xC0 || marker == 0xC1 || marker == 0xC2) && pos + 9 < data.size()) {
      PreparedImage img;
      img.height = be16(&data[pos + 5]);
      img.width = be16(&data[pos + 7]);
      img.samples.assign(data.begin(), data.end());
      img.color_space = kDeviceRGB;
      img.is_jpeg = true;
      return img;
    }
    // The stored length counts its own two bytes but not the marker: a segment with length 16
    // moves the position by 18. Even a length of 0 moves it by 2, so the loop ends.
    pos += 2 + be16(&data[pos + 2]);
  }
  return std::nullopt;
}

// ---- PNG -----------------------------------------------------------------------------------

struct Header {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t bit_depth = 0;
  uint8_t color_type = 0;
  uint8_t interlace = 0;
};

// Also the number of samples per pixel, since read_png admits a bit depth of 8 alone. The 0 for
// palette images and unknown types is the caller's sign to refuse.
int bytes_per_pixel(uint8_t color_type) {
  switch (color_type) {
    case 0:
      return 1;
    case 2:
      return 3;
    case 4:
      return 2;
    case 6:
      return 4;
    default:
      return 0;
  }
}

// One sub-image of the PNG data stream: all rows of a non-interlaced image, or one Adam7 pass.
struct Pass {
  // Pixel (x, y) of the pass belongs at (x0 + x × dx, y0 + y × dy) of the picture. A width or
  // height of 0 marks a pass without data.
  uint32_t x0, y0, dx, dy;
  uint64_t width, height;
};

std::vector<Pass> passes_of(const Header& h) {
  // An interlace value other than 1 is read as one pass covering the whole picture.
  if (h.interlace != 1) return {Pass{0, 0, 1, 1, h.width, h.height}};
  static constexpr std::array<std::array<uint32_t, 4>, 7> kAdam7 = {{
      {0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}};
  std::vector<Pass> out;
  for (const auto& a : kAdam7) {
    // Rounds up the number of columns from the pass's first one. For a picture 5 wide, the second
    // pass (start 4, step 8) gets (5 − 4 + 7) / 8 = 1 column and the sixth (start 1, step 2) gets
    // (5 − 1 + 1) / 2 = 2. Without the comparison, a picture narrower than the start would wrap
    // the unsigned subtraction.
    const uint64_t w = h.width > a[0] ? (uint64_t(h.width) - a[0] + a[2] - 1) / a[2] : 0;
    const uint64_t hh = h.height > a[1] ? (uint64_t(h.height) - a[1] + a[3] - 1) / a[3] : 0;
    out.push_back(Pass{a[0], a[1], a[2], a[3], w, hh});
  }
  return out;
}

// Inflates a zlib stream into exactly `want` bytes, ignoring whatever the stream holds beyond them.
// None when the stream fails or ends before `want` bytes.
std::optional<std::vector<uint8_t>> inflate_prefix(const std::vector<uint8_t>& in, uint64_t want) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::nullopt;
  std::vector<uint8_t> out;
  // Grow with what the stream really yields instead of trusting the header's size up front.
  out.resize(static_cast<size_t>(std::min<uint64_t>(want, std::max<uint64_t>(in.size() * 4, 1 << 16))));
  zs.next_in = const_cast<Bytef*>(in.data());
  size_t produced = 0;
  const uint8_t* in_end = in.data() + in.size();
  bool ok = false;
  while (true) {
    // Tested before inflate is called again, so a stream that has filled the buffer counts as good
    // whatever follows, its checksum included.
    if (produced == want) {
      ok = true;
      break;
    }
    // Doubles the buffer but stops at the wanted size, so the finished vector has exactly that
    // length. The resize may move the data, which is why next_out is set anew on each round.
    if (produced == out.size()) out.resize(static_cast<size_t>(std::min<uint64_t>(want, uint64_t(out.size()) * 2)));
    zs.next_out = out.data() + produced;
    // The counters of zlib are 32 bits wide, so input and output are offered in pieces of at most
    // 1 GiB and the loop carries on from next_in.
    const size_t room = std::min<size_t>(out.size() - produced, 1u << 30);
    zs.avail_out = static_cast<uInt>(room);
    const size_t in_left = static_cast<size_t>(in_end - zs.next_in);
    zs.avail_in = static_cast<uInt>(std::min<size_t>(in_left, 1u << 30));
    const int rc = inflate(&zs, Z_NO_FLUSH);
    produced += room - zs.avail_out;
    if (rc == Z_STREAM_END) {
      ok = produced == want;
      break;
    }
    // Z_BUF_ERROR means no progress was possible in this call and is not fatal: the next round
    // supplies more room or input. With the input used up there is nothing left to supply, and the
    // loop must end.
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && zs.next_in == in_end) break;  // data ran out
  }
  inflateEnd(&zs);
  if (!ok) return std::nullopt;
  return out;
}

// Picks whichever neighbour (left, above, upper left) lies nearest to left + above − upper left,
// ties going in that order. With 10, 20 and 15 the estimate is 15, so the upper left one is
// returned. Changing the order of ties would decode valid files wrongly.
uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
  const int p = int(a) + int(b) - int(c);
  const int pa = std::abs(p - int(a)), pb = std::abs(p - int(b)), pc = std::abs(p - int(c));
  if (pa <= pb && pa <= pc) return a;
  if (pb <= pc) return b;
  return c;
}

// Undoes the row filters of one pass in place: `data` holds height rows of 1 + r bytes; the result
// is written to `out` as height rows of r bytes.
void unfilter(const uint8_t* data, uint64_t r, uint64_t height, int bpp, uint8_t* out) {
  // The row above the first one counts as zeros. Each call starts afresh with it, as every Adam7
  // pass is filtered on its own.
  std::vector<uint8_t> zero(static_cast<size_t>(r), 0);
  const uint8_t* prior = zero.data();
  for (uint64_t y = 0; y < height; ++y) {
    const uint8_t* row = data + y * (r + 1);
    const uint8_t filter = row[0];
    const uint8_t* src = row + 1;
    uint8_t* dst = out + y * r;
    switch (filter) {
      case 1:
        // The left neighbour is the same channel one pixel back, already decoded in dst, so bytes
        // must be handled from left to right. Sums wrap modulo 256 as the filter requires.
        for (uint64_t i = 0; i < r; ++i) dst[i] = uint8_t(src[i] + (i >= uint64_t(bpp) ? dst[i - bpp] : 0));
        break;
      case 2:
        for (uint64_t i = 0; i < r; ++i) dst[i] = uint8_t(src[i] + prior[i]);
        break;
      case 3:
        for (uint64_t i = 0; i < r; ++i) {
          const int left = i >= uint64_t(bpp) ? dst[i - bpp] : 0;
          // The sum is taken as int to keep its ninth bit: 200 and 100 average to 150, where a
          // byte sum would have wrapped to 44.
          dst[i] = uint8_t(src[i] + ((left + prior[i]) >> 1));
        }
        break;
      case 4:
        for (uint64_t i = 0; i < r; ++i) {
          const uint8_t left = i >= uint64_t(bpp) ? dst[i - bpp] : 0;
          const uint8_t upper_left = i >= uint64_t(bpp) ? prior[i - bpp] : 0;
          dst[i] = uint8_t(src[i] + paeth(left, prior[i], upper_left));
        }
        break;
      default:  // 0, and unknown types, leave the row as it is
        std::memcpy(dst, src, static_cast<size_t>(r));
        break;
    }
    prior = dst;
  }
}

std::optional<PreparedImage> read_png(std::span<const uint8_t> data) {
  Header h;
  std::vector<uint8_t> idat;
  size_t pos = 8;
  while (pos + 8 <= data.size()) {
    const uint64_t length = be32(&data[pos]);
    const uint8_t* type = &data[pos + 4];
    // A chunk reaching past the end stops the walk but not the decode: what was gathered before it
    // is still tried, and inflate_prefix decides whether it is enough.
    if (pos + 8 + length > data.size()) break;
    const uint8_t* body = &data[pos + 8];
    if (std::memcmp(type, "IHDR", 4) == 0 && length >= 13) {
      h.width = be32(body);
      h.height = be32(body + 4);
      h.bit_depth = body[8];
      h.color_type = body[9];
      h.interlace = body[12];
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      // The IDAT chunks are pieces of a single zlib stream cut at arbitrary places, so they have
      // to be joined in file order before inflating.
      idat.insert(idat.end(), body, body + length);
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      break;
    }
    // Length, type and checksum take 12 bytes around the body.
    pos += 12 + static_cast<size_t>(length);
  }
  if (h.width == 0 || h.height == 0 || idat.empty() || h.bit_depth != 8) return std::nullopt;
  const int bpp = bytes_per_pixel(h.color_type);
  if (bpp == 0) return std::nullopt;
  if (too_large(h.width, h.height)) return std::nullopt;

  // The whole decode within the shared limit: the gathered stream with the inflated rows, then
  // those with the pixels (and an interlaced pass), then the pixels split into samples and mask.
  const auto peak = qel::decode_memory::png_decode_bytes(h.width, h.height, uint64_t(bpp), 1, h.interlace == 1,
                                                         idat.size(), uint64_t(bpp) * (h.interlace == 1 ? 2 : 1));
  if (!peak || *peak > qel::decode_memory::kDecodeLimit) return std::nullopt;

  const std::vector<Pass> passes = passes_of(h);
  uint64_t need = 0;
  for (const Pass& p : passes) {
    // Each row carries one filter byte in front: an RGB picture of 5 × 2 needs (15 + 1) × 2 = 32
    // bytes. An empty pass has no rows and so no filter bytes, and is skipped here just as in the
    // loop that places the pixels.
    if (p.width > 0 && p.height > 0) need += (p.width * bpp + 1) * p.height;
  }
  auto inflated = inflate_prefix(idat, need);
  // Swapping with an empty vector gives the memory back, which clear() need not do. The pixel
  // buffer is allocated next.
  std::vector<uint8_t>().swap(idat);
  if (!inflated) return std::nullopt;

  const uint64_t r = uint64_t(h.width) * bpp;
  std::vector<uint8_t> pixels(static_cast<size_t>(r * h.height));
  if (h.interlace != 1) {
    unfilter(inflated->data(), r, h.height, bpp, pixels.data());
  } else {
    uint64_t offset = 0;
    std::vector<uint8_t> pass_pixels;
    for (const Pass& p : passes) {
      if (p.width == 0 || p.height == 0) continue;
      const uint64_t pr = p.width * bpp;
      pass_pixels.resize(static_cast<size_t>(pr * p.height));
      unfilter(inflated->data() + offset, pr, p.height, bpp, pass_pixels.data());
      // The passes lie one behind the other in the inflated data, so the offset must advance by
      // the same size that went into the total.
      offset += (pr + 1) * p.height;
      for (uint64_t y = 0; y < p.height; ++y) {
        for (uint64_t x = 0; x < p.width; ++x) {
          // In the second pass (start 4, step 8) the pixel at x = 1, y = 0 lands in column 12 of
          // row 0.
          const uint64_t to = ((p.y0 + y * p.dy) * h.width + (p.x0 + x * p.dx)) * bpp;
          std::memcpy(&pixels[static_cast<size_t>(to)], &pass_pixels[static_cast<size_t>((y * p.width + x) * bpp)],
                      static_cast<size_t>(bpp));
        }
      }
    }
  }

  // Releases the filtered rows before samples and mask are allocated, which keeps the three from
  // being held together.
  inflated.reset();
  PreparedImage img;
  img.width = h.width;
  img.height = h.height;
  const size_t count = size_t(h.width) * h.height;
  switch (h.color_type) {
    case 0:
      img.samples = std::move(pixels);
      img.color_space = kDeviceGray;
      break;
    case 2:
      img.samples = std::move(pixels);
      img.color_space = kDeviceRGB;
      break;
    case 4: {
      // Grey and alpha alternate, so pixel i sits at bytes 2i and 2i + 1.
      img.samples.resize(count);
      std::vector<uint8_t> alpha(count);
      for (size_t i = 0; i < count; ++i) {
        img.samples[i] = pixels[2 * i];
        alpha[i] = pixels[2 * i + 1];
      }
      img.soft_mask = std::move(alpha);
      img.color_space = kDeviceGray;
      break;
    }
    case 6: {
      img.samples.resize(count * 3);
      std::vector<uint8_t> alpha(count);
      bool opaque = true;
      for (size_t i = 0; i < count; ++i) {
        std::memcpy(&img.samples[3 * i], &pixels[4 * i], 3);
        alpha[i] = pixels[4 * i + 3];
        opaque = opaque && alpha[i] == 255;
      }
      // A mask is kept only if some pixel is not fully opaque; otherwise the picture is handed on
      // as plain RGB.
      if (!opaque) img.soft_mask = std::move(alpha);
      img.color_space = kDeviceRGB;
      break;
    }
  }
  return img;
}

constexpr uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// libturbojpeg, opened when the first JPEG is decoded (dlopen) rather than linked, so that a
// program that decodes none does not map it.
struct Turbojpeg {
  // An unevaluated decltype takes the signature from the header without referring to the symbol,
  // so nothing here needs the library at link time.
  decltype(&::tjInitDecompress) init_decompress = nullptr;
  decltype(&::tjDecompressHeader3) decompress_header3 = nullptr;
  decltype(&::tjDecompress2) decompress2 = nullptr;
  decltype(&::tjGetErrorCode) get_error_code = nullptr;
  decltype(&::tjDestroy) destroy = nullptr;
  bool whole = false;  // every function found
  std::string error;   // why not, "libturbojpeg could not be loaded: …"
};

// The static local is filled once, by the first caller, even when several threads arrive together.
// A failed load is kept too and is not tried again.
const Turbojpeg& turbojpeg() {
  static const Turbojpeg library = [] {
    Turbojpeg lib;
    qel::SharedLibrary so("libturbojpeg.so.0", "libturbojpeg");
    so.bind(lib.init_decompress, "tjInitDecompress");
    so.bind(lib.decompress_header3, "tjDecompressHeader3");
    so.bind(lib.decompress2, "tjDecompress2");
    so.bind(lib.get_error_code, "tjGetErrorCode");
    so.bind(lib.destroy, "tjDestroy");
    lib.whole = so.whole();
    lib.error = so.error();
    return lib;
  }();
  return library;
}

struct TjDeleter {
  // A unique_ptr does not call its deleter for a null handle, so this runs only after
  // init_decompress has worked and the table is known to be whole.
  void operator()(void* h) const { turbojpeg().destroy(h); }
};

}  // namespace

// The content type is looked at first: one that contains "jpeg" or "jpg" in lower case sends the
// data to the JPEG reader whatever its first bytes are. For other types the leading bytes decide,
// and the type itself does not matter.
std::optional<PreparedImage> prepare_image(std::span<const uint8_t> data, std::string_view content_type) {
  if (content_type.find("jpeg") != std::string_view::npos || content_type.find("jpg") != std::string_view::npos) {
    return read_jpeg_header(data);
  }
  if (data.size() < 2) return std::nullopt;
  if (data[0] == 0xFF && data[1] == 0xD8) return read_jpeg_header(data);
  if (data.size() < 8) return std::nullopt;
  if (std::memcmp(data.data(), kPngSignature, 8) == 0) return read_png(data);
  return std::nullopt;
}

const std::string& jpeg_decoder_error() { return turbojpeg().error; }

std::optional<PreparedImage> decode_jpeg(std::span<const uint8_t> data) {
  if (data.empty()) return std::nullopt;
  const Turbojpeg& tjlib = turbojpeg();
  if (!tjlib.whole) return std::nullopt;
  std::unique_ptr<void, TjDeleter> tj(tjlib.init_decompress());
  if (!tj) return std::nullopt;
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  auto* src = const_cast<unsigned char*>(data.data());
  const auto size = static_cast<unsigned long>(data.size());
  if (tjlib.decompress_header3(tj.get(), src, size, &width, &height, &subsamp, &colorspace) != 0) return std::nullopt;
  if (width <= 0 || height <= 0 || too_large(uint64_t(width), uint64_t(height))) return std::nullopt;
  // The whole decode within the shared limit: the library's coefficients and rows (every
  // coefficient of a progressive file), the output and, for CMYK, its RGB conversion.
  const auto frame = qel::decode_memory::read_jpeg_frame(data);
  if (!frame) return std::nullopt;
  const uint64_t pixels_count = uint64_t(width) * uint64_t(height);
  const bool four = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  // Bytes of the buffers made below: 1 per pixel for grey, 3 for RGB, and 7 for CMYK because the
  // 4-byte source and its 3-byte conversion exist side by side.
  const uint64_t output = pixels_count * (colorspace == TJCS_GRAY ? 1 : four ? 4 + 3 : 3);
  // The limit minus the output is what remains for the library. The min keeps the unsigned
  // subtraction from wrapping when the output alone is over the limit, a case the second test
  // refuses.
  if (qel::decode_memory::jpeg_library_bytes(*frame) > qel::decode_memory::kDecodeLimit - std::min(output, qel::decode_memory::kDecodeLimit) ||
      output > qel::decode_memory::kDecodeLimit) {
    return std::nullopt;
  }

  int format = TJPF_RGB;
  int channels = 3;
  if (colorspace == TJCS_GRAY) {
    format = TJPF_GRAY;
    channels = 1;
  } else if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) {
    format = TJPF_CMYK;
    channels = 4;
  }
  std::vector<uint8_t> pixels(size_t(width) * size_t(height) * size_t(channels));
  // The pitch of 0 asks for rows without padding, matching the buffer size computed above.
  if (tjlib.decompress2(tj.get(), src, size, pixels.data(), width, 0, height, format, 0) != 0 &&
      tjlib.get_error_code(tj.get()) != TJERR_WARNING) {
    return std::nullopt;  // warnings (a truncated scan, say) still leave a usable picture
  }

  PreparedImage img;
  img.width = static_cast<uint32_t>(width);
  img.height = static_cast<uint32_t>(height);
  if (channels == 1) {
    img.samples = std::move(pixels);
    img.color_space = kDeviceGray;
  } else if (channels == 3) {
    // The colour space is left at its default, DeviceRGB, as it is for CMYK below.
    img.samples = std::move(pixels);
  } else {
    // JPEG CMYK is stored inverted (255 is no ink): each colour is its component times black.
    const size_t count = size_t(width) * size_t(height);
    img.samples.resize(count * 3);
    for (size_t i = 0; i < count; ++i) {
      const unsigned k = pixels[4 * i + 3];
      // Adding 127 before dividing by 255 rounds to nearest. With a colour of 200 and a black of
      // 128 this is (25600 + 127) / 255 = 100, while a black of 255 leaves the colour unchanged.
      for (int c = 0; c < 3; ++c) img.samples[3 * i + c] = uint8_t((pixels[4 * i + c] * k + 127) / 255);
    }
  }
  return img;
}

}  // namespace wordlet_pdf::image
