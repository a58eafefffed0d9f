// Set-up shared by the program's small loopback HTTP servers (cpp-httplib): many connections may
// be open at once, idle ones included, without the others waiting.
//
//   httplib::Server server;
//   server.set_pre_routing_handler(...);
//   QEL_TRY(int port, http::bind_loopback_server(server));   // 127.0.0.1, a port the system chooses
//   std::thread([&] { server.listen_after_bind(); });
//
// - Backlog: the system's largest (SOMAXCONN), not the library's 5.
// - Workers: a pool that grows with the connections open, up to kLoopbackMaxWorkers, and shrinks
//   again when they close. The library gives each connection a worker for as long as it is open,
//   idle ones too, so a fixed handful of workers let a few idle sockets stall every other client.
// - Time-outs: an idle connection is closed after kLoopbackIdleSeconds without a request; a
//   request's head and body must keep arriving (kLoopbackReadSeconds without a byte ends it); a
//   reply is written for as long as the client keeps reading (kLoopbackWriteSeconds without any
//   room in the socket ends it), so a slow but live reader receives the whole body.
#pragma once

#include <cstddef>

#include "common/result.h"

namespace httplib {
class Server;
}

namespace qel::http {

inline constexpr size_t kLoopbackMaxWorkers = 1024;
inline constexpr int kLoopbackIdleSeconds = 2;
inline constexpr int kLoopbackReadSeconds = 5;
inline constexpr int kLoopbackWriteSeconds = 300;

// Sets the pool and time-outs above on `server` and binds it to 127.0.0.1 on a port the system
// chooses; the port, or the system's error text. Call before any listen.
Result<int> bind_loopback_server(httplib::Server& server);

}  // namespace qel::http
