// The database's own shell, run on a database folder while the program is stopped: statements
// written to its standard input, its output answered (for tests that read or change what the
// program stored).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qel::app::testing {

// Runs the shell on `folder` with `statements`; `scratch` holds its input and output files.
inline std::string docdb_shell(const std::filesystem::path& folder, const std::string& statements,
                               const std::filesystem::path& scratch) {
  const std::filesystem::path in = scratch / "docdb-in.txt", out = scratch / "docdb-out.txt";
  std::ofstream(in) << statements;
  const std::string command = std::string(DOCDB_SHELL_PATH) + " '" + folder.string() + "' < '" + in.string() +
                              "' > '" + out.string() + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream read(out);
  return std::string(std::istreambuf_iterator<char>(read), {});
}

}  // namespace qel::app::testing
