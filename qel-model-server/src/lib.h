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
  // Bounds of the readiness wait, measured on guard.clock. A server loading a model answers 503
  // over HTTP; probes that get no HTTP answer at all (nothing listens, or what listens does not
  // speak HTTP) for `unanswered_limit` since the start or the last HTTP answer end the start, and
  // so does a server still not ready after `ready_limit`.
  rt::Duration unanswered_limit = std::chrono::seconds(60);
  rt::Duration ready_limit = std::chrono::minutes(30);
  // Cancelling it ends the wait (and the probe under way) at once; the server is stopped.
  std::optional<rt::CancellationToken> cancel;
  // Cancelled once the application is ending: from then on a server that has not answered over
  // HTTP yet is given up at the next probe (one that answers, loading, is still waited for).
  std::optional<rt::CancellationToken> ending;
};

// The text of a start that was cancelled while it waited for readiness.
inline constexpr std::string_view kStartCancelled = "llama-server start was cancelled before /health became ready";

class ServerHandle {
 public:
  ServerHandle(ServerProcessGuard guard, ServerHttpClient client, std::string url)
      : guard_(std::move(guard)), client_(std::move(client)), url_(std::move(url)) {}

  std::optional<uint32_t> inferred_ctx() const { return guard_.inferred_ctx(); }
  MsResult<void> stop();
  MsResult<TokenizeResponse> tokenize(const TokenizeRequest& request) const;
  // The same on a copy of a server's client, without holding the handle: a cancelled `cancel`
  // ends it at once.
  static MsResult<TokenizeResponse> tokenize_with(const ServerHttpClient& client, const TokenizeRequest& request,
                                                  const std::optional<rt::CancellationToken>& cancel);

  ServerProcessGuard& guard() { return guard_; }
  const ServerHttpClient& client() const { return client_; }
  const std::string& url() const { return url_; }

 private:
  ServerProcessGuard guard_;
  ServerHttpClient client_;
  std::string url_;
};

// Blocks for the toolchain run and until the server is ready (or has failed, hit a bound of the
// wait, or was cancelled).
MsResult<ServerHandle> start_server(const ServerLaunchRequest& request);

}  // namespace qel::model_server
