// The stand-in llama-server executable; its behaviour is described in testing/fake_llama.h.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "testing/chat_script.h"
#include "testing/fake_llama.h"
#include "testing/loopback_http.h"

// Runs a process steered by a JSON script and by environment variables that name the files to read
// and write. main records how it was launched, loads the script, applies the command line and
// prints the scripted output, then takes one of the early endings or routes HTTP requests to
// Server. Endpoints pass through Server::begin first, which logs the request and applies scripted
// hangs and failures. Handlers can run at the same time, so the counters and the request log share
// one mutex, while the script is complete before the server starts and is only read afterwards.
extern char** environ;

namespace {

using json = nlohmann::json;
using qel::testing::ScriptedReply;

[[noreturn]] void sleep_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Exits with status 2 instead of returning an error, so callers use the result unchecked. Port and
// bind failures end with 1, which keeps the two kinds apart.
json read_json_file(const char* path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "fake-llama-server: cannot read %s\n", path);
    std::exit(2);
  }
  // The false turns exceptions off: broken text comes back as a discarded value, tested next.
  json j = json::parse(in, nullptr, false);
  if (j.is_discarded()) {
    std::fprintf(stderr, "fake-llama-server: %s is not JSON\n", path);
    std::exit(2);
  }
  return j;
}

// Writes a ".tmp" file and renames it into place, so a process polling for the record does not
// read a half-written one. The inner block closes, and so flushes, the stream before the rename.
void write_record(const char* path, int argc, char** argv) {
  json env = json::object();
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // The first '=' splits, so "A=b=c" gives the key "A" and the value "b=c".
    size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  json args = json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  std::error_code ec;
  json record = {{"args", args}, {"env", env}, {"cwd", std::filesystem::current_path(ec).string()}, {"pid", getpid()}};
  std::string tmp = std::string(path) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    // Arguments and environment values may hold bytes that are not UTF-8; dump throws on those
    // unless told to replace them.
    out << record.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
  }
  std::filesystem::rename(tmp, path, ec);
}

// Holds the settings main fills in before the server starts and the counters the handlers change
// later. The mutex is not recursive, and log_request() locks it, so a handler must call begin()
// before taking the lock itself.
struct Server {
  // An object even without a script file, because value() throws on json that is not an object.
  json script = json::object();
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string model = "fake-model";
  long ctx_size = 0;
  const char* requests_path = nullptr;

  std::mutex mu;
  int health_calls = 0;
  size_t next_reply = 0;
  std::vector<ScriptedReply> replies;

  void log_request(const httplib::Request& req) {
    if (!requests_path) return;
    json body = qel::testing::parse_body(req);
    json line = {{"method", req.method}, {"path", req.path}, {"body", body.is_null() ? json(req.body) : body}};
    std::lock_guard lock(mu);
    // Declared after the lock, so the stream is closed and its line flushed before another handler
    // can append.
    std::ofstream out(requests_path, std::ios::app);
    out << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
  }

  // Common start of every endpoint: logs the request, then hangs or fails when the script says
  // so for `endpoint`. False when the reply is settled.
  bool begin(const char* endpoint, const httplib::Request& req, httplib::Response& res) {
    // Logged first, so a request that then hangs or fails still shows up in the requests file.
    log_request(req);
    if (script.value("hang", "") == endpoint) sleep_forever();
    const json fail = script.value("fail", json::object());
    // Looking up a missing key in a const json is not allowed, hence contains() first. With
    // {"fail": {"props": 500}} a props request gets status 500 and no body from here.
    if (fail.contains(endpoint)) {
      res.status = fail[endpoint].get<int>();
      return false;
    }
    return true;
  }

  void health(const httplib::Request& req, httplib::Response& res) {
    if (!begin("health", req, res)) return;
    std::lock_guard lock(mu);
    // Tested before the count goes up, so the number is how many health calls are answered first:
    // with 2, the third call ends the process.
    if (script.contains("exit_after_health") && health_calls >= script["exit_after_health"].get<int>()) {
      std::fprintf(stderr, "fake-llama-server: exiting while loading as scripted\n");
      std::fflush(stderr);
      std::_Exit(1);
    }
    // With health_503 at 2, the counts 0 and 1 give 503 and the third call gets "ok".
    if (health_calls++ < script.value("health_503", 0)) {
      res.status = 503;
      res.set_content(json{{"error", {{"code", 503}, {"message", "Loading model"}, {"type", "unavailable_error"}}}}.dump(),
                      "application/json");
      return;
    }
    res.set_content(json{{"status", "ok"}}.dump(), "application/json");
  }

