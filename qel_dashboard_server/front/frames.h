// The HTTP/2 frames of one connection between a client and gRPC's core, read on their way through
// the front (front/front.h). The front keeps the state of every stream of the connection itself,
// so that what reaches the core is a well-formed request whatever came before it, and it answers
// on its own whatever the core would settle in a weaker way:
//
//   a stream id that is even, or at or below one opened before     GOAWAY PROTOCOL_ERROR
//   a frame longer than 16,384 bytes (what the front announces)    GOAWAY FRAME_SIZE_ERROR
//   a new stream past the 100 open ones the front announces        RST_STREAM REFUSED_STREAM
//   resets faster than completions (a burst of 100, then 33 a  
//   second, plus one per completed stream)                          GOAWAY ENHANCE_YOUR_CALM
//   frames the front drops (PRIORITY, unknown types, WINDOW_UPDATE
//   and RST_STREAM of streams the core never heard of or that are
//   closed, late DATA and header blocks of closed ones)
//   faster than completions (a burst of 1,000, then 100 a second,
//   plus one per completed stream)                                  GOAWAY ENHANCE_YOUR_CALM
//   more than 1,000 PINGs or SETTINGS the core has not answered yet GOAWAY ENHANCE_YOUR_CALM
//   a path that names no Dashboard method and no other service     12, "grpc-status" before "content-type"
//   "grpc-encoding" other than "identity"                           12 "Content is compressed with `V` which isn't supported"
//   a header list past the SETTINGS_MAX_HEADER_LIST_SIZE the front  8 "received initial metadata size exceeds limit"
//   announces (the core's bound less what the front adds to a        (trailers: 8 "received trailing metadata size
//   request, at most 16,384), counted as name + value + 32 a field    exceeds limit"); a refused header block costs
//   while the block decodes; the rest of the block is decoded for     the connection as a reset does
//   the header table, never built
//   a message flag 1                                                13 "protocol error: received message with compressed-flag ..."
//   a message flag 2 to 255                                         13 "protocol error: received message with invalid compression flag: F ..."
//   a length past the request limit                                 11 "Error, decoded message length too large: ..." (on its prefix)
//   a body that ends inside a message                               13 "Unexpected EOF decoding stream."
//
// A refused request that reached the core is reset towards it. Every Dashboard method is unary:
// of a request's body, the first message passes on as it arrives but its last byte, which is held
// with all that follows it (more messages, which the router reads too) and goes to the core only
// with the body's end (END_STREAM, or trailers that pass), once every byte of the body was
// checked. So no message of a request is whole at the core before the request ended whole: a body
// cut by a reset, a refusal (of a later message, of the trailers) or a closed connection never
// becomes a request the core runs. With FrameRules::trailers set, a body that ends whole holding
// exactly one message is marked so for the router before its end goes on (front/call_trailers.h),
// which then runs the call once it read that message. What is held is at most 64 KiB and a byte
// (the window of those bytes is not given back meanwhile); past it the request is refused with 8
// "a unary request's messages after its first take more than 65536 bytes". DATA passes on in
// frames of the front's own (their padding is given back to the client as window); besides that
// tail no frame is held longer than its own 16,384 bytes. Each stream gets one answer: a header
// block or DATA of the core on a stream it already ended is dropped.
//
// One read of the client's bytes is at most 256 KiB: one that brings nothing for the core (only
// frames the front drops) gives the core an empty frame of a type it ignores, so the core's thread
// goes back to its other work before it reads on.
//
// Header blocks of the client are decoded and encoded again towards the core: a request of a
// Dashboard method goes on as a POST with "te: trailers" and a gRPC content type, whatever method
// it came with, since the method router reads the path alone; with FrameRules::trailers set it also
// carries "qel-front-call", the front's name of the call (one the client sent is dropped), and the
// fields of its trailers, once they passed, are kept under that name for the router before the
// body's end goes on (front/call_trailers.h); the stream's going forgets what the router did not
// take. The trailers still go on to the core as well. The core's header blocks pass to
// the client byte for byte, using the client's header table as the client allows; the front's own
// answers are literal fields that no table keeps, so they leave it as it was, but for the dynamic
// table size update that begins the first header block the client gets after the core acknowledged
// a SETTINGS_HEADER_TABLE_SIZE of the client below the core's 4,096-byte table (RFC 7541 section
// 4.2): when that block is the front's, it begins with the smallest size acknowledged since the
// client's last header block. A late header block
// of the core for a stream the front answered itself is dropped; when it would have changed the
// client's header table (in a race of the core's answer with the front's), the connection ends
// with GOAWAY INTERNAL_ERROR, since what the core sends after it could not be read.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qel_dashboard_server/front/call_trailers.h"

