/*
 * Runs real shell scripts under a ServerProcessGuard and checks what it keeps of their output, how
 * it reports their end and what it leaves running. The fixture's start() writes a script and
 * launches it; a test then waits for a visible effect (a line of output, a file, an exit) before
 * it signals, stops or drops the guard. Output and exits arrive while the test runs, so they are
 * polled with wait_until instead of being checked once. The cut-off tests move time with a manual
 * clock and hold the script back until a file named go appears.
 */
#include <gmock/gmock.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "platform/runtime/process.h"
#include "qel-model-server/src/server/process/guard.h"
#include "qel-model-server/tests/helpers.h"

namespace qel::model_server::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The accepted range is that of uint32_t: 4294967295 is the largest value read, and one more gives
// nothing instead of wrapping to 0. A leading plus is accepted, a minus is not, and a line without
// the llama_context prefix is ignored even if it holds a number.
TEST(ParseNCtxLine, ReadsTheNumberAfterTheFirstEqualsSign) {
  struct Case {
    const char* line;
    std::optional<uint32_t> want;
  } cases[] = {
      {"llama_context: n_ctx         = 4096", 4096},
      {"llama_context: n_ctx_per_seq = 2048", 2048},
      {"llama_context: n_ctx = +512", 512},
      {"llama_context: n_ctx = 4096 = x", 4096},
      {"llama_context: n_ctx 4096", std::nullopt},
      {"llama_context: n_ctx = many", std::nullopt},
      {"llama_context: n_ctx = -1", std::nullopt},
      {"llama_context: n_ctx = 4294967296", std::nullopt},
      {"llama_context: n_ctx = 4294967295", 4294967295u},
      {"n_ctx = 4096", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_n_ctx_line(c.line), c.want) << c.line;
}

class GuardTest : public TempDirTest {
 protected:
  // The test's folder is also the working directory, so scripts can leave files there by relative
  // name.
  Result<ServerProcessGuard, ProcessError> start(const std::string& script, GuardTimings t = {}) {
    return ServerProcessGuard::start(write_script(dir_ / "server.sh", script), dir_, {}, {}, t);
  }
  // A failed query counts as still running, so a wait_until on it goes on polling until its limit.
  static bool exited(ServerProcessGuard& g) {
    auto r = g.has_exited();
    return r && *r;
  }
};

// The script prints 88 lines to standard output and one to standard error. With 80 kept, "first"
// has at least 87 lines after it and must be gone, wherever the line from standard error falls.
TEST_F(GuardTest, KeepsTheLastEightyLinesOfBothStreamsAndTheFirstContextSize) {
  auto g = start(
      "printf 'first\\r\\n'\n"
      "echo 'llama_context: n_ctx         = 8192'\n"
      "echo 'llama_context: n_ctx_per_seq = 4096'\n"
      "echo 'on stderr' >&2\n"
      "i=0; while [ $i -lt 85 ]; do echo line$i; i=$((i+1)); done\n"
      "echo \"$PWD\" > cwd.txt");
  ASSERT_TRUE(g.ok()) << g.error().message();
  // The exit can be seen before the last lines have been read from the pipe, so both are waited
  // for.
  ASSERT_TRUE(wait_until([&] { return exited(*g) && g->recent_output().find("line84") != std::string::npos; }));
  std::string out = g->recent_output();
  // The lines are joined without a newline at the end: 80 lines give 79 newlines.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 79);
  EXPECT_THAT(out, Not(HasSubstr("first")));
  EXPECT_THAT(out, Not(HasSubstr("\r")));
  // The line with 8192 has itself been pushed out of the kept output, so the size must have been
  // taken when the line was read. The later 4096 does not replace it.
  EXPECT_EQ(g->inferred_ctx(), 8192u);
  EXPECT_EQ(slurp(dir_ / "cwd.txt"), dir_.string() + "\n");
  EXPECT_TRUE(g->stop().ok());  // already exited: nothing to do
  EXPECT_TRUE(g->stop().ok());
}

TEST_F(GuardTest, ACrashIsSeenAsExit) {
  auto g = start("echo booting; kill -SEGV $$");
  ASSERT_TRUE(g.ok());
  ASSERT_TRUE(wait_until([&] { return exited(*g); }));
  // Waited for separately, because the exit says nothing about how far the output has been read.
  EXPECT_TRUE(wait_until([&] { return g->recent_output() == "booting"; }));
  EXPECT_TRUE(g->stop().ok());
  EXPECT_TRUE(exited(*g));
}

// Whether /proc still has the process at all (a zombie that nobody reaped counts as there).
bool proc_entry_exists(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

TEST_F(GuardTest, AnExitByItselfIsReapedAndReportedOnceOnTheWatchersThread) {
  // The callback must come both when it is registered before the end and when the process is
  // already gone.
  for (bool registered_after_exit : {false, true}) {
    // With exec, sleep takes over the shell's process id, so a signal to that id hits the sleeping
    // program and leaves no child behind.
    auto g = start("exec sleep 1000");
    ASSERT_TRUE(g.ok());
    // Read while the process runs, since pid() is empty once the exit has been seen.
    const pid_t pid = *g->pid();
    // Guards seen and ran_on, which the callback writes on another thread.
    std::mutex m;
    std::vector<std::optional<rt::ExitStatus>> seen;
    std::thread::id caller = std::this_thread::get_id(), ran_on;
    auto watch = [&] {
      g->on_exit([&](std::optional<rt::ExitStatus> st) {
        std::lock_guard lk(m);
        seen.push_back(st);
        ran_on = std::this_thread::get_id();
      });
    };
    if (!registered_after_exit) watch();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);  // a crash: nobody asked it to stop
    if (registered_after_exit) {
      ASSERT_TRUE(wait_until([&] { return exited(*g); }));
      watch();
    }
    ASSERT_TRUE(wait_until([&] { std::lock_guard lk(m); return !seen.empty(); })) << registered_after_exit;
    // Stricter than process_gone, which would also accept a zombie.
    EXPECT_FALSE(proc_entry_exists(pid)) << "not reaped";
    EXPECT_TRUE(exited(*g));
    EXPECT_FALSE(g->pid());
    EXPECT_TRUE(g->stop().ok());
    // The end has already been reported, so this callback must stay silent; the pause gives a
    // wrong call time to show.
    g->on_exit([&](std::optional<rt::ExitStatus>) { ADD_FAILURE() << "a second watcher"; });
    std::this_thread::sleep_for(50ms);
    std::lock_guard lk(m);
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_TRUE(seen[0]);
    EXPECT_EQ(seen[0]->signal, SIGKILL);
    EXPECT_NE(ran_on, caller);
  }
}

// The exit notice cancels its token when the process ends, by itself or through stop(), without
// reaping it (the exit watcher still sees the end); at once for a guard whose process is gone;
// never while the process runs.
TEST_F(GuardTest, TheExitNoticeCancelsItsTokenWhenTheProcessEnds) {
  auto g = start("exec sleep 1000");
  ASSERT_TRUE(g.ok());
  // Declared outside the block so that the token outlives the notice that cancels it.
  rt::CancellationToken crashed;
  {
    const ExitNotice notice = g->cancel_on_exit(crashed);
    EXPECT_FALSE(crashed.wait(rt::Deadline::after(100ms)).ok());  // running: not cancelled
    std::atomic<int> watched{0};
    // Registered beside the notice to show that neither takes the exit from the other. The wait
    // for the count also keeps the counter alive until the callback has run.
    g->on_exit([&](std::optional<rt::ExitStatus>) { ++watched; });
    ASSERT_EQ(::kill(*g->pid(), SIGKILL), 0);
    EXPECT_TRUE(crashed.wait(rt::Deadline::after(10s)).ok());
    EXPECT_TRUE(crashed.is_cancelled());
    EXPECT_TRUE(wait_until([&] { return watched.load() == 1; }));
  }
  rt::CancellationToken late;
  // The process is already gone, so the token is cancelled by the time the call returns and no
  // wait is needed.
  const ExitNotice after = g->cancel_on_exit(late);
  EXPECT_TRUE(late.is_cancelled());

  auto stopped = start("exec sleep 1000");
  ASSERT_TRUE(stopped.ok());
  // Two tokens on one guard: the notice still held must cancel its token, the one destroyed before
  // the stop must leave its token alone.
  rt::CancellationToken stopping, untouched;
  const ExitNotice notice = stopped->cancel_on_exit(stopping);
  { const ExitNotice gone_early = stopped->cancel_on_exit(untouched); }  // let go before the end
  EXPECT_TRUE(stopped->stop().ok());
  EXPECT_TRUE(stopping.wait(rt::Deadline::after(10s)).ok());
  EXPECT_TRUE(stopping.is_cancelled());
  EXPECT_FALSE(untouched.is_cancelled());
}

TEST_F(GuardTest, AStopIsNoExitByItself) {
  auto g = start("exec sleep 1000");
  ASSERT_TRUE(g.ok());
  std::atomic<int> calls{0};
  g->on_exit([&](std::optional<rt::ExitStatus>) { ++calls; });
  EXPECT_TRUE(g->stop().ok());
  // Assigning an error to the result destroys the guard it held. Neither the stop nor the
  // destruction may count as an exit by itself.
  g = Err(ProcessError{});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(GuardTest, StopTerminatesAHangingServerPolitely) {
  auto g = start("exec sleep 1000");
  ASSERT_TRUE(g.ok());
  pid_t pid = *g->pid();
  EXPECT_FALSE(exited(*g));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(g->stop().ok());
  // sleep ends on SIGTERM, so stop() has to return as soon as that happens.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(exited(*g));
  EXPECT_FALSE(g->pid().has_value());
  g = Err(ProcessError{});  // drop the guard: the zombie is reaped
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(GuardTest, AServerIgnoringSigtermIsKilledAfterThePoliteWait) {
  // "ready" is printed after the trap is set. Without waiting for it, SIGTERM could end the shell
  // before the trap and stop() would return in less than 200 ms.
  auto g = start("trap '' TERM; echo ready; while :; do sleep 0.05; done",
                 {.polite_wait = 200ms, .kill_wait = 1s});
  ASSERT_TRUE(g.ok());
  ASSERT_TRUE(wait_until([&] { return g->recent_output() == "ready"; }));
  pid_t pid = *g->pid();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(g->stop().ok());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  g = Err(ProcessError{});
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(GuardTest, DroppingTheGuardKillsAGrandchildThatSurvivedTheStop) {
  // An ignored signal stays ignored across exec, so the sleep that replaces the inner shell
  // ignores SIGTERM too and keeps the id written to the file. The wait keeps the outer shell,
  // which is the server here, running until it is stopped.
  auto g = start(
      "sh -c 'trap \"\" TERM; echo $$ > grandchild.pid; exec sleep 1000' &\n"
      "wait");
  ASSERT_TRUE(g.ok());
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir_ / "grandchild.pid"); }));
  pid_t grandchild = std::stoi(slurp(dir_ / "grandchild.pid"));
  EXPECT_TRUE(g->stop().ok());
  EXPECT_FALSE(process_gone(grandchild));  // it ignores SIGTERM
  g = Err(ProcessError{});
  EXPECT_TRUE(wait_until([&] { return process_gone(grandchild); }, 5s));
}

