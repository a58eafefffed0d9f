/*
 * Serves scripted pages from a raw loopback socket, with optional delays, stalls and resets. An
 * acceptor thread gives each connection a thread that runs serve() to read the request and write
 * the page, then end_connection() to close the socket in the way serve() chose. One mutex guards
 * the pages, the recorded requests, the thread list and the stopping flag. The destructor sets
 * that flag and joins the acceptor before the connection threads. Two free functions at the end
 * build search replies to use as page bodies.
 */
#include "testing/fake_web_server.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

namespace qel::testing {

// A plain socket server: every reply is written byte for byte as the page says, so a reply can
// lack a Content-Type header or carry one no HTTP library would write. One thread per connection,
// one request per connection ("Connection: close").
//
// A connection is closed only once the client has closed its end (or the server stops): the
// socket stays with its thread until the client has taken the whole reply. A socket closed
// right after its last write would be left to the kernel with bytes the client has not yet
// acknowledged, and a kernel short of socket memory (many large transfers at once on a loaded
// machine) drops such a socket with a reset: the client sees its reply break off after the head.
struct FakeWebServer::State {
  int listener = -1;
  uint16_t port = 0;
  std::thread acceptor;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::map<std::string, WebPage> pages;
  std::vector<RecordedRequest> recorded;
  // Finished threads stay in this list too; the destructor joins them all.
  std::vector<std::thread> connections;

  // Sleeps for `d`, cut short when the server stops; false once it is stopping.
  bool wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // The predicate is tested before any sleep, so a duration of zero just asks whether the server
    // is stopping.
    cv.wait_for(lock, d, [this] { return stopping; });
    return !stopping;
  }

  bool stopped() {
    std::lock_guard lock(mu);
    return stopping;
  }

  // How a connection ends once its request is served.
  enum class End { Close, Reset };
  End serve(int fd);
  void end_connection(int fd, End end);
};

namespace {

std::string escape_html(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// send() may take only part of the bytes, so the rest is offered again. MSG_NOSIGNAL turns a
// vanished client into a false result instead of a SIGPIPE that would end the process.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A status not listed still gets a complete status line: 429 goes out as "429 Status".
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

// Handles one request but leaves the socket open; the result tells end_connection() how to close
// it. Close also stands for a malformed request line, a failed read or write, and a stopping
// server.
FakeWebServer::State::End FakeWebServer::State::serve(int fd) {
  std::string head;
  char buf[8192];
  size_t end = std::string::npos;
  // Gathers bytes up to the blank line that ends the head, and gives up once 1 MiB has come
  // without one.
  while ((end = head.find("\r\n\r\n")) == std::string::npos && head.size() < (1 << 20)) {
    pollfd p{fd, POLLIN, 0};
    // Polling in 50 ms slices lets a silent client's thread notice that the server is stopping.
    if (::poll(&p, 1, 50) <= 0) {
      if (!wait(std::chrono::milliseconds(0))) return End::Close;
      continue;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return End::Close;
    head.append(buf, static_cast<size_t>(n));
  }
  if (end == std::string::npos) return End::Close;
  RecordedRequest request;
  // The last read may have brought the start of the body along with the head. It must be saved
  // before the resize cuts it off.
  std::string body = head.substr(end + 4);
  head.resize(end);
  size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, which gives the method "GET" and the
  // 6-character target "/a?x=1".
  const size_t sp1 = first.find(' ');
  const size_t sp2 = first.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return End::Close;
  request.method = first.substr(0, sp1);
  request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    // The last header line has no line break left, since the head was cut at the blank line; it
    // runs to the end and the loop then stops.
    if (next == std::string::npos) next = head.size();
    const std::string line = head.substr(pos, next - pos);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // Lower-case names let the content-length lookup below match any spelling. The unsigned char
      // parameter matters because tolower() is undefined for negative values.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(value.begin());
      request.headers[name] = value;
    }
    pos = next + 2;
  }
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
    const size_t want = std::strtoul(it->second.c_str(), nullptr, 10);
    // Only what did not arrive with the head is read here. If the client closes early, the shorter
    // body is recorded as it is.
    while (body.size() < want) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      body.append(buf, static_cast<size_t>(n));
    }
  }
  request.body = body;
  const std::string path = request.target.substr(0, request.target.find('?'));
  std::optional<WebPage> found;
  {
    std::lock_guard lock(mu);
    // Recorded before any delay or fault, so a request shows up in requests() even if its reply is
    // never completed. The page is copied under the same lock, so a later set_page() cannot change
    // a reply in progress.
    recorded.push_back(request);
    if (auto it = pages.find(path); it != pages.end()) found = it->second;
  }
  WebPage page;
  if (found) {
    page = *found;
  } else {
    page.status = 404;
    page.body = "<html><body><h1>Not here</h1></body></html>";
  }
  if (page.delay.count() > 0 && !wait(page.delay)) return End::Close;
  std::string reply = "HTTP/1.1 " + std::to_string(page.status) + " " + reason(page.status) + "\r\n";
  if (page.content_type) reply += "Content-Type: " + *page.content_type + "\r\n";
  for (const auto& [name, value] : page.headers) reply += name + ": " + value + "\r\n";
  // The full body size is announced even when a stall or reset will cut the body short, so the
  // client can tell that bytes are missing.
  reply += "Content-Length: " + std::to_string(page.body.size()) + "\r\nConnection: close\r\n\r\n";
  if (!write_all(fd, reply)) return End::Close;
  if (request.method == "HEAD") return End::Close;
  size_t sent = 0;
  while (sent < page.body.size()) {
    // Checked before each write, so a limit of 0 stalls right after the head, while a limit at or
    // beyond the body size never takes effect.
    if (page.stall_after && sent >= *page.stall_after) {
      while (wait(std::chrono::milliseconds(50))) {
      }
      return End::Close;
    }
    // The smallest limit decides the piece. With a 10-byte body, piece_size 4 and stall_after 6,
    // the writes are 4 and 2 bytes, then the stall begins. Neither subtraction can wrap, because
    // the loop is left once sent reaches a limit.
    size_t n = page.body.size() - sent;
    if (page.piece_size > 0) n = std::min(n, page.piece_size);
    if (page.stall_after) n = std::min(n, *page.stall_after - sent);
    if (page.reset_after) n = std::min(n, *page.reset_after - sent);
    if (sent > 0 && page.piece_delay.count() > 0 && !wait(page.piece_delay)) return End::Close;
    if (!write_all(fd, std::string_view(page.body).substr(sent, n))) return End::Close;
    sent += n;
    if (page.reset_after && sent >= *page.reset_after) {
      // The reset comes after the bytes: once the client's side has acknowledged them all.
      int unacknowledged = 0;
      // SIOCOUTQ gives the bytes the peer has not yet acknowledged; a reset could discard them.
      // The wait also ends if the ioctl fails or the server stops.
      while (::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0 && wait(std::chrono::milliseconds(1))) {
      }
      return End::Reset;
    }
  }
  return End::Close;
}

