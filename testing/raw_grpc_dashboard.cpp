#include "testing/raw_grpc_dashboard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace qel::testing {

std::string grpc_frame(std::string_view message, uint8_t flag) {
  std::string out(5, '\0');
  out[0] = static_cast<char>(flag);
  const auto n = static_cast<uint32_t>(message.size());
  out[1] = static_cast<char>(n >> 24);
  out[2] = static_cast<char>(n >> 16);
  out[3] = static_cast<char>(n >> 8);
  out[4] = static_cast<char>(n);
  out.append(message);
  return out;
}

RawGrpcReply RawGrpcReply::ok() { return RawGrpcReply{.data = {grpc_frame("")}}; }

RawGrpcReply RawGrpcReply::trailers_only(HeaderList headers) {
  return RawGrpcReply{.headers = std::move(headers), .data = {}, .trailers = std::nullopt};
}

struct RawGrpcDashboard::Impl {
  mutable std::mutex mu;
  std::map<std::string, RawGrpcReply> replies;
  std::vector<std::string> paths;
  std::vector<HeaderList> request_headers;
  std::vector<int> connections;
  std::vector<std::thread> threads;
  std::thread acceptor;
  std::atomic<bool> accepting{true};
  std::atomic<bool> stopping{false};
  int listen_fd = -1;
  int port = 0;

  void accept_loop();
  void serve(int fd);
  RawGrpcReply reply_for(const std::string& path, HeaderList headers) {
    std::lock_guard lock(mu);
    paths.push_back(path);
    request_headers.push_back(std::move(headers));
    auto it = replies.find(path);
    return it != replies.end() ? it->second : RawGrpcReply::ok();
  }
};

namespace {

// One stream of a connection: the request's path, then the reply being sent.
struct Stream {
  std::string path;
  HeaderList request;
  RawGrpcReply reply;
  size_t next_data = 0;
  std::chrono::steady_clock::time_point next_at{};  // the next piece not before then
  std::chrono::steady_clock::time_point next_ping{};
  std::chrono::steady_clock::time_point next_empty_data{};
  bool deferred = false;
};

struct Connection {
  RawGrpcDashboard::Impl* owner = nullptr;
  int fd = -1;
  nghttp2_session* session = nullptr;
  std::map<int32_t, Stream> streams;
};

std::vector<nghttp2_nv> name_values(const HeaderList& list) {
  std::vector<nghttp2_nv> out;
  for (const auto& [name, value] : list) {
    out.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                             reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                             NGHTTP2_NV_FLAG_NONE});
  }
  return out;
}

