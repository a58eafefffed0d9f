// A hostile dashboard answers GetInfo with one reply message far over the protocol's 64 MiB
// limit. The dashboard runs in its own process (Python grpcio, the same gRPC core), so the
// client's peak resident memory is its own: the line gives the call's status and how far the
// client's peak grew while the reply came. The channel's memory quota cuts the reply off with
// the core's "Buffers full", which the call passes on as it is: a dashboard may send that status
// too, and nothing tells the two apart.
//
//   reply 1073741824 bytes: code 8 "Buffers full"; peak grew 228 MiB
//
// qel_dashboard_receive_limit_bench [reply bytes, default 1 GiB]; --help prints the usage. The
// goal: a reply over the limit is refused (OUT_OF_RANGE, code 11, from the size limit, or the
// quota's code 8) while the client's peak grows by at most 256 MiB (the memory quota of a channel
// with one call under way holds three and a half times the 64 MiB limit: the reply and what the
// connection may read ahead), not by the reply's size.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "testing/bench_help.h"

#include "qel_dashboard/client.h"

namespace {

constexpr const char* kServer = R"PY(
import sys
from concurrent import futures
import grpc
size = int(sys.argv[1])
def varint(n):
    out = b''
    while n >= 0x80:
        out += bytes([(n & 0x7f) | 0x80]); n >>= 7
    return out + bytes([n])
body = size - 1 - len(varint(size))
reply = b'\x0a' + varint(body) + b'a' * body
class Handler(grpc.GenericRpcHandler):
    def service(self, details):
        return grpc.unary_unary_rpc_method_handler(lambda request, context: reply)
server = grpc.server(futures.ThreadPoolExecutor(max_workers=2), options=[('grpc.max_send_message_length', -1)])
server.add_generic_rpc_handlers((Handler(),))
port = server.add_insecure_port('127.0.0.1:0')
server.start()
print(port, flush=True)
server.wait_for_termination()
)PY";

constexpr const char* kHelp =
    "qel_dashboard_receive_limit_bench [REPLY_BYTES]\n"
    "  A dashboard (Python grpcio, its own process) answers GetInfo with one message of REPLY_BYTES\n"
    "  (a whole number from 1; default 1073741824). Prints the call's status and how far the client's\n"
    "  peak resident memory grew while the reply came.\n"
    "  Goal: a reply over the 64 MiB limit is refused (code 11 or 8) and the peak grows <= 256 MiB.\n"
    "  --help           print this text and exit\n";

constexpr long kGoalPeakMiB = 256;

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  qel::bench::answer_help(argc, argv, kHelp);
  unsigned long long size = 1ull << 30;
  if (argc > 2) {
    std::fprintf(stderr, "%s", kHelp);
    return 2;
  }
  if (argc == 2) {
    const std::string text = argv[1];
    char* end = nullptr;
    size = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || *end != '\0' || size == 0) {
      std::fprintf(stderr, "reply bytes must be a whole number from 1: %s\n%s", text.c_str(), kHelp);
      return 2;
    }
  }
  // The server's script goes into a folder of this run's own, removed at the end.
  std::string folder_template = (std::filesystem::temp_directory_path() / "qel-receive-limit-bench-XXXXXX").string();
  if (!::mkdtemp(folder_template.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path folder = folder_template;
  struct RemoveAtEnd {
    std::filesystem::path path;
    ~RemoveAtEnd() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } remove_at_end{folder};
  const std::string script = (folder / "server.py").string();
  if (FILE* f = std::fopen(script.c_str(), "w")) {
    std::fputs(kServer, f);
    std::fclose(f);
  } else {
    std::perror(script.c_str());
    return 1;
  }
  int out[2];
  if (::pipe(out) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string size_text = std::to_string(size);
  char* args[] = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()), const_cast<char*>(size_text.c_str()),
                  nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/usr/bin/python3", &actions, nullptr, args, environ) != 0) return 1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  FILE* server = ::fdopen(out[0], "r");
  char line[64] = {0};
  if (!server || !std::fgets(line, sizeof line, server)) return 1;
  const std::string address = std::string("http://127.0.0.1:") + std::strtok(line, "\n");

  auto stop_server = [&] {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::fclose(server);
  };
  auto client = qel_dashboard::DashboardClient::connect(address);
  if (!client.ok()) {
    std::printf("connect failed: %s\n", client.error().message.c_str());
    stop_server();
    return 1;
  }
  const auto limited = client->with_receive_limit(qel_dashboard::kCommandsMessageLimit);
  const long before = peak_kib();
  auto reply = limited.get_info(qel_dashboard::GetInfoObj());
  const long after = peak_kib();
  const long grew_mib = (after - before) / 1024;
  const bool over_limit = size > qel_dashboard::kCommandsMessageLimit;
  if (reply.ok()) {
    std::printf("reply %llu bytes: accepted; peak grew %ld MiB\n", size, grew_mib);
  } else {
    std::printf("reply %llu bytes: code %d \"%s\"; peak grew %ld MiB\n", size, reply.error().code,
                reply.error().message.c_str(), grew_mib);
  }
  if (over_limit) {
    const bool met = !reply.ok() && (reply.error().code == 11 || reply.error().code == 8) && grew_mib <= kGoalPeakMiB;
    std::printf("goal: refused (code 11 or 8), peak grows <= %ld MiB  [%s]\n", kGoalPeakMiB, met ? "met" : "NOT met");
  }
  std::fflush(stdout);
  stop_server();
  return 0;
}
