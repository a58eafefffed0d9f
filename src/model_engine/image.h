// Images attached to chat messages, made ready for the inference server: images over 1024 pixels
// on a side are scaled down (Lanczos3), WebP images become PNG, and the media type is derived from
// the MIME type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qel::model_engine {

enum class ImageMediaType { Jpeg, Png, Gif, WebP };
enum class ImageDetail { Low, High, Auto };

// Width and height bound of an image sent to the model.
inline constexpr uint32_t kModelImageMaxSide = 1024;

// The image part of a model request: Base64 data (standard alphabet, padded).
struct ModelImage {
  std::string data;
  std::optional<ImageMediaType> media_type;
  ImageDetail detail = ImageDetail::Auto;
  bool operator==(const ModelImage&) const = default;
};

// Exact, case-sensitive: image/jpeg, image/jpg, image/png, image/gif, image/webp.
std::optional<ImageMediaType> image_format_from_mime(std::string_view mime);

// Decodes (format from the bytes, 512 MiB allocation limit) to learn the size; small non-WebP
// images pass with their Base64 text unchanged, others are re-encoded as PNG. Errors carry the
// Base64 decoder's, the image decoder's or the PNG encoder's text.
Result<ModelImage> prepare_image_for_model(std::string_view base64_data, std::string_view mime_type);

}  // namespace qel::model_engine
