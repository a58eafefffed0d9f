// Shell, dispatch and start-up benchmark of qel-tarvel-headless against its peers:
//   - cheap calls: N calls of commands that do no work, streamed into the program, against a bare
//     JSON-lines loop with a flush per line (this executable's `peer` mode);
//   - the thread list: one `get_thread_list` over an application-data folder with 10,000 threads,
//     against Python's sqlite3 + json answering the same list (thread_list_peer.py beside this
//     file); the two answers are compared as values;
//   - the peak memory of that list: the whole program's VmHWM (/proc/PID/status, read once the
//     answer is in, before the program ends) over the bytes of the answer (goal: at most 1.5);
//   - start-up on that folder: launch to the first answer (limit 80 ms on an idle machine, 100 ms
//     once the one-minute load average is 1 or more), and the first database-backed command sent
//     right after it (limit 30 ms); then launch to the answers of a call answered at once and of
//     one held until the local dashboard has seeded, sent together, on that folder and on a fresh
//     one (goal 50 ms on a used folder).
// Rounds are interleaved (program, peer, program, peer, ...); every ratio printed is the median of
// the per-round ratios, as `this / peer = ratio` lines.
//
//   shell_bench [--rounds N] [--calls N] [--threads N] [--case all|start]
//                                                        runs every case (folder in a temp dir)
//   shell_bench make-folder DIR [THREADS]                writes an application-data folder
//   shell_bench peer                                     the plain JSON-lines program
//   shell_bench stages DIR                               times the thread list's stages in process
//   shell_bench peak DIR                                 the peak memory of one thread list on DIR
//
// SHELL_BENCH_DIR names a folder to keep the generated application-data folder in between runs;
// SHELL_BENCH_PROGRAM names another qel-tarvel-headless to measure instead of the one built here.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/codec.h"
#include "platform/docdb/database.h"
#include "src/db/chat/thread.h"
#include "src/db/chat/thread_store.h"
#include "src/db/db_utils.h"
#include "src/db/main_database.h"
#include "src/secrets_manager/secrets.h"
#include "src/commands/get_thread_list.h"
#include "src/commands/command.h"
#include "platform/shell/call.h"
#include "testing/bench_help.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "shell_bench: %s\n", what.c_str());
  std::exit(1);
}

