#include "src/dispatcher.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/footprint.h"
#include "common/url.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/turns.h"
#include "platform/shell/shell.h"
#include "src/bindings/command_table.h"
#include "src/commands/app_paths.h"
#include "src/commands/order_keys.h"
#include "src/dashboard_commands/client_holder.h"
#include "src/db/database_state.h"
#include "src/db/vector_db/vector_db_state.h"
#include "src/extensions/commands/invoke.h"
#include "src/extensions/extension_manager.h"
#include "src/model_engine/engine_state.h"
#include "src/utils/log_buffer.h"

namespace qel::app {

namespace {

using commands::Command;
using commands::InjectedKind;
using commands::Json;

template <class S>
std::shared_ptr<void> managed(const shell::Invocation& inv) {
  return inv.app ? std::static_pointer_cast<void>(inv.app->states().get<S>()) : nullptr;
}

std::shared_ptr<void> shared_state(const shell::Invocation& inv, InjectedKind kind) {
  switch (kind) {
    case InjectedKind::Database: return managed<DatabaseState>(inv);
    case InjectedKind::ModelEngine: return managed<ModelEngineState>(inv);
    case InjectedKind::VectorDb: return managed<VectorDbState>(inv);
    case InjectedKind::ClientHolder: return managed<DashboardClientHolderState>(inv);
    case InjectedKind::ExtensionManager: return managed<ExtensionManagerState>(inv);
    default: return nullptr;
  }
}

// `turns`, when given, holds the call's turns on its things: an answer written in pieces reads them
// when it is handed on (a listing streamed from the database), so the turns last until it is out.
void run(commands::Call& call, const std::shared_ptr<void>& turns = nullptr) {
  shell::CallContext& reply = call.invocation().reply;
  // The waits deep inside the command set the call's place aside (shell::CallWaits).
  const shell::CallContext::Running running(reply);
  commands::CommandResult answer = call.command().entry->handler.run(call);
  if (answer.ok()) {
    shell::Reply value = std::move(answer).value();
    // (The turns' holder owns no object, only its release: it counts as given while it has owners.)
    if (auto* written = std::get_if<shell::WrittenJson>(&value); turns.use_count() > 0 && written && written->pieces) {
      written->pieces = std::make_shared<const shell::WrittenJson::Pieces>(
          [pieces = std::move(written->pieces), turns](const shell::WrittenJson::Put& put) { return (*pieces)(put); });
    }
    reply.resolve(std::move(value));
  } else {
    reply.reject(std::move(answer).error());
  }
}

// ---------------------------------------------------------------------------------------------
// The order of calls on one thing
//
// Each call that names things (its row's order) takes its place in the queue of each of them when
// the shell passes it on, which is the order the shell read the calls. A write starts once it is
// first in every queue it stands in, a read once only reads stand before it in each (in a kind's
// listing, the calls on single members stand beside each other and beside a read of one member,
// and a read of one member beside everything but a write of the whole listing); it leaves its
// queues when its answer is out, and the calls behind it then start. A waiting call holds no
// thread, and its place among the calls under way is set aside: it is started as a task only when
// its turn comes. Every call waits only for calls that arrived before it, so no two wait for each
// other.

// How a call stands in one thing's queue. On a thing itself a call writes or reads; on the listing
// of a kind it reads or writes the whole listing, or stands for a call on one member.
enum class Turn : unsigned char {
  Write,      // alone
  Read,       // beside reads and the calls on one member that only read it
  WriteOne,   // a write of one member (or a new one): beside the other calls on members
  ReadOne,    // a read of one member: beside everything but a write of the whole
};

constexpr size_t kTurns = 4;

// Whether two turns on one thing may run at once.
constexpr bool beside(Turn a, Turn b) {
  if (a == Turn::Write || b == Turn::Write) return false;
  if (a == Turn::ReadOne || b == Turn::ReadOne) return true;
  return a == b;
}
// One call naming a thing twice: the turn that covers both.
constexpr Turn covering(Turn a, Turn b) {
  if (a == b || b == Turn::ReadOne) return a;
  if (a == Turn::ReadOne) return b;
  return Turn::Write;
}

class CallOrder {
 public:
  // A thing's queue entry: the call's ticket, and how it stands there.
  struct Entry {
    uint64_t ticket;
    Turn turn;
  };
  using Keys = std::map<std::string, Turn>;  // thing and identity -> the call's turn

