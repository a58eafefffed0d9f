// CPU the headless program spends on one streamed chat reply, against `curl -N` receiving the same
// reply from the same server, on two roads:
//   - the stand-in llama-server streams a reply of N small deltas, one every few milliseconds;
//   - the real llama-server that scripts/install-deps.sh builds, on a tiny generated model, streams
//     N tokens (max_tokens, with ignore_eos so that the reply is never cut short); its chunks come as
//     the model makes them, and with the program's launch it logs every step of every token to the
//     program. Skipped (with a note) when not installed.
// Rounds alternate: the program streams one reply through `stream_chat_command` (its own CPU time,
// all threads, read from the process's CPU clock before and after), then curl receives one reply of
// the same length straight from the server (its CPU time from wait4), writing what it receives as
// it comes into a pipe the bench drains, as the program writes each piece to the pipe its caller
// reads; a second curl with its output to /dev/null is shown beside. Only the receiving side is
// counted; the server's CPU and the reading of either pipe are in neither figure.
//
// --difference (real road): each round streams a reply of N tokens and one of 64 on both sides, and
// takes (CPU(N) - CPU(64)) / (N - 64) per token, which leaves out what a reply costs whatever its
// length (the request, the turn's preparation, the connection); the figures are the medians of the
// rounds, the ratio the median of the rounds' ratios.
//
// --load: loading the tiny model through the program (set_model_command, the program's own
// llama-server) against the same server started alone and asked for /health every 2 ms; how long
// after the server's readiness the load answers (goal: within 100 ms).
//
//   stream_bench [--rounds N] [--tokens N] [--delay-ms N] [--road stand-in|real|both] [--difference]
//   stream_bench --load [--rounds N]
//   stream_bench --help
#include <sys/resource.h>
#include <sys/wait.h>
#include <spawn.h>
#include <time.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/free_port.h"
#include "testing/headless_program.h"
#include "testing/model_fixtures.h"
#include "testing/raw_http.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = qel::testing::HeadlessProgram::Json;
using Env = std::map<std::string, std::optional<std::string>>;

struct Setup {
  int rounds = 5;
  int tokens = 1024;
  int delay_ms = 2;
  std::string road = "both";
  bool difference = false;
  bool load = false;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "stream_bench: %s\n", what.c_str());
  std::exit(1);
}

double process_cpu_seconds(pid_t pid) {
  clockid_t clock;
  if (clock_getcpuclockid(pid, &clock) != 0) die("no CPU clock for the program");
  timespec t{};
  if (clock_gettime(clock, &t) != 0) die("cannot read the program's CPU clock");
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// How curl's output leaves it: into a pipe the bench drains as it comes (as the program's events
// leave it, one write a piece, to the pipe its reader drains), or to /dev/null (no reader to wake).
enum class CurlOut { pipe, null_device };

// Runs curl on one streamed request; its user + system CPU seconds.
double curl_cpu_seconds(int port, const std::string& body, CurlOut out) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
  std::vector<std::string> argv = {"/usr/bin/curl", "-sN", "--noproxy", "*", "-H", "Content-Type: application/json",
                                   "-d",            body,  url};
  if (out == CurlOut::null_device) argv.insert(argv.begin() + 4, {"-o", "/dev/null"});
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out == CurlOut::pipe) {
    if (pipe2(fds, O_CLOEXEC) != 0) die("cannot make a pipe for curl");
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  }
  pid_t pid;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) die("cannot start curl");
  size_t received = 0;
  if (out == CurlOut::pipe) {
    close(fds[1]);
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n > 0) received += static_cast<size_t>(n);
      else if (n == 0 || errno != EINTR) break;
    }
    close(fds[0]);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("curl failed");
  if (out == CurlOut::pipe && received == 0) die("curl received nothing");
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Json value(const Json& line) { return line.is_object() && line.value("ok", false) ? line["value"] : line; }

// One road: how the program is started and the model loaded, what it is asked, what curl asks.
struct Road {
  std::string name;
  Env env;        // added to the program's environment
  fs::path model; // the GGUF file loaded as "tiny"
  // The extraOptions of each stream_chat_command for a reply of this many tokens (null: none).
  std::function<Json(int tokens)> extra_options;
  // The request curl sends for a reply of this many tokens.
  std::function<std::string(int tokens)> curl_body;
};

// The program on a road, with the model loaded and a thread to stream into.
struct Started {
  std::unique_ptr<qel::testing::HeadlessProgram> program;
  int port = 0;
  Json thread;
};