// The zeros are more than the pipe holds even once the reader has enlarged it: the writer finishes
// only if they are read, and it writes to standard error only after the reader has passed "ok".
TEST_F(GuardTest, NonUtf8OutputEndsKeepingLinesButThePipeIsStillDrained) {
  // \377 is the byte 0xFF, which valid UTF-8 never contains. Keeping ends there for standard
  // output, so the valid line "after" is dropped as well, while standard error is still kept.
  auto g = start(
      "printf 'ok\\n\\377bad\\nafter\\n'\n"
      "head -c 4000000 /dev/zero\n"
      "echo 'on stderr' >&2\n"
      "echo done > finished");
  ASSERT_TRUE(g.ok());
  // The script creates the file after head has written all its zeros, so its presence proves that
  // the pipe was read.
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir_ / "finished") && exited(*g); }));
  ASSERT_TRUE(wait_until([&] { return g->recent_output().find("on stderr") != std::string::npos; }));
  EXPECT_EQ(g->recent_output(), "ok\non stderr");
}

TEST_F(GuardTest, LinesAfterTheCutOffAreDrainedButNotKept) {
  rt::ManualClock clock;
  auto g = start(
      "echo first\n"
      "while [ ! -e go ]; do sleep 0.01; done\n"
      "echo 'llama_context: n_ctx = 4096'\n"
      "head -c 4000000 /dev/zero\n"
      "echo done > finished",
      {.output_cutoff = 30s, .clock = &clock});
  ASSERT_TRUE(g.ok());
  // "first" must be read before the clock moves, or it would fall behind the cut-off as well.
  ASSERT_TRUE(wait_until([&] { return g->recent_output() == "first"; }));
  // One millisecond past the cut-off. Only then does the file let the script go on, so the lines
  // that follow are surely late.
  clock.advance(30s + 1ms);
  write_file(dir_ / "go", "");
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir_ / "finished") && exited(*g); }));
  EXPECT_EQ(g->recent_output(), "first");
  EXPECT_EQ(g->inferred_ctx(), std::nullopt);
}

