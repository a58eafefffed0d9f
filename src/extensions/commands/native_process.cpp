// The native runner: one child process per call of a native function, its exchange and its logs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>

#include "common/json_reader.h"
#include "common/log.h"
#include "common/unicode.h"
#include "platform/runtime/process.h"
#include "src/extensions/commands/native.h"
#include "src/utils/log_buffer.h"

namespace qel::extensions::commands::native {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "extensions::native";
constexpr std::chrono::seconds kCallTimeout{60};

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// A child that is gone takes the reading end of its input with it; the write must fail with
// EPIPE, not end the program.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// "exit code: N", or "signal: N" for a death by signal.
std::string status_text(const rt::ExitStatus& status) {
  if (status.code) return "exit code: " + std::to_string(*status.code);
  return "signal: " + std::to_string(status.signal);
}

void log_native_event(std::string_view extension_id, const ExtensionNativeBinary& binary, std::string_view function,
                      std::string_view message, json::Value metadata) {
  log::info(kTarget, message,
            {{"extension_id", extension_id}, {"native_binary_id", binary.id}, {"function", function}});
  if (!metadata.is_object()) metadata = json::Value::object();
  metadata["side"] = "native-host";
  metadata["extensionId"] = extension_id;
  metadata["nativeBinaryId"] = binary.id;
  metadata["function"] = function;
  app::log_buffer::push_entry(std::string(message), std::move(metadata));
}

// Every line of one output stream that holds more than white space: to standard error, the
// structured log and the log buffer.
void log_native_output(std::string_view extension_id, const ExtensionNativeBinary& binary, std::string_view function,
                       std::string_view stream, std::string_view output, bool success) {
  const std::string text = unicode::to_valid_utf8(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = unicode::trim_end(line);
    if (line.empty()) continue;
    std::fprintf(stderr, "[extension-native:%.*s:%s:%.*s:%.*s] %.*s\n", static_cast<int>(extension_id.size()),
                 extension_id.data(), binary.id.c_str(), static_cast<int>(function.size()), function.data(),
                 static_cast<int>(stream.size()), stream.data(), static_cast<int>(line.size()), line.data());
    log::event(success ? log::Level::Info : log::Level::Error, kTarget, "native process output",
               {{"extension_id", extension_id},
                {"native_binary_id", binary.id},
                {"function", function},
                {"stream", stream},
                {"message", line}});
    app::log_buffer::push_entry(std::string(line), json::Value{{"side", "native"},
                                                               {"extensionId", extension_id},
                                                               {"nativeBinaryId", binary.id},
                                                               {"function", function},
                                                               {"stream", stream},
                                                               {"success", success}});
  }
}

struct Exchange {
  rt::ExitStatus status;
  std::string out;
  std::string err;
};

enum class ExchangeFailure { Write, Timeout, Wait, Overflow };

struct ExchangeError {
  ExchangeFailure kind;
  std::string text;
};

// Writes `request` to the child while collecting both output streams, until the child has ended
// (then what it left in the pipes is taken, without waiting for a process it detached that may
// hold them open) or the deadline passes.
Result<Exchange, ExchangeError> exchange(rt::ChildProcess& child, rt::UniqueFd input, std::string_view request,
                                         const NativeCallOptions& options) {
  const rt::Deadline deadline = rt::Deadline::after(kCallTimeout, *options.clock);
  const bool real_clock = options.clock == &rt::system_clock();
  rt::UniqueFd pipes[2] = {child.take_stdout(), child.take_stderr()};
  std::string collected[2];
  set_nonblocking(input.get());
  for (auto& fd : pipes) set_nonblocking(fd.get());
  size_t written = 0;
  bool exited = false;
  char buffer[65536];

  // Reads what the pipe holds now; false when the output passed the limit.
  auto drain = [&](int i) -> Result<bool, ExchangeError> {
    for (;;) {
      ssize_t n = ::read(pipes[i].get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0) return Err(ExchangeError{ExchangeFailure::Wait, "native process failed: " + errno_text(errno)});
      if (n == 0) {
        pipes[i].reset();
        return true;
      }
      if (collected[i].size() + static_cast<size_t>(n) > kMaxNativeOutput) return false;
      collected[i].append(buffer, static_cast<size_t>(n));
    }
  };

  for (;;) {
    if (exited) {
      for (int i = 0; i < 2; ++i) {
        if (!pipes[i].valid()) continue;
        QEL_TRY(bool within, drain(i));
        if (!within) return Err(ExchangeError{ExchangeFailure::Overflow, "native process output exceeds 64 MiB"});
      }
      break;
    }
    if (deadline.expired()) return Err(ExchangeError{ExchangeFailure::Timeout, ""});
    pollfd fds[4];
    int roles[4];  // 0, 1: output pipes; 2: input; 3: the child's end
    nfds_t count = 0;
    for (int i = 0; i < 2; ++i) {
      if (pipes[i].valid()) {
        fds[count] = {pipes[i].get(), POLLIN, 0};
        roles[count++] = i;
      }
    }
    if (input.valid()) {
      fds[count] = {input.get(), POLLOUT, 0};
      roles[count++] = 2;
    }
    fds[count] = {child.exit_fd(), POLLIN, 0};
    roles[count++] = 3;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.remaining()).count();
    int timeout_ms = static_cast<int>(std::min<long long>(left, real_clock ? 60'000 : 2));
    if (::poll(fds, count, timeout_ms) < 0) {
      if (errno == EINTR) continue;
      return Err(ExchangeError{ExchangeFailure::Wait, "native process failed: " + errno_text(errno)});
    }
    for (nfds_t k = 0; k < count; ++k) {
      if (fds[k].revents == 0) continue;
      if (roles[k] < 2) {
        QEL_TRY(bool within, drain(roles[k]));
        if (!within) return Err(ExchangeError{ExchangeFailure::Overflow, "native process output exceeds 64 MiB"});
      } else if (roles[k] == 2) {
        ssize_t n = ::write(input.get(), request.data() + written, request.size() - written);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) {
          return Err(
              ExchangeError{ExchangeFailure::Write, n == 0 ? "failed to write whole buffer" : errno_text(errno)});
        }
        written += static_cast<size_t>(n);
        if (written == request.size()) input.reset();
      } else {
        exited = true;
      }
    }
  }
  auto status = child.wait();
  if (!status.ok() || !*status) {
    return Err(ExchangeError{
        ExchangeFailure::Wait,
        "native process failed: " + (status.ok() ? std::string("no exit status") : status.error().message())});
  }
  return Exchange{**status, std::move(collected[0]), std::move(collected[1])};
}

}  // namespace

