// Launch settings of a helper server a test runs beside it: no terminal input, output discarded.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/process.h"

namespace qel::testing {

inline rt::ProcessSpec quiet_launch(std::filesystem::path program, std::vector<std::string> args) {
  rt::ProcessSpec launch;
  launch.program = std::move(program);
  launch.args = std::move(args);
  launch.stdin_mode = launch.stdout_mode = launch.stderr_mode = rt::Stdio::Null;
  return launch;
}

}  // namespace qel::testing
