// Load on the dashboard server against its limit. The server runs on a temporary folder in this
// process; a load client runs as a second process (this program with --load): calls in flight over
// 4 connections for a bounded time, answering calls per second and the 99th percentile latency.
//
// Cases (each printed as the median of interleaved rounds):
//   calls        Echo, GetUserInfo, ListWorkspaceFiles over a workspace of 1,000 entries and
//                GetAvailableResources over a workspace of 50 models, 50 agents and 50 tools, 64 and
//                512 in flight, against a bare grpc++ server (testing/bare_grpc_server.h) echoing
//                Echo and answering the other paths with the same reply from memory, with the ratio.
//   echo         Echo calls per second and p99 at 1, 8 and 64 callers against the server, the
//                program as a user runs it (qel-tarvel-headless in a process of its own, its local
//                dashboard behind its front) and the bare grpc++ server (in a process of its own),
//                from one load client whose connections to all three stay open, in turns of 0.2 s
//                among them (in their order, then back) through each round, with the ratios to
//                the bare server's of the same round and the load client's CPU per call; one
//                63 MiB Echo's time and the server process's CPU time for it; the p99 of 8
//                callers' small Echos while another connection sends 63 MiB Echos, or pushes
//                small Echos with 64 in flight, and without: the raise against the bare server's.
//   listing-memory  the server process's resident memory at rest, at its peak while 64 callers
//                list workspaces of 1,000 entries each (20 workspaces, a store of 20,000 entries)
//                and 10 s after the load ends: the memory each listing in flight takes against the
//                size of its reply, and how much of the load's memory is given back, against the
//                rest before any listing (cold), the rest once each workspace was listed (warm),
//                and the cold rest with what listings legitimately keep (the trees' heap and the
//                store's mapped file pages).
//   sign-in      the server process's peak resident memory while 8, 32 and 128 wrong-password
//                sign-ins are in flight at once (each Argon2 hash holds 19 MiB); then one password
//                check's time alone and one sign-in's, one after the other.
//   attacks      raw HTTP/2 attacks from other processes (qel_raw_h2_attacker: 8 x 20,000 HEADERS +
//                RST_STREAM, 100,000 Echo streams held open, 300 connections each announcing a 4 MiB
//                DATA frame and sending all but its last byte, 3,000 connections that say nothing,
//                3,000 that cut the preface short, 6, 16 and 32 connections of header blocks naming a 4,000-byte
//                table entry 65,000 times each, 32 flooding frames of an unknown type for 10 s, 8
//                sending PINGs whose answers they never read) on the server and on the bare grpc++ server in a
//                process of its own: resident memory above the rest at the peak and 2 s after, the
//                slowest of another client's Echos meanwhile, failed Echos, the most descriptors
//                held, and what the attackers saw the server do.
//   growth       every write method of the service (a walk over the method table: a write
//                method without a case fails the run) in a workspace whose entries of each kind
//                (tools, agents, extensions, models, servers, members, groups, roles, workspaces,
//                feedback, files, grants, artifacts, endpoints) grow by their own writes through
//                gRPC to 100, 1,000, 10,000 and 100,000: each kind alone in a process of its own,
//                and every kind in turns in one more (each kind the owner's listing shows in a
//                workspace of its own); the growing writes timed just before each mark, the
//                kind's other writes at it, and the ratio of the largest mark to 100
//                (bench/write_growth.h).
//
//   qel_dashboard_accounts_load_bench [--case calls|echo|sign-in|growth|listing-memory|attacks]
//                                     [--seconds S] [--rounds N] [--callers N] [--largest N]
//   qel_dashboard_accounts_load_bench [seconds]        (the calls case; 10 seconds by default)
//   qel_dashboard_accounts_load_bench --help
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <nlohmann/json.hpp>

#include "qel-objects/src/compact.h"
#include "qel_dashboard/client.h"
#include "qel_dashboard/proto/qel_dashboard.pb.h"
#include "qel_dashboard_server/artifacts/local_storage.h"
#include "qel_dashboard_server/bench/write_growth.h"
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/objects/artifact.h"
#include "qel_dashboard_server/objects/sandbox_grant.h"
#include "qel_dashboard_server/objects/user.h"
#include "qel_dashboard_server/objects/workspace.h"
#include "qel_dashboard_server/objects/workspace_file.h"
#include "qel_dashboard_server/objects/server_config.h"
#include "platform/runtime/process.h"
#include "qel_dashboard_server/routes/passwords.h"
#include "qel_dashboard_server/server.h"
#include "testing/bare_grpc_server.h"

namespace {
namespace fs = std::filesystem;
namespace pb = qel_dashboard;

constexpr int kInFlight = 64;
constexpr int kManyInFlight = 512;
constexpr int kChannels = 4;
#ifdef QEL_HEADLESS_PATH
constexpr bool kWithProgram = true;
#else
constexpr bool kWithProgram = false;
#endif
constexpr size_t kMaxCalls = 20'000'000;  // a bound besides the time
// The length of one server's turn when several are measured in turns (the echo case).
constexpr double kTurn = 0.2;

grpc::ByteBuffer buffer_of(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// The load client: prints {"calls", "errors", "seconds", "p99_us"}.
std::string hex_of(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}
std::string bytes_of(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// What a run of callers made: its calls' latencies (us), the calls that failed, its length.
struct Run {
  std::vector<uint32_t> latencies;
  size_t errors = 0;
  double seconds = 0;
};

// `in_flight` callers over `stubs` (caller w on stubs[w % stubs.size()], sending
// requests[w % requests.size()]) for `seconds`.
Run run_callers(const std::vector<grpc::GenericStub*>& stubs, const std::string& path, const std::string& token,
                double seconds, const std::vector<std::string>& requests, int in_flight) {
  // Each caller is a chain of calls, the next started from the completion of the one before on
  // gRPC's own threads: no thread per caller, so the client is not what limits the rate.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::atomic<size_t> calls{0}, errors{0};
  std::mutex mu;
  std::condition_variable all_done;
  int callers_left = in_flight;
  std::vector<uint32_t> latencies;
  struct Caller {
    grpc::GenericStub* stub = nullptr;
    const std::string* request = nullptr;
    std::unique_ptr<grpc::ClientContext> ctx;
    grpc::ByteBuffer req, reply;
    std::chrono::steady_clock::time_point t0;
    std::vector<uint32_t> mine;
  };
  std::vector<Caller> callers(static_cast<size_t>(in_flight));
  std::function<void(Caller&)> next = [&](Caller& c) {
    if (std::chrono::steady_clock::now() >= deadline || calls.fetch_add(1) >= kMaxCalls) {
      std::lock_guard lock(mu);
      latencies.insert(latencies.end(), c.mine.begin(), c.mine.end());
      if (--callers_left == 0) all_done.notify_one();
      return;
    }
    c.ctx = std::make_unique<grpc::ClientContext>();
    if (!token.empty()) c.ctx->AddMetadata("authorization", token);
    c.req = buffer_of(*c.request);
    c.t0 = std::chrono::steady_clock::now();
    c.stub->UnaryCall(c.ctx.get(), path, grpc::StubOptions(), &c.req, &c.reply, [&c, &next, &errors](grpc::Status s) {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - c.t0);
      if (!s.ok()) ++errors;
      c.mine.push_back(static_cast<uint32_t>(us.count()));
      next(c);
    });
  };
  const auto start = std::chrono::steady_clock::now();
  for (int w = 0; w < in_flight; ++w) {
    callers[w].stub = stubs[w % stubs.size()];
    callers[w].request = &requests[w % requests.size()];
    next(callers[w]);
  }
  {
    std::unique_lock lock(mu);
    all_done.wait(lock, [&] { return callers_left == 0; });
  }
  Run run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.latencies = std::move(latencies);
  run.errors = errors.load();
  return run;
}

double own_cpu_seconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

uint32_t p99_of(std::vector<uint32_t>& latencies) {
  std::sort(latencies.begin(), latencies.end());
  return latencies.empty() ? 0 : latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
}

// `connections` channels of their own to `address`.
std::vector<std::unique_ptr<grpc::GenericStub>> stubs_to(const std::string& address, int connections) {
  std::vector<std::unique_ptr<grpc::GenericStub>> stubs;
  for (int i = 0; i < connections; ++i) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
    args.SetInt("qel.bench.channel", i);
    stubs.push_back(std::make_unique<grpc::GenericStub>(
        grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args)));
  }
  return stubs;
}

