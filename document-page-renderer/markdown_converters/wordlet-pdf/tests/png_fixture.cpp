#include "document-page-renderer/markdown_converters/wordlet-pdf/tests/png_fixture.h"

#include <zlib.h>

#include <array>
#include <cstdlib>

namespace wordlet_pdf::testing {

namespace {

void put32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(uint8_t(v >> 24));
  out.push_back(uint8_t(v >> 16));
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

size_t channels(uint8_t color_type) {
  switch (color_type) {
    case 0: return 1;
    case 2: return 3;
    case 3: return 1;
    case 4: return 2;
    default: return 4;
  }
}

uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return uint8_t(a);
  if (pb <= pc) return uint8_t(b);
  return uint8_t(c);
}

}  // namespace

std::vector<uint8_t> filter_rows(const std::vector<uint8_t>& rows, size_t row_bytes, size_t height, size_t bpp,
                                 const std::vector<uint8_t>& filters, size_t& filter_index) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> zero(row_bytes, 0);
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* row = &rows[y * row_bytes];
    const uint8_t* prior = y == 0 ? zero.data() : &rows[(y - 1) * row_bytes];
    const uint8_t f = filters.empty() ? 0 : filters[filter_index++ % filters.size()];
    out.push_back(f);
    for (size_t i = 0; i < row_bytes; ++i) {
      const int left = i >= bpp ? row[i - bpp] : 0;
      const int up = prior[i];
      const int upleft = i >= bpp ? prior[i - bpp] : 0;
      int pred = 0;
      switch (f) {
        case 1: pred = left; break;
        case 2: pred = up; break;
        case 3: pred = (left + up) / 2; break;
        case 4: pred = paeth(left, up, upleft); break;
        default: pred = 0; break;
      }
      out.push_back(uint8_t(row[i] - pred));
    }
  }
  return out;
}

std::vector<uint8_t> chunk(const std::string& type, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out;
  put32(out, uint32_t(data.size()));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
  crc = crc32(crc, data.data(), uInt(data.size()));
  put32(out, uint32_t(crc));
  return out;
}

std::vector<uint8_t> zlib_compress(const std::vector<uint8_t>& data) {
  uLongf size = compressBound(uLong(data.size()));
  std::vector<uint8_t> out(size);
  compress2(out.data(), &size, data.data(), uLong(data.size()), 6);
  out.resize(size);
  return out;
}

std::vector<uint8_t> make_png(const PngSpec& s) {
  const size_t bits = channels(s.color_type) * s.bit_depth;
  const size_t bpp = std::max<size_t>(1, bits / 8);
  const size_t row_bytes = (size_t(s.width) * bits + 7) / 8;
  std::vector<uint8_t> stream;
  size_t filter_index = 0;
  if (!s.interlaced) {
    stream = filter_rows(s.pixels, row_bytes, s.height, bpp, s.filters, filter_index);
  } else {
    // Adam7 (whole-byte pixels only): each pass is an image of its own.
    static constexpr std::array<std::array<uint32_t, 4>, 7> kPasses = {{
        {0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}};
    for (const auto& p : kPasses) {
      const uint32_t pw = s.width > p[0] ? (s.width - p[0] + p[2] - 1) / p[2] : 0;
      const uint32_t ph = s.height > p[1] ? (s.height - p[1] + p[3] - 1) / p[3] : 0;
      if (pw == 0 || ph == 0) continue;
      std::vector<uint8_t> sub;
      for (uint32_t y = 0; y < ph; ++y) {
        for (uint32_t x = 0; x < pw; ++x) {
          const size_t at = (size_t(p[1] + y * p[3]) * s.width + (p[0] + x * p[2])) * bpp;
          sub.insert(sub.end(), s.pixels.begin() + at, s.pixels.begin() + at + bpp);
        }
      }
      auto filtered = filter_rows(sub, pw * bpp, ph, bpp, s.filters, filter_index);
      stream.insert(stream.end(), filtered.begin(), filtered.end());
    }
  }
  const std::vector<uint8_t> z = zlib_compress(stream);

  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<uint8_t> ihdr;
  put32(ihdr, s.width);
  put32(ihdr, s.height);
  ihdr.push_back(s.bit_depth);
  ihdr.push_back(s.color_type);
  ihdr.push_back(0);
  ihdr.push_back(0);
  ihdr.push_back(s.interlaced ? 1 : 0);
  auto append = [&](const std::vector<uint8_t>& c) { png.insert(png.end(), c.begin(), c.end()); };
  append(chunk("IHDR", ihdr));
  if (!s.palette.empty()) append(chunk("PLTE", s.palette));
  const size_t parts = std::max<size_t>(1, s.idat_parts);
  const size_t step = (z.size() + parts - 1) / parts;
  for (size_t at = 0; at < z.size(); at += step) {
    append(chunk("IDAT", std::vector<uint8_t>(z.begin() + at, z.begin() + std::min(z.size(), at + step))));
  }
  append(chunk("IEND", {}));
  return png;
}

}  // namespace wordlet_pdf::testing