Started start_road(const fs::path& root, const Road& road) {
  Started started;
  started.port = qel::testing::free_port();
  Env env = {{"QEL_APP_DATA_DIR", (root / "data").string()},
             {"XDG_CONFIG_HOME", (root / "config").string()},
             {"XDG_DATA_HOME", (root / "xdg-data").string()},
             {"QEL_RIG_PORT", std::to_string(started.port)},
             {"FAKE_LLAMA_SCRIPT", std::nullopt},
             {"FAKE_LLAMA_REQUESTS", std::nullopt},
             {"FAKE_LLAMA_RECORD", std::nullopt},
             {"QEL_LOG", std::nullopt}};
  for (const auto& [name, v] : road.env) env[name] = v;
  std::string error;
  started.program = qel::testing::HeadlessProgram::start(QEL_HEADLESS_PATH, env, root / "stderr.log", &error);
  if (!started.program) die("cannot start the program: " + error);
  const Json done = {{"status", "done"}};
  Json loaded = value(started.program->call("set_model_command",
                                            {{"modelId", "tiny"},
                                             {"modelRef", {{"localFile", {{"path", road.model.string()}}}}},
                                             {"extraSettings", {{"tokenWindow", 8192}}}},
                                            std::chrono::seconds(120)));
  if (loaded != done) die(road.name + ": the model did not load: " + loaded.dump());
  started.thread = value(started.program->call("new_thread"));
  if (!started.thread.is_object()) die("no thread: " + started.thread.dump());
  return started;
}

// The program's CPU seconds for one reply of `tokens` streamed on `channel`.
double program_cpu_seconds(const Started& started, const Road& road, int tokens, const std::string& channel) {
  Json args = {{"modelId", "tiny"}, {"thread", started.thread}, {"prompt", "Hi"}, {"streamEventChannel", channel}};
  if (Json extra = road.extra_options(tokens); !extra.is_null()) args["extraOptions"] = std::move(extra);
  const double before = process_cpu_seconds(started.program->pid());
  Json streamed = value(started.program->call("stream_chat_command", args, std::chrono::seconds(300)));
  if (streamed != Json{{"status", "done"}}) die(road.name + ": the reply did not stream: " + streamed.dump());
  return process_cpu_seconds(started.program->pid()) - before;
}

