#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/fake_llama.h"
#include "testing/tests/http_client.h"

extern char** environ;

namespace qel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Binds to port 0 on loopback, which makes the kernel choose an unused port, and reads the choice
// back with getsockname. The socket is closed again so that the child can bind the same number.
uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One run of the stand-in server as a child process, with its output captured in files.
class FakeLlama {
 public:
  // The script has to be on disk before the spawn, since the child gets only its path. The stream
  // is a temporary, so it is flushed and closed at the end of that statement.
  FakeLlama(const fs::path& dir, const json& script, std::vector<std::string> extra_args = {}) : dir_(dir) {
    port_ = free_port();
    std::ofstream(dir / "script.json") << script.dump();
    std::vector<std::string> args = {FAKE_LLAMA_SERVER_PATH, "--model", "/models/tiny.gguf", "--host", "127.0.0.1",
                                     "--port", std::to_string(port_)};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("FAKE_LLAMA_SCRIPT=" + (dir / "script.json").string());
    env.push_back("FAKE_LLAMA_RECORD=" + (dir / "record.json").string());
    env.push_back("FAKE_LLAMA_REQUESTS=" + (dir / "requests.jsonl").string());
    env.push_back("TURBO_AUTO_ASYMMETRIC=0");
    // These arrays hold pointers into the strings of args and env, so neither vector may change
    // from here until posix_spawn returns. Both arrays must end in a null pointer.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Descriptors 1 and 2 go to separate files, so a test can tell stdout from stderr. O_TRUNC
    // means a second run in the same directory would wipe the output of the first.
    posix_spawn_file_actions_addopen(&fa, 1, (dir / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~FakeLlama() {
    // A child that wait_exit has already reaped must not be signalled, because its pid may belong
    // to another process by then. Otherwise SIGKILL is used, which also ends a child that ignores
    // SIGTERM, and waitpid keeps it from staying a zombie.
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Waits until /health answers at all (503 or 200); returns the status.
  long wait_listening() {
    // Failed attempts are 10 ms apart, and 0 comes back after 500 of them. The successful probe
    // counts as a request: it uses up one scripted 503 and appears in the request log.
    for (int i = 0; i < 500; ++i) {
      HttpRequest r;
      r.url = url("/health");
      r.timeout_ms = 1000;
      auto h = http(r);
      if (h.code == CURLE_OK) return h.status;
      std::this_thread::sleep_for(10ms);
    }
    return 0;
  }

  // The exit status once the process ended within `limit`, else nullopt.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    // The status is kept because a child can be reaped only once; later calls return the stored
    // value. It is the raw wait status, to be read with WIFEXITED, WEXITSTATUS and the like.
    while (!status_) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = st;
        break;
      }
      // The deadline is tested after waitpid, so even a zero limit polls once.
      if (std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(5ms);
    }
    return status_;
  }

  pid_t pid() const { return pid_; }
  std::string out() const { return slurp(dir_ / "stdout.txt"); }
  std::string err() const { return slurp(dir_ / "stderr.txt"); }

 private:
  fs::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class FakeLlamaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests apart when several run at the same time.
    dir_ = fs::temp_directory_path() /
           ("fake-llama-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FakeLlamaServerTest, RecordsItsLaunchAndBecomesHealthyAfterScripted503s) {
  FakeLlama s(dir_, {{"health_503", 2}, {"output", {"loading model", "almost there"}}}, {"--ctx-size", "8192", "--jinja", "-kvu"});
  // Two 503s are scripted: wait_listening takes the first, the next request gets the second, and
  // from then on the answer is 200.
  EXPECT_EQ(s.wait_listening(), 503);
  EXPECT_EQ(get(s.url("/health")).status, 503);
  EXPECT_EQ(get(s.url("/health")).status, 200);
  EXPECT_EQ(get(s.url("/health")).status, 200);

  json record = json::parse(slurp(dir_ / "record.json"));
  // The port differs on each run, so element 5 is taken from the record itself. The program path
  // is not part of the recorded args.
  EXPECT_EQ(record["args"], json({"--model", "/models/tiny.gguf", "--host", "127.0.0.1", "--port",
                                  record["args"][5].get<std::string>(), "--ctx-size", "8192", "--jinja", "-kvu"}));
  EXPECT_EQ(record["env"]["TURBO_AUTO_ASYMMETRIC"], "0");
  EXPECT_EQ(record["pid"], s.pid());

  EXPECT_NE(s.err().find("loading model\nalmost there\n"), std::string::npos);
  // The line may reach the file after the health check already succeeds, so this polls for up to
  // 200 × 10 ms.
  for (int i = 0; i < 200 && s.out().find("n_ctx") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_NE(s.out().find("llama_context: n_ctx         = 8192\n"), std::string::npos);
}

TEST_F(FakeLlamaServerTest, ServesPropsAndTokenize) {
  FakeLlama s(dir_, json::object());
  ASSERT_EQ(s.wait_listening(), 200);
  json props = json::parse(get(s.url("/props")).body);
  EXPECT_EQ(props["chat_template"], kDefaultChatTemplate);
  EXPECT_NE(props["chat_template"].get<std::string>().find("{%- if tools %}"), std::string::npos);

  auto plain = post(s.url("/tokenize"), R"({"content": "Hello, wörld  42"})");
  json tokens = json::parse(plain.body)["tokens"];
  json expected = json::array();
  for (const auto& t : fake_tokenize("Hello, wörld  42")) expected.push_back(t.id);
  EXPECT_EQ(tokens, expected);

  // add_special puts the start token with id 1 in front, and with_pieces turns plain ids into id
  // and piece pairs. The other ids come from fake_tokenize, so the server and the library function
  // must agree.
  json pieces = json::parse(post(s.url("/tokenize"), R"({"content": "a b", "add_special": true, "with_pieces": true})").body)["tokens"];
  EXPECT_EQ(pieces, json::parse(R"([{"id": 1, "piece": "<s>"}, {"id": )" + std::to_string(fake_tokenize("a")[0].id) +
                                R"(, "piece": "a"}, {"id": )" + std::to_string(fake_tokenize(" b")[0].id) +
                                R"(, "piece": " b"}])"));
  EXPECT_EQ(json::parse(post(s.url("/tokenize"), R"({"content": ""})").body)["tokens"], json::array());
  EXPECT_EQ(post(s.url("/tokenize"), R"({"text": "x"})").status, 400);

  std::ifstream log(dir_ / "requests.jsonl");
  std::string first;
  std::getline(log, first);
  // The first logged request is the probe sent by wait_listening.
  EXPECT_EQ(json::parse(first)["path"], "/health");
}

TEST(FakeTokenizer, SplitsIntoPiecesThatJoinBackToTheText) {
  std::vector<std::string> pieces;
  for (const auto& t : fake_tokenize(" Hello,  wörld!\n\t42x ")) {
    pieces.push_back(t.piece);
    // Ids stay within 100 to 50099, so a text piece can't collide with the start token's id 1.
    EXPECT_GE(t.id, 100u);
    EXPECT_LT(t.id, 50100u);
  }
  // Whitespace is attached to the word after it, as in "\n\t42x", and stands alone only at the
  // end. The non-ASCII "ö" splits "wörld" into three pieces.
  EXPECT_EQ(pieces, (std::vector<std::string>{" Hello", ",", "  w", "ö", "rld", "!", "\n\t42x", " "}));
  EXPECT_EQ(fake_tokenize("same")[0].id, fake_tokenize("same")[0].id);
  EXPECT_NE(fake_tokenize("same")[0].id, fake_tokenize("other")[0].id);
  EXPECT_TRUE(fake_tokenize("").empty());
}

TEST_F(FakeLlamaServerTest, ChatRepliesFollowTheScript) {
  // Each chat request takes the next entry: text, a tool call, an overflow error, then "last".
  json script = {{"replies",
                  {{{"content", "Hi there"}, {"reasoning", "hmm"}},
                   {{"tool_calls", {{{"name", "calc"}, {"arguments", R"({"a":1})"}}}}},
                   {{"context_overflow", true}},
                   {{"content", "last"}}}}};
  FakeLlama s(dir_, script);
  ASSERT_EQ(s.wait_listening(), 200);
  json req = {{"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"reasoning_format", "auto"}};

  json first = json::parse(post(s.url("/chat/completions"), req.dump()).body);
  EXPECT_EQ(first["choices"][0]["message"]["content"], "Hi there");
  EXPECT_EQ(first["choices"][0]["message"]["reasoning_content"], "hmm");
  EXPECT_EQ(first["model"], "tiny.gguf");

  req["stream"] = true;
  // The /v1 path draws from the same list of replies as the plain one, so this request gets the
  // second entry.
  auto streamed = post(s.url("/v1/chat/completions"), req.dump());
  auto events = sse_payloads(streamed.body);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.back(), "[DONE]");
  EXPECT_EQ(json::parse(events[1])["choices"][0]["delta"]["tool_calls"][0]["function"]["name"], "calc");

  auto overflow = post(s.url("/chat/completions"), req.dump());
  EXPECT_EQ(overflow.status, 400);
  EXPECT_NE(overflow.body.find("context"), std::string::npos);

  for (int i = 0; i < 2; ++i) {  // the last reply repeats
    auto last = sse_payloads(post(s.url("/chat/completions"), req.dump()).body);
    EXPECT_EQ(json::parse(last[1])["choices"][0]["delta"]["content"], "last");
  }

  std::ifstream log(dir_ / "requests.jsonl");
  std::string line, chat_line;
  // Each match overwrites the one before, which leaves the last chat request. Health probes are in
  // the same log and are skipped.
  while (std::getline(log, line))
    if (line.find("/chat/completions") != std::string::npos) chat_line = line;
  EXPECT_EQ(json::parse(chat_line)["body"]["reasoning_format"], "auto");
}

TEST_F(FakeLlamaServerTest, ExitsAtStartWithItsOutput) {
  FakeLlama s(dir_, {{"output", {"error: cannot load model"}}, {"exit_at_start", 3}});
  auto st = s.wait_exit(5s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st));
  EXPECT_EQ(WEXITSTATUS(*st), 3);
  EXPECT_EQ(s.err(), "error: cannot load model\n");
  EXPECT_EQ(s.out(), "");
}

TEST_F(FakeLlamaServerTest, CrashesOnChat) {
  FakeLlama s(dir_, {{"crash_on_chat", true}});
  ASSERT_EQ(s.wait_listening(), 200);
  // The process dies before it completes a reply, so the client sees a transport error and no HTTP
  // status.
  EXPECT_NE(post(s.url("/chat/completions"), "{}").code, CURLE_OK);
  auto st = s.wait_exit(5s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFSIGNALED(*st));
}

TEST_F(FakeLlamaServerTest, IgnoresSigtermWhenToldTo) {
  FakeLlama stubborn(dir_, {{"ignore_sigterm", true}});
  ASSERT_EQ(stubborn.wait_listening(), 200);
  kill(stubborn.pid(), SIGTERM);
  // Tests whether a status is present, not its value: an empty optional means the process is still
  // running. An exit with status 0 would fail here too.
  EXPECT_FALSE(stubborn.wait_exit(200ms));
  EXPECT_EQ(get(stubborn.url("/health")).status, 200);
  kill(stubborn.pid(), SIGKILL);
  EXPECT_TRUE(stubborn.wait_exit(5s));

  // A directory of its own keeps the second server from overwriting the script and output of the
  // first.
  fs::create_directories(dir_ / "b");
  FakeLlama normal(dir_ / "b", json::object());
  ASSERT_EQ(normal.wait_listening(), 200);
  kill(normal.pid(), SIGTERM);
  auto st = normal.wait_exit(5s);
  ASSERT_TRUE(st);
  // Death by the signal itself is expected, not a handler that exits with a code.
  EXPECT_TRUE(WIFSIGNALED(*st));
  EXPECT_EQ(WTERMSIG(*st), SIGTERM);
}

TEST_F(FakeLlamaServerTest, HangsWhereScripted) {
  FakeLlama at_start(dir_, {{"hang", "start"}});
  HttpRequest probe;
  probe.url = at_start.url("/health");
  // A server hung at start never opens its port, so the connection is refused rather than timed
  // out. The next check shows that the process is alive all the same.
  EXPECT_EQ(http(probe).code, CURLE_COULDNT_CONNECT);
  EXPECT_FALSE(at_start.wait_exit(50ms));

  fs::create_directories(dir_ / "b");
  FakeLlama at_health(dir_ / "b", {{"hang", "health"}});
  // wait_listening can't be used here, as it asks /health, the very address that hangs. /props
  // shows that the server is up.
  for (int i = 0; i < 500; ++i) {
    if (get(at_health.url("/props")).code == CURLE_OK) break;
    std::this_thread::sleep_for(10ms);
  }
  probe.url = at_health.url("/health");
  probe.timeout_ms = 200;
  EXPECT_EQ(http(probe).code, CURLE_OPERATION_TIMEDOUT);
}

TEST_F(FakeLlamaServerTest, PrintsTheContextLineLateOrNever) {
  FakeLlama late(dir_, {{"n_ctx", 2048}, {"n_ctx_delay_ms", 300}});
  ASSERT_EQ(late.wait_listening(), 200);
  // Health answers before the delayed line is printed, so the output is polled until something
  // arrives.
  for (int i = 0; i < 500 && late.out().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(late.out(), "llama_context: n_ctx         = 2048\n");

  fs::create_directories(dir_ / "b");
  // A null n_ctx suppresses the line altogether, unlike a missing key, which still prints it in
  // the first test.
  FakeLlama never(dir_ / "b", {{"n_ctx", nullptr}});
  ASSERT_EQ(never.wait_listening(), 200);
  EXPECT_EQ(never.out(), "");
}

}  // namespace
}  // namespace qel::testing
