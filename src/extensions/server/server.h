// The loopback extension web server: serves extension pages, shared files and the page texts
// from the extensions folder on 127.0.0.1 with a port the system chooses (see routes.h). Each
// extension is served from an origin of its own, "http://<id>.localhost:PORT" (extension_origin),
// on the same listener. It answers only requests addressed to one of its origins (Host
// "127.0.0.1:PORT", "localhost:PORT" or "<id>.localhost:PORT"), so a web page cannot reach it
// under a name of its own through DNS rebinding. A file larger than 64 KiB is sent from the open
// file by the server's event loop as the client reads, so a reply in flight holds no copy of it and
// a client that never reads holds no worker.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "common/result.h"

namespace qel::extensions::server {

class ExtensionServer {
 public:
  // Binds 127.0.0.1:0 and serves on a thread of its own. Error: "server bind failed: …".
  static Result<std::unique_ptr<ExtensionServer>> start(std::filesystem::path root);
  // Stops serving and joins the thread.
  ~ExtensionServer();
  ExtensionServer(const ExtensionServer&) = delete;
  ExtensionServer& operator=(const ExtensionServer&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT", no trailing slash: the server's own address, which serves the page
  // texts and shared files; each extension's pages are at extension_origin(id, port()).
  std::string base_url() const;

  struct Impl;

 private:
  explicit ExtensionServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts a server that lives as long as the process; its base address.
Result<std::string> start_extension_server(const std::filesystem::path& root);

}  // namespace qel::extensions::server
