// The dashboard server's listener: it accepts the TCP connections, ends each client's HTTP/2 itself
// and speaks to gRPC's core over one end of a socket pair per connection (front/frames.h). The core
// never listens itself. A connection is handed to the core only once the client has sent its preface
// and its SETTINGS, within a time limit; connections are spread over a few threads, each serving its
// own, so that no connection waits behind another's bytes.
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
  // core's end of each greeted connection (and owns it from then on).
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
