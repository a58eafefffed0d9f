/*
 * Starts child programs, watches and kills them, and reads their output. A spawn prepares strings
 * and descriptors in the calling thread, forks on the single Launcher thread, then waits on an
 * error pipe that tells a failed exec from a successful one. The resulting ChildProcess leaves an
 * exited child unreaped until release(), which keeps its process id reserved for signalling. Line
 * readers consume a pipe to its end, on the caller's thread or a detached one, while run_captured
 * and run_to_end combine spawning and waiting into single calls.
 */
#include "platform/runtime/process.h"

#include "common/footprint.h"
#include "platform/runtime/batched_lines.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

extern char** environ;

namespace qel::rt {

namespace {

// Reads errno, so it has to be called before anything else that may overwrite it.
std::error_code last_error() { return {errno, std::generic_category()}; }

// The soft limit of open descriptors the program started with, once `raise_open_file_limit` raised
// it (children get it back; a program using select() may rely on it).
std::atomic<bool> files_raised{false};
// Meaningful only while files_raised is true; raise_open_file_limit writes it before setting the
// flag.
rlimit files_at_start{};

// Gives a descriptor that polls readable once the process exits, which lets wait() sleep with a
// timeout.
int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Runs jobs on the one thread that forks every child. It is never joined: it lives as long as the
// process, so a child's parent-death signal fires only when the program itself ends.
class Launcher {
 public:
  static Launcher& instance() {
    static Launcher* l = new Launcher();  // never destroyed: children may be started during exit
    return *l;
  }
  // Blocks the caller until the job has run, so the job may capture the caller's locals by
  // reference. A job must not call run() itself: the only thread that could serve the inner job
  // would be waiting for it.
  void run(const std::function<void()>& job) {
    std::unique_lock lk(m_);
    bool done = false;
    jobs_.push_back([&] {
      job();
      std::lock_guard g(m_);
      done = true;
      done_cv_.notify_all();
    });
    cv_.notify_one();
    done_cv_.wait(lk, [&] { return done; });
  }

