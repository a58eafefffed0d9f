#include "qel_dashboard_server/front/frames.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>

#include "common/url.h"
#include "qel_dashboard/codec.h"

namespace qel::dashboard_server::front {
namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum FrameType : uint8_t {
  kData = 0,
  kHeaders = 1,
  kPriority = 2,
  kRstStream = 3,
  kSettings = 4,
  kPushPromise = 5,
  kPing = 6,
  kGoaway = 7,
  kWindowUpdate = 8,
  kContinuation = 9,
};
constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPriorityFlag = 0x20;
enum ErrorCode : uint32_t {
  kNoError = 0,
  kProtocolError = 1,
  kInternalError = 2,
  kStreamClosed = 5,
  kFrameSizeError = 6,
  kRefusedStream = 7,
  kCancel = 8,
  kCompressionError = 9,
  kEnhanceYourCalm = 11,
};
enum SettingId : uint16_t { kHeaderTableSize = 1, kMaxConcurrentStreams = 3, kMaxFrameSize = 5, kMaxHeaderListSize = 6 };

// The payload of the front's own PING.
constexpr std::string_view kOwnPing = "qelfront";
// The largest frame either side of the front sends or takes.
constexpr uint32_t kFrameLimit = 16384;
// A client's header block is bounded far above what gRPC's core takes (it refuses header lists
// past a few KiB); one past this closes the connection.
constexpr size_t kLargestClientBlock = 64 << 10;
// Streams closed by a reset or an answer whose late frames are still taken quietly.
constexpr size_t kLingering = 1024;
// Of these, the ones whose trailers stay kept: few, since the router takes them as soon as the
// call it runs begins, and each may hold a header list.
constexpr size_t kLingeringTrailers = 8;
// Resets a connection may make beyond the streams it completes: a burst as large as the open
// streams it may have, then a rate. (Every reset stream reached the core's call handling first: a
// burst of 1,000 on each of 8 connections took the server 127 MiB for a while, 100 took none.)
constexpr double kResetBurst = 100, kResetsPerSecond = 33;
// Frames the front drops a connection may send beyond the streams it completes: a burst (a client
// sends a few PRIORITY frames, late DATA of a stream reset by either side), then a rate. Each costs
// a read and nothing the core sees, so a flood of them would only take the threads of the core.
constexpr double kDroppedBurst = 1000, kDroppedPerSecond = 100;
// The most a request's header list may bring (SETTINGS_MAX_HEADER_LIST_SIZE, counted as RFC 9113
// section 6.5.2 does): the front announces this or the core's own smaller bound less what the front
// adds to a request (added_to_requests; the core is given that much on top of the 8 KiB clients
// are told), and refuses past what it announced.
constexpr uint32_t kHeaderListLimit = 16384;
// PINGs and SETTINGS of the client the core has not answered yet: a client that reads none of the
// answers would have the core keep every one of them.
constexpr size_t kMostOwed = 1000;
// The largest header table the core's encoder keeps (gRPC's encoder's bound).
constexpr uint32_t kCoreHeaderTable = 4096;
// The most of a unary request's body held from the last byte of its first message on, until the
// body ends (a client sends no more than the one message; the bytes held are the client's window,
// not given back before they go on).
constexpr size_t kLongestTail = 1 + (64u << 10);
// The frame type of the empty frame that makes a read of the core return (no type HTTP/2 names).
constexpr uint8_t kIgnoredType = 0xfe;
// The most memory a connection's list of header fields keeps from one block to the next.
constexpr size_t kKeptFieldBytes = 4096;
// The longest header block whose bytes are kept to be recognised when the same comes again.
constexpr size_t kLongestReusedBlock = 512;

bool changes_header_table(std::string_view block);

uint32_t be32(const char* p) {
  const auto* u = reinterpret_cast<const uint8_t*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}

void frame_head(std::string& out, uint32_t length, uint8_t type, uint8_t flags, uint32_t stream) {
  const char head[9] = {static_cast<char>(length >> 16), static_cast<char>(length >> 8), static_cast<char>(length),
                        static_cast<char>(type),         static_cast<char>(flags),     static_cast<char>(stream >> 24),
                        static_cast<char>(stream >> 16), static_cast<char>(stream >> 8), static_cast<char>(stream)};
  out.append(head, sizeof head);
}

void append_u32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out.append(b, 4);
}

void append_setting(std::string& out, uint16_t id, uint32_t value) {
  out.push_back(static_cast<char>(id >> 8));
  out.push_back(static_cast<char>(id));
  append_u32(out, value);
}

void rst_stream(std::string& out, uint32_t stream, uint32_t code) {
  frame_head(out, 4, kRstStream, 0, stream);
  append_u32(out, code);
}

void window_update(std::string& out, uint32_t stream, size_t increment) {
  while (increment > 0) {
    const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(increment, 0x7fffffffu));
    frame_head(out, 4, kWindowUpdate, 0, stream);
    append_u32(out, piece);
    increment -= piece;
  }
}

