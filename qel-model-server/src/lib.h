// The inference server manager: installs the llama.cpp server through the toolchain, starts it
// as a guarded child process on a loopback port and waits until its /health answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qel-model-server/src/error.h"
#include "qel-model-server/src/server/ipc/http.h"
#include "qel-model-server/src/server/process/guard.h"
#include "qel-model-server/src/server/toolchain/recipe.h"

namespace qel::model_server {

struct ServerLaunchRequest {
  std::string host = "127.0.0.1";
  std::vector<std::string> args;  // complete, listening host and port included
  EnvList envs;
  DrovikRecipeConfig toolchain;
  rt::Duration poll_interval = std::chrono::seconds(5);  // measured on guard.clock
  uint16_t port = 0;
  GuardTimings guard;
  ClientOptions client;
};

class ServerHandle {
 public:
  ServerHandle(ServerProcessGuard guard, ServerHttpClient client, std::string url)
      : guard_(std::move(guard)), client_(std::move(client)), url_(std::move(url)) {}

  std::optional<uint32_t> inferred_ctx() const { return guard_.inferred_ctx(); }
  MsResult<void> stop();
  MsResult<TokenizeResponse> tokenize(const TokenizeRequest& request) const;

  ServerProcessGuard& guard() { return guard_; }
  const ServerHttpClient& client() const { return client_; }
  const std::string& url() const { return url_; }

 private:
  ServerProcessGuard guard_;
  ServerHttpClient client_;
  std::string url_;
};

// Blocks for the toolchain run and until the server is ready (or has failed).
MsResult<ServerHandle> start_server(const ServerLaunchRequest& request);

}  // namespace qel::model_server
