// Splits streamed reply text into reasoning (between "<think>" and "</think>") and visible text,
// chunk by chunk; a tag cut by a chunk boundary is held back until the next chunk decides it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qel::model_engine::models::rig::think_tag_parser {

// Each member is absent or a non-empty text.
struct ThinkOutput {
  std::optional<std::string> reasoning;
  std::optional<std::string> text;
  bool operator==(const ThinkOutput&) const = default;
};

class ThinkTagParser {
 public:
  // A think block's reasoning leaves only as one piece when its closing tag is seen, or at flush.
  ThinkOutput process_chunk(std::string_view chunk);
  // Once, after the last chunk: whatever is still held (an unclosed block as reasoning, an
  // unfinished tag as text or reasoning of the side it was met on).
  ThinkOutput flush();

 private:
  std::string reasoning_buffer_;
  std::string text_buffer_;
  std::string pending_tag_;
  bool inside_think_ = false;
};

}  // namespace qel::model_engine::models::rig::think_tag_parser
