/*
 * Runs a chat model from a remote URL or from a local llama.cpp server and streams its replies.
 * load() fills the client, server, window and capability slots, each behind its own lock;
 * start_reply() reads them to build an agent and a request, reloading a local model first when the
 * asked window differs. stream_chat(), stream_chat_into() and ocr_images() are the ways in. A load
 * holds load_mu_ throughout, while finish_mu_ covers its final writes and the clearing in
 * unload(), so neither leaves a half-written state. Handles and stop senders are swapped out of
 * their slots under the lock and used or destroyed afterwards.
 */
#include "src/model_engine/models/rig/rig.h"

#include <ctime>
#include <random>

#include <fmt/format.h>

#include "common/footprint.h"
#include "common/log.h"
#include "common/unicode.h"
#include "platform/agent/stream.h"
#include "platform/runtime/runtime.h"
#include "src/model_engine/image.h"
#include "src/model_engine/models/rig/props.h"
#include "src/model_engine/models/rig/prompt_hook.h"
#include "src/model_engine/models/rig/tool_detection.h"
#include "src/model_engine/rig_tools/builtin_tools.h"
#include "src/model_engine/thread_history.h"
#include "src/utils/log_buffer.h"

namespace qel::model_engine::models::rig {

namespace {

constexpr const char* kTarget = "ponterra_lib::model_engine::models::rig";
using commands::is_toolcalling_supported::ToolcallingSupportStatus;

const char* supported_word(bool yes) { return yes ? "SUPPORTED" : "NOT SUPPORTED"; }

// For log lines: 4096 gives "Some(4096)", an empty value gives "None".
std::string optional_text(std::optional<uint32_t> v) { return v ? fmt::format("Some({})", *v) : "None"; }

// Looks through the whole thread and at messages of any role, so one old image is enough to make
// start_reply() require vision.
bool thread_has_image(const db::chat::ThreadData& thread) {
  for (const auto& m : thread.messages) {
    for (const auto& part : m.content) {
      if (std::holds_alternative<db::chat::ImagePart>(part)) return true;
    }
  }
  return false;
}

// Temperature and forwarded options of a request (remote servers do not get this program's own keys).
void apply_options(agent::Agent& agent, const ModelOptions& options, bool remote) {
  // Without options the agent keeps the temperature and parameters that build_agent() gave it.
  if (!options) return;
  json::Value forwarded = *options;
  if (forwarded.is_object()) {
    auto t = forwarded.find("temperature");
    // A temperature that is not a number leaves the agent's own setting alone. The key also stays
    // in the forwarded options.
    if (t != forwarded.end() && t->is_number()) agent.temperature = t->get<double>();
    // With {"temperature": 0.2, "tokenWindow": 8192} a remote server is sent the temperature and
    // not the window, while a local one is sent both keys.
    if (remote) {
      for (auto it = forwarded.begin(); it != forwarded.end();) {
        // erase() invalidates the iterator it is given, so the loop goes on from the one it
        // returns.
        it = is_own_option_key(it.key()) ? forwarded.erase(it) : std::next(it);
      }
    }
  }
  // With no parameters set yet the options are taken as they are, object or not. Otherwise they
  // are merged only when both sides are objects, and dropped if not.
  if (!agent.additional_params) {
    agent.additional_params = std::move(forwarded);
  } else if (agent.additional_params->is_object() && forwarded.is_object()) {
    // The request wins over what build_agent() set. The merge is one level deep: a request that
    // brings its own "chat_template_kwargs" replaces the whole object, including the
    // "enable_thinking" entry inside it.
    for (auto& [key, value] : forwarded.items()) (*agent.additional_params)[key] = value;
  }
}

agent::Image to_agent_image(ModelImage image) {
  // Stays empty when the image names no type. The switch has no default, so a new enumerator
  // without a case here would also end up as an image without a media type.
  std::optional<agent::ImageMediaType> media;
  if (image.media_type) {
    switch (*image.media_type) {
      case ImageMediaType::Jpeg: media = agent::ImageMediaType::Jpeg; break;
      case ImageMediaType::Png: media = agent::ImageMediaType::Png; break;
      case ImageMediaType::Gif: media = agent::ImageMediaType::Gif; break;
      case ImageMediaType::WebP: media = agent::ImageMediaType::Webp; break;
    }
  }
  return agent::Image{std::move(image.data), media, agent::ImageDetail::Auto};
}

}  // namespace

// The match is exact and case-sensitive. An option meant for this program alone must be listed
// here, or apply_options() sends it on to remote servers.
bool is_own_option_key(std::string_view key) {
  static constexpr std::string_view kOwn[] = {
      "reasoningHistoryMode", "allowThinking",         "tokenWindow",         "disableTools",
      "enabledBuiltinTools",  "extensionPromptTemplateContext", "datasetSnapshot", "accessibleBuiltinTools",
      "documentRetrieval",    "documentRetrievalSettings"};
  for (auto own : kOwn) {
    if (key == own) return true;
  }
  return false;
}

// Puts the local time in front of `text`, to the minute. The day and month names come from the
// tables below, so they stay English whatever the locale.
std::string current_datetime_text(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  static constexpr const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday",
                                          "Saturday"};
  static constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};
  // tm_mon counts from 0 and tm_year from 1900, so month 4 picks "May" and 1900 is added to the
  // year. Day, hour and minute are padded to two digits: 5 becomes "05".
  return fmt::format("Current date and time: {}, {:02} {} {} {:02}:{:02}. {}", kDays[local.tm_wday], local.tm_mday,
                     kMonths[local.tm_mon], local.tm_year + 1900, local.tm_hour, local.tm_min, text);
}

