#include "platform/shell/shell.h"

#include <algorithm>
#include <thread>

#include "common/footprint.h"
#include "common/log.h"
#include "common/unicode.h"
#include "platform/shell/intake.h"

namespace qel::shell {

bool valid_event_name(std::string_view name) {
  // Letters and digits of any script, and the four separators.
  return !name.empty() && unicode::all_chars(name, [](char32_t c) {
    return unicode::is_alphanumeric(c) || c == U'-' || c == U'/' || c == U':' || c == U'_';
  });
}

std::optional<std::string_view> channel_refusal(const std::optional<std::string>& channel) {
  if (!channel || channel->empty() || valid_event_name(*channel)) return std::nullopt;
  return kInvalidEventName;
}

std::string not_found_text(std::string_view command) { return "Command " + std::string(command) + " not found"; }

Shell::Shell(ApplicationContext context) : context_(std::move(context)), max_in_flight_(kDefaultMaxCallsInFlight) {
  spawner_ = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
}

Shell::~Shell() = default;

void Shell::set_dispatcher(Dispatcher dispatcher) { dispatcher_ = std::move(dispatcher); }
void Shell::set_spawner(Spawner spawner) { spawner_ = std::move(spawner); }
void Shell::set_setup(SetupHook hook) { setup_ = std::move(hook); }
void Shell::add_plugin_command(std::string name, PluginCommand command) {
  plugins_.insert_or_assign(std::move(name), std::move(command));
}

void Shell::spawn(std::function<void()> task) {
  spawner_([task = std::move(task), call = footprint::current()] {
    const footprint::Scope under(call);
    try {
      task();
    } catch (const std::exception& e) {
      QEL_ERROR("shell", "a task failed: {}", e.what());
    } catch (...) {
      QEL_ERROR("shell", "a task failed");
    }
  });
}

Status Shell::emit(std::string_view event, const Json& payload) { return queue_event(std::nullopt, event, payload); }

Status Shell::emit_to(std::string_view window, std::string_view event, const Json& payload) {
  return queue_event(std::string(window), event, payload);
}

Status Shell::emit(std::string_view event, WrittenJson payload) {
  return queue_event(std::nullopt, event, std::move(payload));
}

Status Shell::emit_to(std::string_view window, std::string_view event, WrittenJson payload) {
  return queue_event(std::string(window), event, std::move(payload));
}

Status Shell::queue_event(std::optional<std::string> target, std::string_view name, Reply payload) {
  if (!valid_event_name(name)) return Err(std::string(kInvalidEventName));
  QEL_TRY(payload, checked_reply(std::move(payload)));
  std::lock_guard lock(events_mu_);
  // Held across the delivery, so that an event emitted meanwhile waits for this one to be out.
  if (events_.empty() && !drain_scheduled_ && !has_listener(name) &&
      deliver_event_now(target, name, payload)) {
    return Ok();
  }
  events_.push_back({std::move(target), std::string(name), std::move(payload)});
  if (!drain_scheduled_) {
    drain_scheduled_ = true;
    std::weak_ptr<Shell> weak = weak_from_this();
    post([weak] {
      if (auto self = weak.lock()) self->drain_events();
    });
  }
  return Ok();
}

void Shell::drain_events() {
  std::deque<PendingEvent> batch;
  {
    std::lock_guard lock(events_mu_);
    batch.swap(events_);
    drain_scheduled_ = false;
  }
  for (auto& e : batch) {
    std::vector<std::function<void(const Json&)>> callbacks;
    {
      std::lock_guard lock(listeners_mu_);
      for (auto& [id, l] : listeners_) {
        if (l.first == e.name) callbacks.push_back(l.second);
      }
    }
    // Native listeners get a free-form value; the pages get the payload as it was given.
    Json value = callbacks.empty() ? Json() : reply_value(e.payload);
    for (auto& cb : callbacks) {
      try {
        cb(value);
      } catch (const std::exception& ex) {
        QEL_ERROR("shell", "listener of {} failed: {}", e.name, ex.what());
      }
    }
    deliver_event(e.target, e.name, e.payload);
  }
}

bool Shell::has_listener(std::string_view event) {
  std::lock_guard lock(listeners_mu_);
  for (const auto& [id, l] : listeners_) {
    if (l.first == event) return true;
  }
  return false;
}

std::uint64_t Shell::listen(std::string event, std::function<void(const Json&)> callback) {
  std::lock_guard lock(listeners_mu_);
  std::uint64_t id = next_listener_++;
  listeners_.emplace(id, std::make_pair(std::move(event), std::move(callback)));
  return id;
}

void Shell::unlisten(std::uint64_t id) {
  std::lock_guard lock(listeners_mu_);
  listeners_.erase(id);
}

void Shell::request_restart() {
  restart_ = true;
  exit_after_answers(0);
}

bool Shell::OpenCalls::wait(std::uint64_t mark, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu);
  return answered.wait_until(lock, deadline, [&] { return arrivals.empty() || *arrivals.begin() > mark; });
}