  void props(const httplib::Request& req, httplib::Response& res) {
    if (!begin("props", req, res)) return;
    if (script.contains("props")) {
      res.set_content(script["props"].dump(), "application/json");
      return;
    }
    json body = {{"default_generation_settings", {{"n_ctx", effective_ctx()}}},
                 {"total_slots", 1},
                 {"model_path", model},
                 {"chat_template", script.value("chat_template", std::string(qel::testing::kDefaultChatTemplate))},
                 {"build_info", "stand-in"}};
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
  }

  void tokenize(const httplib::Request& req, httplib::Response& res) {
    if (!begin("tokenize", req, res)) return;
    if (script.contains("tokenize_reply")) {
      res.set_content(script["tokenize_reply"].dump(), "application/json");
      return;
    }
    // Sent as it stands, without dump(), so the reply can be text that is not valid JSON.
    // tokenize_reply wins when both keys are present.
    if (script.contains("tokenize_reply_text") && script["tokenize_reply_text"].is_string()) {
      res.set_content(script["tokenize_reply_text"].get<std::string>(), "application/json");
      return;
    }
    json body = qel::testing::parse_body(req);
    if (!body.is_object() || !body.contains("content") || !body["content"].is_string()) {
      res.status = 400;
      res.set_content(json{{"error", {{"code", 400}, {"message", "\"content\" must be a string"}, {"type", "invalid_request_error"}}}}.dump(),
                      "application/json");
      return;
    }
    bool pieces = body.value("with_pieces", false);
    json tokens = json::array();
    for (const auto& t : qel::testing::fake_tokenize(body["content"].get<std::string>(), body.value("add_special", false))) {
      tokens.push_back(pieces ? json{{"id", t.id}, {"piece", t.piece}} : json(t.id));
    }
    res.set_content(json{{"tokens", tokens}}.dump(), "application/json");
  }

  void chat(qel::testing::LoopbackHttp& http, const httplib::Request& req, httplib::Response& res) {
    if (!begin("chat", req, res)) return;
    if (script.value("crash_on_chat", false)) {
      std::fprintf(stderr, "fake-llama-server: crashing as scripted\n");
      std::fflush(stderr);
      // SIGKILL cannot be caught, so the process dies with the request unanswered and no cleanup
      // run.
      kill(getpid(), SIGKILL);
    }
    json body = qel::testing::parse_body(req);
    if (!body.is_object()) {
      res.status = 400;
      res.set_content(json{{"error", {{"code", 400}, {"message", "invalid JSON body"}, {"type", "invalid_request_error"}}}}.dump(),
                      "application/json");
      return;
    }
    ScriptedReply reply = ScriptedReply::text("Hello from the stand-in llama server.");
    {
      std::lock_guard lock(mu);
      if (!replies.empty()) {
        // The last reply repeats once the script runs out: with two replies, requests one to four
        // get indexes 0, 1, 1, 1.
        reply = replies[std::min(next_reply, replies.size() - 1)];
        ++next_reply;
      }
    }
    // Sleeps after the lock is released, so a delayed chat does not hold up health checks or other
    // chats.
    std::this_thread::sleep_for(std::chrono::milliseconds(script.value("chat_delay_ms", 0)));
    http.serve_chat_reply(reply, body.value("stream", false), model, res);
  }

  // A scripted integer beats the command line, and 4096 is the fallback: "-c 8192" gives 8192, but
  // 2048 when the script sets n_ctx to 2048. A null n_ctx is not an integer and falls through.
  long effective_ctx() const {
    if (script.contains("n_ctx") && script["n_ctx"].is_number_integer()) return script["n_ctx"].get<long>();
    return ctx_size > 0 ? ctx_size : 4096;
  }
};

