// Debian's nginx as a real HTTP peer for download tests: serves a folder on 127.0.0.1 (a free
// port) with a configuration of its own, never the system service's.
//
//   auto nginx = qel::testing::Nginx::start(dir / "files", dir / "nginx");
//   std::string url = (*nginx)->base_url() + "/model.gguf";   // HEAD sizes, 206/200, If-Range
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace qel::testing {

struct NginxOptions {
  // Directives added to the server block, for example "limit_rate_after 512k; limit_rate 64k;".
  std::string server_directives{};
};

class Nginx {
 public:
  // Serves `root`; its configuration, log and temporary folders go to `work`. Fails when nginx is
  // not installed or does not accept connections within ten seconds (the error log's text).
  static Result<std::unique_ptr<Nginx>> start(const std::filesystem::path& root, const std::filesystem::path& work,
                                               const NginxOptions& options = {});
  ~Nginx();

  uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"
  // One line per request served so far: "<method> <uri> <status> range=<Range> if-range=<If-Range>"
  // ("-" for a header that was not sent). Written when a request ends.
  std::vector<std::string> access_log() const;

  struct State;

 private:
  explicit Nginx(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qel::testing
