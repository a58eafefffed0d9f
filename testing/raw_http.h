// An HTTP/1.1 exchange over a plain loopback socket: the request goes out byte for byte as given
// (ordinary clients normalise targets such as "/a/../b" before sending), the whole reply is read
// until the server closes the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::testing {

struct RawReply {
  int status = 0;
  // In the order received, names as written.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The value of the first header of this name (compared without case).
  std::optional<std::string> header(std::string_view name) const;
  // The header names, lower-cased, in the order received.
  std::vector<std::string> header_names() const;
};

// A reader that stops reading once, for `pause`, after `pause_after` bytes of the reply.
struct ReadPause {
  size_t pause_after = 0;
  std::chrono::milliseconds pause{0};
};

// Sends `request` to 127.0.0.1:port and reads the reply; none when the connection fails or no
// complete reply arrives within the timeout.
std::optional<RawReply> raw_exchange(uint16_t port, std::string_view request,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                     ReadPause read_pause = {});

// "<method> <target> HTTP/1.1" with the Host header (none when empty) and "Connection: close".
std::string raw_request(std::string_view method, std::string_view target, std::string_view host);

// A blocking TCP socket connected to 127.0.0.1:port, or -1 when the connection fails.
int connect_loopback(uint16_t port);

// Connections to 127.0.0.1:port that send nothing, open until this is destroyed (as a client that
// opens sockets and leaves them idle). The connections are made side by side, each given up to
// `wait` to be established. With a `request`, each sends it once established and never reads the
// reply, with a small receive buffer (as a client that asks for a large file and stops).
class IdleConnections {
 public:
  IdleConnections(uint16_t port, int count, std::chrono::milliseconds wait = std::chrono::seconds(10),
                  std::string_view request = {});
  ~IdleConnections();
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;
  // How many were established.
  int established() const { return established_; }
  // How many the server has not closed.
  int still_open() const;

 private:
  std::vector<int> sockets_;
  int established_ = 0;
};

}  // namespace qel::testing