 private:
  Launcher() {
    std::thread([this] {
      sigset_t none;
      sigemptyset(&none);
      // A new thread inherits the signal mask of its creator, here whichever caller came first;
      // this makes the mask independent of that.
      pthread_sigmask(SIG_SETMASK, &none, nullptr);
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lk(m_);
          cv_.wait(lk, [&] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        // Runs with m_ unlocked, because the wrapper queued by run() takes m_ itself to report
        // completion.
        job();
      }
    }).detach();
  }
  std::mutex m_;
  std::condition_variable cv_, done_cv_;
  std::deque<std::function<void()>> jobs_;
};

// Sent over the error pipe. It is far smaller than the size up to which pipe writes are atomic, so
// the parent reads it whole or not at all.
struct ChildFailure {
  int err;
};

// Between fork and exec only async-signal-safe calls are made.
[[noreturn]] void child_fail(int fd) {
  ChildFailure f{errno};
  ssize_t n = write(fd, &f, sizeof f);
  (void)n;
  // _exit skips exit handlers and stdio flushing, which in the forked copy would repeat work
  // belonging to the parent.
  _exit(127);
}

// Makes `fd` available as `target` across exec. dup2 clears close-on-exec on the copy, but does
// nothing when both numbers are equal, so in that case the flag is cleared by hand.
int put_on(int fd, int target) {
  if (fd == target) {
    int flags = fcntl(fd, F_GETFD);
    return flags < 0 ? -1 : fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
  }
  return dup2(fd, target);
}

std::string signal_name(int sig) {
  // Yields the name without its prefix, such as "TERM" for 15, and null for a number it has no
  // name for, which is then printed in decimal.
  const char* abbrev = sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : std::to_string(sig);
}

ExitStatus decode(const siginfo_t& si) {
  ExitStatus s;
  // si_status holds the exit code after a normal exit and the signal number otherwise. An unset
  // code is what marks a death by signal in to_string().
  if (si.si_code == CLD_EXITED) {
    s.code = si.si_status;
  } else {
    s.signal = si.si_status;
    s.core_dumped = si.si_code == CLD_DUMPED;
  }
  return s;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

// Closes the descriptor held so far and takes ownership of `fd`; a negative value means holding
// none.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string ExitStatus::to_string() const {
  if (code) return "exit status: " + std::to_string(*code);
  std::string s = "signal: " + std::to_string(signal) + " (" + signal_name(signal) + ")";
  if (core_dumped) s += " (core dumped)";
  return s;
}

Result<std::filesystem::path, std::error_code> find_program(const std::filesystem::path& program,
                                                            std::string_view path_list) {
  // A name with a slash is not searched for or checked here; if it cannot be run, execve reports
  // that through the error pipe.
  if (program.native().find('/') != std::string::npos) return program;
  if (program.empty()) return Err(std::make_error_code(std::errc::no_such_file_or_directory));
  size_t start = 0;
  for (;;) {
    size_t end = path_list.find(':', start);
    std::string_view dir = path_list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty entry stands for the current directory: ":/bin" tries "." first and then "/bin".
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : std::string(dir)) / program;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return Err(std::make_error_code(std::errc::no_such_file_or_directory));
}

Result<ChildProcess, std::error_code> ChildProcess::spawn(const ProcessSpec& launch) {
  // Everything the child needs is prepared here, before the fork.
  std::vector<std::string> env_strings;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    // Inherited entries that launch.env also names are left out, so the child does not see both
    // the old and the new value.
    bool replaced = std::any_of(launch.env.begin(), launch.env.end(), [&](const auto& kv) { return kv.first == name; });
    if (!replaced) env_strings.emplace_back(entry);
  }
  // The search list is the child's own PATH if launch.env sets one, else this program's, else this
  // fixed list.
  std::string path_list = "/usr/local/bin:/usr/bin:/bin";
  if (const char* p = getenv("PATH")) path_list = p;
  for (const auto& [name, value] : launch.env) {
    env_strings.push_back(name + "=" + value);
    if (name == "PATH") path_list = value;
  }
  auto program = find_program(launch.program, path_list);
  if (!program) return Err(program.error());
  std::string program_path = program->string();