std::string load_average_text() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) != 3) return "load average unknown";
  char text[96];
  std::snprintf(text, sizeof text, "load average %.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

// Starts the program on `road`, loads the model, then alternates the two sides for the rounds.
void run_road(const Setup& s, const fs::path& root, const Road& road) {
  Started started = start_road(root, road);
  std::printf("%s: before, %s\n", road.name.c_str(), load_average_text().c_str());
  std::vector<double> mine, theirs, theirs_null, ratios, ratios_null;
  const std::string body = road.curl_body(s.tokens);
  for (int round = 0; round < s.rounds; ++round) {
    const double used = program_cpu_seconds(started, road, s.tokens, "bench");
    const double peer = curl_cpu_seconds(started.port, body, CurlOut::pipe);
    const double peer_null = curl_cpu_seconds(started.port, body, CurlOut::null_device);
    mine.push_back(used);
    theirs.push_back(peer);
    theirs_null.push_back(peer_null);
    ratios.push_back(used / peer);
    ratios_null.push_back(used / peer_null);
  }
  const size_t pieces = started.program->events("onMessageToken:bench").size();
  started.program->finish();
  std::printf("%s: %d tokens a reply (%zu pieces streamed in %d replies); CPU of the receiving process\n",
              road.name.c_str(), s.tokens, pieces, s.rounds);
  std::printf("%-40s this %8.3f s / curl -N %8.3f s = %.2f   (rounds %d, ratio min %.2f max %.2f; goal <= 2.00)\n",
              ("CPU per streamed reply, " + road.name).c_str(), median(mine), median(theirs), median(ratios),
              s.rounds, *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
  std::printf("%-40s this %8.1f us / curl -N %8.1f us\n", "  per token", median(mine) / s.tokens * 1e6,
              median(theirs) / s.tokens * 1e6);
  std::printf("%-40s this %8.3f s / curl -N %8.3f s = %.2f   (curl's output to /dev/null: no reader to wake)\n",
              "  beside it", median(mine), median(theirs_null), median(ratios_null));
  std::printf("%s: after, %s\n", road.name.c_str(), load_average_text().c_str());
  std::fflush(stdout);
}

constexpr int kShortTokens = 64;

// The difference mode: each round streams a long and a short reply on both sides (in the order
// program long, curl long, program short, curl short, then the curls to /dev/null) and takes the
// difference per token.
void run_difference(const Setup& s, const fs::path& root, const Road& road) {
  if (s.tokens <= kShortTokens) die("--difference needs --tokens above " + std::to_string(kShortTokens));
  Started started = start_road(root, road);
  std::printf("%s: before, %s\n", road.name.c_str(), load_average_text().c_str());
  const double per = static_cast<double>(s.tokens - kShortTokens);
  const std::string long_body = road.curl_body(s.tokens), short_body = road.curl_body(kShortTokens);
  std::vector<double> mine, theirs, theirs_null, ratios, ratios_null;
  for (int round = 0; round < s.rounds; ++round) {
    const double mine_long = program_cpu_seconds(started, road, s.tokens, "long");
    const double peer_long = curl_cpu_seconds(started.port, long_body, CurlOut::pipe);
    const double mine_short = program_cpu_seconds(started, road, kShortTokens, "short");
    const double peer_short = curl_cpu_seconds(started.port, short_body, CurlOut::pipe);
    const double null_long = curl_cpu_seconds(started.port, long_body, CurlOut::null_device);
    const double null_short = curl_cpu_seconds(started.port, short_body, CurlOut::null_device);
    const double m = (mine_long - mine_short) / per, t = (peer_long - peer_short) / per;
    const double t_null = (null_long - null_short) / per;
    mine.push_back(m);
    theirs.push_back(t);
    theirs_null.push_back(t_null);
    ratios.push_back(m / t);
    ratios_null.push_back(m / t_null);
    std::printf("  round %d: this %7.1f us / curl -N %7.1f us = %.2f   (%s)\n", round + 1, m * 1e6, t * 1e6, m / t,
                load_average_text().c_str());
    std::fflush(stdout);
  }
  const size_t long_pieces = started.program->events("onMessageToken:long").size();
  const size_t short_pieces = started.program->events("onMessageToken:short").size();
  started.program->finish();
  std::printf("%s: replies of %d and %d tokens (%zu and %zu pieces streamed in %d replies each, done events "
              "included); CPU of the receiving process per token, (CPU(%d) - CPU(%d)) / %d\n",
              road.name.c_str(), s.tokens, kShortTokens, long_pieces, short_pieces, s.rounds, s.tokens, kShortTokens,
              s.tokens - kShortTokens);
  const double ratio = median(ratios);
  std::printf("%-40s this %8.1f us / curl -N %8.1f us = %.2f   (rounds %d, ratio min %.2f max %.2f; goal <= 1.50: %s)\n",
              ("CPU per token, " + road.name).c_str(), median(mine) * 1e6, median(theirs) * 1e6, ratio, s.rounds,
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
              ratio <= 1.5 ? "met" : "not met");
  std::printf("%-40s this %8.1f us / curl -N %8.1f us = %.2f   (curl's output to /dev/null: no reader to wake)\n",
              "  beside it", median(mine) * 1e6, median(theirs_null) * 1e6, median(ratios_null));
  std::printf("%s: after, %s\n", road.name.c_str(), load_average_text().c_str());
  std::fflush(stdout);
}

void stand_in_road(const Setup& s, const fs::path& root) {
  fs::create_directories(root);
  if (!qel::testing::write_gguf(root / "tiny.gguf").ok()) die("cannot write the model file");
  if (!qel::testing::prepare_llama_install(root / "llama", root / "config", FAKE_LLAMA_SERVER_PATH).ok()) {
    die("cannot install the stand-in server");
  }
  std::string content;
  for (int i = 0; i < s.tokens; ++i) content += "word ";
  const Json reply = {{"content", content}, {"chunk_size", 5}, {"chunk_delay_ms", s.delay_ms}};
  Json replies = Json::array();
  for (int i = 0; i < 2 * s.rounds; ++i) replies.push_back(reply);
  std::ofstream(root / "script.json") << Json{{"replies", replies}}.dump();
  Road road{"stand-in server",
            {{"LLAMA_CPP_INSTALL_DIR", (root / "llama").string()}, {"FAKE_LLAMA_SCRIPT", (root / "script.json").string()}},
            root / "tiny.gguf",
            [](int) { return Json(); },
            [](int) {
              return Json{{"model", "tiny"}, {"stream", true}, {"messages", {{{"role", "user"}, {"content", "Hi"}}}}}
                  .dump();
            }};
  run_road(s, root, road);
}

void real_road(const Setup& s, const fs::path& root) {
  auto built = qel::testing::find_built_llama_server();
  if (!built.ok()) {
    std::printf("real llama-server: skipped (%s)\n", built.error().message.c_str());
    return;
  }
  fs::create_directories(root);
  if (auto written = qel::testing::write_tiny_llama_gguf(root / "tiny-llama.gguf", *built); !written.ok()) {
    die("cannot write the tiny model: " + written.error().message);
  }
  // Without LLAMA_CPP_INSTALL_DIR the default toolchain takes the built server. One thread: one
  // per core crawls on a loaded machine. ignore_eos: exactly max_tokens tokens a reply.
  Road road{"real llama-server",
            {{"LLAMA_CPP_INSTALL_DIR", std::nullopt}, {"LLAMA_ARG_THREADS", "1"}},
            root / "tiny-llama.gguf",
            [](int tokens) { return Json{{"tokenWindow", 8192}, {"max_tokens", tokens}, {"ignore_eos", true}}; },
            [](int tokens) {
              return Json{{"model", "tiny"},
                          {"stream", true},
                          {"max_tokens", tokens},
                          {"ignore_eos", true},
                          {"messages", {{{"role", "user"}, {"content", "Hi"}}}}}
                  .dump();
            }};
  if (s.difference) run_difference(s, root, road);
  else run_road(s, root, road);
}

using Clock = std::chrono::steady_clock;
double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The real llama-server started as the program starts it for the model, on its own: milliseconds
// from its start until /health first answers 200 (asked every 2 ms).
double direct_server_ready_ms(const qel::testing::BuiltLlamaServer& built, const fs::path& model) {
  const int port = qel::testing::free_port();
  std::vector<std::string> argv = {built.server.string(), "--model", model.string(), "--host", "127.0.0.1",
                                   "--port", std::to_string(port), "--ctx-size", "8192", "--jinja", "-kvu",
                                   "--no-webui", "--verbose"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.emplace_back("LLAMA_ARG_THREADS=1");
  env_text.emplace_back("TURBO_AUTO_ASYMMETRIC=0");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const auto t0 = Clock::now();
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) die("cannot start llama-server");
  const std::string ask = qel::testing::raw_request("GET", "/health", "127.0.0.1:" + std::to_string(port));
  double ready = -1;
  while (ms_between(t0, Clock::now()) < 120000) {
    auto reply = qel::testing::raw_exchange(static_cast<uint16_t>(port), ask, std::chrono::seconds(5));
    if (reply && reply->status == 200) {
      ready = ms_between(t0, Clock::now());
      break;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) die("llama-server ended before it was ready");
    struct timespec pause = {0, 2'000'000};
    nanosleep(&pause, nullptr);
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  if (ready < 0) die("llama-server was not ready within 120 s");
  return ready;
}

// Loading the tiny model through the program (set_model_command on a fresh folder once the local
// dashboard has seeded, the program's own llama-server) against the same server started alone and
// asked for /health every 2 ms: how long after the server's readiness the load answers, past the
// engine's own pauses.
void run_load(const Setup& s, const fs::path& root) {
  // The model engine pauses 100 ms after registering a model and 100 ms between announcing the
  // load and starting the server (EngineTimings): part of every load, whatever the server does.
  constexpr double kEnginePauses = 200;
  auto built = qel::testing::find_built_llama_server();
  if (!built.ok()) {
    std::printf("model load, real llama-server: skipped (%s)\n", built.error().message.c_str());
    return;
  }
  fs::create_directories(root);
  const fs::path model = root / "tiny-llama.gguf";
  if (auto written = qel::testing::write_tiny_llama_gguf(model, *built); !written.ok()) {
    die("cannot write the tiny model: " + written.error().message);
  }
  std::printf("model load: before, %s\n", load_average_text().c_str());
  std::vector<double> loads, readies, after, ratios;
  for (int r = 0; r < s.rounds; ++r) {
    const fs::path folder = root / ("load-" + std::to_string(r));
    fs::create_directories(folder);
    Env env = {{"QEL_APP_DATA_DIR", (folder / "data").string()},
               {"XDG_CONFIG_HOME", (folder / "config").string()},
               {"XDG_DATA_HOME", (folder / "xdg-data").string()},
               {"QEL_RIG_PORT", std::to_string(qel::testing::free_port())},
               {"LLAMA_CPP_INSTALL_DIR", std::nullopt},
               {"LLAMA_ARG_THREADS", "1"},
               {"QEL_LOG", std::nullopt}};
    std::string error;
    auto program = qel::testing::HeadlessProgram::start(QEL_HEADLESS_PATH, env, folder / "stderr.log", &error);
    if (!program) die("cannot start the program: " + error);
    // Held until the local dashboard has seeded, as set_model_command would be.
    (void)program->call("get_local_dashboard_url");
    const auto t0 = Clock::now();
    Json loaded = value(program->call("set_model_command",
                                      {{"modelId", "tiny"},
                                       {"modelRef", {{"localFile", {{"path", model.string()}}}}},
                                       {"extraSettings", {{"tokenWindow", 8192}}}},
                                      std::chrono::seconds(120)));
    const double load = ms_between(t0, Clock::now());
    if (loaded != Json{{"status", "done"}}) die("the model did not load: " + loaded.dump());
    (void)program->finish(std::chrono::seconds(30));
    program.reset();
    fs::remove_all(folder);
    const double ready = direct_server_ready_ms(*built, model);
    loads.push_back(load);
    readies.push_back(ready);
    after.push_back(load - kEnginePauses - ready);
    ratios.push_back(load / ready);
  }
  std::printf("model load: set_model_command %.1f ms / the server alone ready %.1f ms = %.2f; past the "
              "engine's stated pauses (%.0f ms) the load answers %.1f ms after the server's readiness "
              "(goal <= 100 ms; medians of %d rounds)\n",
              median(loads), median(readies), median(ratios), kEnginePauses, median(after), s.rounds);
  std::printf("model load: after, %s\n", load_average_text().c_str());
}

int run(const Setup& s) {
  const fs::path root = fs::temp_directory_path() / ("qel-stream-bench-" + std::to_string(getpid()));
  fs::remove_all(root);
  if (s.load) {
    run_load(s, root / "load");
    fs::remove_all(root);
    return 0;
  }
  if (s.road != "real" && !s.difference) stand_in_road(s, root / "stand-in");
  if (s.road != "stand-in") real_road(s, root / "real");
  fs::remove_all(root);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Setup s;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (opt == "--help" || opt == "-h") {
      std::printf(
          "stream_bench: CPU of one streamed chat reply in qel-tarvel-headless against curl -N of the same reply\n"
          "cases:\n"
          "  CPU per streamed reply, stand-in server    N deltas from the stand-in llama-server, one every\n"
          "                                             --delay-ms (goal <= 2)\n"
          "  CPU per streamed reply, real llama-server  N tokens (max_tokens, ignore_eos) from the llama-server\n"
          "                                             that scripts/install-deps.sh builds, on a tiny generated\n"
          "                                             model (goal <= 2); skipped when it is not installed\n"
          "  CPU per token, real llama-server           with --difference: (CPU(N) - CPU(64)) / (N - 64) from\n"
          "                                             replies of N and 64 tokens (goal <= 1.5)\n"
          "options:\n"
          "  --rounds N     interleaved rounds (default 5)\n"
          "  --tokens N     deltas or tokens per reply (default 1024)\n"
          "  --delay-ms N   the stand-in's pause before each delta (default 2)\n"
          "  --road R       stand-in, real or both (default both)\n"
          "  --difference   the real road's per-token difference of long and short replies (the\n"
          "                 stand-in road is not run)\n"
          "  --load         instead: loading the tiny model through the program (set_model_command) against\n"
          "                 the same llama-server started alone and asked for /health every 2 ms; how long\n"
          "                 after the server's readiness the load answers (goal <= 100 ms)\n"
          "every case prints the load average before and after it\n");
      return 0;
    }
    if (opt == "--difference") {
      s.difference = true;
      continue;
    }
    if (opt == "--load") {
      s.load = true;
      continue;
    }
    if (i + 1 >= argc) die("option " + opt + " needs a value (see --help)");
    const std::string text = argv[++i];
    if (opt == "--road") {
      if (text != "stand-in" && text != "real" && text != "both") die("--road is stand-in, real or both");
      s.road = text;
      continue;
    }
    const int n = std::atoi(text.c_str());
    if (opt == "--rounds") s.rounds = std::max(1, n);
    else if (opt == "--tokens") s.tokens = std::max(1, n);
    else if (opt == "--delay-ms") s.delay_ms = std::max(0, n);
    else die("unknown option " + opt + " (see --help)");
  }
  if (s.difference && s.road == "stand-in") die("--difference is for the real road");
  return run(s);
}
