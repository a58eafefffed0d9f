// A hostile dashboard answers GetInfo with one reply message far over the protocol's 64 MiB
// limit. The dashboard runs in its own process (Python grpcio, the same gRPC core), so the
// client's peak resident memory is its own: the line gives the call's status and how far the
// client's peak grew while the reply came. The channel's memory quota cuts the reply off with
// the core's "Buffers full", which the call passes on as it is: a dashboard may send that status
// too, and nothing tells the two apart.
//
//   reply 1073741824 bytes: code 8 "Buffers full"; peak grew 129 MiB
//
// qel_dashboard_receive_limit_bench [reply bytes, default 1 GiB]
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned long long size = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (1ull << 30);
  const std::string script = "/tmp/qel-receive-limit-bench.py";
  if (FILE* f = std::fopen(script.c_str(), "w")) {
    std::fputs(kServer, f);
    std::fclose(f);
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
    std::remove(script.c_str());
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
  if (reply.ok()) {
    std::printf("reply %llu bytes: accepted; peak grew %ld MiB\n", size, (after - before) / 1024);
  } else {
    std::printf("reply %llu bytes: code %d \"%s\"; peak grew %ld MiB\n", size, reply.error().code,
                reply.error().message.c_str(), (after - before) / 1024);
  }
  std::fflush(stdout);
  stop_server();
  return 0;
}