double ms_since(Clock::time_point t0, Clock::time_point t1) {
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---------------------------------------------------------------------------------------------
// The data: an application-data folder whose main database holds `count` threads like the ones a
// person keeps (a title, two messages, the built-in settings, some in groups and workspaces, a few
// sub-threads and extension threads, one in fifty hidden from the list).

void make_folder(const fs::path& dir, int count) {
  fs::create_directories(dir / "backend");
  if (auto key = qel::app::secrets_manager::create_key_file_if_missing(dir / "secrets.key"); !key.ok())
    die(key.error().message);
  auto opened = qel::app::open_main_database(dir / "backend" / "main_db");
  if (!opened.ok()) die(opened.error().message);
  qel::docdb::Database db = std::move(opened).value();
  std::mt19937 rng(7);
  const uint64_t base = 1700000000;
  // Creation times in shuffled order and all different, so that both sides list the same order.
  std::vector<uint64_t> slot(static_cast<size_t>(count));
  for (size_t i = 0; i < slot.size(); ++i) slot[i] = i;
  std::shuffle(slot.begin(), slot.end(), rng);
  for (int start = 0; start < count; start += 500) {
    qel::docdb::Array rows;
    for (int i = start; i < std::min(count, start + 500); ++i) {
      auto t = qel::db::chat::StoredThreadData::make_default();
      t.id = qel::db::RecordId{"thread", "t" + std::to_string(i)};
      t.timestamp_created = base + slot[static_cast<size_t>(i)] * 10000 + rng() % 10000;
      t.timestamp_updated = t.timestamp_created + 60;
      t.title = "Thread " + std::to_string(i) + ": notes on \"planning\" \u2014 r\u00e9sum\u00e9";
      qel::db::chat::Message question{{qel::db::chat::TextPart{"How do I plan the week? " + std::string(400, 'q')}},
                                      "user", std::nullopt, std::nullopt, {}};
      qel::db::chat::Message answer{{qel::db::chat::TextPart{"Start with the fixed points.\n" + std::string(1200, 'a')}},
                                    "assistant", std::string("Planner"), std::nullopt, {}};
      t.messages = {question, answer};
      if (i % 3 == 0) t.workspace_id = qel::db::RecordId{"workspace", "w" + std::to_string(i % 20)};
      if (i % 4 == 0) t.group_ids = {qel::db::RecordId{"group", "g" + std::to_string(i % 9)}};
      if (i % 10 == 5) t.parent_thread_id = qel::db::RecordId{"thread", "t" + std::to_string(i - 1)};
      if (i % 25 == 0)
        t.extension_context = Json{{"extensionId", "notes"}, {"entity", {{"type", "page"}, {"id", i}}},
                                   {"hiddenFromMainThreadList", i % 50 == 0}};
      auto value = qel::db::chat::thread_into_value(t);
      if (!value.ok()) die(value.error().message);
      if (value->is_object()) value->as_object()["id"] = qel::docdb::Value(qel::db::db_utils::to_database_id(*t.id));
      rows.push_back(std::move(value).value());
    }
    auto done = db.query("INSERT INTO thread $rows", {{"rows", qel::docdb::Value(std::move(rows))}});
    if (!done.ok()) die(done.error().message);
    for (const auto& one : *done)
      if (!one.ok()) die(one.error().message);
  }
}

// ---------------------------------------------------------------------------------------------
// The plain JSON-lines program: reads a call a line, answers {"id":...,"ok":true,"value":false}
// and flushes after every line.

int run_peer() {
  char* data = nullptr;
  size_t capacity = 0;
  ssize_t n;
  while ((n = getline(&data, &capacity, stdin)) > 0) {
    Json call = Json::parse(std::string_view(data, static_cast<size_t>(n)), nullptr, false);
    Json id = call.is_object() && call.contains("id") ? call["id"] : Json(nullptr);
    std::string out = "{\"id\":" + id.dump() + ",\"ok\":true,\"value\":false}\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }
  std::free(data);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The thread list's stages in this process: the query with its rows read as threads, the
// interface form, the writing of the answer, and the shell's check of it.

int run_stages(const fs::path& dir) {
  auto t_open = Clock::now();
  auto opened = qel::app::open_main_database(dir / "backend" / "main_db");
  if (!opened.ok()) die(opened.error().message);
  std::printf("opening with the schema %.1f ms\n", ms_since(t_open, Clock::now()));
  qel::docdb::Database db = std::move(opened).value();
  for (int round = 0; round < 3; ++round) {
    auto t0 = Clock::now();
    auto rows = qel::db::chat::list_threads(db, {});
    if (!rows.ok()) die(rows.error().message);
    auto t1 = Clock::now();
    auto visible = qel::commands::get_thread_list::visible_threads_for_interface(std::move(rows).value());
    auto t2 = Clock::now();
    qel::shell::Reply reply = qel::commands::reply_list(visible);
    auto t3 = Clock::now();
    auto checked = qel::shell::checked_reply(std::move(reply));
    auto t4 = Clock::now();
    if (!checked.ok()) die("the answer is not valid");
    std::printf("query and rows %.1f ms, interface form %.1f ms, writing %.1f ms, check %.1f ms (%zu bytes)\n",
                ms_since(t0, t1), ms_since(t1, t2), ms_since(t2, t3), ms_since(t3, t4),
                std::get<qel::shell::WrittenJson>(*checked).text.size());
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// A child process on two pipes, read line by line.

class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&fa, devnull, 2);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    for (const auto& e : extra_env) env_text.push_back(e);
    std::vector<char*> envp, args;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);
    started_ = Clock::now();
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) die("cannot start " + argv[0]);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    close(devnull);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    close_input();
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Clock::time_point started() const { return started_; }
  pid_t pid() const { return pid_; }

  void write_all(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(in_, text.data(), text.size());
      if (n <= 0) die("writing to the child failed");
      text.remove_prefix(static_cast<size_t>(n));
    }
  }
  void close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // The next line that is an answer (starts with {"id"); log lines are skipped.
  std::string answer_line() {
    for (;;) {
      std::string line = next_line();
      if (line.rfind("{\"id\"", 0) == 0) return line;
    }
  }
  // Counts answer lines until `n` have arrived.
  void count_answers(size_t n) {
    size_t seen = 0;
    while (seen < n) {
      size_t nl;
      while ((nl = buf_.find('\n', scan_)) != std::string::npos) {
        if (buf_.compare(pos_, 5, "{\"id\"") == 0) ++seen;
        pos_ = scan_ = nl + 1;
      }
      scan_ = buf_.size();
      if (seen >= n) break;
      fill();
    }
  }

 private:
  // Lines in linear time: each byte is searched for the line feed once (`scan_` is where the
  // search goes on after a read), copied into the buffer once, and moved at most once more when
  // the consumed front is dropped, which happens only once it is at least as long as what is left.
  std::string next_line() {
    for (;;) {
      size_t nl = buf_.find('\n', scan_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(pos_, nl - pos_);
        pos_ = scan_ = nl + 1;
        return line;
      }
      scan_ = buf_.size();
      fill();
    }
  }
  void fill() {
    if (pos_ > 0 && pos_ >= buf_.size() - pos_) {
      buf_.erase(0, pos_);
      scan_ -= pos_;
      pos_ = 0;
    }
    ssize_t n = ::read(out_, chunk_.data(), chunk_.size());
    if (n <= 0) die("the child closed its output");
    buf_.append(chunk_.data(), static_cast<size_t>(n));
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
  size_t pos_ = 0;   // start of the first line not taken yet
  size_t scan_ = 0;  // bytes before this (and after pos_) hold no line feed
  std::vector<char> chunk_ = std::vector<char>(1 << 20);  // one read
  Clock::time_point started_;
};

// ---------------------------------------------------------------------------------------------

struct Setup {
  fs::path work;    // scratch folder of this run
  fs::path folder;  // the application-data folder with the threads
  int rounds = 7;
  size_t calls = 100000;
};

std::vector<std::string> program_env(const Setup& s) {
  return {"QEL_APP_DATA_DIR=" + s.folder.string(), "QEL_LOG=error", "XDG_CONFIG_HOME=" + (s.work / "config").string()};
}

// Streams `calls` cheap calls into a running JSON-lines program; milliseconds until every answer is in.
double stream_cheap_calls(Child& child, size_t calls) {
  static const char* kCalls[] = {R"("cmd":"is_debug_mode"})", R"("cmd":"get_model_unload_time"})",
                                 R"("cmd":"get_local_dashboard_url"})"};
  std::string input;
  input.reserve(calls * 48);
  for (size_t i = 0; i < calls; ++i) {
    input += "{\"id\":" + std::to_string(i + 2) + ",";
    input += kCalls[i % 3];
    input += '\n';
  }
  auto t0 = Clock::now();
  std::thread writer([&] { child.write_all(input); });
  child.count_answers(calls);
  auto t1 = Clock::now();
  writer.join();
  return ms_since(t0, t1);
}

double dispatch_round(const std::vector<std::string>& argv, const Setup& s) {
  Child child(argv, program_env(s));
  child.write_all("{\"id\":1,\"cmd\":\"is_debug_mode\"}\n");
  (void)child.answer_line();
  return stream_cheap_calls(child, s.calls);
}

// The value of a successful answer line: {"id":N,"ok":true,"value":V}, or {"id":N,"value":V,"ok":true}
// as a large answer written in pieces goes out.
std::string value_of(const std::string& line) {
  constexpr std::string_view kFirst = ",\"ok\":true,\"value\":", kValue = ",\"value\":", kLast = ",\"ok\":true}";
  const size_t head = line.find(',');
  if (head != std::string::npos && line.compare(head, kFirst.size(), kFirst) == 0)
    return line.substr(head + kFirst.size(), line.size() - head - kFirst.size() - 1);
  if (head != std::string::npos && line.compare(head, kValue.size(), kValue) == 0 && line.size() > kLast.size() &&
      line.compare(line.size() - kLast.size(), kLast.size(), kLast) == 0)
    return line.substr(head + kValue.size(), line.size() - head - kValue.size() - kLast.size());
  die("not a successful answer: " + line.substr(0, 300));
}

void report(const char* what, const std::vector<double>& ratios, const std::vector<double>& mine,
            const std::vector<double>& theirs, const char* unit) {
  std::printf("%-44s this %9.2f %s / peer %9.2f %s = %.2f   (rounds %zu, ratio min %.2f max %.2f)\n", what,
              median(mine), unit, median(theirs), unit, median(ratios), ratios.size(),
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
}

void bench_dispatch(const Setup& s, const std::string& headless, const std::string& self) {
  std::vector<double> mine, theirs, ratios;
  for (int r = 0; r < s.rounds; ++r) {
    double a = dispatch_round({headless}, s);
    double b = dispatch_round({self, "peer"}, s);
    mine.push_back(static_cast<double>(s.calls) / a);
    theirs.push_back(static_cast<double>(s.calls) / b);
    ratios.push_back(a / b);
  }
  std::printf("cheap calls: %zu per round; figures are calls per millisecond, the ratio is time over time\n",
              s.calls);
  report("cheap calls (time)", ratios, mine, theirs, "/ms");
}

void bench_thread_list(const Setup& s, const std::string& headless, const std::string& peer_script) {
  Child program({headless}, program_env(s));
  Child peer({"/usr/bin/python3", peer_script, (s.folder / "backend" / "main_db").string()}, {});
  std::string prompt_json = Json(qel::db::chat::default_system_prompt()).dump();
  auto ask_program = [&](int id) {
    auto t0 = Clock::now();
    program.write_all("{\"id\":" + std::to_string(id) + ",\"cmd\":\"get_thread_list\",\"args\":{}}\n");
    std::string line = program.answer_line();
    return std::make_pair(ms_since(t0, Clock::now()), std::move(line));
  };
  auto ask_peer = [&](int id) {
    auto t0 = Clock::now();
    peer.write_all("{\"id\":" + std::to_string(id) + ",\"prompt\":" + prompt_json + "}\n");
    std::string line = peer.answer_line();
    return std::make_pair(ms_since(t0, Clock::now()), std::move(line));
  };
  // Warm-up, and the two answers side by side.
  auto [ta, a] = ask_program(1);
  auto [tb, b] = ask_peer(1);
  std::string va = value_of(a), vb = value_of(b);
  // Python escapes every character outside ASCII, so the two texts are compared as values.
  Json ja = Json::parse(va, nullptr, false), jb = Json::parse(vb, nullptr, false);
  std::printf("thread list: %zu threads, %zu bytes from the program, %zu from the peer; the values are %s\n",
              ja.is_array() ? ja.size() : 0, va.size(), vb.size(),
              !ja.is_discarded() && ja == jb ? "the same" : "DIFFERENT");
  if (ja != jb && ja.is_array() && jb.is_array()) {
    for (size_t i = 0; i < std::min(ja.size(), jb.size()); ++i) {
      if (ja[i] == jb[i]) continue;
      std::printf("  item %zu:\n  this: %s\n  peer: %s\n", i, ja[i].dump().substr(0, 300).c_str(),
                  jb[i].dump().substr(0, 300).c_str());
      break;
    }
  }
  std::vector<double> mine, theirs, ratios;
  for (int r = 0; r < s.rounds; ++r) {
    double x = ask_program(r + 2).first;
    double y = ask_peer(r + 2).first;
    mine.push_back(x);
    theirs.push_back(y);
    ratios.push_back(x / y);
  }
  report(("get_thread_list, " + std::to_string(ja.is_array() ? ja.size() : 0) + " listed").c_str(), ratios, mine, theirs,
         "ms");
}

// A figure of /proc/PID/status in bytes ("VmHWM", "VmRSS", ...); 0 when it cannot be read.
size_t status_bytes(pid_t pid, const std::string& name) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return 0;
  char line[256];
  size_t kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, name.c_str(), name.size()) == 0 && line[name.size()] == ':')
      kb = std::strtoull(line + name.size() + 1, nullptr, 10);
  std::fclose(f);
  return kb * 1024;
}

