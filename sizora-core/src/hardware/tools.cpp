/*
 * Runs probe tools and reads probe files under the limits set in ProbeEnvironment, turning
 * failures into an empty result. run_tool finds the program, starts it, drains its output and then
 * waits for its exit, with a single deadline covering these stages. tool_output and
 * tool_output_lossy wrap it and differ in how strictly they treat the exit code and the encoding.
 * Detectors then split the text with output_lines.
 */
#include "sizora-core/src/hardware/tools.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/unicode.h"
#include "platform/runtime/process.h"

namespace qel::sizora::hardware {

namespace fs = std::filesystem;

fs::path ProbeEnvironment::file(std::string_view machine_path) const {
  // The leading slash must go, because joining an absolute path would replace root. With root
  // "/tmp/x", "/proc/meminfo" becomes "/tmp/x/proc/meminfo".
  fs::path rel = fs::path(machine_path).relative_path();
  return root / rel;
}

std::optional<std::string> ProbeEnvironment::path_list() const {
  // A search path that is set but empty still takes precedence over PATH.
  if (search_path) return search_path;
  const char* p = std::getenv("PATH");
  if (!p) return std::nullopt;
  return std::string(p);
}

namespace {

// How often a wait on a clock other than the system clock looks at it again.
constexpr int kPollSliceMs = 10;

}  // namespace

std::optional<ToolRun> run_tool(const ProbeEnvironment& env, std::string_view name,
                                const std::vector<std::string>& args) {
  auto paths = env.path_list();
  if (!paths) return std::nullopt;
  auto program = rt::find_program(fs::path(name), *paths);
  if (!program) return std::nullopt;
  const rt::Clock& clock = env.clock ? *env.clock : rt::system_clock();
  rt::Deadline deadline = rt::Deadline::after(env.tool_time_limit, clock);

  rt::ProcessSpec spec;
  spec.program = *program;
  spec.args = args;
  spec.stdin_mode = rt::Stdio::Null;
  spec.stdout_mode = rt::Stdio::Pipe;
  spec.stderr_mode = rt::Stdio::Null;
  auto child = rt::ChildProcess::spawn(spec);
  if (!child) return std::nullopt;
  rt::UniqueFd out = child->take_stdout();

  ToolRun run;
  char buf[8192];
  // poll measures real time, so with another clock it sleeps in short slices and the deadline is
  // asked again after each one.
  bool real_clock = &clock == &rt::system_clock();
  while (out.valid()) {
    if (deadline.expired()) {
      child->release();  // kills the whole group
      return std::nullopt;
    }
    int slice = kPollSliceMs;
    if (real_clock) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.remaining()).count();
      // The millisecond count is truncated, so one is added: with 0.4 ms left poll waits 1 ms
      // instead of spinning on 0.
      slice = static_cast<int>(std::clamp<long long>(left + 1, 1, 1000));
    }
    pollfd p{out.get(), POLLIN, 0};
    int n = ::poll(&p, 1, slice);
    if (n < 0 && errno != EINTR) {
      child->release();
      return std::nullopt;
    }
    // A timeout or an interrupted call goes back to the deadline check.
    if (n <= 0) continue;
    ssize_t got = ::read(out.get(), buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of file arrives once every holder of the pipe's write end has closed it, so a child that
    // keeps it open counts against the time limit too.
    if (got <= 0)
      out.reset();
    else
      run.out.append(buf, static_cast<size_t>(got));
  }
  // The output is closed; the tool may still be running.
  for (;;) {
    // An outer empty result is a failed wait; an inner empty one means the tool is still running.
    auto st = child->wait(real_clock ? deadline : rt::Deadline::after(std::chrono::milliseconds(kPollSliceMs)));
    if (!st) {
      child->release();
      return std::nullopt;
    }
    if (*st) {
      run.exit_code = (*st)->code;
      break;
    }
    if (deadline.expired()) {
      child->release();
      return std::nullopt;
    }
  }
  child->release();
  return run;
}

std::optional<std::string> tool_output(const ProbeEnvironment& env, std::string_view name,
                                       const std::vector<std::string>& args) {
  auto run = run_tool(env, name, args);
  if (!run || !run->succeeded() || !unicode::is_valid_utf8(run->out)) return std::nullopt;
  return std::move(run->out);
}

std::optional<std::string> tool_output_lossy(const ProbeEnvironment& env, std::string_view name,
                                             const std::vector<std::string>& args, bool check_exit) {
  auto run = run_tool(env, name, args);
  if (!run || (check_exit && !run->succeeded())) return std::nullopt;
  return unicode::to_valid_utf8(run->out);
}

// The lines are views into text, so the caller must keep that string alive. "a\r\nb\r" gives "a"
// and "b\r", because the last piece has no "\n".
std::vector<std::string_view> output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<std::string> read_text_file(const fs::path& path) {
  rt::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  char buf[8192];
  // Reads until end of file instead of asking for the size, since files under /proc report a size
  // of 0. An error midway discards what was read.
  for (;;) {
    ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    text.append(buf, static_cast<size_t>(got));
  }
  if (!unicode::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace qel::sizora::hardware
