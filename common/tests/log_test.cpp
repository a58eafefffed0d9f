/*
 * Tests the log code in two ways: the filter and the line format directly in this process, and the
 * installation from the environment by starting a separate probe program. Installing works once
 * per process, so each environment needs a fresh one. The helpers run the probe through a shell,
 * either into a pipe or on a pseudo-terminal, and the tests then search and count in the output
 * they collected.
 */
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <cstdio>
#include <string>

#include "common/log.h"

using qel::log::Filter;
using qel::log::Level;

namespace {

// On a pseudo-terminal, out holds both streams and err stays empty.
struct ProbeRun {
  std::string out;
  std::string err;
  // The raw wait status, not an exit code; 0 means a normal exit with code 0. The start value -1
  // stays if no child could be started, so checks for 0 fail.
  int status = -1;
};

// Runs the probe with exactly the given environment assignments (plus PATH).
ProbeRun run_probe(const std::string& env) {
  std::string errfile = ::testing::TempDir() + "/log_probe_err_XXXXXX";
  // mkstemp fills in the X's in place and creates the file. Only the name is needed, so the
  // descriptor is closed at once and the shell opens the file again.
  close(mkstemp(errfile.data()));
  // env -i drops the caller's variables, so a NO_COLOR or QEL_LOG set outside cannot change a
  // result. Standard error goes to a file, which leaves a single pipe to read.
  const std::string cmd = "env -i PATH=/usr/bin:/bin " + env + " " + LOG_PROBE_PATH + " 2>" + errfile;
  ProbeRun r;
  FILE* p = popen(cmd.c_str(), "r");
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  // Called after the pipe is read to its end: closing it earlier could cut off a probe that is
  // still writing.
  r.status = pclose(p);
  if (FILE* e = fopen(errfile.c_str(), "r")) {
    while ((n = fread(buf.data(), 1, buf.size(), e)) > 0) r.err.append(buf.data(), n);
    fclose(e);
  }
  unlink(errfile.c_str());
  return r;
}

// The same with the probe's standard output (and error) on a pseudo-terminal.
ProbeRun run_probe_on_terminal(const std::string& env) {
  // exec replaces the shell, so the process waited for below becomes the probe itself.
  const std::string cmd = "exec env -i PATH=/usr/bin:/bin " + env + " " + LOG_PROBE_PATH;
  ProbeRun r;
  int terminal = -1;
  const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (child < 0) return r;
  // forkpty returns in both processes. The child must never come back into the test run, so if
  // execl fails it leaves through _exit, which skips the parent's exit handlers and buffered
  // output.
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::array<char, 4096> buf{};
  for (;;) {
    const ssize_t n = read(terminal, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the probe has ended and closed its side
    r.out.append(buf.data(), static_cast<size_t>(n));
  }
  close(terminal);
  // Reaps the child and takes its status. Waiting before the output is read could block for good,
  // with the probe stuck on a full terminal buffer.
  waitpid(child, &r.status, 0);
  return r;
}

// Moves on by one character after a hit, so overlapping hits count too. An empty needle would
// match at every position.
int count(const std::string& s, const std::string& needle) {
  int c = 0;
  for (size_t pos = s.find(needle); pos != std::string::npos; pos = s.find(needle, pos + 1)) ++c;
  return c;
}

}  // namespace

TEST(LogFilter, DirectiveTable) {
  struct Case {
    const char* directives;
    Level level;
    const char* target;
    bool passes;
  };
  // Without a valid directive, errors pass for every target. As soon as one is valid, a target
  // that none matches is off, even for errors, as \"model_engine=debug\" shows for \"app\". The
  // more specific directive beats the general one: \"warn,model_engine::rig=debug\" lets debug
  // through for the rig, but not info for \"model_engine\".
  const Case cases[] = {
      {"", Level::Error, "app", true},
      {"", Level::Warn, "app", false},
      {"b@d,=info,a=loud", Level::Error, "app", true},  // all invalid: errors only
      {"b@d,=info,a=loud", Level::Warn, "app", false},
      {"info", Level::Info, "anything::deep", true},
      {"info", Level::Debug, "anything", false},
      {"INFO", Level::Warn, "x", true},
      {"model_engine=debug", Level::Debug, "model_engine::rig", true},
      {"model_engine=debug", Level::Error, "app", false},  // no default directive: other targets off
      {"warn,model_engine::rig=debug", Level::Debug, "model_engine::rig", true},
      {"warn,model_engine::rig=debug", Level::Info, "model_engine", false},
      {"debug,db=off", Level::Error, "db::chat", false},
      {"debug,db=off", Level::Debug, "dbx", false},  // plain prefix match, as the directive says
      {" info , junk=?? ", Level::Info, "a", true},
      {"a=error,a=debug", Level::Debug, "a", true},  // the later of two equal directives wins
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.directives).enabled(c.level, c.target), c.passes)
        << "directives '" << c.directives << "' level " << qel::log::level_name(c.level) << " target " << c.target;
  }
}

TEST(LogFilter, TraceDirectivesAreReported) {
  EXPECT_TRUE(Filter::parse("info").trace_directives().empty());
  // Two of the three directives ask for trace, the general one and the one for x.
  EXPECT_EQ(Filter::parse("trace,x=trace,y=info").trace_directives().size(), 2u);
  EXPECT_EQ(Filter::parse("x=debug").max_level(), static_cast<int>(Level::Debug));
}

