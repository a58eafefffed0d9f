#include "document-page-renderer/markdown_converters/wordlet-pdf/src/raster.h"

#include <gtest/gtest.h>
#include <stb_image.h>
#include <turbojpeg.h>

#include <cmath>
#include <fstream>

#include "document-page-renderer/markdown_converters/wordlet-pdf/tests/png_fixture.h"

namespace wordlet_pdf::raster {
namespace {

namespace out = wordlet_layout::output;
using Bytes = std::vector<uint8_t>;
using Rgba = std::array<uint8_t, 4>;

const char* kFontPath = "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf";
// Liberation Sans glyph ids and advances (font units of 2048 per em).
constexpr uint16_t kGlyphH = 43, kGlyphI = 44, kGlyphSpace = 3;
constexpr double kAdvanceH = 1479;

std::vector<OutputFont> liberation_fonts() {
  std::ifstream in(kFontPath, std::ios::binary);
  Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (bytes.empty()) return {};
  return {OutputFont{"Liberation Sans", std::make_shared<const Bytes>(std::move(bytes)), 0, 0, false, false}};
}

#define REQUIRE_FONT(fonts) \
  if ((fonts).empty()) GTEST_SKIP() << "Liberation Sans (fonts-liberation2) is not installed"

Page page_of(std::vector<out::PositionedItem> items, double w = 200, double h = 100) {
  Page p;
  p.width = w;
  p.height = h;
  p.number = 1;
  p.items = std::move(items);
  return p;
}

out::Text text(std::vector<uint16_t> glyphs, std::vector<double> advances, double x, double y, double size,
               uint32_t font_id = 0) {
  return out::Text{
      .glyph_ids = std::move(glyphs), .advances = std::move(advances), .x = x, .y = y, .font_size = size,
      .font_id = font_id};
}

bool is_white(const Rgba& p) { return p == Rgba{255, 255, 255, 255}; }

size_t ink(const Pixmap& pm) {
  size_t n = 0;
  for (uint32_t y = 0; y < pm.height(); ++y) {
    for (uint32_t x = 0; x < pm.width(); ++x) n += is_white(pm.pixel(x, y)) ? 0 : 1;
  }
  return n;
}

bool same_pixels(const Pixmap& a, const Pixmap& b) { return a.to_rgba() == b.to_rgba(); }

TEST(PaintPage, PixelSizeFollowsTheResolution) {
  struct Case {
    double width, height, dpi;
    std::optional<std::pair<uint32_t, uint32_t>> size;
  };
  const std::vector<Case> cases = {
      {612, 792, 72, {{612, 792}}},
      {612, 792, 100, {{850, 1100}}},
      {612, 792, 150, {{1275, 1650}}},  // 792 × 150 / 72 is 1650 exactly
      {468, 468, 150, {{975, 975}}},    // the rounded scale 150 / 72 gives 975.0000000000001
      {345.6, 460.8, 150, {{720, 960}}},  // 6912 × 9216 twips; the doubles lie just above
      {612.5, 792.1, 150, {{1277, 1651}}},
      {595.3, 841.9, 96, {{794, 1123}}},
      {0, 792, 72, std::nullopt},
      {612, 792, 0, std::nullopt},
      {612, 792, std::nan(""), std::nullopt},
      {40000, 10, 72, std::nullopt},     // a side past Cairo's limit
      {20000, 20000, 72, std::nullopt},  // more than 2^28 pixels
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " at " + std::to_string(c.dpi));
    auto pm = paint_page(page_of({}, c.width, c.height), {}, c.dpi);
    ASSERT_EQ(pm.has_value(), c.size.has_value());
    if (!pm) continue;
    EXPECT_EQ(pm->width(), c.size->first);
    EXPECT_EQ(pm->height(), c.size->second);
    EXPECT_TRUE(is_white(pm->pixel(0, 0)));
    EXPECT_TRUE(is_white(pm->pixel(pm->width() - 1, pm->height() - 1)));
  }
}

TEST(RenderPages, FailedPagesAreLeftOutAndEveryPixelIsOpaque) {
  auto fonts = liberation_fonts();
  out::LayoutOutput layout;
  layout.fonts = fonts;
  const out::Rect translucent{.x = 5, .y = 5, .width = 50, .height = 20, .color = {0.2, 0.4, 0.9, 0.3}};
  const out::Line line{.x1 = 0, .y1 = 0, .x2 = 100, .y2 = 60, .width = 3, .color = {1, 0, 0, 0.5}};
  auto glyphs = text({kGlyphH, kGlyphI}, {}, 20, 50, 30);
  glyphs.color = {0, 0, 0, 0.4};
  layout.pages.push_back(page_of({translucent, line, glyphs}, 120, 80));
  layout.pages.push_back(page_of({translucent}, 0, 80));  // cannot be created
  layout.pages.push_back(page_of({}, 30, 20));

  auto pngs = render_pages_to_png(layout, 96);
  ASSERT_EQ(pngs.size(), 2u);
  const std::vector<std::pair<int, int>> sizes = {{160, 107}, {40, 27}};
  for (size_t i = 0; i < pngs.size(); ++i) {
    const Bytes& png = pngs[i];
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png[24], 8);  // bit depth
    EXPECT_EQ(png[25], 6);  // RGBA
    int w = 0, h = 0, n = 0;
    stbi_uc* px = stbi_load_from_memory(png.data(), int(png.size()), &w, &h, &n, 4);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(std::make_pair(w, h), sizes[i]);
    EXPECT_EQ(n, 4);
    size_t translucent_pixels = 0;
    for (size_t p = 0; p < size_t(w) * h; ++p) translucent_pixels += px[p * 4 + 3] != 255;
    EXPECT_EQ(translucent_pixels, 0u);
    stbi_image_free(px);
  }