  // Main thread, in arrival order. Whether the call's turn is now (its caller starts it then);
  // otherwise `start` is run when its turn comes. Either way the call leaves (leave(ticket)) once
  // answered.
  bool enter(Keys keys, std::function<void(uint64_t)> start, uint64_t& ticket) {
    bool now = true;
    {
      std::lock_guard lock(mu_);
      ticket = next_++;
      for (const auto& [key, turn] : keys) {
        Queue& queue = queues_[key];
        queue.entries.push_back({ticket, turn});
        ++queue.count[static_cast<size_t>(turn)];
      }
      now = may_start(ticket, keys);
      if (!now) waiting_.emplace(ticket, Waiting{std::move(keys), std::move(start)});
    }
    return now;
  }

  // Whether a call not yet answered stands in the queue of `key` with a write.
  bool written(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = queues_.find(key);
    return it != queues_.end() && it->second.count[static_cast<size_t>(Turn::Write)] > 0;
  }

  void leave(uint64_t ticket, const Keys& keys) {
    std::vector<std::pair<uint64_t, std::function<void(uint64_t)>>> ready;
    {
      std::lock_guard lock(mu_);
      std::set<uint64_t> candidates;
      for (const auto& [key, turn] : keys) {
        auto it = queues_.find(key);
        if (it == queues_.end()) continue;
        std::deque<Entry>& entries = it->second.entries;
        auto at = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.ticket == ticket; });
        if (at == entries.end()) continue;
        const Turn left = at->turn;
        at = entries.erase(at);
        --it->second.count[static_cast<size_t>(left)];
        if (entries.empty()) {
          queues_.erase(it);
          continue;
        }
        // The calls that may now start on this thing: those behind it that could not run beside
        // it, up to the first write, which nothing behind passes. (The others were not held back
        // by it: a read leaving a line of reads lets nobody new in.)
        for (; at != entries.end(); ++at) {
          if (!beside(at->turn, left)) candidates.insert(at->ticket);
          if (at->turn == Turn::Write) break;
        }
      }
      for (uint64_t head : candidates) {
        auto w = waiting_.find(head);
        if (w == waiting_.end() || !may_start(head, w->second.keys)) continue;
        ready.emplace_back(head, std::move(w->second.start));
        waiting_.erase(w);
      }
    }
    for (auto& [next, start] : ready) start(next);
  }

 private:
  struct Waiting {
    Keys keys;
    std::function<void(uint64_t)> start;
  };
  // In each of its queues, every call before it may run beside it (a write: none stands before it).
  bool may_start(uint64_t ticket, const Keys& keys) const {
    for (const auto& [key, turn] : keys) {
      auto it = queues_.find(key);
      if (it == queues_.end()) return false;
      const Queue& queue = it->second;
      // Only turns that cannot run beside this one make it wait; none in line, nothing to look for
      // (a thing every call stands in, such as the application data as a whole, holds mostly reads).
      bool blockers = false;
      for (size_t k = 0; k < kTurns; ++k) {
        const size_t others = queue.count[k] - (k == static_cast<size_t>(turn) ? 1 : 0);
        if (others > 0 && !beside(turn, static_cast<Turn>(k))) blockers = true;
      }
      if (!blockers) continue;
      for (const Entry& e : queue.entries) {
        if (e.ticket == ticket) break;
        if (!beside(turn, e.turn)) return false;
      }
    }
    return true;
  }

  // A thing's calls in arrival order, and how many stand there in each turn.
  struct Queue {
    std::deque<Entry> entries;
    std::array<size_t, kTurns> count{};
  };

