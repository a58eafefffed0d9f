// The dashboard server's listener: it accepts the TCP connections and, once a connection has sent
// its preface and SETTINGS (only looked at, left for the core to read), hands it to gRPC's core.
// From then on the core's own reads and writes of the connection pass through the frames' reading
// (front/frames.h, by way of qel_dashboard/socket_hooks.h), so every byte is checked on its way
// without waiting for another thread. The listener's threads wait for greetings, and keep the
// timers and write watches of the connections the core serves. The core never listens itself.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "qel_dashboard_server/front/frames.h"

namespace qel::dashboard_server::front {

class RequestFront {
 public:
  // Listens on `address` ("host:port", port 0 for one the system chooses). `hand_to_core` takes
  // each greeted connection (and owns it from then on).
  static Result<std::unique_ptr<RequestFront>> start(const std::string& address, FrameRules rules,
                                                     std::function<void(int fd)> hand_to_core);
  // Stops at once: the listener and every connection are closed.
  ~RequestFront();
  RequestFront(const RequestFront&) = delete;
  RequestFront& operator=(const RequestFront&) = delete;

  int port() const;
  // No connection is accepted (or handed to the core) once this returns; open ones go on.
  void stop_accepting();

  struct Loop;

 private:
  RequestFront() = default;
  std::unique_ptr<Loop> loop_;
};

}  // namespace qel::dashboard_server::front
