/*
 * Lets one running instance take over the arguments of later starts through a Unix domain socket.
 * `acquire` first tries to connect: if something answers, it sends its arguments and working
 * directory as one JSON object and returns a null pointer. Otherwise it binds the socket itself
 * and starts a thread running `serve`, which reads one connection at a time and passes each
 * well-formed message to the callback. The destructor wakes that thread through a pipe and joins
 * it before closing the descriptors.
 */
#include "platform/shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/environment.h"
#include "common/log.h"

namespace qel::shell {

namespace {

constexpr std::size_t kMaxMessage = 1 << 20;

Result<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = path.string();
  // The terminating NUL must fit too, so with Linux's 108-byte `sun_path` the longest accepted
  // path has 107 bytes.
  if (p.size() >= sizeof addr.sun_path) return Err("socket path too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // `send` may take only part of the data, hence the loop; MSG_NOSIGNAL turns a vanished reader
    // into an error instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::filesystem::path SingleInstance::default_socket(const std::string& identifier) {
  if (auto dir = env::text_from_env("XDG_RUNTIME_DIR")) return std::filesystem::path(*dir) / (identifier + ".sock");
  // /tmp is shared between users, so the uid keeps their socket names apart.
  return std::filesystem::path("/tmp") / (identifier + "-" + std::to_string(getuid()) + ".sock");
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::filesystem::path& socket_path,
                                                                const std::vector<std::string>& args,
                                                                const std::string& cwd, OnSecondStart callback) {
  QEL_TRY(auto addr, address_of(socket_path));
  // The second round serves only the EADDRINUSE case below, where connecting may now succeed.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Err(std::string("socket: ") + std::strerror(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      std::string message = nlohmann::json{{"args", args}, {"cwd", cwd}}.dump();
      bool sent = write_all(fd, message);
      ::close(fd);
      if (!sent) return Err("could not reach the running instance");
      // Null without an error means the arguments were handed over and the caller holds no
      // instance.
      return std::unique_ptr<SingleInstance>();
    }
    ::close(fd);
    // Nobody listens: a socket file left by an instance that died is removed.
    std::error_code ec;
    // `bind` refuses a path that exists even when nobody listens on it; `ec` keeps a failed
    // removal from throwing.
    std::filesystem::remove(socket_path, ec);
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Err(std::string("socket: ") + std::strerror(errno));
    // `bind` creates the socket file under the umask, which is process-wide and therefore restored
    // right after.
    mode_t old = ::umask(077);
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (rc == 0 && ::listen(fd, 8) == 0) {
      std::unique_ptr<SingleInstance> self(new SingleInstance());
      self->path_ = socket_path;
      self->listen_fd_ = fd;
      self->callback_ = std::move(callback);
      if (::pipe2(self->wake_, O_CLOEXEC) != 0) return Err(std::string("pipe: ") + std::strerror(errno));
      self->thread_ = std::thread([s = self.get()] { s->serve(); });
      return self;
    }
    // Saved because `close` may overwrite errno.
    int err = errno;
    ::close(fd);
    if (err != EADDRINUSE) return Err(std::string("cannot listen on ") + socket_path.string() + ": " + std::strerror(err));
    // Another instance bound the socket in between: try to reach it.
  }
  return Err("cannot acquire the single-instance socket " + socket_path.string());
}

void SingleInstance::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so a shutdown wins over a pending connection.
    if (fds[1].revents) return;
    int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // Only the same user may hand over arguments.
    ucred cred{};
    socklen_t len = sizeof cred;
    bool same_user = ::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
    std::string data;
    char buf[4096];
    timeval tv{5, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (;;) {
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      // The sender's close (0), a timeout or an oversized message ends the read; a truncated
      // object then fails below.
      if (n <= 0 || data.size() + static_cast<std::size_t>(n) > kMaxMessage) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(conn);
    if (!same_user) continue;
    // Without exceptions, bad JSON yields a discarded value, on which `at` throws into the catch
    // below.
    auto message = nlohmann::json::parse(data, nullptr, false);
    std::vector<std::string> args;
    std::string cwd;
    try {
      args = message.at("args").get<std::vector<std::string>>();
      cwd = message.at("cwd").get<std::string>();
    } catch (const std::exception&) {
      QEL_WARN("shell::single_instance", "ignored a malformed message from a second start");
      continue;
    }
    // Runs on the serving thread, so the destructor waits for a callback in progress.
    if (callback_) callback_(std::move(args), std::move(cwd));
  }
}

SingleInstance::~SingleInstance() {
  if (wake_[1] >= 0) {
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

}  // namespace qel::shell
