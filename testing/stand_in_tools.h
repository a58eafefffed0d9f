// Stand-in command-line tools for tests of code that runs system tools by name: small shell
// scripts in a folder that a test puts first on the search path. Each script answers a canned
// standard output and exit code for an exact argument list (the arguments joined by single
// spaces), exits 1 for any other, and appends one line per run ("name args") to a run log.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qel::testing {

class StandInTools {
 public:
  // Creates `folder` (the folder to put on the search path).
  explicit StandInTools(std::filesystem::path folder);

  // The answer of `name` to `args`: `out` byte for byte on standard output, then `exit_code`.
  void answer(const std::string& name, const std::string& args, const std::string& out, int exit_code = 0);
  // `name` writes `out`, then waits for a background child that never ends, whose process id it
  // writes to `pid_file` first (the child keeps the output open).
  void hang(const std::string& name, const std::string& out, const std::filesystem::path& pid_file);

  const std::filesystem::path& folder() const { return folder_; }
  // The runs so far, in order ("nvidia-smi --query-gpu=...").
  std::vector<std::string> runs() const;

 private:
  void write_script(const std::string& name, const std::string& body);
  std::filesystem::path folder_;
  std::filesystem::path data_;
};

}  // namespace qel::testing
