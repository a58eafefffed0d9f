#include "src/extensions/server/server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/http/loopback_server.h"
#include "src/extensions/server/routes.h"

namespace qel::extensions::server {

namespace fs = std::filesystem;

struct ExtensionServer::Impl {
  fs::path root;
  http::LoopbackServer http;
  std::thread thread;
  std::atomic<bool> finished{false};
  int port = 0;
};

namespace {

// Files up to this size are answered from memory; larger ones are sent from the open file as the
// client makes room, so that a reply in flight holds no copy of it, whatever the file and however
// slowly (or never) the client reads.
constexpr size_t kPiece = 64 * 1024;

void respond(Answer answer, httplib::Response& res) {
  res.status = answer.status;
  res.headers.erase("Content-Type");  // exactly one
  if (answer.file && answer.file->size() > kPiece) {
    // Sent by the server's event loop straight from the open file as the client reads.
    if (auto sent = http::send_file_body(res, {answer.file->descriptor(), answer.file->size()}, answer.content_type);
        !sent.ok()) {
      res.status = 500;
      res.set_content(sent.error().message, "text/plain; charset=utf-8");
    }
  } else {
    res.body = answer.file ? answer.file->read_all() : std::move(answer.body);
    res.set_header("Content-Type", answer.content_type);
  }
  if (answer.cache_headers) {
    res.set_header("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
    res.set_header("Pragma", "no-cache");
    res.set_header("Expires", "0");
  }
}

}  // namespace

Result<std::unique_ptr<ExtensionServer>> ExtensionServer::start(fs::path root) {
  auto impl = std::make_unique<Impl>();
  impl->root = std::move(root);
  Impl* self = impl.get();
  // Every request is answered here, before routing: the Host check (which also tells the origin),
  // the method, then the path, always from the raw request target.
  self->http.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
    if (!http::host_header_acceptable(req)) {
      respond(bad_host(), res);
      return httplib::Server::HandlerResponse::Handled;
    }
    auto origin = origin_of_host(req.get_header_value("Host"), self->port);
    if (!origin) {
      respond(forbidden_host(), res);
    } else {
      respond(answer_request(self->root, req.method, req.target, *origin), res);
    }
    return httplib::Server::HandlerResponse::Handled;
  });
  self->http.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
        // The library refuses a method it does not know before any handler runs; such a request is
        // well formed all the same and gets the answer of every other method but GET and HEAD.
        if (!http::refused_for_unknown_method(req, res)) return httplib::Server::HandlerResponse::Unhandled;
        res.headers.clear();
        respond(method_not_allowed(), res);
        res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
      }));
  auto bound = http::bind_loopback_server(self->http);
  if (!bound.ok()) return Err("server bind failed: " + bound.error().message);
  self->port = *bound;
  self->thread = std::thread([self] {
    self->http.listen_after_bind();
    self->finished = true;
  });
  return std::unique_ptr<ExtensionServer>(new ExtensionServer(std::move(impl)));
}

ExtensionServer::ExtensionServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ExtensionServer::~ExtensionServer() {
  // A stop before the thread began listening is not seen by the server, so ask until it ends.
  while (!impl_->finished) {
    impl_->http.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->thread.join();
}

int ExtensionServer::port() const { return impl_->port; }

std::string ExtensionServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

Result<std::string> start_extension_server(const fs::path& root) {
  QEL_TRY(std::unique_ptr<ExtensionServer> server, ExtensionServer::start(root));
  std::string base_url = server->base_url();
  // Serves until the process ends: there is no shut-down of its own.
  (void)server.release();
  return base_url;
}

}  // namespace qel::extensions::server
