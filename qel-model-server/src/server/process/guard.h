// The one child process of the local inference server: started in a process group of its own
// that dies with the program, its output captured by two reader threads, stopped in stages.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/runtime/process.h"
#include "platform/runtime/wait.h"
#include "qel-model-server/src/error.h"

namespace qel::model_server {

// Time limits of the guard, all measured on `clock`.
struct GuardTimings {
  rt::Duration polite_wait = std::chrono::seconds(2);     // after SIGTERM
  rt::Duration kill_wait = std::chrono::seconds(1);       // after SIGKILL
  rt::Duration output_cutoff = std::chrono::seconds(30);  // readers keep lines only this long
  // How long a launcher waits, once the server has exited, for its last output to arrive.
  rt::Duration exit_output_wait = std::chrono::seconds(1);
  const rt::Clock* clock = &rt::system_clock();  // must outlive the guard
};

inline constexpr size_t kOutputTailLines = 80;

using EnvList = std::vector<std::pair<std::string, std::string>>;

// While it lives, a thread of its own waits for a server process to end and then cancels a token
// (ServerProcessGuard::cancel_on_exit). Letting it go ends that thread.
class ExitNotice {
 public:
  ExitNotice() = default;
  ExitNotice(ExitNotice&&) noexcept = default;
  ExitNotice& operator=(ExitNotice&&) = delete;
  ~ExitNotice();

 private:
  friend class ServerProcessGuard;
  rt::UniqueFd wake_;
  std::thread thread_;
};

class ServerProcessGuard {
 public:
  static Result<ServerProcessGuard, ProcessError> start(const std::filesystem::path& program,
                                                        const std::filesystem::path& working_dir,
                                                        const std::vector<std::string>& args, const EnvList& envs,
                                                        const GuardTimings& timings = {});

  ServerProcessGuard(ServerProcessGuard&&) noexcept;
  ServerProcessGuard& operator=(ServerProcessGuard&&) noexcept;
  // Stops the process, then kills whatever is left of its process group.
  ~ServerProcessGuard();

  // True when the process has ended or was stopped.
  Result<bool, ProcessError> has_exited();
  // The context size the server reported about itself, first value wins.
  std::optional<uint32_t> inferred_ctx() const;
  // The last lines of both output streams, oldest first, joined with "\n".
  std::string recent_output() const;
  // Waits until both output streams reached their end (true) or the deadline passed.
  bool wait_for_output_end(rt::Deadline deadline) const;
  // The context size once the server has reported it, waiting for that until both output streams
  // ended or the deadline passed (then nullopt).
  std::optional<uint32_t> wait_for_inferred_ctx(rt::Deadline deadline) const;
  // SIGTERM to the group, wait, SIGKILL to the group, wait, report. Safe to call again.
  Result<void, ProcessError> stop();
  // The server's process id while it is held.
  std::optional<pid_t> pid() const;

  // How the process ended, when it was not stopped (nullopt when its status could not be read).
  using ExitCallback = std::function<void(std::optional<rt::ExitStatus>)>;
  // Watches the process from now on: when it ends by itself (a crash, the out-of-memory killer),
  // what is left of its group is killed, the process is reaped, and `callback` runs once on the
  // watcher's own thread (never on the caller's), also when the process had already ended. After
  // stop() it never runs. One watcher per guard; a later call does nothing.
  void on_exit(ExitCallback callback);
  // `token` is cancelled as soon as the process ends (by itself or through stop()) while the
  // notice lives; at once when the guard holds no process any more. The process is not reaped,
  // so has_exited() and the watcher of on_exit() see it as before.
  ExitNotice cancel_on_exit(rt::CancellationToken token) const;

  struct State;

 private:
  explicit ServerProcessGuard(std::shared_ptr<State> s);
  // Shared with the exit watcher, which may outlive the guard by a moment.
  std::shared_ptr<State> state_;
};

// The context size from a line holding "llama_context: n_ctx", read after its first "=".
std::optional<uint32_t> parse_n_ctx_line(std::string_view line);

}  // namespace qel::model_server