// An HPACK integer with an `prefix`-bit prefix, its first byte's other bits `first`.
void hpack_int(std::string& out, size_t value, int prefix, uint8_t first) {
  const size_t most = (size_t{1} << prefix) - 1;
  if (value < most) {
    out.push_back(static_cast<char>(first | value));
    return;
  }
  out.push_back(static_cast<char>(first | most));
  value -= most;
  while (value >= 128) {
    out.push_back(static_cast<char>(0x80 | (value & 0x7f)));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// A literal field never indexed, its name new and neither text Huffman-coded.
void append_literal(std::string& out, std::string_view name, std::string_view value) {
  out.push_back(0x10);
  hpack_int(out, name.size(), 7, 0);
  out.append(name);
  hpack_int(out, value.size(), 7, 0);
  out.append(value);
}

// A header block of literal fields that no table keeps (":status" 200 from the static table),
// so that it changes no state of the client's decoder.
std::string stateless_block(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (name == ":status" && value == "200") {
      out.push_back(static_cast<char>(0x88));
      continue;
    }
    append_literal(out, name, value);
  }
  return out;
}

// "grpc-message" as the protocol writes it: printable ASCII stays, every other byte and '%' is
// written %XX.
std::string percent_encoded(std::string_view text) {
  return url::percent_encode_except(text, " !\"#$&'()*+,-./:;<=>?@[\\]^_`{|}~");
}

std::string_view text_of(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

}  // namespace

void Pending::consume(size_t n) {
  start_ += n;
  if (start_ == bytes_.size()) {
    bytes_.clear();
    start_ = 0;
  } else if (start_ >= (64u << 10) && start_ * 2 >= bytes_.size()) {
    bytes_.erase(0, start_);
    start_ = 0;
  }
}

ConnectionFrames::ConnectionFrames(FrameRules rules)
    : rules_(std::move(rules)), resets_(kResetBurst, kResetsPerSecond), dropped_(kDroppedBurst, kDroppedPerSecond) {
  if (nghttp2_hd_inflate_new(&client_inflater_) != 0 || nghttp2_hd_deflate_new(&core_deflater_, 4096) != 0) {
    broken_ = true;
  }
  if (rules_.trailers) serial_ = rules_.trailers->new_connection();
}

ConnectionFrames::~ConnectionFrames() {
  for (const auto& [id, s] : streams_) forget_trailers(id, s);
  for (uint32_t id : lingering_trailers_) rules_.trailers->forget(CallTrailers::call_name(serial_, id));
  if (client_inflater_) nghttp2_hd_inflate_del(client_inflater_);
  if (core_deflater_) nghttp2_hd_deflate_del(core_deflater_);
}

void ConnectionFrames::connection_error(uint32_t code) {
  if (broken_) return;
  // What a server says first is SETTINGS: when the core has not yet said its own, the front does.
  if (!core_settings_passed_) {
    std::string settings;
    frame_head(settings, 0, kSettings, 0, 0);
    own_to_client_.insert(0, settings);
  }
  std::string goaway;
  frame_head(goaway, 8, kGoaway, 0, 0);
  append_u32(goaway, last_stream_);
  append_u32(goaway, code);
  own_to_client_ += goaway;
  broken_ = true;
}

void ConnectionFrames::own_to_client_now(std::string& to_client) {
  if (own_to_client_.empty() || core_frame_.active || core_block_stream_) return;
  // The front's answers wait for the core's SETTINGS, which come first; a GOAWAY brings its own.
  if (!core_settings_passed_ && !broken_) return;
  to_client += own_to_client_;
  own_to_client_.clear();
}

bool ConnectionFrames::Budget::spend() {
  const auto now = std::chrono::steady_clock::now();
  tokens = std::min(burst, tokens + std::chrono::duration<double>(now - at).count() * per_second);
  at = now;
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

void ConnectionFrames::spend_reset() {
  if (!resets_.spend()) connection_error(kEnhanceYourCalm);
}

void ConnectionFrames::spend_dropped() {
  if (!dropped_.spend()) connection_error(kEnhanceYourCalm);
}

bool ConnectionFrames::nothing_for_core(std::string& to_core) {
  if (broken_ || !settings_seen_ || preface_left_ > 0) return false;
  frame_head(to_core, 0, kIgnoredType, 0, 0);
  return true;
}

void ConnectionFrames::from_client(Pending& in, std::string& to_core, std::string& to_client) {
  while (!broken_) {
    const std::string_view v = in.view();
    if (v.empty()) break;
    if (preface_left_ > 0) {
      const size_t n = std::min(v.size(), preface_left_);
      if (v.substr(0, n) != kPreface.substr(kPreface.size() - preface_left_, n)) {
        broken_ = true;  // not HTTP/2: nothing to say in its terms
        break;
      }
      to_core.append(v.data(), n);
      in.consume(n);
      preface_left_ -= n;
      continue;
    }
    if (data_.active) {
      if (data_.padded && !data_.pad_known) {
        data_.pad = static_cast<uint8_t>(v[0]);
        data_.pad_known = true;
        in.consume(1);
        data_.left -= 1;
        if (data_.pad > data_.left) {
          connection_error(kProtocolError);
          break;
        }
        data_.data_left = data_.left - data_.pad;
        data_.credit += 1 + data_.pad;
        if (data_.left == 0) data_ends(to_core);
        continue;
      }
      if (data_.data_left > 0) {
        const size_t n = std::min(v.size(), data_.data_left);
        data_.data_left -= n;
        data_.left -= n;
        data_bytes(v.substr(0, n), data_.left == 0, to_core);
        in.consume(n);
      } else {
        const size_t n = std::min(v.size(), data_.left);  // padding
        data_.left -= n;
        in.consume(n);
      }
      if (data_.left == 0 && data_.active) data_ends(to_core);
      continue;
    }
    if (v.size() < 9) break;
    const uint32_t length = (uint32_t{static_cast<uint8_t>(v[0])} << 16) | (uint32_t{static_cast<uint8_t>(v[1])} << 8) |
                            static_cast<uint8_t>(v[2]);
    const auto type = static_cast<uint8_t>(v[3]), flags = static_cast<uint8_t>(v[4]);
    const uint32_t stream = be32(v.data() + 5) & 0x7fffffffu;
    if (length > kFrameLimit) {
      connection_error(kFrameSizeError);
      break;
    }
    if (!settings_seen_ && (type != kSettings || (flags & kAck))) {
      connection_error(kProtocolError);
      break;
    }
    if (block_stream_ && (type != kContinuation || stream != *block_stream_)) {
      connection_error(kProtocolError);  // nothing may come between the frames of one header block
      break;
    }
    if (type == kData) {
      in.consume(9);
      data_begins(flags, stream, length);
      if (!broken_ && data_.active && data_.left == 0) data_ends(to_core);
      continue;
    }
    if (v.size() < 9 + size_t{length}) break;
    client_frame(type, flags, stream, v.substr(9, length), to_core);
    in.consume(9 + size_t{length});
  }
  if (broken_) in.consume(in.size());
  if (client_credit_ > 0 && !broken_) {
    std::string credit;
    window_update(credit, 0, client_credit_);
    own_to_client_ += credit;
    client_credit_ = 0;
  }
  own_to_client_now(to_client);
}

void ConnectionFrames::data_begins(uint8_t flags, uint32_t stream, uint32_t length) {
  if (stream == 0) return connection_error(kProtocolError);
  if ((flags & kPadded) && length == 0) return connection_error(kFrameSizeError);
  data_ = DataFrame{.active = true,
                    .stream = stream,
                    .end_stream = (flags & kEndStream) != 0,
                    .padded = (flags & kPadded) != 0,
                    .pad_known = (flags & kPadded) == 0,
                    .data_left = (flags & kPadded) ? 0 : length,
                    .left = length};
  const auto it = streams_.find(stream);
  if (it == streams_.end()) {
    if (stream > last_stream_) return connection_error(kProtocolError);  // an idle stream
    data_.discard = true;  // a closed stream's late frame: only its window counts
    return spend_dropped();
  }
  if (it->second.client_ended) return connection_error(kStreamClosed);
}

void ConnectionFrames::data_bytes(std::string_view bytes, bool last, std::string& to_core) {
  if (data_.discard) {
    data_.credit += bytes.size();
    return;
  }
  const auto it = streams_.find(data_.stream);
  Stream& s = it->second;
  if (!s.checked) return send_data(data_.stream, bytes, false, to_core);
  if (bytes.empty()) return;
  // The first message passes but its last byte; from that byte on the body is checked and held.
  std::string out;
  const size_t tail_before = s.tail.size();
  for (std::string_view rest = bytes; !rest.empty();) {
    size_t n = rest.size();
    if (!s.first_whole) n = std::min<uint64_t>(n, s.payload_left > 0 ? s.payload_left : 5 - s.prefix_have);
    const std::string_view piece = rest.substr(0, n);
    rest.remove_prefix(n);
    if (auto refusal = check_data(s, piece)) {
      data_.credit += bytes.size() - (s.tail.size() - tail_before);  // (refuse gives the tail's back)
      data_.discard = true;
      return refuse(data_.stream, s, *refusal, to_core);
    }
    if (s.first_whole) {
      s.tail.append(piece);
    } else if (s.prefix_have == 0 && s.payload_left == 0) {  // the piece ended the first message
      out.append(piece.substr(0, n - 1));
      s.tail.assign(1, piece.back());
      s.first_whole = true;
    } else {
      out.append(piece);
    }
  }
  if (s.tail.size() > kLongestTail) {
    data_.discard = true;
    if (!out.empty()) send_data(data_.stream, out, false, to_core);
    return refuse(data_.stream, s, {8, "a unary request's messages after its first take more than 65536 bytes"}, to_core);
  }
  if (last && data_.end_stream && s.prefix_have == 0 && s.payload_left == 0) {
    // The body's end comes with this frame: all of it goes, with END_STREAM.
    body_ends_whole(data_.stream, s);
    out += s.tail;
    std::string().swap(s.tail);
    s.client_ended = true;
    data_.end_stream = false;  // sent
    send_data(data_.stream, out, true, to_core);
    stream_done(data_.stream);
    return;
  }
  if (!out.empty()) send_data(data_.stream, out, false, to_core);
}

void ConnectionFrames::data_ends(std::string& to_core) {
  const uint32_t id = data_.stream;
  client_credit_ += data_.credit;
  const bool end = data_.end_stream;
  const bool discard = data_.discard;
  const size_t stream_credit = data_.credit;
  data_ = DataFrame{};
  if (discard) return;
  const auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  if (!end) {
    // The padding never reaches the core, which would give the stream's window back for it.
    if (stream_credit > 0 && !s.client_ended) window_update(own_to_client_, id, stream_credit);
    return;
  }
  s.client_ended = true;
  if (s.checked) {
    if (s.prefix_have > 0 || s.payload_left > 0) {
      return refuse(id, s, ended_inside_a_message(), to_core);
    }
    body_ends_whole(id, s);
    std::string tail;
    tail.swap(s.tail);
    send_data(id, tail, true, to_core);
  } else {
    send_data(id, {}, true, to_core);
  }
  stream_done(id);
}

void ConnectionFrames::send_data(uint32_t id, std::string_view bytes, bool end_stream, std::string& to_core) {
  do {
    const std::string_view piece = bytes.substr(0, kFrameLimit);
    bytes.remove_prefix(piece.size());
    frame_head(to_core, static_cast<uint32_t>(piece.size()), kData, (bytes.empty() && end_stream) ? kEndStream : 0, id);
    to_core.append(piece);
  } while (!bytes.empty());
}

void ConnectionFrames::client_frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload,
                                    std::string& to_core) {
  std::string whole;
  switch (type) {
    case kHeaders: {
      if (stream == 0 || stream % 2 == 0) return connection_error(kProtocolError);
      size_t pad = 0;
      if (flags & kPadded) {
        if (payload.empty()) return connection_error(kFrameSizeError);
        pad = static_cast<uint8_t>(payload[0]);
        payload.remove_prefix(1);
      }
      if (flags & kPriorityFlag) {
        if (payload.size() < 5) return connection_error(kFrameSizeError);
        if ((be32(payload.data()) & 0x7fffffffu) == stream) return connection_error(kProtocolError);
        payload.remove_prefix(5);
      }
      if (pad > payload.size()) return connection_error(kProtocolError);
      payload.remove_suffix(pad);
      block_stream_ = stream;
      block_end_stream_ = flags & kEndStream;
      block_.assign(payload);
      if (flags & kEndHeaders) block_ended(to_core);
      return;
    }
    case kContinuation:
      if (!block_stream_) return connection_error(kProtocolError);
      if (block_.size() + payload.size() > kLargestClientBlock) return connection_error(kEnhanceYourCalm);
      block_.append(payload);
      if (flags & kEndHeaders) block_ended(to_core);
      return;
    case kPriority:
      // gRPC's core weighs no stream above another: nothing of it needs to reach the core.
      if (stream == 0) return connection_error(kProtocolError);
      if (payload.size() != 5) return connection_error(kFrameSizeError);
      return spend_dropped();
    case kRstStream: {
      if (stream == 0 || stream > last_stream_) return connection_error(kProtocolError);
      if (payload.size() != 4) return connection_error(kFrameSizeError);
      const auto it = streams_.find(stream);
      if (it == streams_.end()) return spend_dropped();  // closed already: the core has no more to hear of it
      const bool answered = it->second.core_ended;
      frame_head(to_core, 4, kRstStream, 0, stream);
      to_core.append(payload);
      close_stream(stream, false);
      if (!answered) spend_reset();
      return;
    }
    case kSettings:
      if (stream != 0) return connection_error(kProtocolError);
      if ((flags & kAck) ? !payload.empty() : payload.size() % 6 != 0) return connection_error(kFrameSizeError);
      if (flags & kAck) break;
      settings_seen_ = true;
      return settings_to_core(payload, to_core);
    case kPushPromise:
      return connection_error(kProtocolError);  // a client never pushes
    case kPing:
      if (stream != 0) return connection_error(kProtocolError);
      if (payload.size() != 8) return connection_error(kFrameSizeError);
      if ((flags & kAck) && ping_out_ && payload == kOwnPing) {
        ping_out_ = false;
        return;
      }
      if (!(flags & kAck) && ++pings_owed_ > kMostOwed) return connection_error(kEnhanceYourCalm);
      break;
    case kGoaway:
      if (stream != 0) return connection_error(kProtocolError);
      break;
    case kWindowUpdate:
      if (payload.size() != 4) return connection_error(kFrameSizeError);
      // Not for a stream the core never heard of (it would take it for an idle one).
      if (stream != 0 && (stream > last_core_stream_ || lingering_.count(stream) > 0)) return spend_dropped();
      break;
    default:
      return spend_dropped();  // a frame type of no meaning here is ignored, as HTTP/2 asks
  }
  frame_head(to_core, static_cast<uint32_t>(payload.size()), type, flags, stream);
  to_core.append(payload);
}

void ConnectionFrames::Fields::add(std::string_view name, std::string_view value, bool never_index) {
  if (used == all.size()) {
    all.emplace_back();
    same = false;
  }
  Field& f = all[used];
  if (same && (used >= kept_used || f.name != name || f.value != value || f.never_index != never_index)) same = false;
  ++used;
  if (same) return;
  f.name.assign(name);
  f.value.assign(value);
  f.never_index = never_index;
}

bool ConnectionFrames::Fields::let_go_if_large() {
  size_t kept = all.capacity() * sizeof(Field);
  for (const Field& f : all) {
    // A short text is kept inside the string itself.
    if (f.name.capacity() > 15) kept += f.name.capacity() + 1;
    if (f.value.capacity() > 15) kept += f.value.capacity() + 1;
  }
  if (kept <= kKeptFieldBytes) return false;
  std::vector<Field>().swap(all);
  used = kept_used = 0;
  same = false;
  return true;
}

bool ConnectionFrames::decode_block(Fields& fields, bool& fits) {
  const auto* in = reinterpret_cast<const uint8_t*>(block_.data());
  size_t left = block_.size();
  size_t list = 0;
  fits = true;
  fields.clear();
  // The same bytes as the block before, which changed nothing of the table: the same fields.
  if (decoded_block_valid_ && block_ == decoded_block_) {
    fields.used = fields.kept_used;
    return true;
  }
  decoded_block_valid_ = false;
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    const ssize_t used = nghttp2_hd_inflate_hd2(client_inflater_, &nv, &flags, in, left, 1);
    if (used < 0) return false;
    in += used;
    left -= static_cast<size_t>(used);
    if (flags & NGHTTP2_HD_INFLATE_EMIT) {
      // The header table's fields are read in place: one past the limit is only counted, and the
      // block is decoded to its end only for the table's sake.
      list += nv.namelen + nv.valuelen + 32;
      if (list > header_list_limit_ && fits) {
        fits = false;
        fields.clear();
      }
      if (fits) fields.add(text_of(nv.name, nv.namelen), text_of(nv.value, nv.valuelen), (nv.flags & NGHTTP2_NV_FLAG_NO_INDEX) != 0);
    }
    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
      nghttp2_hd_inflate_end_headers(client_inflater_);
      if (fits && block_.size() <= kLongestReusedBlock && !changes_header_table(block_)) {
        decoded_block_.assign(block_);
        decoded_block_valid_ = true;
      }
      return true;
    }
    if (!(flags & NGHTTP2_HD_INFLATE_EMIT) && left == 0) return false;
  }
}

