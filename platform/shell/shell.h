// The application shell: windows, the command bridge, events and plugins. GtkShell drives a real
// GTK/WebKit window; HeadlessShell offers the same interface without a display.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/runtime/wait.h"
#include "platform/shell/call.h"
#include "platform/shell/context.h"

namespace qel::shell {

// Answers true when it takes the call over (it then moves from it and settles it, now or later),
// false when the name is not one of its commands (the call is left untouched).
using Dispatcher = std::function<bool(Invocation&)>;
// Runs a task somewhere other than the main thread.
using Spawner = std::function<void(std::function<void()>)>;
using SetupHook = std::function<Status(Shell&)>;
// A shell command ("plugin:module|command"); it owns the call and settles it.
using PluginCommand = std::function<void(Invocation&&)>;

struct WindowSpec {
  std::string label;
  std::string page = "index.html";  // path of the embedded interface
  std::string title;
  bool maximized = false;
  bool visible = true;
};

// A call as it arrives from a page.
struct IncomingCall {
  std::string command;
  CallBody body = Json::object();
  RepeatedArgumentKeys repeated_keys;
  std::string window = "main";
  std::string webview = "main";
  CallOrigin origin;
  // The call's place in the order the shell read the calls, from 1; set by handle_call (a call
  // held for the start-up keeps the place it arrived at).
  std::uint64_t arrival = 0;
};

// What the dialog plugin asks the user.
struct DialogRequest {
  enum class Kind { Open, Save, Message } kind = Kind::Open;
  std::string title;
  std::string message;           // Message only
  bool directory = false;        // Open only
  bool multiple = false;         // Open only
  std::optional<std::string> default_path;
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;  // name, extensions
};

bool valid_event_name(std::string_view name);  // letters and digits of any script, '-', '/', ':', '_'; not empty
inline constexpr std::string_view kInvalidEventName =
    "only alphanumeric, '-', '/', ':', '_' permitted for event names";
// Why events named by a call's `channel` (sent after a name of the program's own, such as
// "onMessageToken:") cannot be sent: kInvalidEventName when the channel has a character no event
// name allows; none without a channel or for an empty one.
std::optional<std::string_view> channel_refusal(const std::optional<std::string>& channel);
// "Command {name} not found"
std::string not_found_text(std::string_view command);

// How many interface calls may be under way at once unless set otherwise. Each asynchronous call
// holds a worker thread of the runtime while it runs, so this also bounds those threads.
inline constexpr std::size_t kDefaultMaxCallsInFlight = 64;
// How long an ending shell waits for the answers of the calls that arrived before its end.
inline constexpr std::chrono::milliseconds kEndingAnswersBound{15000};
// The refusal of a call that arrives once the shell is ending.
inline constexpr std::string_view kEndingText = "the program is ending";

class Shell : public std::enable_shared_from_this<Shell> {
 public:
  explicit Shell(ApplicationContext context);
  virtual ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Assembly, before run().
  void set_dispatcher(Dispatcher dispatcher);
  void set_spawner(Spawner spawner);
  void set_setup(SetupHook hook);
  void add_plugin_command(std::string name, PluginCommand command);
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    return states_.manage(std::move(state));
  }

  StateRegistry& states() { return states_; }
  const ApplicationContext& context() const { return context_; }
  AppHandle handle() { return shared_from_this(); }