std::string random_client_id() {
  // One generator per thread, seeded on the thread's first call, so no lock is needed. The hex is
  // not padded: a value of 255 would give "client_ff".
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return fmt::format("client_{:x}", gen());
}

// Splits the history into its last message and everything before it, in order. The history is
// taken by value and is used up even when the call fails.
Result<std::pair<agent::Message, std::vector<agent::Message>>> take_trailing_user_message(
    std::vector<agent::Message> history) {
  // Must come before back(), which is undefined on an empty vector.
  if (history.empty()) return Err("Expected a trailing user image message, but chat history was empty");
  agent::Message last = std::move(history.back());
  history.pop_back();
  if (last.role != agent::Role::User) return Err("Expected trailing multimodal prompt to be a user message");
  return std::make_pair(std::move(last), std::move(history));
}

// Nothing is loaded here. The Rig has to be owned by a shared_ptr: the exit callback set in load()
// reaches it through weak_from_this(), and without an owner it would find nothing to call.
Rig::Rig(RigConfig config, std::shared_ptr<const rig_tools::BuiltinToolSource> tools, LaunchSettings launch)
    : config_(std::move(config)), launch_(std::move(launch)), tools_(std::move(tools)) {}

// Works in two stages. First it makes a client, for a local model also starting a server and
// probing its chat template, with the results held in locals apart from the server handle. Then,
// under finish_mu_, it checks for cancellation one last time and publishes the rest. load_mu_
// makes concurrent loads run one after another.
Status Rig::load(const ModelOptions& options, const std::optional<rt::CancellationToken>& ended) const {
  std::lock_guard load_lock(load_mu_);
  const footprint::EntryFiles opened(model_files());
  const uint32_t token_window = RigOptions::parse_or_default(options, "Rig::load").token_window;
  // Cancelled by cancel_load() (an unload) and, as a child, by `ended` (at once when that already
  // is), until the load has written what it found.
  const rt::CancellationToken cancel = ended ? ended->child() : rt::CancellationToken();
  {
    std::unique_lock lock(load_cancel_.mu);
    load_cancel_.value = cancel;
  }
  // Clears the cancel slot on every way out, so cancel_load() does nothing between loads. It is
  // declared after load_lock and so destroyed before that lock is released; otherwise it could
  // erase the token of the next load.
  struct LetGo {
    Slot<std::optional<rt::CancellationToken>>& slot;
    ~LetGo() {
      std::unique_lock lock(slot.mu);
      slot.value.reset();
    }
  } let_go{load_cancel_};
  bool tool_calling = false;
  bool vision = false;
  std::optional<agent::Client> client;
  uint64_t started_generation = 0;
  if (config_.remote_url) {
    QEL_DEBUG(kTarget, "Loading remote model: {}", config_.remote_url->as_str());
    auto made = agent::Client::create(config_.remote_url->as_str(), config_.api_key.value_or(""));
    if (!made) return Err(std::move(made).error());
    client = std::move(*made);
    // A remote model is not probed; both capabilities are assumed.
    tool_calling = vision = true;
  } else if (config_.path) {
    const bool has_mmproj = config_.mmproj_path.has_value();
    if (cancel.is_cancelled()) {
      // A broken or missing model file is reported as such even when the load was already
      // cancelled; the cancelled code is returned only if the file check passes.
      QEL_TRY_VOID(check_before_load());  // fails as run whole would
      return Err("the model load was cancelled before its server started", std::string(kLoadCancelled));
    }
    auto started = start_local_server(*config_.path, config_.mmproj_path, token_window, launch_, cancel);
    if (!started.ok()) {
      // A failed start during a cancellation keeps its message but gets the kLoadCancelled code,
      // so callers can tell it from a real failure.
      if (cancel.is_cancelled()) return Err(started.error().message, std::string(kLoadCancelled));
      return Err(std::move(started).error());
    }
    LocalServer server = std::move(*started);
    std::optional<model_server::ServerHandle> released;
    {
      // Handle, generation and exit callback are set under one lock. server_exited() takes the
      // same lock, so a callback on another thread sees all of it or waits.
      std::unique_lock lock(server_slot_.mu);
      released.swap(server_slot_.value);
      server_slot_.value.emplace(std::move(server.handle));
      // The number identifies this server for its exit callback. If server 1 was replaced by
      // server 2, a late exit of 1 compares 1 with 2 and is ignored.
      const uint64_t generation = started_generation = ++server_generation_;
      server_slot_.value->guard().on_exit(
          [weak = weak_from_this(), generation](std::optional<rt::ExitStatus> status) {
            if (auto self = weak.lock()) self->server_exited(generation, status);
          });
    }
    released.reset();  // the new server runs before the old one is let go
    const std::string base = fmt::format("http://127.0.0.1:{}", server.port);
    // A template that cannot be fetched does not fail the load: tool calling just stays false. The
    // vision probe below fetches again and falls back on its own.
    if (auto t = tool_detection::fetch_chat_template(base)) {
      tool_calling = tool_detection::detect_tool_calling_support(*t);
      QEL_DEBUG(kTarget, "Tool calling detection result for local model: {}", supported_word(tool_calling));
    } else {
      QEL_DEBUG(kTarget, "Tool calling detection failed, defaulting to no tools: {}", t.error().message);
    }
    if (auto t = tool_detection::fetch_chat_template(base)) {
      vision = tool_detection::detect_vision_support(*t);
      QEL_DEBUG(kTarget, "Vision detection result for local model: {}", supported_word(vision));
    } else {
      QEL_DEBUG(kTarget, "Vision detection failed, defaulting to no vision: {}", t.error().message);
    }
    if (has_mmproj && !vision) QEL_DEBUG(kTarget, "Vision support inferred from configured mmproj asset");
    // A configured projector is enough for vision, even when the template shows no sign of it or
    // could not be read.
    vision = vision || has_mmproj;
    auto made = agent::Client::create(base, "");
    if (!made) return Err(std::move(made).error());
    client = std::move(*made);
  } else {
    return Err("Either remote_url or path must be provided");
  }
  // What the load found is written whole, or not at all when an unload (or a later choice) ended
  // it meanwhile: the unload leaves nothing of it, whenever it came.
  std::lock_guard finish(finish_mu_);
  // unload() cancels the token before it waits for finish_mu_. So either the cancellation is seen
  // here, or this load publishes everything first and unload() then clears it.
  if (cancel.is_cancelled()) {
    std::optional<model_server::ServerHandle> own;
    {
      std::unique_lock lock(server_slot_.mu);
      // Takes back only the server this load started. The generation stays 0 for a remote load,
      // which therefore leaves the slot alone.
      if (started_generation != 0 && server_generation_ == started_generation) own.swap(server_slot_.value);
    }
    own.reset();  // its server stops
    return Err("the model load was cancelled before it finished", std::string(kLoadCancelled));
  }
  {
    std::unique_lock lock(client_slot_.mu);
    client_slot_.value = std::move(client);
  }
  // A remote model needs no local server, so one still in the slot is taken out and let go outside
  // the lock.
  if (config_.remote_url) {
    std::optional<model_server::ServerHandle> released;
    {
      std::unique_lock lock(server_slot_.mu);
      released.swap(server_slot_.value);
    }
    released.reset();
  }
  // Dropping the sender counts as a stop for the receiving side, so a reply still streaming when
  // the load completes is ended.
  std::optional<rt::OneshotSender<StopSignal>> dropped;
  {
    std::unique_lock lock(stop_slot_.mu);
    dropped.swap(stop_slot_.value);
  }
  dropped.reset();
  {
    std::unique_lock lock(supports_tool_calling_.mu);
    supports_tool_calling_.value = tool_calling;
  }
  {
    std::unique_lock lock(supports_vision_.mu);
    supports_vision_.value = vision;
  }
  // Recorded for local models only, as the window the server was started with. start_reply()
  // compares later requests with it; 0 is kept as 0 and not replaced by the size the server
  // reports.
  if (!config_.remote_url) {
    std::unique_lock lock(current_context_window_.mu);
    current_context_window_.value = token_window;
  }
  return {};
}