void ConnectionFrames::block_ended(std::string& to_core) {
  const uint32_t id = *block_stream_;
  block_stream_.reset();
  Fields& fields = block_fields_;
  // The fields are kept for the next block once this one is done with, unless they were large.
  struct LetGo {
    ConnectionFrames& c;
    ~LetGo() {
      if (c.block_fields_.let_go_if_large()) c.decoded_block_valid_ = false;
      if (c.request_fields_.let_go_if_large()) c.encoded_request_valid_ = false;
    }
  } let_go{*this};
  bool fits = true;
  if (!decode_block(fields, fits)) return connection_error(kCompressionError);
  block_.clear();
  if (const auto it = streams_.find(id); it != streams_.end()) {
    if (it->second.client_ended) return connection_error(kStreamClosed);
    if (!block_end_stream_) return connection_error(kProtocolError);  // trailers end the stream
    if (!fits) {
      it->second.client_ended = true;
      return refuse(id, it->second, {8, "received trailing metadata size exceeds limit"}, to_core);
    }
    return trailers(id, it->second, fields, to_core);
  }
  if (id <= last_stream_) {
    // A stream the front reset or answered may still have had a block on its way; any other
    // stream below the highest one opened is closed, or idle and never to be opened.
    if (lingering_.count(id) > 0) return spend_dropped();
    return connection_error(kProtocolError);
  }
  last_stream_ = id;
  if (streams_.size() >= rules_.max_streams) {
    rst_stream(own_to_client_, id, kRefusedStream);
    close_stream(id, false);
    return spend_reset();
  }
  if (!fits) {
    // The core's own answer to a request whose metadata it would not take. The block took its
    // decoding, and a client may send such blocks on and on: each costs as a reset does.
    spend_reset();
    answer(id,
           {{":status", "200", false},
            {"content-type", "application/grpc", false},
            {"grpc-status", "8", false},
            {"grpc-message", percent_encoded("received initial metadata size exceeds limit"), false}},
           block_end_stream_);
    return close_stream(id, false);
  }
  new_request(id, block_end_stream_, fields, to_core);
}

