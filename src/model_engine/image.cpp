/*
 * Turns a base64 image into one for the model: it is decoded to learn its size, then either passed
 * on unchanged or, when too large or WebP, re-encoded as PNG.
 */
#include "src/model_engine/image.h"

#include <span>

#include "common/encoding.h"
#include "common/log.h"
#include "src/model_engine/image_codec.h"

namespace qel::model_engine {
namespace {
constexpr const char* kTarget = "ponterra_lib::model_engine";
}

// The match is exact and case-sensitive: "image/PNG" gives nullopt.
std::optional<ImageMediaType> image_format_from_mime(std::string_view mime) {
  if (mime == "image/jpeg" || mime == "image/jpg") return ImageMediaType::Jpeg;
  if (mime == "image/png") return ImageMediaType::Png;
  if (mime == "image/gif") return ImageMediaType::Gif;
  if (mime == "image/webp") return ImageMediaType::WebP;
  return std::nullopt;
}

Result<ModelImage> prepare_image_for_model(std::string_view base64_data, std::string_view mime_type) {
  QEL_TRY(auto bytes, encoding::base64_decode(base64_data));
  QEL_TRY(Image image, decode_image(std::span<const uint8_t>(bytes.data(), bytes.size())));
  bytes = {};
  const bool too_large = image.width > kModelImageMaxSide || image.height > kModelImageMaxSide;
  // Judged by the declared type alone, not by the decoded bytes.
  const bool is_webp = mime_type == "image/webp";
  // The caller's base64 text is returned as it came; an unlisted type such as "image/bmp" leaves
  // the format empty.
  if (!too_large && !is_webp) return ModelImage{std::string(base64_data), image_format_from_mime(mime_type)};

  if (too_large) {
    QEL_DEBUG(kTarget, "Resizing image from {}x{} to fit within {}x{}", image.width, image.height, kModelImageMaxSide,
              kModelImageMaxSide);
    const auto [w, h] = fit_within(image.width, image.height, kModelImageMaxSide);
    image = resize_image(image, w, h, ResizeFilter::Lanczos3);
  }
  // A WebP image within the limit skips the resize and keeps its dimensions here.
  QEL_TRY(std::string png, encode_png(image));
  if (is_webp) QEL_DEBUG(kTarget, "Converted WebP image to PNG format");
  return ModelImage{encoding::base64_encode(png), ImageMediaType::Png};
}

}  // namespace qel::model_engine
