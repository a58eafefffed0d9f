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

#include "common/result.h"

namespace qel::testing {

class Nginx {
 public:
  // Serves `root`; its configuration, log and temporary folders go to `work`. Fails when nginx is
  // not installed or does not accept connections within ten seconds (the error log's text).
  static Result<std::unique_ptr<Nginx>> start(const std::filesystem::path& root, const std::filesystem::path& work);
  ~Nginx();

  uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  struct State;

 private:
  explicit Nginx(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qel::testing
