// Paints laid-out pages onto pixel images (white background, items in order, source-over) and
// encodes them as 8-bit RGBA PNG. Text is drawn as filled glyph outlines of the fonts carried in
// the layout output; pictures go through image preparation.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "document-page-renderer/markdown_converters/wordlet-layout/src/output.h"

struct _cairo_surface;

namespace wordlet_pdf::raster {

using wordlet_layout::output::LayoutOutput;
using wordlet_layout::output::OutputFont;
using wordlet_layout::output::Page;

// Largest page image: Cairo's side limit, and a bound on the pixel count.
inline constexpr uint32_t kMaxPageSide = 32767;
inline constexpr uint64_t kMaxPagePixels = uint64_t{1} << 28;

// A painted page: premultiplied colour, rows from the top.
class Pixmap {
 public:
  Pixmap(Pixmap&&) noexcept;
  Pixmap& operator=(Pixmap&&) noexcept;
  ~Pixmap();

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  // Red, green, blue (premultiplied) and alpha of one pixel.
  std::array<uint8_t, 4> pixel(uint32_t x, uint32_t y) const;
  // Straight (not premultiplied) RGBA, 4 bytes per pixel, rows from the top.
  std::vector<uint8_t> to_rgba() const;

  _cairo_surface* surface() const { return surface_; }

 private:
  friend std::optional<Pixmap> create_pixmap(uint32_t width, uint32_t height);
  Pixmap(_cairo_surface* surface, uint32_t width, uint32_t height);
  _cairo_surface* surface_ = nullptr;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
};

// A transparent pixmap, or none when a side is 0, the size passes the limits above or the Cairo
// library cannot be opened.
std::optional<Pixmap> create_pixmap(uint32_t width, uint32_t height);

// The pixel size of a page at `dpi`: ceil(points × dpi / 72) per side of the exact product (a size
// that is the double nearest a whole number of twips counts as that many twips), clamped to 32 bits.
std::pair<uint32_t, uint32_t> page_pixel_size(const Page& page, double dpi);

// Paints one page; none when no pixmap of its size can be created.
std::optional<Pixmap> paint_page(const Page& page, const std::vector<OutputFont>& fonts, double dpi);

// PNG of a pixmap: colour type 6 (RGBA), 8 bits, not interlaced.
std::optional<std::vector<uint8_t>> encode_png(const Pixmap& pixmap);

// Paints page after page of one layout output and encodes them, reusing what the pages share: the
// faces of the output's fonts (each parsed once), the pixmap (kept while the page size stays the
// same) and the straight-RGBA buffer of the encoder. Its images are byte for byte those of
// paint_page and encode_png. `fonts` must outlive the painter; one painter serves one thread.
class PagePainter {
 public:
  explicit PagePainter(const std::vector<OutputFont>& fonts);
  PagePainter(PagePainter&&) noexcept;
  PagePainter& operator=(PagePainter&&) = delete;
  ~PagePainter();

  // The page painted into the painter's pixmap, valid until the next call; none when no pixmap
  // of the page's size can be created.
  const Pixmap* paint(const Page& page, double dpi);
  // PNG of a pixmap, as encode_png.
  std::optional<std::vector<uint8_t>> encode(const Pixmap& pixmap);

  struct Faces;

 private:
  const std::vector<OutputFont>* fonts_;
  std::unique_ptr<Faces> faces_;
  std::optional<Pixmap> pixmap_;
  std::vector<uint8_t> rgba_;
};

// Every page that paints and encodes, in page order (failed pages are left out).
std::vector<std::vector<uint8_t>> render_pages_to_png(const LayoutOutput& layout, double dpi);

// One page; none for an index past the last page or a page that fails.
std::optional<std::vector<uint8_t>> render_page_to_png(const LayoutOutput& layout, size_t page_index, double dpi);

}  // namespace wordlet_pdf::raster