CallContext::Sink Shell::tracked(std::uint64_t arrival, CallContext::Sink sink) {
  {
    std::lock_guard lock(open_->mu);
    open_->arrivals.insert(arrival);
  }
  return [open = open_, arrival, sink = std::move(sink)](bool ok, Reply value) {
    // Out of the open calls once its answer is passed on, even when that throws.
    struct Leave {
      OpenCalls& open;
      std::uint64_t arrival;
      ~Leave() {
        {
          std::lock_guard lock(open.mu);
          open.arrivals.erase(arrival);
        }
        open.answered.notify_all();
      }
    } leave{*open, arrival};
    if (sink) sink(ok, std::move(value));
  };
}

bool Shell::wait_for_answers(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::uint64_t mark = 0;
  {
    std::lock_guard lock(intake_mu_);
    mark = arrivals_;
  }
  return open_->wait(mark, deadline);
}

void Shell::exit_after_answers(int code, std::chrono::milliseconds bound, std::uint64_t arrival) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::uint64_t mark = 0;
  {
    std::lock_guard lock(intake_mu_);
    if (ending_) return;
    ending_ = true;
    // The calls read after the exit command are refused in arrival order, even those read before
    // it ran (held by the start-up or waiting for room).
    mark = arrival != 0 ? std::min(arrival, arrivals_) : arrivals_;
    ending_mark_ = mark;
  }
  closing_.cancel();
  // The wait holds no thread of the loop, which goes on delivering the answers; the exit is
  // posted behind the last of them.
  std::thread([weak = weak_from_this(), open = open_, mark, deadline, code] {
    if (!open->wait(mark, deadline)) {
      QEL_WARN("shell", "the program ends with calls still unanswered");
    }
    auto self = weak.lock();
    if (!self) return;
    self->post([weak, code] {
      if (auto shell = weak.lock()) shell->exit(code);
    });
  }).detach();
}

bool Shell::run_setup() {
  if (!setup_) return true;
  Status s = [&]() -> Status {
    try {
      return setup_(*this);
    } catch (const std::exception& e) {
      return Err(std::string("setup panicked: ") + e.what());
    }
  }();
  if (!s.ok()) {
    QEL_ERROR("shell", "setup failed: {}", s.error().message);
    {
      std::lock_guard lock(intake_mu_);
      refusal_ = "setup failed: " + s.error().message;
    }
    setup_failed(s.error().message);
    return false;
  }
  return true;
}

void Shell::setup_failed(const std::string&) { exit(1); }

void Shell::hold_calls(std::function<bool(std::string_view)> runs_early) {
  std::lock_guard lock(intake_mu_);
  holding_ = true;
  runs_early_ = std::move(runs_early);
}

bool Shell::holding_calls() const {
  std::lock_guard lock(intake_mu_);
  return holding_;
}

void Shell::setup_finished(Status outcome) {
  std::weak_ptr<Shell> weak = weak_from_this();
  post([weak, outcome = std::move(outcome)]() mutable {
    if (auto self = weak.lock()) self->release_held_calls(std::move(outcome));
  });
}

void Shell::release_held_calls(Status outcome) {
  if (!outcome.ok()) QEL_ERROR("shell", "setup failed: {}", outcome.error().message);
  std::deque<WaitingCall> held;
  std::vector<std::shared_ptr<EarlyAnswer>> early;
  std::optional<std::string> refusal;
  {
    std::lock_guard lock(intake_mu_);
    holding_ = false;
    runs_early_ = nullptr;
    held.swap(held_);
    early.swap(early_);
    if (!outcome.ok() && !refusal_) refusal_ = "setup failed: " + outcome.error().message;
    refusal = refusal_;
  }
  // The calls that ran meanwhile and are still under way are answered with the failure too (their
  // own answer, should it come, goes nowhere): every call read until the failure gets it.
  if (!outcome.ok() && refusal) {
    for (const auto& answer : early) {
      CallContext::Sink sink;
      {
        std::lock_guard lock(answer->mu);
        sink = std::move(answer->sink);
        answer->sink = nullptr;
      }
      if (sink) sink(false, Json(*refusal));
    }
  }
  // In arrival order, as if they came now: refused after a failure, else passed on or waiting
  // for room as any call.
  for (WaitingCall& call : held) handle_call(std::move(call.call), std::move(call.sink));
  if (!outcome.ok()) setup_failed(outcome.error().message);
}