ssize_t read_data(nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* data_flags,
                  nghttp2_data_source*, void* user) {
  auto* c = static_cast<Connection*>(user);
  auto it = c->streams.find(stream_id);
  if (it == c->streams.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  Stream& s = it->second;
  const auto now = std::chrono::steady_clock::now();
  if ((s.reply.silent_after && s.next_data >= *s.reply.silent_after) || now < s.next_at) {
    s.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  // One DATA frame per scripted piece (a piece larger than a frame goes out in several).
  size_t n = 0;
  if (s.next_data < s.reply.data.size()) {
    std::string& piece = s.reply.data[s.next_data];
    n = std::min(length, piece.size());
    std::memcpy(buf, piece.data(), n);
    piece.erase(0, n);
    if (piece.empty()) {
      ++s.next_data;
      s.next_at = now + s.reply.pause;
    }
  }
  if (s.next_data < s.reply.data.size()) return static_cast<ssize_t>(n);
  if (n == 0 && s.reply.pause.count() > 0 && now < s.next_at) {
    s.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  if (s.reply.trailers) {
    *data_flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    auto nv = name_values(*s.reply.trailers);
    nghttp2_submit_trailer(session, stream_id, nv.data(), nv.size());
  }
  return static_cast<ssize_t>(n);
}

}  // namespace

void RawGrpcDashboard::Impl::accept_loop() {
  while (accepting) {
    pollfd p{listen_fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu);
    if (!accepting) {
      ::close(fd);
      break;
    }
    connections.push_back(fd);
    threads.emplace_back([this, fd] { serve(fd); });
  }
}

void RawGrpcDashboard::Impl::serve(int fd) {
  Connection c;
  c.owner = this;
  c.fd = fd;
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_send_callback(
      cbs, [](nghttp2_session*, const uint8_t* data, size_t length, int, void* user) -> ssize_t {
        auto* c = static_cast<Connection*>(user);
        ssize_t n = ::send(c->fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? NGHTTP2_ERR_WOULDBLOCK : NGHTTP2_ERR_CALLBACK_FAILURE;
        return n;
      });
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<Connection*>(user);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) c->streams[frame->hd.stream_id];
    return 0;
  });
  nghttp2_session_callbacks_set_on_header_callback(
      cbs, [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen, const uint8_t* value,
              size_t valuelen, uint8_t, void* user) {
        auto* c = static_cast<Connection*>(user);
        Stream& s = c->streams[frame->hd.stream_id];
        const std::string_view n(reinterpret_cast<const char*>(name), namelen);
        const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
        if (n == ":path") s.path.assign(v);
        s.request.emplace_back(n, v);
        return 0;
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, [](nghttp2_session* session, const nghttp2_frame* frame,
                                                                void* user) {
    auto* c = static_cast<Connection*>(user);
    const bool request_end = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                             (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
    if (!request_end) return 0;
    auto it = c->streams.find(frame->hd.stream_id);
    if (it == c->streams.end()) return 0;
    Stream& s = it->second;
    s.reply = c->owner->reply_for(s.path, s.request);
    if (s.reply.silent) return 0;
    HeaderList head{{":status", std::to_string(s.reply.http_status)}, {"content-type", "application/grpc"}};
    head.insert(head.end(), s.reply.headers.begin(), s.reply.headers.end());
    auto nv = name_values(head);
    if (s.reply.data.empty() && !s.reply.trailers) {
      nghttp2_submit_response(session, frame->hd.stream_id, nv.data(), nv.size(), nullptr);
      return 0;
    }
    nghttp2_data_provider provider{};
    provider.read_callback = read_data;
    s.next_at = std::chrono::steady_clock::now() + s.reply.pause;
    nghttp2_submit_response(session, frame->hd.stream_id, nv.data(), nv.size(), &provider);
    return 0;
  });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      cbs, [](nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
        static_cast<Connection*>(user)->streams.erase(stream_id);
        return 0;
      });
  nghttp2_session_server_new(&c.session, cbs, &c);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, nullptr, 0);

  uint8_t buf[16384];
  while (!stopping) {
    // Paused replies whose next piece is due.
    const auto now = std::chrono::steady_clock::now();
    int wait_ms = 50;
    for (auto& [id, s] : c.streams) {
      const bool held = s.reply.silent_after && s.next_data >= *s.reply.silent_after;
      if (held && s.reply.ping_every) {
        if (now >= s.next_ping) {
          nghttp2_submit_ping(c.session, NGHTTP2_FLAG_NONE, nullptr);
          s.next_ping = now + *s.reply.ping_every;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(s.next_ping - now).count() + 1;
        wait_ms = std::min<int>(wait_ms, static_cast<int>(left));
      }
      if (held && s.reply.empty_data_every) {
        // Written beside the session, between its frames (it has nothing of its own waiting).
        if (now >= s.next_empty_data && !nghttp2_session_want_write(c.session)) {
          const uint32_t on = s.reply.empty_data_stream.value_or(static_cast<uint32_t>(id));
          const char frame[9] = {0, 0, 0, 0, 0, static_cast<char>(on >> 24), static_cast<char>(on >> 16),
                                 static_cast<char>(on >> 8), static_cast<char>(on)};
          (void)::send(fd, frame, sizeof frame, MSG_NOSIGNAL);
          s.next_empty_data = now + *s.reply.empty_data_every;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(s.next_empty_data - now).count() + 1;
        wait_ms = std::min<int>(wait_ms, static_cast<int>(std::max<int64_t>(left, 1)));
      }
      if (!s.deferred || held) continue;
      if (now >= s.next_at) {
        s.deferred = false;
        nghttp2_session_resume_data(c.session, id);
      } else {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(s.next_at - now).count() + 1;
        wait_ms = std::min<int>(wait_ms, static_cast<int>(left));
      }
    }
    if (nghttp2_session_send(c.session) != 0) break;
    pollfd p{fd, static_cast<short>(POLLIN | (nghttp2_session_want_write(c.session) ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, wait_ms) < 0) break;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) break;
    if (!(p.revents & POLLIN)) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (nghttp2_session_mem_recv(c.session, buf, static_cast<size_t>(n)) < 0) break;
  }
  nghttp2_session_del(c.session);
  // The end of the connection for the client, and then its own end: a client that has closed its
  // side has seen the connection end, so no call of its goes out on it any more. Bounded, for a
  // client that never closes.
  ::shutdown(fd, SHUT_WR);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < give_up) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) < 0) break;
    if (!(p.revents & (POLLIN | POLLERR | POLLHUP))) continue;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
  }
  ::shutdown(fd, SHUT_RDWR);
}

RawGrpcDashboard::RawGrpcDashboard() : impl_(std::make_shared<Impl>()) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  impl_->listen_fd = fd;
  impl_->port = ntohs(a.sin_port);
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

RawGrpcDashboard::~RawGrpcDashboard() { stop(); }

int RawGrpcDashboard::port() const { return impl_->port; }
std::string RawGrpcDashboard::address() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void RawGrpcDashboard::answer(const std::string& path, RawGrpcReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->replies[path] = std::move(reply);
}

std::vector<std::string> RawGrpcDashboard::paths() const {
  std::lock_guard lock(impl_->mu);
  return impl_->paths;
}

std::vector<HeaderList> RawGrpcDashboard::request_headers() const {
  std::lock_guard lock(impl_->mu);
  return impl_->request_headers;
}

void RawGrpcDashboard::stop() {
  if (!impl_->accepting.exchange(false)) return;
  // First no new connection (a client that lost its connection may try again at once), then the
  // open ones end.
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
    impl_->listen_fd = -1;
  }
  impl_->stopping = true;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
  std::lock_guard lock(impl_->mu);
  for (int fd : impl_->connections) ::close(fd);
  impl_->connections.clear();
}

}  // namespace qel::testing