  // Any thread.
  void spawn(std::function<void()> task);
  Status emit(std::string_view event, const Json& payload);
  Status emit_to(std::string_view window, std::string_view event, const Json& payload);
  // A payload written already (a declared record): reaches the pages verbatim, in field order.
  Status emit(std::string_view event, WrittenJson payload);
  Status emit_to(std::string_view window, std::string_view event, WrittenJson payload);
  // Native listeners run on the main thread, in emission order, before the pages get the event.
  std::uint64_t listen(std::string event, std::function<void(const Json&)> callback);
  void unlisten(std::uint64_t id);
  virtual void post(std::function<void()> task) = 0;  // runs on the main thread, in posting order
  virtual void exit(int code) = 0;                     // ends the event loop; run() returns code
  // Cancelled once the shell is ending: its input has ended (the headless shell) or it exits.
  // Work that would only hold the ending back (an update download, a model load) watches it.
  const rt::CancellationToken& closing() const { return closing_; }
  // Any thread: the shell ends (exit(code)) once every call that arrived until now has its answer,
  // or once `bound` has passed: the calls arriving from now on are refused with kEndingText, and
  // closing() is cancelled at once so that work that only waits for an end lets its calls answer.
  // The exit command, a restart and the close of the last window end this way: a write sent
  // before them is answered and kept.
  // A call that asks for the end itself (the exit command) gives its `arrival`: the calls that
  // arrived after it are refused too, also those still held or waiting for room.
  void exit_after_answers(int code, std::chrono::milliseconds bound = kEndingAnswersBound, std::uint64_t arrival = 0);
  // Any thread: waits until every call that arrived until now has its answer; false when `bound`
  // passed first.
  bool wait_for_answers(std::chrono::milliseconds bound);
  void request_restart();
  bool restart_requested() const { return restart_.load(); }

  // Main thread.
  virtual Status create_window(const WindowSpec& window_spec) = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual Status focus_window(std::string_view label) = 0;
  virtual Status show_window(std::string_view label) = 0;
  virtual void show_dialog(const std::string& window, DialogRequest request, std::function<void(Json)> done) = 0;
  virtual Status open_with_system(const std::string& uri) = 0;
  // Tells the person at the screen something the start did that they should know of (a folder
  // moved aside); any thread. A shell without a screen (headless) drops it: the log has it.
  virtual void show_notice(const std::string& /*title*/, const std::string& /*text*/) {}
  // Runs the setup hook once the loop is ready, then the loop; gives the exit code.
  virtual int run() = 0;

  // The entry of every interface call, on the main thread. `sink` gets the one answer; it may be
  // called from any thread. Arguments nesting deeper than kMaxCallNesting levels are refused at
  // once. At most max_calls_in_flight() calls are under way (passed on and not yet answered, and
  // not waiting with their place set aside: CallPlace); further calls wait their turn, in arrival
  // order, but those set_never_held names.
  void handle_call(IncomingCall call, CallContext::Sink sink);

  // The limit of calls under way at once; at least 1. Any thread.
  void set_max_calls_in_flight(std::size_t limit);
  std::size_t max_calls_in_flight() const;
  // The commands that are never held behind the limit (the controls that end or stop the work of
  // other calls: a cancel, a pause, an unload): such a call is passed on at once, past the calls
  // waiting for room. Before run().
  void set_never_held(std::function<bool(std::string_view command)> never_held);
  // The things a call names as the dispatcher orders its calls, each with whether the call only
  // reads it. A call passed on past the calls waiting for room takes with it, in arrival order,
  // those of them it would otherwise overtake on a thing (both on one thing, not both reading),
  // and those that they in turn would overtake: a control never runs before a call on its thing
  // that arrived first. Without this function a control passes every waiting call. Before run().
  using NamedThings = std::function<std::map<std::string, bool>(const IncomingCall& call, const AppHandle& app)>;
  void set_named_things(NamedThings named_things);

  // Start-up that goes on after the setup hook has returned: the hook calls hold_calls before it
  // returns and hands the outcome of that work to setup_finished once it is known (any thread).
  // Meanwhile a call is passed on only when `runs_early` takes its command and no call is held;
  // every other call is held, in arrival order, so that no call overtakes one that arrived before
  // it. Success passes the held calls on; a failure is the setup's failure: logged as "setup
  // failed: {message}", the held calls and every later one are refused with that text, and
  // setup_failed ends the shell.
  void hold_calls(std::function<bool(std::string_view command)> runs_early);
  void setup_finished(Status outcome);
  // Whether calls are held for the start-up still under way. Any thread.
  bool holding_calls() const;