  EXPECT_TRUE(render_page_to_png(layout, 0, 96).has_value());
  EXPECT_FALSE(render_page_to_png(layout, 1, 96).has_value());
  EXPECT_FALSE(render_page_to_png(layout, 3, 96).has_value());
  EXPECT_TRUE(render_pages_to_png(out::LayoutOutput{}, 96).empty());
}

TEST(PaintPage, RectanglesHaveHardEdgesAndColoursAreTruncated) {
  const out::Rect r{.x = 10.3, .y = 10.7, .width = 20.2, .height = 15.5, .color = {0.5, 1.2, -0.3, 1}};
  const out::Rect negative{.x = 100, .y = 10.7, .width = -10, .height = 15.5, .color = {0.5, 1.2, -0.3, 1}};
  const out::Link link{.target = "https://example.com/", .x = 150, .y = 10, .width = 40, .height = 40};
  auto pm = paint_page(page_of({r, negative, link}), {}, 72);
  ASSERT_TRUE(pm.has_value());
  size_t coloured = 0;
  for (uint32_t y = 0; y < pm->height(); ++y) {
    for (uint32_t x = 0; x < pm->width(); ++x) {
      const Rgba p = pm->pixel(x, y);
      if (is_white(p)) continue;
      ASSERT_EQ(p, (Rgba{127, 255, 0, 255})) << x << "," << y;
      ++coloured;
      EXPECT_TRUE(x >= 10 && x <= 30 && y >= 10 && y <= 26) << x << "," << y;
    }
  }
  EXPECT_EQ(coloured, 20u * 15u);  // pixel centres inside the rectangle
}