std::vector<grpc::GenericStub*> raw(const std::vector<std::unique_ptr<grpc::GenericStub>>& stubs) {
  std::vector<grpc::GenericStub*> out;
  for (const auto& s : stubs) out.push_back(s.get());
  return out;
}

// The load client: prints {"calls", "errors", "seconds", "p99_us"}.
int run_load(const std::string& address, const std::string& path, const std::string& token, double seconds,
             const std::vector<std::string>& requests, int in_flight, int connections) {
  const auto stubs = stubs_to(address, connections);
  Run run = run_callers(raw(stubs), path, token, seconds, requests, in_flight);
  const uint32_t p99 = p99_of(run.latencies);
  std::printf("%s\n", nlohmann::json{{"calls", run.latencies.size()}, {"errors", run.errors}, {"seconds", run.seconds},
                                     {"p99_us", p99}}
                          .dump()
                          .c_str());
  return 0;
}

// The load client that takes turns among several servers, its connections to each of them open
// throughout: once every connection has made a call it prints "ready"; then for each line
// "run K S" on its standard input it runs the callers against server K for S seconds and prints
// {"calls", "errors", "seconds", "cpu_seconds"} (its own CPU time in the turn), and for "p99 K" prints {"p99_us"} of the calls of K since the
// last such line. It ends with its input.
int run_load_turns(const std::vector<std::string>& addresses, const std::string& path, const std::string& token,
                   const std::string& request, int in_flight, int connections) {
  std::vector<std::vector<std::unique_ptr<grpc::GenericStub>>> stubs;
  for (const auto& a : addresses) stubs.push_back(stubs_to(a, connections));
  // Every connection open and used once before any turn is timed.
  for (auto& of_server : stubs) {
    for (auto& stub : of_server) {
      Run warm = run_callers({stub.get()}, path, token, 0.05, {request}, 1);
      if (warm.errors > 0 || warm.latencies.empty()) {
        std::printf("{\"error\": \"a connection did not answer\"}\n");
        return 1;
      }
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::vector<std::vector<uint32_t>> latencies(addresses.size());
  std::string line;
  for (int c; (c = std::getchar()) != EOF;) {
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    std::istringstream words(line);
    line.clear();
    std::string what;
    size_t k = 0;
    words >> what >> k;
    if (k >= addresses.size()) return 2;
    if (what == "run") {
      double seconds = 0;
      words >> seconds;
      const double cpu0 = own_cpu_seconds();
      Run run = run_callers(raw(stubs[k]), path, token, seconds, {request}, in_flight);
      const double cpu = own_cpu_seconds() - cpu0;
      latencies[k].insert(latencies[k].end(), run.latencies.begin(), run.latencies.end());
      std::printf("%s\n", nlohmann::json{{"calls", run.latencies.size()}, {"errors", run.errors}, {"seconds", run.seconds},
                                         {"cpu_seconds", cpu}}
                              .dump()
                              .c_str());
    } else if (what == "p99") {
      std::printf("%s\n", nlohmann::json{{"p99_us", p99_of(latencies[k])}}.dump().c_str());
      latencies[k].clear();
    } else {
      return 2;
    }
    std::fflush(stdout);
  }
  return 0;
}

// A child process with its standard output (and, when asked, its standard input) on pipes.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int in = -1;
};

// `env`: NAME=value entries that replace or add to this process's environment.
Child spawn(const std::string& program, const std::vector<std::string>& args, bool with_input = false,
            const std::vector<std::string>& env = {}) {
  int out[2], in[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  if (with_input && ::pipe2(in, O_CLOEXEC) != 0) return {};
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Built before the fork: the child only calls what is safe after one.
  std::vector<std::string> env_text = env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('=') + 1);
    if (std::none_of(env.begin(), env.end(), [&](const std::string& x) { return x.rfind(name, 0) == 0; })) {
      env_text.emplace_back(entry);
    }
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    if (with_input) ::dup2(in[0], STDIN_FILENO);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (with_input) ::close(in[0]);
  return {pid, out[0], with_input ? in[1] : -1};
}

// What a child wrote, once it ended, and the CPU time it took.
struct Finished {
  std::string out;
  double cpu_seconds = 0;
};

Finished finish(Child& c) {
  Finished f;
  if (c.in >= 0) ::close(c.in);
  char buf[4096];
  for (ssize_t n; (n = ::read(c.out, buf, sizeof buf)) > 0;) f.out.append(buf, static_cast<size_t>(n));
  ::close(c.out);
  int status = 0;
  struct rusage usage {};
  ::wait4(c.pid, &status, 0, &usage);
  f.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return f;
}

// One line of a child's output, read as it comes (the bare server's port).
std::string first_line(const Child& c) {
  std::string line;
  char ch;
  while (::read(c.out, &ch, 1) == 1 && ch != '\n') line += ch;
  return line;
}

struct Outcome {
  double rate = 0;
  double p99_ms = 0;
  size_t errors = 0;
  double client_cpu_seconds = 0;  // the load client's CPU time
  double calls = 0;
};

Outcome drive(const std::string& self, int port, const std::string& path, const std::string& token, double seconds,
              const std::vector<std::string>& requests, int in_flight = kInFlight, int connections = kChannels) {
  std::string hex;  // the requests' hex texts joined by commas
  for (size_t i = 0; i < requests.size(); ++i) hex += (i ? "," : "") + hex_of(requests[i]);
  Child child = spawn(self, {"--load", "127.0.0.1:" + std::to_string(port), path, token, std::to_string(seconds), hex,
                             std::to_string(in_flight), std::to_string(connections)});
  if (child.pid < 0) return {};
  const Finished done = finish(child);
  auto j = nlohmann::json::parse(done.out, nullptr, false);
  if (!j.is_object()) {
    std::fprintf(stderr, "load client answered: %s\n", done.out.c_str());
    return {};
  }
  return {j["calls"].get<double>() / j["seconds"].get<double>(), j["p99_us"].get<double>() / 1000.0,
          j["errors"].get<size_t>(), done.cpu_seconds, j["calls"].get<double>()};
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The first three fields of /proc/loadavg.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// A number from the command line, or none when the text is not one.
std::optional<double> number(const char* text) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Two fields of /proc/self/status (sizes in kB there), in MiB.
std::pair<double, double> status_mib(std::string_view first, std::string_view second, const std::string& pid = "self") {
  std::ifstream in("/proc/" + pid + "/status");
  double a = 0, b = 0;
  auto field = [](const std::string& line, std::string_view name, double& out) {
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ':')
      out = std::strtod(line.c_str() + name.size() + 1, nullptr) / 1024;
  };
  for (std::string line; std::getline(in, line);) {
    field(line, first, a);
    field(line, second, b);
  }
  return {a, b};
}
// The server's resident memory now and at its peak since the last reset, in MiB.
std::pair<double, double> resident_mib() { return status_mib("VmRSS", "VmHWM"); }
// The resident memory of anonymous pages (what the process allocated) and of file pages (its code
// and the files it maps), in MiB.
std::pair<double, double> resident_anon_file_mib() { return status_mib("RssAnon", "RssFile"); }
// The resident pages of the files mapped from below `folder` (the store's memory map), in MiB.
double mapped_below_mib(const fs::path& folder) {
  std::ifstream in("/proc/self/smaps");
  const std::string prefix = folder.string() + "/";
  double kib = 0;
  bool below = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Rss:", 0) == 0) {
      if (below) kib += std::strtod(line.c_str() + 4, nullptr);
      continue;
    }
    // A mapping's first line: "start-end perms offset dev inode [path]"; its fields have no ':' at the end.
    const size_t space = line.find(' ');
    if (space == std::string::npos || line[space - 1] == ':') continue;
    const size_t path = line.find('/');
    below = path != std::string::npos && line.compare(path, prefix.size(), prefix) == 0;
  }
  return kib / 1024;
}
// What the allocator has handed out and not been given back, in MiB.
double heap_in_use_mib() {
  const struct mallinfo2 m = ::mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / (1024 * 1024);
}
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Started {
  std::unique_ptr<qel::dashboard_server::DashboardGrpcServer> server;
  fs::path root;
  std::string token;
};