void ConnectionFrames::new_request(uint32_t id, bool end_stream, const Fields& fields, std::string& to_core) {
  const Field* path = nullptr;
  const Field* encoding = nullptr;
  int paths = 0, methods = 0;
  for (const Field& f : fields) {
    if (f.name == ":path") {
      ++paths;
      path = &f;
    } else if (f.name == ":method") {
      ++methods;
    } else if (f.name == "grpc-encoding" && !encoding) {
      encoding = &f;
    }
  }
  if (paths > 1 || methods > 1) {
    // A request that is no request (HTTP/2's malformed one): refused as a stream of its own.
    rst_stream(own_to_client_, id, kProtocolError);
    close_stream(id, false);
    return spend_reset();
  }
  const std::string_view target = path ? std::string_view(path->value) : std::string_view();
  const bool checked = rules_.checked_path && rules_.checked_path(target);
  if (!checked && !(rules_.served_path && rules_.served_path(target))) {
    // The not-implemented answer of a path that names no method, its body never read.
    answer(id, {{":status", "200", false}, {"grpc-status", "12", false}, {"content-type", "application/grpc", false}},
           end_stream);
    return close_stream(id, false);
  }
  if (checked && encoding && encoding->value != "identity") {
    answer(id,
           {{":status", "200", false},
            {"content-type", "application/grpc", false},
            {"grpc-status", "12", false},
            {"grpc-message", percent_encoded("Content is compressed with `" + encoding->value + "` which isn't supported"),
             false},
            {"grpc-accept-encoding", "identity", false}},
           end_stream);
    return close_stream(id, false);
  }
  const Field* first = fields.begin();
  const Field* last = fields.end();
  if (checked) {
    // What the router reads is the path: the method and the headers the core insists on are set
    // as a gRPC request has them.
    Fields& request = request_fields_;
    request.clear();
    request.add(":method", "POST", false);
    request.add(":scheme", "http", false);
    request.add(":path", path->value, false);
    std::string_view content_type = "application/grpc";
    for (const Field& f : fields) {
      if (f.name == ":authority") request.add(f.name, f.value, f.never_index);
    }
    for (const Field& f : fields) {
      if (f.name.empty() || f.name[0] == ':' || f.name == "te" || f.name == CallTrailers::kCallHeader) continue;
      if (f.name == "content-type") {
        if (f.value.starts_with("application/grpc")) content_type = f.value;
        continue;
      }
      request.add(f.name, f.value, f.never_index);
    }
    request.add("content-type", content_type, false);
    request.add("te", "trailers", false);
    first = request.begin();
    last = request.end();
  }
  Stream& s = streams_[id];
  s.checked = checked;
  s.client_ended = end_stream;
  last_core_stream_ = id;
  // The name the router finds the call's trailers by: a value of its own per stream, so kept out
  // of the core's header table.
  const std::string call = checked && rules_.trailers ? CallTrailers::call_name(serial_, id) : std::string();
  send_block(id, end_stream, first, last, to_core, call, checked && request_fields_.same_as_before());
}