void Shell::set_max_calls_in_flight(std::size_t limit) {
  bool post_admit = false;
  {
    std::lock_guard lock(intake_mu_);
    max_in_flight_ = std::max<std::size_t>(limit, 1);
    if (!waiting_.empty() && !admit_posted_) post_admit = admit_posted_ = true;
  }
  if (post_admit) post_admit_waiting();
}

std::size_t Shell::max_calls_in_flight() const {
  std::lock_guard lock(intake_mu_);
  return max_in_flight_;
}

void Shell::set_never_held(std::function<bool(std::string_view)> never_held) {
  std::lock_guard lock(intake_mu_);
  never_held_ = std::move(never_held);
}

void Shell::set_named_things(NamedThings named_things) {
  std::lock_guard lock(intake_mu_);
  named_things_ = std::move(named_things);
}

std::vector<Shell::WaitingCall> Shell::take_overtaken(const IncomingCall& call, std::unique_lock<std::mutex>& lock) {
  if (!named_things_ || waiting_.empty()) return {};
  // Only this thread changes the queue: the things are read without the lock (they may look at
  // the file system), and the positions found stay valid.
  const NamedThings named = named_things_;
  const std::size_t count = waiting_.size();
  lock.unlock();
  const AppHandle self = shared_from_this();
  using Things = std::map<std::string, bool>;
  auto conflict = [](const Things& a, const Things& b) {
    for (const auto& [thing, shared] : a) {
      auto it = b.find(thing);
      if (it != b.end() && !(shared && it->second)) return true;
    }
    return false;
  };
  std::vector<Things> going = {named(call, self)};
  std::vector<std::size_t> taken;  // latest first
  if (!going.front().empty()) {
    for (std::size_t i = count; i-- > 0;) {
      Things things = named(waiting_[i].call, self);
      if (things.empty()) continue;
      if (std::any_of(going.begin(), going.end(), [&](const Things& g) { return conflict(g, things); })) {
        taken.push_back(i);
        going.push_back(std::move(things));
      }
    }
  }
  lock.lock();
  std::vector<WaitingCall> out;
  out.reserve(taken.size());
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) out.push_back(std::move(waiting_[*it]));
  for (std::size_t i : taken) waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
  return out;
}

void Shell::handle_call(IncomingCall call, CallContext::Sink sink) {
  // Refused before anything copies or walks the arguments, and before they take a place.
  if (const Json* args = std::get_if<Json>(&call.body); args && nests_deeper_than(*args, kMaxCallNesting)) {
    QEL_WARN("shell", "refused {}: its arguments nest too deep", call.command);
    CallContext(call.command, std::move(sink)).reject(Json(too_deep_text(call.command)));
    return;
  }
  std::vector<WaitingCall> overtaken;
  {
    std::unique_lock lock(intake_mu_);
    if (call.arrival == 0) {
      // A call arriving once the shell is ending is not started: nothing it would do is kept.
      if (ending_) {
        lock.unlock();
        CallContext(call.command, std::move(sink)).reject(Json(std::string(kEndingText)));
        return;
      }
      call.arrival = ++arrivals_;
      sink = tracked(call.arrival, std::move(sink));
    }
    if (refusal_) {
      Json refused(*refusal_);
      lock.unlock();
      CallContext(call.command, std::move(sink)).reject(std::move(refused));
      return;
    }
    if (holding_ && (!held_.empty() || !runs_early_ || !runs_early_(call.command))) {
      held_.push_back({std::move(call), std::move(sink)});
      return;
    }
    const bool room = in_flight_ < max_in_flight_ && waiting_.empty();
    if (!room && !(never_held_ && never_held_(call.command))) {
      waiting_.push_back({std::move(call), std::move(sink)});
      return;
    }
    if (!room) overtaken = take_overtaken(call, lock);
    in_flight_ += 1 + overtaken.size();
  }
  // A control past the calls waiting for room: those on its things that arrived before it go
  // first, past the limit too.
  for (WaitingCall& earlier : overtaken) run_call(std::move(earlier.call), std::move(earlier.sink));
  run_call(std::move(call), std::move(sink));
}

void Shell::call_finished() {
  bool post_admit = false;
  {
    std::lock_guard lock(intake_mu_);
    --in_flight_;
    if (!waiting_.empty() && !admit_posted_) post_admit = admit_posted_ = true;
  }
  if (post_admit) post_admit_waiting();
}

void Shell::place_taken_back() {
  std::lock_guard lock(intake_mu_);
  ++in_flight_;
}

