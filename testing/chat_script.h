// Scripted chat-completions replies shared by the stand-in servers: one reply is text, reasoning
// and tool calls (or an HTTP error), written either as one OpenAI-style completion body or as the
// sequence of server-sent events of a streamed completion.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace qel::testing {

struct ScriptedToolCall {
  std::string id;         // empty: "call_" followed by the call's position
  std::string name;
  std::string arguments;  // the argument text exactly as the model would write it
};

struct ScriptedReply {
  std::string content;    // assistant text
  bool without_content = false;  // not streamed: "content" is null (a reply that carries no text)
  std::string reasoning;  // sent as "reasoning_content"
  std::vector<ScriptedToolCall> tool_calls;
  std::string finish_reason;  // empty: "tool_calls" when there are calls, else "stop"

  // An HTTP status other than 200 makes the reply an error: that status with `error_body` as body.
  int status = 200;
  nlohmann::json error_body;

  // Streaming only: when not null, the stream ends after the text and tool-call deltas with the
  // event {"error": stream_error}, without a finish chunk and without [DONE].
  nlohmann::json stream_error;

  // Streaming shape: text is cut into deltas of `chunk_size` bytes (never inside a UTF-8
  // character); each event waits `chunk_delay_ms` first. With `stall_after_events` the stream
  // sends that many events and then holds the connection open without writing, until the client
  // goes away or the server stops.
  size_t chunk_size = 4;
  int chunk_delay_ms = 0;
  std::optional<size_t> stall_after_events;

  static ScriptedReply text(std::string content);
  static ScriptedReply tool_call(std::string name, std::string arguments, std::string id = {});
  // The 400 reply a llama.cpp server gives when the prompt does not fit its context.
  static ScriptedReply context_overflow();
  static ScriptedReply error(int status, nlohmann::json body);

  // JSON form used by script files:
  //   {"content": "...", "reasoning": "...", "tool_calls": [{"id": "...", "name": "...",
  //    "arguments": "<text>" or an object}], "finish_reason": "...", "status": 400, "error": {...},
  //    "stream_error": {...}, "chunk_size": 4, "chunk_delay_ms": 0, "stall_after_events": 2}
  // or {"context_overflow": true}. "content": null sets `without_content`. Unknown members are ignored.
  static Result<ScriptedReply> from_json(const nlohmann::json& j);
};

// The non-streamed completion object ("object": "chat.completion").
nlohmann::json completion_body(const ScriptedReply& reply, const std::string& model, const std::string& id);

// The payloads of the "data: " lines of a streamed completion, in order, the last being "[DONE]".
std::vector<std::string> stream_events(const ScriptedReply& reply, const std::string& model, const std::string& id);

// One server-sent event line pair for a payload: "data: <payload>\n\n".
std::string sse_line(const std::string& payload);

// Compact JSON text; bytes that are not UTF-8 (say, from a model path) become U+FFFD.
std::string json_text(const nlohmann::json& j);

}  // namespace qel::testing