std::string load_average() {
  FILE* f = std::fopen("/proc/loadavg", "r");
  char text[64] = {};
  if (f) {
    if (!std::fgets(text, sizeof text, f)) text[0] = 0;
    std::fclose(f);
  }
  std::string out(text);
  // The three averages only.
  size_t cut = 0;
  for (int spaces = 0; cut < out.size() && spaces < 3; ++cut)
    if (out[cut] == ' ') ++spaces;
  return out.substr(0, cut ? cut - 1 : 0);
}

// The peak memory of one get_thread_list in a program started for it: its VmHWM once the answer
// is in (the program then only waits for the end of its input) over the bytes of the answer line.
void bench_peak(const fs::path& folder, const fs::path& work, const std::string& headless) {
  std::vector<double> ratios;
  size_t peak = 0, answer = 0;
  for (int r = 0; r < 3; ++r) {
    Child program({headless}, {"QEL_APP_DATA_DIR=" + folder.string(), "QEL_LOG=error",
                               "XDG_CONFIG_HOME=" + (work / "config").string()});
    program.write_all("{\"id\":1,\"cmd\":\"get_thread_list\",\"args\":{}}\n");
    std::string line = program.answer_line();
    peak = status_bytes(program.pid(), "VmHWM");
    answer = line.size() + 1;
    if (peak == 0) die("cannot read the program's VmHWM");
    ratios.push_back(static_cast<double>(peak) / static_cast<double>(answer));
  }
  std::printf("%-44s VmHWM %7.1f MiB / answer %7.1f MiB = %.2f   (goal 1.50; runs %zu, min %.2f max %.2f; load %s)\n",
              "get_thread_list peak memory", static_cast<double>(peak) / (1 << 20),
              static_cast<double>(answer) / (1 << 20), median(ratios), ratios.size(),
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
              load_average().c_str());
}