// Listens on the port and answers every connection with a line that is not HTTP, then closes it.
[[noreturn]] void answer_not_http(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    std::fprintf(stderr, "main: couldn't bind the socket, hostname: %s, port: %d\n", host.c_str(), port);
    std::exit(1);
  }
  std::fprintf(stderr, "fake-llama-server: answering without HTTP on %s:%d\n", host.c_str(), port);
  std::fflush(stderr);
  for (;;) {
    int conn = ::accept(fd, nullptr, nullptr);
    if (conn < 0) continue;
    // Takes in the request before closing, since closing a TCP socket with unread input can reset
    // the connection and lose the line just written.
    char buffer[1024];
    (void)!::read(conn, buffer, sizeof buffer);
    static const char kLine[] = "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n";
    (void)!::write(conn, kLine, sizeof kLine - 1);
    ::close(conn);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Server s;
  // Comes before the script is read, so the launch is on record even when a bad script ends the
  // process.
  if (const char* record = std::getenv("FAKE_LLAMA_RECORD")) write_record(record, argc, argv);
  if (const char* script = std::getenv("FAKE_LLAMA_SCRIPT")) s.script = read_json_file(script);
  s.requests_path = std::getenv("FAKE_LLAMA_REQUESTS");

  // Unknown flags, and a known flag standing last without a value, are passed over. ++i consumes
  // the value so that it is not read as a flag.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--host" && has_value) {
      s.host = argv[++i];
    } else if (a == "--port" && has_value) {
      // atoi gives 0 for text such as "abc", which the range check then refuses.
      s.port = std::atoi(argv[++i]);
      if (s.port <= 0 || s.port > 65535) {
        std::fprintf(stderr, "error: invalid port '%s'\n", argv[i]);
        return 1;
      }
    } else if ((a == "--model" || a == "-m") && has_value) {
      s.model = std::filesystem::path(argv[++i]).filename().string();
    } else if ((a == "--ctx-size" || a == "-c") && has_value) {
      s.ctx_size = std::atol(argv[++i]);
    }
  }
  for (const auto& r : s.script.value("replies", json::array())) {
    auto reply = ScriptedReply::from_json(r);
    if (!reply.ok()) {
      std::fprintf(stderr, "fake-llama-server: %s\n", reply.error().message.c_str());
      return 2;
    }
    s.replies.push_back(std::move(*reply));
  }
  // Set before any output, so a parent that reacts to a printed line already finds the signal
  // ignored.
  if (s.script.value("ignore_sigterm", false)) signal(SIGTERM, SIG_IGN);

  for (const auto& line : s.script.value("output", json::array())) std::fprintf(stderr, "%s\n", line.get<std::string>().c_str());
  std::fflush(stderr);
  // Follows the scripted output, so a start can print its error lines and then fail with the
  // chosen status.
  if (s.script.contains("exit_at_start")) return s.script["exit_at_start"].get<int>();
  if (s.script.value("hang", "") == "start") sleep_forever();
  if (s.script.value("not_http", false)) answer_not_http(s.host, s.port);

  // The handlers capture this and s by reference; both stay alive because main does not return
  // once the server has started.
  qel::testing::LoopbackHttp http;
  auto& srv = http.server();
  srv.Get("/health", [&](const httplib::Request& req, httplib::Response& res) { s.health(req, res); });
  srv.Get("/props", [&](const httplib::Request& req, httplib::Response& res) { s.props(req, res); });
  srv.Post("/tokenize", [&](const httplib::Request& req, httplib::Response& res) { s.tokenize(req, res); });
  auto chat = [&](const httplib::Request& req, httplib::Response& res) { s.chat(http, req, res); };
  srv.Post("/chat/completions", chat).Post("/v1/chat/completions", chat);
  auto started = http.start(s.host, s.port);
  if (!started.ok()) {
    std::fprintf(stderr, "main: couldn't bind HTTP server socket, hostname: %s, port: %d\n", s.host.c_str(), s.port);
    return 1;
  }
  std::fprintf(stderr, "main: server is listening on http://%s:%d - starting the main loop\n", s.host.c_str(), s.port);
  std::fflush(stderr);
  // A null n_ctx in the script suppresses the line below, while props still reports the fallback
  // size.
  bool print_ctx = !(s.script.contains("n_ctx") && s.script["n_ctx"].is_null());
  if (print_ctx) {
    std::this_thread::sleep_for(std::chrono::milliseconds(s.script.value("n_ctx_delay_ms", 0)));
    std::printf("llama_context: n_ctx         = %ld\n", s.effective_ctx());
    // stdout is fully buffered when it is a pipe, and the process now sleeps for good, so without
    // the flush a parent would not see the line.
    std::fflush(stdout);
  }
  sleep_forever();
}
