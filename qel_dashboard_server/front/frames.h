// The HTTP/2 frames of one connection between a client and gRPC's core, read on their way through
// the front (front/front.h). The core settles some request bodies before the router sees them: a
// frame flag of 2 to 255 reaches the router as an empty message, a second message cut short at the
// end of the body is dropped, a length past the limit is not refused on its prefix, and an encoding
// name the core does not know is dropped with its header. Here every request of a Dashboard method
// is checked as it arrives, and a request that breaks a rule is answered with its status by the
// front and reset towards the core, which therefore never ends its body and never runs its
// operation:
//
//   "grpc-encoding" other than "identity"     12 "Content is compressed with `V` which isn't supported"
//   a message flag 1                          13 "protocol error: received message with compressed-flag ..."
//   a message flag 2 to 255                   13 "protocol error: received message with invalid compression flag: F ..."
//   a length past the request limit           11 "Error, decoded message length too large: ..." (on its prefix)
//   a body that ends inside a message         13 "Unexpected EOF decoding stream."
//
// What goes from the client to the core passes byte for byte, apart from the frames of a refused
// request (whose connection window is given back to the client). What goes from the core to the
// client passes too, except its header blocks: those are decoded and encoded again here, so that
// an answer of the front's own and the core's late frames of a refused request (dropped, their
// window given back to the core) leave the header compression of both sides in step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct nghttp2_hd_inflater;
struct nghttp2_hd_deflater;

namespace qel::dashboard_server::front {

struct FrameRules {
  // The paths whose request bodies are checked (the Dashboard methods); others pass unread.
  std::function<bool(std::string_view path)> checked_path;
  // The largest message a request may announce.
  size_t request_limit = 0;
};

// Bytes read but not yet taken as whole frames.
class Pending {
 public:
  std::string_view view() const { return std::string_view(bytes_).substr(start_); }
  void append(const char* data, size_t n) { bytes_.append(data, n); }
  void consume(size_t n);
  size_t size() const { return bytes_.size() - start_; }

 private:
  std::string bytes_;
  size_t start_ = 0;
};

class ConnectionFrames {
 public:
  explicit ConnectionFrames(FrameRules rules);
  ~ConnectionFrames();
  ConnectionFrames(const ConnectionFrames&) = delete;
  ConnectionFrames& operator=(const ConnectionFrames&) = delete;

  // Takes the whole frames of `in` that the client sent; appends what goes on to the core and what
  // the front answers the client itself.
  void from_client(Pending& in, std::string& to_core, std::string& to_client);
  // Takes the whole frames of `in` that the core sent; appends what goes on to the client and the
  // window the front gives back to the core.
  void from_core(Pending& in, std::string& to_client, std::string& to_core);
  // The connection broke a rule of HTTP/2 that the front cannot carry on through (a frame it cannot
  // read, a header block it cannot decode): it is closed.
  bool broken() const { return broken_; }

 private:
  // A Dashboard method's request whose body is read here (or that was refused).
  struct Stream {
    uint8_t prefix[5] = {};      // the message prefix being gathered
    uint8_t prefix_have = 0;
    uint64_t payload_left = 0;   // bytes of the current message still to come
    bool client_ended = false;
    bool core_began = false;     // the core sent the answer's header block
    bool refused = false;
  };
  struct Refusal {
    int code;
    std::string message;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  struct HeaderField {
    std::string name, value;
    bool never_index;
  };

  void client_frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload, std::string_view whole,
                    std::string& to_core, std::string& to_client);
  void client_headers(uint32_t stream, uint8_t flags, std::string_view fragment, bool is_headers, std::string_view whole,
                      std::string& to_core, std::string& to_client);
  void core_frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload, std::string_view whole,
                  std::string& to_client, std::string& to_core);
  void core_block_ended(std::string& to_client);
  std::optional<Refusal> check_data(Stream& s, std::string_view data) const;
  void refuse(uint32_t id, Stream& s, const Refusal& r, std::string& to_core, std::string& to_client);
  void emit_block(uint32_t stream, bool end_stream, const std::vector<HeaderField>& fields, std::string& to_client);
  void remember_refused(uint32_t id);
  void forget(uint32_t id);
  void client_settings(std::string_view payload);
  void core_settings(std::string_view payload);

  FrameRules rules_;
  nghttp2_hd_inflater* client_inflater_ = nullptr;  // the client's header blocks, as the core reads them
  nghttp2_hd_inflater* core_inflater_ = nullptr;    // the core's header blocks
  nghttp2_hd_deflater* deflater_ = nullptr;         // the header blocks the client reads
  bool broken_ = false;

  size_t preface_left_ = 24;
  // A client header block spanning CONTINUATION frames.
  std::optional<uint32_t> client_block_stream_;
  bool client_block_request_ = false;  // a request's first block, not trailers
  bool client_checked_ = false;  // the block's path reaches a method
  std::string client_encoding_;
  bool client_has_encoding_ = false;
  bool client_block_end_stream_ = false;
  uint32_t last_client_stream_ = 0;
  std::string client_block_;
  std::string held_for_core_;  // frames of the front's own for the core, held while a client block is open
  uint32_t client_table_ = 4096, core_table_ = 4096;  // the header table sizes each decoder was given

  // A core header block spanning CONTINUATION frames.
  std::optional<uint32_t> core_block_stream_;
  bool core_block_end_stream_ = false;
  std::string core_block_;

  uint32_t client_max_frame_ = 16384;
  uint32_t core_max_frame_ = 16384;  // the largest frame the core announced it takes
  std::unordered_map<uint32_t, Stream> streams_;
  std::deque<uint32_t> refused_order_;  // refused streams kept for the core's late frames, oldest first
};

}  // namespace qel::dashboard_server::front
