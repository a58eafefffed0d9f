// The dashboard server's listener: it accepts the TCP connections and, once a connection has sent
// its preface and SETTINGS, hands gRPC's core one end of a socket pair for it, carrying the bytes
// between the two and checking the frames on their way (front/frames.h). A few threads share the
// connections, each carrying its own. The core never listens itself.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "qel_dashboard_server/front/frames.h"

namespace qel::dashboard_server::front {

class RequestFront {
 public:
  // Listens on `address` ("host:port", port 0 for one the system chooses). `hand_to_core` takes the
  // core's end of each accepted connection (and owns it from then on).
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
