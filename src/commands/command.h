// The frame of the interface's commands: the table's row, the call a handler answers, what it
// answers with, and the reading of its declared parameters.
//
// A command is one row of the command table (src/bindings/command_table.cpp) and one handler
// `handle_X` in `X.cpp` of its folder. The handler takes the row's parameters in the row's order,
// typed; the frame reads them and hands them in:
//
//   {"stop_generation", Async, "model_engine, model_id: text", "result<json,json>",
//    handler<&handle_stop_generation>, unordered("fires the stop signal ...").as_control()},
//
//   CommandResult handle_stop_generation(ModelEngineState& engine, std::string model_id);
//
// Rules:
// - A parameter the interface sends is read once, with the codec of the handler's type (the
//   record codec's error texts); a parameter the shell supplies (no type in the row) is taken by
//   its kind: `const shell::AppHandle&`, `const Window&`, a shared state as `S&` or
//   `std::shared_ptr<S>`. A handler may take `const Call&` first; it is no parameter of the row.
// - The first parameter in row order that cannot be taken rejects the call with the shell's text;
//   the handler does not run. At start the dispatcher checks every handler's types against its
//   row and refuses a table where they differ.
// - The row ends with the order of its calls (CallOrder below): what they write, that they only
//   read, or why they take no turn. A row that says none of these fails the table's test.
// - The handler answers a free-form JSON value (object keys in byte order), a declared record
//   written in field order (`reply_record`), or rejects with one of the system's error shapes
//   (common/error_shapes.h) or a plain message (`reject_message`).
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/call_order.h"
#include "common/codec.h"
#include "common/error_shapes.h"
#include "common/footprint.h"
#include "common/repeated_keys.h"
#include "common/result.h"
#include "common/url.h"
#include "platform/shell/call.h"
#include "src/startup/shared_states.h"

namespace qel::db::chat {
template <class Id>
struct BasicThreadData;  // src/db/chat/thread.h
}  // namespace qel::db::chat

namespace qel::commands {

using Json = shell::Json;

// ---------------------------------------------------------------------------------------------
// Texts handed to the system

// A text of the interface that the program hands to the system as a path, an HTTP header value or
// an address. The system reads such a text only up to its first NUL, so the checked text and the
// one acted on would differ: the frame refuses a text that holds a NUL before the handler runs,
// naming the argument ("invalid args `filePath` for command `read_file_bytes`: Path contains a NUL
// character"). The row declares the parameter as a text.
enum class SystemUse : unsigned char { Path, HeaderValue, Address };

template <SystemUse Use>
struct SystemText {
  std::string text;

  SystemText() = default;
  SystemText(std::string t) : text(std::move(t)) {}  // NOLINT: a text is given as it is

  std::filesystem::path path() const
    requires(Use == SystemUse::Path)
  {
    return std::filesystem::path(text);
  }
};

using PathText = SystemText<SystemUse::Path>;
using HeaderText = SystemText<SystemUse::HeaderValue>;
using AddressText = SystemText<SystemUse::Address>;

// ---------------------------------------------------------------------------------------------
// What a handler answers

// The value that resolves the call, or the value that rejects it.
using CommandResult = Result<shell::Reply, shell::Reply>;

// The answer for a declared record: written by its codec, fields in declaration order.
template <class T>
shell::WrittenJson reply_record(const T& record) {
  return shell::WrittenJson::by_writer(codec::to_text(record));
}
// A list of declared records, each written in field order. Room for the whole text is taken after
// the first record, from its size: a long list of large records is written without growing.
template <class T>
shell::WrittenJson reply_list(const std::vector<T>& list) {
  json::TextWriter w;
  w.begin_array();
  for (const auto& item : list) {
    codec::Codec<T>::write(w, item);
    if (&item == &list.front()) w.reserve(w.text().size() * list.size() / 8 * 9 + 64);
  }
  w.end_array();
  return shell::WrittenJson::by_writer(w.take());
}

// Rejects with a JSON value: one of the error shapes of common/error_shapes.h.
inline CommandResult reject(Json value) { return Err(shell::Reply(std::move(value))); }
// Rejects with a plain message, a JSON string.
inline CommandResult reject_message(std::string text) { return reject(Json(std::move(text))); }
// {"error": code, "message": message}
inline CommandResult reject_error(std::string_view code, std::string message) {
  return reject(error_object(code, std::move(message)));
}

// ---------------------------------------------------------------------------------------------
// The table's rows

enum class Mode : unsigned char { Sync, Async };

// Type expressions of the table: text (library text), str (primitive string), bool, u8, u32,
// u64, usize, f64, json (any JSON value), url, path, unit (nothing), opt<X>, list<X>,
// pair<X,Y>, result<T,E> and @Record for one of the records listed in src/bindings/records.cpp.
// clang-format off
enum class TypeKind : unsigned char {
  Text, Str, Bool, U8, U32, U64, Usize, F64, Json, Url, Path, Unit,
  Optional, List, Pair, Result, Record,
};
// clang-format on

struct TypeExpr {
  TypeKind kind = TypeKind::Unit;
  std::vector<TypeExpr> args;  // Optional, List: one; Pair, Result: two
  std::string_view record;     // Record: the record's short name
};

// The kind of a parameter that the shell supplies, from its declared name; None for the others.
enum class InjectedKind : unsigned char {
  None,  // sent by the interface
  AppHandle,
  Window,
  Database,
  ModelEngine,
  VectorDb,
  ClientHolder,
  ExtensionManager,
};

class Call;

// One parameter of a handler as the dispatcher checks it against its row.
struct HandlerParameter {
  InjectedKind injected = InjectedKind::None;
  std::string type;  // a type expression for the parameters the interface sends ("@*": any record)
};

// A row's handler, as `handler<&handle_X>` makes it. It has no empty form: a row without one does
// not build.
struct Handler {
  constexpr Handler(CommandResult (*run_call)(Call&), std::vector<HandlerParameter> (*parameters_of)())
      : run(run_call), parameters(parameters_of) {}

