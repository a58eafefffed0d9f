// The processes running now, read from /proc, for tests that check what a call left running, and
// the output of a command the test runs.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace qel::testing {

// Each process's id and its command line (its arguments, each ended by a NUL). A process that
// ends while the list is read is left out: it runs no more.
inline std::vector<std::pair<pid_t, std::string>> process_command_lines() {
  std::vector<std::pair<pid_t, std::string>> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int fd = ::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string cmdline;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) cmdline.append(buffer, static_cast<size_t>(got));
    ::close(fd);
    if (got < 0) continue;  // gone while it was read
    out.emplace_back(static_cast<pid_t>(std::stol(name)), std::move(cmdline));
  }
  return out;
}

// What a shell command writes to its standard output, whole (empty when it cannot be run).
inline std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// A figure of /proc/<pid>/status in KiB ("VmHWM", the peak resident size; "VmRSS"), 0 when the
// process or the figure is not there.
inline uint64_t status_kib(pid_t pid, const std::string& field) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re");
  if (!f) return 0;
  uint64_t kib = 0;
  char line[512];
  const std::string wanted = field + ":";
  while (std::fgets(line, sizeof line, f)) {
    if (std::string_view(line).starts_with(wanted)) {
      kib = std::strtoull(line + wanted.size(), nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return kib;
}

// Starts the peak of the process's resident memory (VmHWM) again from what it holds now.
inline bool reset_peak(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/clear_refs").c_str(), "we");
  if (!f) return false;
  const bool written = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && written;
}

}  // namespace qel::testing
