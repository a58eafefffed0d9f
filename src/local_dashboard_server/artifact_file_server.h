// The local artifact file server: plain HTTP on 127.0.0.1 (a port the system chooses) answering
// GET and HEAD with the files under the artifact root that the local artifact storage wrote. Only
// signed links are served: the target's query must carry "expires" and "signature" as the storage's
// local_download_url makes them (key derived from local_dashboard.key); otherwise 403 "invalid or
// expired artifact link". Files are streamed from disk, and requests are served concurrently.
//
// Answers (text/plain; charset=utf-8 bodies):
//   405 "method not allowed"            any method but GET and HEAD
//   400 "invalid artifact path encoding" the percent-decoded path is not UTF-8
//   400 "reserved artifact path blocked" a ".uploads" component
//   400 "path traversal blocked"        a root, drive, leading "." or ".." component, or a file
//                                       whose canonical path leaves the canonical root
//   400 "empty artifact path blocked"   no name at all
//   403 "invalid or expired artifact link"
//   404 "not found"                     missing, not inspectable or not a regular file
//   400 "canonicalize artifact root failed: ...", "canonicalize artifact failed: ...",
//       "metadata failed: ...", "read artifact failed: ..."
//   200 application/octet-stream with Content-Length (no body for HEAD)
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace qel::app::local_dashboard_server {

class ArtifactFileServer {
 public:
  // Creates the root (with its parents) and listens; answers once the serving thread runs.
  static Result<std::unique_ptr<ArtifactFileServer>> start(std::filesystem::path root, std::vector<uint8_t> link_key);
  ~ArtifactFileServer();
  ArtifactFileServer(const ArtifactFileServer&) = delete;
  ArtifactFileServer& operator=(const ArtifactFileServer&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>", no trailing "/".
  std::string base_url() const;

  struct Impl;

 private:
  explicit ArtifactFileServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts the server for the rest of the process and answers its base URL.
Result<std::string> start_artifact_server(std::filesystem::path root, std::vector<uint8_t> link_key);

}  // namespace qel::app::local_dashboard_server
