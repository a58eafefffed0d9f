/*
 * Exercises the preparation of an OCR image, from base64 text through size check and shrinking to
 * PNG, and the wrapper that adds page context to its errors. Images no larger than 1024 on either
 * side must come back untouched, while larger ones are scaled and re-encoded. Failures carry a
 * message for the step that failed, with the underlying cause kept behind it.
 */
#include "src/model_engine/models/rig/ocr_image.h"

#include <gtest/gtest.h>

#include "src/model_engine/tests/image_fixtures.h"

namespace qel::model_engine::models::rig {
namespace {

using namespace test;

TEST(PrepareOcrImage, ImagesWithinTheBoundPassAsTheyCame) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {png_file(1024, 768), "image/png"}, {jpeg_file(1024, 1024), "image/jpeg"},
      {webp_file(800, 600), "image/webp"}, {gif_file(), "image/gif"},
      // The MIME type is not consulted.
      {png_file(10, 10), "application/octet-stream"}};
  for (const auto& [file, mime] : cases) {
    const OcrImageInput in{7, b64(file), mime};
    auto r = prepare_ocr_image(in);
    ASSERT_TRUE(r.ok()) << mime << ": " << r.error().chain();
    // Whole-struct equality shows that page number, base64 text and MIME type are all unchanged,
    // so nothing was re-encoded. The 1024 by 1024 JPEG shows the bound is inclusive.
    EXPECT_EQ(*r, in) << mime;
  }
}

TEST(PrepareOcrImage, LargerImagesShrinkToPng) {
  struct Case {
    std::string file;
    int w, h;
  };
  // The longer side becomes 1024 and the other keeps the ratio: 3000x4000 scales by 1024/4000 =
  // 0.256, giving 768x1024. For 1025x100 the height works out at about 99.9 and comes out as 100.
  const std::vector<Case> cases = {{png_file(1025, 100), 1024, 100},
                                   {jpeg_file(3000, 4000), 768, 1024},
                                   {webp_file(2048, 1000), 1024, 500}};
  for (const auto& c : cases) {
    // Every file is labelled JPEG here, whatever its real format, and the result must still be
    // labelled PNG.
    auto r = prepare_ocr_image({std::nullopt, b64(c.file), "image/jpeg"});
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(r->page_number, std::nullopt);
    EXPECT_EQ(r->media_type, "image/png");
    EXPECT_TRUE(is_png_b64(r->base64_data));
    const Size s = size_of_b64(r->base64_data);
    EXPECT_EQ(s.w, c.w);
    EXPECT_EQ(s.h, c.h);
  }
  // The page number has to survive the re-encoding path as well, not only the pass-through.
  auto paged = prepare_ocr_image({12, b64(png_file(1100, 50)), "image/png"});
  ASSERT_TRUE(paged.ok());
  EXPECT_EQ(paged->page_number, 12u);
}

TEST(PrepareOcrImage, FailuresNameTheStepAndKeepTheCause) {
  struct Case {
    std::string data;
    std::string message;
    std::string cause_prefix;
  };
  // Text that is valid base64 but no image fails at the second step, hence the different message.
  // The two bombs must be refused by the memory limit rather than decoded.
  const std::vector<Case> cases = {
      {"not base64!", "Failed to decode OCR image", "Invalid symbol"},
      {b64("plain text"), "Failed to decode OCR image bytes", "The image format could not be determined"},
      {b64(png_bomb(15000, 15000)), "Failed to decode OCR image bytes", "Memory limit exceeded"},
      {b64(webp_bomb()), "Failed to decode OCR image bytes", "Memory limit exceeded"},
  };
  for (const auto& c : cases) {
    auto r = prepare_ocr_image({1, c.data, "image/png"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
    ASSERT_EQ(r.error().causes.size(), 1u);
    // `rfind` with position 0 is a starts-with test, so the decoder may append details after the
    // prefix.
    EXPECT_EQ(r.error().causes[0].rfind(c.cause_prefix, 0), 0u) << r.error().causes[0];
  }
}

TEST(MapOcrImageError, WrapsWithThePageNumber) {
  const OcrImageInput ok_input{3, "AAAA", "image/png"};
  auto passed = map_ocr_image_error(ok_input, 3);
  ASSERT_TRUE(passed.ok());
  EXPECT_EQ(*passed, ok_input);

  // Wrapping puts the new message in front and moves the old one to the head of the causes, so the
  // chain reads from the outermost step to the innermost.
  CausedError inner("Failed to decode OCR image", Error("Invalid padding"));
  auto with_page = map_ocr_image_error(Err(inner), 3);
  ASSERT_FALSE(with_page.ok());
  EXPECT_EQ(with_page.error().message, "Failed to prepare OCR image for page 3");
  EXPECT_EQ(with_page.error().chain(), "Failed to prepare OCR image for page 3: Failed to decode OCR image: Invalid padding");

  auto without_page = map_ocr_image_error(Err(inner), std::nullopt);
  EXPECT_EQ(without_page.error().message, "Failed to prepare OCR image");
  EXPECT_EQ(without_page.error().causes, (std::vector<std::string>{"Failed to decode OCR image", "Invalid padding"}));
}

}  // namespace
}  // namespace qel::model_engine::models::rig
