// The processes running now, read from /proc, for tests that check what a call left running.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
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

}  // namespace qel::testing