  std::mutex mu_;
  uint64_t next_ = 0;
  std::map<std::string, Queue> queues_;
  std::map<uint64_t, Waiting> waiting_;
};

CallOrder& call_order() {
  static CallOrder* order = new CallOrder();  // outlives the tasks that leave it at the end
  return *order;
}

// The key of one thing: "{thing}\0{identity}"; of the listing of a kind: "{thing}\1".
using footprint::listing_key;
using footprint::thing_key;

// The things a call names, each as "{thing}\0{identity}" with its turn, and the listings of their
// kinds; none when its row orders nothing.
CallOrder::Keys named_keys(const Command& command, const Json* sent, const shell::AppHandle& app) {
  const commands::CallOrder& order = command.entry->order;
  CallOrder::Keys keys;
  if (order.kind != commands::OrderKind::Writes && order.kind != commands::OrderKind::Reads) return keys;
  const bool shared = order.kind == commands::OrderKind::Reads;
  const commands::OrderArgs args(command, sent, app, [](std::string_view key) { return call_order().written(std::string(key)); });
  auto take = [&](std::string key, Turn turn) {
    auto [it, inserted] = keys.emplace(std::move(key), turn);
    if (!inserted) it->second = covering(it->second, turn);  // named twice
  };
  // Every call on one of several things of a kind stands in the kind's listing too: no row can
  // leave a listing's readers unaware of it.
  auto add = [&](const commands::OrderKey& k) {
    switch (k.span) {
      case commands::Span::One:
        take(thing_key(k.thing, k.identity), k.shared ? Turn::Read : Turn::Write);
        if (!k.identity.empty()) take(listing_key(k.thing), k.shared ? Turn::ReadOne : Turn::WriteOne);
        break;
      case commands::Span::Listing: take(listing_key(k.thing), k.shared ? Turn::Read : Turn::Write); break;
      case commands::Span::NewOne: take(listing_key(k.thing), Turn::WriteOne); break;
    }
  };
  if (order.keys_of) {
    commands::OrderKeys named;
    order.keys_of(args, named);
    for (const commands::OrderKey& k : named) add(k);
  }
  if (order.thing.empty()) return keys;
  const std::string thing(order.thing);
  if (order.parameter.empty()) {
    add({thing, {}, shared, order.span});
    return keys;
  }
  const Json* value = args.value(order.parameter, order.member);
  if (!value || value->is_null()) return keys;
  if (order.identity) {
    if (auto identity = order.identity(args, *value)) add({thing, *identity, shared});
  } else if (value->is_string()) {
    add({thing, value->get<std::string>(), shared});
  } else if (value->is_primitive()) {
    add({thing, value->dump(), shared});
  }
  return keys;
}

// The turns a call takes: those of the things it names and, when it names any, a read of the
// application data as a whole, which the removal of all of it writes: that removal takes effect
// after every call on a thing sent before it, and those sent after it find it done. A control
// takes no turn on the whole: the removal may wait for a call that waits for the work the control
// ends (an ingestion waiting for its embedder's download, which a cancel ends), and a control
// behind the removal would then wait for itself.
CallOrder::Keys order_keys(const Command& command, const Json* sent, const shell::AppHandle& app) {
  CallOrder::Keys keys = named_keys(command, sent, app);
  if (!keys.empty() && !command.entry->order.control) keys.emplace(thing_key(commands::kAllDataThing, {}), Turn::Read);
  // The calls that append to the log share their turn on it; get_logs and clear_logs take it alone.
  if (command.entry->order.logs) keys.emplace(thing_key(app::log_buffer::kLogThing, {}), Turn::Read);
  return keys;
}

