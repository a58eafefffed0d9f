// Any bytes, under a PNG and a JPEG content type: preparation either refuses them or gives samples
// and a mask that fit the reported size, and painting the picture never fails the page.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "document-page-renderer/markdown_converters/wordlet-pdf/src/image.h"
#include "document-page-renderer/markdown_converters/wordlet-pdf/src/raster.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wordlet_pdf;
  const std::span<const uint8_t> bytes(data, size);
  for (const char* type : {"image/png", "image/jpeg"}) {
    auto img = image::prepare_image(bytes, type);
    if (!img) continue;
    const uint64_t pixels = uint64_t(img->width) * img->height;
    if (img->is_jpeg) {
      check(img->samples.size() == size);
      // Decoding a huge frame of garbage takes long; small ones are enough to exercise it.
      if (pixels > (1u << 16)) continue;
      auto decoded = image::decode_jpeg(img->samples);
      if (!decoded) continue;
      img = std::move(decoded);
    }
    const uint64_t channels = img->color_space == image::kDeviceGray ? 1 : 3;
    check(img->width > 0 && img->height > 0);
    check(img->samples.size() == uint64_t(img->width) * img->height * channels);
    if (img->soft_mask) check(img->soft_mask->size() == uint64_t(img->width) * img->height);

    wordlet_layout::output::Page page;
    page.width = page.height = 40;
    wordlet_layout::output::Image item;
    item.data.assign(bytes.begin(), bytes.end());
    item.content_type = type;
    item.x = item.y = 5;
    item.width = item.height = 30;
    page.items.push_back(std::move(item));
    if (pixels <= (1u << 16)) check(raster::paint_page(page, {}, 72).has_value());
  }
  return 0;
}