  CommandResult (*run)(Call&);
  // The handler's parameters, for the check against its row.
  std::vector<HandlerParameter> (*parameters)();
};

struct Command;

// What one call names, on the shell's thread when the call arrives: the sent values of its
// row's parameters and the application (for the paths of its data folder).
class OrderArgs {
 public:
  // Whether a call that arrived before this one, and is not answered yet, writes the thing under
  // an order key ("{thing}\0{identity}"): such a call may still change what this one finds when it
  // runs.
  using WrittenBefore = bool (*)(std::string_view key);
  OrderArgs(const Command& command, const Json* args, const shell::AppHandle& app, WrittenBefore written_before = nullptr)
      : command_(&command), args_(args), app_(&app), written_before_(written_before) {}
  // False when the dispatcher does not say (nothing is known to stand before it).
  bool written_before(std::string_view key) const { return written_before_ && written_before_(key); }
  // The value sent for the declared parameter, or nullptr.
  const Json* value(std::string_view declared) const;
  // The value's member `member` (the value itself when `member` is empty), or nullptr.
  const Json* value(std::string_view declared, std::string_view member) const;
  // The value's text member (its own text when `member` is empty), or nullptr.
  const std::string* text(std::string_view declared, std::string_view member = {}) const;
  const shell::AppHandle& app() const { return *app_; }

 private:
  const Command* command_;
  const Json* args_;
  const shell::AppHandle* app_;
  WrittenBefore written_before_;
};

// One thing a call names: its kind and its stored identity (a normalised record id, a parsed
// address, a canonical path). A call that only reads it shares its turn with the reads beside it.
using order::OrderKey;
using order::OrderKeys;
using order::Span;

// The stored identity of the thing a sent value names, taken by the function its handler finds the
// thing with; none when the value names none (the handler then refuses it).
using Identity = std::optional<std::string> (*)(const OrderArgs& args, const Json& sent);
// The things of a row whose calls name several, or name them through several parameters.
using KeysOf = void (*)(const OrderArgs& args, OrderKeys& keys);

// What a row's calls do to the things they name; a row says one of these.
using order::OrderKind;

// The order of a row's calls. Calls that name the same thing run in the order the shell read them;
// a write starts once every call before it on that thing is answered, a read once the writes
// before it are; calls on different things, or naming none, run at once. `thing` is the kind of
// what is named, `parameter` the declared name of the parameter that names it (empty: there is one
// thing of its kind, such as the settings), `member` a member of that parameter's object (empty:
// the value itself) and `identity` the function that gives the thing's stored identity from that
// value (none: the text as sent). A call whose naming value is missing or names nothing takes no
// turn (its handler refuses it). `keys_of` names the things of a row that needs more than one.
// `on_wait`, when set, runs on the shell's thread for a call that has to wait: it asks the long
// part of the calls before it to end early (a model's load under way), and must not block.
// `control` rows end or stop the work of other calls; they are never held behind the limit of
// calls under way, and the calls still waiting for room that arrived before one of them on one of
// its things go on with it, first (Shell::set_named_things). `as_task` marks a synchronous row
// whose work can take long (a copy of a model file): its calls run as tasks, never on the shell's
// thread, still in their turns.
struct CallOrder {
  OrderKind kind = OrderKind::Unsaid;
  std::string_view thing;
  std::string_view parameter;
  std::string_view member;
  Identity identity = nullptr;
  KeysOf keys_of = nullptr;
  void (*on_wait)(Call&) = nullptr;
  std::string_view reason;  // Unordered: why the row takes no turn
  bool control = false;
  bool as_task = false;
  Span span = Span::One;  // a row without a parameter: the listing of `thing`, or a new one of it
  // The call appends entries to the log (kLogThing): beside the other such calls, after a
  // clear_logs sent before it, and before a get_logs or clear_logs sent after it, until its entry
  // is stored.
  bool logs = false;