void FakeWebServer::State::end_connection(int fd, End end) {
  if (end == End::Reset) {
    // With a linger time of zero, close() sends a reset instead of the usual orderly end.
    const linger abort{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
    return;
  }
  // The end of the reply goes out after its last byte; what the client still sends is read and
  // dropped (a socket closed with unread bytes answers them with a reset) until it closes.
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  while (!stopped()) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 50);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero bytes means the client has closed its end. An interrupted or empty read is tried again;
    // other errors end the wait.
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
  }
  ::close(fd);
}

Result<std::unique_ptr<FakeWebServer>> FakeWebServer::start() {
  auto state = std::make_unique<State>();
  State* s = state.get();
  s->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listener < 0) return Err("cannot create a socket");
  int on = 1;
  ::setsockopt(s->listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  // The port is left at 0, so the kernel picks a free one; getsockname() then writes the actual
  // port into addr.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(s->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s->listener, 64) != 0 ||
      ::getsockname(s->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(s->listener);
    return Err("cannot bind a loopback port");
  }
  // Set before the acceptor starts and not changed afterwards, so port() and origin() read it
  // without the lock.
  s->port = ntohs(addr.sin_port);
  s->acceptor = std::thread([s] {
    while (true) {
      {
        std::lock_guard lock(s->mu);
        if (s->stopping) return;
      }
      pollfd p{s->listener, POLLIN, 0};
      // The timeout brings the loop back to the stopping check, so the destructor can join this
      // thread although no client connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(s->listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(s->mu);
      s->connections.emplace_back([s, fd] { s->end_connection(fd, s->serve(fd)); });
    }
  });
  return std::unique_ptr<FakeWebServer>(new FakeWebServer(std::move(state)));
}

FakeWebServer::FakeWebServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

FakeWebServer::~FakeWebServer() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  // Once the acceptor is gone, nothing can add a connection thread after the swap below.
  if (state_->acceptor.joinable()) state_->acceptor.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(state_->mu);
    connections.swap(state_->connections);
  }
  // Joined without holding the lock: connection threads take it in wait() and stopped(), so
  // holding it here would deadlock.
  for (auto& t : connections) t.join();
  ::close(state_->listener);
}

uint16_t FakeWebServer::port() const { return state_->port; }
std::string FakeWebServer::origin() const { return "http://127.0.0.1:" + std::to_string(state_->port); }
std::string FakeWebServer::url(const std::string& path) const { return origin() + path; }

void FakeWebServer::set_page(const std::string& path, WebPage page) {
  std::lock_guard lock(state_->mu);
  state_->pages[path] = std::move(page);
}

std::vector<RecordedRequest> FakeWebServer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->recorded;
}

std::vector<std::string> FakeWebServer::targets(const std::string& path) const {
  std::vector<std::string> out;
  // requests() returns a copy, so the filtering runs without the lock.
  for (const auto& r : requests()) {
    if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r.target);
  }
  return out;
}

std::string web_search_results_page(const std::vector<std::pair<std::string, std::string>>& links) {
  std::string page = "<!DOCTYPE html><html><head><title>results</title></head><body><div id=\"links\">";
  for (const auto& [title, href] : links) {
    // Both strings are escaped, so a title or an href with quotes or ampersands cannot break the
    // markup around it.
    page += "<div class=\"result results_links web-result\"><div class=\"links_main result__body\">"
            "<h2 class=\"result__title\"><a rel=\"nofollow\" class=\"result__a\" href=\"" +
            escape_html(href) + "\">" + escape_html(title) + "</a></h2></div></div>";
  }
  return page + "</div></body></html>";
}

std::string web_search_answer(const std::vector<std::pair<std::string, std::string>>& topics) {
  nlohmann::json related = nlohmann::json::array();
  for (const auto& [url, text] : topics) {
    related.push_back({{"FirstURL", url},
                       {"Icon", {{"Height", ""}, {"URL", ""}, {"Width", ""}}},
                       {"Result", "<a href=\"" + url + "\">" + text + "</a>"},
                       {"Text", text}});
  }
  // Abstract and Results are left empty, so the topics are the only results a client can find in
  // this answer.
  return nlohmann::json{{"Abstract", ""}, {"RelatedTopics", related}, {"Results", nlohmann::json::array()}}.dump();
}

}  // namespace qel::testing
