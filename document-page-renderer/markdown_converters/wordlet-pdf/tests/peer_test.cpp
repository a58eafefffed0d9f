// Our page image against pdftoppm's rendering of the same page drawn into a PDF by reportlab with
// the same font file.
#include <gtest/gtest.h>
#include <stb_image.h>

#include <cmath>

#include "document-page-renderer/markdown_converters/wordlet-layout/src/font.h"
#include "document-page-renderer/markdown_converters/wordlet-pdf/src/raster.h"
#include "document-page-renderer/markdown_converters/wordlet-pdf/tests/png_fixture.h"
#include "document-page-renderer/markdown_converters/wordlet-pdf/tests/reportlab_twin.h"

namespace wordlet_pdf {
namespace {

namespace fs = std::filesystem;
namespace out = wordlet_layout::output;
using wordlet_layout::font::FontManager;

const fs::path kFontDir = "/usr/share/fonts/truetype/liberation2";
const fs::path kFontFile = kFontDir / "LiberationSans-Regular.ttf";

struct Image {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  uint8_t at(int x, int y, int c) const { return rgb[(size_t(y) * w + x) * 3 + c]; }
  // One channel below 160 is enough, so coloured items count too: the blue rectangle has red near
  // 26. For black on white, an edge pixel counts once coverage passes about 37%.
  bool inked(int x, int y) const { return at(x, y, 0) < 160 || at(x, y, 1) < 160 || at(x, y, 2) < 160; }
};

// Asks stb for three channels, so alpha is dropped rather than blended. If decoding fails, rgb
// stays empty.
Image decode(const std::vector<uint8_t>& png) {
  Image img;
  int n = 0;
  stbi_uc* px = stbi_load_from_memory(png.data(), int(png.size()), &img.w, &img.h, &n, 3);
  if (px != nullptr) {
    img.rgb.assign(px, px + size_t(img.w) * img.h * 3);
    stbi_image_free(px);
  }
  return img;
}

struct Box {
  int x0, y0, x1, y1;  // inclusive; x0 > x1 when empty
};

// The box starts inside out, one pixel beyond the opposite edges, so the first inked pixel sets
// all four sides and a window without ink returns x0 > x1. The window must lie within the image,
// since at() does not check its coordinates.
Box ink_box(const Image& img, const Box& window) {
  Box b{window.x1 + 1, window.y1 + 1, window.x0 - 1, window.y0 - 1};
  for (int y = window.y0; y <= window.y1; ++y) {
    for (int x = window.x0; x <= window.x1; ++x) {
      if (!img.inked(x, y)) continue;
      b.x0 = std::min(b.x0, x);
      b.y0 = std::min(b.y0, y);
      b.x1 = std::max(b.x1, x);
      b.y1 = std::max(b.y1, y);
    }
  }
  return b;
}

TEST(RasterPeer, MatchesPdftoppmOnTheSamePage) {
  // A machine without the external tools or the font skips the test instead of failing it.
  if (!testing::peer_tools_available()) GTEST_SKIP() << "python3-reportlab or pdftoppm is missing";
  if (!fs::exists(kFontFile)) GTEST_SKIP() << "fonts-liberation2 is not installed";

  FontManager fm({kFontDir});
  auto id = fm.resolve_font("Liberation Sans", false, false);
  ASSERT_TRUE(id.ok()) << id.error().message();
  // Glyph ids and advances come from the same font manager that later supplies the layout's fonts,
  // so the ids in the text fit the outlines being drawn.
  auto text = [&](const std::string& s, double x, double y, double size, out::Color color) {
    auto shaped = fm.shape_text(*id, s, size);
    EXPECT_TRUE(shaped.ok());
    return out::Text{.glyph_ids = shaped->glyph_ids, .advances = shaped->advances, .text = s, .x = x, .y = y,
                     .font_size = size, .color = color, .font_id = *id};
  };
  auto line = [](double x1, double y1, double x2, double y2, double w) {
    return out::Line{.x1 = x1, .y1 = y1, .x2 = x2, .y2 = y2, .width = w};
  };
  // At 100 dpi the edges fall between pixels, for example left at 444.4 and right at 722.9, so
  // partly covered edges are compared too.
  const out::Rect rect{.x = 320, .y = 340, .width = 200.5, .height = 80.25, .color = {0.1, 0.3, 0.8, 1}};
  testing::PngSpec picture;
  picture.width = 40;
  picture.height = 20;
  picture.color_type = 2;
  for (uint32_t y = 0; y < 20; ++y) {
    // Red and green form gradients that reach 234 and 228, but blue stays at 90, below the ink
    // threshold. The whole picture therefore counts as ink and its ink box is its full outline.
    for (uint32_t x = 0; x < 40; ++x) picture.pixels.insert(picture.pixels.end(), {uint8_t(x * 6), uint8_t(y * 12), 90});
  }
  const out::Image image{
      .data = testing::make_png(picture), .content_type = "image/png", .x = 60, .y = 520, .width = 200, .height = 100};

  out::Page page;
  page.width = 612;
  page.height = 792;
  // The order matters: windows and kWindowMeanBound below are matched to these items by index.
  page.items = {
      text("Hello, page images!", 60, 100, 28, {0, 0, 0, 1}),
      text("The quick brown fox jumps over the lazy dog: 0123456789 (\xC3\xA9t\xC3\xA9).", 60, 180, 12,
           {0.6, 0.1, 0.1, 1}),
      line(60, 260, 550, 260, 2),
      line(60, 320, 260, 440, 1.5),
      rect,
      image,
  };
  // Windows around each item, in points: x0, y0, x1, y1.
  const std::vector<std::array<double, 4>> windows = {
      {40, 60, 600, 115}, {40, 160, 600, 195}, {40, 250, 600, 270}, {40, 310, 280, 450}, {300, 330, 600, 440},
      {40, 500, 300, 640}};

  testing::TempDir dir;
  const fs::path pdf = dir.path() / "twin.pdf";
  ASSERT_TRUE(testing::write_reportlab_twin(page, kFontFile, pdf));
  const int dpi = 100;
  auto peer_png = testing::pdftoppm_png(pdf, dpi, dir.path());
  ASSERT_TRUE(peer_png.has_value());
  out::LayoutOutput layout;
  layout.fonts = out::output_fonts(fm);
  layout.pages.push_back(page);
  auto ours_png = raster::render_page_to_png(layout, 0, dpi);
  ASSERT_TRUE(ours_png.has_value());

  const Image ours = decode(*ours_png), peer = decode(*peer_png);
  // 612 x 792 points at 100 dpi give 612 * 100 / 72 = 850 by 1100 pixels. The sizes have to agree
  // before the comparison, because the same coordinates index both images.
  ASSERT_EQ(ours.w, 850);
  ASSERT_EQ(ours.h, 1100);
  ASSERT_EQ(peer.w, ours.w);
  ASSERT_EQ(peer.h, ours.h);

  const double m = dpi / 72.0;
  // Bounds on the mean difference inside each ink box, about twice what was measured: large text has
  // many edge pixels; pdftoppm snaps thin horizontal strokes to whole pixels.
  const double kWindowMeanBound[] = {50, 10, 85, 2, 1, 5};
  for (size_t i = 0; i < windows.size(); ++i) {
    SCOPED_TRACE("item " + std::to_string(i));
    // Points become pixels by truncation: the first window {40, 60, 600, 115} turns into {55, 83,
    // 833, 159}.
    const Box window{int(windows[i][0] * m), int(windows[i][1] * m), int(windows[i][2] * m), int(windows[i][3] * m)};
    const Box a = ink_box(ours, window), b = ink_box(peer, window);
    // An empty box would make the sample count 0 and the mean below meaningless, so the test stops
    // here.
    ASSERT_LE(a.x0, a.x1) << "no ink of ours";
    ASSERT_LE(b.x0, b.x1) << "no ink of the peer";
    // Two pixels at 100 dpi are 1.44 points, which allows for different edge smoothing but catches
    // a shifted or wrongly scaled item.
    EXPECT_LE(std::abs(a.x0 - b.x0), 2);
    EXPECT_LE(std::abs(a.y0 - b.y0), 2);
    EXPECT_LE(std::abs(a.x1 - b.x1), 2);
    EXPECT_LE(std::abs(a.y1 - b.y1), 2);
    // Inside the ink box the two images differ by anti-aliasing only.
    double diff = 0;
    size_t samples = 0;
    // Only our own ink box is walked. Peer ink that sticks out of it by a pixel or two is left to
    // the whole-page mean.
    for (int y = a.y0; y <= a.y1; ++y) {
      for (int x = a.x0; x <= a.x1; ++x) {
        for (int c = 0; c < 3; ++c, ++samples) diff += std::abs(int(ours.at(x, y, c)) - int(peer.at(x, y, c)));
      }
    }
    // Recorded before the check, so the test report holds the measured value whether or not the
    // bound is met.
    RecordProperty("mean_difference_" + std::to_string(i), std::to_string(diff / double(samples)));
    EXPECT_LT(diff / double(samples), kWindowMeanBound[i]);
  }

  // Covers the whole page, including ink outside every window. With 850 * 1100 * 3 = 2,805,000
  // samples, mostly white in both images, the bound is tight even though it looks close to that of
  // a single item.
  double total = 0;
  for (size_t k = 0; k < ours.rgb.size(); ++k) total += std::abs(int(ours.rgb[k]) - int(peer.rgb[k]));
  const double mean = total / double(ours.rgb.size());
  RecordProperty("mean_difference", std::to_string(mean));
  EXPECT_LT(mean, 1.0);
}

}  // namespace
}  // namespace wordlet_pdf
