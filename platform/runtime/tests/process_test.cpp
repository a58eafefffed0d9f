#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/runtime/batched_lines.h"
#include "platform/runtime/process.h"

namespace qel::rt {
namespace {

using namespace std::chrono_literals;

ProcessSpec sh(const std::string& script) {
  ProcessSpec launch;
  launch.program = "sh";
  launch.args = {"-c", script};
  return launch;
}

TEST(ChildProcess, StartFailuresComeBackAsErrno) {
  ProcessSpec missing;
  missing.program = "no-such-program-anywhere";
  EXPECT_EQ(ChildProcess::spawn(missing).error(), std::errc::no_such_file_or_directory);
  const auto plain = std::filesystem::temp_directory_path() / ("qel-rt-plain-" + std::to_string(getpid()));
  std::ofstream(plain) << "#!/bin/sh\n";
  std::filesystem::permissions(plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ProcessSpec not_exec;
  not_exec.program = plain;
  EXPECT_EQ(ChildProcess::spawn(not_exec).error(), std::errc::permission_denied);
  std::filesystem::remove(plain);
  ProcessSpec bad_dir = sh("true");
  bad_dir.working_dir = "/no/such/dir";
  EXPECT_EQ(ChildProcess::spawn(bad_dir).error(), std::errc::no_such_file_or_directory);
}

TEST(ChildProcess, CapturesBothStreamsFullyAndSeesTheEnvironmentAndPath) {
  ProcessSpec launch = sh("head -c 200000 /dev/zero | tr '\\0' o; head -c 200000 /dev/zero | tr '\\0' e >&2; echo \"$EXTRA\" >&2; exit 3");
  launch.env = {{"EXTRA", "value"}};
  auto out = run_captured(launch);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->out.size(), 200000u);
  EXPECT_EQ(out->err, std::string(200000, 'e') + "value\n");
  EXPECT_EQ(out->status.to_string(), "exit status: 3");

  ProcessSpec path_only = sh("true");
  path_only.env = {{"PATH", "/nonexistent"}};  // the program is looked up on the child's PATH
  EXPECT_EQ(ChildProcess::spawn(path_only).error(), std::errc::no_such_file_or_directory);
}

TEST(ChildProcess, InheritedDescriptorsDoNotReachTheProgram) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 3);
  auto out = run_captured(sh("ls /proc/self/fd"));
  ::close(leaky);
  ASSERT_TRUE(out.ok());
  // 0, 1, 2 and the descriptor ls itself opens for the listing.
  EXPECT_EQ(std::count(out->out.begin(), out->out.end(), '\n'), 4) << out->out;
}

TEST(ChildProcess, WaitHonoursAManualClockAndSignalsReachTheGroup) {
  ManualClock clock;
  auto child = ChildProcess::spawn(sh("sleep 1000 & wait"));
  ASSERT_TRUE(child.ok());
  std::optional<Result<std::optional<ExitStatus>, std::error_code>> waited;
  // The deadline is taken before the thread starts: taken inside it, a thread started late (a
  // loaded machine) would read the clock after the advance and wait for one that never comes.
  const Deadline deadline = Deadline::after(5s, clock);
  std::thread t([&] { waited = child->wait(deadline); });
  std::this_thread::sleep_for(20ms);
  clock.advance(5s);
  t.join();
  ASSERT_TRUE(waited->ok());
  EXPECT_FALSE(waited->value().has_value());

  ASSERT_TRUE(child->signal_group(SIGTERM).ok());
  auto st = child->wait(Deadline::after(5s));
  ASSERT_TRUE(st.ok() && st->has_value());
  EXPECT_EQ((*st)->to_string(), "signal: 15 (SIGTERM)");
  EXPECT_TRUE(child->try_wait()->has_value());  // observed, not reaped: the answer stays
}

