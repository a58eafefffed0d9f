// Streaming chat completion with the tool loop.
//
//   agent::StreamRequest req{.prompt = agent::Message::user("Hi"), .history = history,
//                            .hook = hook, .max_depth = 5};
//   agent::ResponseStream s = agent::stream_chat(agent, std::move(req));
//   while (auto item = s.items.recv()) { ... }   // "closed" ends the stream
//
// Obtaining the stream never fails: request errors arrive as StreamError items. Each round
// sends the conversation, yields the reply's text and reasoning as they arrive, then its tool
// calls; when there were calls, runs them (with the hook around each), appends the assistant
// turn and the results to the conversation and asks again; a round without calls ends with a
// FinalResponse. A reply that still asks for tools after `max_depth` rounds ends the stream
// with the error "reached the tool-call depth limit (<n> rounds)".
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/agent/agent.h"
#include "platform/agent/hook.h"
#include "platform/agent/message.h"
#include "platform/runtime/runtime.h"

namespace qel::agent {

struct TextChunk {
  std::string text;
};
// Reasoning the server delivers apart from the text ("reasoning_content").
struct ReasoningItem {
  std::vector<std::string> reasoning;
};
// A tool call of the reply, gathered from its deltas; yielded before it runs.
struct ToolCallItem {
  ToolCall call;
};
// The end of a round without tool calls: the round's whole text, and the "usage" object the
// server sent (null when none).
struct FinalResponse {
  std::string text;
  nlohmann::json usage{};
};
// A failed request: `message` is the display text. For a response outside 2xx it is
// "HTTP <status>: <body>" and `http_status`/`body` hold the parts.
struct StreamError {
  std::string message;
  long http_status = 0;
  std::string body{};
};

using StreamItem = std::variant<TextChunk, ReasoningItem, ToolCallItem, FinalResponse, StreamError>;

struct StreamRequest {
  Message prompt{};
  std::vector<Message> history{};
  std::shared_ptr<PromptHook> hook{};  // none: every call runs
  size_t max_depth = 0;              // tool-call rounds allowed
  // Cancelling it stops the transfer and the tool loop; the stream then just ends.
  std::optional<rt::CancellationToken> cancel{};
  size_t capacity = 8;               // items buffered ahead of the reader
  rt::Runtime* runtime = nullptr;    // where the request runs; the default runtime when null
  // How often a quiet transfer checks whether the reader dropped the receiver.
  std::chrono::milliseconds poll_interval{50};
  // When set, the request's items go to it instead of the channel, one at a time on the thread
  // that runs the request (the channel then only ends with the request, after this is destroyed);
  // false from it ends the request as a reader gone would.
  std::function<bool(StreamItem&&)> on_item{};
};

struct ResponseStream {
  rt::Receiver<StreamItem> items;  // ends ("closed") when the request is over
  rt::CancellationToken cancel;    // cancel() stops the request
};

ResponseStream stream_chat(std::shared_ptr<const Agent> agent, StreamRequest request);

// "reached the tool-call depth limit (<n> rounds)".
std::string depth_limit_text(size_t max_depth);

}  // namespace qel::agent
