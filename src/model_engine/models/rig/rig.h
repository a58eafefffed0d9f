// The one model backend: a local model file served by a llama.cpp server that the Rig starts
// and supervises, or a remote OpenAI-compatible server.
//
//   auto rig = std::make_shared<Rig>(RigConfig{.path = "/models/m.gguf"}, registry->builtin_tools);
//   rig->load(json::Value{{"tokenWindow", 8192}});
//   auto items = rig->stream_chat(thread, "Hello", options);
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/url.h"
#include "platform/agent/agent.h"
#include "src/model_engine/models/rig/launch.h"
#include "src/model_engine/models/rig/reply_stream.h"
#include "src/model_engine/models/rig/rig_options.h"
#include "src/model_engine/qel_llm.h"
#include "src/model_engine/rig_tools/builtin_tools.h"

namespace qel::model_engine::models::rig {

// Context window a remote model counts with.
inline constexpr uint32_t kRemoteContextWindow = 128000;
inline constexpr size_t STREAM_MULTI_TURN_DEPTH = 5;

struct RigConfig {
  std::optional<std::filesystem::path> path{};
  std::optional<std::filesystem::path> mmproj_path{};
  std::optional<url::Url> remote_url{};
  std::optional<std::string> model_name{};  // remote: the server's own model name
  std::optional<std::string> api_key{};
};

// Held by a shared pointer (the engine's entries are), so that the watcher of its server can
// reach it.
class Rig final : public QelLlm, public std::enable_shared_from_this<Rig> {
 public:
  // `tools` makes the built-in tools of each agent (the application's source, or a test's own).
  Rig(RigConfig config, std::shared_ptr<const rig_tools::BuiltinToolSource> tools, LaunchSettings launch = {});
  Rig(RigConfig config, std::nullptr_t, LaunchSettings launch = {}) = delete;

  bool is_loaded() const override;
  Result<uint32_t> tokenize(const std::string& text) const override;
  uint32_t get_max_token_length(const ModelOptions& options) const override;
  using QelLlm::load;
  Status load(const ModelOptions& options, const std::optional<rt::CancellationToken>& cancel) const override;
  void unload() const override;
  std::vector<LlmAttribute> attributes() const override;
  std::optional<uint32_t> inferred_context_window() const override;
  Result<rt::Receiver<ReplyStreamItem>> stream_chat(const db::chat::ThreadData& thread, const std::string& prompt,
                                                    const ModelOptions& options,
                                                    const rig_tools::ToolTurnContext& turn) const override;
  // The items are handed on from the thread that reads the model's stream.
  Status stream_chat_into(const db::chat::ThreadData& thread, const std::string& prompt, const ModelOptions& options,
                          const rig_tools::ToolTurnContext& turn, const ReplySink& sink) const override;
  Result<std::vector<std::string>> ocr_images(const std::string& prompt, std::vector<OcrImageInput> images,
                                              const ModelOptions& options) const override;
  void stop() const override;
  void cancel_load() const override;
  Status check_before_load() const override;
  void set_unloaded_listener(std::function<void()> listener) const override;

  bool is_remote() const { return config_.remote_url.has_value(); }
  const RigConfig& config() const { return config_; }
  // The agent of one request: the loaded client, the model name ("test" for a local model) and
  // the request parameters chosen by allowThinking, with the enabled built-in tools made for `turn`.
  Result<std::shared_ptr<agent::Agent>> build_agent(const RigOptions& options, bool with_toolcalling,
                                                    const rig_tools::ToolTurnContext& turn) const;

 private:
  std::vector<std::filesystem::path> model_files() const;
  template <class T>
  struct Slot {
    mutable std::shared_mutex mu;
    T value{};
  };

  // A reply's request under way, with its stop side and tool events, before its items are taken up.
  struct StartedReply {
    agent::ResponseStream stream;
    rt::OneshotReceiver<StopSignal> stop;
    rt::Receiver<ToolEvent> tool_events;
  };
  // Starts the request of a reply (`on_item` as the request's StreamRequest::on_item); it becomes
  // the reply that stop() ends.
  Result<StartedReply> start_reply(const db::chat::ThreadData& thread, const std::string& prompt,
                                   const ModelOptions& options, const rig_tools::ToolTurnContext& turn,
                                   std::function<bool(agent::StreamItem&&)> on_item) const;
  // The server of load number `generation` ended by itself: it is let go and the Rig is unloaded.
  void server_exited(uint64_t generation, std::optional<rt::ExitStatus> status) const;
  // Ends the token counts under way (counting_).
  void end_counts() const;
  // For a reply that starts now: says that the server stopped, once an exit after this moment is
  // noticed (waiting at most launch_.exit_notice_wait); nothing for a remote model.
  BreakExplainer break_explainer() const;

  RigConfig config_;
  LaunchSettings launch_;
  std::shared_ptr<const rig_tools::BuiltinToolSource> tools_;
  // Loads of this Rig never overlap.
  mutable std::mutex load_mu_;
  mutable Slot<std::optional<model_server::ServerHandle>> server_slot_;
  mutable uint64_t server_generation_ = 0;  // under server_slot_.mu: counts the servers started
  mutable Slot<std::function<void()>> unloaded_listener_;
  mutable Slot<std::optional<agent::Client>> client_slot_;
  mutable Slot<std::optional<rt::OneshotSender<StopSignal>>> stop_slot_;
  // What ends the token counts under way (their requests hold nothing of the server's): stop()
  // and unload() cancel it and put a fresh one in its place.
  mutable Slot<rt::CancellationToken> counting_;
  mutable Slot<bool> supports_tool_calling_;
  mutable Slot<bool> supports_vision_;
  mutable Slot<std::optional<uint32_t>> current_context_window_;
  // The cancellation of the load under way, if one is, until the load has written what it found.
  mutable Slot<std::optional<rt::CancellationToken>> load_cancel_;
  // Held while a load writes what it found (the client, the capabilities, the window) and while
  // an unload empties them: a load that an unload ended writes nothing after it.
  mutable std::mutex finish_mu_;
  // Servers that ended by themselves, and how the last one ended.
  struct Exits {
    std::mutex mu;
    std::condition_variable changed;
    uint64_t count = 0;
    std::optional<rt::ExitStatus> last;
  };
  std::shared_ptr<Exits> exits_ = std::make_shared<Exits>();
};

// "Current date and time: {}. {}" with the local time as "%A, %d %B %Y %H:%M".
std::string current_datetime_text(const std::string& text);
// "client_" and a random 64-bit number in lower-case hexadecimal.
std::string random_client_id();
// The last message and the rest; errors for an empty history or a last message not from the user.
Result<std::pair<agent::Message, std::vector<agent::Message>>> take_trailing_user_message(
    std::vector<agent::Message> history);

// Option keys that only this program reads; they are not sent to remote servers.
bool is_own_option_key(std::string_view key);

}  // namespace qel::model_engine::models::rig