  constexpr CallOrder as_control() const {
    CallOrder o = *this;
    o.control = true;
    return o;
  }
  // The same order with what a waiting call asks of those before it.
  constexpr CallOrder when_waiting(void (*asked)(Call&)) const {
    CallOrder o = *this;
    o.on_wait = asked;
    return o;
  }
  constexpr CallOrder off_the_shell_thread() const {
    CallOrder o = *this;
    o.as_task = true;
    return o;
  }
  constexpr CallOrder logging() const {
    CallOrder o = *this;
    o.logs = true;
    return o;
  }
  // The same order naming, besides its thing, what `more` gives.
  constexpr CallOrder with_keys(KeysOf more) const {
    CallOrder o = *this;
    o.keys_of = more;
    return o;
  }
};
// The application-data folder as a whole: every call that names a thing reads it too, and the
// removal of all data writes it.
inline constexpr std::string_view kAllDataThing = "application data";
// The kinds of the files and folders of the application-data folder (commands::order_keys): a
// folder by its canonical path, and the files of one folder, "file in {its canonical path}".
inline constexpr std::string_view kDataFolderThing = footprint::kDataFolder;
inline constexpr std::string_view kFilesInThing = footprint::kFilesIn;

// A row that writes the thing its calls name.
constexpr CallOrder ordered_by(std::string_view thing, std::string_view parameter = {}, std::string_view member = {},
                               Identity identity = nullptr) {
  CallOrder o;
  o.kind = OrderKind::Writes;
  o.thing = thing;
  o.parameter = parameter;
  o.member = member;
  o.identity = identity;
  return o;
}
constexpr CallOrder ordered_by(std::string_view thing, std::string_view parameter, Identity identity) {
  return ordered_by(thing, parameter, {}, identity);
}
// The same with what a waiting call asks of those before it.
constexpr CallOrder ordered_by(std::string_view thing, std::string_view parameter, Identity identity,
                               void (*on_wait)(Call&)) {
  CallOrder o = ordered_by(thing, parameter, {}, identity);
  o.on_wait = on_wait;
  return o;
}
// A row that writes (or reads) the things `keys_of` gives.
constexpr CallOrder ordered_by_keys(KeysOf keys_of) {
  CallOrder o;
  o.kind = OrderKind::Writes;
  o.keys_of = keys_of;
  return o;
}
// A row that only reads the thing its calls name: it runs after the writes sent before it.
constexpr CallOrder reads(std::string_view thing, std::string_view parameter = {}, std::string_view member = {},
                          Identity identity = nullptr) {
  CallOrder o = ordered_by(thing, parameter, member, identity);
  o.kind = OrderKind::Reads;
  return o;
}
constexpr CallOrder reads(std::string_view thing, std::string_view parameter, Identity identity) {
  return reads(thing, parameter, {}, identity);
}
// A row that reads nothing any call writes (a fixed answer, the system's facts) or writes nothing.
constexpr CallOrder reads_only() {
  CallOrder o;
  o.kind = OrderKind::Reads;
  return o;
}
// A row that reads the listing of the things of a kind: after every write of one of them sent
// before it.
constexpr CallOrder reads_listing(std::string_view thing) {
  CallOrder o = reads(thing);
  o.span = Span::Listing;
  return o;
}
// A row that makes a thing of a kind under a new id: it writes a member of the kind's listing.
constexpr CallOrder makes_new(std::string_view thing) {
  CallOrder o = ordered_by(thing);
  o.span = Span::NewOne;
  return o;
}
// A row that takes no turn, and why.
constexpr CallOrder unordered(std::string_view reason) {
  CallOrder o;
  o.kind = OrderKind::Unordered;
  o.reason = reason;
  return o;
}

// A row of the table. `params` lists the declared parameters in order, separated by commas:
// "name: type" for what the interface sends, the bare name for what the shell supplies (its kind
// follows from the name). `order` says what its calls do to the things they name (CallOrder).
struct CommandSpec {
  std::string_view name;
  Mode mode;
  std::string_view params;
  std::string_view result;
  Handler handler;
  CallOrder order = {};
};

// A declared parameter as the dispatcher read it from its row.
struct Parameter {
  std::string_view name;  // declared, snake_case
  std::string key;        // camelCase key of the argument object
  InjectedKind injected = InjectedKind::None;
  TypeExpr type;  // data parameters
  bool nullable = false;
};

// A row as the dispatcher read it.
struct Command {
  const CommandSpec* entry = nullptr;
  std::vector<Parameter> params;
  TypeExpr result;
  std::string_view documentation;
  std::string_view name() const { return entry->name; }
};

// ---------------------------------------------------------------------------------------------
// The call

// The calling window: the application and the window's label.
struct Window {
  shell::AppHandle app;
  std::string label;
  Status emit(std::string_view event, const Json& payload) const;
};

// One call as its handler gets it: the row, the invocation and the shared states the shell
// holds for the row's shell-supplied parameters.
class Call {
 public:
  Call(const Command& command, shell::Invocation inv, std::vector<std::shared_ptr<void>> states)
      : command_(&command), inv_(std::move(inv)), states_(std::move(states)) {}