TEST(LogFormat, PlainAndColouredLines) {
  const auto plain = qel::log::format_line(false, "2026-01-02T03:04:05.000006Z", Level::Info, "db::chat", "saved",
                                           {{"thread", "abc"}, {"n", 3}});
  // Level names are padded on the left to five characters, which gives two blanks before INFO and
  // one before ERROR.
  EXPECT_EQ(plain, "2026-01-02T03:04:05.000006Z  INFO db::chat: saved thread=abc n=3");
  const auto coloured = qel::log::format_line(true, "T", Level::Error, "x", "boom", {});
  EXPECT_NE(coloured.find("\x1b[31mERROR"), std::string::npos);
  EXPECT_NE(coloured.find("boom"), std::string::npos);
}

// Texts from outside cannot forge a line or drive the terminal: every control character of the
// message, the target and the fields is written as an escape, in plain and coloured lines alike.
TEST(LogFormat, ControlCharactersFromOutsideAreEscaped) {
  const std::string forged = "invite for a@b\r\nBcc: evil@x\n2026-01-02T03:04:05.000006Z ERROR x: forged";
  const auto plain = qel::log::format_line(false, "T", Level::Info, "mail", forged,
                                           {{"to", "a\tb\x1b[31mred\x7f\xc2\x9b" "2J"}, {"k\n", "\xc3\xa9"}});
  EXPECT_EQ(plain, "T  INFO mail: invite for a@b\\r\\nBcc: evil@x\\n2026-01-02T03:04:05.000006Z ERROR x: forged "
                   "to=a\\tb\\x1b[31mred\\x7f\\u{9b}2J k\\n=\xc3\xa9");
  for (const bool ansi : {false, true}) {
    const auto line = qel::log::format_line(ansi, "T", Level::Warn, "t\r", forged, {{"v", "\x1b]0;title\x07"}});
    EXPECT_EQ(line.find_first_of("\r\n\x07"), std::string::npos) << line;
    // A coloured line holds escape characters of its own, so only the plain line can be checked
    // for having none.
    if (!ansi) {
      EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    }
  }
}

// Colours unless NO_COLOR holds a non-empty value, on a terminal as into a pipe; a value that is
// not valid UTF-8 counts as absent.
TEST(LogInstall, ColoursUnlessNoColorHoldsAValue) {
  // The shell that runs the command expands printf, so the variable receives a raw 0xff byte
  // followed by x.
  const std::string invalid = "NO_COLOR=\"$(printf '\\377x')\"";
  for (const bool terminal : {true, false}) {
    for (const std::string& env : {std::string(""), std::string("NO_COLOR="), invalid}) {
      const auto r = terminal ? run_probe_on_terminal(env) : run_probe(env);
      EXPECT_EQ(r.status, 0) << env;
      EXPECT_NE(r.out.find("e-event"), std::string::npos) << env;
      EXPECT_NE(r.out.find("\x1b[31mERROR\x1b[0m"), std::string::npos)
          << "colours expected with env '" << env << "', terminal " << terminal << ": " << r.out;
    }
    // The value is not interpreted: \"false\" turns colours off just as \"1\" does.
    for (const char* env : {"NO_COLOR=1", "NO_COLOR=false"}) {
      const auto r = terminal ? run_probe_on_terminal(env) : run_probe(env);
      EXPECT_EQ(r.status, 0);
      EXPECT_NE(r.out.find(" ERROR app: e-event n=1"), std::string::npos) << env << ": " << r.out;
      EXPECT_EQ(r.out.find("\x1b["), std::string::npos) << env;
    }
  }
}

TEST(LogInstall, FilterFromEnvironment) {
  // unset, empty, only invalid: ERROR only
  for (const char* env : {"NO_COLOR=1", "NO_COLOR=1 QEL_LOG=", "NO_COLOR=1 QEL_LOG=nonsense=x,,=1"}) {
    const auto r = run_probe(env);
    // The probe writes each event under two targets, \"app\" and \"model_engine::rig\", so 2 means
    // both passed and 1 means only one did.
    EXPECT_EQ(count(r.out, "e-event"), 2) << env;
    EXPECT_EQ(count(r.out, "i-event"), 0) << env;
    // The probe sends this line through spdlog as a warning, so a filter for errors only drops it,
    // while \"info\" below lets it through once.
    EXPECT_EQ(count(r.out, "from-spdlog"), 0) << env;
    EXPECT_NE(r.out.find(" ERROR app: e-event n=1"), std::string::npos) << r.out;
  }
  const auto info = run_probe("NO_COLOR=1 QEL_LOG=info");
  EXPECT_EQ(count(info.out, "i-event"), 2);
  EXPECT_EQ(count(info.out, "w-event"), 2);
  EXPECT_EQ(count(info.out, "d-event"), 0);
  EXPECT_EQ(count(info.out, "from-spdlog"), 1);  // spdlog's default logger is forwarded
  EXPECT_TRUE(info.err.empty());

  const auto targeted = run_probe("NO_COLOR=1 QEL_LOG=model_engine=debug");
  // Only \"model_engine::rig\" matches the directive, so its debug event appears once and nothing
  // appears for \"app\", not even the error.
  EXPECT_EQ(count(targeted.out, "d-event"), 1);
  EXPECT_EQ(count(targeted.out, "app:"), 0);
}

TEST(LogInstall, TraceAskedPrintsWarning) {
  const auto r = run_probe("NO_COLOR=1 QEL_LOG=app=trace");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("warning"), std::string::npos);
  EXPECT_NE(r.err.find("`app=trace`"), std::string::npos);
  // The trace directive still takes effect besides the warning: it lets the debug event of \"app\"
  // through, and the other target stays off.
  EXPECT_EQ(count(r.out, "d-event"), 1);
}
