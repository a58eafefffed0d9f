#include "testing/raw_h2_frames.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <cerrno>

namespace qel::testing::h2raw {
namespace {

void put32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

uint32_t get32(std::string_view in, size_t at) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(in[at])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(in[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(in[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(in[at + 3]));
}

using Clock = std::chrono::steady_clock;

}  // namespace

void hpack_integer(std::string& out, uint8_t high, int prefix_bits, uint64_t v) {
  const uint64_t max = (uint64_t{1} << prefix_bits) - 1;
  if (v < max) {
    out += static_cast<char>(high | v);
    return;
  }
  out += static_cast<char>(high | max);
  v -= max;
  while (v >= 128) {
    out += static_cast<char>(0x80 | (v & 0x7f));
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void hpack_string(std::string& out, std::string_view s) {
  hpack_integer(out, 0, 7, s.size());
  out += s;
}

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string out;
  out.reserve(9 + payload.size());
  const auto n = static_cast<uint32_t>(payload.size());
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  put32(out, stream & 0x7fffffffu);
  out += payload;
  return out;
}

std::string settings(const std::vector<std::pair<uint16_t, uint32_t>>& values) {
  std::string payload;
  for (const auto& [id, value] : values) {
    payload += static_cast<char>(id >> 8);
    payload += static_cast<char>(id);
    put32(payload, value);
  }
  return frame(kSettings, 0, 0, payload);
}

std::string settings_ack() { return frame(kSettings, kAck, 0, ""); }

std::string window_update(uint32_t stream, uint32_t increment) {
  std::string payload;
  put32(payload, increment & 0x7fffffffu);
  return frame(kWindowUpdate, 0, stream, payload);
}

std::string rst_stream(uint32_t stream, uint32_t code) {
  std::string payload;
  put32(payload, code);
  return frame(kRstStream, 0, stream, payload);
}

std::string ping(bool ack) { return frame(kPing, ack ? kAck : 0, 0, std::string(8, '\0')); }

std::string goaway(uint32_t last_stream, uint32_t code) {
  std::string payload;
  put32(payload, last_stream & 0x7fffffffu);
  put32(payload, code);
  return frame(kGoaway, 0, 0, payload);
}

std::string header_block(const std::vector<Field>& fields) {
  std::string out;
  for (const Field& f : fields) {
    out += '\0';  // literal without indexing, the name a literal too
    hpack_string(out, f.name);
    hpack_string(out, f.value);
  }
  return out;
}

std::string request_headers(uint32_t stream, std::string_view path, bool end_stream, const std::vector<Field>& extra,
                            std::string_view method) {
  std::vector<Field> fields = {{":method", std::string(method)},
                               {":scheme", "http"},
                               {":path", std::string(path)},
                               {":authority", "127.0.0.1"},
                               {"content-type", "application/grpc"},
                               {"te", "trailers"}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  return frame(kHeaders, static_cast<uint8_t>(kEndHeaders | (end_stream ? kEndStream : 0)), stream,
               header_block(fields));
}

std::string data(uint32_t stream, std::string_view bytes, bool end_stream, uint8_t pad) {
  const uint8_t flags = static_cast<uint8_t>((end_stream ? kEndStream : 0) | (pad ? kPadded : 0));
  if (!pad) return frame(kData, flags, stream, bytes);
  std::string payload(1, static_cast<char>(pad));
  payload += bytes;
  payload.append(pad, '\0');
  return frame(kData, flags, stream, payload);
}

std::string grpc_message(std::string_view message, uint8_t flag, std::optional<uint32_t> length) {
  std::string out(1, static_cast<char>(flag));
  put32(out, length.value_or(static_cast<uint32_t>(message.size())));
  out += message;
  return out;
}

std::optional<std::string> StreamAnswer::header(std::string_view name) const {
  for (const auto* block : {&headers, &trailers}) {
    for (const Field& f : *block) {
      if (f.name == name) return f.value;
    }
  }
  return std::nullopt;
}

std::optional<uint32_t> Answer::setting(uint16_t id) const {
  for (const auto& [key, value] : server_settings) {
    if (key == id) return value;
  }
  return std::nullopt;
}

struct Connection::State {
  int fd = -1;
  bool preface = true;
  nghttp2_hd_inflater* inflater = nullptr;
  std::string in;   // received bytes not yet read as frames
  std::string out;  // bytes still to write, in order
  size_t out_from = 0;
  Answer answer;
  // A header block still waiting for its CONTINUATION frames.
  std::optional<uint32_t> block_stream;
  std::string block;
  bool block_ends_stream = false;
  // For each SETTINGS sent and not yet acknowledged, the header table sizes it names (send_settings);
  // none for those sent as bytes.
  std::deque<std::vector<uint32_t>> unacked;
  Clock::time_point opened = Clock::now();
  std::optional<Clock::time_point> closed;
  std::chrono::milliseconds stall_limit{10'000};

  ~State() {
    if (fd >= 0) ::close(fd);
    if (inflater) nghttp2_hd_inflate_del(inflater);
  }

  bool gone() const { return fd < 0 || answer.closed; }

  void mark_closed() {
    if (!answer.closed) {
      answer.closed = true;
      closed = Clock::now();
    }
  }

  void broken(std::string why) {
    if (answer.broken.empty()) answer.broken = std::move(why);
    mark_closed();
  }

  void decode_block(uint32_t stream) {
    StreamAnswer& s = answer.streams[stream];
    ++s.header_blocks;
    std::vector<Field>& into = s.headers.empty() ? s.headers : s.trailers;
    auto* p = reinterpret_cast<const uint8_t*>(block.data());
    size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      const ssize_t n = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, p, left, 1);
      if (n < 0) {
        broken("header block of stream " + std::to_string(stream) + ": " + nghttp2_strerror(static_cast<int>(n)));
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        into.push_back({std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                        std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen)});
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater);
        break;
      }
      if (n == 0 && !(flags & NGHTTP2_HD_INFLATE_EMIT)) break;
    }
    block.clear();
    block_stream.reset();
    if (block_ends_stream) s.ended = true;
  }

  void on_frame(const Frame& f) {
    if (block_stream && (f.type != kContinuation || f.stream != *block_stream)) {
      broken("a frame inside the header block of stream " + std::to_string(*block_stream));
      return;
    }
    switch (f.type) {
      case kData: {
        std::string_view body = f.payload;
        if (f.flags & kPadded) {
          const size_t pad = body.empty() ? 0 : static_cast<uint8_t>(body[0]);
          if (body.empty() || pad + 1 > body.size()) return broken("padding past a DATA frame");
          body = body.substr(1, body.size() - 1 - pad);
        }
        StreamAnswer& s = answer.streams[f.stream];
        if (s.ended) ++s.after_end;
        s.data += body;
        if (f.flags & kEndStream) s.ended = true;
        if (!f.payload.empty()) {
          out += window_update(0, static_cast<uint32_t>(f.payload.size()));
          if (!(f.flags & kEndStream)) out += window_update(f.stream, static_cast<uint32_t>(f.payload.size()));
        }
        return;
      }
      case kHeaders: {
        std::string_view body = f.payload;
        size_t pad = 0;
        if (f.flags & kPadded) {
          if (body.empty()) return broken("a PADDED HEADERS frame without its pad length");
          pad = static_cast<uint8_t>(body[0]);
          body.remove_prefix(1);
        }
        if (f.flags & kPriority) {
          if (body.size() < 5) return broken("a HEADERS frame too short for its priority");
          body.remove_prefix(5);
        }
        if (pad > body.size()) return broken("padding past a HEADERS frame");
        if (const auto it = answer.streams.find(f.stream); it != answer.streams.end() && it->second.ended) {
          ++it->second.after_end;
        }
        block.assign(body.substr(0, body.size() - pad));
        block_stream = f.stream;
        block_ends_stream = f.flags & kEndStream;
        if (f.flags & kEndHeaders) decode_block(f.stream);
        return;
      }
      case kContinuation:
        if (!block_stream) return broken("a CONTINUATION frame after no HEADERS");
        block += f.payload;
        if (f.flags & kEndHeaders) decode_block(f.stream);
        return;
      case kRstStream:
        if (f.payload.size() == 4) answer.streams[f.stream].reset = get32(f.payload, 0);
        return;
      case kSettings:
        if (f.flags & kAck) {
          ++answer.settings_acks;
          if (!unacked.empty()) {
            for (const uint32_t size : unacked.front()) nghttp2_hd_inflate_change_table_size(inflater, size);
            unacked.pop_front();
          }
          return;
        }
        if (!answer.got_settings) {
          answer.got_settings = true;
          for (size_t i = 0; i + 6 <= f.payload.size(); i += 6) {
            const auto id = static_cast<uint16_t>((static_cast<uint8_t>(f.payload[i]) << 8) |
                                                  static_cast<uint8_t>(f.payload[i + 1]));
            answer.server_settings.emplace_back(id, get32(f.payload, i + 2));
          }
        }
        if (preface) out += settings_ack();
        return;
      case kPing:
        if (!(f.flags & kAck)) out += frame(kPing, kAck, 0, f.payload);
        return;
      case kGoaway:
        if (f.payload.size() >= 8) {
          answer.goaway_last_stream = get32(f.payload, 0) & 0x7fffffffu;
          answer.goaway = get32(f.payload, 4);
        }
        return;
      case kWindowUpdate:
        if (f.payload.size() == 4) answer.window_given[f.stream] += get32(f.payload, 0) & 0x7fffffffu;
        return;
      default:
        return;
    }
  }

  void read_frames() {
    size_t at = 0;
    while (in.size() - at >= 9 && !answer.closed) {
      const size_t length = (static_cast<size_t>(static_cast<uint8_t>(in[at])) << 16) |
                            (static_cast<size_t>(static_cast<uint8_t>(in[at + 1])) << 8) |
                            static_cast<size_t>(static_cast<uint8_t>(in[at + 2]));
      if (in.size() - at < 9 + length) break;
      Frame f;
      f.type = static_cast<uint8_t>(in[at + 3]);
      f.flags = static_cast<uint8_t>(in[at + 4]);
      f.stream = get32(in, at + 5) & 0x7fffffffu;
      f.payload.assign(in, at + 9, length);
      at += 9 + length;
      on_frame(f);
    }
    in.erase(0, at);
  }

  // Takes what the socket holds now. False once the server closed.
  bool receive() {
    char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        in.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      const bool open = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      read_frames();
      if (!open) mark_closed();
      return open;
    }
  }

