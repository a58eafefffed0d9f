#include <gtest/gtest.h>

#include "src/model_engine/image_codec.h"
#include "src/model_engine/tests/image_fixtures.h"

namespace qel::model_engine {
namespace {

Image make(uint32_t w, uint32_t h, int channels, std::vector<uint8_t> px) {
  Image img;
  img.width = w;
  img.height = h;
  img.channels = channels;
  img.pixels = std::move(px);
  return img;
}

const ResizeFilter kFilters[] = {ResizeFilter::Triangle, ResizeFilter::Lanczos3};

TEST(ResizeImage, SameSizeIsTheIdentity) {
  // Both kernels are 1 at the centre and 0 at every other whole offset.
  const Image img = make(37, 23, 4, test::gradient(37, 23, 4));
  for (auto f : kFilters) {
    const Image out = resize_image(img, 37, 23, f);
    EXPECT_EQ(out.pixels, img.pixels);
  }
}

TEST(ResizeImage, FlatImagesStayFlatAtAnySize) {
  for (auto f : kFilters) {
    for (auto [w, h] : std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}, {7, 3}, {40, 90}, {200, 1}}) {
      const Image img = make(50, 30, 2, std::vector<uint8_t>(50 * 30 * 2, 0));
      Image flat = img;
      for (size_t i = 0; i < flat.pixels.size(); i += 2) flat.pixels[i] = 250, flat.pixels[i + 1] = 3;
      const Image out = resize_image(flat, w, h, f);
      ASSERT_EQ(out.width, w);
      ASSERT_EQ(out.height, h);
      ASSERT_EQ(out.channels, 2);
      for (size_t i = 0; i < out.pixels.size(); i += 2) {
        ASSERT_EQ(out.pixels[i], 250);
        ASSERT_EQ(out.pixels[i + 1], 3);
      }
    }
  }
}

TEST(ResizeImage, TriangleHalvingAveragesNeighbours) {
  // Halving: the triangle is widened to a radius of 2 input samples, so an inner output sample
  // weighs its four nearest inputs 1/8, 3/8, 3/8, 1/8; at the edges the weights that fall inside
  // (3/4, 3/4, 1/4) are renormalised: 80 / 7 = 11.4 and (160 + 6 * 240) / 7 = 228.6.
  const Image row = make(8, 1, 1, {0, 0, 80, 80, 160, 160, 240, 240});
  const Image out = resize_image(row, 4, 1, ResizeFilter::Triangle);
  EXPECT_EQ(out.pixels, (std::vector<uint8_t>{11, 80, 160, 229}));
}

TEST(ResizeImage, LanczosRingsButStaysInRange) {
  // A hard edge: Lanczos3 overshoots near it (clamped to 0..255) and keeps flat parts flat.
  std::vector<uint8_t> px(64);
  for (int i = 32; i < 64; ++i) px[i] = 255;
  const Image out = resize_image(make(64, 1, 1, px), 16, 1, ResizeFilter::Lanczos3);
  EXPECT_EQ(out.pixels.front(), 0);
  EXPECT_EQ(out.pixels.back(), 255);
  for (size_t i = 1; i < out.pixels.size(); ++i) EXPECT_GE(out.pixels[i] + 2, out.pixels[i - 1]) << i;
}

TEST(EncodePng, RoundTripsEveryChannelCount) {
  for (int c = 1; c <= 4; ++c) {
    const Image img = make(9, 5, c, test::gradient(9, 5, c));
    auto png = encode_png(img);
    ASSERT_TRUE(png.ok());
    auto back = decode_image(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(png->data()), png->size()));
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(back->channels, c);
    EXPECT_EQ(back->pixels, img.pixels);
  }
  EXPECT_FALSE(encode_png(make(3, 3, 3, std::vector<uint8_t>(5))).ok());
}

}  // namespace
}  // namespace qel::model_engine
