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
  kRstStream = 3,
  kSettings = 4,
  kPushPromise = 5,
  kWindowUpdate = 8,
  kContinuation = 9,
};
constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPriority = 0x20;
constexpr uint32_t kNoError = 0, kCancel = 8;

// A client's header block is bounded far above what gRPC's core takes (it refuses blocks past a
// few KiB); one past this closes the connection.
constexpr size_t kLargestClientBlock = 1 << 20;
// Refused streams whose late frames from the core are still dropped.
constexpr size_t kRememberedRefusals = 1024;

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

std::string rst_stream(uint32_t stream, uint32_t code) {
  std::string out;
  frame_head(out, 4, kRstStream, 0, stream);
  append_u32(out, code);
  return out;
}

std::string window_update(uint32_t increment) {
  std::string out;
  frame_head(out, 4, kWindowUpdate, 0, 0);
  append_u32(out, increment & 0x7fffffffu);
  return out;
}

// The block fragment of a HEADERS frame, without its padding and priority fields.
std::optional<std::string_view> headers_fragment(uint8_t flags, std::string_view payload) {
  size_t pad = 0;
  if (flags & kPadded) {
    if (payload.empty()) return std::nullopt;
    pad = static_cast<uint8_t>(payload[0]);
    payload.remove_prefix(1);
  }
  if (flags & kPriority) {
    if (payload.size() < 5) return std::nullopt;
    payload.remove_prefix(5);
  }
  if (pad > payload.size()) return std::nullopt;
  return payload.substr(0, payload.size() - pad);
}

std::optional<std::string_view> data_bytes(uint8_t flags, std::string_view payload) {
  if (!(flags & kPadded)) return payload;
  if (payload.empty()) return std::nullopt;
  const size_t pad = static_cast<uint8_t>(payload[0]);
  payload.remove_prefix(1);
  if (pad > payload.size()) return std::nullopt;
  return payload.substr(0, payload.size() - pad);
}

// "grpc-message" as the protocol writes it: printable ASCII stays, every other byte and '%' is
// written %XX.
std::string percent_encoded(std::string_view text) {
  return url::percent_encode_except(text, " !\"#$&'()*+,-./:;<=>?@[\\]^_`{|}~");
}

template <class Emit>
bool inflate(nghttp2_hd_inflater* inflater, std::string_view block, Emit&& emit) {
  const auto* in = reinterpret_cast<const uint8_t*>(block.data());
  size_t left = block.size();
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    const ssize_t used = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
    if (used < 0) return false;
    in += used;
    left -= static_cast<size_t>(used);
    if (flags & NGHTTP2_HD_INFLATE_EMIT) emit(nv);
    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
      nghttp2_hd_inflate_end_headers(inflater);
      return true;
    }
    if (!(flags & NGHTTP2_HD_INFLATE_EMIT) && left == 0) return false;
  }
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

ConnectionFrames::ConnectionFrames(FrameRules rules) : rules_(std::move(rules)) {
  if (nghttp2_hd_inflate_new(&client_inflater_) != 0 || nghttp2_hd_inflate_new(&core_inflater_) != 0 ||
      nghttp2_hd_deflate_new(&deflater_, 4096) != 0) {
    broken_ = true;
  }
}

ConnectionFrames::~ConnectionFrames() {
  if (client_inflater_) nghttp2_hd_inflate_del(client_inflater_);
  if (core_inflater_) nghttp2_hd_inflate_del(core_inflater_);
  if (deflater_) nghttp2_hd_deflate_del(deflater_);
}

void ConnectionFrames::from_client(Pending& in, std::string& to_core, std::string& to_client) {
  if (broken_) return;
  if (preface_left_ > 0) {
    const std::string_view v = in.view();
    const size_t n = std::min(v.size(), preface_left_);
    if (v.substr(0, n) != kPreface.substr(kPreface.size() - preface_left_, n)) {
      broken_ = true;
      return;
    }
    to_core.append(v.data(), n);
    in.consume(n);
    preface_left_ -= n;
    if (preface_left_ > 0) return;
  }
  while (!broken_) {
    const std::string_view v = in.view();
    if (v.size() < 9) return;
    const uint32_t length = (uint32_t{static_cast<uint8_t>(v[0])} << 16) | (uint32_t{static_cast<uint8_t>(v[1])} << 8) |
                            static_cast<uint8_t>(v[2]);
    // Larger than the core takes: the core would end the connection, and the front holds no more
    // than one frame of what it may take.
    if (length > core_max_frame_) {
      broken_ = true;
      return;
    }
    if (v.size() < 9 + size_t{length}) return;
    client_frame(static_cast<uint8_t>(v[3]), static_cast<uint8_t>(v[4]), be32(v.data() + 5) & 0x7fffffffu,
                 v.substr(9, length), v.substr(0, 9 + size_t{length}), to_core, to_client);
    in.consume(9 + size_t{length});
  }
}