TEST(PaintPage, LineWidthScalesWithTheResolution) {
  // The dash is not drawn: every line is solid.
  const out::Line l{.dash = std::make_pair(3.0, 2.0), .x1 = 10, .y1 = 50, .x2 = 100, .y2 = 50, .width = 2};
  auto pm = paint_page(page_of({l}), {}, 144);
  ASSERT_TRUE(pm.has_value());
  for (uint32_t x : {21u, 60u, 121u, 199u}) {
    for (uint32_t y = 90; y < 110; ++y) {
      const bool inside = y >= 98 && y <= 101;
      EXPECT_EQ(pm->pixel(x, y), inside ? (Rgba{0, 0, 0, 255}) : (Rgba{255, 255, 255, 255})) << x << "," << y;
    }
  }
  // Butt caps: nothing before the start point, nothing past the end.
  EXPECT_TRUE(is_white(pm->pixel(19, 100)));
  EXPECT_EQ(pm->pixel(20, 100), (Rgba{0, 0, 0, 255}));
  EXPECT_EQ(pm->pixel(199, 100), (Rgba{0, 0, 0, 255}));
  EXPECT_TRUE(is_white(pm->pixel(200, 100)));
}

TEST(PaintPage, GlyphPlacement) {
  auto fonts = liberation_fonts();
  REQUIRE_FONT(fonts);
  const double size = 40;
  const double adv_h = kAdvanceH * size / 2048;
  auto paint = [&](std::vector<out::PositionedItem> items) {
    auto pm = paint_page(page_of(std::move(items)), fonts, 72);
    EXPECT_TRUE(pm.has_value());
    return std::move(*pm);
  };

  // Glyphs past the last advance stay at the pen position after it.
  const Pixmap past = paint({text({kGlyphH, kGlyphI}, {adv_h}, 20, 60, size)});
  const Pixmap placed = paint({text({kGlyphH}, {}, 20, 60, size), text({kGlyphI}, {}, 20 + adv_h, 60, size)});
  EXPECT_GT(ink(past), 200u);
  EXPECT_TRUE(same_pixels(past, placed));

  // A glyph without an outline draws nothing and still advances the pen.
  const Pixmap spaced = paint({text({kGlyphSpace, kGlyphI}, {569 * size / 2048, 0}, 20, 60, size)});
  const Pixmap shifted = paint({text({kGlyphI}, {}, 20 + 569 * size / 2048, 60, size)});
  EXPECT_TRUE(same_pixels(spaced, shifted));
  EXPECT_EQ(ink(paint({text({kGlyphSpace}, {10}, 20, 60, size)})), 0u);

  // Glyph 0 is drawn with the font's own outline (a box in this font).
  EXPECT_GT(ink(paint({text({0}, {}, 20, 60, size)})), 50u);

  // y is the baseline: "H" stands on it, its cap height (1409 units) above.
  const Pixmap h = paint({text({kGlyphH}, {}, 20, 60, size)});
  uint32_t top = h.height(), bottom = 0;
  for (uint32_t y = 0; y < h.height(); ++y) {
    for (uint32_t x = 0; x < h.width(); ++x) {
      if (!is_white(h.pixel(x, y))) {
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
  }
  EXPECT_EQ(bottom, 59u);
  EXPECT_NEAR(double(top), 60 - 1409 * size / 2048, 1.0);
}

TEST(PaintPage, ItemsThatCannotPaintAreSkippedAndTheRestPaints) {
  auto fonts = liberation_fonts();
  REQUIRE_FONT(fonts);
  fonts.push_back(OutputFont{"junk", std::make_shared<const Bytes>(Bytes{'n', 'o', 'p', 'e'}), 5, 0, false, false});
  const out::Rect r{.x = 150, .y = 20, .width = 20, .height = 20, .color = {0, 0, 1, 1}};
  const out::Line bad_line{.x1 = 0, .y1 = 0, .x2 = 50, .y2 = 50, .width = -2};
  const out::Image no_data{.x = 0, .y = 0, .width = 50, .height = 50};
  const std::vector<out::PositionedItem> items = {
      text({kGlyphH}, {}, 10, 60, 40, 9),  // font id not among the fonts
      text({kGlyphH}, {}, 10, 60, 40, 5),  // font data that does not parse
      text({kGlyphH}, {}, 10, 60, 0),      // size 0
      text({kGlyphH}, {}, 10, 60, std::nan("")),
      bad_line,
      no_data,
      r,
  };
  auto pm = paint_page(page_of(items), fonts, 72);
  ASSERT_TRUE(pm.has_value());
  EXPECT_EQ(ink(*pm), 400u);
  EXPECT_EQ(pm->pixel(160, 30), (Rgba{0, 0, 255, 255}));
}

Bytes solid_png(uint32_t w, uint32_t h, uint8_t type, std::vector<uint8_t> pixel) {
  testing::PngSpec s;
  s.width = w;
  s.height = h;
  s.color_type = type;
  for (uint32_t i = 0; i < w * h; ++i) s.pixels.insert(s.pixels.end(), pixel.begin(), pixel.end());
  return testing::make_png(s);
}

out::Image image_item(Bytes data, std::string type, double x, double y, double w, double h) {
  return out::Image{.data = std::move(data), .content_type = std::move(type), .x = x, .y = y, .width = w, .height = h};
}

Bytes grey_jpeg(uint8_t value) {
  tjhandle tj = tjInitCompress();
  Bytes px(32 * 32, value);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, px.data(), 32, 0, 32, TJPF_GRAY, &buf, &size, TJSAMP_GRAY, 95, 0);
  Bytes out(buf, buf + size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

TEST(PaintPage, Pictures) {
  struct Case {
    std::string name;
    out::Image item;
    std::optional<Rgba> centre;  // none: nothing painted
  };
  const std::vector<Case> cases = {
      {"stretched to its box", image_item(solid_png(100, 50, 2, {200, 40, 90}), "image/png", 10, 10, 72, 72),
       Rgba{200, 40, 90, 255}},
      {"RGB with alpha is blended", image_item(solid_png(8, 8, 6, {0, 0, 255, 128}), "image/png", 10, 10, 72, 72),
       Rgba{127, 127, 255, 255}},
      {"grey with alpha is painted opaque", image_item(solid_png(8, 8, 4, {50, 0}), "image/png", 10, 10, 72, 72),
       Rgba{50, 50, 50, 255}},
      {"JPEG", image_item(grey_jpeg(90), "image/jpeg", 10, 10, 72, 72), Rgba{90, 90, 90, 255}},
      {"palette PNG", [] {
         testing::PngSpec s;
         s.width = s.height = 4;
         s.color_type = 3;
         s.pixels.assign(16, 0);
         s.palette = {255, 0, 0};
         return image_item(testing::make_png(s), "image/png", 10, 10, 72, 72);
       }(),
       std::nullopt},
      {"GIF", image_item({'G', 'I', 'F', '8', '9', 'a', 4, 0, 4, 0, 0, 0, 0}, "image/gif", 10, 10, 72, 72),
       std::nullopt},
      {"empty box", image_item(solid_png(4, 4, 2, {0, 0, 0}), "image/png", 10, 10, 0, 72), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pm = paint_page(page_of({c.item}), {}, 72);
    ASSERT_TRUE(pm.has_value());
    if (!c.centre) {
      EXPECT_EQ(ink(*pm), 0u);
      continue;
    }
    for (auto [x, y] : {std::pair{46u, 46u}, {12u, 12u}, {80u, 80u}, {12u, 80u}}) {
      const Rgba p = pm->pixel(x, y);
      for (int k = 0; k < 4; ++k) EXPECT_NEAR(p[k], (*c.centre)[k], 1) << x << "," << y << " channel " << k;
    }
    // Nothing outside the box.
    size_t outside = 0;
    for (uint32_t y = 0; y < pm->height(); ++y) {
      for (uint32_t x = 0; x < pm->width(); ++x) {
        if ((x < 10 || x >= 82 || y < 10 || y >= 82) && !is_white(pm->pixel(x, y))) ++outside;
      }
    }
    EXPECT_EQ(outside, 0u);
  }
}

}  // namespace
}  // namespace wordlet_pdf::raster
