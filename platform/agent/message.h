// Chat history messages of a chat-completions request, and their wire form.
//
//   std::vector<agent::Message> history = {
//       agent::Message::user({agent::Text{"What is this?"}, agent::Image{png_base64, agent::ImageMediaType::Png}}),
//       agent::Message::assistant("A cat."),
//   };
//
// A user message holds text and image contents; system and assistant messages hold text (an
// assistant message may also carry the tool calls the model asked for); a tool message holds
// the result text of one tool call.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qel::agent {

enum class Role { System, User, Assistant, Tool };

enum class ImageMediaType { Jpeg, Png, Gif, Webp };
enum class ImageDetail { Low, High, Auto };

// "image/jpeg", "image/png", "image/gif", "image/webp".
std::string_view mime_type(ImageMediaType type);
// "low", "high", "auto".
std::string_view detail_name(ImageDetail detail);

struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};

// An image given inline as Base64 text (standard alphabet).
struct Image {
  std::string base64;
  std::optional<ImageMediaType> media_type;  // none: sent as application/octet-stream
  ImageDetail detail = ImageDetail::Auto;
  bool operator==(const Image&) const = default;
};

// "data:<mime type>;base64,<data>".
std::string data_uri(const Image& image);

using Content = std::variant<Text, Image>;

// One tool call the model asked for: the call id (may be empty when the server sent none), the
// tool name and the argument text.
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;
  bool operator==(const ToolCall&) const = default;
};

struct Message {
  Role role = Role::User;
  std::vector<Content> content;
  std::vector<ToolCall> tool_calls;  // assistant messages only
  std::string tool_call_id;          // tool messages only

  static Message system(std::string text);
  static Message user(std::string text);
  static Message user(std::vector<Content> content);
  static Message assistant(std::string text);
  // An assistant turn that asked for tools; `text` may be empty.
  static Message assistant(std::string text, std::vector<ToolCall> calls);
  static Message tool_result(std::string call_id, std::string text);

  // The text contents joined without separator (images left out).
  std::string text() const;

  bool operator==(const Message&) const = default;
};

// The chat-completions form of a message: {"role": ..., "content": ...}. A single text content
// is sent as a string, anything else as an array of {"type": "text"} and
// {"type": "image_url", "image_url": {"url": <data URI>, "detail": ...}} parts.
nlohmann::json to_wire(const Message& message);

}  // namespace qel::agent