void ConnectionFrames::trailers(uint32_t id, Stream& s, const Fields& fields, std::string& to_core) {
  s.client_ended = true;
  if (s.checked) {
    if (s.prefix_have > 0 || s.payload_left > 0) {
      return refuse(id, s, ended_inside_a_message(), to_core);
    }
    // Kept before the body's end goes on: the router reads them once the core saw that end.
    if (rules_.trailers) {
      TrailerFields kept;
      for (const Field& f : fields) {
        if (f.name.empty() || f.name[0] == ':' || f.name == CallTrailers::kCallHeader) continue;
        kept.emplace_back(f.name, f.value);
      }
      if (!kept.empty()) {
        rules_.trailers->keep(CallTrailers::call_name(serial_, id), std::move(kept));
        s.trailers_kept = true;
      }
    }
    body_ends_whole(id, s);
    if (!s.tail.empty()) send_data(id, s.tail, false, to_core);
    std::string().swap(s.tail);
  }
  send_block(id, true, fields.begin(), fields.end(), to_core);
  stream_done(id);
}

void ConnectionFrames::send_block(uint32_t id, bool end_stream, const Field* from, const Field* to,
                                  std::string& to_core, std::string_view call, bool reusable) {
  // This thread's room for the encoding, kept for its next block (a large one's let go after).
  thread_local std::vector<nghttp2_nv> nva;
  thread_local std::string encoded;
  if (reusable && encoded_request_valid_) {
    // The same fields as the request before, whose encoding changed nothing of the table.
    encoded.assign(encoded_request_);
  } else {
    nva.clear();
    for (const Field* f = from; f != to; ++f) {
      nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(f->name.data())),
                               reinterpret_cast<uint8_t*>(const_cast<char*>(f->value.data())), f->name.size(),
                               f->value.size(),
                               static_cast<uint8_t>(f->never_index ? NGHTTP2_NV_FLAG_NO_INDEX : NGHTTP2_NV_FLAG_NONE)});
    }
    encoded.resize(nghttp2_hd_deflate_bound(core_deflater_, nva.data(), nva.size()));
    const ssize_t n = nghttp2_hd_deflate_hd(core_deflater_, reinterpret_cast<uint8_t*>(encoded.data()), encoded.size(),
                                            nva.data(), nva.size());
    if (n < 0) return connection_error(kCompressionError);
    encoded.resize(static_cast<size_t>(n));
    // Only the request fields' own encoding is kept, and only one that left the table as it was.
    encoded_request_valid_ = false;
    if (from != to && from == request_fields_.begin() && to == request_fields_.end() &&
        encoded.size() <= kLongestReusedBlock &&
        !changes_header_table(encoded)) {
      encoded_request_.assign(encoded);
      encoded_request_valid_ = true;
    }
  }
  if (!call.empty()) {
    // Neither text Huffman-coded: the core reads it as it is.
    append_literal(encoded, CallTrailers::kCallHeader, call);
  }
  struct LetGo {
    ~LetGo() {
      if (encoded.capacity() > (16u << 10)) std::string().swap(encoded);
      if (nva.capacity() > 256) std::vector<nghttp2_nv>().swap(nva);
    }
  } let_go;
  std::string_view rest = encoded;
  bool first = true;
  do {
    const std::string_view piece = rest.substr(0, kFrameLimit);
    rest.remove_prefix(piece.size());
    uint8_t flags = rest.empty() ? kEndHeaders : 0;
    if (first && end_stream) flags |= kEndStream;
    frame_head(to_core, static_cast<uint32_t>(piece.size()), first ? kHeaders : kContinuation, flags, id);
    to_core.append(piece);
    first = false;
  } while (!rest.empty());
}

