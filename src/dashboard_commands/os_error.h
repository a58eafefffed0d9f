// The text of an operating-system error as the file commands report it.
#pragma once

#include <cstring>
#include <string>

namespace qel::dashboard_commands {

// "No such file or directory (os error 2)"
inline std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

}  // namespace qel::dashboard_commands
