#include "testing/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <thread>

#include "testing/raw_http.h"

namespace qel::testing {

namespace {

// `send` may take only part of the bytes, so the rest is retried. MSG_NOSIGNAL turns a closed peer
// into an error return instead of a SIGPIPE that would end the process.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The port after the last ':' of "host:port", or 0.
uint16_t port_of(std::string_view authority) {
  // Searching from the right also handles "[::1]:8443", which gives 8443.
  size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return 0;
  unsigned long port = 0;
  for (char c : authority.substr(colon + 1)) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + static_cast<unsigned long>(c - '0');
    // Checked at each digit, so a long run of digits cannot overflow `port`.
    if (port > 65535) return 0;
  }
  return static_cast<uint16_t>(port);
}

// Copies bytes both ways until either side closes or the proxy stops.
void pipe_both_ways(int a, int b, const std::atomic<bool>& stopping) {
  char buffer[64 * 1024];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  while (!stopping) {
    // The 100 ms timeout bounds how long a quiet connection takes to notice `stopping`.
    if (::poll(fds, 2, 100) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      // End of input or an error on one side ends both directions. `n` is tested before the cast,
      // as -1 would become a huge length.
      if (n <= 0 || !send_all(fds[1 - i].fd, std::string_view(buffer, static_cast<size_t>(n)))) return;
    }
  }
}

}  // namespace

struct ConnectProxy::State {
  int listener = -1;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  mutable std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::thread> connections;

  void serve(int client) {
    std::string head;
    char c = 0;
    // Reading one byte at a time stops exactly at the blank line, so a body or early tunnel data
    // stays in the socket for `pipe_both_ways`.
    while (head.size() < 16384 && head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{client, POLLIN, 0};
      if (stopping || ::poll(&p, 1, 100) < 0) break;
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (::recv(client, &c, 1, 0) != 1) break;
      head += c;
    }
    const size_t end = head.find("\r\n\r\n");
    // The head was too long, cut off or interrupted by stopping: no answer is sent and no line
    // recorded.
    if (end == std::string::npos) {
      ::close(client);
      return;
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard lock(mu);
      lines.push_back(line);
    }
    // "CONNECT a.test:443 HTTP/1.1" gives the target "a.test:443". With fewer than two spaces the
    // target is empty.
    const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    const std::string method = line.substr(0, sp1);
    const std::string target = sp1 < sp2 ? line.substr(sp1 + 1, sp2 - sp1 - 1) : "";
    int upstream = -1;
    if (method == "CONNECT") {
      upstream = connect_loopback(port_of(target));
      if (upstream < 0) {
        send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      } else {
        // Must go out before copying starts, so that the client sees it ahead of any upstream
        // bytes.
        send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n");
      }
    } else if (target.rfind("http://", 0) == 0) {
      const size_t slash = target.find('/', 7);
      const std::string authority = target.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
      const std::string path = slash == std::string::npos ? "/" : target.substr(slash);
      upstream = connect_loopback(port_of(authority));
      if (upstream < 0) {
        send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      } else {
        // The request again in origin form, its own Connection headers replaced by one close.
        std::string forwarded = method + " " + path + line.substr(sp2) + "\r\n";
        // Starts after the request line. The last header's line break is the one at `end`, so the
        // loop also stops correctly when there are no headers.
        size_t at = head.find("\r\n") + 2;
        while (at < end) {
          size_t next = head.find("\r\n", at);
          std::string header = head.substr(at, next - at);
          std::string name = header.substr(0, header.find(':'));
          for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          if (name != "connection" && name != "proxy-connection" && name != "keep-alive") forwarded += header + "\r\n";
          at = next + 2;
        }
        // Only this first head is rewritten, so the connection is meant to carry a single request.
        forwarded += "Connection: close\r\n\r\n";
        forwarded += head.substr(end + 4);
        if (!send_all(upstream, forwarded)) {
          ::close(upstream);
          // Skips the copying and a second close of the same descriptor.
          upstream = -1;
        }
      }
    } else {
      send_all(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    if (upstream >= 0) {
      pipe_both_ways(client, upstream, stopping);
      ::close(upstream);
    }
    ::close(client);
  }
};

ConnectProxy::ConnectProxy(std::shared_ptr<State> state) : state_(std::move(state)) {}

// The acceptor is joined before the listener is closed and the thread list taken, so no thread can
// be added afterwards.
ConnectProxy::~ConnectProxy() {
  state_->stopping = true;
  ::shutdown(state_->listener, SHUT_RDWR);
  if (state_->acceptor.joinable()) state_->acceptor.join();
  ::close(state_->listener);
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(state_->mu);
    // Joined outside the lock, because a connection thread may still need `mu` to record its line.
    connections.swap(state_->connections);
  }
  for (auto& t : connections) t.join();
}

Result<std::unique_ptr<ConnectProxy>> ConnectProxy::start() {
  auto state = std::make_shared<State>();
  state->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left 0, so the system picks one, which getsockname then reads back.
  if (::bind(state->listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(state->listener, 64) != 0) {
    ::close(state->listener);
    return Err("the proxy stand-in could not listen");
  }
  socklen_t len = sizeof a;
  ::getsockname(state->listener, reinterpret_cast<sockaddr*>(&a), &len);
  state->port = ntohs(a.sin_port);
  // A plain pointer is enough, since the destructor joins the threads before State goes away.
  State* s = state.get();
  state->acceptor = std::thread([s] {
    while (!s->stopping) {
      pollfd p{s->listener, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int client = ::accept4(s->listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(s->mu);
      s->connections.emplace_back([s, client] { s->serve(client); });
    }
  });
  return std::unique_ptr<ConnectProxy>(new ConnectProxy(std::move(state)));
}

uint16_t ConnectProxy::port() const { return state_->port; }
std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

std::vector<std::string> ConnectProxy::request_lines() const {
  std::lock_guard lock(state_->mu);
  return state_->lines;
}

}  // namespace qel::testing
