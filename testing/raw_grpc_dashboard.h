// A dashboard on 127.0.0.1 (any free port) that answers gRPC requests with hand-made HTTP/2
// replies, byte for byte as a test scripts them: header blocks, message frames with any flag,
// trailers or none, header values that no gRPC server would send (a "grpc-encoding" it did not
// apply, a "grpc-message" that is not UTF-8), or nothing at all. Built on libnghttp2, which keeps
// the HTTP/2 framing, flow control and header compression right; the gRPC layer above it is the
// script's.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One gRPC message frame: the flag byte, the length as 4 bytes big-endian, the bytes.
std::string grpc_frame(std::string_view message, uint8_t flag = 0);

struct RawGrpcReply {
  int http_status = 200;
  // After ":status" and "content-type: application/grpc", in this order.
  HeaderList headers{};
  // One DATA frame each (use grpc_frame for message frames).
  std::vector<std::string> data{};
  // The trailing header block; none: the body ends with the last DATA frame. A reply with no
  // data and no trailers is a header block alone that ends the stream (trailers-only).
  std::optional<HeaderList> trailers = HeaderList{{"grpc-status", "0"}};
  // Send nothing for the request and keep the connection open.
  bool silent = false;
  // Send the header block and this many DATA pieces, then nothing more, keeping the connection
  // open (0: the header block alone).
  std::optional<size_t> silent_after{};
  // A pause before each DATA piece (and before the trailers), for a reply that arrives slowly.
  std::chrono::milliseconds pause{0};
  // While the reply is held (silent_after), an HTTP/2 PING on its connection this often: bytes
  // that arrive while no byte of the reply does.
  std::optional<std::chrono::milliseconds> ping_every{};
  // While the reply is held (silent_after), an empty DATA frame this often, on the reply's own stream
  // or (`empty_data_stream`) on another one, which the client never opened.
  std::optional<std::chrono::milliseconds> empty_data_every{};
  std::optional<uint32_t> empty_data_stream{};

  // An empty message (which decodes as any reply type) and status 0.
  static RawGrpcReply ok();
  // A header block alone with "grpc-status".
  static RawGrpcReply trailers_only(HeaderList headers);
};

class RawGrpcDashboard {
 public:
  RawGrpcDashboard();  // listening once made; port() is 0 when it could not listen
  ~RawGrpcDashboard();
  RawGrpcDashboard(const RawGrpcDashboard&) = delete;
  RawGrpcDashboard& operator=(const RawGrpcDashboard&) = delete;

  int port() const;
  std::string address() const;  // "http://127.0.0.1:PORT"

  // The reply for one method path ("/qel_dashboard.Dashboard/Login"); other paths get ok().
  void answer(const std::string& path, RawGrpcReply reply);
  // The paths of the requests received so far, in order.
  std::vector<std::string> paths() const;
  // The header blocks of the requests received so far, in order.
  std::vector<HeaderList> request_headers() const;
  // Closes the listening socket, so later connections are refused, then every connection, and
  // returns once each client has closed its end (at most 10 s): a client that answers a call after
  // stop() has seen the dashboard go and sends nothing on the old connection.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qel::testing