void ConnectionFrames::from_core(Pending& in, std::string& to_client, std::string& to_core) {
  while (!broken_) {
    const std::string_view v = in.view();
    if (v.size() < 9) return;
    const uint32_t length = (uint32_t{static_cast<uint8_t>(v[0])} << 16) | (uint32_t{static_cast<uint8_t>(v[1])} << 8) |
                            static_cast<uint8_t>(v[2]);
    if (v.size() < 9 + size_t{length}) return;
    core_frame(static_cast<uint8_t>(v[3]), static_cast<uint8_t>(v[4]), be32(v.data() + 5) & 0x7fffffffu,
               v.substr(9, length), v.substr(0, 9 + size_t{length}), to_client, to_core);
    in.consume(9 + size_t{length});
  }
}

void ConnectionFrames::client_frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload,
                                    std::string_view whole, std::string& to_core, std::string& to_client) {
  if (client_block_stream_ && type != kContinuation) {
    broken_ = true;  // nothing may come between the frames of one header block
    return;
  }
  switch (type) {
    case kData: {
      const auto it = streams_.find(stream);
      if (it == streams_.end()) break;
      Stream& s = it->second;
      const bool end = flags & kEndStream;
      if (s.refused) {
        // Not the core's to see: the client's connection window comes back from here.
        if (!payload.empty()) to_client += window_update(static_cast<uint32_t>(payload.size()));
        if (end) s.client_ended = true;
        return;
      }
      const auto data = data_bytes(flags, payload);
      if (!data) {
        broken_ = true;
        return;
      }
      std::optional<Refusal> refusal = check_data(s, *data);
      if (!refusal && end && (s.prefix_have > 0 || s.payload_left > 0)) {
        refusal = Refusal{13, "Unexpected EOF decoding stream.", {}};
      }
      if (refusal) {
        if (!payload.empty()) to_client += window_update(static_cast<uint32_t>(payload.size()));
        if (end) s.client_ended = true;
        refuse(stream, s, *refusal, to_core, to_client);
        return;
      }
      to_core.append(whole);
      if (end) forget(stream);  // a whole body, every message of it checked
      return;
    }
    case kHeaders: {
      const auto fragment = headers_fragment(flags, payload);
      if (!fragment || stream == 0) {
        broken_ = true;
        return;
      }
      client_headers(stream, flags, *fragment, true, whole, to_core, to_client);
      return;
    }
    case kContinuation:
      if (!client_block_stream_ || *client_block_stream_ != stream) {
        broken_ = true;
        return;
      }
      client_headers(stream, flags, payload, false, whole, to_core, to_client);
      return;
    case kSettings:
      if (!(flags & kAck) && stream == 0) client_settings(payload);
      break;
    case kRstStream:
      if (const auto it = streams_.find(stream); it != streams_.end()) {
        it->second.client_ended = true;
        forget(stream);
      }
      break;
    default:
      break;
  }
  to_core.append(whole);
}

