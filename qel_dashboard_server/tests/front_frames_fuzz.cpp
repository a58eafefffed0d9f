// The front's connection under any bytes from both sides. The input is read as records: a kind
// byte and a length byte, then that many bytes. Kinds pick raw bytes from the client (after its
// preface and SETTINGS), raw bytes from the core (after the core's SETTINGS), or a request of a
// real client session (a Dashboard path or another, its body from the record). Whatever reaches
// the client must read as HTTP/2 to a client session of libnghttp2, and the bytes the front holds
// for the core stay within the budget and what the windows allow.
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qel_dashboard_server/front/frames.h"

namespace {

using qel::dashboard_server::front::ConnectionFrames;
using qel::dashboard_server::front::FrameRules;

std::string drain(nghttp2_session* s) {
  std::string out;
  for (;;) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(s, &data);
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  return out;
}

ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags, nghttp2_data_source* source,
                  void*) {
  auto* body = static_cast<std::string*>(source->ptr);
  const size_t n = std::min(length, body->size());
  std::copy_n(body->data(), n, buf);
  body->erase(0, n);
  if (body->empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FrameRules rules{.checked_path = [](std::string_view path) { return path == "/qel_dashboard.Dashboard/Echo"; },
                   .other_service_path = [](std::string_view path) { return path.starts_with("/grpc.reflection"); },
                   .request_limit = 64};
  auto held = rules.held;
  ConnectionFrames frames(rules);
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session* client = nullptr;
  nghttp2_session_client_new(&client, cb, nullptr);
  nghttp2_session_callbacks_del(cb);
  nghttp2_submit_settings(client, NGHTTP2_FLAG_NONE, nullptr, 0);
  std::vector<std::string> bodies;
  bodies.reserve(size);
  frames.from_client(drain(client));
  // The core's side of its greeting: an empty SETTINGS frame.
  frames.from_core(std::string("\0\0\0\x04\0\0\0\0\0", 9));
  std::string to_client, to_core;
  size_t i = 0;
  bool client_ok = true;
  while (i + 2 <= size && client_ok) {
    const uint8_t kind = data[i];
    const size_t length = std::min<size_t>(data[i + 1], size - i - 2);
    const std::string bytes(reinterpret_cast<const char*>(data + i + 2), length);
    i += 2 + length;
    switch (kind % 3) {
      case 0:
        frames.from_client(bytes);
        break;
      case 1:
        frames.from_core(bytes);
        break;
      case 2: {
        const std::string path = (kind & 4) ? "/other" : (kind & 8) ? "/grpc.reflection.x/y" : "/qel_dashboard.Dashboard/Echo";
        std::vector<nghttp2_nv> nva;
        auto add = [&](const char* n, const std::string& v) {
          nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n)),
                         reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), std::strlen(n), v.size(),
                         NGHTTP2_NV_FLAG_NONE});
        };
        const std::string post = "POST", http = "http", ct = "application/grpc", te = "trailers", gzip = "gzip";
        add(":method", post);
        add(":scheme", http);
        add(":path", path);
        add("content-type", ct);
        add("te", te);
        if (kind & 16) add("grpc-encoding", gzip);
        bodies.push_back(bytes);
        nghttp2_data_provider provider{};
        provider.source.ptr = &bodies.back();
        provider.read_callback = read_body;
        nghttp2_submit_request(client, nullptr, nva.data(), nva.size(), &provider, nullptr);
        frames.from_client(drain(client));
        break;
      }
    }
    frames.take_for_core(to_core, 1 << 20);
    frames.take_for_client(to_client, 1 << 20);
    if (!to_client.empty()) {
      const ssize_t rv = nghttp2_session_mem_recv(client, reinterpret_cast<const uint8_t*>(to_client.data()),
                                                  to_client.size());
      if (rv < 0) std::abort();  // the front wrote what the client cannot read
      to_client.clear();
      frames.from_client(drain(client));
    }
    to_core.clear();
    if (held->bytes.load() < 0 || held->bytes.load() > int64_t{64} << 20) std::abort();
  }
  nghttp2_session_del(client);
  return 0;
}