// With Guard::ChildOnly a release kills the child alone: a process it started in its group lives on.
TEST(ChildProcess, AChildOnlyGuardLeavesTheGroupAlone) {
  for (Guard guard : {Guard::ChildOnly, Guard::ProcessGroup}) {
    ProcessSpec launch = sh("sleep 1000 </dev/null >/dev/null 2>&1 & echo $!; exec sleep 1000");
    launch.stdout_mode = Stdio::Pipe;
    launch.guard = guard;
    auto child = ChildProcess::spawn(launch);
    ASSERT_TRUE(child.ok());
    UniqueFd out = child->take_stdout();
    std::string line;
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    const pid_t grandchild = std::stoi(line);
    const pid_t pid = child->pid();
    child->release();
    for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_NE(::kill(pid, 0), 0) << "the child itself is killed and reaped";
    // A killed orphan may stay a zombie until its new parent reaps it.
    auto running = [&] {
      std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      size_t close = text.rfind(')');
      return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
    };
    for (int i = 0; i < 100 && guard == Guard::ProcessGroup && running(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(running(), guard == Guard::ChildOnly);
    ::kill(grandchild, SIGKILL);
  }
}

TEST(ReadLines, SplitsAtLineFeedsAndCapsLongLines) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  const std::string text = "a\nbb\r\n" + std::string(10, 'x') + "\ntail";
  ASSERT_EQ(write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(p[1]);
  std::vector<std::string> lines;
  read_lines(UniqueFd(p[0]), [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  }, 4);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "bb\r", "xxxx", "xxxx", "xx", "tail"}));
}

// A writer of many small pieces read in batches: the same lines in the same order, the pipe made
// large while the reads wait, and the pause only once `batched` says so.
TEST(ReadLines, BatchedReadsGiveTheSameLinesAndGrowThePipe) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  std::vector<std::string> expected;
  for (int i = 0; i < 3000; ++i) expected.push_back("line " + std::to_string(i) + (i % 7 ? "" : std::string(300, 'x')));
  std::vector<std::string> lines;
  std::atomic<int> asked{0}, asked_when_batched{0};
  std::atomic<int> pipe_size{0};
  std::thread reader([&] {
    read_lines(UniqueFd(p[0]), [&](std::string_view l) {
      if (lines.empty()) pipe_size = fcntl(p[0], F_GETPIPE_SZ);
      lines.emplace_back(l);
      return true;
    }, LineBatching{.pause = 1ms, .batched = [&] {
      ++asked;
      if (lines.size() < 1000) return false;
      asked_when_batched = asked.load();
      return true;
    }});
  });
  for (const auto& line : expected) {
    // Each line in two writes, the second with its line feed.
    const size_t half = line.size() / 2;
    ASSERT_EQ(write(p[1], line.data(), half), static_cast<ssize_t>(half));
    const std::string rest = line.substr(half) + "\n";
    ASSERT_EQ(write(p[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  }
  close(p[1]);
  reader.join();
  EXPECT_EQ(lines, expected);
  EXPECT_GE(pipe_size.load(), 1 << 20);
  // Asked after reads until it answered true, then not again.
  EXPECT_GE(asked_when_batched.load(), 1);
  EXPECT_EQ(asked.load(), asked_when_batched.load());
}

// A reader that stopped taking lines still drains, also in batches: the writer is never held up.
// From a pipe the rest goes to /dev/null inside the kernel; a socket (which that cannot take) is
// read and dropped.
TEST(ReadLines, BatchedDrainAfterTheLastWantedLineReachesTheEnd) {
  for (const bool from_pipe : {true, false}) {
    SCOPED_TRACE(from_pipe ? "pipe" : "socket");
    int p[2];
    if (from_pipe) ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    else ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
    std::vector<std::string> lines;
    std::thread reader([&] {
      read_lines(UniqueFd(p[0]), [&](std::string_view l) {
        lines.emplace_back(l);
        return false;
      }, LineBatching{.pause = 1ms, .batched = [] { return false; }});
    });
    const std::string piece = std::string(999, 'y') + "\n";
    for (int i = 0; i < 8000; ++i) ASSERT_EQ(write(p[1], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    close(p[1]);
    reader.join();
    EXPECT_EQ(lines, (std::vector<std::string>{std::string(999, 'y')}));
  }
}

}  // namespace
}  // namespace qel::rt
