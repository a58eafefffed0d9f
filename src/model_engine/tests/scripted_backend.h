// A backend whose loads and token counts the test scripts; it records every call.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "src/model_engine/qel_llm.h"

namespace qel::model_engine::testing {

class ScriptedBackend final : public QelLlm {
 public:
  // Runs inside load; its error fails the load.
  std::function<Status()> on_load = [] { return Status{}; };
  std::function<Result<uint32_t>(const std::string&)> on_tokenize = [](const std::string& t) {
    return Result<uint32_t>(static_cast<uint32_t>(t.size()));
  };
  std::vector<LlmAttribute> attribute_list;
  uint32_t max_token_length = 0;
  std::optional<uint32_t> context_window;
  // The items of every streamed reply, in order; without any, starting a stream fails.
  std::optional<std::vector<ReplyStreamItem>> reply_items;
  // The thread, prompt and options of the latest stream_chat; read them only after it returned.
  mutable std::optional<db::chat::ThreadData> last_thread;
  mutable std::string last_prompt;
  mutable ModelOptions last_stream_options;
  // The options of the latest load; read it only after the load returned.
  mutable ModelOptions last_load_options;
  mutable std::atomic<int> loads{0}, unloads{0}, tokenizes{0};
  mutable std::atomic<bool> loaded{false};
  // The tool context of the latest stream_chat; read it only after that call returned.
  mutable std::optional<rig_tools::ToolTurnContext> last_turn;

  bool is_loaded() const override { return loaded; }
  Result<uint32_t> tokenize(const std::string& text) const override {
    ++tokenizes;
    return on_tokenize(text);
  }
  uint32_t get_max_token_length(const ModelOptions&) const override { return max_token_length; }
  using QelLlm::load;
  Status load(const ModelOptions& options, const std::optional<rt::CancellationToken>& cancel) const override {
    ++loads;  // every call, the ones that end at once below too
    if (cancel && cancel->is_cancelled()) return Err("load cancelled", std::string(kLoadCancelled));
    last_load_options = options;
    Status s = on_load();
    if (s) loaded = true;
    return s;
  }
  void unload() const override {
    ++unloads;
    loaded = false;
  }
  std::vector<LlmAttribute> attributes() const override { return attribute_list; }
  std::optional<uint32_t> inferred_context_window() const override { return context_window; }
  Result<rt::Receiver<ReplyStreamItem>> stream_chat(const db::chat::ThreadData& thread, const std::string& prompt,
                                                    const ModelOptions& options,
                                                    const rig_tools::ToolTurnContext& turn) const override {
    last_turn = turn;
    last_thread = thread;
    last_prompt = prompt;
    last_stream_options = options;
    if (!reply_items) return Err("not scripted");
    auto [tx, rx] = rt::unbounded_channel<ReplyStreamItem>();
    for (const auto& item : *reply_items) (void)tx.send(item);
    return std::move(rx);
  }
  Result<std::vector<std::string>> ocr_images(const std::string&, std::vector<models::rig::OcrImageInput>,
                                              const ModelOptions&) const override {
    return Err("not scripted");
  }
  void stop() const override {}
};

// A gate a scripted load waits at until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard l(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace qel::model_engine::testing