// The start-up goal: 80 ms on an idle machine, 100 ms once the one-minute load average is 1 or more.
double start_limit_ms() {
  double load = 0;
  if (getloadavg(&load, 1) != 1) load = 0;
  return load < 1.0 ? 80.0 : 100.0;
}

void bench_start(const Setup& s, const std::string& headless, const std::string& self) {
  std::vector<double> first, database, peer_first, ratios_first, ratios_db, ratios_peer, limits;
  for (int r = 0; r < s.rounds; ++r) {
    {
      Child child({headless}, program_env(s));
      child.write_all("{\"id\":1,\"cmd\":\"is_debug_mode\"}\n");
      (void)child.answer_line();
      auto t1 = Clock::now();
      child.write_all("{\"id\":2,\"cmd\":\"get_settings\",\"args\":{}}\n");
      std::string settings = child.answer_line();
      auto t2 = Clock::now();
      if (settings.find("\"ok\":true") == std::string::npos) die("get_settings failed: " + settings);
      first.push_back(ms_since(child.started(), t1));
      database.push_back(ms_since(t1, t2));
      limits.push_back(start_limit_ms());
      ratios_first.push_back(first.back() / limits.back());
      ratios_db.push_back(database.back() / 30.0);
    }
    {
      Child child({self, "peer"}, {});
      child.write_all("{\"id\":1,\"cmd\":\"is_debug_mode\"}\n");
      (void)child.answer_line();
      peer_first.push_back(ms_since(child.started(), Clock::now()));
      ratios_peer.push_back(first.back() / peer_first.back());
    }
  }
  std::vector<double> limit30(first.size(), 30.0);
  std::printf("start-up on the folder (the 'peer' of the first two lines is the goal's limit; load %s):\n",
              load_average().c_str());
  report("launch to first answer / 80 (idle) or 100 ms", ratios_first, first, limits, "ms");
  report("first database command after it / 30 ms", ratios_db, database, limit30, "ms");
  report("launch to first answer / JSON-lines peer", ratios_peer, first, peer_first, "ms");

  // A call held until the local dashboard has seeded (get_local_dashboard_url) sent together with
  // one answered at once (is_debug_mode): launch to each answer, on the used folder above (its
  // local dashboard seeded by the rounds before) and on a fresh one each round, against the goal
  // of every first answer within 50 ms on a used folder.
  struct Held {
    std::vector<double> first, held;
  };
  auto held_round = [&](const fs::path& folder, Held& into) {
    Child child({headless}, {"QEL_APP_DATA_DIR=" + folder.string(), "QEL_LOG=error",
                             "XDG_CONFIG_HOME=" + (s.work / "config").string()});
    child.write_all("{\"id\":1,\"cmd\":\"is_debug_mode\"}\n{\"id\":2,\"cmd\":\"get_local_dashboard_url\"}\n");
    double at_first = 0, at_held = 0;
    for (int answers = 0; answers < 2; ++answers) {
      const std::string line = child.answer_line();
      const double at = ms_since(child.started(), Clock::now());
      if (line.find("\"ok\":true") == std::string::npos) die("a start-up call failed: " + line);
      (line.rfind("{\"id\":2,", 0) == 0 ? at_held : at_first) = at;
    }
    into.first.push_back(at_first);
    into.held.push_back(at_held);
  };
  Held used, fresh;
  for (int r = 0; r < s.rounds; ++r) {
    held_round(s.folder, used);
    const fs::path empty = s.work / ("fresh-" + std::to_string(r));
    fs::remove_all(empty);
    held_round(empty, fresh);
    fs::remove_all(empty);
  }
  auto per_goal = [](const std::vector<double>& ms) {
    std::vector<double> out;
    for (double m : ms) out.push_back(m / 50.0);
    return out;
  };
  const std::vector<double> limit50(used.first.size(), 50.0);
  std::printf("start-up with a call held until the local dashboard has seeded (the 'peer' is the goal of 50 ms):\n");
  report("used folder: launch to first answer / 50 ms", per_goal(used.first), used.first, limit50, "ms");
  report("used folder: launch to held call's answer / 50", per_goal(used.held), used.held, limit50, "ms");
  report("fresh folder: launch to first answer / 50 ms", per_goal(fresh.first), fresh.first, limit50, "ms");
  report("fresh folder: launch to held call's answer / 50", per_goal(fresh.held), fresh.held, limit50, "ms");
}

}  // namespace