// The server on a fresh folder, with the account "bench" signed in.
std::optional<Started> start_server(const std::string& tag) {
  const fs::path root = fs::temp_directory_path() / ("qel-dash-bench-" + tag + "-" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto server = qel::dashboard_server::start_local_dashboard(
      {.database_dir = root / "db", .signing_key = std::vector<uint8_t>(32, 3)});
  if (!server.ok()) {
    std::fprintf(stderr, "the server did not start: %s\n", server.error().message.c_str());
    return std::nullopt;
  }
  auto client = *pb::DashboardClient::connect("http://" + (*server)->socket_address());
  pb::RegisterUserObj reg;
  reg.set_username("bench");
  reg.set_password("bench");
  reg.set_email("bench@example.org");
  pb::LoginObj login;
  login.set_username("bench");
  login.set_password("bench");
  auto registered = client.register_user(reg);
  auto signed_in = client.login(login);
  if (!registered.ok() || !signed_in.ok()) {
    std::fprintf(stderr, "registration or sign-in failed\n");
    return std::nullopt;
  }
  return Started{std::move(server).value(), root, signed_in->message.token()};
}

int run_sign_in(const std::string& self, double seconds, int rounds) {
  // The first password hash of the process (the start's sign-in is the first of its process),
  // before the server and its load.
  namespace routes = qel::dashboard_server::routes;
  const auto first_t0 = std::chrono::steady_clock::now();
  auto stored = routes::hash_password("bench");
  const double first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first_t0).count();
  if (!stored.ok()) return 1;
  auto started = start_server("sign-in");
  if (!started) return 1;
  pb::LoginObj wrong;
  wrong.set_username("bench");
  wrong.set_password("not the password");
  const std::string request = wrong.SerializeAsString(), path = "/qel_dashboard.Dashboard/Login";
  const int levels[] = {8, 32, 128};
  std::map<int, std::vector<double>> peaks, rates;
  const double before = resident_mib().first;
  for (int round = 0; round < rounds; ++round) {
    for (int n : levels) {
      reset_peak_resident();
      const Outcome o = drive(self, started->server->port(), path, "", seconds, {request}, n);
      peaks[n].push_back(resident_mib().second);
      rates[n].push_back(o.rate);
    }
  }
  std::printf("sign-in: resident memory of the server while wrong-password sign-ins are in flight "
              "(at rest before: %.0f MiB; %zu hash slots; medians of %d interleaved rounds of %.0f s)\n",
              before, static_cast<size_t>(std::max(1u, std::thread::hardware_concurrency())), rounds, seconds);
  std::printf("%-10s %14s %12s\n", "in flight", "peak RSS MiB", "sign-ins/s");
  for (int n : levels) std::printf("%-10d %14.0f %12.1f\n", n, median(peaks[n]), median(rates[n]));
  // What one sign-in costs alone: the hash check by itself (the stored hash's own parameters), and
  // a whole Login call one after the other.
  {
    std::vector<double> check_ms;
    for (int i = 0; i < 21; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      auto matched = routes::verify_password("bench", *stored);
      check_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (!matched.ok() || !*matched) return 1;
    }
    pb::LoginObj right;
    right.set_username("bench");
    right.set_password("bench");
    const Outcome alone = drive(self, started->server->port(), path, "", seconds, {right.SerializeAsString()}, 1);
    std::printf("one password hash (Argon2id, %u KiB, %u passes, %u lane): the process's first %.1f ms, later checks "
                "%.1f ms (median of 21); a sign-in alone, one after the other: %.1f ms\n",
                routes::kArgon2MemoryKib, routes::kArgon2Iterations, routes::kArgon2Lanes, first_ms, median(check_ms),
                alone.rate > 0 ? 1000.0 / alone.rate : 0.0);
  }
  started->server->shutdown();
  fs::remove_all(started->root);
  return 0;
}

