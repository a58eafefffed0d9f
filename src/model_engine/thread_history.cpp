/*
 * Turns a stored chat thread into the message list for a model, and separately counts a thread's
 * tokens. The conversion goes over the messages twice: first to count images, then to build the
 * output, where images beyond a limit give way to short text notes, earliest first. Neighbouring
 * messages of one role are merged.
 */
#include "src/model_engine/thread_history.h"

#include <fmt/format.h>

#include "common/log.h"
#include "src/model_engine/image.h"
#include "src/model_engine/qel_llm.h"

namespace qel::model_engine {

using db::chat::ImagePart;
using db::chat::Message;
using db::chat::ReasoningPart;
using db::chat::TextPart;
using db::chat::ThreadData;
using db::chat::ToolCallPart;

namespace {

constexpr const char* kTarget = "ponterra_lib::db::chat";

std::optional<agent::ImageMediaType> to_agent_media(std::optional<ImageMediaType> t) {
  if (!t) return std::nullopt;
  switch (*t) {
    case ImageMediaType::Jpeg: return agent::ImageMediaType::Jpeg;
    case ImageMediaType::Png: return agent::ImageMediaType::Png;
    case ImageMediaType::Gif: return agent::ImageMediaType::Gif;
    case ImageMediaType::WebP: return agent::ImageMediaType::Webp;
  }
  return std::nullopt;
}

agent::Image image_content(const ImagePart& image) {
  auto prepared = prepare_image_for_model(image.base64_data, image.media_type);
  // A failed preparation costs only a warning: the original data is used with the type read from
  // its declared MIME, and the thread still converts.
  if (!prepared) {
    QEL_WARN(kTarget, "Failed to process image, using original: {}", prepared.error().message);
    return agent::Image{image.base64_data, to_agent_media(image_format_from_mime(image.media_type)),
                        agent::ImageDetail::Auto};
  }
  return agent::Image{std::move(prepared->data), to_agent_media(prepared->media_type), agent::ImageDetail::Auto};
}

}  // namespace

Result<std::vector<agent::Message>> to_model_history(const std::vector<Message>& messages) {
  size_t images = 0;
  for (const auto& m : messages) {
    for (const auto& part : m.content) images += std::holds_alternative<ImagePart>(part) ? 1 : 0;
  }
  // The comparison keeps the unsigned subtraction from wrapping when there are fewer images than
  // the limit. If the limit were 2 and user messages held five images, this would be 3: the first
  // three become notes, the last two stay images.
  size_t to_replace = images > kImagesSentInFull ? images - kImagesSentInFull : 0;
  if (to_replace > 0) {
    QEL_DEBUG(kTarget, "Image history optimization: {} images found, keeping {} most recent", images,
              kImagesSentInFull);
  }
  std::vector<agent::Message> out;
  // Messages that yield no content are dropped below, which can leave two of one role side by
  // side. User "a", an assistant message with just a tool call, then user "b" become one user
  // message with two texts.
  auto append = [&](agent::Message next) {
    if (!out.empty() && out.back().role == next.role) {
      for (auto& c : next.content) out.back().content.push_back(std::move(c));
    } else {
      out.push_back(std::move(next));
    }
  };
  for (const auto& m : messages) {
    if (m.role == "system") continue;
    if (m.role == "assistant") {
      std::vector<agent::Content> contents;
      for (const auto& part : m.content) {
        // Only text survives from the assistant; its reasoning and tool calls do not enter the
        // history.
        if (auto* t = std::get_if<TextPart>(&part)) contents.push_back(agent::Text{t->content});
      }
      if (!contents.empty()) append(agent::Message{agent::Role::Assistant, std::move(contents), {}, {}});
      continue;
    }
    // System and assistant are handled above, so any other role ends the whole conversion with an
    // error.
    if (m.role != "user") return Err(fmt::format("Unknown role: {}", m.role));
    std::vector<agent::Content> contents;
    for (const auto& part : m.content) {
      if (auto* t = std::get_if<TextPart>(&part)) {
        contents.push_back(agent::Text{t->content});
      } else if (auto* image = std::get_if<ImagePart>(&part)) {
        if (to_replace > 0) {
          std::string placeholder =
              fmt::format("[Previous image: {}]", image->file_name.value_or("attached image"));
          QEL_DEBUG(kTarget, "Replacing old image with placeholder: {}", placeholder);
          contents.push_back(agent::Text{std::move(placeholder)});
          --to_replace;
        } else {
          contents.push_back(image_content(*image));
        }
      }
    }
    if (!contents.empty()) append(agent::Message{agent::Role::User, std::move(contents), {}, {}});
  }
  return out;
}

// Covers every role, system included, as well as reasoning and tool calls, so the sum is not the
// size of what to_model_history returns.
Result<uint32_t> count_thread_tokens(const ThreadData& thread, const QelLlm& backend) {
  uint32_t total = 0;
  for (const auto& m : thread.messages) {
    for (const auto& part : m.content) {
      std::string text;
      if (auto* t = std::get_if<TextPart>(&part)) {
        text = t->content;
      } else if (auto* r = std::get_if<ReasoningPart>(&part)) {
        text = r->content;
      } else if (auto* call = std::get_if<ToolCallPart>(&part)) {
        text = fmt::format("{}: {}", call->tool_call.name, json::dump(call->tool_call.arguments));
      } else {
        // Part kinds not named above, images among them, cost a flat amount without a tokenizer
        // call: two images add twice kImageTokenCost.
        total += kImageTokenCost;
        continue;
      }
      QEL_TRY(uint32_t n, backend.tokenize(text));
      total += n;
    }
  }
  return total;
}

}  // namespace qel::model_engine