constexpr const char* kHelp = R"(shell_bench: qel-tarvel-headless against its peers, as interleaved rounds (program, peer, ...);
every ratio printed is the median of the per-round ratios.

Cases (the peer in brackets):
  cheap calls     N calls of commands that do no work, streamed into the program [a bare JSON-lines
                  loop with a flush per line: this executable's `peer` mode]
  thread list     one get_thread_list over an application-data folder with N threads [Python's
                  sqlite3 + json answering the same list, bench/thread_list_peer.py]; the answers
                  are compared as values
  peak memory     the program's VmHWM after one get_thread_list over the bytes of its answer (a
                  goal of at most 1.5, no peer)
  start-up        launch to the first answer on that folder, and the first database-backed command
                  sent right after it; launch to the answers of a call answered at once and of one
                  held until the local dashboard has seeded, on that folder and on a fresh one (a
                  goal of 50 ms on a used folder)

Usage:
  shell_bench [--rounds N] [--calls N] [--threads N] [--case all|start]
                                                       every case (the folder in a temp dir)
  shell_bench make-folder DIR [THREADS]                writes an application-data folder
  shell_bench peer                                     the plain JSON-lines program
  shell_bench stages DIR                               times the thread list's stages in process
  shell_bench peak DIR                                 the peak memory case alone, on the folder DIR
  shell_bench --help                                   this text