  std::vector<std::string> arg_strings;
  // argv[0] is the program as the caller wrote it; the path found by the search goes only to
  // execve.
  arg_strings.push_back(launch.program.string());
  arg_strings.insert(arg_strings.end(), launch.args.begin(), launch.args.end());
  // These arrays point into arg_strings and env_strings, which must be complete by now: a later
  // insertion could move the strings and leave the pointers dangling.
  std::vector<char*> argv, envp;
  for (auto& a : arg_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string cwd = launch.working_dir ? launch.working_dir->string() : std::string();

  // The child's ends (index 0..2 for its stdin, stdout, stderr) and the parent's ends.
  UniqueFd child_end[3], parent_end[3];
  // With a mode other than Pipe or Null both ends stay invalid, and the child keeps the descriptor
  // it inherits from this program.
  const Stdio modes[3] = {launch.stdin_mode, launch.stdout_mode, launch.stderr_mode};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Pipe) {
      int p[2];
      if (pipe2(p, O_CLOEXEC) != 0) return Err(last_error());
      // The child reads its stdin and writes the other two, so the ends of the pipe swap roles for
      // index 0.
      child_end[i].reset(i == 0 ? p[0] : p[1]);
      parent_end[i].reset(i == 0 ? p[1] : p[0]);
    } else if (modes[i] == Stdio::Null) {
      int fd = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) return Err(last_error());
      child_end[i].reset(fd);
    }
  }
  // Close-on-exec turns this pipe into the success signal: a successful exec closes the write end
  // and the parent reads end of file, while a failure before that sends a ChildFailure.
  int err_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return Err(last_error());
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  const bool tie_to_program = launch.guard == Guard::ProcessGroup;
  pid_t pid = -1;
  int fork_errno = 0;
  Launcher::instance().run([&] {
    pid_t parent = getpid();
    pid = fork();
    if (pid < 0) {
      // errno belongs to the launcher thread here, so it is carried back to the calling thread in
      // a variable.
      fork_errno = errno;
      return;
    }
    if (pid == 0) {
      // The child leads a new group whose id equals its pid, which is what lets kill(-pid) reach
      // the child and the descendants that stay in the group.
      setpgid(0, 0);
      if (tie_to_program) {
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(err_write.get());
        if (getppid() != parent) _exit(127);  // the program ended before the request took effect
      }
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      // Exec resets caught signals to their default but keeps ignored ones ignored, so signals
      // this program ignores are restored by hand.
      for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction old{};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) signal(sig, SIG_DFL);
      }
      for (int i = 0; i < 3; ++i) {
        if (child_end[i].valid() && put_on(child_end[i].get(), i) < 0) child_fail(err_write.get());
      }
      if (files_raised.load()) setrlimit(RLIMIT_NOFILE, &files_at_start);
      // Descriptors inherited from elsewhere in the program must not reach the new program.
      syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) child_fail(err_write.get());
      execve(program_path.c_str(), argv.data(), envp.data());
      child_fail(err_write.get());
    }
    setpgid(pid, pid);  // also here, so the group exists before anyone signals it
  });
  if (pid < 0) return Err(std::error_code(fork_errno, std::generic_category()));
  // The parent's copies must go before the read below: while this write end is open, that read
  // would never see end of file. Likewise, a child's output pipe only ends once the parent no
  // longer holds its write end.
  err_write.reset();
  for (auto& fd : child_end) fd.reset();

  ChildFailure failure{};
  ssize_t n;
  do {
    n = read(err_read.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  // A full record means the child gave up before running the program. It is reaped here, since no
  // ChildProcess will exist to do it; end of file means that exec succeeded.
  if (n == static_cast<ssize_t>(sizeof failure)) {
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return Err(std::error_code(failure.err, std::generic_category()));
  }

  ChildProcess c;
  c.pid_ = pid;
  c.guard_ = launch.guard;
  c.released_ = false;
  c.pidfd_.reset(pidfd_open(pid));
  if (!c.pidfd_.valid()) {
    // Saved first, because release() makes system calls that may change errno. The program is
    // already running at this point, so release() kills it.
    auto ec = last_error();
    c.release();
    return Err(ec);
  }
  c.stdin_ = std::move(parent_end[0]);
  c.stdout_ = std::move(parent_end[1]);
  c.stderr_ = std::move(parent_end[2]);
  return c;
}

// Marks the source as released, so that its destructor does not kill the child that now belongs to
// this object.
ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      status_(o.status_),
      guard_(o.guard_),
      released_(std::exchange(o.released_, true)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // The child held so far is killed and its pipes are closed before the new one is taken over.
    release();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::move(o.pidfd_);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    status_ = o.status_;
    guard_ = o.guard_;
    released_ = std::exchange(o.released_, true);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

Result<std::optional<ExitStatus>, std::error_code> ChildProcess::try_wait() {
  // An exit once seen is remembered. After release() the pid may belong to another process, so the
  // system is not asked again.
  if (status_ || released_) return status_;
  siginfo_t si{};
  int rc;
  do {
    // WNOWAIT leaves the exited child a zombie, which keeps its pid from being reused until
    // release() reaps it.
    rc = waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return Err(last_error());
  // With WNOHANG, success with a zero si_pid means that the child is still running.
  if (si.si_pid == 0) return std::optional<ExitStatus>();
  status_ = decode(si);
  return status_;
}

Result<std::optional<ExitStatus>, std::error_code> ChildProcess::wait(Deadline deadline) {
  const bool real_clock = deadline.is_never() || deadline.clock() == &system_clock();
  for (;;) {
    auto st = try_wait();
    // The child is checked before the deadline, so even an expired deadline reports an exit that
    // has already happened.
    if (!st || *st) return st;
    if (deadline.expired()) return std::optional<ExitStatus>();
    int timeout_ms = -1;
    if (!deadline.is_never()) {
      // Rounding up keeps a remainder of 0.4 ms from becoming a timeout of 0, which would spin.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.remaining()).count();
      // Each sleep is capped and the loop checks again: with 90 s left it polls for 60 s and then
      // for the rest. A clock other than the system one may advance independently of poll's
      // timeout, so it is looked at every 2 ms.
      timeout_ms = static_cast<int>(std::min<long long>(left, real_clock ? 60'000 : 2));
    }
    pollfd p{pidfd_.get(), POLLIN, 0};
    if (poll(&p, 1, timeout_ms) < 0 && errno != EINTR) return Err(last_error());
  }
}

// Refused after release(), when the id could already name an unrelated group.
SysResult ChildProcess::signal_group(int sig) {
  if (released_) return Err(std::make_error_code(std::errc::no_such_process));
  if (::kill(-pid_, sig) != 0) return Err(last_error());
  return {};
}

// Kills and reaps the child and closes its descriptors; later calls do nothing. The kill has to
// precede waitpid, since reaping gives the pid back to the system.
void ChildProcess::release() {
  if (released_) return;
  released_ = true;
  // The exited leader is still a zombie, so its process and group ids are still ours.
  ::kill(guard_ == Guard::ProcessGroup ? -pid_ : pid_, SIGKILL);
  int st;
  pid_t r;
  do {
    // Does not block: a killed process can take a while to go, and destructors run through here.
    r = waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) {
    // SIGKILL was sent; reap it whenever it finally goes.
    std::thread([pid = pid_] {
      int s;
      while (waitpid(pid, &s, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  pidfd_.reset();
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
}

void read_lines(UniqueFd fd, const std::function<bool(std::string_view)>& on_line, size_t max_line) {
  read_lines(std::move(fd), on_line, LineBatching{}, max_line);
}

void read_lines(UniqueFd fd, const std::function<bool(std::string_view)>& on_line, const LineBatching& batching,
                size_t max_line) {
  const bool batching_asked = batching.pause > std::chrono::milliseconds::zero();
  // A larger pipe only where reads wait; a failure (a limit of the system) leaves the pipe as it is.
  if (batching_asked && batching.pipe_bytes > 0) (void)::fcntl(fd.get(), F_SETPIPE_SZ, static_cast<int>(batching.pipe_bytes));
  char buf[65536];
  std::string line;
  bool keep = true;
  bool batched = false;  // stays so once answered
  // After on_line answers false it is not called again, not even for lines left in the current
  // chunk, but reading goes on to the end of the pipe so that the writer neither blocks nor gets
  // SIGPIPE.
  auto deliver = [&](std::string_view l) {
    if (keep) keep = on_line(l);
  };
  // Once nothing more is kept, what comes is moved from the pipe to /dev/null by the kernel
  // (splice) rather than copied here to be dropped; a descriptor splice cannot read from is read.
  UniqueFd discard;
  bool splice_failed = false;
  for (;;) {
    ssize_t n;
    if (!keep && !splice_failed) {
      if (!discard.valid()) discard = UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
      n = discard.valid() ? ::splice(fd.get(), nullptr, discard.get(), nullptr, sizeof buf, SPLICE_F_MOVE) : -1;
      // The failed flag switches to plain read for good; keep is false by then, so what is read
      // into buf is ignored.
      if (n < 0 && errno != EINTR) {
        splice_failed = true;
        continue;
      }
    } else {
      n = read(fd.get(), buf, sizeof buf);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (keep) {
      std::string_view chunk(buf, static_cast<size_t>(n));
      while (!chunk.empty()) {
        size_t nl = chunk.find('\n');
        size_t take = nl == std::string_view::npos ? chunk.size() : nl;
        size_t room = max_line - line.size();
        // An overlong line is delivered in pieces of max_line bytes. With max_line 4, "abcdefghi"
        // arrives as "abcd", "efgh" and "i", while a line of exactly 4 bytes stays whole because
        // the comparison is strict.
        if (take > room) {
          line.append(chunk.substr(0, room));
          deliver(line);
          line.clear();
          chunk.remove_prefix(room);
          continue;
        }
        line.append(chunk.substr(0, take));
        // The line goes on in the next read, so its beginning stays in `line`.
        if (nl == std::string_view::npos) break;
        deliver(line);
        line.clear();
        chunk.remove_prefix(nl + 1);
      }
    }
    if (!batching_asked) continue;
    // Asked only until it first answers true; a reader that is merely draining counts as batched
    // without asking.
    if (!batched) batched = !keep || !batching.batched || batching.batched();
    // A full read leaves more to read at once.
    if (batched && static_cast<size_t>(n) < sizeof buf) std::this_thread::sleep_for(batching.pause);
  }
  // A last line without a newline is still delivered; input ending in a newline adds no empty
  // line.
  if (!line.empty()) deliver(line);
}

void spawn_line_reader(UniqueFd fd, std::function<bool(std::string_view)> on_line, std::function<void()> on_end) {
  spawn_batched_line_reader(std::move(fd), std::move(on_line), std::move(on_end), LineBatching{});
}

void spawn_batched_line_reader(UniqueFd fd, std::function<bool(std::string_view)> on_line,
                               std::function<void()> on_end, LineBatching batching) {
  // The lines are handled under the call that started the reader (common/footprint.h).
  std::thread(footprint::carried([fd = std::move(fd), fn = std::move(on_line), end = std::move(on_end),
                                  batching = std::move(batching)]() mutable {
    read_lines(std::move(fd), fn, batching);
    // Runs on the reader thread after the last on_line call, also when on_line stopped taking
    // lines early.
    if (end) end();
  })).detach();
}

Result<CapturedOutput, std::error_code> run_captured(ProcessSpec launch) {
  launch.stdin_mode = Stdio::Null;
  launch.stdout_mode = Stdio::Pipe;
  launch.stderr_mode = Stdio::Pipe;
  auto child = ChildProcess::spawn(launch);
  if (!child) return Err(child.error());
  UniqueFd fds[2] = {child->take_stdout(), child->take_stderr()};
  std::string out[2];
  char buf[8192];
  int open_count = 2;
  // Both pipes are polled together: reading one to its end first could leave the child blocked on
  // the other once that is full. The loop ends when every holder of the write ends has closed
  // them, which includes descendants that inherited them.
  while (open_count > 0) {
    pollfd p[2];
    int count = 0, which[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].valid()) {
        p[count] = {fds[i].get(), POLLIN, 0};
        which[count++] = i;
      }
    }
    if (poll(p, count, -1) < 0) {
      if (errno == EINTR) continue;
      // Returning early destroys `child`, which kills the program.
      return Err(last_error());
    }
    for (int k = 0; k < count; ++k) {
      // A hangup is read as well, since data may remain in the pipe; the pipe is closed only when
      // read answers 0 or fails.
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(p[k].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[which[k]].reset();
        --open_count;
      } else {
        out[which[k]].append(buf, static_cast<size_t>(n));
      }
    }
  }
  auto st = child->wait();
  if (!st) return Err(st.error());
  return CapturedOutput{**st, std::move(out[0]), std::move(out[1])};
}

Result<ExitStatus, std::error_code> run_to_end(const ProcessSpec& launch) {
  auto child = ChildProcess::spawn(launch);
  if (!child) return Err(child.error());
  auto st = child->wait();
  if (!st) return Err(st.error());
  return **st;
}

// Raises the soft limit to the hard one. With a soft limit of 1024 and a hard one of 4096, this
// program gets 4096 and its children start with 1024 again. Once raised, further calls return
// early, so the recorded starting values are not overwritten.
void raise_open_file_limit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max || files_raised.load()) return;
  files_at_start = files;
  files.rlim_cur = files.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &files) == 0) files_raised.store(true);
}

}  // namespace qel::rt
