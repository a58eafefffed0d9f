// A walk over the program's own sources (build trees, the interface, tests, test helpers, benches
// and fuzzers left out) that finds the lines matching a pattern, and holds them against a list of
// files allowed to have such lines, each with its reason.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace qel::source_scan {

namespace fs = std::filesystem;

inline bool skipped_folder(const fs::path& p) {
  static const std::set<std::string> kSkipped = {".git",  "build",   "ui",    "node_modules",
                                                 "tests", "testing", "bench", "fuzz"};
  const std::string name = p.filename().string();
  return kSkipped.count(name) > 0 || name.rfind("build", 0) == 0;
}

inline bool source_file(const fs::path& p) {
  const std::string ext = p.extension().string();
  return ext == ".cpp" || ext == ".h" || ext == ".cc" || ext == ".c" || ext == ".hpp";
}

// The lines of `file` whose code (comments left out) matches `pattern`, each as "N: line".
inline std::vector<std::string> matching_lines(const fs::path& file, const std::regex& pattern) {
  std::vector<std::string> found;
  std::ifstream in(file);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, 2, "//") == 0 || line.compare(start, 1, "*") == 0) continue;
    const std::string code = line.substr(0, line.find("//"));
    if (std::regex_search(code, pattern)) found.push_back(std::to_string(number) + ": " + line.substr(start));
  }
  return found;
}

struct Findings {
  std::string unlisted;             // "\n  file:N: line" for each match in a file off the list
  std::vector<std::string> stale;   // listed files that no longer match
};

// Walks the sources under `root` and holds what matches `pattern` against `allowed` (file paths
// relative to `root`, generic form).
inline Findings scan(const fs::path& root, const std::regex& pattern,
                     const std::map<std::string, std::string>& allowed) {
  Findings findings;
  std::set<std::string> matching;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && skipped_folder(it->path())) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || !source_file(it->path())) continue;
    const auto lines = matching_lines(it->path(), pattern);
    if (lines.empty()) continue;
    const std::string relative = fs::relative(it->path(), root).generic_string();
    matching.insert(relative);
    if (allowed.count(relative)) continue;
    for (const auto& line : lines) findings.unlisted += "\n  " + relative + ":" + line;
  }
  for (const auto& entry : allowed) {
    if (!matching.count(entry.first)) findings.stale.push_back(entry.first);
  }
  return findings;
}

}  // namespace qel::source_scan
