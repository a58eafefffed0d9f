// Reading one streamed reply: the data of each server-sent event goes in, the stream items it
// yields come out, and the reply's text and tool calls (gathered from the deltas by index) are
// kept for the tool loop.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/agent/stream.h"

namespace qel::agent::detail {

class ReplyReader {
 public:
  // One event's data; answers the items it yields, in order (an error event or unreadable data
  // gives a StreamError and marks the reply failed; "[DONE]" marks it done). The items are the
  // reader's until the next read, which takes their room for its own.
  std::vector<StreamItem>& read(const std::string& data);

  bool done() const { return done_; }
  bool failed() const { return failed_; }
  std::string& text() { return text_; }
  nlohmann::json& usage() { return usage_; }
  // The calls in index order, with their argument text (see argument_text).
  std::vector<ToolCall> calls() const;
  // The calls' argument texts exactly as the model sent them, in the order of calls(): what the
  // tools read, so that each tool's own rules judge them (a field given twice, blank text).
  std::vector<std::string> model_arguments() const;

 private:
  struct PartialCall {
    std::string id;
    std::string name;
    std::string arguments;
  };
  std::vector<StreamItem> items_;
  std::string text_;
  std::map<long, PartialCall> calls_;
  nlohmann::json usage_;
  bool failed_ = false;
  bool done_ = false;
};

// The argument text handed to the hook and written back into the conversation: the model's
// arguments as compact JSON text when they are JSON, the text as sent otherwise, "{}" when the
// model sent nothing. The tool itself reads the model's own text (model_arguments).
std::string argument_text(const std::string& raw);

// Arrays and objects nested deeper than this in a server's reply are not read as JSON: copies and
// text forms of JSON values recurse once per level.
inline constexpr int kMaxReplyNesting = 128;

// JSON text from a model server: the value, or a discarded value when the text is not JSON or
// nests deeper than kMaxReplyNesting.
nlohmann::json parse_reply_json(std::string_view text);

}  // namespace qel::agent::detail