// Tests the model file without starting anything. A remote model passes, and so does a config with
// neither URL nor path, which load() reports itself.
Status Rig::check_before_load() const {
  if (config_.remote_url || !config_.path) return {};
  const footprint::EntryFiles opened(model_files());
  return check_model_file(*config_.path);
}

// The files a load opens: the model file and its projector (none for a remote model).
std::vector<std::filesystem::path> Rig::model_files() const {
  std::vector<std::filesystem::path> out;
  if (config_.remote_url) return out;
  if (config_.path) out.push_back(*config_.path);
  if (config_.mmproj_path) out.push_back(*config_.mmproj_path);
  return out;
}

// A remote model counts as loaded once it has a client, a local one once its server handle is in
// the slot. For a local model that happens before load() has probed the template and stored the
// client.
bool Rig::is_loaded() const {
  if (config_.remote_url) {
    std::shared_lock lock(client_slot_.mu);
    return client_slot_.value.has_value();
  }
  std::shared_lock lock(server_slot_.mu);
  return server_slot_.value.has_value();
}

Result<uint32_t> Rig::tokenize(const std::string& text) const {
  // An estimate of one token per four bytes, rounded up, without asking the server: 5 bytes give
  // (5 + 3) / 4 = 2, an empty text gives 0.
  if (config_.remote_url) return static_cast<uint32_t>((text.size() + 3) / 4);
  std::optional<model_server::ServerHttpClient> client;
  {
    std::shared_lock lock(server_slot_.mu);
    if (!server_slot_.value) return Err("model needs to be initialized");
    // The HTTP client is copied out so that the request runs without the slot's lock; otherwise a
    // slow count would block unload() and server_exited().
    client = server_slot_.value->client();
  }
  rt::CancellationToken ends;
  {
    std::shared_lock lock(counting_.mu);
    ends = counting_.value;
  }
  // A server that never answers holds neither an unload (which stops it) nor a stop.
  auto reply = model_server::ServerHandle::tokenize_with(*client, model_server::TokenizeRequest{text, false, false}, ends);
  if (!reply) return Err(reply.error().message());
  return static_cast<uint32_t>(reply->tokens.size());
}

