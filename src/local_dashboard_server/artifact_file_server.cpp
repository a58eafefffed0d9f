#include "src/local_dashboard_server/artifact_file_server.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include "common/files.h"
#include "common/unicode.h"
#include "common/utc_time.h"
#include "platform/http/loopback_server.h"
#include "qel_dashboard_server/artifacts/local_storage.h"

namespace qel::app::local_dashboard_server {
namespace fs = std::filesystem;

struct ArtifactFileServer::Impl {
  fs::path root;
  std::vector<uint8_t> link_key;
  http::LoopbackServer http;
  std::thread thread;
  std::atomic<bool> finished{false};
  int port = 0;
};

namespace {

void refuse(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<std::string_view> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

bool inside(const fs::path& file, const fs::path& root) {
  auto f = file.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (f == file.end() || *f != *r) return false;
  }
  return true;
}

// A name of the path that is not a plain file name: "..", and on Windows a drive prefix such as
// "C:" (elsewhere "C:" and "a:b" are names like any other).
bool escapes(std::string_view name) {
  if (name == "..") return true;
#ifdef _WIN32
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) return true;
#endif
  return false;
}

void answer(const ArtifactFileServer::Impl& self, const httplib::Request& req, httplib::Response& res) {
  // The HTTP library writes "Accept-Ranges: bytes" into every answer to HEAD that names none, while
  // no GET here honours a range: such an answer says so instead.
  if (req.method == "HEAD") res.set_header("Accept-Ranges", "none");
  if (!http::host_header_acceptable(req)) return refuse(res, 400, "invalid host header");
  if (req.method != "GET" && req.method != "HEAD") return refuse(res, 405, "method not allowed");
  const std::string_view target = req.target;
  const size_t question = target.find('?');
  std::string_view path_text = target.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? "" : target.substr(question + 1);
  while (!path_text.empty() && path_text.front() == '/') path_text.remove_prefix(1);
  const std::string decoded = percent_decode(path_text);
  if (!unicode::is_valid_utf8(decoded)) return refuse(res, 400, "invalid artifact path encoding");

  // A decoded path that still begins with a separator names a root, not a file under the root.
  if (!decoded.empty() && (decoded.front() == '/' || decoded.front() == '\\')) {
    return refuse(res, 400, "path traversal blocked");
  }
  fs::path built = self.root;
  bool first = true, any = false;
  for (size_t start = 0; start <= decoded.size();) {
    size_t end = decoded.find_first_of("/\\", start);
    if (end == std::string::npos) end = decoded.size();
    const std::string_view name = std::string_view(decoded).substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    if (name == ".") {
      if (first) return refuse(res, 400, "path traversal blocked");
      continue;
    }
    first = false;
    if (escapes(name)) return refuse(res, 400, "path traversal blocked");
    if (name == dashboard_server::artifacts::kUploadsFolder) return refuse(res, 400, "reserved artifact path blocked");
    built /= std::string(name);
    any = true;
  }
  if (!any) return refuse(res, 400, "empty artifact path blocked");

  // The link: signed for exactly this key and not expired.
  const auto expires = query_value(query, "expires");
  const auto signature = query_value(query, "signature");
  auto now = utc::unix_seconds_now();
  if (!expires || !signature || !now.ok() ||
      !dashboard_server::artifacts::verify_local_link(self.link_key, decoded, *expires, *signature, *now)) {
    return refuse(res, 403, "invalid or expired artifact link");
  }

  std::error_code ec;
  const auto status = fs::status(built, ec);
  if (ec || !fs::is_regular_file(status)) return refuse(res, 404, "not found");
  const fs::path root = fs::canonical(self.root, ec);
  if (ec) return refuse(res, 400, "canonicalize artifact root failed: " + ec.message());
  const fs::path file = fs::canonical(built, ec);
  if (ec) return refuse(res, 400, "canonicalize artifact failed: " + ec.message());
  if (!inside(file, root)) return refuse(res, 400, "path traversal blocked");
  // Opened by common/files (a FIFO put there meanwhile answers 404 at once) and measured on the
  // open file, which the answer then reads.
  auto opened = files::open_regular_file(file);
  if (!opened.ok()) {
    if (opened.error().kind == files::ReadFailure::Kind::NotRegular) return refuse(res, 404, "not found");
    return refuse(res, 400,
                  "read artifact failed: " + std::error_code(opened.error().code, std::generic_category()).message());
  }
  res.status = 200;
  // Sent by the server's event loop straight from the open file as the client reads (a file that
  // shrinks meanwhile ends the connection short); closed with the last holder.
  if (auto sent = http::send_file_body(res, http::file_body(std::move(opened).value()), "application/octet-stream");
      !sent.ok()) {
    refuse(res, 500, sent.error().message);
  }
}

}  // namespace

Result<std::unique_ptr<ArtifactFileServer>> ArtifactFileServer::start(fs::path root, std::vector<uint8_t> link_key) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return Err(root.string() + ": " + ec.message());
  auto impl = std::make_unique<Impl>();
  impl->root = std::move(root);
  impl->link_key = std::move(link_key);
  Impl* self = impl.get();
  self->http.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
    answer(*self, req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // The library refuses a method it does not know before any handler runs; such a request is well
  // formed all the same and gets the answer of every other method but GET and HEAD.
  self->http.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
        if (!http::refused_for_unknown_method(req, res)) return httplib::Server::HandlerResponse::Unhandled;
        res.headers.clear();
        refuse(res, 405, "method not allowed");
        res.set_header("Connection", "close");  // the rest of its head was never read
        return httplib::Server::HandlerResponse::Handled;
      }));
  auto bound = http::bind_loopback_server(self->http);
  if (!bound.ok()) return Err("server bind failed: " + bound.error().message);
  self->port = *bound;
  self->thread = std::thread([self] {
    self->http.listen_after_bind();
    self->finished = true;
  });
  return std::unique_ptr<ArtifactFileServer>(new ArtifactFileServer(std::move(impl)));
}

ArtifactFileServer::ArtifactFileServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ArtifactFileServer::~ArtifactFileServer() {
  // A stop before the thread began listening is not seen by the server, so ask until it ends.
  while (!impl_->finished) {
    impl_->http.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->thread.join();
}

uint16_t ArtifactFileServer::port() const { return static_cast<uint16_t>(impl_->port); }

std::string ArtifactFileServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

Result<std::string> start_artifact_server(fs::path root, std::vector<uint8_t> link_key) {
  QEL_TRY(std::unique_ptr<ArtifactFileServer> server, ArtifactFileServer::start(std::move(root), std::move(link_key)));
  std::string base_url = server->base_url();
  // Serves until the process ends: there is no shut-down of its own.
  (void)server.release();
  return base_url;
}

}  // namespace qel::app::local_dashboard_server