// The turns a call keeps past its answer (rt::keep_turns): those on files, folders and documents,
// which the work that goes on after the answer writes (a download session, an ingestion's second
// pass), and on the embedding model's files, which that pass reads. Its turns on other things (the session's id, which its controls take) and on the
// application data as a whole are left at the answer, so a pause of the session or the removal of
// all data does not wait for that work.
bool on_a_file(const std::string& key) {
  return key.starts_with(commands::kFilesInThing) ||
         key.starts_with(thing_key(commands::kDataFolderThing, {})) || key == listing_key(commands::kDataFolderThing) ||
         key.starts_with(thing_key("document", {})) || key == listing_key("document") ||
         key == listing_key(app::kEmbeddingModelThing);
}
CallOrder::Keys kept_past_answer(const CallOrder::Keys& keys) {
  CallOrder::Keys out;
  for (const auto& entry : keys) {
    if (on_a_file(entry.first)) out.insert(entry);
  }
  return out;
}
CallOrder::Keys left_at_answer(const CallOrder::Keys& keys) {
  CallOrder::Keys out;
  for (const auto& entry : keys) {
    if (!on_a_file(entry.first)) out.insert(entry);
  }
  return out;
}

// The handle of the turns a call's work keeps (rt::keep_turns): one per call, however often it
// is asked for; the kept turns are left when the last copy goes.
class KeptTurns {
 public:
  std::shared_ptr<void> keep(uint64_t ticket, const CallOrder::Keys& keys,
                             const std::shared_ptr<footprint::Call>& footprint) {
    std::lock_guard lock(mu_);
    if (auto handle = handle_.lock()) return handle;
    if (taken_) return nullptr;  // let go already: the turns are left
    taken_ = true;
    auto handle = std::shared_ptr<void>(new char(0), [ticket, kept = kept_past_answer(keys), footprint](void* p) {
      delete static_cast<char*>(p);
      if (footprint) footprint->kept_turns_left();
      call_order().leave(ticket, kept);
    });
    handle_ = handle;
    return handle;
  }
  bool taken() const {
    std::lock_guard lock(mu_);
    return taken_;
  }

 private:
  mutable std::mutex mu_;
  bool taken_ = false;
  std::weak_ptr<void> handle_;
};

// ---------------------------------------------------------------------------------------------
// The footprint of a call (common/footprint.h): what its work may touch, from its row's turns.

footprint::Turn as_footprint(Turn t) {
  switch (t) {
    case Turn::Write: return footprint::Turn::Write;
    case Turn::Read: return footprint::Turn::Read;
    case Turn::WriteOne: return footprint::Turn::WriteOne;
    case Turn::ReadOne: return footprint::Turn::ReadOne;
  }
  return footprint::Turn::Read;
}
std::map<std::string, footprint::Turn> as_footprint(const CallOrder::Keys& keys) {
  std::map<std::string, footprint::Turn> out;
  for (const auto& [key, turn] : keys) out.emplace(key, as_footprint(turn));
  return out;
}

// A row's order in the words of the table.
std::string row_words(const Command& command) {
  const commands::CallOrder& o = command.entry->order;
  std::string words;
  auto quoted = [](std::string_view s) { return "\"" + std::string(s) + "\""; };
  switch (o.kind) {
    case commands::OrderKind::Unordered: words = "unordered(" + quoted(o.reason) + ")"; break;
    case commands::OrderKind::Unsaid: words = "no order"; break;
    case commands::OrderKind::Writes:
    case commands::OrderKind::Reads: {
      const bool reads = o.kind == commands::OrderKind::Reads;
      if (o.thing.empty() && !o.keys_of) {
        words = reads ? "reads_only()" : "ordered_by()";
        break;
      }
      if (o.thing.empty()) {
        words = "ordered_by_keys(...)";
        break;
      }
      using commands::Span;
      words = std::string(reads ? (o.span == Span::Listing ? "reads_listing(" : "reads(")
                                : (o.span == Span::NewOne    ? "makes_new("
                                   : o.span == Span::Listing ? "writes_listing("
                                                             : "ordered_by(")) +
              quoted(o.thing);
      if (!o.parameter.empty()) words += ", " + quoted(o.parameter);
      if (!o.member.empty()) words += ", " + quoted(o.member);
      words += ")";
      if (o.keys_of) words += ".with_keys(...)";
      break;
    }
  }
  if (o.control) words += ".as_control()";
  if (o.logs) words += ".logging()";
  return std::string(command.name()) + ": " + words;
}

