/*
 * Turns the error values of the model server into text and exposes the error beneath them. Each
 * error type holds a variant, and its message() and debug() visit that variant to build a display
 * text or a structured one with quoted strings. ModelServerError passes the call on to the
 * ProcessError or ClientError it holds, and those format an IoError through to_string() or
 * io_debug(). source() and cause() copy nothing: they return pointers into the error object
 * itself, so they hold only while that object lives and its variant is unchanged.
 */
#include "qel-model-server/src/error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "common/json.h"
#include "common/overload.h"

namespace qel::model_server {

namespace {

// An errno without a case here becomes Other, but from_errno still keeps the number in os_code, so
// the exact error is not lost.
IoKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT:
      return IoKind::NotFound;
    case EACCES:
    case EPERM:
      return IoKind::PermissionDenied;
    case ECONNREFUSED:
      return IoKind::ConnectionRefused;
    case EWOULDBLOCK:
      return IoKind::WouldBlock;
    case EINVAL:
      return IoKind::InvalidInput;
    case ETIMEDOUT:
      return IoKind::TimedOut;
    case ENOTDIR:
      return IoKind::NotADirectory;
    case EISDIR:
      return IoKind::IsADirectory;
    default:
      return IoKind::Other;
  }
}

std::string quote(const std::string& s) { return json::debug_quoted(s); }

// A nonzero os_code selects the Os form, which asks strerror again and ignores e.message. The
// Custom form prints the kind as its number, so reordering IoKind changes this text: NotFound
// prints as 0, Other as 9.
std::string io_debug(const IoError& e) {
  if (e.os_code) return fmt::format("Os {{ code: {}, message: {} }}", e.os_code, quote(std::strerror(e.os_code)));
  return fmt::format("Custom {{ kind: {}, error: {} }}", static_cast<int>(e.kind), quote(e.message));
}

}  // namespace

// The strerror text is copied into the message at once, as a later call may overwrite its buffer.
// An err of 0 gives a value that to_string and io_debug treat as made up.
IoError IoError::from_errno(int err) { return {kind_of_errno(err), std::strerror(err), err}; }

// Only values of the generic and system categories are read as errno. Another category's number
// would mean something else there, so just its text is kept, under Other.
IoError IoError::from_code(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) return from_errno(ec.value());
  return make(IoKind::Other, ec.message());
}

// Kinds without a case keep their kind but get the general text: TimedOut gives "other error" with
// kind TimedOut.
IoError IoError::of_kind(IoKind kind) {
  switch (kind) {
    case IoKind::NotFound:
      return make(kind, "entity not found");
    case IoKind::NotADirectory:
      return make(kind, "not a directory");
    case IoKind::IsADirectory:
      return make(kind, "is a directory");
    case IoKind::InvalidInput:
      return make(kind, "invalid input parameter");
    case IoKind::WouldBlock:
      return make(kind, "operation would block");
    default:
      return make(kind, "other error");
  }
}

std::string IoError::to_string() const {
  if (os_code) return fmt::format("{} (os error {})", message, os_code);
  return message;
}

std::string format_duration(rt::Duration d) {
  // Counted in whole nanoseconds, with a negative duration shown as "0ns". 2.5 s is 2,500,000,000
  // ns: secs is 2, nanos is 500,000,000, and the result is "2.5s".
  auto ns_total = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns_total < 0) ns_total = 0;
  const uint64_t secs = static_cast<uint64_t>(ns_total) / 1'000'000'000ull;
  const uint64_t nanos = static_cast<uint64_t>(ns_total) % 1'000'000'000ull;
  auto decimal = [](uint64_t whole, uint64_t frac, int digits, const char* unit) {
    // The fraction is padded to its full width before the trailing zeros go, or its leading zeros
    // would be lost: 1,050,000 ns has the fraction 50,000, padded to "050000" and cut to "05",
    // giving "1.05ms" and not "1.5ms".
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return f.empty() ? fmt::format("{}{}", whole, unit) : fmt::format("{}.{}{}", whole, f, unit);
  };
  // The order matters: each test relies on the larger units having been ruled out, and nanos alone
  // is the whole value once secs is 0.
  if (secs > 0) return decimal(secs, nanos, 9, "s");
  if (nanos >= 1'000'000) return decimal(nanos / 1'000'000, nanos % 1'000'000, 6, "ms");
  if (nanos >= 1'000) return decimal(nanos / 1'000, nanos % 1'000, 3, "µs");
  return fmt::format("{}ns", nanos);
}

// Overload has one lambda per alternative and no catch-all, so a new alternative in the variant
// does not compile until it gets its text here. The other visits in these methods work the same
// way.
std::string ProcessError::message() const {
  return std::visit(
      Overload{
          [](const CommandFailed& e) { return "failed to " + e.action + " process: " + e.source.to_string(); },
          [](const PermissionDenied& e) { return "insufficient privilege to " + e.action + ": " + e.source.to_string(); },
          [](const NoSuchProcess& e) { return "no matching server process found for " + e.query; },
          [](const TerminationTimeout& e) {
            return fmt::format("{} exceeded {}; PIDs still running: [{}]", e.operation, format_duration(e.elapsed),
                               fmt::join(e.leftovers, ", "));
          },
      },
      v);
}

std::string ProcessError::debug() const {
  return std::visit(
      Overload{
          [](const CommandFailed& e) {
            return fmt::format("CommandFailed {{ action: {}, source: {} }}", quote(e.action), io_debug(e.source));
          },
          [](const PermissionDenied& e) {
            return fmt::format("PermissionDenied {{ action: {}, source: {} }}", quote(e.action), io_debug(e.source));
          },
          [](const NoSuchProcess& e) { return fmt::format("NoSuchProcess {{ query: {} }}", quote(e.query)); },
          [](const TerminationTimeout& e) {
            return fmt::format("TerminationTimeout {{ operation: {}, elapsed: {}, leftovers: [{}] }}", quote(e.operation),
                               format_duration(e.elapsed), fmt::join(e.leftovers, ", "));
          },
      },
      v);
}