// Answers from the options alone, so the result can differ from the window of the server that is
// running.
uint32_t Rig::get_max_token_length(const ModelOptions& options) const {
  return RigOptions::parse_or_default(options, "Rig::get_max_token_length").token_window;
}

void Rig::cancel_load() const {
  std::shared_lock lock(load_cancel_.mu);
  if (load_cancel_.value) load_cancel_.value->cancel();
}

// Cancels the counts under way and puts a fresh token in place under the same lock, so a
// tokenize() that starts afterwards is not cancelled from the outset.
void Rig::end_counts() const {
  std::unique_lock lock(counting_.mu);
  counting_.value.cancel();
  counting_.value = rt::CancellationToken();
}

// The order matters. The load's token is cancelled first, then counts and the current reply are
// ended, and only then is finish_mu_ taken to clear the slots. load_mu_ is not taken, so this
// never waits for a whole load, only for its last stage.
void Rig::unload() const {
  cancel_load();  // a load under way ends without a server, or writes nothing of what it found
  end_counts();
  std::optional<rt::OneshotSender<StopSignal>> stop_sender;
  {
    std::unique_lock lock(stop_slot_.mu);
    stop_sender.swap(stop_slot_.value);
  }
  // The result is ignored because the reply may have ended already and its receiver be gone.
  if (stop_sender) (void)stop_sender->send(StopSignal{});
  std::lock_guard finish(finish_mu_);
  std::optional<agent::Client> client;
  {
    std::unique_lock lock(client_slot_.mu);
    client.swap(client_slot_.value);
  }
  // The capabilities are those of the loaded model: none once it is unloaded, as before its first
  // load. (A load that an unload ends before it has probed them could not tell them, so keeping
  // them would make what a later read finds depend on how far the load had come.)
  {
    std::unique_lock lock(supports_tool_calling_.mu);
    supports_tool_calling_.value = false;
  }
  {
    std::unique_lock lock(supports_vision_.mu);
    supports_vision_.value = false;
  }
  if (config_.remote_url) return;
  {
    std::unique_lock lock(server_slot_.mu);
    // Stopping and clearing under one lock means that the exit callback then finds an empty slot
    // and returns: a wanted stop is neither counted in exits_ nor told to the listener.
    if (server_slot_.value) {
      (void)server_slot_.value->stop();
      server_slot_.value.reset();
    }
  }
  std::unique_lock window(current_context_window_.mu);
  current_context_window_.value.reset();
}