// A body that ends inside a message prefix or a message.
ConnectionFrames::Refusal ConnectionFrames::ended_inside_a_message() { return {13, "Unexpected EOF decoding stream."}; }

std::optional<ConnectionFrames::Refusal> ConnectionFrames::check_data(Stream& s, std::string_view data) const {
  while (!data.empty()) {
    if (s.payload_left > 0) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(s.payload_left, data.size()));
      s.payload_left -= take;
      data.remove_prefix(take);
      continue;
    }
    const size_t take = std::min<size_t>(5 - s.prefix_have, data.size());
    std::copy_n(data.data(), take, reinterpret_cast<char*>(s.prefix) + s.prefix_have);
    s.prefix_have = static_cast<uint8_t>(s.prefix_have + take);
    data.remove_prefix(take);
    if (s.prefix_have < 5) break;
    s.prefix_have = 0;
    const uint8_t flag = s.prefix[0];
    const uint32_t length = be32(reinterpret_cast<const char*>(s.prefix) + 1);
    if (flag == 1) {
      return Refusal{13, "protocol error: received message with compressed-flag but no grpc-encoding was specified"};
    }
    if (flag > 1) {
      return Refusal{13,
                     "protocol error: received message with invalid compression flag: " + std::to_string(flag) +
                         " (valid flags are 0 and 1), while sending request"};
    }
    if (length > rules_.request_limit) {
      return Refusal{11, qel_dashboard::message_too_large("decoded", length, rules_.request_limit)};
    }
    s.payload_left = length;
  }
  return std::nullopt;
}

void ConnectionFrames::refuse(uint32_t id, Stream& s, const Refusal& r, std::string& to_core) {
  rst_stream(to_core, id, kCancel);
  client_credit_ += s.tail.size();  // the bytes the core never gets
  if (!s.core_ended) {
    std::vector<Field> fields;
    if (!s.core_began) {
      fields.push_back({":status", "200", false});
      fields.push_back({"content-type", "application/grpc", false});
    }
    fields.push_back({"grpc-status", std::to_string(r.code), false});
    if (!r.message.empty()) fields.push_back({"grpc-message", percent_encoded(r.message), false});
    answer(id, fields, s.client_ended);
  }
  close_stream(id, true);
  spend_reset();
}

void ConnectionFrames::answer(uint32_t id, const std::vector<Field>& fields, bool client_ended) {
  std::vector<std::pair<std::string, std::string>> plain;
  plain.reserve(fields.size());
  for (const auto& f : fields) plain.emplace_back(f.name, f.value);
  std::string block;
  if (table_update_owed_) hpack_int(block, *table_update_owed_, 5, 0x20);
  table_update_owed_.reset();
  block += stateless_block(plain);
  std::string_view rest = block;
  bool first = true;
  do {
    const std::string_view piece = rest.substr(0, kFrameLimit);
    rest.remove_prefix(piece.size());
    const uint8_t flags = (rest.empty() ? kEndHeaders : 0) | (first ? kEndStream : 0);
    frame_head(own_to_client_, static_cast<uint32_t>(piece.size()), first ? kHeaders : kContinuation, flags, id);
    own_to_client_.append(piece);
    first = false;
  } while (!rest.empty());
  // The answer is whole: the client is asked to stop sending the rest of the body.
  if (!client_ended) rst_stream(own_to_client_, id, kNoError);
}

void ConnectionFrames::close_stream(uint32_t id, bool drop_core_frames) {
  if (const auto it = streams_.find(id); it != streams_.end()) {
    // Kept trailers came with the body's end, which went to the core: a reset right behind them
    // can reach the core after the call began, and the call still takes its trailers.
    if (it->second.trailers_kept) {
      lingering_trailers_.push_back(id);
      if (lingering_trailers_.size() > kLingeringTrailers) {
        rules_.trailers->forget(CallTrailers::call_name(serial_, lingering_trailers_.front()));
        lingering_trailers_.pop_front();
      }
    }
    streams_.erase(it);
  }
  if (lingering_.emplace(id, drop_core_frames).second) {
    lingering_order_.push_back(id);
  } else {
    lingering_[id] = drop_core_frames;
  }
  while (lingering_order_.size() > kLingering) {
    lingering_.erase(lingering_order_.front());
    lingering_order_.pop_front();
  }
}

void ConnectionFrames::stream_done(uint32_t id) {
  const auto it = streams_.find(id);
  if (it != streams_.end() && it->second.client_ended && it->second.core_ended) {
    forget_trailers(id, it->second);
    streams_.erase(it);
  }
}