// Null for NoSuchProcess and TerminationTimeout, which wrap no I/O error.
const IoError* ProcessError::source() const {
  if (auto* e = std::get_if<CommandFailed>(&v)) return &e->source;
  if (auto* e = std::get_if<PermissionDenied>(&v)) return &e->source;
  return nullptr;
}

std::string ClientError::message() const {
  return std::visit(Overload{
                        [](const Io& e) { return "I/O error: " + e.error.to_string(); },
                        [](const Timeout& e) { return "timed out after " + format_duration(e.limit); },
                        [](const Serde& e) { return "serialization error: " + e.error.message; },
                        [](const Remote& e) { return fmt::format("remote error {}: {}", e.code, e.message); },
                        [](const Setup& e) { return "client setup error: " + e.reason; },
                    },
                    v);
}

std::string ClientError::debug() const {
  return std::visit(Overload{
                        [](const Io& e) { return "Io(" + io_debug(e.error) + ")"; },
                        [](const Timeout& e) { return "Timeout(" + format_duration(e.limit) + ")"; },
                        [](const Serde& e) { return "Serde(" + quote(e.error.message) + ")"; },
                        [](const Remote& e) {
                          return fmt::format("Remote {{ code: {}, message: {} }}", e.code, quote(e.message));
                        },
                        [](const Setup& e) { return fmt::format("Setup {{ reason: {} }}", quote(e.reason)); },
                    },
                    v);
}

const IoError* ClientError::source() const {
  if (auto* e = std::get_if<Io>(&v)) return &e->error;
  return nullptr;
}

// Exactly one pointer of the ErrorCause is set, and the other stays null; ErrorCause::to_string
// relies on this to choose its text. Serde appears here but not in source(), which can return only
// an IoError.
std::optional<ErrorCause> ClientError::cause() const {
  if (auto* e = std::get_if<Io>(&v)) return ErrorCause{.io = &e->error};
  if (auto* e = std::get_if<Serde>(&v)) return ErrorCause{.json = &e->error};
  return std::nullopt;
}

// Process and client errors show their own message with no prefix, while debug() wraps them in
// "Process(...)" or "Client(...)".
std::string ModelServerError::message() const {
  return std::visit(
      Overload{
          [](const ProcessError& e) { return e.message(); },
          [](const ClientError& e) { return e.message(); },
          [](const InvalidConfig& e) { return "invalid " + e.field + ": " + e.reason; },
          [](const BackendUnavailable& e) {
            return e.what + " is unavailable on " + e.os + "/" + e.arch + ": " + e.reason;
          },
          [](const BuildFailed& e) { return "build failed: " + e.text; },
          [](const ServerLaunch& e) { return "server launch failed: " + e.text; },
          [](const DownloadFailed& e) { return "download failed: " + e.text; },
          [](const Internal& e) { return "internal error: " + e.text; },
          [](const Fingerprint& e) { return "fingerprint mismatch: " + e.reason; },
          [](const FileSystem& e) {
            // An empty reason drops the colon too: "read failed for '/a/b'". The wrapped I/O error
            // is not part of this text; callers reach it through source() or cause().
            return e.operation + " failed for '" + e.path.string() + "'" + (e.reason.empty() ? "" : ": " + e.reason);
          },
      },
      v);
}

std::string ModelServerError::debug() const {
  return std::visit(
      Overload{
          [](const ProcessError& e) { return "Process(" + e.debug() + ")"; },
          [](const ClientError& e) { return "Client(" + e.debug() + ")"; },
          [](const InvalidConfig& e) {
            return fmt::format("InvalidConfig {{ field: {}, reason: {} }}", quote(e.field), quote(e.reason));
          },
          [](const BackendUnavailable& e) {
            return fmt::format("BackendUnavailable {{ what: {}, os: {}, arch: {}, reason: {} }}", quote(e.what),
                               quote(e.os), quote(e.arch), quote(e.reason));
          },
          [](const BuildFailed& e) { return "BuildFailed(" + quote(e.text) + ")"; },
          [](const ServerLaunch& e) { return "ServerLaunch(" + quote(e.text) + ")"; },
          [](const DownloadFailed& e) { return "DownloadFailed(" + quote(e.text) + ")"; },
          [](const Internal& e) { return "Internal(" + quote(e.text) + ")"; },
          [](const Fingerprint& e) { return fmt::format("Fingerprint {{ reason: {} }}", quote(e.reason)); },
          [](const FileSystem& e) {
            // Prints the source but not the reason, the reverse of message(), so a set reason
            // shows only there.
            return fmt::format("FileSystem {{ operation: {}, path: {}, source: {} }}", quote(e.operation),
                               quote(e.path.string()), io_debug(e.source));
          },
      },
      v);
}

// ClientError has to be asked first: its source() is null for a Serde error, so going straight to
// source() would lose the JSON cause.
std::optional<ErrorCause> ModelServerError::cause() const {
  if (auto* e = std::get_if<ClientError>(&v)) return e->cause();
  if (const IoError* io = source()) return ErrorCause{.io = io};
  return std::nullopt;
}

// Holding a ProcessError or ClientError does not guarantee a result, as their own source() may
// return null.
const IoError* ModelServerError::source() const {
  if (auto* e = std::get_if<FileSystem>(&v)) return &e->source;
  if (auto* e = std::get_if<ProcessError>(&v)) return e->source();
  if (auto* e = std::get_if<ClientError>(&v)) return e->source();
  return nullptr;
}

}  // namespace qel::model_server
