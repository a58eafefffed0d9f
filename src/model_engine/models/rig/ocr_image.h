// Images for text recognition: an image larger than 1024 pixels on a side is shrunk (triangle
// filter) and sent as PNG; smaller images pass as they came.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "src/model_engine/caused_error.h"

namespace qel::model_engine::models::rig {

inline constexpr uint32_t OCR_MAX_IMAGE_SIDE = 1024;

struct OcrImageInput {
  std::optional<uint32_t> page_number;  // used only in error messages
  std::string base64_data;              // standard alphabet, padded
  std::string media_type;               // e.g. image/png
  bool operator==(const OcrImageInput&) const = default;
};

// Errors: "Failed to decode OCR image" (Base64), "Failed to decode OCR image bytes" (image
// decoding, 512 MiB allocation limit), "Failed to encode resized OCR image" (PNG), each caused by
// the library's error.
CausedResult<OcrImageInput> prepare_ocr_image(OcrImageInput image);

// Wraps a preparation error into "Failed to prepare OCR image for page {}" (or "Failed to prepare
// OCR image" without a page number), the preparation error kept as its cause.
CausedResult<OcrImageInput> map_ocr_image_error(CausedResult<OcrImageInput> result, std::optional<uint32_t> page_number);

}  // namespace qel::model_engine::models::rig
