// The front's frame reading under any sequence of frames from both sides. The input is read as
// records: a kind byte, a flags byte, a stream byte and a payload length byte, then the payload.
// Kinds pick a raw frame of any type from the client or from the core, a request header block from
// the client (a Dashboard path or another, with or without an encoding, encoded by a client-side
// header encoder), or an answer header block from the core (encoded by the core's encoder). Whatever
// reaches the client must be whole frames whose header blocks decode with the client's own decoder:
// the front's answers and dropped blocks keep the client's header table in step. The core's encoder
// takes the header table sizes of the client's SETTINGS when the core acknowledges them, as gRPC's
// core does. The trailers the front keeps for the router never outnumber the open streams and the
// last reset ones, and none stays once the connection's frames are gone.
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "qel_dashboard_server/front/frames.h"

namespace {

using qel::dashboard_server::front::CallTrailers;
using qel::dashboard_server::front::ConnectionFrames;
using qel::dashboard_server::front::FrameRules;
using qel::dashboard_server::front::Pending;

void head(std::string& out, size_t length, uint8_t type, uint8_t flags, uint32_t stream) {
  const char h[9] = {static_cast<char>(length >> 16), static_cast<char>(length >> 8), static_cast<char>(length),
                     static_cast<char>(type),         static_cast<char>(flags),     0,
                     0,                               0,                            static_cast<char>(stream)};
  out.append(h, 9);
}

std::string block(nghttp2_hd_deflater* deflater, const std::vector<std::pair<std::string, std::string>>& fields) {
  std::vector<nghttp2_nv> nva;
  for (const auto& [n, v] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  std::string out(nghttp2_hd_deflate_bound(deflater, nva.data(), nva.size()), '\0');
  const ssize_t n = nghttp2_hd_deflate_hd(deflater, reinterpret_cast<uint8_t*>(out.data()), out.size(), nva.data(),
                                          nva.size());
  if (n < 0) std::abort();
  out.resize(static_cast<size_t>(n));
  return out;
}

// Every frame the client got; header blocks decoded in order with the client's decoder.
void check_client_side(std::string_view bytes, nghttp2_hd_inflater* inflater, std::string& block_bytes) {
  while (!bytes.empty()) {
    if (bytes.size() < 9) std::abort();  // the front writes whole frames only
    const size_t length = (size_t{static_cast<uint8_t>(bytes[0])} << 16) | (size_t{static_cast<uint8_t>(bytes[1])} << 8) |
                          static_cast<uint8_t>(bytes[2]);
    if (bytes.size() < 9 + length) std::abort();
    const uint8_t type = static_cast<uint8_t>(bytes[3]), flags = static_cast<uint8_t>(bytes[4]);
    std::string_view payload = bytes.substr(9, length);
    bytes.remove_prefix(9 + length);
    if (type != 1 && type != 9) continue;
    if (type == 1 && (flags & 0x8)) {  // padded (the core's own frames pass as they are)
      if (payload.empty()) std::abort();
      const size_t pad = static_cast<uint8_t>(payload[0]);
      payload = payload.substr(1, payload.size() - 1 - std::min(pad, payload.size() - 1));
    }
    if (type == 1 && (flags & 0x20)) payload.remove_prefix(std::min<size_t>(5, payload.size()));
    block_bytes.append(payload);
    if (!(flags & 0x4)) continue;
    const auto* in = reinterpret_cast<const uint8_t*>(block_bytes.data());
    size_t left = block_bytes.size();
    for (;;) {
      nghttp2_nv nv;
      int out_flags = 0;
      const ssize_t used = nghttp2_hd_inflate_hd2(inflater, &nv, &out_flags, in, left, 1);
      if (used < 0) std::abort();  // a block the client cannot decode
      in += used;
      left -= static_cast<size_t>(used);
      if (out_flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater);
        break;
      }
      if (!(out_flags & NGHTTP2_HD_INFLATE_EMIT) && left == 0) std::abort();
    }
    block_bytes.clear();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto kept = std::make_shared<CallTrailers>();
  auto owned = std::make_unique<ConnectionFrames>(FrameRules{
      .checked_path = [](std::string_view path) { return path == "/qel_dashboard.Dashboard/Echo"; },
      .served_path = [](std::string_view path) { return path == "/served"; },
      .request_limit = 64,
      .trailers = kept});
  ConnectionFrames& frames = *owned;
  nghttp2_hd_deflater *client_encoder = nullptr, *core_encoder = nullptr;
  nghttp2_hd_inflater* client_decoder = nullptr;
  nghttp2_hd_deflate_new(&client_encoder, 4096);
  nghttp2_hd_deflate_new(&core_encoder, 4096);  // the core indexes as the client allows
  nghttp2_hd_inflate_new(&client_decoder);
  Pending from_client, from_core;
  std::string to_core, to_client, client_block;
  // Only the core's frames that are whole header blocks of its encoder's keep the core's side
  // meaningful; raw core frames of type 1 or 9 are left out so that the client's table stays the
  // test's to check.
  from_client.append("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);
  from_client.append("\0\0\0\4\0\0\0\0\0", 9);  // an empty SETTINGS
  std::deque<std::vector<uint32_t>> unacked = {{}};  // the client's SETTINGS the core has not acknowledged
  size_t i = 0;
  while (i + 4 <= size && !frames.broken()) {
    const uint8_t kind = data[i], flags = data[i + 1], stream = data[i + 2];
    const size_t length = data[i + 3];
    i += 4;
    const size_t take = std::min(length, size - i);
    const std::string payload(reinterpret_cast<const char*>(data + i), take);
    i += take;
    std::string frame;
    const uint32_t id = stream | 1u;
    switch (kind % 6) {
      case 0: {  // any frame from the client
        const uint8_t type = kind / 6 % 10;
        head(frame, payload.size(), type, flags, stream);
        frame += payload;
        from_client.append(frame.data(), frame.size());
        frames.from_client(from_client, to_core, to_client);
        if (type == 4 && !(flags & 1) && stream == 0 && payload.size() % 6 == 0 && !frames.broken()) {
          std::vector<uint32_t> sizes;
          for (size_t k = 0; k + 6 <= payload.size(); k += 6) {
            if (payload[k] == 0 && payload[k + 1] == 1) {
              const auto* u = reinterpret_cast<const uint8_t*>(payload.data() + k + 2);
              sizes.push_back((uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3]);
            }
          }
          unacked.push_back(std::move(sizes));
        }
        break;
      }
      case 1: {  // any frame but a header block from the core
        uint8_t type = kind / 6 % 10;
        if (type == 1 || type == 9 || type == 5) type = 0;
        head(frame, payload.size(), type, flags, stream);
        frame += payload;
        if (type == 4 && (flags & 1) && stream == 0 && !unacked.empty()) {
          // The core acknowledges the client's oldest SETTINGS: its encoder took the sizes named.
          for (const uint32_t size : unacked.front()) nghttp2_hd_deflate_change_table_size(core_encoder, std::min(size, 4096u));
          unacked.pop_front();
        }
        from_core.append(frame.data(), frame.size());
        frames.from_core(from_core, to_client, to_core);
        break;
      }
      case 2:
      case 3: {  // a request's header block, in one frame or two
        std::vector<std::pair<std::string, std::string>> fields = {
            {":method", "POST"}, {":scheme", "http"}, {":path", (flags & 1) ? ((flags & 0x20) ? "/served" : "/other") : "/qel_dashboard.Dashboard/Echo"},
            {"content-type", "application/grpc"}};
        if (flags & 2) fields.push_back({"grpc-encoding", (flags & 4) ? "identity" : payload});
        if (flags & 8) fields.push_back({"x-extra", payload});
        const std::string b = block(client_encoder, fields);
        const uint8_t end_stream = (flags & 0x10) ? 0x1 : 0;
        if (kind % 6 == 2 || b.size() < 2) {
          head(frame, b.size(), 1, 0x4 | end_stream, id);
          frame += b;
        } else {
          head(frame, b.size() / 2, 1, end_stream, id);
          frame += b.substr(0, b.size() / 2);
          head(frame, b.size() - b.size() / 2, 9, 0x4, id);
          frame += b.substr(b.size() / 2);
        }
        from_client.append(frame.data(), frame.size());
        frames.from_client(from_client, to_core, to_client);
        break;
      }
      case 4: {  // gRPC message bytes in a DATA frame from the client
        head(frame, payload.size(), 0, flags & 0x1, id);
        frame += payload;
        from_client.append(frame.data(), frame.size());
        frames.from_client(from_client, to_core, to_client);
        break;
      }
      case 5: {  // the core's answer block
        std::vector<std::pair<std::string, std::string>> fields;
        if (flags & 1) {
          fields = {{":status", "200"}, {"content-type", "application/grpc"}};
        }
        fields.push_back({"grpc-status", std::to_string(flags % 17)});
        if (flags & 2) fields.push_back({"grpc-message", payload});
        const std::string b = block(core_encoder, fields);
        head(frame, b.size(), 1, 0x4 | ((flags & 4) ? 0x1 : 0), id);
        frame += b;
        from_core.append(frame.data(), frame.size());
        frames.from_core(from_core, to_client, to_core);
        break;
      }
    }
    if (kept->size() > 100 + 8) std::abort();  // the open streams, and the last reset ones
  }
  if (!frames.broken()) check_client_side(to_client, client_decoder, client_block);
  owned.reset();
  if (kept->size() != 0) std::abort();
  nghttp2_hd_deflate_del(client_encoder);
  nghttp2_hd_deflate_del(core_encoder);
  nghttp2_hd_inflate_del(client_decoder);
  return 0;
}