void ConnectionFrames::client_headers(uint32_t stream, uint8_t flags, std::string_view fragment, bool is_headers,
                                      std::string_view whole, std::string& to_core, std::string& to_client) {
  if (is_headers) {
    const auto it = streams_.find(stream);
    client_block_request_ = it == streams_.end() && stream > last_client_stream_;
    if (client_block_request_) last_client_stream_ = stream;
    client_checked_ = false;
    client_encoding_.clear();
    client_has_encoding_ = false;
    client_block_end_stream_ = flags & kEndStream;
    if (it != streams_.end() && (flags & kEndStream)) {
      Stream& s = it->second;
      s.client_ended = true;
      // Trailers that end a body inside a message: the core is told to drop the call before it
      // sees the end. The block itself still goes on, for the header tables' sake.
      if (!s.refused && (s.prefix_have > 0 || s.payload_left > 0)) {
        refuse(stream, s, Refusal{13, "Unexpected EOF decoding stream.", {}}, to_core, to_client);
      }
    }
    client_block_.clear();
  }
  to_core.append(whole);
  client_block_stream_ = stream;
  if (client_block_.size() + fragment.size() > kLargestClientBlock) {
    broken_ = true;
    return;
  }
  client_block_.append(fragment);
  if (!(flags & kEndHeaders)) return;

  client_block_stream_.reset();
  const bool decoded = inflate(client_inflater_, client_block_, [&](const nghttp2_nv& nv) {
    if (!client_block_request_) return;
    const auto name = text_of(nv.name, nv.namelen);
    // A block with several of one name is read so that the core's choice, whichever it takes, is
    // checked: any path that reaches a method, any encoding other than identity.
    if (name == ":path" && !client_checked_ && rules_.checked_path &&
        rules_.checked_path(text_of(nv.value, nv.valuelen))) {
      client_checked_ = true;
    }
    if (name == "grpc-encoding" && !client_has_encoding_ && text_of(nv.value, nv.valuelen) != "identity") {
      client_has_encoding_ = true;
      client_encoding_ = text_of(nv.value, nv.valuelen);
    }
  });
  client_block_.clear();
  if (!decoded) {
    broken_ = true;
    return;
  }
  to_core += held_for_core_;
  held_for_core_.clear();

  if (client_block_request_) {
    if (!client_checked_) return;
    const bool has_body = !client_block_end_stream_;
    if (client_has_encoding_) {
      Stream& s = streams_[stream];
      s.client_ended = !has_body;
      refuse(stream, s,
             Refusal{12, "Content is compressed with `" + client_encoding_ + "` which isn't supported",
                     {{"grpc-accept-encoding", "identity"}}},
             to_core, to_client);
      return;
    }
    // A request without a body is the router's to answer ("Missing request message.").
    if (has_body) streams_.try_emplace(stream);
    return;
  }
  if (client_block_end_stream_) forget(stream);
}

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
      return Refusal{13, "protocol error: received message with compressed-flag but no grpc-encoding was specified", {}};
    }
    if (flag > 1) {
      return Refusal{13,
                     "protocol error: received message with invalid compression flag: " + std::to_string(flag) +
                         " (valid flags are 0 and 1), while sending request",
                     {}};
    }
    if (length > rules_.request_limit) {
      return Refusal{11, qel_dashboard::message_too_large("decoded", length, rules_.request_limit), {}};
    }
    s.payload_left = length;
  }
  return std::nullopt;
}

void ConnectionFrames::refuse(uint32_t id, Stream& s, const Refusal& r, std::string& to_core, std::string& to_client) {
  s.refused = true;
  const std::string reset = rst_stream(id, kCancel);
  if (client_block_stream_) {
    held_for_core_ += reset;
  } else {
    to_core += reset;
  }
  std::vector<HeaderField> fields;
  if (!s.core_began) {
    fields.push_back({":status", "200", false});
    fields.push_back({"content-type", "application/grpc", false});
  }
  fields.push_back({"grpc-status", std::to_string(r.code), false});
  if (!r.message.empty()) fields.push_back({"grpc-message", percent_encoded(r.message), false});
  for (const auto& [name, value] : r.headers) fields.push_back({name, value, false});
  emit_block(id, true, fields, to_client);
  // The answer is whole: the client is asked to stop sending the rest of the body.
  if (!s.client_ended) to_client += rst_stream(id, kNoError);
  remember_refused(id);
}

void ConnectionFrames::remember_refused(uint32_t id) {
  refused_order_.push_back(id);
  while (refused_order_.size() > kRememberedRefusals) {
    streams_.erase(refused_order_.front());
    refused_order_.pop_front();
  }
}

void ConnectionFrames::forget(uint32_t id) {
  const auto it = streams_.find(id);
  if (it != streams_.end() && !it->second.refused) streams_.erase(it);
}

void ConnectionFrames::core_frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload,
                                  std::string_view whole, std::string& to_client, std::string& to_core) {
  if (core_block_stream_ && type != kContinuation) {
    broken_ = true;
    return;
  }
  const auto it = stream == 0 ? streams_.end() : streams_.find(stream);
  const bool refused = it != streams_.end() && it->second.refused;
  switch (type) {
    case kHeaders: {
      const auto fragment = headers_fragment(flags, payload);
      if (!fragment) {
        broken_ = true;
        return;
      }
      core_block_stream_ = stream;
      core_block_end_stream_ = flags & kEndStream;
      core_block_.assign(*fragment);
      if (flags & kEndHeaders) core_block_ended(to_client);
      return;
    }
    case kContinuation:
      if (!core_block_stream_ || *core_block_stream_ != stream) {
        broken_ = true;
        return;
      }
      core_block_.append(payload);
      if (flags & kEndHeaders) core_block_ended(to_client);
      return;
    case kPushPromise:
      broken_ = true;  // a gRPC server never pushes
      return;
    case kData:
      if (refused) {
        // The client never sees it, so the core's connection window comes back from here.
        if (!payload.empty()) {
          const std::string credit = window_update(static_cast<uint32_t>(payload.size()));
          if (client_block_stream_) {
            held_for_core_ += credit;
          } else {
            to_core += credit;
          }
        }
        return;
      }
      break;
    case kSettings:
      if (!(flags & kAck) && stream == 0) core_settings(payload);
      break;
    case kRstStream:
      if (it != streams_.end() && !refused) streams_.erase(it);
      break;
    default:
      break;
  }
  if (refused) return;  // the front has answered this stream
  to_client.append(whole);
}

