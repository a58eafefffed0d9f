// An HTTP proxy stand-in on 127.0.0.1 (a free port) for tests of "other hosts" that must go
// through a proxy: whatever host a request names, the proxy connects to 127.0.0.1 on the port it
// names, so a made-up host name such as "hub.example" reaches a loopback server only through it.
//   CONNECT host:port HTTP/1.1          a tunnel ("200 Connection established"), then bytes both ways
//   GET http://host:port/path HTTP/1.1  forwarded as "GET /path" with "Connection: close", one
//                                       request per connection
// Every request line is recorded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace qel::testing {

class ConnectProxy {
 public:
  static Result<std::unique_ptr<ConnectProxy>> start();
  ~ConnectProxy();

  uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:<port>"
  std::vector<std::string> request_lines() const;

  struct State;

 private:
  explicit ConnectProxy(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace qel::testing