  const Command& command() const { return *command_; }
  std::string_view name() const { return command_->name(); }
  const shell::AppHandle& app() const { return inv_.app; }
  const std::string& window() const { return inv_.window; }
  shell::Invocation& invocation() { return inv_; }
  // The call's place in the order the shell read the calls.
  std::uint64_t arrival() const { return inv_.arrival; }

  // The JSON value of parameter `i`: nullptr when absent (or null) and nullable; the shell's
  // text when it is missing or the call carries bytes.
  Result<const Json*, Json> argument(size_t i) const;
  // The keys that the call's text repeated inside the value of parameter `i`; none when none.
  const json::RepeatedKeys* repeated_keys(size_t i) const;
  // The same by the parameter's key in the argument object.
  const json::RepeatedKeys* repeated_keys_of(std::string_view key) const;
  // The shared state of parameter `i`, or the shell's text when it is not registered.
  Result<std::shared_ptr<void>, Json> state(size_t i) const;
  // The application of a parameter `i` that needs it, or the shell's text without one.
  Status has_app(size_t i) const;
  // "invalid args `{key}` for command `{name}`: {reason}"
  Json invalid(size_t i, std::string_view reason) const;

 private:
  const Command* command_;
  shell::Invocation inv_;
  std::vector<std::shared_ptr<void>> states_;
};

// ---------------------------------------------------------------------------------------------
// Reading the parameters

}  // namespace qel::commands

namespace qel::codec {

// Read as a string; one holding a NUL is refused with the text of its use.
template <commands::SystemUse Use>
struct Codec<commands::SystemText<Use>> {
  using value_type = commands::SystemText<Use>;
  static std::string expected() { return "a string"; }
  static Status read(Reader& r, value_type& out) {
    QEL_TRY_VOID(Codec<std::string>::read(r, out.text));
    if (out.text.find('\0') != std::string::npos) {
      return Err(r.error(std::string(Use == commands::SystemUse::Path          ? kPathHoldsNul
                                     : Use == commands::SystemUse::HeaderValue ? "Header value contains a NUL character"
                                                                               : "Address contains a NUL character")));
    }
    return Ok();
  }
  static void write(TextWriter& w, const value_type& v) { w.string(v.text); }
  static Value to_value(const value_type& v) { return Value(v.text); }
};

}  // namespace qel::codec

