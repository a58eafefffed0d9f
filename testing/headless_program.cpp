/*
 * Spawns a child process with pipes on its standard input and output, and turns what it prints
 * into lines that callers can wait for. Callers write numbered calls from their own thread, while
 * one reader thread parses the output, puts JSON lines in lines_ and other text in log_, and
 * signals cv_. Both stores and the id counter are guarded by mu_. Waiters look for an id or an
 * event name, and also wake when the output ends. The child is reaped by finish or kill, whichever
 * comes first, and the reader is joined before its descriptor is closed.
 */
#include "testing/headless_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

extern char** environ;

namespace qel::testing {

namespace {

// A pipe may take only part of the buffer, so the loop goes on from `done`: if 4 of 10 bytes are
// taken, the next write offers the other 6. On false, a first part of the text may already have
// been sent.
bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::unique_ptr<HeadlessProgram> HeadlessProgram::start(const std::filesystem::path& program,
                                                        const std::map<std::string, std::optional<std::string>>& env,
                                                        const std::filesystem::path& stderr_file, std::string* error) {
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // Inherited entries that `env` names are left out, so an override does not appear twice and a
    // nullopt name disappears. For "PATH=/bin" the compared name is "PATH".
    if (!env.count(entry.substr(0, entry.find('=')))) entries.push_back(std::move(entry));
  }
  for (const auto& [name, value] : env) {
    if (value) entries.push_back(name + "=" + *value);
  }
  // These pointers lead into the strings of `entries`, so they are taken only after its last
  // push_back, and `entries` must live until the spawn.
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2], out[2];
  // With O_CLOEXEC the child gets only the copies that dup2 makes as descriptors 0 and 1. If it
  // also inherited in[1], it would never see the end of its own input.
  if (::pipe2(in, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    ::close(in[0]);
    ::close(in[1]);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  // The parent now gives up its copies of the child's ends. While it held out[1], read_output
  // could not reach the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // posix_spawn returns the error number itself, so the message is made from `rc` and not from
  // errno.
  if (rc != 0) {
    *error = "posix_spawn " + path + ": " + std::strerror(rc);
    ::close(in[1]);
    ::close(out[0]);
    return nullptr;
  }
  std::unique_ptr<HeadlessProgram> p(new HeadlessProgram());
  p->pid_ = pid;
  p->stdin_fd_ = in[1];
  p->stdout_fd_ = out[0];
  // Started last, because the reader uses stdout_fd_ without a lock. The raw pointer stays valid
  // since the destructor joins the thread.
  p->reader_ = std::thread([raw = p.get()] { raw->read_output(); });
  return p;
}

HeadlessProgram::~HeadlessProgram() {
  // The child has to end first: its exit closes the pipe's write end, which lets the reader leave
  // its loop and be joined.
  if (!finished_) (void)finish(std::chrono::seconds(10));
  if (reader_.joinable()) reader_.join();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

void HeadlessProgram::read_output() {
  // Each byte is searched for once and the taken lines are dropped once per read, so a long line
  // arriving in many reads costs no more than its length.
  std::string pending;
  size_t scanned = 0;  // bytes of `pending` known to hold no line feed
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0, nl;
    // With "ab\ncd" pending, the first pass takes "ab" and sets `start` and `scanned` to 3. The
    // erase then leaves "cd" with `scanned` at 2, so the next search begins at the newly read
    // bytes.
    while ((nl = pending.find('\n', scanned)) != std::string::npos) {
      std::string_view line(pending.data() + start, nl - start);
      start = scanned = nl + 1;
      Json parsed = Json::parse(line, nullptr, false);
      std::lock_guard lock(mu_);
      if (parsed.is_discarded()) {  // not a protocol line: the log
        log_.append(line);
        log_ += '\n';
        continue;
      }
      // Any valid JSON lands here, even a bare number, which is why the searches test is_object()
      // before they look up a key.
      lines_.push_back(std::move(parsed));
      cv_.notify_all();
    }
    pending.erase(0, start);
    scanned = pending.size();
  }
  std::lock_guard lock(mu_);
  // Set under the lock, so that a waiter cannot check the flag, miss the notification and then
  // sleep until its timeout.
  output_closed_ = true;
  cv_.notify_all();
}

int HeadlessProgram::send(const std::string& cmd, const Json& args, const std::string& origin) {
  int id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
  }
  Json line{{"id", id}, {"cmd", cmd}, {"args", args}};
  if (!origin.empty()) line["origin"] = origin;
  // After finish or kill the descriptor is -1 and nothing is written. The -1 returned here makes
  // answer() give null at once instead of waiting.
  if (stdin_fd_ < 0 || !write_all(stdin_fd_, line.dump() + "\n")) return -1;
  return id;
}

std::vector<int> HeadlessProgram::send_all(const std::vector<std::pair<std::string, Json>>& calls) {
  std::vector<int> ids;
  std::string text;
  {
    std::lock_guard lock(mu_);
    // The lock is held over the whole loop, so the ids are consecutive: with next_id_ at 5, three
    // calls get 5, 6 and 7.
    for (const auto& [cmd, args] : calls) {
      ids.push_back(next_id_++);
      text += Json{{"id", ids.back()}, {"cmd", cmd}, {"args", args}}.dump();
      text += '\n';
    }
  }
  if (stdin_fd_ < 0 || !write_all(stdin_fd_, text)) return {};
  return ids;
}

std::vector<HeadlessProgram::Json> HeadlessProgram::answer_order() {
  std::lock_guard lock(mu_);
  std::vector<Json> ids;
  for (const Json& line : lines_) {
    if (line.is_object() && line.contains("id") && line.contains("ok")) ids.push_back(line["id"]);
  }
  return ids;
}

HeadlessProgram::Json HeadlessProgram::call_text(const std::string& cmd, const std::string& args_text,
                                                 std::chrono::milliseconds timeout) {
  int id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
  }
  // The arguments are spliced in unparsed, since a Json object would keep only one of two equal
  // keys. They must hold no line feed, because a line is one call. Only `cmd` is quoted and
  // escaped, by dump().
  const std::string line = R"({"id":)" + std::to_string(id) + R"(,"cmd":)" + Json(cmd).dump() + R"(,"args":)" + args_text + "}\n";
  if (stdin_fd_ < 0 || !write_all(stdin_fd_, line)) return Json();
  return answer(id, timeout);
}

