// The backend interface behind which every model stands, and the items of a streamed reply.
// Operations block the calling task until they are done; each backend guards its own state, so
// all of them may be called from several tasks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/wait.h"
#include "src/db/chat/thread.h"
#include "src/model_engine/loading_status.h"
#include "src/model_engine/models/rig/ocr_image.h"
#include "src/model_engine/rig_tools/tool_turn_context.h"

namespace qel::model_engine {

using app::model_engine::LlmAttribute;

// One item of a streamed reply: the compact JSON text of one message part (or of a tool-call
// event), or an error message. The reply ends when the channel closes. A sink of stream_chat_into
// gets one more, Stopped, as the last item of a reply that was ended before it was finished (a stop,
// or another reply of the backend that took its place); no text.
struct ReplyStreamItem {
  enum class Kind { Content, Error, Stopped };
  Kind kind = Kind::Content;
  std::string text;
  // Content whose text holds strings and integers only, in valid UTF-8, as json::dump writes it:
  // reading it back and rendering the value again gives the same text. A hint, not compared.
  bool rendered = false;

  static ReplyStreamItem content(std::string json_text) { return {Kind::Content, std::move(json_text)}; }
  static ReplyStreamItem error(std::string message) { return {Kind::Error, std::move(message)}; }
  static ReplyStreamItem stopped() { return {Kind::Stopped, {}}; }
  bool operator==(const ReplyStreamItem& o) const { return kind == o.kind && text == o.text; }
};

inline constexpr size_t REPLY_CHANNEL_CAPACITY = 1;

// Where stream_chat_into hands a reply's items: called one at a time, in order, on a thread of the
// backend; false when the consumer wants no more (the reply then ends).
using ReplySink = std::function<bool(ReplyStreamItem&&)>;

// Hands the items of a started reply to `sink` until the reply ends or the sink wants no more;
// then the channel is closed and emptied, so the producer stops.
inline void feed_reply_items(rt::Receiver<ReplyStreamItem>& items, const ReplySink& sink) {
  while (auto item = items.recv()) {
    if (!sink(std::move(*item))) break;
  }
  items.close();
  while (items.try_recv().ok()) {
  }
}

using ModelOptions = std::optional<json::Value>;

// The kind of the error of a load that cancel_load() (or an unload) ended.
inline constexpr std::string_view kLoadCancelled = "load_cancelled";

class QelLlm {
 public:
  virtual ~QelLlm() = default;
  virtual bool is_loaded() const = 0;
  virtual Result<uint32_t> tokenize(const std::string& text) const = 0;
  virtual uint32_t get_max_token_length(const ModelOptions& options) const = 0;
  Status load(const ModelOptions& options) const { return load(options, std::nullopt); }
  // A load ends as cancel_load() ends it once `cancel` is cancelled, also when that happened
  // before the load began.
  virtual Status load(const ModelOptions& options, const std::optional<rt::CancellationToken>& cancel) const = 0;
  virtual void unload() const = 0;
  virtual std::vector<LlmAttribute> attributes() const = 0;
  virtual std::optional<uint32_t> inferred_context_window() const = 0;
  // `turn` is what the tools of this reply work on (its conversation and document store).
  virtual Result<rt::Receiver<ReplyStreamItem>> stream_chat(const db::chat::ThreadData& thread,
                                                            const std::string& prompt, const ModelOptions& options,
                                                            const rig_tools::ToolTurnContext& turn) const = 0;
  // The items stream_chat would send, handed to `sink` instead; returns when the reply is over,
  // and the sink is not called after that. The error is stream_chat's. By default the items come
  // through stream_chat's channel; a backend may call the sink on the thread that produces them.
  virtual Status stream_chat_into(const db::chat::ThreadData& thread, const std::string& prompt,
                                  const ModelOptions& options, const rig_tools::ToolTurnContext& turn,
                                  const ReplySink& sink) const {
    auto items = stream_chat(thread, prompt, options, turn);
    if (!items.ok()) return Err(std::move(items).error());
    feed_reply_items(*items, sink);
    return Ok();
  }
  // The answer texts of the images read with `prompt`; a reply that carries no text adds none.
  virtual Result<std::vector<std::string>> ocr_images(const std::string& prompt,
                                                      std::vector<models::rig::OcrImageInput> images,
                                                      const ModelOptions& options) const = 0;
  virtual void stop() const = 0;
  // Ends a load of this backend that is under way (it fails with an error of kind
  // kLoadCancelled); nothing when none is. unload() does it too.
  virtual void cancel_load() const {}
  // What fails a load before it starts anything (a model file that is no model), checked by a
  // load that was ended before it began, so that it fails as it would have failed run whole.
  virtual Status check_before_load() const { return {}; }
  // `listener` runs (on a thread of the backend) each time the backend stops being loaded without
  // being asked to, as when its server process died. Backends that cannot lose a loaded model
  // ignore it.
  virtual void set_unloaded_listener(std::function<void()> listener) const { (void)listener; }
};

}  // namespace qel::model_engine