Result<fs::path> resolve_native_binary_path(const fs::path& root, std::string_view relative) {
  const fs::path joined = root / fs::path(std::string(relative));
  std::error_code ec;
  if (!fs::exists(fs::status(joined, ec)) || ec) return Err("native binary does not exist: " + joined.string());
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return Err("canonicalize root failed: " + ec.message());
  fs::path canonical = fs::canonical(joined, ec);
  if (ec) return Err("canonicalize binary failed: " + ec.message());
  auto c = canonical.begin();
  for (auto r = canonical_root.begin(); r != canonical_root.end(); ++r, ++c) {
    if (c == canonical.end() || *c != *r) return Err("native binary path traversal blocked");
  }
  if (!fs::is_regular_file(canonical, ec)) return Err("native binary path is not a file: " + canonical.string());
  return canonical;
}

Result<json::Value> invoke_native_binary(std::string_view extension_id, const fs::path& root,
                                         const ExtensionNativeBinary& binary, std::string_view function,
                                         const json::Value& args, const NativeCallOptions& options) {
  QEL_TRY(fs::path program, resolve_native_binary_path(root, binary.path));
  log_native_event(extension_id, binary, function, "native process invocation started",
                   {{"binaryPath", program.string()}, {"extensionRoot", root.string()}});
  const std::string request =
      json::dump(json::Value{{"args", args}, {"function", function}, {"protocol", kNativeProtocol}});

  ignore_sigpipe();
  rt::ProcessSpec spec{.program = program,
                       .args = binary.args,
                       .working_dir = root,
                       .env = {},
                       .stdin_mode = rt::Stdio::Pipe,
                       .stdout_mode = rt::Stdio::Pipe,
                       .stderr_mode = rt::Stdio::Pipe,
                       .guard = rt::Guard::ChildOnly};
  auto child = rt::ChildProcess::spawn(spec);
  if (!child.ok()) {
    return Err("failed to spawn native binary '" + binary.id + "' at '" + program.string() +
               "': " + child.error().message());
  }
  rt::UniqueFd input = child->take_stdin();
  if (!input.valid()) return Err("native binary '" + binary.id + "' stdin is unavailable");

  auto exchanged = exchange(*child, std::move(input), request, options);
  // A child still running (time-out, a failed write, too much output) is killed here, alone, and
  // reaped before the call answers.
  auto ended = child->try_wait();
  if (!ended.ok() || !*ended) {
    ::kill(child->pid(), SIGKILL);
    (void)child->wait(rt::Deadline::after(std::chrono::seconds(5)));
  }
  child->release();
  if (!exchanged.ok()) {
    const ExchangeError& e = exchanged.error();
    switch (e.kind) {
      case ExchangeFailure::Write: return Err("failed writing request to native binary '" + binary.id + "': " + e.text);
      case ExchangeFailure::Timeout:
        return Err("native function '" + std::string(function) + "' timed out after 60 seconds");
      case ExchangeFailure::Wait:
      case ExchangeFailure::Overflow: return Err(e.text);
    }
  }
  const Exchange& done = *exchanged;
  const bool success = done.status.success();
  const std::string status = status_text(done.status);
  log_native_event(extension_id, binary, function, "native process invocation completed",
                   {{"status", status}, {"success", success}});
  log_native_output(extension_id, binary, function, "stderr", done.err, success);
  if (!success) {
    log_native_output(extension_id, binary, function, "stdout", done.out, false);
    const std::string err = unicode::to_valid_utf8(done.err);
    std::string_view trimmed = unicode::trim(err);
    if (trimmed.empty()) return Err("native process exited with status " + status);
    return Err("native process exited with status " + status + ": " + std::string(trimmed));
  }
  auto response = json::parse(done.out);
  if (!response.ok()) {
    log_native_output(extension_id, binary, function, "stdout", done.out, false);
    const std::string out = unicode::to_valid_utf8(done.out);
    return Err("native response is not valid JSON (" + response.error().message +
               "): " + std::string(unicode::trim(out)));
  }
  json::Value& value = *response;
  if (value.is_object()) {
    auto ok = value.find("ok");
    if (ok != value.end() && ok->is_boolean()) {
      if (ok->get<bool>()) {
        auto result = value.find("result");
        return result == value.end() ? json::Value() : std::move(*result);
      }
      auto error = value.find("error");
      if (error != value.end() && error->is_string()) return Err(error->get<std::string>());
      return Err("native function returned an unknown error");
    }
  }
  return std::move(value);
}

}  // namespace qel::extensions::commands::native
