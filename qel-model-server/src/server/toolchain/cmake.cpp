/*
 * Runs curl and cmake as child processes for a build from source. The two checks come first, then
 * cmake_project_buildsystem configures the folder "build" under the working directory, and
 * cmake_build_project compiles in that same folder, so it needs the configure step to have
 * succeeded there. A program that cannot be started gives a file-system error, and one that exits
 * with a failure gives BuildFailed.
 */
#include "qel-model-server/src/server/toolchain/cmake.h"

#include <sched.h>

#include <cerrno>

#include <algorithm>
#include <charconv>
#include <thread>

#include "common/unicode.h"
#include "platform/runtime/process.h"

namespace qel::model_server {

namespace fs = std::filesystem;

namespace {

// Reads one version part, which must be a decimal number as a whole after an optional plus sign.
// Empty text, trailing characters and a value beyond 32 bits all give 0: "28" gives 28, "15-rc1"
// gives 0.
uint32_t parse_part(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// Used for the command shown in an error message; the child itself gets its arguments as a list,
// without quoting.
std::string quote_arg(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

rt::ProcessSpec tool(const char* program, std::vector<std::string> args, std::optional<fs::path> dir = std::nullopt) {
  rt::ProcessSpec launch;
  launch.program = program;
  launch.args = std::move(args);
  launch.working_dir = std::move(dir);
  return launch;
}

// An exit status as a signed 32-bit code (a signal counts as 128 + its number).
int exit_code(const rt::ExitStatus& st) { return st.code ? *st.code : 128 + st.signal; }

}  // namespace

bool cmake_version_ok(const std::string& output) {
  std::string text = unicode::to_valid_utf8(output);
  std::string_view first(text);
  first = first.substr(0, first.find('\n'));
  std::vector<std::string_view> pieces;
  size_t i = 0;
  while (i < first.size()) {
    while (i < first.size() && std::isspace(static_cast<unsigned char>(first[i]))) ++i;
    size_t start = i;
    while (i < first.size() && !std::isspace(static_cast<unsigned char>(first[i]))) ++i;
    if (i > start) pieces.push_back(first.substr(start, i - start));
  }
  // In "cmake version 3.28.1" the third word is the version. A first line with fewer words counts
  // as 0.0.0 and so fails the check.
  std::string_view version = pieces.size() >= 3 ? pieces[2] : "0.0.0";
  size_t dot = version.find('.');
  uint32_t major = parse_part(version.substr(0, dot));
  // A version without a dot gets minor 0, so "4" passes and "3" does not.
  std::string_view rest = dot == std::string_view::npos ? "0" : version.substr(dot + 1);
  uint32_t minor = parse_part(rest.substr(0, rest.find('.')));
  // The parts are compared as numbers: 3.9 is refused because 9 is below 15, although as text it
  // would sort after 3.15.
  return major > 3 || (major == 3 && minor >= 15);
}

MsResult<void> curl_check_installed() {
  auto out = rt::run_captured(tool("curl", {"--version"}));
  if (!out) return Err(ModelServerError::file_system("spawn curl --version", "curl", IoError::from_code(out.error())));
  if (!out->status.success()) return Err(ModelServerError::BuildFailed{"`curl --version` returned non-zero status"});
  return {};
}

MsResult<void> cmake_check_version() {
  auto out = rt::run_captured(tool("cmake", {"--version"}));
  if (!out) return Err(ModelServerError::file_system("`cmake --version`", "cmake", IoError::from_code(out.error())));
  if (!out->status.success()) return Err(ModelServerError::BuildFailed{"`cmake --version` returned non-zero status"});
  if (!cmake_version_ok(out->out)) return Err(ModelServerError::InvalidConfig{"CMake", "requires ≥ 3.15"});
  return {};
}

MsResult<void> cmake_project_buildsystem(const fs::path& working_dir, const std::vector<std::string>& build_args) {
  std::error_code ec;
  if (!fs::is_directory(working_dir, ec)) {
    return Err(ModelServerError::Internal{"cmake_project_buildsystem: " + working_dir.string() + " is not a directory"});
  }
  // Sorting a copy brings equal entries together for adjacent_find, while cmake still gets the
  // arguments in the caller's order. Only identical strings count as duplicates: "-DA=1" beside
  // "-DA=2" passes.
  std::vector<std::string> sorted = build_args;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    return Err(ModelServerError::Internal{"build_args contains duplicate entries"});
  }
  rt::ProcessSpec launch = tool("cmake", {"-B", "build"}, working_dir);
  launch.args.insert(launch.args.end(), build_args.begin(), build_args.end());
  auto out = rt::run_captured(launch);
  if (!out) return Err(ModelServerError::file_system("spawn cmake -B build", working_dir, IoError::from_code(out.error())));
  if (!out->status.success()) {
    std::string command = quote_arg("cmake");
    // `launch.args` already holds "-B build" and the caller's arguments, so the message shows the
    // full command that ran.
    for (const auto& a : launch.args) command += " " + quote_arg(a);
    return Err(ModelServerError::BuildFailed{"CMake failed:\nCommand: " + command + "\nExit code Some(" +
                                             std::to_string(exit_code(out->status)) + ")\nstderr: " +
                                             unicode::to_valid_utf8(out->err)});
  }
  return {};
}

unsigned available_processors() {
  // The processors this process may run on (its affinity: taskset, a container's CPU set), not
  // those of the machine; a larger mask than the default set is asked for on very large machines.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 4) {
    // The kernel answers EINVAL when the mask is smaller than its own, so the loop retries with a
    // larger one: 1024, 4096, 16384, then 65536 processors. Other errors end the loop and lead to
    // the fallback below.
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int got = ::sched_getaffinity(0, size, set);
    const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (got == 0) return count > 0 ? static_cast<unsigned>(count) : 1u;
    if (errno != EINVAL) break;
  }
  // hardware_concurrency() may return 0 when the number is unknown, and the job count must be at
  // least 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

MsResult<void> cmake_build_project(const fs::path& working_dir) {
  std::error_code ec;
  if (!fs::is_directory(working_dir, ec)) {
    return Err(ModelServerError::Internal{"cmake_build_project: " + working_dir.string() + " is not a directory"});
  }
  const unsigned jobs = available_processors();
  // The output is not captured here, so a long build shows its progress. That is why the error
  // below carries only the exit code and points to the text already printed.
  auto st = rt::run_to_end(
      tool("cmake", {"--build", "build", "--config", "Release", "-j", std::to_string(jobs), "-t", "llama-server"}, working_dir));
  if (!st) return Err(ModelServerError::file_system("spawn cmake --build", working_dir, IoError::from_code(st.error())));
  if (!st->success()) {
    return Err(ModelServerError::BuildFailed{"cmake --build failed (exit code " + std::to_string(exit_code(*st)) +
                                             "). Scroll up for the first compiler/linker error."});
  }
  return {};
}

}  // namespace qel::model_server