void ConnectionFrames::core_block_ended(std::string& to_client) {
  const uint32_t id = *core_block_stream_;
  core_block_stream_.reset();
  std::vector<HeaderField> fields;
  const bool decoded = inflate(core_inflater_, core_block_, [&](const nghttp2_nv& nv) {
    fields.push_back({std::string(text_of(nv.name, nv.namelen)), std::string(text_of(nv.value, nv.valuelen)),
                      (nv.flags & NGHTTP2_NV_FLAG_NO_INDEX) != 0});
  });
  core_block_.clear();
  if (!decoded) {
    broken_ = true;
    return;
  }
  if (const auto it = streams_.find(id); it != streams_.end()) {
    if (it->second.refused) return;  // decoded for the tables' sake, never sent
    it->second.core_began = true;
    if (core_block_end_stream_) streams_.erase(it);
  }
  emit_block(id, core_block_end_stream_, fields, to_client);
}

void ConnectionFrames::emit_block(uint32_t stream, bool end_stream, const std::vector<HeaderField>& fields,
                                  std::string& to_client) {
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const auto& f : fields) {
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(f.name.data())),
                             reinterpret_cast<uint8_t*>(const_cast<char*>(f.value.data())), f.name.size(),
                             f.value.size(),
                             static_cast<uint8_t>(f.never_index ? NGHTTP2_NV_FLAG_NO_INDEX : NGHTTP2_NV_FLAG_NONE)});
  }
  std::string block(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
  const ssize_t n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<uint8_t*>(block.data()), block.size(),
                                          nva.data(), nva.size());
  if (n < 0) {
    broken_ = true;
    return;
  }
  block.resize(static_cast<size_t>(n));
  std::string_view rest = block;
  bool first = true;
  do {
    const std::string_view piece = rest.substr(0, client_max_frame_);
    rest.remove_prefix(piece.size());
    uint8_t flags = rest.empty() ? kEndHeaders : 0;
    if (first && end_stream) flags |= kEndStream;
    frame_head(to_client, static_cast<uint32_t>(piece.size()), first ? kHeaders : kContinuation, flags, stream);
    to_client.append(piece);
    first = false;
  } while (!rest.empty());
}

void ConnectionFrames::client_settings(std::string_view payload) {
  if (payload.size() % 6 != 0) return;  // the core refuses the connection
  for (size_t i = 0; i < payload.size(); i += 6) {
    const uint16_t id = static_cast<uint16_t>((static_cast<uint8_t>(payload[i]) << 8) | static_cast<uint8_t>(payload[i + 1]));
    const uint32_t value = be32(payload.data() + i + 2);
    if (id == 1) {
      // The table the client decodes with: the front encodes within it at once. The core may have
      // encoded blocks still on their way within the one before, so the front's reading of the
      // core's blocks only ever grows.
      nghttp2_hd_deflate_change_table_size(deflater_, value);
      if (value > core_table_) {
        core_table_ = value;
        nghttp2_hd_inflate_change_table_size(core_inflater_, value);
      }
    } else if (id == 5 && value >= 16384 && value <= 16777215) {
      client_max_frame_ = value;
    }
  }
}

void ConnectionFrames::core_settings(std::string_view payload) {
  if (payload.size() % 6 != 0) return;
  for (size_t i = 0; i < payload.size(); i += 6) {
    const uint16_t id = static_cast<uint16_t>((static_cast<uint8_t>(payload[i]) << 8) | static_cast<uint8_t>(payload[i + 1]));
    const uint32_t value = be32(payload.data() + i + 2);
    if (id == 5 && value > core_max_frame_ && value <= 16777215) core_max_frame_ = value;
    if (id != 1) continue;
    // Blocks the client encoded before it took the new size may still come: only ever grown.
    if (value > client_table_) {
      client_table_ = value;
      nghttp2_hd_inflate_change_table_size(client_inflater_, value);
    }
  }
}

}  // namespace qel::dashboard_server::front
