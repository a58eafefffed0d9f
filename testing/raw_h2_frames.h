// Hand-made HTTP/2 frames on a plain loopback connection, for the requests no HTTP/2 library sends:
// even or falling stream ids, resets right after the headers, frames larger than the peer allows,
// prefaces cut short or missing. The frames are built byte for byte; only the server's header
// blocks are decoded (libnghttp2's HPACK inflater, one per connection).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::testing::h2raw {

// Frame types, flags, settings and error codes as HTTP/2 numbers them.
inline constexpr uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4, kPing = 0x6, kGoaway = 0x7,
                         kWindowUpdate = 0x8, kContinuation = 0x9;
inline constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPriority = 0x20;
inline constexpr uint16_t kHeaderTableSize = 0x1, kMaxConcurrentStreams = 0x3, kInitialWindowSize = 0x4,
                          kMaxFrameSize = 0x5, kMaxHeaderListSize = 0x6;
inline constexpr uint32_t kNoError = 0x0, kProtocolError = 0x1, kFrameSizeError = 0x6, kRefusedStream = 0x7,
                          kCancel = 0x8, kEnhanceYourCalm = 0xb;
// The client connection preface (24 bytes).
inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct Field {
  std::string name, value;
  bool operator==(const Field&) const = default;
};
struct Frame {
  uint8_t type = 0, flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

// A frame's 9-byte head and its payload.
std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload);
std::string settings(const std::vector<std::pair<uint16_t, uint32_t>>& values = {});
std::string settings_ack();
std::string window_update(uint32_t stream, uint32_t increment);
std::string rst_stream(uint32_t stream, uint32_t code);
std::string ping(bool ack = false);
std::string goaway(uint32_t last_stream, uint32_t code);
// HPACK pieces: an integer of a `prefix_bits`-bit prefix whose first byte's other bits are `high`,
// and a string literal (not Huffman-coded).
void hpack_integer(std::string& out, uint8_t high, int prefix_bits, uint64_t v);
void hpack_string(std::string& out, std::string_view s);
// HPACK literal fields without indexing (stateless, so any block can be sent in any order).
std::string header_block(const std::vector<Field>& fields);
// A gRPC request's HEADERS frame: POST (or `method`), http, the path, authority, content-type
// application/grpc, te trailers, then `extra`.
std::string request_headers(uint32_t stream, std::string_view path, bool end_stream,
                            const std::vector<Field>& extra = {}, std::string_view method = "POST");
// A DATA frame; `pad` > 0 sends it PADDED with that many zero bytes after the data.
std::string data(uint32_t stream, std::string_view bytes, bool end_stream, uint8_t pad = 0);
// A gRPC message: its flag, its length (`length` when given, whatever the bytes) and the bytes.
std::string grpc_message(std::string_view message, uint8_t flag = 0, std::optional<uint32_t> length = {});

struct StreamAnswer {
  std::vector<Field> headers, trailers;  // decoded (the connection's HPACK inflater), in order
  std::string data;                      // DATA payloads joined (padding left out)
  std::optional<uint32_t> reset;         // RST_STREAM code received
  bool ended = false;                    // END_STREAM received
  size_t header_blocks = 0;              // header blocks received
  size_t after_end = 0;                  // HEADERS and DATA frames received after END_STREAM

  // The first value of `name` among the headers, then the trailers.
  std::optional<std::string> header(std::string_view name) const;
};
struct Answer {
  std::map<uint32_t, StreamAnswer> streams;
  std::vector<std::pair<uint16_t, uint32_t>> server_settings;  // the peer's first SETTINGS
  bool got_settings = false;                                   // that SETTINGS arrived
  size_t settings_acks = 0;                                    // SETTINGS ACKs received
  std::optional<uint32_t> goaway;              // GOAWAY error code received
  std::optional<uint32_t> goaway_last_stream;  // and the last stream it names
  bool closed = false;                         // the server closed the connection
  std::map<uint32_t, uint64_t> window_given;   // the WINDOW_UPDATE increments received, by stream
  // A frame or header block this side could not read (the connection is then taken as closed).
  std::string broken;

  // The value of one of the server's settings when its first SETTINGS named it.
  std::optional<uint32_t> setting(uint16_t id) const;
};

class Connection {
 public:
  // Connects to 127.0.0.1:port; with `preface`, sends the client preface and an empty SETTINGS (and
  // ACKs the server's SETTINGS as they come while reading). Pings are answered either way, and
  // DATA the server sends is given back in WINDOW_UPDATEs on the connection and its stream.
  static std::optional<Connection> open(int port, bool preface = true);
  // Writes all of `bytes`, reading what the server sends meanwhile. False once the server closed
  // (or nothing could be written for the stall limit, 10 s unless set).
  bool send(std::string_view bytes);
  // Sends SETTINGS of `values`; a SETTINGS_HEADER_TABLE_SIZE among them is applied to this side's
  // decoder when the server acknowledges it, as a strict HTTP/2 client does (its next header block
  // must then begin with a table size update when the size shrank). SETTINGS sent as bytes with
  // send() are not applied.
  bool send_settings(const std::vector<std::pair<uint16_t, uint32_t>>& values);
  void set_stall_limit(std::chrono::milliseconds limit);
  // Writes `bytes` reading nothing of what the server sends (a client that never reads), for at
  // most `bound`; false when the connection failed or the bound ran out first.
  bool send_unread(std::string_view bytes, std::chrono::milliseconds bound);
  // Reads until `done(answer)` is true, the connection closes, or `timeout` passes.
  Answer& read(std::chrono::milliseconds timeout, const std::function<bool(const Answer&)>& done = {});
  Answer& answer();
  int fd() const;
  void close();

  // When the connection was opened, and when this side saw it closed.
  std::chrono::steady_clock::time_point opened_at() const;
  std::optional<std::chrono::steady_clock::time_point> closed_at() const;

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  struct State;

 private:
  explicit Connection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qel::testing::h2raw