// 20 workspaces of 1,000 entries written straight into the store, then 64 callers listing them
// (caller i the workspace i % 20) in rounds, each followed by `idle` seconds without calls.
int run_listing_memory(const std::string& self, double seconds, int rounds, double idle) {
  namespace ds = qel::dashboard_server;
  constexpr int kWorkspaces = 20, kEntries = 1000;
  auto started = start_server("listing-memory");
  if (!started) return 1;
  auto db = *ds::database::get_database();
  auto client = *pb::DashboardClient::connect("http://" + started->server->socket_address());
  const pb::Metadata auth{{"authorization", started->token}};
  auto owner = db.query("SELECT id FROM user WHERE username = 'bench'");
  auto owner_row = ds::records::take_one<ds::records::IdRow>(*owner, 0);
  if (!owner_row.ok() || !*owner_row || !(*owner_row)->id) {
    std::fprintf(stderr, "the bench account was not read back\n");
    return 1;
  }
  std::vector<std::string> requests;
  size_t reply_bytes = 0;
  for (int w = 0; w < kWorkspaces; ++w) {
    pb::AddWorkspaceObj add;
    add.set_name(fmt::format("Listing {:02}", w));
    auto added = client.add_workspace(pb::Request<pb::AddWorkspaceObj>{add, auth});
    if (!added.ok()) {
      std::fprintf(stderr, "the workspace was not made: %s\n", added.error().message.c_str());
      return 1;
    }
    const std::string ws = added->message.created_id();
    qel::docdb::Array files;
    for (int i = 0; i < kEntries; ++i) {
      ds::records::WorkspaceFile f;
      f.workspace_id = qel::docdb::RecordId{"workspace", ws};
      // Ten folders of 99 files each below them, as a workspace holds them.
      const int folder = i / 100;
      f.path = i % 100 == 0 ? fmt::format("/folder-{:02}", folder) : fmt::format("/folder-{:02}/file-{:04}.txt", folder, i);
      f.name = i % 100 == 0 ? fmt::format("folder-{:02}", folder) : fmt::format("file-{:04}.txt", i);
      f.kind = i % 100 == 0 ? "folder" : "file";
      f.owner_user_id = *(*owner_row)->id;
      files.push_back(ds::records::encode(f));
    }
    if (!db.query("INSERT INTO workspace_file $rows", {{"rows", qel::docdb::Value(std::move(files))}}).ok()) {
      std::fprintf(stderr, "the store was not filled\n");
      return 1;
    }
    pb::ListWorkspaceFilesObj listing;
    listing.set_workspace_id(ws);
    listing.set_recursive(true);
    requests.push_back(listing.SerializeAsString());
  }
  // At rest before any listing (the cold rest): what the listings keep counts as theirs.
  std::this_thread::sleep_for(std::chrono::duration<double>(idle));
  const double rest = resident_mib().first, rest_heap = heap_in_use_mib();
  const auto [rest_anon, rest_file] = resident_anon_file_mib();
  for (const auto& request : requests) {
    pb::ListWorkspaceFilesObj listing;
    listing.ParseFromString(request);
    auto listed = client.list_workspace_files(pb::Request<pb::ListWorkspaceFilesObj>{listing, auth});
    if (!listed.ok() || listed->message.files_size() != kEntries) {
      std::fprintf(stderr, "the listing of %s did not answer its %d entries\n", listing.workspace_id().c_str(), kEntries);
      return 1;
    }
    reply_bytes = std::max(reply_bytes, listed->message.ByteSizeLong());
  }
  // At rest again with each workspace listed once (the warm rest): the trees the listings keep are
  // held now, and the store's memory map holds the pages their reads touched.
  std::this_thread::sleep_for(std::chrono::duration<double>(idle));
  const double warm = resident_mib().first, trees = heap_in_use_mib() - rest_heap;
  const double warm_store = mapped_below_mib(started->root);
  const std::string path = "/qel_dashboard.Dashboard/ListWorkspaceFiles";
  std::vector<double> peaks, after, after_anon, after_store, rates;
  size_t failed = 0;
  for (int round = 0; round < rounds; ++round) {
    reset_peak_resident();
    const Outcome o = drive(self, started->server->port(), path, started->token, seconds, requests, kInFlight);
    peaks.push_back(resident_mib().second);
    rates.push_back(o.rate);
    failed += o.errors;
    std::this_thread::sleep_for(std::chrono::duration<double>(idle));
    after.push_back(resident_mib().first);
    after_anon.push_back(resident_anon_file_mib().first);
    after_store.push_back(mapped_below_mib(started->root));
  }
  const double peak = median(peaks), back = median(after), back_store = median(after_store);
  const double per_call_kib = (peak - warm) * 1024 / kInFlight, reply_kib = static_cast<double>(reply_bytes) / 1024;
  // What the process legitimately holds at rest after listings, beyond the cold rest: the kept
  // trees (heap in use) and the store's file pages in its memory map (page cache the system takes
  // back when it needs it, not memory the listings allocated).
  const double kept = rest + trees + back_store;
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("listing-memory: %d callers listing %d workspaces of %d entries (replies of %.0f KiB); medians of %d "
              "rounds of %.0f s, each followed by %.0f s idle; load %s\n",
              kInFlight, kWorkspaces, kEntries, reply_kib, rounds, seconds, idle, load_average().c_str());
  std::printf("%-40s %8.1f  (anonymous %.1f, files %.1f: code and libraries)\n",
              "cold rest: resident before any listing", rest, rest_anon, rest_file);
  std::printf("%-40s %8.1f  (heap in use after the first listing of each)\n", "  the 20 trees kept, MiB", trees);
  std::printf("%-40s %8.1f  (%.1f 10 s after the load)\n", "  the store's pages mapped, MiB", warm_store, back_store);
  std::printf("%-40s %8.1f\n", "warm rest: resident, trees kept, MiB", warm);
  std::printf("%-40s %8.1f\n", "peak under load, MiB", peak);
  std::printf("%-40s %8.0f  (%.2fx the reply; the peak above the warm rest)\n", "per listing in flight, KiB",
              per_call_kib, ratio(per_call_kib, reply_kib));
  std::printf("%-40s %8.1f  (anonymous %.1f)\n", fmt::format("resident {:.0f} s after the load, MiB", idle).c_str(),
              back, median(after_anon));
  std::printf("%-40s %8.2f  (cold rest), %.2f (warm rest), %.2f (cold rest + trees + store pages, %.1f MiB)\n",
              "  after / rest", ratio(back, rest), ratio(back, warm), ratio(back, kept), kept);
  std::printf("%-40s %8.0f%s\n", "listings/s", median(rates),
              failed ? fmt::format("  ({} failed calls)", failed).c_str() : "");
  started->server->shutdown();
  fs::remove_all(started->root);
  return 0;
}

int run_calls(const std::string& self, double seconds, int rounds, const std::vector<int>& callers) {
  auto started = start_server("calls");
  if (!started) return 1;
  auto& server = started->server;
  const fs::path& root = started->root;
  const std::string& token = started->token;
  auto client = *pb::DashboardClient::connect("http://" + server->socket_address());
  auto info = client.get_user_info(pb::Request<pb::GetUserInfoObj>{{}, {{"authorization", token}}});

  // A workspace of 1,000 entries for the listing.
  pb::AddWorkspaceObj add;
  add.set_name("Bench");
  auto added = client.add_workspace(pb::Request<pb::AddWorkspaceObj>{add, {{"authorization", token}}});
  if (!added.ok()) {
    std::fprintf(stderr, "the workspace was not made: %s\n", added.error().message.c_str());
    return 1;
  }
  for (int i = 0; i < 1000; ++i) {
    pb::CreateWorkspaceFolderObj folder;
    folder.set_workspace_id(added->message.created_id());
    folder.set_name(fmt::format("entry-{:04}", i));
    if (!client.create_workspace_folder(pb::Request<pb::CreateWorkspaceFolderObj>{folder, {{"authorization", token}}}).ok()) {
      std::fprintf(stderr, "entry %d was not made\n", i);
      return 1;
    }
  }
  pb::ListWorkspaceFilesObj listing;
  listing.set_workspace_id(added->message.created_id());
  listing.set_recursive(true);
  auto listed = client.list_workspace_files(pb::Request<pb::ListWorkspaceFilesObj>{listing, {{"authorization", token}}});
  if (!listed.ok() || listed->message.files_size() != 1000) {
    std::fprintf(stderr, "the listing did not answer the 1,000 entries\n");
    return 1;
  }
  // 50 models, agents and tools in the workspace for the resources answer.
  const std::string model_entry = *qel_objects::model::serialize_compact(qel_objects::model::NormalHttp{
      .url = *qel::url::Url::parse("https://models.example.test/m.gguf"), .output_file = "m.gguf", .auto_download = true});
  for (int i = 0; i < 50; ++i) {
    const std::string ws = added->message.created_id();
    pb::AddToolObj tool;
    tool.set_workspace_id(ws);
    tool.mutable_tool()->set_name(fmt::format("tool-{:02}", i));
    auto tool_added = client.add_tool(pb::Request<pb::AddToolObj>{tool, {{"authorization", token}}});
    pb::AddAgentObj agent;
    agent.set_workspace_id(ws);
    agent.mutable_agent()->set_name(fmt::format("agent-{:02}", i));
    if (tool_added.ok()) agent.mutable_agent()->add_tools(tool_added->message.created_id());
    auto agent_added = client.add_agent(pb::Request<pb::AddAgentObj>{agent, {{"authorization", token}}});
    pb::AddModelObj model;
    model.set_workspace_id(ws);
    pb::ModelObject* m = model.mutable_model();
    m->set_name(fmt::format("model-{:02}", i));
    m->add_modeltype("chatLlm");
    m->set_entry(model_entry);
    m->set_extrasettingsjson("{}");
    m->set_location("Local");
    m->set_safetylevel("High");
    auto model_added = client.add_model(pb::Request<pb::AddModelObj>{model, {{"authorization", token}}});
    if (!tool_added.ok() || !agent_added.ok() || !model_added.ok()) {
      std::fprintf(stderr, "resource %d was not made\n", i);
      return 1;
    }
  }
  auto resources = client.get_available_resources(
      pb::Request<pb::GetAvailableResourcesObj>{pb::GetAvailableResourcesObj(), {{"authorization", token}}});
  if (!resources.ok() || resources->message.modelidmapping_size() < 50 || resources->message.agentidmapping_size() < 50) {
    std::fprintf(stderr, "the resources answer does not hold the 50 models and agents\n");
    return 1;
  }
  pb::EchoObj echo;
  echo.set_msg("ping");

  // The limit: the bare server, Echo echoed and the other paths answered with fixed replies.
  auto limit_server = qel::testing::BareGrpcServer::start(
      {{"/qel_dashboard.Dashboard/ListWorkspaceFiles", listed->message.SerializeAsString()},
       {"/qel_dashboard.Dashboard/GetUserInfo", info->message.SerializeAsString()},
       {"/qel_dashboard.Dashboard/GetAvailableResources", resources->message.SerializeAsString()}});
  if (!limit_server) {
    std::fprintf(stderr, "the bare server did not start\n");
    return 1;
  }
  const int limit_port = limit_server->port();

  std::printf("%-22s %8s %14s %10s %14s %10s %8s  (medians of %d interleaved rounds of %.0f s; load %s)\n",
              "method", "callers", "server call/s", "p99 ms", "limit call/s", "p99 ms", "ratio", rounds, seconds,
              load_average().c_str());
  const std::pair<const char*, std::string> methods[] = {
      {"Echo", echo.SerializeAsString()}, {"GetUserInfo", ""}, {"ListWorkspaceFiles", listing.SerializeAsString()},
      {"GetAvailableResources", ""}};
  for (const auto& [method, request] : methods) for (const int in_flight : callers) {
    const std::string path = std::string("/qel_dashboard.Dashboard/") + method;
    const std::string auth = std::string(method) == "Echo" ? "" : token;
    std::vector<double> real_rate, real_p99, fixed_rate, fixed_p99, ratio;
    size_t failed = 0;
    for (int round = 0; round < rounds; ++round) {
      const Outcome real = drive(self, server->port(), path, auth, seconds, {request}, in_flight);
      const Outcome fixed = drive(self, limit_port, path, auth, seconds, {request}, in_flight);
      real_rate.push_back(real.rate);
      real_p99.push_back(real.p99_ms);
      fixed_rate.push_back(fixed.rate);
      fixed_p99.push_back(fixed.p99_ms);
      ratio.push_back(fixed.rate > 0 ? real.rate / fixed.rate : 0.0);
      failed += real.errors + fixed.errors;
    }
    std::printf("%-22s %8d %14.0f %10.2f %14.0f %10.2f %8.3f%s\n", method, in_flight, median(real_rate), median(real_p99),
                median(fixed_rate), median(fixed_p99), median(ratio),
                failed ? fmt::format("  ({} failed calls)", failed).c_str() : "");
  }
  limit_server->shutdown();
  server->shutdown();
  fs::remove_all(root);
  return 0;
}

