// qel-tarvel on a display (Xvfb in CI): the start-up makes its folders and shows the main window;
// a second start hands over to the first, which focuses its window.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/processes.h"

namespace {

namespace fs = std::filesystem;
using qel::testing::command_output;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

TEST(ProgramWindow, StartsShowsItsWindowAndASecondStartFocusesIt) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs a display (xvfb-run)";
  fs::path dir = fs::temp_directory_path() / ("qel-gui-start-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  fs::path data = dir / "data";
  pid_t first = fork();
  if (first == 0) {
    setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    setenv("QEL_APP_DATA_DIR", data.c_str(), 1);
    setenv("QEL_LOG", "debug", 1);
    setenv("NO_COLOR", "1", 1);
    freopen((dir / "first.log").c_str(), "w", stdout);
    execl(QEL_PROGRAM_PATH, QEL_PROGRAM_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(first, 0);
  EXPECT_TRUE(eventually([&] { return read_file(dir / "first.log").find("Main database ready") != std::string::npos; }))
      << read_file(dir / "first.log");
  for (const char* folder : {"extensions", "backend/main_db", "dashboard_artifacts"}) {
    EXPECT_TRUE(fs::is_directory(data / folder)) << folder;
  }
  EXPECT_TRUE(eventually([] {
    return command_output("xwininfo -name 'Qel Tarvel' 2>/dev/null").find("Map State: IsViewable") != std::string::npos;
  }));

  std::string env = "XDG_RUNTIME_DIR='" + (dir / "run").string() + "' QEL_APP_DATA_DIR='" + data.string() + "' ";
  EXPECT_EQ(std::system((env + "'" QEL_PROGRAM_PATH "' > /dev/null").c_str()), 0);
  EXPECT_TRUE(eventually([&] {
    return read_file(dir / "first.log").find("a second start asked for the main window's focus") != std::string::npos;
  })) << read_file(dir / "first.log");
  int status = 0;
  EXPECT_EQ(waitpid(first, &status, WNOHANG), 0);  // the first one still runs
  kill(first, SIGTERM);
  waitpid(first, &status, 0);
  fs::remove_all(dir);
}

// The window program says on screen what the log says: that the start moved a database folder
// aside, and that a start could not go on (here a second program on a held data folder, which
// waits for its message to be closed before it exits 1).
TEST(ProgramWindow, AFolderMovedAsideAndAFailedStartAreShownOnScreen) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs a display (xvfb-run)";
  fs::path dir = fs::temp_directory_path() / ("qel-gui-notice-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::path data = dir / "data";
  fs::create_directories(data / "backend" / "main_db");
  std::ofstream(data / "backend" / "main_db" / "CURRENT") << "MANIFEST-000001\n";
  auto start = [&](const std::string& name) {
    fs::create_directories(dir / ("run-" + name));
    fs::permissions(dir / ("run-" + name), fs::perms::owner_all);
    pid_t pid = fork();
    if (pid == 0) {
      setenv("XDG_RUNTIME_DIR", (dir / ("run-" + name)).c_str(), 1);  // no hand-over between the two
      setenv("QEL_APP_DATA_DIR", data.c_str(), 1);
      setenv("QEL_LOG", "info", 1);
      setenv("NO_COLOR", "1", 1);
      freopen((dir / (name + ".log")).c_str(), "w", stdout);
      execl(QEL_PROGRAM_PATH, QEL_PROGRAM_PATH, static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  };
  // A viewable window of that title made by that process (other tests may show windows of the
  // same title on the display meanwhile).
  auto shown = [](pid_t pid, const std::string& title) {
    return eventually([&] {
      std::istringstream tree(command_output("xwininfo -root -tree 2>/dev/null"));
      for (std::string line; std::getline(tree, line);) {
        if (line.find("\"" + title + "\"") == std::string::npos) continue;
        std::istringstream fields(line);
        std::string id;
        fields >> id;
        if (id.rfind("0x", 0) != 0) continue;
        if (command_output("xprop -id " + id + " _NET_WM_PID 2>/dev/null").find("= " + std::to_string(pid)) ==
            std::string::npos) {
          continue;
        }
        if (command_output("xwininfo -id " + id + " 2>/dev/null").find("Map State: IsViewable") != std::string::npos) {
          return true;
        }
      }
      return false;
    });
  };
  auto logged = [&](const std::string& name, const std::string& text) {
    return eventually([&] { return read_file(dir / (name + ".log")).find(text) != std::string::npos; });
  };
  pid_t first = start("first");
  ASSERT_GT(first, 0);
  EXPECT_TRUE(shown(first, "A folder was moved aside")) << read_file(dir / "first.log");
  EXPECT_TRUE(logged("first", "aside to")) << read_file(dir / "first.log");

  pid_t second = start("second");
  ASSERT_GT(second, 0);
  EXPECT_TRUE(shown(second, "Qel Tarvel could not start")) << read_file(dir / "second.log");
  EXPECT_TRUE(logged("second", "already in use by another process")) << read_file(dir / "second.log");
  int status = 0;
  EXPECT_EQ(waitpid(second, &status, WNOHANG), 0);  // waits for the message to be closed
  for (pid_t pid : {second, first}) {
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
  }
  fs::remove_all(dir);
}

}  // namespace
