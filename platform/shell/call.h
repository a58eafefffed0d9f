// One interface call as the shell hands it on: name, arguments, caller, the grants that let it
// through, and the reply that settles the page's pending call exactly once.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/result.h"
#include "platform/shell/access.h"

namespace qel::json {
class RepeatedKeys;  // common/repeated_keys.h
}

namespace qel::shell {

using Json = nlohmann::json;
class Shell;
using AppHandle = std::shared_ptr<Shell>;

// JSON text written already, handed on byte for byte: a declared record as its writer emits it,
// fields in declaration order (a free-form Json would render its keys in byte order instead).
// The text must be one valid JSON value; the call's sink never sees one that is not. Text of any
// origin is parsed once more to check that; text that came out of the JSON text writer
// (`by_writer`) is valid JSON by construction, and only its UTF-8 is checked.
//
// An answer too large to be held whole can be written in pieces instead, when it is handed on:
// `pieces` puts them in order (each one whole UTF-8 sequences, written as json::TextWriter writes).
// It puts nothing before it fails, or puts one whole value even when it fails later (it closes
// what it opened), and answers the error value. A way out that takes the pieces as they come
// (the headless shell's output) writes them so; every other one gets them gathered into `text`.
struct WrittenJson {
  using Put = std::function<void(std::string_view piece)>;
  using Pieces = std::function<Result<void, Json>(const Put& put)>;

  explicit WrittenJson(std::string written) : text(std::move(written)) {}
  // Text that json::TextWriter wrote as one whole value (a record's codec, for example).
  static WrittenJson by_writer(std::string written) {
    WrittenJson out(std::move(written));
    out.from_writer = true;
    return out;
  }
  // Text written piece by piece when it is handed on; `text` stays empty until then.
  static WrittenJson by_pieces(Pieces write) {
    WrittenJson out{std::string()};
    out.from_writer = true;
    out.pieces = std::make_shared<const Pieces>(std::move(write));
    return out;
  }
  std::string text;
  bool from_writer = false;
  std::shared_ptr<const Pieces> pieces;
};

// Runs `pieces` with `put`; their error value when they fail, an exception thrown by them as the
// error "the answer could not be written: …" (what they put before it stands as it is).
Result<void, Json> run_pieces(const WrittenJson::Pieces& pieces, const WrittenJson::Put& put);
// Runs the pieces of `written` (if it has any) into its text; their error value when they fail.
Result<void, Json> gather_pieces(WrittenJson& written);

// An answer or event payload: a free-form value, or written text passed through verbatim.
using Reply = std::variant<Json, WrittenJson>;

// The reply as JSON text: the written text itself, or the free-form value rendered compactly
// (keys in byte order, ill-formed UTF-8 replaced).
std::string reply_text(const Reply& reply);
// The same text appended to `out`.
void append_reply_text(std::string& out, const Reply& reply);
void append_reply_text(std::string& out, const Json& value);
// `before` + the reply's text + `after`. A written reply may be large: its own buffer is taken and
// the framing put around the text in place, so the text is never held twice.
std::string framed_reply_text(std::string_view before, Reply reply, std::string_view after);
// The reply as a free-form value (written text parsed; its member order is lost). For native
// listeners and tests, never for the way to the page.
Json reply_value(const Reply& reply);
// Written text that is not one valid JSON value in UTF-8 is never handed on: ill-formed UTF-8 is
// replaced by U+FFFD; text that is still not valid JSON gives an error. The writer's text is not
// parsed again; its ill-formed UTF-8 is replaced the same way.
Result<Reply> checked_reply(Reply reply);

// A call's place among the calls under way (Shell::max_calls_in_flight). A call that waits for
// something only another call or the user ends (its turn on a thing, a lock, a download) sets its
// place aside meanwhile, so that the calls it waits for, and the calls that would end its wait,
// get in; it takes the place back when it goes on, without waiting for room.
class CallPlace {
 public:
  virtual ~CallPlace() = default;
  virtual void set_aside() = 0;
  virtual void take_back() = 0;
};

// Settles one pending interface call. Movable, not copyable. The first resolve or reject wins;
// later ones do nothing. Destroying an unsettled context (a dropped task, an exception unwinding
// through a command) rejects the call with "command {name} ended without an answer".
class CallContext {
 public:
  using Sink = std::function<void(bool ok, Reply value)>;

  CallContext() = default;
  CallContext(std::string command, Sink sink);
  CallContext(CallContext&&) noexcept = default;
  CallContext& operator=(CallContext&& other) noexcept;
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;
  ~CallContext();

  bool resolve(Reply value);
  bool reject(Reply error);
  // Resolves with the value, or rejects with the error's message text.
  bool settle(Result<Json> result) { return settle<Json>(std::move(result)); }
  template <class T>
    requires std::constructible_from<Reply, T>
  bool settle(Result<T> result) {
    return result.ok() ? resolve(Reply(std::move(result).value())) : reject(Json(result.error().message));
  }
  bool pending() const;
  const std::string& command() const;
  // The sink takes written answers in pieces as they are (else they are gathered first).
  void pass_pieces();
  // The call's place among the calls under way, when the shell gave it one.
  void set_place(std::shared_ptr<CallPlace> place);
  // The place set aside and taken back (nothing without a place). Any thread.
  void set_place_aside() const;
  void take_place_back() const;

  // The call whose work runs on this thread, for the waits deep inside it (CallWaits).
  class Running {
   public:
    explicit Running(const CallContext& call);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    std::shared_ptr<CallPlace> previous_;
  };

 private:
  struct State {
    std::string command;
    Sink sink;
    std::atomic<bool> settled{false};
    bool pass_pieces = false;
    std::shared_ptr<CallPlace> place;
  };
  bool finish(bool ok, Reply value);
  std::shared_ptr<State> state_;
};

// A wait of the call running on this thread (CallContext::Running) for something only another
// call or the user ends: a download, a lock another call holds. Its place is set aside for the
// scope's length. Outside a call it does nothing.
class CallWaits {
 public:
  CallWaits();
  ~CallWaits();
  CallWaits(const CallWaits&) = delete;
  CallWaits& operator=(const CallWaits&) = delete;

 private:
  std::shared_ptr<CallPlace> place_;
};

// Shared states registered with the shell, found by their type.
class StateRegistry {
 public:
  // False when a state of this type is registered already (the first one stays).
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mu_);
    return states_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(state))).second;
  }
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// Raw bytes sent instead of a JSON argument object.
struct BytesPayload {
  std::string bytes;
};
using CallBody = std::variant<Json, BytesPayload>;

// The keys that the text of a call's arguments gave more than once, by their path from the argument
// object (none when no key repeated): the argument value holds each key once.
using RepeatedArgumentKeys = std::shared_ptr<const json::RepeatedKeys>;

struct Invocation {
  std::string command;
  CallBody body = Json::object();
  RepeatedArgumentKeys repeated_keys;
  std::string window;   // label of the calling window
  std::string webview;  // label of the calling webview
  CallOrigin origin;
  std::vector<ResolvedGrant> grants;
  CallContext reply;
  AppHandle app;
  // The call's place in the order the shell read the calls (IncomingCall::arrival).
  std::uint64_t arrival = 0;
};

}  // namespace qel::shell
