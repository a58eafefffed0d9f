/*
 * Builds shell scripts whose answers lie in a sibling folder, so that nothing but the scripts
 * themselves is on the search path. Each script looks its answer up when it runs, and the run log
 * it appends to is what runs() reads back.
 */
#include "testing/stand_in_tools.h"

#include <fstream>
#include <map>

namespace qel::testing {

namespace fs = std::filesystem;

namespace {

// Single-quotes the path for the shell; a quote inside ends the string, adds an escaped quote and
// reopens it, so a'b becomes 'a'\''b'.
std::string quoted(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

StandInTools::StandInTools(fs::path folder) : folder_(std::move(folder)), data_(folder_.string() + ".answers") {
  fs::create_directories(folder_);
  fs::create_directories(data_);
}

// The log line comes before the body, so runs that find no answer or hang are logged too. A second
// script of the same name replaces the first.
void StandInTools::write_script(const std::string& name, const std::string& body) {
  fs::path script = folder_ / name;
  std::ofstream(script, std::ios::binary) << "#!/bin/sh\n"
                                          << "printf '%s\\n' \"" << name << " $*\" >> " << quoted(data_ / "runs.log")
                                          << "\n"
                                          << body;
  // A newly written file has no execute bit, and without it the shell could not run the script by
  // name.
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, fs::perm_options::replace);
}

void StandInTools::answer(const std::string& name, const std::string& args, const std::string& out, int exit_code) {
  fs::path cases = data_ / name;
  fs::create_directories(cases);
  // The first free number is taken, so earlier answers of this tool stay.
  size_t index = 0;
  while (fs::exists(cases / std::to_string(index))) ++index;
  fs::path dir = cases / std::to_string(index);
  fs::create_directories(dir);
  std::ofstream(dir / "args", std::ios::binary) << args;
  std::ofstream(dir / "out", std::ios::binary) << out;
  std::ofstream(dir / "code", std::ios::binary) << exit_code;
  write_script(name, "for d in " + quoted(cases) +
                         "/*; do\n"
                         "  if [ \"$*\" = \"$(cat \"$d/args\")\" ]; then cat \"$d/out\"; exit \"$(cat \"$d/code\")\"; fi\n"
                         "done\n"
                         "exit 1\n");
}

// The output is kept in a file and printed with cat, so its bytes need no shell quoting.
void StandInTools::hang(const std::string& name, const std::string& out, const fs::path& pid_file) {
  std::ofstream(data_ / (name + ".out"), std::ios::binary) << out;
  write_script(name, "cat " + quoted(data_ / (name + ".out")) + "\nsleep 600 &\necho $! > " + quoted(pid_file) +
                         "\nwait\n");
}

std::vector<std::string> StandInTools::runs() const {
  std::vector<std::string> lines;
  std::ifstream in(data_ / "runs.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace qel::testing
