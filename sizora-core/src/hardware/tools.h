// Where the hardware probe looks: the root under which it reads the Linux files (/proc/meminfo,
// /proc/cpuinfo, /sys/class/drm), the search path on which it finds its tools, how long one tool
// may run and the clock that measures it. The default is the real machine: "/", the process's
// PATH, 10 seconds, the system clock.
//
// Tools run by bare name, resolved on the search path, with exactly the arguments given, standard
// input from /dev/null and standard error discarded (it is never read, and a chatty tool must not
// block on a full pipe). A tool that cannot be started, or is still running at the time limit
// (then killed with its whole process group), is absent.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/wait.h"

namespace qel::sizora::hardware {

struct ProbeEnvironment {
  std::filesystem::path root = "/";
  // Colon-separated folders; the process's PATH when absent (no PATH: no tool is found).
  std::optional<std::string> search_path;
  rt::Duration tool_time_limit = std::chrono::seconds(10);
  const rt::Clock* clock = nullptr;  // the system clock when null

  // An absolute machine path ("/proc/meminfo") below the root.
  std::filesystem::path file(std::string_view machine_path) const;
  // The search path in force.
  std::optional<std::string> path_list() const;
};

// What a tool that ran to its end left: its exit code (none when a signal ended it) and its
// standard output as bytes.
struct ToolRun {
  std::optional<int> exit_code;
  std::string out;
  bool succeeded() const { return exit_code == 0; }
};

// Runs the tool; none when it cannot be started or passed the time limit.
std::optional<ToolRun> run_tool(const ProbeEnvironment& env, std::string_view name,
                                const std::vector<std::string>& args);

// The tool's output when it started, ended with exit code 0 and wrote valid UTF-8.
std::optional<std::string> tool_output(const ProbeEnvironment& env, std::string_view name,
                                       const std::vector<std::string>& args);

// The tool's output with invalid UTF-8 replaced; with `check_exit` only after exit code 0.
std::optional<std::string> tool_output_lossy(const ProbeEnvironment& env, std::string_view name,
                                             const std::vector<std::string>& args, bool check_exit);

// The output's lines: each ends at "\n", one "\r" before it is dropped; a last line without "\n"
// counts, an empty rest after the last "\n" does not.
std::vector<std::string_view> output_lines(std::string_view text);

// A whole file as UTF-8 text; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace qel::sizora::hardware