namespace qel::commands {

namespace detail {

template <class T>
std::string type_text();

template <class T>
struct TypeText {
  static std::string text() {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, PathText> || std::is_same_v<T, HeaderText> ||
                  std::is_same_v<T, AddressText>)
      return "text";
    else if constexpr (std::is_same_v<T, bool>)
      return "bool";
    else if constexpr (std::is_same_v<T, uint8_t>)
      return "u8";
    else if constexpr (std::is_same_v<T, uint32_t>)
      return "u32";
    else if constexpr (std::is_same_v<T, uint64_t>)
      return "u64";
    else if constexpr (std::is_same_v<T, double>)
      return "f64";
    else if constexpr (std::is_same_v<T, Json>)
      return "json";
    else if constexpr (std::is_same_v<T, url::Url>)
      return "url";
    else if constexpr (std::is_same_v<T, std::filesystem::path>)
      return "path";
    else if constexpr (codec::DeclaredRecord<T>)
      return "@" + std::string(qel_record(codec::tag<T>{}).name);
    else if constexpr (codec::DeclaredUnion<T>)
      return "@" + std::string(qel_union(codec::tag<T>{}).name);
    else
      return "@*";
  }
};
template <class T>
struct TypeText<std::optional<T>> {
  static std::string text() { return "opt<" + type_text<T>() + ">"; }
};
template <class T>
struct TypeText<std::vector<T>> {
  static std::string text() { return "list<" + type_text<T>() + ">"; }
};
template <class A, class B>
struct TypeText<std::tuple<A, B>> {
  static std::string text() { return "pair<" + type_text<A>() + "," + type_text<B>() + ">"; }
};

template <class T>
std::string type_text() {
  return TypeText<T>::text();
}

// The shared states by their kind.
template <class S>
inline constexpr InjectedKind kStateKind = InjectedKind::None;
template <>
inline constexpr InjectedKind kStateKind<app::DatabaseState> = InjectedKind::Database;
template <>
inline constexpr InjectedKind kStateKind<app::ModelEngineState> = InjectedKind::ModelEngine;
template <>
inline constexpr InjectedKind kStateKind<app::VectorDbState> = InjectedKind::VectorDb;
template <>
inline constexpr InjectedKind kStateKind<app::DashboardClientHolderState> = InjectedKind::ClientHolder;
template <>
inline constexpr InjectedKind kStateKind<app::ExtensionManagerState> = InjectedKind::ExtensionManager;

// A thread argument takes the last of the values of a key its text gave twice, as the parsed value
// holds it; every other argument's records refuse such a key as a duplicate field.
template <class T>
inline constexpr bool kTakesLastOfRepeatedKeys = false;
template <>
inline constexpr bool kTakesLastOfRepeatedKeys<db::chat::BasicThreadData<std::string>> = true;

// Reads a value the interface sent: with T's codec, except that an integer the row declares as
// usize and an address keep the texts of those types.
Status read_usize(json::Reader& r, uint64_t& out);
Result<url::Url> read_url(json::Reader& r);
// Keys the call's text repeated inside the value (`repeats`) reach the record readers, which refuse
// them as duplicate fields.
template <class T>
Result<T> read_argument(const Json& v, const TypeExpr& type, const json::RepeatedKeys* repeats = nullptr) {
  json::RepeatsReader r(v, repeats);
  if constexpr (std::is_same_v<T, url::Url>) {
    return read_url(r);
  } else {
    T out{};
    Status read = Ok();
    if constexpr (std::is_same_v<T, uint64_t>) {
      read = type.kind == TypeKind::Usize ? read_usize(r, out) : codec::Codec<T>::read(r, out);
    } else {
      read = codec::Codec<T>::read(r, out);
    }
    if (!read.ok()) return Err(std::move(read).error());
    return out;
  }
}

// How a handler parameter of type P is taken from the call. `in_row` is false for the call itself.
template <class P>
struct Take {
  using T = std::remove_cvref_t<P>;
  using Stored = T;
  static constexpr bool in_row = true;
  static HandlerParameter parameter() { return {InjectedKind::None, type_text<T>()}; }
  static Result<Stored, Json> take(Call& call, size_t i) {
    auto v = call.argument(i);
    if (!v.ok()) return Err(std::move(v).error());
    if (!*v) {  // absent or null, and nullable: none
      if constexpr (std::is_default_constructible_v<T>)
        return T{};
      else
        return Err(call.invalid(i, "a value is needed"));
    }
    auto read = read_argument<T>(**v, call.command().params[i].type,
                                 kTakesLastOfRepeatedKeys<T> ? nullptr : call.repeated_keys(i));
    if (!read.ok()) return Err(call.invalid(i, read.error().message));
    return std::move(read).value();
  }
  static P pass(Stored& s) { return std::move(s); }
};

template <>
struct Take<Call&> {
  using Stored = Call*;
  static constexpr bool in_row = false;
  static Result<Stored, Json> take(Call& call, size_t) { return &call; }
  static Call& pass(Stored s) { return *s; }
};
template <>
struct Take<const Call&> : Take<Call&> {};

template <>
struct Take<const shell::AppHandle&> {
  using Stored = shell::AppHandle;
  static constexpr bool in_row = true;
  static HandlerParameter parameter() { return {InjectedKind::AppHandle, {}}; }
  static Result<Stored, Json> take(Call& call, size_t i) {
    if (auto has = call.has_app(i); !has.ok()) return Err(Json(has.error().message));
    return call.app();
  }
  static const shell::AppHandle& pass(const Stored& s) { return s; }
};

template <>
struct Take<shell::AppHandle> : Take<const shell::AppHandle&> {};

template <>
struct Take<const Window&> {
  using Stored = Window;
  static constexpr bool in_row = true;
  static HandlerParameter parameter() { return {InjectedKind::Window, {}}; }
  static Result<Stored, Json> take(Call& call, size_t i) {
    if (auto has = call.has_app(i); !has.ok()) return Err(Json(has.error().message));
    return Window{call.app(), call.window()};
  }
  static const Window& pass(const Stored& s) { return s; }
};

template <class S>
struct TakeState {
  static_assert(kStateKind<S> != InjectedKind::None, "not a shared state of the shell");
  using Stored = std::shared_ptr<S>;
  static constexpr bool in_row = true;
  static HandlerParameter parameter() { return {kStateKind<S>, {}}; }
  static Result<Stored, Json> take(Call& call, size_t i) {
    auto state = call.state(i);
    if (!state.ok()) return Err(std::move(state).error());
    return std::static_pointer_cast<S>(std::move(state).value());
  }
};
// clang-format off
template <class S>
  requires(kStateKind<S> != InjectedKind::None)
struct Take<S&> : TakeState<S> {
  // clang-format on
  static S& pass(const std::shared_ptr<S>& s) { return *s; }
};
template <class S>
struct Take<std::shared_ptr<S>> : TakeState<S> {
  static std::shared_ptr<S> pass(const std::shared_ptr<S>& s) { return s; }
};
template <class S>
struct Take<const std::shared_ptr<S>&> : Take<std::shared_ptr<S>> {};

// The row position of each handler parameter (the call itself takes none).
template <class... P>
constexpr std::array<size_t, sizeof...(P)> row_positions() {
  std::array<size_t, sizeof...(P)> at{};
  constexpr bool in_row[] = {Take<P>::in_row..., false};
  for (size_t k = 0, next = 0; k < sizeof...(P); ++k) {
    at[k] = next;
    if (in_row[k]) ++next;
  }
  return at;
}

template <auto F>
struct Typed;

template <class... P, CommandResult (*F)(P...)>
struct Typed<F> {
  static constexpr auto kAt = row_positions<P...>();