// The wait for the context size times out, with a warning, only when the size never came.
TEST_F(GuardTest, TheCutOffWarnsOnlyWhenTheContextSizeNeverCame) {
  // The log is installed once per process, so an earlier test may have done it already.
  if (!log::installed()) {
    ASSERT_TRUE(log::install({.ansi = false, .filter = log::Filter::parse("warn")}).ok());
  }
  for (const bool sized : {true, false}) {
    SCOPED_TRACE(sized);
    // Left over from the first round, go would let the script run on before the clock moves, and
    // finished would end the wait too early.
    fs::remove(dir_ / "go");
    fs::remove(dir_ / "finished");
    rt::ManualClock clock;
    ::testing::internal::CaptureStdout();
    auto g = start(std::string(sized ? "echo 'llama_context: n_ctx = 4096'\n" : "") +
                       "echo first\n"
                       "while [ ! -e go ]; do sleep 0.01; done\n"
                       "echo late\n"
                       "echo done > finished",
                   {.output_cutoff = 30s, .clock = &clock});
    ASSERT_TRUE(g.ok());
    ASSERT_TRUE(wait_until([&] { return g->recent_output().find("first") != std::string::npos; }));
    clock.advance(30s + 1ms);
    write_file(dir_ / "go", "");
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir_ / "finished") && exited(*g); }));
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The warning must be there exactly when the script gave no size.
    EXPECT_EQ(out.find("Timeout waiting for n_ctx") != std::string::npos, !sized) << out;
  }
}