// Replaces the earlier listener. It is called from server_exited() for a server that ended by
// itself, not from unload().
void Rig::set_unloaded_listener(std::function<void()> listener) const {
  std::unique_lock lock(unloaded_listener_.mu);
  unloaded_listener_.value = std::move(listener);
}

// Handles a server process that ended without unload() or a newer load having taken it from the
// slot. It empties the slot, wakes the break explainers, drops the client and window, and calls
// the listener last, so the listener already finds the model unloaded.
void Rig::server_exited(uint64_t generation, std::optional<rt::ExitStatus> status) const {
  std::optional<model_server::ServerHandle> dead;
  {
    std::unique_lock lock(server_slot_.mu);
    if (!server_slot_.value || server_generation_ != generation) return;  // unloaded or replaced meanwhile
    dead.swap(server_slot_.value);
  }
  QEL_WARN(kTarget, "The llama.cpp server of {} ended ({}); the model is unloaded",
           config_.path ? config_.path->string() : std::string(), status ? status->to_string() : "status unknown");
  {
    std::lock_guard lock(exits_->mu);
    // The count is what waiting explainers compare, so it changes under their mutex, together with
    // the status they print, before they are notified.
    ++exits_->count;
    exits_->last = status;
  }
  exits_->changed.notify_all();
  {
    std::unique_lock lock(client_slot_.mu);
    client_slot_.value.reset();
  }
  {
    std::unique_lock lock(current_context_window_.mu);
    current_context_window_.value.reset();
  }
  dead.reset();
  // Copied so that it runs with no lock held and may itself call back into the Rig, for example to
  // set another listener.
  std::function<void()> listener;
  {
    std::shared_lock lock(unloaded_listener_.mu);
    listener = unloaded_listener_.value;
  }
  if (listener) listener();
}

std::vector<LlmAttribute> Rig::attributes() const {
  std::vector<LlmAttribute> out;
  {
    std::shared_lock lock(supports_tool_calling_.mu);
    if (supports_tool_calling_.value) out.push_back(LlmAttribute::ToolCalling);
  }
  std::shared_lock lock(supports_vision_.mu);
  if (supports_vision_.value) out.push_back(LlmAttribute::Vision);
  return out;
}

// Notes how many server exits there have been so far and returns a function that waits for one
// more. It must be called before the request starts, or an exit in between would already be in the
// baseline and go unnoticed. A remote model gets an empty function.
BreakExplainer Rig::break_explainer() const {
  if (config_.remote_url) return {};
  uint64_t before = 0;
  {
    std::lock_guard lock(exits_->mu);
    before = exits_->count;
  }
  // Captures the shared exit record and not the Rig, so it stays usable after the Rig is gone.
  return [exits = exits_, before, wait = launch_.exit_notice_wait]() -> std::optional<std::string> {
    std::unique_lock lock(exits->mu);
    // A broken connection can be noticed before the exit of the process is, hence the wait. With a
    // baseline of 2, a third exit ends it at once; if none comes in time there is no explanation.
    if (!exits->changed.wait_for(lock, wait, [&] { return exits->count > before; })) return std::nullopt;
    std::string text = "the model server stopped while answering";
    if (exits->last) text += " (" + exits->last->to_string() + ")";
    return text;
  };
}

