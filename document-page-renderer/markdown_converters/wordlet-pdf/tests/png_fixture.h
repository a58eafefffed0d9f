// PNG files written by the tests themselves, with control over what a decoder must cope with:
// row filters, Adam7 interlacing, IDAT chunks split in parts, bit depths and palettes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wordlet_pdf::testing {

struct PngSpec {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t color_type = 6;
  uint8_t bit_depth = 8;
  std::vector<uint8_t> pixels;   // packed rows as the PNG standard lays them out, no filter bytes
  std::vector<uint8_t> filters;  // filter type per scanline, used in turn; empty: all 0
  bool interlaced = false;
  size_t idat_parts = 1;         // the zlib stream split over this many IDAT chunks
  std::vector<uint8_t> palette;  // PLTE data for colour type 3
};

// The rows of one image, each prefixed with its filter byte and filtered accordingly (types 0 to
// 4; any other value is written as given over unfiltered bytes).
std::vector<uint8_t> filter_rows(const std::vector<uint8_t>& rows, size_t row_bytes, size_t height, size_t bpp,
                                 const std::vector<uint8_t>& filters, size_t& filter_index);

std::vector<uint8_t> chunk(const std::string& type, const std::vector<uint8_t>& data);
std::vector<uint8_t> zlib_compress(const std::vector<uint8_t>& data);
std::vector<uint8_t> make_png(const PngSpec& spec);

}  // namespace wordlet_pdf::testing