std::shared_ptr<footprint::Call> call_footprint(const Command& command, const CallOrder::Keys& keys, const Json* sent,
                                                const shell::AppHandle& app) {
  if (!footprint::checking()) return nullptr;
  // "{data}" in an exception stands for the application-data folder's canonical path.
  std::string data;
  if (auto base = commands::app_data_dir(app); base.ok()) {
    std::error_code ec;
    data = std::filesystem::weakly_canonical(*base, ec).string();
  }
  // An extension's bridge call goes by the row of its bridge command as well.
  static const shell::AppHandle kNoApp;
  const commands::OrderArgs args(command, sent, kNoApp);
  const bool bridged = command.entry->order.keys_of == &commands::order_keys::extension_bridge;
  const std::string* bridge = bridged ? args.text("command") : nullptr;
  const std::string bridge_row =
      bridge ? "extension_invoke/" + std::string(extensions::commands::dispatch::canonical_command_name(*bridge)) : "";
  std::vector<std::string> excepted;
  for (const type_bindings::FootprintException& e : type_bindings::footprint_exceptions()) {
    if (e.command != command.name() && (bridge_row.empty() || e.command != bridge_row)) continue;
    std::string thing(e.thing);
    if (auto at = thing.find("{data}"); at != std::string::npos) {
      if (data.empty()) continue;
      thing.replace(at, 6, data);
    }
    excepted.push_back(std::move(thing));
  }
  std::string row = row_words(command);
  if (bridge) row += " (the bridge's row " + *bridge + ")";
  return std::make_shared<footprint::Call>(std::string(command.name()), std::move(row), as_footprint(keys),
                                           std::move(excepted));
}

void start_task(const shell::AppHandle& app, std::function<void()> task) {
  if (app) {
    app->spawn(std::move(task));
  } else {
    (void)rt::spawn(std::move(task));
  }
}

commands::Call make_call(const Command& command, shell::Invocation& inv) {
  std::vector<std::shared_ptr<void>> states(command.params.size());
  for (size_t i = 0; i < command.params.size(); ++i) states[i] = shared_state(inv, command.params[i].injected);
  return commands::Call(command, std::move(inv), std::move(states));
}

}  // namespace

std::map<std::string, bool> named_things(const shell::Invocation& inv) {
  const Command* command = type_bindings::find_command(inv.command);
  std::map<std::string, bool> out;
  if (!command) return out;
  for (const auto& [key, turn] : named_keys(*command, std::get_if<Json>(&inv.body), inv.app)) {
    if (key.find('\0') != std::string::npos) out.emplace(key, turn == Turn::Read);
  }
  return out;
}

std::map<std::string, bool> turns_taken(const shell::IncomingCall& call, const shell::AppHandle& app) {
  const Command* command = type_bindings::find_command(call.command);
  std::map<std::string, bool> out;
  if (!command) return out;
  // A listing's turn for one member counts as a write when it writes: two such calls may run
  // beside each other, but a control that takes one along too many stays in arrival order.
  for (const auto& [key, turn] : order_keys(*command, std::get_if<Json>(&call.body), app)) {
    out.emplace(key, turn == Turn::Read || turn == Turn::ReadOne);
  }
  return out;
}

std::map<std::string, ListingTurn> listings_named(const shell::Invocation& inv) {
  const Command* command = type_bindings::find_command(inv.command);
  std::map<std::string, ListingTurn> out;
  if (!command) return out;
  for (const auto& [key, turn] : named_keys(*command, std::get_if<Json>(&inv.body), inv.app)) {
    if (key.find('\0') != std::string::npos || key.empty() || key.back() != '\1') continue;
    const ListingTurn as = turn == Turn::Write  ? ListingTurn::Writes
                           : turn == Turn::Read ? ListingTurn::Reads
                           : turn == Turn::WriteOne ? ListingTurn::WritesOne
                                                    : ListingTurn::ReadsOne;
    out.emplace(key.substr(0, key.size() - 1), as);
  }
  return out;
}

