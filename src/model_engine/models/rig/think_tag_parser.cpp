/*
 * Runs a two-state scan over the reply, looking only for the tag that would end the current state.
 * Each chunk is joined to the held-back tag beginning, and flush releases what is left at the end.
 */
#include "src/model_engine/models/rig/think_tag_parser.h"

#include "src/model_engine/models/rig/tag_scan.h"

namespace qel::model_engine::models::rig::think_tag_parser {
namespace {

constexpr std::string_view kOpen = "<think>";
constexpr std::string_view kClose = "</think>";

}  // namespace

ThinkOutput ThinkTagParser::process_chunk(std::string_view chunk) {
  const std::string working = join_pending(pending_tag_, chunk);
  const std::string_view all = working;
  ThinkOutput out;
  size_t pos = 0;
  while (pos < all.size()) {
    const std::string_view rest = all.substr(pos);
    const std::string_view tag = inside_think_ ? kClose : kOpen;
    std::string& buffer = inside_think_ ? reasoning_buffer_ : text_buffer_;
    std::optional<std::string>& result = inside_think_ ? out.reasoning : out.text;
    // For "a<thi" then "nk>b", the first call returns text "a" and holds "<thi"; the second finds
    // the whole tag and keeps "b" as reasoning.
    const size_t p = rest.find(tag);
    if (p != std::string_view::npos) {
      buffer.append(rest.substr(0, p));
      move_into(buffer, result);
      inside_think_ = !inside_think_;
      pos += p + tag.size();
      continue;
    }
    // Reasoning of an open block stays buffered; visible text goes out at once.
    if (hold_partial_tag(rest, tag, buffer, pending_tag_) && !inside_think_) move_into(buffer, result);
    break;
  }
  return out;
}

ThinkOutput ThinkTagParser::flush() {
  // A tag beginning that was never completed is ordinary content, so "<thi" comes out as text.
  if (!pending_tag_.empty()) {
    (inside_think_ ? reasoning_buffer_ : text_buffer_) += pending_tag_;
    pending_tag_.clear();
  }
  return ThinkOutput{take_buffer(reasoning_buffer_), take_buffer(text_buffer_)};
}

}  // namespace qel::model_engine::models::rig::think_tag_parser