Options:
  --rounds N     interleaved rounds per case (default 7)
  --calls N      calls of the cheap-call case (default 100,000)
  --threads N    threads of the generated folder (default 10,000)
  --case C       all (default) or start: the start-up case alone

Environment:
  SHELL_BENCH_DIR   folder to keep the generated application-data folder in between runs
  SHELL_BENCH_PROGRAM  another qel-tarvel-headless to measure instead of the one built with this
)";

int main(int argc, char** argv) {
  qel::bench::answer_help(argc, argv, kHelp);
  if (argc >= 2 && std::string_view(argv[1]) == "peer") return run_peer();
  if (argc >= 3 && std::string_view(argv[1]) == "stages") return run_stages(argv[2]);
  if (argc >= 3 && std::string_view(argv[1]) == "peak") {
    signal(SIGPIPE, SIG_IGN);
    const fs::path work = fs::temp_directory_path() / ("shell_bench." + std::to_string(getpid()));
    bench_peak(argv[2], work, QEL_HEADLESS_PATH);
    fs::remove_all(work);
    return 0;
  }
  if (argc >= 3 && std::string_view(argv[1]) == "make-folder") {
    make_folder(argv[2], argc >= 4 ? std::atoi(argv[3]) : 10000);
    return 0;
  }
  Setup s;
  int threads = 10000;
  std::string only = "all";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view opt(argv[i]);
    if (opt == "--rounds") s.rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (opt == "--calls") s.calls = static_cast<size_t>(std::max(1, std::atoi(argv[i + 1])));
    else if (opt == "--threads") threads = std::max(1, std::atoi(argv[i + 1]));
    else if (opt == "--case") {
      only = argv[i + 1];
      if (only != "all" && only != "start") die("--case is all or start");
    }
    else die("unknown option " + std::string(opt));
  }
  signal(SIGPIPE, SIG_IGN);
  const char* keep = std::getenv("SHELL_BENCH_DIR");
  s.work = keep && *keep ? fs::path(keep) : fs::temp_directory_path() / ("shell_bench." + std::to_string(getpid()));
  s.folder = s.work / ("app-data-" + std::to_string(threads));
  if (!fs::exists(s.folder / "backend" / "main_db")) {
    auto t0 = Clock::now();
    make_folder(s.folder, threads);
    std::printf("wrote %d threads in %.1f s\n", threads, ms_since(t0, Clock::now()) / 1000);
  }
  std::string self = fs::canonical("/proc/self/exe").string();
  const char* other = std::getenv("SHELL_BENCH_PROGRAM");
  const std::string headless = other && *other ? std::string(other) : std::string(QEL_HEADLESS_PATH);
  if (only == "all") {
    bench_dispatch(s, headless, self);
    bench_thread_list(s, headless, QEL_THREAD_LIST_PEER);
    bench_peak(s.folder, s.work, headless);
  }
  bench_start(s, headless, self);
  if (!(keep && *keep)) fs::remove_all(s.work);
  return 0;
}