  // Writes what it can now. False once the connection cannot take more.
  bool flush() {
    while (out_from < out.size()) {
      const ssize_t n = ::send(fd, out.data() + out_from, out.size() - out_from, MSG_NOSIGNAL);
      if (n > 0) {
        out_from += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // What the server sent before it went may still be there to read.
      receive();
      mark_closed();
      return false;
    }
    if (out_from == out.size()) {
      out_from = 0;
      if (out.capacity() > (1u << 20)) {
        std::string().swap(out);  // a large write's copy is not kept for the connection's life
      } else {
        out.clear();
      }
    }
    return true;
  }

  // One wait of at most `wait` for the socket, reading and writing what it allows.
  void step(std::chrono::milliseconds wait) {
    pollfd p{fd, static_cast<short>(POLLIN | (out_from < out.size() ? POLLOUT : 0)), 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, wait.count())));
    if (ready < 0 && errno == EINTR) return;
    if (ready <= 0) return;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) receive();
    if (!answer.closed && (p.revents & POLLOUT)) flush();
    if (!answer.closed && out_from < out.size()) flush();
  }
};

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

std::optional<Connection> Connection::open(int port, bool preface) {
  auto state = std::make_unique<State>();
  state->preface = preface;
  if (nghttp2_hd_inflate_new(&state->inflater) != 0) return std::nullopt;
  state->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (state->fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do {
    rc = ::connect(state->fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc < 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;
  const int one = 1;
  ::setsockopt(state->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(state->fd, F_SETFL, ::fcntl(state->fd, F_GETFL) | O_NONBLOCK);
  state->opened = Clock::now();
  Connection c(std::move(state));
  if (preface) c.state_->unacked.emplace_back();
  if (preface && !c.send(std::string(kPreface) + settings())) return std::nullopt;
  return c;
}

bool Connection::send_settings(const std::vector<std::pair<uint16_t, uint32_t>>& values) {
  std::vector<uint32_t> sizes;
  for (const auto& [id, value] : values) {
    if (id == kHeaderTableSize) sizes.push_back(value);
  }
  state_->unacked.push_back(std::move(sizes));
  return send(settings(values));
}

bool Connection::send(std::string_view bytes) {
  State& s = *state_;
  if (s.gone()) return false;
  s.out += bytes;
  auto last_progress = Clock::now();
  while (!s.answer.closed) {
    const size_t before = s.out.size() - s.out_from;
    if (!s.flush()) return false;
    if (s.out_from == s.out.size()) return true;
    if (s.out.size() - s.out_from < before) last_progress = Clock::now();
    if (Clock::now() - last_progress > s.stall_limit) return false;
    s.step(std::chrono::milliseconds(100));
  }
  return false;
}

Answer& Connection::read(std::chrono::milliseconds timeout, const std::function<bool(const Answer&)>& done) {
  State& s = *state_;
  const auto deadline = Clock::now() + timeout;
  while (!s.gone()) {
    if (done && done(s.answer)) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    s.step(std::min(left, std::chrono::milliseconds(100)));
    if (Clock::now() >= deadline) {
      break;
    }
  }
  return s.answer;
}

bool Connection::send_unread(std::string_view bytes, std::chrono::milliseconds bound) {
  const auto until = Clock::now() + bound;
  while (!bytes.empty() && Clock::now() < until && state_->fd >= 0) {
    pollfd p{state_->fd, POLLOUT, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::send(state_->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return false;
    }
  }
  return bytes.empty();
}

void Connection::set_stall_limit(std::chrono::milliseconds limit) { state_->stall_limit = limit; }

Answer& Connection::answer() { return state_->answer; }

int Connection::fd() const { return state_->fd; }

void Connection::close() {
  if (state_->fd >= 0) {
    ::close(state_->fd);
    state_->fd = -1;
  }
}

std::chrono::steady_clock::time_point Connection::opened_at() const { return state_->opened; }
std::optional<std::chrono::steady_clock::time_point> Connection::closed_at() const { return state_->closed; }

}  // namespace qel::testing::h2raw
