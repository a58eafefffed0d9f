/*
 * Turns one scripted reply into what a chat-completions server would send, either as a single body
 * or as a list of event payloads. The factories and `from_json` fill a ScriptedReply;
 * `completion_body` and `stream_events` then render it, sharing the rules for call ids and finish
 * reasons so both forms agree. Neither renderer looks at `status` or `error_body`, so a caller
 * must handle an error reply before rendering. Delays and stalls are likewise left to the caller
 * that sends the events.
 */
#include "testing/chat_script.h"

namespace qel::testing {

using json = nlohmann::json;

namespace {

// Cuts text into pieces of at most `size` bytes without splitting a UTF-8 character (a piece
// grows past `size` only when one character alone is longer).
std::vector<std::string> pieces(const std::string& text, size_t size) {
  std::vector<std::string> out;
  // Size 0 means one piece with the whole text. Empty text gives no pieces at all, and so no delta
  // events.
  if (size == 0) size = text.size();
  size_t i = 0;
  while (i < text.size()) {
    // The cut moves forward past UTF-8 continuation bytes (10xxxxxx). With size 2, "aé" (61 C3 A9)
    // would be cut before A9, so the end moves from 2 to 3 and the piece has three bytes.
    size_t end = std::min(text.size(), i + size);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

// Positions count from 0: a second call without an id becomes "call_1", in the body and in the
// stream alike.
std::string call_id(const ScriptedReply& reply, size_t index) {
  const std::string& id = reply.tool_calls[index].id;
  return id.empty() ? "call_" + std::to_string(index) : id;
}

std::string finish_reason(const ScriptedReply& reply) {
  if (!reply.finish_reason.empty()) return reply.finish_reason;
  return reply.tool_calls.empty() ? "stop" : "tool_calls";
}

// `finish` stays null in every chunk but the closing one. The constant `created` keeps the output
// the same from run to run.
json chunk(const std::string& model, const std::string& id, json delta, json finish = nullptr) {
  return json{{"id", id},
              {"object", "chat.completion.chunk"},
              {"created", 1700000000},
              {"model", model},
              {"choices", json::array({json{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}};
}

}  // namespace

ScriptedReply ScriptedReply::text(std::string content) {
  ScriptedReply r;
  r.content = std::move(content);
  return r;
}

ScriptedReply ScriptedReply::tool_call(std::string name, std::string arguments, std::string id) {
  ScriptedReply r;
  r.tool_calls.push_back({std::move(id), std::move(name), std::move(arguments)});
  return r;
}

ScriptedReply ScriptedReply::context_overflow() {
  return error(400, json{{"error",
                          {{"code", 400},
                           {"message",
                            "the request exceeds the available context size, try increasing it"},
                           {"type", "exceed_context_size_error"}}}});
}

ScriptedReply ScriptedReply::error(int status, json body) {
  ScriptedReply r;
  r.status = status;
  r.error_body = std::move(body);
  return r;
}

// A member of the wrong type makes the JSON library throw, which is turned into an error result
// below.
Result<ScriptedReply> ScriptedReply::from_json(const json& j) {
  if (!j.is_object()) return Err("a scripted reply must be a JSON object");
  try {
    // This wins over all other members, which are then not read.
    if (j.value("context_overflow", false)) return context_overflow();
    ScriptedReply r;
    // Null has to be caught first: `value` would throw on it, since its default only covers a
    // missing member. A missing "content" is empty text instead.
    if (j.contains("content") && j["content"].is_null()) {
      r.without_content = true;
    } else {
      r.content = j.value("content", "");
    }
    r.reasoning = j.value("reasoning", "");
    r.finish_reason = j.value("finish_reason", "");
    r.status = j.value("status", 200);
    if (j.contains("error")) r.error_body = j["error"];
    if (j.contains("stream_error")) r.stream_error = j["stream_error"];
    // The default's type decides what `value` returns, hence size_t rather than a plain 4.
    r.chunk_size = j.value("chunk_size", size_t{4});
    r.chunk_delay_ms = j.value("chunk_delay_ms", 0);
    if (j.contains("stall_after_events")) r.stall_after_events = j["stall_after_events"].get<size_t>();
    for (const auto& c : j.value("tool_calls", json::array())) {
      const json& args = c.contains("arguments") ? c["arguments"] : json::object();
      // A string is kept verbatim, even if it is not valid JSON, so broken arguments can be
      // scripted. Anything else is written as compact JSON, and missing arguments become "{}".
      r.tool_calls.push_back({c.value("id", ""), c.value("name", ""), args.is_string() ? args.get<std::string>() : args.dump()});
    }
    return r;
  } catch (const json::exception& e) {
    return Err(std::string("bad scripted reply: ") + e.what());
  }
}

json completion_body(const ScriptedReply& reply, const std::string& model, const std::string& id) {
  // Empty content becomes null only beside tool calls; without calls it stays "" unless
  // `without_content` is set.
  const bool no_text = reply.without_content || (reply.content.empty() && !reply.tool_calls.empty());
  json message = {{"role", "assistant"}, {"content", no_text ? json(nullptr) : json(reply.content)}};
  if (!reply.reasoning.empty()) message["reasoning_content"] = reply.reasoning;
  if (!reply.tool_calls.empty()) {
    json calls = json::array();
    for (size_t i = 0; i < reply.tool_calls.size(); ++i) {
      calls.push_back({{"id", call_id(reply, i)},
                       {"type", "function"},
                       {"function", {{"name", reply.tool_calls[i].name}, {"arguments", reply.tool_calls[i].arguments}}}});
    }
    message["tool_calls"] = std::move(calls);
  }
  // A quarter of the text and reasoning bytes, rounded up: 5 bytes give (5 + 3) / 4 = 2 tokens,
  // total 3. Tool calls are not counted.
  size_t completion_tokens = (reply.content.size() + reply.reasoning.size() + 3) / 4;
  return json{{"id", id},
              {"object", "chat.completion"},
              {"created", 1700000000},
              {"model", model},
              {"choices", json::array({json{{"index", 0}, {"message", std::move(message)}, {"finish_reason", finish_reason(reply)}}})},
              {"usage", {{"prompt_tokens", 1}, {"completion_tokens", completion_tokens}, {"total_tokens", completion_tokens + 1}}}};
}

// Order is role, reasoning, content, tool calls, finish. "Hello" with chunk size 4 gives five
// payloads: the role, "Hell", "o", the finish chunk and [DONE].
std::vector<std::string> stream_events(const ScriptedReply& reply, const std::string& model, const std::string& id) {
  std::vector<std::string> out;
  out.push_back(json_text(chunk(model, id, json{{"role", "assistant"}, {"content", nullptr}})));
  for (const auto& p : pieces(reply.reasoning, reply.chunk_size))
    out.push_back(json_text(chunk(model, id, json{{"reasoning_content", p}})));
  for (const auto& p : pieces(reply.content, reply.chunk_size))
    out.push_back(json_text(chunk(model, id, json{{"content", p}})));
  for (size_t i = 0; i < reply.tool_calls.size(); ++i) {
    const auto& call = reply.tool_calls[i];
    // Only the first delta of a call carries its id and name; the argument pieces that follow are
    // tied to it by `index`.
    json head = {{"index", i}, {"id", call_id(reply, i)}, {"type", "function"}, {"function", {{"name", call.name}, {"arguments", ""}}}};
    out.push_back(json_text(chunk(model, id, json{{"tool_calls", json::array({head})}})));
    for (const auto& p : pieces(call.arguments, reply.chunk_size)) {
      json part = {{"index", i}, {"function", {{"arguments", p}}}};
      out.push_back(json_text(chunk(model, id, json{{"tool_calls", json::array({part})}})));
    }
  }
  if (!reply.stream_error.is_null()) {
    out.push_back(json_text(json{{"error", reply.stream_error}}));
    return out;
  }
  out.push_back(json_text(chunk(model, id, json::object(), finish_reason(reply))));
  out.emplace_back("[DONE]");
  return out;
}

// The blank line ends the event, so the payload must not contain a raw line break; `json_text`
// escapes those inside strings.
std::string sse_line(const std::string& payload) { return "data: " + payload + "\n\n"; }

// The library's default handler would throw on invalid UTF-8 instead of replacing it.
std::string json_text(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace qel::testing
