// Child processes that cannot outlive the program or their owner.
//
// Every child is forked from one long-lived launcher thread (the parent-death signal is tied to
// the thread that forks), put into a process group of its own, and asked to receive SIGKILL when
// its parent goes away (re-checked after the request, in case the parent died first); a helper
// started with `Guard::ChildOnly` is not tied to the program and only it is killed on release. Every
// descriptor the parent creates is close-on-exec, and the child marks any inherited descriptor
// above standard error close-on-exec before it runs the program. A failed exec (or chdir) is
// reported back through a close-on-exec error pipe, so `spawn` either answers a running program
// or the reason it could not run. The parent waits on a pidfd.
//
// The child is observed without being reaped until the owner releases it: while the exited
// leader is a zombie its process id (and so its group id) cannot be reused, which makes the final
// kill of the whole group on release safe.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/result.h"
#include "platform/runtime/wait.h"

namespace qel::rt {

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// How a child ended: a normal exit with a code, or a signal.
struct ExitStatus {
  std::optional<int> code;  // set for a normal exit
  int signal = 0;           // set when a signal ended it
  bool core_dumped = false;

  bool success() const { return code && *code == 0; }
  // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
  std::string to_string() const;
};

enum class Stdio { Inherit, Null, Pipe };

// What the guard does to a child beyond observing it.
enum class Guard {
  // The child dies with the program (parent-death signal) and its whole process group is killed
  // when the owner releases it.
  ProcessGroup,
  // Only the child itself is killed on release, and nothing ties it to the program's death:
  // anything it started on purpose (a server it detached) survives. For short-lived helpers.
  ChildOnly,
};

struct ProcessSpec {
  // A path, or a bare name looked up on the PATH of the child's environment.
  std::filesystem::path program;
  std::vector<std::string> args;  // without the program name
  std::optional<std::filesystem::path> working_dir{};
  // Added to the inherited environment; a name already present is replaced.
  std::vector<std::pair<std::string, std::string>> env{};
  Stdio stdin_mode = Stdio::Inherit;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  Guard guard = Guard::ProcessGroup;
};

using SysResult = Result<void, std::error_code>;

class ChildProcess {
 public:
  // Starts the program. Fails with the errno of the first failing step (pipe creation, fork,
  // chdir, exec, pidfd), ENOENT when a bare name is not found on PATH.
  static Result<ChildProcess, std::error_code> spawn(const ProcessSpec& launch);

  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Runs release().
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The parent's ends of the pipes the launch settings asked for (invalid once taken or when not piped).
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }
  void close_stdin() { stdin_.reset(); }

  // The exit status once the child has ended, without waiting and without reaping it.
  Result<std::optional<ExitStatus>, std::error_code> try_wait();
  // Waits until the child ends or the deadline passes (nullopt then). Deadlines on other clocks
  // than the system clock are checked every few milliseconds.
  Result<std::optional<ExitStatus>, std::error_code> wait(Deadline deadline = {});

  // Sends a signal to the child's whole process group.
  SysResult signal_group(int sig);

  // A descriptor that polls readable once the child has ended (invalid once released).
  int exit_fd() const { return pidfd_.get(); }

  // Kills whatever is left of the process group (with Guard::ChildOnly: of the child alone) with
  // SIGKILL and reaps the child (in the background when it does not end at once). Idempotent.
  void release();

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdin_, stdout_, stderr_;
  std::optional<ExitStatus> status_;
  Guard guard_ = Guard::ProcessGroup;
  bool released_ = true;
};

// Reads `fd` to end of file, handing each line (without its "\n") to `on_line`; a last line
// without line feed is handed over too. Once `on_line` answers false it is not called again, but
// the descriptor is still drained to end of file so that the writer never blocks on a full pipe.
// Lines longer than `max_line` bytes are handed over in pieces of that size.
void read_lines(UniqueFd fd, const std::function<bool(std::string_view)>& on_line, size_t max_line = 1 << 20);
// The same on a detached thread of its own; `on_end` (if any) runs once end of file was reached.
void spawn_line_reader(UniqueFd fd, std::function<bool(std::string_view)> on_line, std::function<void()> on_end = {});

struct CapturedOutput {
  ExitStatus status;
  std::string out;
  std::string err;
};
// Runs the program to its end with standard output and standard error captured (both drained
// together, so neither can fill up and block the child); standard input is /dev/null.
Result<CapturedOutput, std::error_code> run_captured(ProcessSpec launch);
// Runs the program to its end with the streams as the launch settings say.
Result<ExitStatus, std::error_code> run_to_end(const ProcessSpec& launch);

// Raises the soft limit of open descriptors to the hard limit, so that sockets of one server
// cannot run another out of descriptors (called once at start-up). Children started by `spawn`
// get the soft limit the program started with.
void raise_open_file_limit();

// The program's path: `program` itself when it holds a "/", else the first executable regular
// file of that name on `path_list` (colon-separated). ENOENT when there is none.
Result<std::filesystem::path, std::error_code> find_program(const std::filesystem::path& program,
                                                            std::string_view path_list);

}  // namespace qel::rt
