#include "qel-model-server/src/server/process/guard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/unicode.h"
#include "platform/runtime/batched_lines.h"

namespace qel::model_server {

namespace {

constexpr const char* kTarget = "qel_model_server::server::process::guard";

// Once the server has told its context size, its output (with --verbose, some twenty lines for
// every token) is read in batches, at most one read this long after the one before while lines
// keep coming (rt::LineBatching, on the real clock). It changes when lines are read, not which.
constexpr std::chrono::milliseconds kOutputBatchPause{50};

// The cells the reader threads share with the guard.
struct Captured {
  std::mutex m;
  std::optional<uint32_t> inferred_ctx;
  std::deque<std::string> tail;
  bool guard_gone = false;  // once set, readers only drain (and no longer touch the clock)
  int open_streams = 0;
  std::condition_variable changed;  // a stream ended, or the context size became known
};

std::string quote_arg(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

ProcessError command_failed(std::string action, const std::error_code& ec) {
  return {ProcessError::CommandFailed{std::move(action), IoError::from_code(ec)}};
}

bool trim_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// One reader: keeps lines until the cut-off or the first line that is not UTF-8, then only drains.
std::function<bool(std::string_view)> make_reader(std::shared_ptr<Captured> cells, const rt::Clock* clock,
                                                  rt::Duration cutoff) {
  const rt::TimePoint started = clock->now();
  return [cells = std::move(cells), clock, cutoff, started](std::string_view raw) {
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool valid = unicode::is_valid_utf8(raw);
    // The server writes a couple of dozen lines a token once it answers: one lock a line.
    std::optional<uint32_t> ctx;
    {
      std::lock_guard lk(cells->m);
      if (cells->guard_gone) return false;
      if (clock->now() - started > cutoff) {
        // Only a wait that never saw the context size timed out.
        if (!cells->inferred_ctx) {
          QEL_WARN(kTarget, "Timeout waiting for n_ctx in server output after {}", format_duration(cutoff));
        }
        return false;
      }
      if (!valid) {
        QEL_DEBUG(kTarget, "Error reading server output line: {}", "stream did not contain valid UTF-8");
        return false;
      }
      if (cells->tail.size() >= kOutputTailLines) cells->tail.pop_front();
      cells->tail.emplace_back(line);
      ctx = parse_n_ctx_line(line);
      if (ctx && !cells->inferred_ctx) {
        cells->inferred_ctx = *ctx;
        cells->changed.notify_all();
      }
    }
    if (ctx) QEL_INFO(kTarget, "Inferred context window from CLI: {}", *ctx);
    return true;
  };
}

}  // namespace

struct ServerProcessGuard::State {
  GuardTimings timings;
  std::shared_ptr<Captured> cells = std::make_shared<Captured>();
  mutable std::mutex child_m;
  std::optional<rt::ChildProcess> child;
  // The stopped child, kept unreaped (its group id stays ours) until the guard goes.
  std::optional<rt::ChildProcess> job;
  // Written by stop() to end the exit watcher; invalid while nothing watches.
  rt::UniqueFd watcher_wake;
};

namespace {

// Waits until the process ends or stop() wakes the watcher. When the process ended by itself and
// stop() has not taken it meanwhile, it is reaped and `callback` runs.
void watch_exit(const std::shared_ptr<ServerProcessGuard::State>& state, rt::UniqueFd pidfd, int wake,
                const ServerProcessGuard::ExitCallback& callback) {
  pollfd fds[2] = {{pidfd.get(), POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, -1);
    if (n > 0) break;
    if (n < 0 && errno != EINTR) {
      QEL_ERROR(kTarget, "Failed to watch the server process: {}", IoError::from_errno(errno).to_string());
      return;
    }
  }
  if (fds[1].revents != 0) return;  // stopped
  std::optional<rt::ExitStatus> status;
  {
    std::lock_guard lk(state->child_m);
    if (!state->child) return;  // stop() took it meanwhile
    if (auto st = state->child->try_wait(); st && *st) status = **st;
    state->job = std::move(state->child);
    state->child.reset();
    state->job->release();  // kills whatever is left of the group and reaps the process
  }
  QEL_WARN(kTarget, "Server process ended by itself with status: {}", status ? status->to_string() : "unknown");
  callback(status);
}

}  // namespace

std::optional<uint32_t> parse_n_ctx_line(std::string_view line) {
  if (line.find("llama_context: n_ctx") == std::string_view::npos) return std::nullopt;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view v = line.substr(eq + 1);
  v = v.substr(0, v.find('='));
  while (!v.empty() && trim_ws(v.front())) v.remove_prefix(1);
  while (!v.empty() && trim_ws(v.back())) v.remove_suffix(1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return value;
}

ServerProcessGuard::ServerProcessGuard(std::shared_ptr<State> s) : state_(std::move(s)) {}
ServerProcessGuard::ServerProcessGuard(ServerProcessGuard&&) noexcept = default;
ServerProcessGuard& ServerProcessGuard::operator=(ServerProcessGuard&& o) noexcept {
  if (this != &o) {
    ServerProcessGuard old(std::move(*this));
    state_ = std::move(o.state_);
  }
  return *this;
}

Result<ServerProcessGuard, ProcessError> ServerProcessGuard::start(const std::filesystem::path& program,
                                                                   const std::filesystem::path& working_dir,
                                                                   const std::vector<std::string>& args,
                                                                   const EnvList& envs, const GuardTimings& timings) {
  if (log::enabled(log::Level::Info, kTarget)) {
    std::string cmd = quote_arg(program.string());
    for (const auto& a : args) cmd += " " + quote_arg(a);
    QEL_INFO(kTarget, "Starting ServerProcessGuard with command: {}", cmd);
  }
  rt::ProcessSpec launch;
  launch.program = program;
  launch.args = args;
  launch.working_dir = working_dir;
  launch.env = envs;
  launch.stdout_mode = rt::Stdio::Pipe;
  launch.stderr_mode = rt::Stdio::Pipe;
  auto child = rt::ChildProcess::spawn(launch);
  if (!child) return Err(command_failed("spawn", child.error()));

  rt::UniqueFd out = child->take_stdout(), err = child->take_stderr();
  auto state = std::make_shared<State>();
  state->timings = timings;
  state->cells->open_streams = 2;
  // The first context size wins, so the lines after it change nothing but the kept tail.
  rt::LineBatching batching{.pause = kOutputBatchPause, .batched = [cells = state->cells] {
                              std::lock_guard lk(cells->m);
                              return cells->inferred_ctx.has_value();
                            }};
  for (rt::UniqueFd* fd : {&out, &err}) {
    rt::spawn_batched_line_reader(
        std::move(*fd), make_reader(state->cells, timings.clock, timings.output_cutoff),
        [cells = state->cells] {
          std::lock_guard lk(cells->m);
          --cells->open_streams;
          cells->changed.notify_all();
        },
        batching);
  }
  state->child = std::move(*child);
  return ServerProcessGuard(std::move(state));
}

Result<bool, ProcessError> ServerProcessGuard::has_exited() {
  std::lock_guard lk(state_->child_m);
  if (!state_->child) return true;
  auto st = state_->child->try_wait();
  if (!st) return Err(command_failed("get exit status", st.error()));
  return st->has_value();
}

std::optional<uint32_t> ServerProcessGuard::inferred_ctx() const {
  std::lock_guard lk(state_->cells->m);
  return state_->cells->inferred_ctx;
}

std::string ServerProcessGuard::recent_output() const {
  std::lock_guard lk(state_->cells->m);
  std::string out;
  for (size_t i = 0; i < state_->cells->tail.size(); ++i) {
    if (i > 0) out += '\n';
    out += state_->cells->tail[i];
  }
  return out;
}

bool ServerProcessGuard::wait_for_output_end(rt::Deadline deadline) const {
  std::unique_lock lk(state_->cells->m);
  while (state_->cells->open_streams > 0) {
    if (deadline.expired()) return false;
    state_->cells->changed.wait_for(lk, std::chrono::milliseconds(5));
  }
  return true;
}

std::optional<uint32_t> ServerProcessGuard::wait_for_inferred_ctx(rt::Deadline deadline) const {
  std::unique_lock lk(state_->cells->m);
  while (!state_->cells->inferred_ctx && state_->cells->open_streams > 0 && !deadline.expired()) {
    state_->cells->changed.wait_for(lk, std::chrono::milliseconds(5));
  }
  return state_->cells->inferred_ctx;
}

std::optional<pid_t> ServerProcessGuard::pid() const {
  std::lock_guard lk(state_->child_m);
  if (!state_->child) return std::nullopt;
  return state_->child->pid();
}

void ServerProcessGuard::on_exit(ExitCallback callback) {
  int wake = -1;
  rt::UniqueFd pidfd;
  {
    std::lock_guard lk(state_->child_m);
    if (!state_->child || state_->watcher_wake.valid()) return;
    // The child is not reaped before the guard lets it go, so its process id is still ours.
    pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, state_->child->pid(), 0)));
    state_->watcher_wake.reset(::eventfd(0, EFD_CLOEXEC));
    if (!pidfd.valid() || !state_->watcher_wake.valid()) {
      QEL_ERROR(kTarget, "Failed to watch the server process: {}", IoError::from_errno(errno).to_string());
      state_->watcher_wake.reset();
      return;
    }
    wake = state_->watcher_wake.get();
  }
  std::thread([state = state_, pidfd = std::move(pidfd), wake, callback = std::move(callback)]() mutable {
    watch_exit(state, std::move(pidfd), wake, callback);
  }).detach();
}