// A remote model gets a fixed value; a local one the size its server handle reports, or none while
// no server is in the slot.
std::optional<uint32_t> Rig::inferred_context_window() const {
  if (config_.remote_url) return kRemoteContextWindow;
  std::shared_lock lock(server_slot_.mu);
  if (!server_slot_.value) return std::nullopt;
  return server_slot_.value->inferred_ctx();
}

// Only the reply streaming now ends: a load under way goes on.
void Rig::stop() const {
  end_counts();
  std::optional<rt::OneshotSender<StopSignal>> stop_sender;
  {
    std::unique_lock lock(stop_slot_.mu);
    stop_sender.swap(stop_slot_.value);
  }
  if (stop_sender) (void)stop_sender->send(StopSignal{});
}

Result<std::shared_ptr<agent::Agent>> Rig::build_agent(const RigOptions& options, bool with_toolcalling,
                                                       const rig_tools::ToolTurnContext& turn) const {
  // Written first, so a build that then fails still shows in the log store.
  app::log_buffer::push_entry("build_agent", json::Value{{"with_toolcalling", with_toolcalling},
                                                         {"extra_options", options.to_json_value()}});
  std::optional<agent::Client> client;
  {
    std::shared_lock lock(client_slot_.mu);
    client = client_slot_.value;
  }
  if (!client) return Err("Base client not initialized. Call load() first.");
  bool supported = false;
  {
    std::shared_lock lock(supports_tool_calling_.mu);
    supported = supports_tool_calling_.value;
  }
  std::array<bool, rig_tools::kBuiltinToolIds.size()> enabled{};
  for (size_t i = 0; i < enabled.size(); ++i) {
    auto it = options.enabled_builtin_tools.find(std::string(rig_tools::kBuiltinToolIds[i]));
    // A tool that the options do not mention is on; only an explicit false turns it off.
    enabled[i] = it == options.enabled_builtin_tools.end() || it->second;
  }
  // The names in the message are tied to positions 0 to 6 of kBuiltinToolIds, so a reordered or
  // shortened list has to be matched here.
  QEL_DEBUG(kTarget,
            "Building agent with tools - calculator: {}, extract_webpage_text: {}, web_search: {}, "
            "browse_and_extract: {}, documents_in_conversation: {}, search_documents: {}, read_document: {}",
            enabled[0], enabled[1], enabled[2], enabled[3], enabled[4], enabled[5], enabled[6]);
  // Three conditions must hold: the caller asks for tools, the load found support for them, and
  // the options do not disable them.
  const bool allowed = with_toolcalling && supported && !options.disable_tools;
  std::vector<std::shared_ptr<const agent::Tool>> tools;
  if (allowed) {
    for (size_t i = 0; i < enabled.size(); ++i) {
      if (!enabled[i]) continue;
      // A tool the process cannot make is left out.
      auto tool = tools_->create(rig_tools::kBuiltinToolIds[i], turn);
      // A successful result can still hold no tool; it is skipped without a log line.
      if (tool.ok() && *tool) {
        tools.push_back(std::move(*tool));
      } else if (!tool.ok()) {
        QEL_DEBUG(kTarget, "Tool {} left out: {}", rig_tools::kBuiltinToolIds[i], tool.error().message);
      }
    }
  }
  // These are defaults: apply_options() runs on the finished agent and lets the request's own keys
  // override them.
  json::Value params = options.allow_thinking
                           ? json::Value{{"reasoning_format", "auto"}, {"skip_special_tokens", false}}
                           : json::Value{{"reasoning_format", "none"},
                                         {"skip_special_tokens", false},
                                         {"enable_thinking", false},
                                         {"chat_template_kwargs", {{"enable_thinking", false}}}};
  agent::AgentBuilder builder(*client, config_.model_name.value_or("test"));
  if (allowed && !tools.empty()) {
    QEL_DEBUG(kTarget, "Building agent with {} tools", tools.size());
    builder.tools(tools);
  } else if (allowed) {
    QEL_DEBUG(kTarget, "Building agent without tools (none enabled)");
  } else {
    QEL_DEBUG(kTarget, "Building agent without tools (disabled or model doesn't support tools)");
  }
  return std::make_shared<agent::Agent>(builder.additional_params(std::move(params)).build());
}

