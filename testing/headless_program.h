// Drives the real qel-tarvel-headless program as a child process: one JSON line per call on its
// standard input, answers and events read from its standard output as they come, so a test can
// wait for each answer before it sends the next call. Standard error goes to a file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace qel::testing {

class HeadlessProgram {
 public:
  using Json = nlohmann::json;

  // Starts `program` with the test's environment plus `env` (a name set to nullopt is removed);
  // standard error is written to `stderr_file`. Fails (nullptr, `error` set) when it cannot start.
  static std::unique_ptr<HeadlessProgram> start(const std::filesystem::path& program,
                                                const std::map<std::string, std::optional<std::string>>& env,
                                                const std::filesystem::path& stderr_file, std::string* error);
  ~HeadlessProgram();
  HeadlessProgram(const HeadlessProgram&) = delete;
  HeadlessProgram& operator=(const HeadlessProgram&) = delete;

  // Sends {"id", "cmd", "args"} without waiting; the call's id (-1 when it could not be sent).
  // A non-empty `origin` marks the call as coming from a page at that address.
  int send(const std::string& cmd, const Json& args = Json::object(), const std::string& origin = "");
  // Sends the calls (command, arguments) in one write, back to back, without waiting; their ids in
  // order (empty when they could not be sent).
  std::vector<int> send_all(const std::vector<std::pair<std::string, Json>>& calls);
  // The ids of the answer lines so far, in the order the answers came.
  std::vector<Json> answer_order();
  // The answer line of call `id`; null when none arrives in time.
  Json answer(int id, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Sends {"id", "cmd", "args"} and waits for its answer line; null when none arrives in time.
  Json call(const std::string& cmd, const Json& args = Json::object(),
            std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The same with the arguments given as JSON text, sent as they stand (repeated keys, for example).
  Json call_text(const std::string& cmd, const std::string& args_text,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The same for a call from a page at the address `origin` (another origin than the interface's).
  Json call_from(const std::string& origin, const std::string& cmd, const Json& args = Json::object(),
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The lines of standard output that are no protocol lines (the log), each ending in a line feed.
  std::string log_text();
  // The payloads of the events of this name so far, in order.
  std::vector<Json> events(const std::string& name);
  // Waits until at least `count` events of this name have arrived; returns them all.
  std::vector<Json> wait_for_events(const std::string& name, size_t count,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The lines of standard output that are not protocol lines (the log), so far.
  std::string log();
  // Closes standard input and waits for the exit; the exit status (as from waitpid), or nullopt
  // when the program was still running after `timeout` and had to be killed.
  std::optional<int> finish(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Sends `signal` (SIGKILL for a crash) and waits for the exit; the exit status.
  std::optional<int> kill(int signal);
  // The program's process id.
  pid_t pid() const { return pid_; }

 private:
  HeadlessProgram() = default;
  void read_output();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> lines_;
  std::string log_;
  bool output_closed_ = false;
  int next_id_ = 1;
  bool finished_ = false;
  std::optional<int> exit_status_;
};

}  // namespace qel::testing