struct nghttp2_hd_inflater;
struct nghttp2_hd_deflater;

namespace qel::dashboard_server::front {

// What the front adds at most to a Dashboard request's header list besides the call name, counted
// as SETTINGS_MAX_HEADER_LIST_SIZE counts a field (name, value and 32): ":method" POST, ":scheme"
// http, a gRPC "content-type" and "te" trailers, where the client sent none of them (or shorter
// values, which the front's take the place of).
inline constexpr uint32_t kRequestFieldsRoom = (7 + 4 + 32) + (7 + 4 + 32) + (12 + 16 + 32) + (2 + 8 + 32);
// All that the front adds at most to a Dashboard request's header list: the fields above, and the
// call name when it names calls. The front announces the core's bound less this, so that no list
// within what it announced passes the core's bound once the front's fields are in it.
constexpr uint32_t added_to_requests(bool names_calls) {
  return kRequestFieldsRoom + (names_calls ? CallTrailers::kCallNameRoom : 0);
}

struct FrameRules {
  // The paths whose request bodies are checked (the Dashboard methods).
  std::function<bool(std::string_view path)> checked_path;
  // The other paths the core serves (its reflection service); their requests pass unread.
  std::function<bool(std::string_view path)> served_path;
  // The largest message a request may announce.
  size_t request_limit = 0;
  // How long a new connection has to send the preface and its SETTINGS before it is closed; it
  // reaches the core only once it has.
  std::chrono::milliseconds greeting_limit{10000};
  // Open streams a connection may have at once.
  uint32_t max_streams = 100;
  // A connection the front ended is closed (what it made the server keep was let go).
  std::function<void()> ended_connection_closed = {};
  // Where the trailers of Dashboard requests are kept for the router (front/call_trailers.h); with
  // none, no call is named and trailers only go on to the core.
  std::shared_ptr<CallTrailers> trailers = {};
};

// Bytes read but not yet taken.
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

// What the first bytes a client sent tell: wait for more, or the connection may go to the core
// (its preface and first SETTINGS came whole, or it is no greeting at all, which the frames'
// reading then answers).
enum class Greeting { wait, whole };
Greeting greeting_of(std::string_view first_bytes);
// The most bytes a greeting takes: the preface and a SETTINGS frame of the largest size taken.
inline constexpr size_t kLongestGreeting = 24 + 9 + 16384;

class ConnectionFrames {
 public:
  explicit ConnectionFrames(FrameRules rules);
  ~ConnectionFrames();
  ConnectionFrames(const ConnectionFrames&) = delete;
  ConnectionFrames& operator=(const ConnectionFrames&) = delete;

  // Takes what the client sent (all of `in` but the start of a frame other than DATA that has not
  // come whole); appends what goes on to the core and what the front answers the client itself.
  void from_client(Pending& in, std::string& to_core, std::string& to_client);
  // Takes what the core sent; appends what goes on to the client and the window the front gives
  // back to the core.
  void from_core(Pending& in, std::string& to_client, std::string& to_core);
  // The connection is to be closed (after what waits for the client, a GOAWAY among it).
  bool broken() const { return broken_; }
  // The bytes of the front's own frames that wait for the core's frame under way to end.
  size_t answers_waiting() const { return own_to_client_.size(); }
  // Ends the connection with a GOAWAY of `code`: nothing more of it is taken.
  void end_connection(uint32_t code) { connection_error(code); }
  // For a read of the client's bytes that brought the core nothing: appends an empty frame of a
  // type the core ignores, so that its read returns; false while the core is to hear of nothing
  // (before the client's SETTINGS, or once the connection is broken).
  bool nothing_for_core(std::string& to_core);