TEST_F(GuardTest, StartFailuresNameTheSpawnStep) {
  // Written without the exec bit, unlike a file from write_script.
  write_file(dir_ / "not-executable", "#!/bin/sh\n");
  // A missing program and a missing working directory give the same text; the last case has a
  // program that exists, so only the directory can be the cause.
  struct Case {
    fs::path program;
    fs::path cwd;
    const char* text;
  } cases[] = {
      {dir_ / "missing", dir_, "failed to spawn process: No such file or directory (os error 2)"},
      {dir_ / "not-executable", dir_, "failed to spawn process: Permission denied (os error 13)"},
      {"/bin/true", dir_ / "no-such-dir", "failed to spawn process: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto g = ServerProcessGuard::start(c.program, c.cwd, {}, {});
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().message(), c.text);
  }
}

TEST_F(GuardTest, TheServerDiesWhenTheProgramIsKilled) {
  auto server = write_script(dir_ / "server.sh", "exec sleep 1000");
  // The guard lives in a separate probe program, which starts the server and writes its id to the
  // file, so that the test can kill the guard's owner.
  rt::ProcessSpec launch{.program = MODEL_SERVER_PROBE, .args = {"guard", server.string(), (dir_ / "pid").string()},
                       .working_dir = dir_, .env = {}};
  auto probe = rt::ChildProcess::spawn(launch);
  ASSERT_TRUE(probe.ok());
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir_ / "pid"); }));
  pid_t server_pid = std::stoi(slurp(dir_ / "pid"));
  EXPECT_FALSE(process_gone(server_pid));
  // SIGKILL lets the probe run no destructor, so the server's end cannot come from the guard being
  // dropped.
  ASSERT_EQ(kill(probe->pid(), SIGKILL), 0);
  EXPECT_TRUE(wait_until([&] { return process_gone(server_pid); }, 5s));
}

}  // namespace
}  // namespace qel::model_server::testing
