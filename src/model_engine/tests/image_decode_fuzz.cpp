// The image decoders on arbitrary bytes, under a small allocation limit so that a mutated header
// cannot make one iteration decode hundreds of megabytes. A decoded image must be consistent, and
// must survive shrinking and PNG encoding.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "src/model_engine/image_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel::model_engine;
  constexpr uint64_t kLimit = 4 << 20;
  auto image = decode_image(std::span<const uint8_t>(data, size), kLimit);
  if (!image.ok()) return 0;
  const Image& img = *image;
  if (img.width == 0 || img.height == 0 || img.channels < 1 || img.channels > 4 ||
      img.pixels.size() != static_cast<size_t>(img.width) * img.height * img.channels ||
      img.pixels.size() > kLimit) {
    std::abort();
  }
  const auto [w, h] = fit_within(img.width, img.height, 16);
  const Image small = resize_image(img, w, h, ResizeFilter::Lanczos3);
  if (!encode_png(small).ok()) std::abort();
  return 0;
}
