// The model engine: the registered models (id -> backend, extra settings, loading status) and
// the broadcast on which every status change goes out.
//
//   auto engine = std::make_shared<ModelEngine>();
//   engine->register_model("m", settings, std::make_shared<Rig>(...));
//   auto events = engine->subscribe_status();
//   if (!(*engine->get_model("m"))->is_loaded()) QEL_TRY_STATUS(wait_for_model_ready(*engine, "m", options));
#pragma once

#include <condition_variable>
#include <functional>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/runtime/broadcast.h"
#include "src/model_engine/loading_status.h"
#include "src/model_engine/qel_llm.h"
#include "src/utils/monitored_state.h"

namespace qel::model_engine {

using app::model_engine::Failed;
using app::model_engine::Loaded;
using app::model_engine::Loading;
using app::model_engine::LoadingStatus;
using app::model_engine::ModelStatusEvent;
using app::model_engine::Unloaded;
using StatusHolder = app::utils::MonitoredState<LoadingStatus>;

inline constexpr size_t kStatusChannelCapacity = 64;

struct ModelEntry {
  json::Value extra_settings;
  std::shared_ptr<const QelLlm> backend;
  std::shared_ptr<StatusHolder> status;
  // Loads of this backend through the engine run one at a time.
  std::shared_ptr<std::mutex> load_lock;
};

// The pauses of the engine; tests shorten them.
struct EngineTimings {
  rt::Duration after_register = std::chrono::milliseconds(100);
  rt::Duration before_load = std::chrono::milliseconds(100);
  // How often a task following another task's load checks that the model was not registered
  // again meanwhile (a replaced entry's status is never updated any more).
  rt::Duration replaced_check = std::chrono::seconds(1);
};

class ModelEngine {
 public:
  explicit ModelEngine(EngineTimings timings = {});
  ~ModelEngine();
  ModelEngine(const ModelEngine&) = delete;
  ModelEngine& operator=(const ModelEngine&) = delete;

  // Replaces any entry of the id (unloading its backend when loaded), announces unloaded, then
  // pauses. A backend that later unloads by itself (its server died) is announced unloaded.
  void register_model(const std::string& id, std::optional<json::Value> extra_settings,
                      std::shared_ptr<const QelLlm> backend);
  // Error "No model registered for id {}".
  Result<std::shared_ptr<const QelLlm>> get_model(const std::string& id) const;
  // A choice of model `id` under way (a set_model_command call, from its start until it has
  // registered the backend or failed), as long as the value lives.
  class Choosing {
   public:
    Choosing(const ModelEngine* engine, std::string id);
    Choosing(const Choosing&) = delete;
    Choosing& operator=(const Choosing&) = delete;
    ~Choosing();

   private:
    const ModelEngine* engine_;
    std::string id_;
  };
  Choosing choosing(const std::string& id) const { return Choosing(this, id); }
  // get_model, but while a choice of `id` is under way it first waits for that choice to register
  // its backend (or to end without one), so that a reply sent while its model is being chosen
  // follows that choice; `give_up` (checked between short waits) ends the wait early.
  Result<std::shared_ptr<const QelLlm>> get_model_once_chosen(const std::string& id,
                                                              const std::function<bool()>& give_up) const;
  Result<json::Value> model_settings(const std::string& id) const;
  Result<LoadingStatus> model_status(const std::string& id) const;
  bool is_model_loaded(const std::string& id) const;
  std::vector<ModelStatusEvent> model_statuses() const;
  // Stores the status in the entry (when there is one) and always sends the event.
  void set_model_status(const std::string& id, const LoadingStatus& status);
  // Ends the loads under way (cancel_load of the backend) and makes every later unload's
  // end_loads reach them too; "unloaded" is announced.
  Status unload_model(const std::string& id);
  // What ends the loads of `id` asked for from now on, at whatever stage they are (before their
  // server starts, while they wait for their turn, their server or a load before them):
  // end_loads(id) cancels it, and the loads asked for after that take a new one. Cancelled from
  // the start while a call on the model waits (end_loads_before).
  rt::CancellationToken load_token(const std::string& id);
  // Ends every load of `id` that took its token so far, and the backend's load under way.
  void end_loads(const std::string& id);
  // Calls on one model run one after another in arrival order. A call that has to wait for those
  // before it (`call` names it until it begins) ends their loads, also that of a call before it
  // which has not begun yet: until the waiting call begins, every load of the model starts ended.
  void end_loads_before(const std::string& id, const void* call);
  // A call on the model begins: the token its load takes (load_token, with the waiting calls that
  // arrived before it no longer counted).
  rt::CancellationToken begin_call(const std::string& id, const void* call);
  // A call that reads what the loads before it leave (the backend's attributes, its context
  // window) without following a load waits on the model (`call` names it until it begins): the
  // loads before it are not ended by the calls that wait after it, and no load starts ended,
  // until it has begun (begin_read); what those calls ask then ends the loads after it.
  void read_waits(const std::string& id, const void* call);
  void begin_read(const std::string& id, const void* call);
  rt::BroadcastReceiver<ModelStatusEvent> subscribe_status() const { return status_sender_.subscribe(); }
  // The stops of a model's replies, by the calls' places in arrival order (shell::Invocation's
  // `arrival`): a stop that arrived as call `arrival` ends every reply of `id` that arrived before
  // it, also one that has not started yet. The mark of a model is the arrival of its latest stop
  // (0 before any); a reply that arrived as `reply` is stopped once the mark passes it.
  void stop_replies_before(const std::string& id, uint64_t arrival);
  using StopMark = std::shared_ptr<const std::atomic<uint64_t>>;
  StopMark stop_mark(const std::string& id);
  static bool stopped(const StopMark& mark, uint64_t reply) { return reply < mark->load(); }

