// Raw HTTP/2 gRPC requests against a dashboard server through the script
// qel_dashboard_server/tests/raw_h2_peer.py (Debian's python3-h2): the cases as its docstring
// describes them go in, its answer per case comes out.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "nlohmann/json.hpp"
#include "testing/processes.h"

namespace qel::testing {

struct RawH2Answer {
  nlohmann::json results;  // an object of the cases' answers by name; not an object when the script failed
  std::string output;      // what the script wrote, for a failure's message
};

inline RawH2Answer run_raw_h2_peer(const std::string& script, int port, const nlohmann::json& cases) {
  static int runs = 0;
  const auto input = std::filesystem::temp_directory_path() /
                     ("qel-raw-h2-" + std::to_string(::getpid()) + "-" + std::to_string(runs++));
  std::ofstream(input) << cases.dump();
  RawH2Answer answer;
  answer.output = command_output("/usr/bin/python3 " + script + " " + std::to_string(port) + " < " + input.string());
  std::filesystem::remove(input);
  answer.results = nlohmann::json::parse(answer.output, nullptr, false);
  return answer;
}

// The value of the header `name` among one answer's headers or trailers.
inline std::optional<std::string> raw_h2_header(const nlohmann::json& answer, const std::string& name) {
  for (const char* block : {"headers", "trailers"}) {
    if (!answer[block].is_array()) continue;
    for (const auto& h : answer[block]) {
      if (h[0] == name) return h[1].get<std::string>();
    }
  }
  return std::nullopt;
}

}  // namespace qel::testing