bool dispatch(shell::Invocation& inv) {
  const Command* command = type_bindings::find_command(inv.command);
  if (!command) return false;
  return dispatch_command(*command, inv);
}

bool dispatch_command(const Command& found, shell::Invocation& inv) {
  const Command* command = &found;
  // A synchronous row runs in place unless its work can take long.
  const bool sync = command->entry->mode == commands::Mode::Sync && !command->entry->order.as_task;
  CallOrder::Keys keys = order_keys(*command, std::get_if<Json>(&inv.body), inv.app);
  // What the call's work may touch (only while the check is on): its turns, whichever road it runs.
  std::shared_ptr<footprint::Call> fp = call_footprint(*command, keys, std::get_if<Json>(&inv.body), inv.app);
  if (sync && keys.empty()) {
    commands::Call call = make_call(*command, inv);
    const footprint::Scope under(fp);
    run(call);
    if (fp) fp->answered({});
    return true;
  }
  auto call = std::make_shared<commands::Call>(make_call(*command, inv));
  shell::AppHandle app = call->app();
  if (keys.empty()) {
    start_task(app, [call, fp] {
      const footprint::Scope under(fp);
      run(*call);
      if (fp) fp->answered({});
    });
    return true;
  }
  auto shared_keys = std::make_shared<const CallOrder::Keys>(std::move(keys));
  // 0 while undecided, 1 once the waiting call's place is set aside, 2 once its turn came.
  auto state = std::make_shared<std::atomic<int>>(0);
  auto start = [call, app, shared_keys, state, fp](uint64_t ticket) mutable {
    auto kept = std::make_shared<KeptTurns>();
    // The call leaves its queues once answered (also when its task failed or was never run), so
    // that the one behind it finds the effect in place; the turns its work keeps are left when
    // that work lets them go.
    std::shared_ptr<void> leave(nullptr, [ticket, shared_keys, kept, fp](void*) {
      const bool keeps = kept->taken();
      if (fp) fp->answered(keeps ? as_footprint(kept_past_answer(*shared_keys)) : std::map<std::string, footprint::Turn>{});
      call_order().leave(ticket, keeps ? left_at_answer(*shared_keys) : *shared_keys);
    });
    if (state->exchange(2) == 1) call->invocation().reply.take_place_back();
    start_task(app, [call = std::move(call), leave = std::move(leave), ticket, shared_keys, kept, fp]() mutable {
      const footprint::Scope under(fp);
      // A call that stands in line for one of its things (a fair lock's queue) leaves that
      // thing's queue then.
      const rt::TurnScope turns(
          [ticket, shared_keys](std::string_view thing) {
            CallOrder::Keys on;
            const std::string prefix = std::string(thing) + '\0';
            for (const auto& [key, turn] : *shared_keys) {
              if (key.starts_with(prefix)) on.emplace(key, turn);
            }
            if (!on.empty()) call_order().leave(ticket, on);
          },
          [ticket, shared_keys, kept, fp] { return kept->keep(ticket, *shared_keys, fp); });
      run(*call, leave);
      call.reset();  // the answer is out before the next call starts
      leave.reset();
    });
  };
  uint64_t ticket = 0;
  if (call_order().enter(*shared_keys, start, ticket)) {
    if (!sync) {
      start(ticket);
      return true;
    }
    // A synchronous call whose turn is now runs in place.
    {
      const footprint::Scope under(fp);
      run(*call);
    }
    call.reset();
    if (fp) fp->answered({});
    call_order().leave(ticket, *shared_keys);
    return true;
  }
  // Its place set aside until its turn; given back at once when the turn came meanwhile.
  call->invocation().reply.set_place_aside();
  int undecided = 0;
  if (!state->compare_exchange_strong(undecided, 1)) call->invocation().reply.take_place_back();
  if (command->entry->order.on_wait) command->entry->order.on_wait(*call);
  return true;
}

}  // namespace qel::app