  std::optional<ModelEntry> entry(const std::string& id) const;
  // Like set_model_status, but only while `entry` is still the one registered under the id;
  // a replaced entry's holder is updated for its own followers and nothing is announced.
  void set_entry_status(const std::string& id, const ModelEntry& entry, const LoadingStatus& status);
  const EngineTimings& timings() const { return timings_; }

 private:
  // What the backends' unloaded listeners reach; cleared when the engine goes.
  struct Self {
    explicit Self(ModelEngine* e) : engine(e) {}
    std::mutex mu;
    ModelEngine* engine;
  };
  // A loaded backend of the entry (when still registered) lost its model without a load running:
  // announce unloaded.
  void backend_unloaded(const std::string& id, const std::shared_ptr<StatusHolder>& status);

  std::shared_ptr<Self> self_ = std::make_shared<Self>(this);
  EngineTimings timings_;
  rt::BroadcastSender<ModelStatusEvent> status_sender_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, ModelEntry> models_;
  // Under load_tokens_mu_, per model: the token of its loads and the calls waiting on it, each with
  // its place in arrival order.
  struct LoadEnds {
    rt::CancellationToken token;
    uint64_t arrivals = 0;
    std::map<const void*, uint64_t> waiting;
    // The waiting reads (read_waits), and the place of the latest waiting call that asked for the
    // loads' end while reads waited before it (0: none): that end comes once they have all begun.
    std::map<const void*, uint64_t> reads;
    uint64_t end_after_reads = 0;
  };
  // The token of a load asked for now.
  rt::CancellationToken token_now(LoadEnds& ends) const;
  // The place of the first waiting read (the largest place when none waits).
  static uint64_t first_read(const LoadEnds& ends);
  std::mutex load_tokens_mu_;
  std::unordered_map<std::string, LoadEnds> load_tokens_;
  std::shared_ptr<std::atomic<uint64_t>> mark_of(const std::string& id);
  std::mutex stop_marks_mu_;
  // The choices under way, by model id, and what tells their waiters that one registered or ended.
  mutable std::mutex choosing_mu_;
  mutable std::condition_variable choosing_cv_;
  mutable std::unordered_map<std::string, int> choosing_;
  std::unordered_map<std::string, std::shared_ptr<std::atomic<uint64_t>>> stop_marks_;
};

LoadingStatus current_loading_status(const ModelEntry& entry);

// The first non-blank line of the error's message, trimmed, cut to 320 characters plus "...";
// "The model backend did not start." when there is none.
std::string summarize_backend_error(const Error& error);

// Makes sure the model is loaded: follows a load another task is running, else loads it here
// (announcing loading 0, pausing, then loaded or failed). Call it only when the backend's
// is_loaded answered false. `ended` (by default the engine's load_token of the id, taken now)
// ends it at any stage with an error of kind kLoadCancelled, leaving the model unloaded.
Status wait_for_model_ready(ModelEngine& engine, const std::string& id, const ModelOptions& options,
                            std::optional<rt::CancellationToken> ended = std::nullopt);

// Steps 2 to 4 of the above for an entry the caller already holds.
Status make_entry_ready(ModelEngine& engine, const std::string& id, const ModelEntry& entry,
                        const ModelOptions& options, const std::optional<rt::CancellationToken>& ended = std::nullopt);

}  // namespace qel::model_engine
