// One connection between a client and gRPC's core, as the front carries it (front/front.h). The
// front ends the client's HTTP/2 with a server session of libnghttp2 and speaks to the core with a
// client session of its own: the library keeps every stream's state, the concurrent-stream limit it
// announces (100), the flow-control windows, the reset and control-frame accounting, and refuses
// what breaks HTTP/2 (a HEADERS frame on a lower idle stream id, a frame larger than announced, a
// malformed header block, CONTINUATION and SETTINGS floods).
//
// The core settles some request bodies before the router sees them: a message flag of 2 to 255
// reaches the router as an empty message, a second message cut short at the end of the body is
// dropped, a length past the limit is not refused on its prefix, an encoding name the core does not
// know is dropped with its header, and a unary call runs on its first whole message before its body
// has ended. So every request of a Dashboard method is checked here as it arrives, and its body is
// handed to the core only once it has ended with END_STREAM and passed every check; one that breaks
// a rule is answered by the front with its status and never reaches the core's end of body:
//
//   "grpc-encoding" other than "identity"     12 "Content is compressed with `V` which isn't supported"
//   a message flag 1                          13 "protocol error: received message with compressed-flag ..."
//   a message flag 2 to 255                   13 "protocol error: received message with invalid compression flag: F ..."
//   a length past the request limit           11 "Error, decoded message length too large: ..." (on its prefix)
//   a body that ends inside a message         13 "Unexpected EOF decoding stream."
//
// A body that ends by a reset or a closed connection is no request: the core's stream is reset. A
// path that names no method and no other service gets the router's not-implemented answer from here,
// its body unread. Request bytes waiting for the core count against a budget shared by every
// connection of one front; past it, no window is given back until bytes leave.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct nghttp2_session;

namespace qel::dashboard_server::front {

// How long a new connection may take to send its preface and SETTINGS before it is closed.
inline constexpr std::chrono::milliseconds kGreetingTime{10'000};

// Request bytes that every connection of one front holds for the core.
struct HeldBytes {
  std::atomic<int64_t> bytes{0};
  int64_t budget = 128 << 20;
};

struct FrameRules {
  // The paths whose request bodies are checked (the Dashboard methods).
  std::function<bool(std::string_view path)> checked_path;
  // The paths of the core's other services (server reflection), passed on unchecked. Any other path
  // gets the not-implemented answer.
  std::function<bool(std::string_view path)> other_service_path;
  // The largest message a request may announce.
  size_t request_limit = 0;
  std::shared_ptr<HeldBytes> held = std::make_shared<HeldBytes>();
  std::chrono::milliseconds greeting_time = kGreetingTime;
};

class ConnectionFrames {
 public:
  explicit ConnectionFrames(FrameRules rules);
  ~ConnectionFrames();
  ConnectionFrames(const ConnectionFrames&) = delete;
  ConnectionFrames& operator=(const ConnectionFrames&) = delete;

  // Bytes read from the client, and from the core.
  void from_client(std::string_view bytes);
  void from_core(std::string_view bytes);
  // The core's end is closed: every stream it had not finished is reset towards the client.
  void core_closed();
  // Appends what is due to the client (the core), until about `room` bytes were added.
  void take_for_client(std::string& out, size_t room);
  void take_for_core(std::string& out, size_t room);
  bool client_wants_write() const;
  bool core_wants_write() const;

  // The client sent its preface and its SETTINGS: from here on the core may be reached.
  bool greeted() const { return greeted_; }
  // Nothing more passes: the connection closes once what is due to the client is written.
  bool finished() const;
  // Gives back the window held back while the budget was spent; true when some is still held back.
  bool retry_held();
  bool holding_back() const { return !held_back_.empty(); }

  struct Stream;

 private:
  friend struct Callbacks;
  void feed_client(std::string_view bytes);
  void request_ready(Stream& s);
  void body_data(Stream& s, std::string_view data);
  void body_ended(Stream& s, bool by_trailers);
  void refuse(Stream& s, int code, const std::string& message,
              const std::vector<std::pair<std::string, std::string>>& extra = {});
  void answer(Stream& s, std::vector<std::pair<std::string, std::string>> fields);
  void detach_core(Stream& s, bool reset);
  void client_stream_closed(int32_t id, uint32_t error_code);
  void core_stream_closed(int32_t id, uint32_t error_code);
  void core_headers_done(Stream& s, bool response, bool end_stream);
  void submit_pending();
  void hold(Stream& s, size_t n);
  void release(Stream& s, size_t n);
  void give_back_core(int32_t core_id, size_t n);

  FrameRules rules_;
  nghttp2_session* client_ = nullptr;  // the server side of the client's connection
  nghttp2_session* core_ = nullptr;    // the client side of the core's
  bool broken_ = false;
  bool greeted_ = false;
  bool core_closed_ = false;
  std::unordered_map<int32_t, std::unique_ptr<Stream>> streams_;  // by the client's stream id
  std::vector<int32_t> to_submit_;  // requests whose header block is whole, not yet sent to the core
  std::vector<int32_t> held_back_;  // streams with window held back for the budget
  uint64_t resets_ = 0, completed_ = 0;
  // The client's frame heads, read alongside the library.
  size_t preface_left_ = 24;
  uint8_t head_[9] = {};
  size_t head_have_ = 0;
  uint64_t payload_left_ = 0;
  uint32_t highest_request_ = 0;
};

}  // namespace qel::dashboard_server::front