// Turns a thread and a prompt into a running request. Steps that can fail come before the stop
// slot is touched, so a failure there does not by itself replace the stop sender of an earlier
// reply; a reload on the way does end that reply.
Result<Rig::StartedReply> Rig::start_reply(const db::chat::ThreadData& thread, const std::string& prompt,
                                           const ModelOptions& options, const rig_tools::ToolTurnContext& turn,
                                           std::function<bool(agent::StreamItem&&)> on_item) const {
  const RigOptions parsed = RigOptions::parse_or_default(options, "Rig::stream_chat");
  if (!config_.remote_url) {
    std::optional<uint32_t> loaded;
    {
      std::shared_lock lock(current_context_window_.mu);
      loaded = current_context_window_.value;
    }
    QEL_DEBUG(kTarget, "extra_options_parsed.token_window: {} vs self.current_context_window.read(): {}",
              parsed.token_window, optional_text(loaded));
    // A server started with window 0 runs with the model's own context, the one it reported: a
    // request for exactly that window (what a chat turn fills in when its settings name none) is
    // served by it as it is.
    const bool same_window = loaded && (*loaded == parsed.token_window ||
                                        (*loaded == 0 && inferred_context_window() == parsed.token_window));
    // With a server started at 4096, a request for 8192 reloads. One started at 0 that reports
    // 8192 serves 8192 as it is. An empty window, before the first load or after a server exit,
    // also lands here, so a local model is loaded on demand; a remote one must have been loaded
    // already.
    if (!same_window) {
      QEL_DEBUG(kTarget, "Context window changed from {} to {}, reloading model", optional_text(loaded),
                parsed.token_window);
      unload();
      QEL_TRY_VOID(load(options));
    }
  }
  QEL_TRY(ToolcallingSupportStatus status, toolcalling_status_for_options(options.value_or(json::Value::object())));
  // Not an error: the reply goes on with an agent that has no tools.
  if (status != ToolcallingSupportStatus::Supported) {
    QEL_WARN(kTarget, "Toolcalling unsupported, got: {}", commands::is_toolcalling_supported::variant_name(status));
  }
  QEL_TRY(std::shared_ptr<agent::Agent> agent, build_agent(parsed, status == ToolcallingSupportStatus::Supported, turn));
  if (!thread.settings.system_prompt.empty()) agent->preamble = current_datetime_text(thread.settings.system_prompt);
  // Has to follow the possible reload above, since that is what sets the vision flag.
  if (thread_has_image(thread)) {
    std::shared_lock lock(supports_vision_.mu);
    if (!supports_vision_.value) {
      return Err(
          "vision_thread_mismatch: This conversation contains image messages. Switch to a vision model or continue "
          "in a copy of this conversation without images.");
    }
  }
  QEL_TRY(std::vector<agent::Message> history, to_model_history(thread.messages));
  // The prompt is sent as a message of its own, so a trailing user message is dropped from the
  // history and the model does not get two user turns in a row. A blank prompt leaves it in place.
  if (!unicode::trim(prompt).empty() && !history.empty() && history.back().role == agent::Role::User) {
    history.pop_back();
  }
  apply_options(*agent, options, is_remote());

  auto [event_tx, event_rx] = rt::unbounded_channel<ToolEvent>();
  const std::string session_id = random_client_id();
  QEL_DEBUG(kTarget, "Streaming request {}", session_id);

  agent::StreamRequest request;
  request.max_depth = STREAM_MULTI_TURN_DEPTH;
  request.hook = std::make_shared<prompt_hook::ToolEventHook>(session_id, std::move(event_tx));
  // With an empty prompt and a last user message holding an image, that message itself becomes the
  // prompt, image included, and the history is what precedes it.
  const bool vision_mode = !thread.messages.empty() && thread.messages.back().role == "user" && prompt.empty() &&
                           [&] {
                             for (const auto& part : thread.messages.back().content) {
                               if (std::holds_alternative<db::chat::ImagePart>(part)) return true;
                             }
                             return false;
                           }();
  if (vision_mode) {
    QEL_TRY(auto taken, take_trailing_user_message(std::move(history)));
    QEL_DEBUG(kTarget, "Vision mode: using trailing multimodal user message as prompt");
    request.prompt = std::move(taken.first);
    request.history = std::move(taken.second);
  } else {
    request.prompt = agent::Message::user(prompt);
    request.history = std::move(history);
  }
  request.on_item = std::move(on_item);
  agent::ResponseStream stream = agent::stream_chat(agent, std::move(request));

  auto [stop_tx, stop_rx] = rt::oneshot<StopSignal>();
  std::optional<rt::OneshotSender<StopSignal>> replaced;
  {
    // The slot holds one sender, so stop() and unload() reach the newest reply only.
    std::unique_lock lock(stop_slot_.mu);
    replaced.swap(stop_slot_.value);
    stop_slot_.value.emplace(std::move(stop_tx));
  }
  replaced.reset();  // an earlier reply of this Rig ends
  return StartedReply{std::move(stream), std::move(stop_rx), std::move(event_rx)};
}