 private:
  struct Stream {
    bool checked = false;      // a Dashboard method's request: its body is checked and held to its end
    bool client_ended = false;
    bool core_began = false;   // the core sent the answer's header block
    bool core_ended = false;
    uint8_t prefix[5] = {};    // the message prefix being gathered
    uint8_t prefix_have = 0;
    uint64_t payload_left = 0; // bytes of the current message still to come
    bool first_whole = false;  // the first message came whole
    std::string tail;          // the body from the first message's last byte on, not yet given to the core
    bool trailers_kept = false; // its trailers or its one-message mark wait in rules_.trailers for the router
  };
  struct Refusal {
    int code;
    std::string message;
  };
  static Refusal ended_inside_a_message();
  struct Field {
    std::string name, value;
    bool never_index = false;
  };
  // Fields kept from one header block to the next: set in place, so that each field's texts keep
  // their memory and a connection's requests of the same shape allocate nothing for them. Entries
  // past the ones in use keep theirs too; what all of them keep is let go once it passes
  // kKeptFieldBytes (an idle connection keeps a few KiB at most).
  struct Fields {
    std::vector<Field> all;
    size_t used = 0;
    // Whether the fields set since clear() are those of the block before, in the same order.
    bool same = false;
    void clear() {
      same = true;
      kept_used = used;
      used = 0;
    }
    void add(std::string_view name, std::string_view value, bool never_index);
    bool same_as_before() const { return same && used == kept_used; }
    // Once used: the memory is let go when it passed the bound; true when it was.
    bool let_go_if_large();
    const Field* begin() const { return all.data(); }
    const Field* end() const { return all.data() + used; }
    Field* begin() { return all.data(); }
    Field* end() { return all.data() + used; }
    size_t kept_used = 0;
  };
  // The DATA frame of the client being read.
  struct DataFrame {
    bool active = false;
    uint32_t stream = 0;
    bool end_stream = false;
    bool padded = false;
    bool pad_known = false;
    size_t pad = 0;
    size_t data_left = 0;      // the frame's data bytes still to come (its padding not among them)
    size_t left = 0;           // all of its payload still to come
    bool discard = false;      // a stream the core is not to hear of: given back as window
    size_t credit = 0;         // bytes of this frame the core never gets
  };
  // The frame of the core being passed on (or dropped).
  struct CoreFrame {
    bool active = false;
    bool drop = false;
    size_t left = 0;
    bool block = false;       // a frame of a header block
    bool block_ends = false;  // its END_HEADERS
  };

  void connection_error(uint32_t code);
  void client_frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload, std::string& to_core);
  void data_begins(uint8_t flags, uint32_t stream, uint32_t length);
  void data_bytes(std::string_view bytes, bool last, std::string& to_core);
  void data_ends(std::string& to_core);
  void block_ended(std::string& to_core);
  // Decodes the client's header block into `fields`, building no field past the header list
  // limit; false when it does not decode. `fits` tells whether the list stayed within the limit.
  bool decode_block(Fields& fields, bool& fits);
  void new_request(uint32_t id, bool end_stream, const Fields& fields, std::string& to_core);
  void trailers(uint32_t id, Stream& s, const Fields& fields, std::string& to_core);
  std::optional<Refusal> check_data(Stream& s, std::string_view data) const;
  void refuse(uint32_t id, Stream& s, const Refusal& r, std::string& to_core);
  void answer(uint32_t id, const std::vector<Field>& fields, bool client_ended);
  // `call`: the front's name of the call, sent as a literal field no table keeps. `reusable`: the
  // fields are those of the request block sent before.
  void send_block(uint32_t id, bool end_stream, const Field* from, const Field* to, std::string& to_core,
                  std::string_view call = {}, bool reusable = false);
  void send_data(uint32_t id, std::string_view bytes, bool end_stream, std::string& to_core);
  void close_stream(uint32_t id, bool drop_core_frames);
  void stream_done(uint32_t id);
  // The body of a checked request ends whole and goes to the core now: when it holds exactly one
  // message, the router is told so (CallTrailers::mark_one_message).
  void body_ends_whole(uint32_t id, Stream& s);
  // The stream is gone: trailers of it the router did not take are forgotten.
  void forget_trailers(uint32_t id, const Stream& s);
  void spend_reset();
  void spend_dropped();
  void settings_acknowledged();
  void settings_to_core(std::string_view payload, std::string& to_core);
  bool settings_to_client(std::string_view payload, std::string& to_client);
  void own_to_client_now(std::string& to_client);
  void dropped_block_ended();

