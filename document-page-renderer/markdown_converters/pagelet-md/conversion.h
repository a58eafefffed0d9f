// The result that both Markdown converters hand to document ingestion: the Markdown text, the
// notices about what the conversion left out or changed, and the document's image assets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pagelet_md {

struct ConversionWarning {
  std::string code;  // "toc_skipped", "heuristics_applied", "images_not_emitted", "page_without_text"
  std::string message;
  uint8_t severity = 0;  // 0 or 1
  bool operator==(const ConversionWarning&) const = default;
};

struct ImageAsset {
  std::string relationship_id;  // the relationship through which the document refers to the image
  std::string name;             // the file name, used as the image source in the Markdown
  std::string content_type;     // MIME type
  std::string data;             // the image file's bytes
  bool operator==(const ImageAsset&) const = default;
};

struct MarkdownConversion {
  std::string markdown;
  std::vector<ConversionWarning> warnings;  // in the order raised
  std::vector<ImageAsset> images;           // filled by the DOCX converter only
};

}  // namespace pagelet_md
