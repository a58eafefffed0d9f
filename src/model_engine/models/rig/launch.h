// Starting the local llama.cpp inference server for a model file: the port (QEL_RIG_PORT or a
// free loopback port), the command line and environment, and the blocking start through the
// inference server manager.
#pragma once

#include <chrono>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "qel-model-server/src/lib.h"

namespace qel::model_engine::models::rig {

// What the launch needs besides the model: where the server executable comes from and how the
// readiness wait is paced. Tests point the toolchain at a stand-in executable.
struct LaunchSettings {
  std::function<model_server::MsResult<model_server::DrovikRecipeConfig>()> toolchain = [] {
    return model_server::default_toolchain();
  };
  rt::Duration health_interval = std::chrono::seconds(5);
  // Bounds of the readiness wait (model_server::ServerLaunchRequest).
  rt::Duration health_unanswered_limit = std::chrono::seconds(60);
  rt::Duration ready_limit = std::chrono::minutes(30);
  // Started without a token window, the server runs with the model's own context and reports it
  // in its output; a real server has written that line before it answers ready, but its reader
  // may not have taken it up yet. How long a start waits for that report once the server is
  // ready (so that a chat that asks for exactly that window is served by this server).
  rt::Duration context_report_wait = std::chrono::seconds(2);
  // How long a reply that broke off waits for the exit of its server to be noticed, so that it
  // can say the server stopped.
  rt::Duration exit_notice_wait = std::chrono::seconds(2);
  // The application's closing signal (model_server::ServerLaunchRequest::ending).
  std::optional<rt::CancellationToken> ending{};
  model_server::GuardTimings guard{};
  // A free loopback port even when QEL_RIG_PORT is set (a server that runs beside the chat model's).
  bool free_port = false;
};

// A loopback port the system chose, kept from other programs until the server listens on it: the
// socket stays bound (never listening) with address and port reuse allowed, so the server can bind
// the same port while nobody else's bind to port 0 or outgoing connection can be given it. Closing
// the socket right after reading the port would leave a window in which another listener takes it
// and the server's requests go to that listener.
class PortReservation {
 public:
  PortReservation() = default;
  explicit PortReservation(int fd) : fd_(fd) {}
  PortReservation(PortReservation&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  PortReservation& operator=(PortReservation&& o) noexcept {
    if (this != &o) {
      release();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~PortReservation() { release(); }
  void release() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

struct ReservedPort {
  uint16_t port = 0;
  PortReservation reservation;
};

// Binds 127.0.0.1:0 and keeps the socket ("Failed to reserve local llama.cpp port: {}"; port 8402
// when the bound port cannot be read back, then without a reservation).
Result<ReservedPort> reserve_port();

// The port from QEL_RIG_PORT when set, without a reservation (errors "Invalid QEL_RIG_PORT '{}':
// {}", "QEL_RIG_PORT must be between 1 and 65535"); else a free one on 127.0.0.1, as reserve_port.
Result<ReservedPort> choose_port();
// The port value of QEL_RIG_PORT as set.
Result<uint16_t> parse_rig_port(std::string_view value);

struct ServerCommand {
  std::vector<std::string> args;
  model_server::EnvList envs;
};
// "--cache-type-k"/"--cache-type-v" go in only with the cache type the toolchain's server states;
// a server without one runs with its default cache type.
ServerCommand server_command(const std::filesystem::path& model, const std::optional<std::filesystem::path>& mmproj,
                             uint16_t port, uint32_t ctx_size, std::optional<uint64_t> n_ctx_train,
                             const std::optional<std::string>& kv_cache_type);

struct LocalServer {
  model_server::ServerHandle handle;
  uint16_t port;
};

// A file that is no GGUF model fails with "the model file {path} is not a GGUF model file (it
// does not begin with "GGUF")"; one that cannot be read here passes (the server names why).
Status check_model_file(const std::filesystem::path& model);

// Blocks until the server answers ready or the start failed (or `cancel` was cancelled); first
// check_model_file.
Result<LocalServer> start_local_server(const std::filesystem::path& model,
                                       const std::optional<std::filesystem::path>& mmproj, uint32_t token_window,
                                       const LaunchSettings& settings,
                                       const std::optional<rt::CancellationToken>& cancel = std::nullopt);

}  // namespace qel::model_engine::models::rig