 protected:
  // Whether this shell's answer sinks take written answers in pieces (WrittenJson::pieces) as they
  // are; when not, such an answer is gathered into one text before its sink gets it.
  virtual bool answers_take_pieces() const { return false; }
  // Runs the setup hook; an error is logged and handed to setup_failed.
  bool run_setup();
  // The setup hook failed (logged already as "setup failed: {message}"): every call from now on
  // is refused with that text. This default then ends the event loop with exit code 1.
  virtual void setup_failed(const std::string& message);
  // Hands one event to the pages (all windows, or the target's); main thread.
  virtual void deliver_event(const std::optional<std::string>& target, const std::string& name,
                             const Reply& payload) = 0;
  // Any thread, with no earlier event waiting and no native listener of `name`: hands the event to
  // the pages from the emitting thread when nothing the main thread was asked to do earlier can
  // still come out before it; false (nothing done) leaves the event to the main thread.
  virtual bool deliver_event_now(const std::optional<std::string>& target, std::string_view name,
                                 const Reply& payload) {
    (void)target;
    (void)name;
    (void)payload;
    return false;
  }

 private:
  struct PendingEvent {
    std::optional<std::string> target;
    std::string name;
    Reply payload;
  };
  Status queue_event(std::optional<std::string> target, std::string_view name, Reply payload);
  void drain_events();
  bool has_listener(std::string_view event);
  // Passes an admitted call on: permission check, then the plugin or the dispatcher.
  void run_call(IncomingCall call, CallContext::Sink sink);
  // A call under way was answered: its place goes to the next waiting call.
  void call_finished();
  // A call whose place was set aside goes on: it takes a place without waiting for room.
  void place_taken_back();
  class Place;
  // Main thread: starts waiting calls while there is room.
  void admit_waiting();
  // Main thread: the end of the start-up that held calls.
  void release_held_calls(Status outcome);
  void post_admit_waiting();

  // The calls that arrived and have no answer yet, by arrival (shared with an ending's waiter).
  struct OpenCalls {
    std::mutex mu;
    std::condition_variable answered;
    std::set<std::uint64_t> arrivals;
    // Whether every call up to `mark` has its answer, waiting at most until `deadline`.
    bool wait(std::uint64_t mark, std::chrono::steady_clock::time_point deadline);
  };
  // The sink of a call that arrived: it stands among the open calls until its answer is out.
  CallContext::Sink tracked(std::uint64_t arrival, CallContext::Sink sink);

  ApplicationContext context_;
  rt::CancellationToken closing_;
  std::shared_ptr<OpenCalls> open_ = std::make_shared<OpenCalls>();
  bool ending_ = false;  // exit_after_answers was asked; under intake_mu_
  std::uint64_t ending_mark_ = 0;  // the last arrival answered rather than refused once ending_
  StateRegistry states_;
  Dispatcher dispatcher_;
  Spawner spawner_;
  SetupHook setup_;
  std::map<std::string, PluginCommand> plugins_;
  std::atomic<bool> restart_{false};

  struct WaitingCall {
    IncomingCall call;
    CallContext::Sink sink;
  };
  // Main thread, with intake_mu_ held by `lock`: the waiting calls that the control `call` would
  // overtake on one of its things (set_named_things), taken out of the queue in arrival order.
  std::vector<WaitingCall> take_overtaken(const IncomingCall& call, std::unique_lock<std::mutex>& lock);
  mutable std::mutex intake_mu_;
  std::size_t max_in_flight_;
  std::size_t in_flight_ = 0;
  std::uint64_t arrivals_ = 0;
  std::deque<WaitingCall> waiting_;
  bool admit_posted_ = false;
  std::optional<std::string> refusal_;  // the failed setup's text
  bool holding_ = false;                 // hold_calls until setup_finished
  std::function<bool(std::string_view)> runs_early_;
  std::function<bool(std::string_view)> never_held_;
  NamedThings named_things_;
  std::deque<WaitingCall> held_;
  // The answer of a call that ran while start-up held the others: given once, by the call or, when
  // the start-up fails first, by the failure.
  struct EarlyAnswer {
    std::mutex mu;
    CallContext::Sink sink;
  };
  std::vector<std::shared_ptr<EarlyAnswer>> early_;

  std::mutex events_mu_;
  std::deque<PendingEvent> events_;
  bool drain_scheduled_ = false;
  std::mutex listeners_mu_;
  std::uint64_t next_listener_ = 1;
  std::map<std::uint64_t, std::pair<std::string, std::function<void(const Json&)>>> listeners_;
};

}  // namespace qel::shell
