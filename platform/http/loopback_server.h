// The program's small loopback HTTP servers (cpp-httplib), made safe for any local client: many
// connections may be open at once, idle or slow ones included, without the others waiting.
//
//   http::LoopbackServer server;
//   server.set_pre_routing_handler(...);
//   QEL_TRY(int port, http::bind_loopback_server(server));   // 127.0.0.1, a port the system chooses
//   std::thread([&] { server.listen_after_bind(); });
//
// - Backlog: the system's largest (SOMAXCONN), not the library's 5.
// - Request heads: a connection costs no thread while its request head arrives. One watcher thread
//   collects the head of every open connection; only a complete head goes to a worker. A head must
//   be complete within kLoopbackHeadSeconds of its first byte and within kLoopbackMaxHeadBytes;
//   a connection that sends nothing is closed after kLoopbackIdleSeconds. So slow or idle
//   sockets, however many, hold no worker and delay nobody.
// - Workers: a pool that grows with the requests being answered and shrinks again: one worker per
//   core (at least 4, at most 32) starts as soon as a request waits for one; past that, up to
//   kLoopbackMaxWorkers, one more each 2 ms in which requests waited and none was taken up (the
//   workers all held by handlers that do not end). So a handler that holds its worker delays no
//   other for long, and a burst of quick requests starts no thread for each. A worker only makes
//   the reply: what the library writes is kept with the
//   connection, and the watcher's event loop sends it as the client makes room, followed by the
//   body a handler gave with send_file_body, straight from its open file. So a client that does not
//   read holds no worker and no copy of the file, only its connection. A reply is sent for as long
//   as the client keeps reading (kLoopbackWriteSeconds without any room in the socket ends it), so
//   a slow but live reader receives the whole body.
// - Bodies are never read: these servers answer GET and HEAD. A request that announces a body is
//   answered and its connection closed.
// - What the library would decide by itself is turned off: `Range` and `If-Range` never reach it
//   (every answer is whole, as without them), and header values reach the handlers exactly as
//   received (the library would percent-decode them).
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/files.h"
#include "common/result.h"

namespace qel::http {

inline constexpr size_t kLoopbackMaxWorkers = 1024;
inline constexpr int kLoopbackIdleSeconds = 2;
inline constexpr int kLoopbackHeadSeconds = 10;
inline constexpr size_t kLoopbackMaxHeadBytes = 64 * 1024;
inline constexpr int kLoopbackWriteSeconds = 300;

// The limits on a connection while its request head arrives (the constants above by default).
struct LoopbackLimits {
  std::chrono::milliseconds idle = std::chrono::seconds(kLoopbackIdleSeconds);  // no byte of a head yet
  std::chrono::milliseconds head = std::chrono::seconds(kLoopbackHeadSeconds);  // first byte to end of head
  size_t max_head_bytes = kLoopbackMaxHeadBytes;
};

class LoopbackServer : public httplib::Server {
 public:
  explicit LoopbackServer(LoopbackLimits limits = {});
  ~LoopbackServer() override;
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  struct Watcher;
  struct Connection;

 private:
  // Called by the library for each accepted socket: hands it to the watcher.
  bool process_and_close_socket(socket_t sock) override;
  // Makes the replies to the complete heads received (up to the first with a file body) and hands
  // the connection to the watcher to send them.
  void answer(std::unique_ptr<Connection> connection);

  const LoopbackLimits limits_;
  std::unique_ptr<Watcher> watcher_;
};

// A reply body read from an open file while it is sent. Copies share the file, closed with the
// last of them.
struct FileBody {
  std::shared_ptr<const int> fd;
  size_t size = 0;  // the length of the body, from the start of the file
};

// The body of an opened file: its descriptor, from now on shared, and the size it had when opened.
FileBody file_body(files::OpenedFile file);

// Answers with the file's first `body.size` bytes as the body (Content-Length and Content-Type
// set on `res`; its status is the caller's). The body is sent by the LoopbackServer's event loop
// after the head; a file that shrinks meanwhile ends the connection short. Only a LoopbackServer's
// handler has such a body: called anywhere else, `res` is left as it is and the answer is an error.
[[nodiscard]] Status send_file_body(httplib::Response& res, FileBody body, const std::string& content_type);

// Sets the time-outs above on `server` and binds it to 127.0.0.1 on a port the system chooses; the
// port, or the system's error text. Call before any listen.
Result<int> bind_loopback_server(LoopbackServer& server);

// Whether the request's Host header may be looked at: none, or exactly one Host line whose value is
// a host (a name, an IPv4 address or "[IPv6]") with an optional ":port". A request with more than
// one Host line, or with one that is not such a value, is answered 400.
bool host_header_acceptable(const httplib::Request& req);

// Whether the library refused this request (a bare 400, seen in the error handler) only because it
// does not know the request's method: a well-formed request line with a method token other than
// those the library knows. Such a request is answered as any other method but GET and HEAD.
bool refused_for_unknown_method(const httplib::Request& req, const httplib::Response& res);

}  // namespace qel::http
