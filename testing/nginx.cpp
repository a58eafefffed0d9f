#include "testing/nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/runtime/process.h"
#include "testing/free_port.h"
#include "testing/quiet_launch.h"

namespace qel::testing {

namespace fs = std::filesystem;

namespace {

bool accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

struct Nginx::State {
  uint16_t port = 0;
  fs::path access_log;
  std::optional<rt::ChildProcess> child;
};

Nginx::Nginx(std::unique_ptr<State> state) : state_(std::move(state)) {}
Nginx::~Nginx() = default;

uint16_t Nginx::port() const { return state_->port; }
std::string Nginx::base_url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

std::vector<std::string> Nginx::access_log() const {
  std::vector<std::string> lines;
  std::ifstream in(state_->access_log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Result<std::unique_ptr<Nginx>> Nginx::start(const fs::path& root, const fs::path& work, const NginxOptions& options) {
  if (std::string_view(QEL_NGINX_PATH).empty()) return Err("nginx is not installed (scripts/install-deps.sh)");
  std::error_code ec;
  fs::create_directories(work / "temp", ec);
  auto state = std::make_unique<State>();
  state->port = free_port();
  state->access_log = work / "access.log";
  const std::string w = work.string();
  std::ofstream(work / "nginx.conf") << "daemon off;\nmaster_process off;\npid " << w << "/nginx.pid;\n"
                                     << "error_log " << w << "/error.log;\nevents { worker_connections 64; }\n"
                                     << "http {\n"
                                     << "  log_format requests '$request_method $uri $status range=$http_range "
                                        "if-range=$http_if_range';\n"
                                     << "  access_log " << w << "/access.log requests;\n  sendfile on;\n"
                                     << "  client_body_temp_path " << w << "/temp/body;\n"
                                     << "  proxy_temp_path " << w << "/temp/proxy;\n"
                                     << "  fastcgi_temp_path " << w << "/temp/fastcgi;\n"
                                     << "  uwsgi_temp_path " << w << "/temp/uwsgi;\n"
                                     << "  scgi_temp_path " << w << "/temp/scgi;\n"
                                     << "  server { listen 127.0.0.1:" << state->port << "; root " << root.string()
                                     << "; " << options.server_directives << " }\n}\n";
  auto child = rt::ChildProcess::spawn(
      qel::testing::quiet_launch(QEL_NGINX_PATH, {"-e", w + "/error.log", "-p", w, "-c", w + "/nginx.conf"}));
  if (!child.ok()) return Err(child.error().message());
  state->child.emplace(std::move(*child));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!accepts(state->port)) {
    auto exited = state->child->try_wait();
    if (std::chrono::steady_clock::now() > until || (exited.ok() && exited->has_value())) {
      return Err("nginx did not start: " + slurp(work / "error.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::unique_ptr<Nginx>(new Nginx(std::move(state)));
}

}  // namespace qel::testing