// Held by the call's answer sink: given back once the answer is out, unless set aside then.
class Shell::Place : public CallPlace {
 public:
  explicit Place(std::weak_ptr<Shell> shell) : shell_(std::move(shell)) {}
  void set_aside() override {
    {
      std::lock_guard lock(mu_);
      if (!held_ || done_) return;
      held_ = false;
    }
    if (auto self = shell_.lock()) self->call_finished();
  }
  void take_back() override {
    {
      std::lock_guard lock(mu_);
      if (held_ || done_) return;
      held_ = true;
    }
    if (auto self = shell_.lock()) self->place_taken_back();
  }
  void answered() {
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      done_ = true;
      if (!held_) return;
    }
    if (auto self = shell_.lock()) self->call_finished();
  }

 private:
  std::weak_ptr<Shell> shell_;
  std::mutex mu_;
  bool held_ = true;
  bool done_ = false;
};

void Shell::post_admit_waiting() {
  std::weak_ptr<Shell> weak = weak_from_this();
  post([weak] {
    if (auto self = weak.lock()) self->admit_waiting();
  });
}

void Shell::admit_waiting() {
  for (;;) {
    WaitingCall next;
    {
      std::lock_guard lock(intake_mu_);
      admit_posted_ = false;
      if (waiting_.empty() || in_flight_ >= max_in_flight_) return;
      next = std::move(waiting_.front());
      waiting_.pop_front();
      ++in_flight_;
    }
    run_call(std::move(next.call), std::move(next.sink));
  }
}

void Shell::run_call(IncomingCall call, CallContext::Sink sink) {
  // A call that runs while start-up holds the others may be answered by the start-up's failure.
  {
    std::lock_guard lock(intake_mu_);
    if (holding_) {
      auto early = std::make_shared<EarlyAnswer>();
      early->sink = std::move(sink);
      std::erase_if(early_, [](const std::shared_ptr<EarlyAnswer>& a) {
        std::lock_guard answered(a->mu);
        return !a->sink;
      });
      early_.push_back(early);
      sink = [early](bool ok, Reply value) {
        CallContext::Sink once;
        {
          std::lock_guard lock(early->mu);
          once = std::move(early->sink);
          early->sink = nullptr;
        }
        if (once) once(ok, std::move(value));
      };
    }
  }
  // The place is given back once the answer is out, from whichever thread gives it. The call's
  // context hands its sink the one answer in every case (a context dropped unsettled rejects), so
  // the sink gives the place back after passing the answer on, even when that throws.
  auto place = std::make_shared<Place>(weak_from_this());
  CallContext reply(call.command, [sink = std::move(sink), place](bool ok, Reply value) {
    struct Release {
      Place& place;
      ~Release() { place.answered(); }
    } release{*place};
    if (sink) sink(ok, std::move(value));
  });
  reply.set_place(place);
  // A call read after the exit command, held by the start-up or waiting for room until now.
  bool after_end = false;
  {
    std::lock_guard lock(intake_mu_);
    after_end = ending_ && call.arrival > ending_mark_;
  }
  if (after_end) {
    reply.reject(Json(std::string(kEndingText)));
    return;
  }
  if (answers_take_pieces()) reply.pass_pieces();
  Invocation inv{.command = std::move(call.command),
                 .body = std::move(call.body),
                 .repeated_keys = std::move(call.repeated_keys),
                 .window = std::move(call.window),
                 .webview = std::move(call.webview),
                 .origin = std::move(call.origin),
                 .grants = {},
                 .reply = std::move(reply),
                 .app = shared_from_this(),
                 .arrival = call.arrival};
  const RuntimeAuthority& authority = *context_.authority;
  try {
    bool shell_command = inv.command.rfind("plugin:", 0) == 0;
    if (shell_command || !inv.origin.local || authority.table().app_commands_governed) {
      auto grants = authority.resolve_access(inv.command, inv.window, inv.webview, inv.origin);
      if (!grants.ok()) {
        QEL_DEBUG("shell", "refused {}", inv.command);
        inv.reply.reject(Json(grants.error().message));
        return;
      }
      inv.grants = std::move(grants).value();
    }
    if (shell_command) {
      auto it = plugins_.find(inv.command);
      if (it == plugins_.end()) {
        inv.reply.reject(Json(not_found_text(inv.command)));
        return;
      }
      it->second(std::move(inv));
      return;
    }
    bool handled = dispatcher_ && dispatcher_(inv);
    if (!handled && inv.reply.pending()) inv.reply.reject(Json(not_found_text(inv.command)));
  } catch (const std::exception& e) {
    inv.reply.reject(Json("command " + inv.command + " failed: " + e.what()));
  }
}

}  // namespace qel::shell