ExitNotice::~ExitNotice() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

ExitNotice ServerProcessGuard::cancel_on_exit(rt::CancellationToken token) const {
  ExitNotice notice;
  rt::UniqueFd exit_fd;
  {
    std::lock_guard lk(state_->child_m);
    if (!state_->child) {
      token.cancel();
      return notice;
    }
    exit_fd.reset(::fcntl(state_->child->exit_fd(), F_DUPFD_CLOEXEC, 0));
  }
  notice.wake_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!exit_fd.valid() || !notice.wake_.valid()) {
    // Unwatched, the end is still found by the next exit poll.
    QEL_ERROR(kTarget, "Failed to watch the server process: {}", IoError::from_errno(errno).to_string());
    return notice;
  }
  notice.thread_ = std::thread([exit_fd = std::move(exit_fd), wake = notice.wake_.get(), token = std::move(token)] {
    pollfd fds[2] = {{exit_fd.get(), POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
      const int n = ::poll(fds, 2, -1);
      if (n > 0) break;
      if (n < 0 && errno != EINTR) return;
    }
    if (fds[0].revents != 0) token.cancel();
  });
  return notice;
}

Result<void, ProcessError> ServerProcessGuard::stop() {
  std::optional<rt::ChildProcess> child;
  {
    std::lock_guard lk(state_->child_m);
    child.swap(state_->child);
    if (state_->watcher_wake.valid()) {
      const uint64_t one = 1;
      (void)!::write(state_->watcher_wake.get(), &one, sizeof one);
    }
  }
  if (!child) return {};
  const GuardTimings& t = state_->timings;
  const pid_t pid = child->pid();

  auto stages = [&]() -> Result<void, ProcessError> {
    auto st = child->try_wait();
    if (!st) return Err(command_failed("get exit status", st.error()));
    if (*st) return {};

    if (auto sent = child->signal_group(SIGTERM); !sent) {
      ProcessError e = command_failed("send SIGTERM to", sent.error());
      QEL_ERROR(kTarget, "Failed to send TERM to PID {}: {}", pid, e.message());
    }
    child->close_stdin();
    auto polite = child->wait(rt::Deadline::after(t.polite_wait, *t.clock));
    if (!polite) return Err(command_failed("polite wait for exit", polite.error()));
    if (*polite) {
      QEL_INFO(kTarget, "Server process exited gracefully with status: {}", (*polite)->to_string());
      return {};
    }

    if (auto killed = child->signal_group(SIGKILL); !killed) {
      auto io = IoError::from_code(killed.error());
      if (io.kind == IoKind::PermissionDenied) return Err(ProcessError{ProcessError::PermissionDenied{"force-kill", io}});
      return Err(ProcessError{ProcessError::CommandFailed{"force-kill", io}});
    }
    auto after = child->wait(rt::Deadline::after(t.kill_wait, *t.clock));
    if (!after) return Err(command_failed("wait after force-kill", after.error()));
    if (*after) {
      QEL_INFO(kTarget, "Server force-killed; exit status {}", (*after)->to_string());
      return {};
    }
    return Err(ProcessError{ProcessError::TerminationTimeout{"force-kill", t.kill_wait, {static_cast<uint32_t>(pid)}}});
  };
  auto result = stages();
  if (!result) QEL_ERROR(kTarget, "Failed to stop server process: {}", result.error().message());
  std::lock_guard lk(state_->child_m);
  state_->job = std::move(child);
  return result;
}

ServerProcessGuard::~ServerProcessGuard() {
  if (!state_) return;
  if (auto r = stop(); !r) QEL_ERROR(kTarget, "Failed to stop server process: {}", r.error().message());
  {
    std::lock_guard lk(state_->cells->m);
    state_->cells->guard_gone = true;
  }
  std::lock_guard lk(state_->child_m);
  if (state_->job) state_->job->release();  // kills whatever is left of the process group
}

}  // namespace qel::model_server
