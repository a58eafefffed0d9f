// Takes tool calls written inside the visible reply text between "<|begin_of_box|>" and
// "<|end_of_box|>" out of the stream, chunk by chunk. A box that does not read as a tool call goes
// back into the text with its tokens; text outside boxes passes unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace qel::model_engine::models::rig::box_token_parser {

// A tool call read from a box; it is shown with the status "calling" and no result. `arguments`
// is a JSON object (keys in byte order, a repeated key keeps its last value).
struct BoxToolCall {
  std::string name;
  json::Value arguments = json::Value::object();
  bool operator==(const BoxToolCall&) const = default;
};

// The tool calls closed by one chunk, in order, and the text it hands out (absent or non-empty).
struct BoxOutput {
  std::vector<BoxToolCall> tool_calls;
  std::optional<std::string> text;
  bool operator==(const BoxOutput&) const = default;
};

class BoxTokenParser {
 public:
  BoxOutput process_chunk(std::string_view chunk);
  // Once, after the last chunk: the held text, with an unclosed box as "<|begin_of_box|>" and its
  // content (never read as a tool call).
  std::optional<std::string> flush();

 private:
  std::string box_buffer_;
  std::string text_buffer_;
  std::string pending_tag_;
  bool inside_box_ = false;
};

// Box content as a tool call: "name<tool_call><arg_key>k</arg_key><arg_value>v</arg_value>..."
// or one line for the name then key and value lines in pairs. None when it does not read.
std::optional<BoxToolCall> parse_box_content(std::string_view content);

// One argument value (already trimmed): a 64-bit integer, a floating-point number (infinite or
// NaN as null), true/false/null in any case, else the text as a string.
json::Value parse_argument_value(std::string_view text);

}  // namespace qel::model_engine::models::rig::box_token_parser
