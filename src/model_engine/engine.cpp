#include "src/model_engine/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "common/footprint.h"
#include "common/unicode.h"
#include "platform/runtime/runtime.h"

namespace qel::model_engine {

namespace {
// The models as the order of calls names them, by id: a registration or an unload writes one, a
// look-up reads it, in the call's footprint (common/footprint.h); the statuses of them all (the
// first of what the status broadcast tells a window) read the registry as a whole. What the
// broadcast tells later is what the loads do, and a forwarder listens to it without a turn.
constexpr std::string_view kModelThing = "model";
}  // namespace

namespace {

Error no_model(const std::string& id) { return Error(fmt::format("No model registered for id {}", id)); }

}  // namespace

ModelEngine::ModelEngine(EngineTimings timings)
    : timings_(timings), status_sender_(rt::broadcast<ModelStatusEvent>(kStatusChannelCapacity).first) {}

ModelEngine::~ModelEngine() {
  std::lock_guard lock(self_->mu);
  self_->engine = nullptr;
}

void ModelEngine::register_model(const std::string& id, std::optional<json::Value> extra_settings,
                                 std::shared_ptr<const QelLlm> backend) {
  footprint::touch(kModelThing, id, footprint::Access::Write);
  ModelEntry fresh{extra_settings ? std::move(*extra_settings) : json::Value::object(), std::move(backend),
                   std::make_shared<StatusHolder>(LoadingStatus(Unloaded{})), std::make_shared<std::mutex>()};
  fresh.backend->set_unloaded_listener([self = self_, id, status = std::weak_ptr<StatusHolder>(fresh.status)] {
    std::lock_guard lock(self->mu);
    if (auto holder = status.lock(); holder && self->engine) self->engine->backend_unloaded(id, holder);
  });
  std::optional<ModelEntry> old;
  {
    std::unique_lock lock(mu_);
    auto it = models_.find(id);
    if (it != models_.end()) {
      old = std::move(it->second);
      it->second = std::move(fresh);
    } else {
      models_.emplace(id, std::move(fresh));
    }
  }
  if (old && old->backend->is_loaded()) {
    old->backend->unload();
  } else if (old) {
    old->backend->cancel_load();  // a load of the replaced entry ends
  }
  old.reset();
  {
    std::lock_guard lock(choosing_mu_);  // a reply waiting for this choice finds the backend now
  }
  choosing_cv_.notify_all();
  set_model_status(id, Unloaded{});
  (void)rt::sleep_for(timings_.after_register);
}

ModelEngine::Choosing::Choosing(const ModelEngine* engine, std::string id) : engine_(engine), id_(std::move(id)) {
  std::lock_guard lock(engine_->choosing_mu_);
  ++engine_->choosing_[id_];
}

ModelEngine::Choosing::~Choosing() {
  {
    std::lock_guard lock(engine_->choosing_mu_);
    if (--engine_->choosing_[id_] == 0) engine_->choosing_.erase(id_);
  }
  engine_->choosing_cv_.notify_all();
}

Result<std::shared_ptr<const QelLlm>> ModelEngine::get_model_once_chosen(const std::string& id,
                                                                         const std::function<bool()>& give_up) const {
  std::unique_lock lock(choosing_mu_);
  for (;;) {
    auto registered = get_model(id);
    if (registered.ok() || !choosing_.contains(id) || (give_up && give_up())) return registered;
    choosing_cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

std::optional<ModelEntry> ModelEngine::entry(const std::string& id) const {
  footprint::touch(kModelThing, id, footprint::Access::Read);
  std::shared_lock lock(mu_);
  auto it = models_.find(id);
  if (it == models_.end()) return std::nullopt;
  return it->second;
}

Result<std::shared_ptr<const QelLlm>> ModelEngine::get_model(const std::string& id) const {
  footprint::touch(kModelThing, id, footprint::Access::Read);
  std::shared_lock lock(mu_);
  auto it = models_.find(id);
  if (it == models_.end()) return Err(no_model(id));
  return it->second.backend;
}

Result<json::Value> ModelEngine::model_settings(const std::string& id) const {
  footprint::touch(kModelThing, id, footprint::Access::Read);
  std::shared_lock lock(mu_);
  auto it = models_.find(id);
  if (it == models_.end()) return Err(no_model(id));
  return it->second.extra_settings;
}

Result<LoadingStatus> ModelEngine::model_status(const std::string& id) const {
  footprint::touch(kModelThing, id, footprint::Access::Read);
  std::shared_lock lock(mu_);
  auto it = models_.find(id);
  if (it == models_.end()) return Err(no_model(id));
  return current_loading_status(it->second);
}

bool ModelEngine::is_model_loaded(const std::string& id) const {
  footprint::touch(kModelThing, id, footprint::Access::Read);
  std::shared_lock lock(mu_);
  auto it = models_.find(id);
  return it != models_.end() && std::holds_alternative<Loaded>(current_loading_status(it->second));
}

std::vector<ModelStatusEvent> ModelEngine::model_statuses() const {
  footprint::touch_listing(kModelThing, footprint::Access::Read);
  std::shared_lock lock(mu_);
  std::vector<ModelStatusEvent> out;
  out.reserve(models_.size());
  for (const auto& [id, e] : models_) out.push_back({id, current_loading_status(e)});
  return out;
}

void ModelEngine::set_model_status(const std::string& id, const LoadingStatus& status) {
  std::shared_ptr<StatusHolder> holder;
  {
    std::shared_lock lock(mu_);
    auto it = models_.find(id);
    if (it != models_.end()) holder = it->second.status;
  }
  if (holder) holder->set(status);
  (void)status_sender_.send(ModelStatusEvent{id, status});
}

void ModelEngine::set_entry_status(const std::string& id, const ModelEntry& entry, const LoadingStatus& status) {
  bool current = false;
  {
    std::shared_lock lock(mu_);
    auto it = models_.find(id);
    current = it != models_.end() && it->second.status == entry.status;
  }
  if (current) {
    set_model_status(id, status);
  } else {
    entry.status->set(status);
  }
}

void ModelEngine::backend_unloaded(const std::string& id, const std::shared_ptr<StatusHolder>& status) {
  auto e = entry(id);
  if (!e || e->status != status) return;
  std::unique_lock load(*e->load_lock, std::try_to_lock);
  if (!load.owns_lock()) return;  // the running load settles the status
  if (e->backend->is_loaded() || !std::holds_alternative<Loaded>(current_loading_status(*e))) return;
  set_model_status(id, Unloaded{});
}

uint64_t ModelEngine::first_read(const LoadEnds& ends) {
  uint64_t first = std::numeric_limits<uint64_t>::max();
  for (const auto& [call, place] : ends.reads) first = std::min(first, place);
  return first;
}

rt::CancellationToken ModelEngine::token_now(LoadEnds& ends) const {
  // A load starts ended while a call waits that no waiting read stands before: the loads before
  // a read run whole.
  const uint64_t before = first_read(ends);
  if (std::none_of(ends.waiting.begin(), ends.waiting.end(), [before](const auto& w) { return w.second < before; }))
    return ends.token;
  rt::CancellationToken ended;
  ended.cancel();
  return ended;
}

rt::CancellationToken ModelEngine::load_token(const std::string& id) {
  std::lock_guard lock(load_tokens_mu_);
  return token_now(load_tokens_[id]);
}

void ModelEngine::end_loads(const std::string& id) {
  rt::CancellationToken ended;
  {
    std::lock_guard lock(load_tokens_mu_);
    ended = std::exchange(load_tokens_[id].token, rt::CancellationToken());
  }
  ended.cancel();
  if (auto e = entry(id)) e->backend->cancel_load();
}

void ModelEngine::end_loads_before(const std::string& id, const void* call) {
  {
    std::lock_guard lock(load_tokens_mu_);
    LoadEnds& ends = load_tokens_[id];
    ends.waiting[call] = ++ends.arrivals;
    // A read waits before this call: the loads before that read end once it has begun.
    if (!ends.reads.empty()) {
      ends.end_after_reads = ends.arrivals;
      return;
    }
  }
  end_loads(id);
}

rt::CancellationToken ModelEngine::begin_call(const std::string& id, const void* call) {
  std::lock_guard lock(load_tokens_mu_);
  LoadEnds& ends = load_tokens_[id];
  auto self = ends.waiting.find(call);
  if (self != ends.waiting.end()) {
    // The calls that waited before this one have all begun (or were refused before they could).
    const uint64_t place = self->second;
    std::erase_if(ends.waiting, [place](const auto& waiting) { return waiting.second <= place; });
    std::erase_if(ends.reads, [place](const auto& read) { return read.second <= place; });
    if (ends.end_after_reads <= place) ends.end_after_reads = 0;
  }
  return token_now(ends);
}

void ModelEngine::read_waits(const std::string& id, const void* call) {
  std::lock_guard lock(load_tokens_mu_);
  LoadEnds& ends = load_tokens_[id];
  ends.reads[call] = ++ends.arrivals;
}

void ModelEngine::begin_read(const std::string& id, const void* call) {
  {
    std::lock_guard lock(load_tokens_mu_);
    LoadEnds& ends = load_tokens_[id];
    auto self = ends.reads.find(call);
    if (self == ends.reads.end()) return;
    // The reads that waited before this one have all begun (or were refused before they could).
    const uint64_t place = self->second;
    std::erase_if(ends.reads, [place](const auto& read) { return read.second <= place; });
    if (ends.end_after_reads == 0 || first_read(ends) < ends.end_after_reads) return;
    ends.end_after_reads = 0;
  }
  end_loads(id);
}

std::shared_ptr<std::atomic<uint64_t>> ModelEngine::mark_of(const std::string& id) {
  std::lock_guard lock(stop_marks_mu_);
  auto& mark = stop_marks_[id];
  if (!mark) mark = std::make_shared<std::atomic<uint64_t>>(0);
  return mark;
}

ModelEngine::StopMark ModelEngine::stop_mark(const std::string& id) { return mark_of(id); }

void ModelEngine::stop_replies_before(const std::string& id, uint64_t arrival) {
  const std::shared_ptr<std::atomic<uint64_t>> mark = mark_of(id);
  for (uint64_t seen = mark->load(); seen < arrival && !mark->compare_exchange_weak(seen, arrival);) {
  }
}

Status ModelEngine::unload_model(const std::string& id) {
  footprint::touch(kModelThing, id, footprint::Access::Write);
  end_loads(id);
  auto e = entry(id);
  if (!e) return Err(no_model(id));
  if (e->backend->is_loaded()) {
    e->backend->unload();
  } else {
    e->backend->cancel_load();  // a load under way ends without a server
  }
  set_model_status(id, Unloaded{});
  return {};
}

LoadingStatus current_loading_status(const ModelEntry& entry) { return entry.status->get(); }

std::string summarize_backend_error(const Error& error) {
  std::string_view message = error.message;
  std::string line;
  size_t start = 0;
  while (start <= message.size()) {
    size_t end = message.find('\n', start);
    std::string_view piece = message.substr(start, end == std::string_view::npos ? message.npos : end - start);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    std::string_view trimmed = unicode::trim(piece);
    if (!trimmed.empty()) {
      line = std::string(trimmed);
      break;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (line.empty()) return "The model backend did not start.";
  constexpr size_t kMaxChars = 320;
  if (unicode::char_count(line) <= kMaxChars) return line;
  return std::string(unicode::truncate_chars(line, kMaxChars)) + "...";
}

namespace {

Error load_ended(const std::string& id) {
  return Error(fmt::format("The load of model {} was cancelled before it finished", id), std::string(kLoadCancelled));
}

}  // namespace

Status make_entry_ready(ModelEngine& engine, const std::string& id, const ModelEntry& entry,
                        const ModelOptions& options, const std::optional<rt::CancellationToken>& ended) {
  auto is_ended = [&] { return ended && ended->is_cancelled(); };
  auto changes = entry.status->subscribe();
  LoadingStatus now = current_loading_status(entry);
  if (std::holds_alternative<Loading>(now)) {
    // A follower never loads: what ends the loads ends the one it follows, and it answers with the
    // outcome that load comes to (an unload's: "finished loading as unloaded").
    for (;;) {
      auto next = changes.recv(engine.timings().replaced_check);
      if (!next) {
        if (rt::is_timeout(next.error())) {
          auto registered = engine.entry(id);
          if (!registered || registered->status != entry.status) {
            return Err(fmt::format("Model {} was registered again while it was loading", id));
          }
          continue;
        }
        const std::string text = rt::is_lagged(next.error())
                                     ? fmt::format("channel lagged by {}", rt::lagged_count(next.error()))
                                     : std::string("channel closed");
        return Err(fmt::format("Model status subscription failed: {}", text));
      }
      if (std::holds_alternative<Loading>(*next)) continue;
      if (std::holds_alternative<Loaded>(*next)) return {};
      if (auto* failed = std::get_if<Failed>(&*next)) {
        return Err(fmt::format("Model {} failed to load: {}", id, failed->message));
      }
      return Err(fmt::format("Model {} finished loading as unloaded", id));
    }
  }
  changes = {};
  std::lock_guard load_guard(*entry.load_lock);
  // A load that finished while this task waited for the lock needs no second run.
  if (entry.backend->is_loaded() && std::holds_alternative<Loaded>(current_loading_status(entry))) return {};
  if (is_ended()) {
    // Ended before it began: a load that would fail before it starts anything fails so here too,
    // as it would have run whole; any other ends as cancelled.
    if (Status checked = entry.backend->check_before_load(); !checked) {
      engine.set_entry_status(id, entry, Failed{summarize_backend_error(checked.error())});
      return checked;
    }
    return Err(load_ended(id));
  }
  engine.set_entry_status(id, entry, Loading{0});
  (void)rt::sleep_for(engine.timings().before_load, ended);
  Status loaded = entry.backend->load(options, ended);
  if (!loaded) {
    // A load that an unload ended leaves the model unloaded (the unload has said so already).
    if (loaded.error().kind == kLoadCancelled) {
      if (std::holds_alternative<Loading>(current_loading_status(entry)))
        engine.set_entry_status(id, entry, Unloaded{});
    } else {
      engine.set_entry_status(id, entry, Failed{summarize_backend_error(loaded.error())});
    }
    return loaded;
  }
  engine.set_entry_status(id, entry, Loaded{});
  return {};
}

Status wait_for_model_ready(ModelEngine& engine, const std::string& id, const ModelOptions& options,
                            std::optional<rt::CancellationToken> ended) {
  if (!ended) ended = engine.load_token(id);
  auto e = engine.entry(id);
  if (!e) return Err(no_model(id));
  return make_entry_ready(engine, id, *e, options, ended);
}

}  // namespace qel::model_engine