  static CommandResult run(Call& call) {
    std::tuple<std::optional<typename Take<P>::Stored>...> taken;
    std::optional<Json> refused;
    take_all(call, taken, refused, std::index_sequence_for<P...>{});
    if (refused) return reject(std::move(*refused));
    return std::apply([](auto&... slot) { return F(Take<P>::pass(*slot)...); }, taken);
  }

  static std::vector<HandlerParameter> parameters() {
    std::vector<HandlerParameter> out;
    (add_parameter<P>(out), ...);
    return out;
  }

 private:
  template <class Q>
  static void add_parameter(std::vector<HandlerParameter>& out) {
    if constexpr (Take<Q>::in_row) out.push_back(Take<Q>::parameter());
  }

  // In parameter order; the first refusal stops the walk.
  template <class Tuple, size_t... I>
  static void take_all(Call& call, Tuple& taken, std::optional<Json>& refused, std::index_sequence<I...>) {
    (void)((take_one<I>(call, taken, refused), !refused) && ...);
  }
  template <size_t I, class Tuple>
  static void take_one(Call& call, Tuple& taken, std::optional<Json>& refused) {
    using Q = std::tuple_element_t<I, std::tuple<P...>>;
    auto value = Take<Q>::take(call, kAt[I]);
    if (!value.ok()) {
      refused = std::move(value).error();
      return;
    }
    std::get<I>(taken).emplace(std::move(value).value());
  }
};

}  // namespace detail

// The table's handler for a typed handler function.
template <auto F>
inline constexpr Handler handler{&detail::Typed<F>::run, &detail::Typed<F>::parameters};

}  // namespace qel::commands