void ConnectionFrames::body_ends_whole(uint32_t id, Stream& s) {
  // What is held is the first message's last byte and all after it: one byte, one message.
  if (!rules_.trailers || !s.checked || !s.first_whole || s.tail.size() != 1) return;
  rules_.trailers->mark_one_message(CallTrailers::call_name(serial_, id));
  s.trailers_kept = true;
}

void ConnectionFrames::forget_trailers(uint32_t id, const Stream& s) {
  if (s.trailers_kept) rules_.trailers->forget(CallTrailers::call_name(serial_, id));
}

void ConnectionFrames::settings_to_core(std::string_view payload, std::string& to_core) {
  if (unacked_settings_.size() >= kMostOwed) return connection_error(kEnhanceYourCalm);
  std::optional<uint32_t> table;
  for (size_t i = 0; i + 6 <= payload.size(); i += 6) {
    const auto id = static_cast<uint16_t>((static_cast<uint8_t>(payload[i]) << 8) | static_cast<uint8_t>(payload[i + 1]));
    if (id == kHeaderTableSize) table = std::min(table.value_or(UINT32_MAX), be32(payload.data() + i + 2));
  }
  unacked_settings_.push_back(table);
  frame_head(to_core, static_cast<uint32_t>(payload.size()), kSettings, 0, 0);
  to_core.append(payload);
}

// The core acknowledged the client's oldest SETTINGS not yet acknowledged: the client applies a
// header table size it named when it reads this, and when that is below its table's size it
// wants its next header block to begin with a size update no larger (its decoder refuses the
// block otherwise). The core's encoder begins its own next block so; the front's own answers
// carry it when they come first. The core's encoder keeps a table of at most 4,096 bytes (gRPC's
// own bound), so the client's table is never larger: a size from 4,096 up needs no update. The
// size given is the smallest acknowledged since, no more than the client allows and no less than
// the core's table (the core shrank its own to it).
void ConnectionFrames::settings_acknowledged() {
  if (unacked_settings_.empty()) return;
  if (const auto table = unacked_settings_.front(); table && *table < kCoreHeaderTable) {
    table_update_owed_ = std::min(table_update_owed_.value_or(UINT32_MAX), *table);
  }
  unacked_settings_.pop_front();
}

bool ConnectionFrames::settings_to_client(std::string_view payload, std::string& to_client) {
  if (payload.size() % 6 != 0) return false;
  std::string out;
  bool streams_named = false, list_named = false;
  for (size_t i = 0; i < payload.size(); i += 6) {
    const auto id = static_cast<uint16_t>((static_cast<uint8_t>(payload[i]) << 8) | static_cast<uint8_t>(payload[i + 1]));
    uint32_t value = be32(payload.data() + i + 2);
    if (id == kMaxFrameSize) value = std::min(value, kFrameLimit);
    if (id == kMaxConcurrentStreams) {
      value = std::min(value, rules_.max_streams);
      streams_named = true;
    }
    if (id == kMaxHeaderListSize) {
      // The core's bound holds room for the fields the front adds to a request's headers.
      value -= std::min<uint32_t>(value, added_to_requests(rules_.trailers != nullptr));
      value = std::min(value, kHeaderListLimit);
      header_list_limit_ = value;
      decoded_block_valid_ = false;  // a block kept as one that fits may not fit the new bound
      list_named = true;
    }
    if (id == kHeaderTableSize) {
      // The table the client encodes within; blocks it encoded within the one before may still
      // come, so the front's reading of them only ever grows.
      if (value > inflater_table_) {
        inflater_table_ = value;
        nghttp2_hd_inflate_change_table_size(client_inflater_, value);
        decoded_block_valid_ = false;
      }
      // The front's own encoder towards the core stays within what the core reads.
      nghttp2_hd_deflate_change_table_size(core_deflater_, std::min<uint32_t>(value, 4096));
      encoded_request_valid_ = false;
    }
    append_setting(out, id, value);
  }
  if (!streams_named) append_setting(out, kMaxConcurrentStreams, rules_.max_streams);
  if (!list_named) append_setting(out, kMaxHeaderListSize, kHeaderListLimit);
  frame_head(to_client, static_cast<uint32_t>(out.size()), kSettings, 0, 0);
  to_client += out;
  return true;
}

namespace {

// Whether an HPACK field block changes the decoder's dynamic table: a field added to it, or its
// size changed (RFC 7541 section 6). A block that does not parse counts as one that does.
bool changes_header_table(std::string_view block) {
  size_t i = 0;
  const auto integer = [&](unsigned prefix_bits) -> std::optional<uint64_t> {
    if (i >= block.size()) return std::nullopt;
    const uint64_t most = (1u << prefix_bits) - 1;
    uint64_t value = static_cast<uint8_t>(block[i++]) & most;
    if (value < most) return value;
    for (unsigned shift = 0; i < block.size() && shift <= 56; shift += 7) {
      const auto b = static_cast<uint8_t>(block[i++]);
      value += uint64_t{b & 0x7fu} << shift;
      if (!(b & 0x80)) return value;
    }
    return std::nullopt;
  };
  const auto skip_string = [&]() {
    const auto length = integer(7);
    if (!length || *length > block.size() - i) return false;
    i += static_cast<size_t>(*length);
    return true;
  };
  while (i < block.size()) {
    const auto first = static_cast<uint8_t>(block[i]);
    if (first & 0x80) {  // an indexed field
      if (!integer(7)) return true;
      continue;
    }
    if ((first & 0xc0) == 0x40 || (first & 0xe0) == 0x20) return true;  // added to the table, or its size set
    const auto name = integer(4);  // a field without indexing, or never indexed
    if (!name || (*name == 0 && !skip_string()) || !skip_string()) return true;
  }
  return false;
}

}  // namespace

static_assert(kLongestGreeting == kPreface.size() + 9 + kFrameLimit);

