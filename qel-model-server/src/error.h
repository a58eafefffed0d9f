// The error values of the inference server manager. Their display texts are what callers show
// and log, so they are fixed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "platform/runtime/wait.h"

namespace qel::model_server {

// An I/O failure: an operating-system error (with its errno) or one made up with a kind and text.
enum class IoKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  NotADirectory,
  IsADirectory,
  Other,
};

struct IoError {
  IoKind kind = IoKind::Other;
  std::string message;
  int os_code = 0;  // errno, 0 for a made-up error

  static IoError from_errno(int err);
  static IoError from_code(const std::error_code& ec);
  static IoError from_filesystem(const std::filesystem::filesystem_error& e) { return from_code(e.code()); }
  static IoError make(IoKind kind, std::string message) { return {kind, std::move(message), 0}; }
  // The standard text of a kind: "entity not found", "not a directory", ...
  static IoError of_kind(IoKind kind);

  // "No such file or directory (os error 2)" or the made-up text.
  std::string to_string() const;
};

// Durations the way this crate writes them: the largest unit of s, ms, µs and ns in which the
// value is at least 1, with the needed decimals: 1s, 180s, 2.5s, 850ms.
std::string format_duration(rt::Duration d);

struct ProcessError {
  struct CommandFailed {
    std::string action;
    IoError source;
  };
  struct PermissionDenied {
    std::string action;
    IoError source;
  };
  struct NoSuchProcess {
    std::string query;
  };
  struct TerminationTimeout {
    std::string operation;
    rt::Duration elapsed;
    std::vector<uint32_t> leftovers;
  };
  std::variant<CommandFailed, PermissionDenied, NoSuchProcess, TerminationTimeout> v;

  std::string message() const;
  std::string debug() const;
  const IoError* source() const;
};

// A JSON text that did not read or write: the JSON library's message.
struct JsonError {
  std::string message;
};

// The error under another, for callers that walk the chain of causes: an I/O error or a JSON error.
struct ErrorCause {
  const IoError* io = nullptr;
  const JsonError* json = nullptr;
  std::string to_string() const { return io != nullptr ? io->to_string() : json != nullptr ? json->message : ""; }
};

struct ClientError {
  struct Io {
    IoError error;
  };
  struct Timeout {
    rt::Duration limit;
  };
  struct Serde {
    JsonError error;
  };
  struct Remote {
    uint16_t code;
    std::string message;
  };
  struct Setup {
    std::string reason;
  };
  std::variant<Io, Timeout, Serde, Remote, Setup> v;

  std::string message() const;
  std::string debug() const;
  const IoError* source() const;
  // The wrapped error of Io or Serde; none for the others.
  std::optional<ErrorCause> cause() const;
};

class ModelServerError {
 public:
  struct InvalidConfig {
    std::string field, reason;
  };
  struct BackendUnavailable {
    std::string what, os, arch, reason;
  };
  struct BuildFailed {
    std::string text;
  };
  struct ServerLaunch {
    std::string text;
  };
  struct DownloadFailed {
    std::string text;
  };
  struct Internal {
    std::string text;
  };
  struct Fingerprint {
    std::string reason;
  };
  struct FileSystem {
    std::string operation;
    std::filesystem::path path;
    IoError source;
    std::string reason{};  // shown after the path when set (the toolchain state file's errors)
  };
  using Variant = std::variant<ProcessError, ClientError, InvalidConfig, BackendUnavailable, BuildFailed, ServerLaunch,
                               DownloadFailed, Internal, Fingerprint, FileSystem>;

  ModelServerError(ProcessError e) : v(std::move(e)) {}
  ModelServerError(ClientError e) : v(std::move(e)) {}
  template <class T, std::enable_if_t<std::is_constructible_v<Variant, T&&>, int> = 0>
  ModelServerError(T&& e) : v(std::forward<T>(e)) {}

  static ModelServerError file_system(std::string operation, std::filesystem::path path, IoError source) {
    return FileSystem{std::move(operation), std::move(path), std::move(source), {}};
  }

  template <class T>
  const T* get() const {
    return std::get_if<T>(&v);
  }

  std::string message() const;
  std::string debug() const;
  // The underlying I/O error, for callers that walk the chain.
  const IoError* source() const;
  // The underlying cause of any kind: also the JSON error of a reply that did not read.
  std::optional<ErrorCause> cause() const;

  Variant v;
};

template <class T>
using MsResult = Result<T, ModelServerError>;

}  // namespace qel::model_server