HeadlessProgram::Json HeadlessProgram::call_from(const std::string& origin, const std::string& cmd, const Json& args,
                                                 std::chrono::milliseconds timeout) {
  return answer(send(cmd, args, origin), timeout);
}

std::string HeadlessProgram::log_text() {
  std::lock_guard lock(mu_);
  return log_;
}

HeadlessProgram::Json HeadlessProgram::answer(int id, std::chrono::milliseconds timeout) {
  if (id < 0) return Json();
  std::unique_lock lock(mu_);
  Json found;
  size_t looked = 0;  // lines are only added: each is looked at once per wait
  cv_.wait_for(lock, timeout, [&] {
    for (; looked < lines_.size(); ++looked) {
      const Json& l = lines_[looked];
      if (l.is_object() && l.contains("id") && l["id"] == id) {
        found = l;
        return true;
      }
    }
    // Checked after the scan, so an answer printed just before the program ended is still found.
    // Otherwise the wait ends early with `found` still null.
    return output_closed_;
  });
  return found;
}

HeadlessProgram::Json HeadlessProgram::call(const std::string& cmd, const Json& args,
                                            std::chrono::milliseconds timeout) {
  return answer(send(cmd, args), timeout);
}

std::vector<HeadlessProgram::Json> HeadlessProgram::events(const std::string& name) {
  std::lock_guard lock(mu_);
  std::vector<Json> out;
  for (const auto& l : lines_) {
    if (l.is_object() && l.value("event", "") == name) out.push_back(l["payload"]);
  }
  return out;
}

std::vector<HeadlessProgram::Json> HeadlessProgram::wait_for_events(const std::string& name, size_t count,
                                                                    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  size_t looked = 0, matching = 0;  // lines are only added: each is looked at once per wait
  cv_.wait_for(lock, timeout, [&] {
    for (; looked < lines_.size(); ++looked) {
      const Json& l = lines_[looked];
      matching += l.is_object() && l.value("event", "") == name;
    }
    // `matching` keeps its value between wake-ups. If the output closes or time runs out first,
    // the caller gets fewer than `count` events and has to check the size.
    return matching >= count || output_closed_;
  });
  // events() takes mu_ itself, and a std::mutex cannot be locked twice by one thread.
  lock.unlock();
  return events(name);
}

std::optional<int> HeadlessProgram::finish(std::chrono::milliseconds timeout) {
  if (finished_) return exit_status_;
  // Marks the child as dealt with before waiting, so its pid is not waited for or signalled again
  // by a later call. Such a call returns the stored status, which stays nullopt after a forced
  // kill.
  finished_ = true;
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // waitpid has no timeout of its own, so it is polled every 10 ms; WNOHANG gives 0 while the
    // child runs. The deadline is tested afterwards, so even a zero timeout polls once. The status
    // is raw: exit code 3 reads as 768 on Linux until WEXITSTATUS is applied.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_status_ = status;
      return exit_status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  return std::nullopt;
}

std::optional<int> HeadlessProgram::kill(int signal) {
  if (finished_) return exit_status_;
  finished_ = true;
  ::kill(pid_, signal);
  int status = 0;
  // This wait has no time limit, so `signal` must be one that ends the program. Standard input is
  // closed only afterwards, so the child does not see an end of input before the signal.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  exit_status_ = status;
  return exit_status_;
}

std::string HeadlessProgram::log() {
  std::lock_guard lock(mu_);
  return log_;
}

}  // namespace qel::testing