Result<rt::Receiver<ReplyStreamItem>> Rig::stream_chat(const db::chat::ThreadData& thread, const std::string& prompt,
                                                       const ModelOptions& options,
                                                       const rig_tools::ToolTurnContext& turn) const {
  // Taken before start_reply(), so that an exit during the request's start is counted as well.
  BreakExplainer explain = break_explainer();
  QEL_TRY(StartedReply started, start_reply(thread, prompt, options, turn, {}));
  // The channel is bounded: when the consumer falls behind, the pump waits for room. Once the
  // consumer drops its receiver, a send fails and the pump ends.
  auto [item_tx, item_rx] = rt::channel<ReplyStreamItem>(REPLY_CHANNEL_CAPACITY);
  rt::spawn([started = std::move(started), item_tx = std::move(item_tx), explain = std::move(explain)]() mutable {
    run_chat_stream(std::move(started.stream), std::move(started.stop), std::move(started.tool_events),
                    std::move(item_tx), std::move(explain));
  });
  return std::move(item_rx);
}

Status Rig::stream_chat_into(const db::chat::ThreadData& thread, const std::string& prompt, const ModelOptions& options,
                             const rig_tools::ToolTurnContext& turn, const ReplySink& sink) const {
  // Built before the request because its item handler must be part of it from the start.
  InlineReply reply(sink, break_explainer());
  QEL_TRY(StartedReply started, start_reply(thread, prompt, options, turn, reply.item_handler()));
  // Blocks until the reply has ended or was stopped. Errors during the reply reach the sink as
  // items, so the status returned here speaks only of the start.
  reply.run(std::move(started.stream), std::move(started.stop), std::move(started.tool_events));
  return Ok();
}

// Asks the model about one image at a time, without tools or history. The first failure ends the
// call and discards the texts gathered so far.
Result<std::vector<std::string>> Rig::ocr_images(const std::string& prompt, std::vector<OcrImageInput> images,
                                                 const ModelOptions& options) const {
  // A model that is already loaded is used with whatever window it has; unlike start_reply(), this
  // does not reload for a different one.
  if (!is_loaded()) QEL_TRY_VOID(load(options));
  {
    std::shared_lock lock(supports_vision_.mu);
    if (!supports_vision_.value) return Err("Current model does not support vision/image input");
  }
  const RigOptions parsed = RigOptions::parse_or_default(options, "Rig::ocr_images");
  QEL_TRY(std::shared_ptr<agent::Agent> agent, build_agent(parsed, false, {}));
  apply_options(*agent, options, is_remote());
  std::vector<std::string> texts;
  texts.reserve(images.size());
  for (auto& image : images) {
    // Read before the image is moved from in the next step, because the error messages need it.
    const std::optional<uint32_t> page = image.page_number;
    auto prepared = map_ocr_image_error(prepare_ocr_image(std::move(image)), page);
    if (!prepared) return Err(prepared.error().chain());
    std::vector<agent::Content> content;
    if (!prompt.empty()) content.push_back(agent::Text{prompt});
    QEL_TRY(ModelImage part, prepare_image_for_model(prepared->base64_data, prepared->media_type));
    content.push_back(to_agent_image(std::move(part)));
    auto answer = agent::prompt_answer(*agent, agent::Message::user(std::move(content)));
    if (!answer) {
      const bool with_prompt = !prompt.empty();
      if (page) {
        return Err(fmt::format("OCR inference failed for page {} (media type: {}, prompt provided: {}): {}", *page,
                               prepared->media_type, with_prompt, answer.error().message));
      }
      return Err(fmt::format("OCR inference failed for image input (media type: {}, prompt provided: {}): {}",
                             prepared->media_type, with_prompt, answer.error().message));
    }
    // The result can therefore be shorter than the list of images, and a text's position need not
    // be that of its image.
    if (*answer) texts.push_back(std::move(**answer));  // a reply without text adds none
  }
  return texts;
}

}  // namespace qel::model_engine::models::rig