void usage(FILE* to) {
  std::fprintf(to,
               "usage: qel_dashboard_accounts_load_bench [--case calls|echo|sign-in|growth|listing-memory|attacks]\n"
               "                                         [--seconds S]\n"
               "                                         [--rounds N] [--callers N] [--largest N]\n"
               "       qel_dashboard_accounts_load_bench [seconds]\n"
               "       qel_dashboard_accounts_load_bench --help\n"
               "\n"
               "cases (all of them when none is named):\n"
               "  calls    Echo, GetUserInfo, ListWorkspaceFiles (1,000 entries) and GetAvailableResources,\n"
               "           64 and 512 in flight, against a grpc++ server answering the same replies from memory\n"
               "  sign-in  peak resident memory of the server with 8, 32 and 128 wrong-password sign-ins in flight\n"
               "  growth   every write method while each kind of entry of a workspace grows by its own writes\n"
               "           to 100, 1,000 and 10,000 (up to --largest), alone and all kinds mixed (each kind the\n"
               "           owner's listing shows in a workspace of its own)\n"
               "  listing-memory  resident memory at rest, under 64 listings of 1,000 entries in flight and\n"
               "           10 s after the load\n"
               "  echo     Echo at 1, 8 and 64 callers, one 63 MiB Echo, and 8 callers beside 63 MiB Echos or beside\n"
               "           one connection pushing small Echos: the server, the program (qel-tarvel-headless, its\n"
               "           local dashboard) and a bare grpc++ server, each in turn, against the bare server\n"
               "  attacks  raw HTTP/2 attacks from other processes on the server and on a bare grpc++ server (not\n"
               "           run when no case is named)\n"
               "options:\n"
               "  --seconds S  length of each timed run, 1 to 60 (calls: 10, echo and sign-in: 5)\n"
               "  --rounds N   interleaved rounds whose medians are printed, 1 to 20 (3)\n"
               "  --callers N  calls: only this many in flight, 1 to 1024 (64 and 512)\n"
               "  --largest N  growth: the last mark, 100, 1000, 10000 or 100000 (10000; 100000 only for the\n"
               "               kinds whose entries can be seeded straight into the store)\n");
}

}  // namespace