  FrameRules rules_;
  uint64_t serial_ = 0;  // the connection's serial in rules_.trailers
  nghttp2_hd_inflater* client_inflater_ = nullptr;  // the client's header blocks
  nghttp2_hd_deflater* core_deflater_ = nullptr;    // the header blocks the core reads
  bool broken_ = false;
  size_t preface_left_ = 24;
  bool settings_seen_ = false;
  bool core_settings_passed_ = false;  // the core's first SETTINGS went to the client
  uint32_t inflater_table_ = 4096;  // the largest header table the client's encoder was given

  // A client header block spanning CONTINUATION frames.
  std::optional<uint32_t> block_stream_;
  bool block_end_stream_ = false;
  std::string block_;
  Fields block_fields_;    // the client's last header block, decoded
  Fields request_fields_;  // the last request block as the core gets it
  // The client's last header block as it came, when decoding it changed nothing of the header
  // table and its list fit: the same bytes again decode to the same fields (block_fields_).
  std::string decoded_block_;
  bool decoded_block_valid_ = false;
  // The encoding of request_fields_ the core got last, when it changed nothing of the core's
  // header table: the same fields again encode to the same bytes.
  std::string encoded_request_;
  bool encoded_request_valid_ = false;

  DataFrame data_;
  CoreFrame core_frame_;
  std::optional<uint32_t> core_block_stream_;  // a core header block spanning CONTINUATION frames
  bool core_block_drop_ = false;
  std::string dropped_block_;  // the core's header block being dropped, gathered to be read
  bool dropped_padded_ = false, dropped_priority_ = false;
  std::string own_to_client_;  // the front's own frames, held while a core frame is under way

  uint32_t last_stream_ = 0;       // the highest stream id the client opened
  uint32_t last_core_stream_ = 0;  // the highest stream id the core heard of
  std::unordered_map<uint32_t, Stream> streams_;  // the open streams
  // Streams closed by a reset or an answer of the front, whose frames still on their way are
  // taken quietly: from the client, and from the core (dropped) when `true`.
  std::unordered_map<uint32_t, bool> lingering_;
  // Streams closed once their trailers were kept, newest last: the core may already hold such a
  // request whole and run it, so its trailers wait for the router a while longer.
  std::deque<uint32_t> lingering_trailers_;
  std::deque<uint32_t> lingering_order_;

  // What a connection may spend of something that costs the core and gives nothing back: a burst,
  // refilled at a rate, and one back per completed stream.
  struct Budget {
    Budget(double burst, double per_second)
        : burst(burst), per_second(per_second), tokens(burst), at(std::chrono::steady_clock::now()) {}
    bool spend();
    void give_back() { tokens = std::min(burst, tokens + 1); }
    double burst, per_second, tokens;
    std::chrono::steady_clock::time_point at;
  };
  Budget resets_, dropped_;
  size_t client_credit_ = 0;  // connection window owed to the client
  bool ping_out_ = false;     // the front's own PING waits for its answer
  size_t pings_owed_ = 0;     // the client's PINGs passed to the core and not yet answered by it
  // For each SETTINGS of the client passed to the core and not yet acknowledged by it, the
  // smallest SETTINGS_HEADER_TABLE_SIZE it names.
  std::deque<std::optional<uint32_t>> unacked_settings_;
  // The table size update the client's next header block is to begin with (acknowledged since the
  // client got its last header block).
  std::optional<uint32_t> table_update_owed_;
  size_t header_list_limit_ = 16384;  // what the front announced (the core's bound, when smaller)
};

}  // namespace qel::dashboard_server::front