Greeting greeting_of(std::string_view got) {
  const size_t preface = std::min(got.size(), kPreface.size());
  if (got.substr(0, preface) != kPreface.substr(0, preface)) return Greeting::whole;
  if (got.size() < kPreface.size() + 9) return Greeting::wait;
  const auto* h = reinterpret_cast<const uint8_t*>(got.data() + kPreface.size());
  const uint32_t length = (uint32_t{h[0]} << 16) | (uint32_t{h[1]} << 8) | h[2];
  if (h[3] != kSettings || length > kFrameLimit) return Greeting::whole;
  return got.size() >= kPreface.size() + 9 + length ? Greeting::whole : Greeting::wait;
}

void ConnectionFrames::from_core(Pending& in, std::string& to_client, std::string& to_core) {
  while (!broken_) {
    const std::string_view v = in.view();
    if (v.empty()) break;
    if (core_frame_.active) {
      const size_t n = std::min(v.size(), core_frame_.left);
      if (!core_frame_.drop) to_client.append(v.substr(0, n));
      if (core_frame_.drop && core_frame_.block) dropped_block_.append(v.substr(0, n));
      in.consume(n);
      core_frame_.left -= n;
      if (core_frame_.left == 0) {
        const bool block_ended = core_frame_.block && core_frame_.drop && core_frame_.block_ends;
        core_frame_ = CoreFrame{};
        if (block_ended) dropped_block_ended();
      }
      continue;
    }
    own_to_client_now(to_client);
    if (v.size() < 9) break;
    const uint32_t length = (uint32_t{static_cast<uint8_t>(v[0])} << 16) | (uint32_t{static_cast<uint8_t>(v[1])} << 8) |
                            static_cast<uint8_t>(v[2]);
    const auto type = static_cast<uint8_t>(v[3]), flags = static_cast<uint8_t>(v[4]);
    const uint32_t stream = be32(v.data() + 5) & 0x7fffffffu;
    if (type == kSettings && !(flags & kAck)) {
      if (v.size() < 9 + size_t{length}) break;
      if (!settings_to_client(v.substr(9, length), to_client)) {
        broken_ = true;
        break;
      }
      core_settings_passed_ = true;
      in.consume(9 + size_t{length});
      continue;
    }
    if (type == kPushPromise) {
      broken_ = true;  // a gRPC server never pushes
      break;
    }
    if (type == kSettings && (flags & kAck)) settings_acknowledged();
    if (type == kPing && (flags & kAck) && pings_owed_ > 0) --pings_owed_;
    bool drop = false;
    if (type == kContinuation) {
      drop = core_block_drop_;
    } else if (stream != 0) {
      const auto l = lingering_.find(stream);
      drop = l != lingering_.end() && l->second;
      // A stream gets one answer: a header block or DATA of the core after it ended the stream
      // (an open one it ended, or one closed on both sides since) never reaches the client.
      if (!drop && (type == kHeaders || type == kData)) {
        const auto it = streams_.find(stream);
        drop = it != streams_.end() ? it->second.core_ended : stream <= last_core_stream_ && l == lingering_.end();
      }
    }
    if (type == kHeaders || type == kContinuation) {
      if (type == kHeaders) core_block_drop_ = drop;
      if (flags & kEndHeaders) {
        core_block_stream_.reset();
      } else {
        core_block_stream_ = stream;
      }
    }
    if (!drop && stream != 0) {
      const auto it = streams_.find(stream);
      if (it != streams_.end()) {
        Stream& s = it->second;
        if (type == kHeaders) s.core_began = true;
        if (type == kRstStream) {
          s.core_ended = true;
          close_stream(stream, false);
        } else if ((type == kHeaders || type == kData) && (flags & kEndStream)) {
          s.core_ended = true;
          resets_.give_back();  // a completed stream
          dropped_.give_back();
          stream_done(stream);
        }
      }
    }
    const bool block = type == kHeaders || type == kContinuation;
    if (drop && block && type == kHeaders) dropped_block_.clear();
    if (drop && block && length == 0 && (flags & kEndHeaders)) {
      in.consume(9);
      dropped_block_ended();
      continue;
    }
    if (drop && type == kData && length > 0) {
      window_update(to_core, 0, length);  // the client never sees it
      // The core reads only once the client sends something: a PING of the front's own asks it
      // to (its answer goes no further).
      if (!ping_out_) {
        frame_head(own_to_client_, 8, kPing, 0, 0);
        own_to_client_ += kOwnPing;
        ping_out_ = true;
      }
    }
    if (!drop) to_client.append(v.substr(0, 9));
    if (!drop && type == kHeaders) table_update_owed_.reset();  // the core's encoder begins it with its own
    in.consume(9);
    if (length > 0) {
      core_frame_ = CoreFrame{.active = true,
                              .drop = drop,
                              .left = length,
                              .block = block,
                              .block_ends = block && (flags & kEndHeaders) != 0};
      if (drop && type == kHeaders) {
        dropped_padded_ = (flags & kPadded) != 0;
        dropped_priority_ = (flags & kPriorityFlag) != 0;
      }
    }
  }
  own_to_client_now(to_client);
}

// A header block of the core that the client never gets: when it would have changed the client's
// header table, what the core sends after it cannot be read by the client, and the connection ends.
void ConnectionFrames::dropped_block_ended() {
  std::string_view fields = dropped_block_;
  // Padding and priority come only in the HEADERS frame, before and after its fields.
  size_t pad = 0;
  if (dropped_padded_ && !fields.empty()) {
    pad = static_cast<uint8_t>(fields[0]);
    fields.remove_prefix(1);
  }
  if (dropped_priority_) fields.remove_prefix(std::min<size_t>(5, fields.size()));
  const bool whole = pad <= fields.size();
  if (whole) fields.remove_suffix(pad);
  // (The padding of a block that spans CONTINUATION frames is in its first frame: a pad length
  // past what came is a block that does not parse.)
  if (!whole || changes_header_table(fields)) connection_error(kInternalError);
  dropped_block_.clear();
  dropped_padded_ = dropped_priority_ = false;
}

}  // namespace qel::dashboard_server::front