namespace {

// The CPU time a process took so far, in seconds ("self": this one).
double cpu_seconds_of(const std::string& pid) {
  if (pid == "self") {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  std::ifstream in("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(text.substr(name_end + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is the 1st field, utime the 12th and stime the 13th.
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

size_t fd_count_of(const std::string& pid) {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + pid + "/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// A server being measured: the dashboard server in this process, or the bare grpc++ server in a
// child of its own (so that its memory and CPU time are its alone).
struct Measured {
  std::string name;
  int port = 0;
  std::string pid = "self";
};

struct BareChild {
  Child child;
  int port = 0;
};

std::optional<BareChild> start_bare_child(const std::string& self) {
  BareChild bare{spawn(self, {"--bare-server"}, true)};
  if (bare.child.pid < 0) return std::nullopt;
  const std::string line = first_line(bare.child);
  bare.port = std::atoi(line.c_str());
  if (bare.port <= 0) {
    std::fprintf(stderr, "the bare server did not start: %s\n", line.c_str());
    finish(bare.child);
    return std::nullopt;
  }
  return bare;
}

// The program as a user runs it: qel-tarvel-headless on a folder of its own, in a process of its
// own, its local dashboard behind its front; the port is the one its start logs. Ready once a call
// held until the local dashboard has seeded is answered. Its output is read on until it ends.
struct ProgramChild {
  Child child;
  int port = 0;
  fs::path root;
  std::unique_ptr<std::thread> drain;
  void stop() {
    if (child.pid < 0) return;
    if (child.in >= 0) ::close(child.in);
    child.in = -1;
    if (drain) drain->join();
    drain.reset();
    ::close(child.out);
    ::waitpid(child.pid, nullptr, 0);
    child.pid = -1;
    fs::remove_all(root);
  }
};

std::optional<ProgramChild> start_program_child([[maybe_unused]] const std::string& tag) {
#ifdef QEL_HEADLESS_PATH
  ProgramChild p;
  p.root = fs::temp_directory_path() / ("qel-dash-bench-program-" + tag + "-" + std::to_string(::getpid()));
  fs::remove_all(p.root);
  fs::create_directories(p.root);
  p.child = spawn(QEL_HEADLESS_PATH, {}, true,
                  {"QEL_APP_DATA_DIR=" + (p.root / "data").string(), "XDG_CONFIG_HOME=" + (p.root / "config").string(),
                   "XDG_DATA_HOME=" + (p.root / "xdg-data").string(), "NO_COLOR=1",
                   "QEL_LOG=error,ponterra_lib::local_dashboard_server=debug"});
  if (p.child.pid < 0) return std::nullopt;
  const std::string marker = "starting local dashboard server at http://127.0.0.1:";
  const std::string held = "{\"id\":1,\"cmd\":\"get_local_dashboard_url\"}\n";
  if (::write(p.child.in, held.data(), held.size()) != static_cast<ssize_t>(held.size())) return std::nullopt;
  bool answered = false;
  for (int lines = 0; lines < 10000 && (p.port == 0 || !answered); ++lines) {
    const std::string line = first_line(p.child);
    if (line.empty() && lines > 0 && ::kill(p.child.pid, 0) != 0) break;
    if (const size_t at = line.find(marker); at != std::string::npos) p.port = std::atoi(line.c_str() + at + marker.size());
    if (line.rfind("{\"id\":1,", 0) == 0) {
      answered = line.find("\"ok\":true") != std::string::npos;
      if (!answered) break;
    }
  }
  if (p.port <= 0 || !answered) {
    std::fprintf(stderr, "the program did not start its local dashboard\n");
    p.stop();
    return std::nullopt;
  }
  const int out = p.child.out;
  p.drain = std::make_unique<std::thread>([out] {
    char buf[4096];
    while (::read(out, buf, sizeof buf) > 0) {
    }
  });
  return p;
#else
  return std::nullopt;
#endif
}

// The dashboard server in this process and the bare grpc++ server in a child, measured side by
// side; with the program, that too (between them: the bare server is always last).
struct SideBySide {
  Started dashboard;
  BareChild bare;
  std::optional<ProgramChild> program;
  std::vector<Measured> servers;
  void stop() {
    finish(bare.child);
    if (program) program->stop();
    dashboard.server->shutdown();
    fs::remove_all(dashboard.root);
  }
};

std::optional<SideBySide> start_side_by_side(const std::string& self, const std::string& tag, bool with_program = false) {
  auto started = start_server(tag);
  if (!started) return std::nullopt;
  auto bare = start_bare_child(self);
  if (!bare) return std::nullopt;
  const int port = started->server->port();
  SideBySide both{std::move(*started), *bare, {}, {}};
  both.servers = {{"dashboard", port, "self"}};
  if (with_program) {
    both.program = start_program_child(tag);
    if (!both.program) {
      both.stop();
      return std::nullopt;
    }
    both.servers.push_back({"program", both.program->port, std::to_string(both.program->child.pid)});
  }
  both.servers.push_back({"bare grpc++", bare->port, std::to_string(bare->child.pid)});
  return both;
}

// The child mode of the bare server: prints its port, serves until standard input closes.
int run_bare_server_child() {
  auto server = qel::testing::BareGrpcServer::start();
  if (!server) return 1;
  std::printf("%d\n", server->port());
  std::fflush(stdout);
  char buf[64];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  server->shutdown();
  return 0;
}

constexpr size_t kBigEcho = 63u << 20;

// The child mode that sends 63 MiB Echos one after the other on one connection, until `count` were
// answered or `seconds` passed. Prints {"calls", "failed", "ms": [...]}.
int run_big_echo_child(const std::string& address, double seconds, int count) {
  auto connected = pb::DashboardClient::connect("http://" + address);
  if (!connected.ok()) return 1;
  const auto client = connected->with_send_limit(128u << 20).with_receive_limit(128u << 20);
  pb::EchoObj big;
  big.set_msg(std::string(kBigEcho, 'x'));
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<double> ms;
  size_t failed = 0;
  while (static_cast<int>(ms.size()) < count && (ms.empty() || std::chrono::steady_clock::now() < until)) {
    const auto t0 = std::chrono::steady_clock::now();
    auto answered = client.echo(big);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!answered.ok() || answered->message.result().size() != kBigEcho) ++failed;
  }
  std::printf("%s\n", nlohmann::json{{"calls", ms.size()}, {"failed", failed}, {"ms", ms}}.dump().c_str());
  return 0;
}

// Another client's small Echos, one every 100 ms with a 10 s deadline each, until stopped: the
// slowest answer and how many failed.
class Prober {
 public:
  explicit Prober(int port)
      : channel_(grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials())),
        thread_([this] { run(); }) {}
  void stop() {
    over_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ~Prober() { stop(); }
  double slowest_ms = 0;
  int failed = 0;

 private:
  void run() {
    pb::EchoObj probe;
    probe.set_msg("probe");
    const std::string request = probe.SerializeAsString();
    grpc::GenericStub stub(channel_);
    while (!over_) {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
      grpc::ByteBuffer req = buffer_of(request), reply;
      std::mutex m;
      std::condition_variable cv;
      std::optional<grpc::Status> status;
      const auto t0 = std::chrono::steady_clock::now();
      stub.UnaryCall(&ctx, "/qel_dashboard.Dashboard/Echo", grpc::StubOptions(), &req, &reply, [&](grpc::Status st) {
        std::lock_guard lock(m);
        status = std::move(st);
        cv.notify_one();
      });
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return status.has_value(); });
      slowest_ms = std::max(slowest_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      failed += !status->ok();
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  std::shared_ptr<grpc::Channel> channel_;
  std::atomic<bool> over_{false};
  std::thread thread_;
};

// What the attackers saw the server do, added up: "goaway 11x8; resets 7x99900; closed 8/8 after 40 ms".
std::string attackers_saw(const std::vector<std::string>& outputs) {
  std::map<std::string, size_t> goaways, resets;
  size_t closed = 0, connections = 0, failed_connects = 0;
  std::vector<double> closed_ms;
  for (const auto& out : outputs) {
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (!j.is_object()) return "an attacker answered: " + out;
    for (const auto& [code, n] : j["goaway"].items()) goaways[code] += n.get<size_t>();
    for (const auto& [code, n] : j["resets"].items()) resets[code] += n.get<size_t>();
    closed += j["closed"].get<size_t>();
    connections += j["connections"].get<size_t>();
    failed_connects += j["failed_connects"].get<size_t>();
    if (j["closed_ms"].is_object()) closed_ms.push_back(j["closed_ms"]["median"].get<double>());
  }
  const auto codes = [](const std::map<std::string, size_t>& m) {
    std::string out;
    for (const auto& [code, n] : m) out += fmt::format("{}{}x{}", out.empty() ? "" : ",", code, n);
    return out.empty() ? std::string("-") : out;
  };
  std::string text = fmt::format("goaway {}; resets {}; closed {}/{}", codes(goaways), codes(resets), closed, connections);
  if (!closed_ms.empty()) text += fmt::format(" after {:.0f} ms (median)", median(closed_ms));
  if (failed_connects) text += fmt::format("; {} connects failed", failed_connects);
  return text;
}

// Attacks over raw HTTP/2 from other processes (qel_raw_h2_attacker), one at a time, on the
// dashboard server in this process and on the bare grpc++ server in a child: the server's resident
// memory above its rest before the attack (at the peak and 2 s after it ended), the slowest of
// another client's Echos meanwhile (each with a 10 s deadline), how many failed, the most
// descriptors the server held, and what the attackers saw it do.
int run_attacks(const std::string& self) {
  auto both = start_side_by_side(self, "attacks");
  if (!both) return 1;
  const std::vector<Measured>& servers = both->servers;
  struct Attack {
    const char* label;
    const char* name;
    int processes;
    int n;
  };
  const Attack attacks[] = {{"8 x 20,000 HEADERS + RST_STREAM", "rapid-reset", 8, 20000},
                            {"100,000 open Echo streams", "open-streams", 1, 100000},
                            {"300 x 4 MiB DATA frame less a byte", "big-frame", 1, 300},
                            {"3,000 connects saying nothing", "silent", 1, 3000},
                            {"3,000 connects cutting the preface", "cut-preface", 1, 3000},
                            {"6 x blocks of 65,000 table references", "header-amplify", 1, 6},
                            {"16 x blocks of 65,000 table references", "header-amplify", 1, 16},
                            {"32 x blocks of 65,000 table references", "header-amplify", 1, 32},
                            {"32 x unknown frames for 10 s", "dropped-flood", 1, 32},
                            {"8 x 16 MB of PINGs never read", "ping-flood", 1, 8}};
  std::printf("attacks (load %s)\n", load_average().c_str());
  std::printf("%-36s %-12s %10s %10s %10s %7s %9s  %s\n", "attack", "server", "peak MiB+", "after MiB+",
              "probe ms", "failed", "fds peak", "what the attackers saw");
  for (const Attack& attack : attacks) {
    for (const Measured& server : servers) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const double idle = status_mib("VmRSS", "VmHWM", server.pid).first;
      std::vector<Child> attackers;
      for (int i = 0; i < attack.processes; ++i) {
        attackers.push_back(spawn(QEL_RAW_H2_ATTACKER, {std::to_string(server.port), attack.name, std::to_string(attack.n)}));
      }
      std::atomic<bool> over{false};
      double peak = idle;
      size_t fds = fd_count_of(server.pid);
      std::thread sampler([&] {
        while (!over.load()) {
          peak = std::max(peak, status_mib("VmRSS", "VmHWM", server.pid).first);
          fds = std::max(fds, fd_count_of(server.pid));
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      });
      Prober prober(server.port);
      std::vector<std::string> outputs;
      for (Child& a : attackers) outputs.push_back(finish(a).out);
      over.store(true);
      sampler.join();
      prober.stop();
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const double after = status_mib("VmRSS", "VmHWM", server.pid).first;
      std::printf("%-36s %-12s %10.1f %10.1f %10.1f %7d %9zu  %s\n", attack.label, server.name.c_str(), peak - idle,
                  after - idle, prober.slowest_ms, prober.failed, fds, attackers_saw(outputs).c_str());
      std::fflush(stdout);
    }
  }
  both->stop();
  return 0;
}

// Echo on the dashboard server (in this process), on the program (qel-tarvel-headless in a child,
// its local dashboard behind its front, when the build names it) and on the bare grpc++ server (in
// a child), in turns of kTurn seconds within each round: calls per second and p99 at 1, 8 and 64
// callers with their ratios to the bare server's of the same round; one 63 MiB Echo's time and the server process's
// CPU time for it; the p99 of 8 callers' small Echos while another connection sends 63 MiB Echos
// one after the other, and while one connection pushes small Echos with 64 in flight, against
// the p99 without them: the raise, and that raise against the bare server's.
int run_echo(const std::string& self, double seconds, int rounds) {
  auto both = start_side_by_side(self, "echo", kWithProgram);
  if (!both) return 1;
  const std::vector<Measured>& servers = both->servers;
  const size_t bare = servers.size() - 1;
  const std::string path = "/qel_dashboard.Dashboard/Echo";
  pb::EchoObj small;
  small.set_msg("ping");
  const std::string request = small.SerializeAsString();
  const auto min_of = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); };
  const auto max_of = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
  const auto over = [](double a, double b) { return b > 0 ? a / b : 0.0; };

  std::printf("echo: medians of %d rounds of %.0f s a server, in turns of %.2f s within each round (load %s)%s\n", rounds,
              seconds, seconds / std::max(1, static_cast<int>(std::lround(seconds / kTurn))), load_average().c_str(),
              kWithProgram ? "" : "; the program is not in this build");
  std::printf("%-8s %-12s %11s %8s %11s %8s %8s %14s %10s %10s\n", "callers", "server", "calls/s", "p99 ms", "bare/s",
              "p99 ms", "ratio", "ratio min-max", "p99 ratio", "client us");
  for (const int callers : {1, 8, 64}) {
    std::vector<std::vector<double>> rate(servers.size()), p99(servers.size()), ratio(servers.size()),
        p99_ratio(servers.size()), client_us(servers.size());
    size_t failed = 0;
    // One load client for every server, its connections to all of them open throughout, takes
    // turns of kTurn seconds among them, in the order of the servers and then back: whatever
    // else the machine does meets each server alike within a round.
    std::vector<std::string> args{"--load-turns", path, "", hex_of(request), std::to_string(callers),
                                  std::to_string(kChannels)};
    for (const Measured& server : servers) args.push_back("127.0.0.1:" + std::to_string(server.port));
    Child client = spawn(self, args, true);
    if (const std::string ready = first_line(client); ready != "ready") {
      std::fprintf(stderr, "the load client did not start: %s\n", ready.c_str());
      finish(client);
      return 1;
    }
    const auto ask = [&client](const std::string& line) {
      const std::string with_end = line + "\n";
      if (::write(client.in, with_end.data(), with_end.size()) != static_cast<ssize_t>(with_end.size())) return nlohmann::json();
      return nlohmann::json::parse(first_line(client), nullptr, false);
    };
    const int turns = std::max(1, static_cast<int>(std::lround(seconds / kTurn)));
    const double turn = seconds / turns;
    for (int round = 0; round < rounds; ++round) {
      std::vector<Outcome> o(servers.size());
      std::vector<double> busy(servers.size());
      for (int t = 0; t < turns; ++t) {
        for (size_t i = 0; i < servers.size(); ++i) {
          const size_t k = t % 2 == 0 ? i : servers.size() - 1 - i;
          auto j = ask(fmt::format("run {} {}", k, turn));
          if (!j.is_object() || !j.contains("calls")) {
            std::fprintf(stderr, "the load client answered: %s\n", j.dump().c_str());
            finish(client);
            return 1;
          }
          o[k].calls += j["calls"].get<double>();
          o[k].errors += j["errors"].get<size_t>();
          o[k].client_cpu_seconds += j["cpu_seconds"].get<double>();
          busy[k] += j["seconds"].get<double>();
        }
      }
      for (size_t k = 0; k < servers.size(); ++k) {
        auto j = ask(fmt::format("p99 {}", k));
        o[k].p99_ms = j.is_object() && j.contains("p99_us") ? j["p99_us"].get<double>() / 1000.0 : 0.0;
        o[k].rate = busy[k] > 0 ? o[k].calls / busy[k] : 0.0;
        rate[k].push_back(o[k].rate);
        p99[k].push_back(o[k].p99_ms);
        failed += o[k].errors;
        if (o[k].calls > 0) client_us[k].push_back(o[k].client_cpu_seconds * 1e6 / o[k].calls);
      }
      for (size_t k = 0; k < bare; ++k) {
        ratio[k].push_back(over(o[k].rate, o[bare].rate));
        p99_ratio[k].push_back(over(o[k].p99_ms, o[bare].p99_ms));
      }
    }
    finish(client);
    for (size_t k = 0; k < bare; ++k) {
      std::printf("%-8d %-12s %11.0f %8.2f %11.0f %8.2f %8.3f %7.3f-%-6.3f %10.2f %10.1f%s\n", callers,
                  servers[k].name.c_str(), median(rate[k]), median(p99[k]), median(rate[bare]), median(p99[bare]),
                  median(ratio[k]), min_of(ratio[k]), max_of(ratio[k]), median(p99_ratio[k]), median(client_us[k]),
                  failed ? fmt::format("  ({} failed calls)", failed).c_str() : "");
    }
  }
  std::printf("  (ratio: calls/s over the bare server's in the same round; p99 ratio: p99 over the bare server's;\n"
              "   client us: the load client's CPU per call, one of its cores alone makes 1e6 / that many calls a second)\n");
  // Whether one load client is what limits the rate: two of 32 callers each against the bare
  // server make about as many calls as one of 64 when the server is the limit.
  {
    std::vector<double> one, two;
    for (int round = 0; round < rounds; ++round) {
      one.push_back(drive(self, servers[bare].port, path, "", seconds, {request}, 64).rate);
      Outcome halves[2];
      std::thread other([&] { halves[1] = drive(self, servers[bare].port, path, "", seconds, {request}, 32); });
      halves[0] = drive(self, servers[bare].port, path, "", seconds, {request}, 32);
      other.join();
      two.push_back(halves[0].rate + halves[1].rate);
    }
    std::printf("  bare grpc++, 64 callers: %.0f calls/s from one load client, %.0f from two of 32 each\n", median(one),
                median(two));
  }

  std::printf("%-12s %16s %10s %22s %10s\n", "63 MiB Echo", "ms (median of 5)", "/ bare", "server CPU s per Echo",
              "/ bare");
  std::vector<double> big_ms(servers.size()), big_cpu(servers.size());
  for (size_t k = 0; k < servers.size(); ++k) {
    const Measured& server = servers[k];
    const double cpu0 = cpu_seconds_of(server.pid);
    Child child = spawn(self, {"--big-echo", "127.0.0.1:" + std::to_string(server.port), "60", "5"});
    const Finished done = finish(child);
    const double cpu = cpu_seconds_of(server.pid) - cpu0;
    auto j = nlohmann::json::parse(done.out, nullptr, false);
    if (!j.is_object() || j["calls"].get<size_t>() == 0) {
      std::fprintf(stderr, "the 63 MiB Echo client answered: %s\n", done.out.c_str());
      return 1;
    }
    big_ms[k] = median(j["ms"].get<std::vector<double>>());
    big_cpu[k] = cpu / j["calls"].get<double>();
    if (j["failed"].get<size_t>()) std::printf("  %s: failed Echos\n", server.name.c_str());
  }
  for (size_t k = 0; k < servers.size(); ++k) {
    std::printf("%-12s %16.1f %10.3f %22.3f %10.3f\n", servers[k].name.c_str(), big_ms[k], over(big_ms[k], big_ms[bare]),
                big_cpu[k], over(big_cpu[k], big_cpu[bare]));
  }

  // 8 callers' small Echos alone and beside another connection's load, in turns on each server.
  struct Beside {
    const char* label;
    bool big;  // 63 MiB Echos one after the other; else small Echos, 64 in flight on one connection
  };
  for (const Beside& beside : {Beside{"63 MiB Echos", true}, Beside{"one pushing connection", false}}) {
    std::printf("%-12s %14s %16s %8s %14s  (beside %s)\n", "8 callers", "p99 ms alone", "p99 ms beside", "raise",
                "raise / bare's", beside.label);
    std::vector<std::vector<double>> alone(servers.size()), next_to(servers.size()), raise(servers.size());
    std::vector<size_t> failed(servers.size());
    for (int round = 0; round < rounds; ++round) {
      for (size_t k = 0; k < servers.size(); ++k) {
        const Measured& server = servers[k];
        const std::string address = "127.0.0.1:" + std::to_string(server.port);
        const Outcome quiet = drive(self, server.port, path, "", seconds, {request}, 8);
        Child other = beside.big
                          ? spawn(self, {"--big-echo", address, std::to_string(seconds + 1), "1000000"})
                          : spawn(self, {"--load", address, path, "", std::to_string(seconds + 1), hex_of(request), "64", "1"});
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the other connection's load under way
        const Outcome loaded = drive(self, server.port, path, "", seconds, {request}, 8);
        finish(other);
        alone[k].push_back(quiet.p99_ms);
        next_to[k].push_back(loaded.p99_ms);
        raise[k].push_back(over(loaded.p99_ms, quiet.p99_ms));
        failed[k] += quiet.errors + loaded.errors;
      }
    }
    for (size_t k = 0; k < servers.size(); ++k) {
      std::printf("%-12s %14.2f %16.2f %8.2f %14.2f%s\n", servers[k].name.c_str(), median(alone[k]), median(next_to[k]),
                  median(raise[k]), over(median(raise[k]), median(raise[bare])),
                  failed[k] ? fmt::format("  ({} failed calls)", failed[k]).c_str() : "");
    }
  }
  both->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  qel::rt::raise_open_file_limit();
  if (argc == 2 && std::string(argv[1]) == "--bare-server") return run_bare_server_child();
  if (argc == 5 && std::string(argv[1]) == "--big-echo") {
    auto seconds = number(argv[3]), count = number(argv[4]);
    if (!seconds || !count) return 2;
    return run_big_echo_child(argv[2], *seconds, static_cast<int>(*count));
  }
  if (argc == 9 && std::string(argv[1]) == "--load") {
    auto seconds = number(argv[5]), flight = number(argv[7]), connections = number(argv[8]);
    if (!seconds || !flight || !connections || *connections < 1) return 2;
    std::vector<std::string> requests;
    const std::string hex = argv[6];
    for (size_t from = 0;;) {
      const size_t comma = hex.find(',', from);
      requests.push_back(bytes_of(hex.substr(from, comma == std::string::npos ? std::string::npos : comma - from)));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    if (*flight < 1) return 2;
    return run_load(argv[2], argv[3], argv[4], *seconds, requests, static_cast<int>(*flight),
                    static_cast<int>(*connections));
  }
  if (argc >= 8 && std::string(argv[1]) == "--load-turns") {
    auto flight = number(argv[5]), connections = number(argv[6]);
    if (!flight || !connections || *flight < 1 || *connections < 1) return 2;
    return run_load_turns(std::vector<std::string>(argv + 7, argv + argc), argv[2], argv[3], bytes_of(argv[4]),
                          static_cast<int>(*flight), static_cast<int>(*connections));
  }
  if (argc == 4 && std::string(argv[1]) == "--growth-child") {
    auto largest = number(argv[3]);
    if (!largest) return 2;
    return qel::dashboard_server::bench::run_write_growth_child(argv[2], static_cast<int>(*largest));
  }
  std::string only;
  std::optional<double> seconds;
  int rounds = 3;
  int largest = 10000;
  std::vector<int> callers{kInFlight, kManyInFlight};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    }
    if ((arg == "--case" || arg == "--seconds" || arg == "--rounds" || arg == "--callers" || arg == "--largest") &&
        i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--case") {
        if (value != "calls" && value != "sign-in" && value != "growth" && value != "listing-memory" &&
            value != "attacks" && value != "echo") {
          std::fprintf(stderr, "unknown case: %s\n", value.c_str());
          usage(stderr);
          return 2;
        }
        only = value;
        continue;
      }
      auto n = number(value.c_str());
      if (!n || *n < 1 || (arg == "--seconds" && *n > 60) || (arg == "--rounds" && *n > 20) ||
          (arg == "--callers" && *n > 1024) || (arg == "--largest" && *n != 100 && *n != 1000 && *n != 10000 && *n != 100000)) {
        std::fprintf(stderr, "%s takes a number in range, not %s\n", arg.c_str(), value.c_str());
        usage(stderr);
        return 2;
      }
      if (arg == "--seconds") seconds = *n;
      else if (arg == "--callers") callers = {static_cast<int>(*n)};
      else if (arg == "--largest") largest = static_cast<int>(*n);
      else rounds = static_cast<int>(*n);
      continue;
    }
    if (auto n = number(arg.c_str()); n && i == 1) {
      seconds = std::min(60.0, std::max(1.0, *n));
      only = "calls";
      continue;
    }
    std::fprintf(stderr, "unknown argument: %s\n", arg.c_str());
    usage(stderr);
    return 2;
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  if (only.empty()) {
    // Each case in a process of its own: a server publishes its configuration once per process.
    for (const char* c : {"calls", "echo", "sign-in", "growth", "listing-memory"}) {
      std::string command = self + " --case " + c + " --rounds " + std::to_string(rounds);
      if (seconds) command += " --seconds " + std::to_string(*seconds);
      std::fflush(stdout);
      if (std::system(command.c_str()) != 0) return 1;
    }
    return 0;
  }
  if (only == "attacks") return run_attacks(self);
  if (only == "echo") return run_echo(self, seconds.value_or(5.0), rounds);
  if (only == "sign-in") return run_sign_in(self, seconds.value_or(5.0), rounds);
  if (only == "growth") return qel::dashboard_server::bench::run_write_growth(self, rounds, largest);
  if (only == "listing-memory") return run_listing_memory(self, seconds.value_or(5.0), rounds, 10.0);
  return run_calls(self, seconds.value_or(10.0), rounds, callers);
}
