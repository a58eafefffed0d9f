#include "src/model_engine/models/rig/ocr_image.h"

#include <fmt/format.h>

#include <span>

#include "common/encoding.h"
#include "src/model_engine/image_codec.h"

namespace qel::model_engine::models::rig {

CausedResult<OcrImageInput> prepare_ocr_image(OcrImageInput image) {
  auto bytes = encoding::base64_decode(image.base64_data);
  if (!bytes.ok()) return Err(CausedError("Failed to decode OCR image", bytes.error()));
  auto decoded = decode_image(std::span<const uint8_t>(bytes->data(), bytes->size()));
  if (!decoded.ok()) return Err(CausedError("Failed to decode OCR image bytes", decoded.error()));
  const Image& img = *decoded;
  if (img.width <= OCR_MAX_IMAGE_SIDE && img.height <= OCR_MAX_IMAGE_SIDE) return image;

  const auto [w, h] = fit_within(img.width, img.height, OCR_MAX_IMAGE_SIDE);
  auto png = encode_png(resize_image(img, w, h, ResizeFilter::Triangle));
  if (!png.ok()) return Err(CausedError("Failed to encode resized OCR image", png.error()));
  return OcrImageInput{image.page_number, encoding::base64_encode(*png), "image/png"};
}

CausedResult<OcrImageInput> map_ocr_image_error(CausedResult<OcrImageInput> result, std::optional<uint32_t> page_number) {
  if (result.ok()) return result;
  std::string message =
      page_number ? fmt::format("Failed to prepare OCR image for page {}", *page_number) : "Failed to prepare OCR image";
  return Err(CausedError(std::move(message), result.error()));
}

}  // namespace qel::model_engine::models::rig
