/*
 * Builds chat messages by role and turns them into request JSON. The factories fill only the
 * fields their role uses; to_wire then picks the shape from the role and the contents, going
 * through wire_content and content_part, which embeds images as data URIs.
 */
#include "platform/agent/message.h"

namespace qel::agent {

using nlohmann::json;

std::string_view mime_type(ImageMediaType type) {
  switch (type) {
    case ImageMediaType::Jpeg: return "image/jpeg";
    case ImageMediaType::Png: return "image/png";
    case ImageMediaType::Gif: return "image/gif";
    case ImageMediaType::Webp: return "image/webp";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "application/octet-stream";
}

std::string_view detail_name(ImageDetail detail) {
  switch (detail) {
    case ImageDetail::Low: return "low";
    case ImageDetail::High: return "high";
    case ImageDetail::Auto: return "auto";
  }
  return "auto";
}

std::string data_uri(const Image& image) {
  std::string_view mime = image.media_type ? mime_type(*image.media_type) : "application/octet-stream";
  std::string uri;
  // 5 is the length of "data:" and 8 that of ";base64,", so a PNG with 4 Base64 characters
  // reserves 5 + 9 + 8 + 4 = 26 bytes and the appends need no regrowth.
  uri.reserve(5 + mime.size() + 8 + image.base64.size());
  uri.append("data:").append(mime).append(";base64,").append(image.base64);
  return uri;
}

Message Message::system(std::string text) {
  Message m;
  m.role = Role::System;
  m.content.emplace_back(Text{std::move(text)});
  return m;
}

Message Message::user(std::string text) {
  Message m;
  m.role = Role::User;
  m.content.emplace_back(Text{std::move(text)});
  return m;
}

Message Message::user(std::vector<Content> content) {
  Message m;
  m.role = Role::User;
  m.content = std::move(content);
  return m;
}

// With no calls, even an empty text is kept as one content.
Message Message::assistant(std::string text) { return assistant(std::move(text), {}); }

Message Message::assistant(std::string text, std::vector<ToolCall> calls) {
  Message m;
  m.role = Role::Assistant;
  // An empty text is dropped only when there are calls; without them it stays, so the turn still
  // has a content.
  if (!text.empty() || calls.empty()) m.content.emplace_back(Text{std::move(text)});
  m.tool_calls = std::move(calls);
  return m;
}

Message Message::tool_result(std::string call_id, std::string text) {
  Message m;
  m.role = Role::Tool;
  m.tool_call_id = std::move(call_id);
  m.content.emplace_back(Text{std::move(text)});
  return m;
}

std::string Message::text() const {
  std::string out;
  for (const auto& c : content) {
    if (const auto* t = std::get_if<Text>(&c)) out += t->text;
  }
  return out;
}

namespace {

std::string_view role_name(Role role) {
  switch (role) {
    case Role::System: return "system";
    case Role::User: return "user";
    case Role::Assistant: return "assistant";
    case Role::Tool: return "tool";
  }
  return "user";
}

json content_part(const Content& c) {
  if (const auto* t = std::get_if<Text>(&c)) return json{{"type", "text"}, {"text", t->text}};
  // Content has just two alternatives, so what is not Text must be Image and the get cannot throw.
  const auto& img = std::get<Image>(c);
  return json{{"type", "image_url"}, {"image_url", {{"url", data_uri(img)}, {"detail", detail_name(img.detail)}}}};
}

json wire_content(const std::vector<Content>& content) {
  // One text becomes a plain string; a lone image, or two texts, falls through to the array of
  // parts.
  if (content.size() == 1) {
    if (const auto* t = std::get_if<Text>(&content.front())) return t->text;
  }
  json parts = json::array();
  for (const auto& c : content) parts.push_back(content_part(c));
  return parts;
}

}  // namespace

json to_wire(const Message& message) {
  json out = {{"role", role_name(message.role)}};
  if (message.role == Role::Assistant && !message.tool_calls.empty()) {
    // The content may be left out when the turn only asked for tools.
    if (!message.text().empty() || message.content.size() > 1) out["content"] = wire_content(message.content);
    json calls = json::array();
    for (const auto& call : message.tool_calls) {
      // The id is written even when empty, and the arguments go out as a string holding JSON text,
      // not as a nested object.
      calls.push_back({{"id", call.id},
                       {"type", "function"},
                       {"function", {{"name", call.name}, {"arguments", call.arguments}}}});
    }
    out["tool_calls"] = std::move(calls);
    return out;
  }
  // Without this case an empty message would be sent as an empty array; it gets an empty string
  // instead.
  out["content"] = message.content.empty() ? json("") : wire_content(message.content);
  if (message.role == Role::Tool) out["tool_call_id"] = message.tool_call_id;
  return out;
}

}  // namespace qel::agent
