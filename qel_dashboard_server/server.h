// Starting the dashboard server: the gRPC server with server reflection (v1) and the Dashboard
// router on one loopback listener, and the local dashboard's whole start (configuration with its
// signing key, database folder checks, store and schema, both published process-wide, then serving).
#pragma once

#include <cstdint>
#include <filesystem>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/runtime/runtime.h"
#include "qel_dashboard_server/routes/router.h"
#include "qel_dashboard_server/routes/service.h"

namespace grpc {
class Server;
}

namespace qel::dashboard_server {

class ReflectionService;
namespace front {
class RequestFront;
}

struct GrpcServerOptions {
  std::shared_ptr<const routes::DashboardService> service{};  // DashboardServiceImpl when unset
  routes::MessageLimits limits{routes::kLocalMessageLimit, routes::kLocalMessageLimit};
  rt::Runtime* runtime = nullptr;        // where operations run; the process's runtime when unset
  std::string address = "127.0.0.1:0";  // loopback, a port the system chooses
  // How long a new connection has to send its HTTP/2 preface and SETTINGS before it is closed.
  std::chrono::milliseconds preface_timeout{10000};
};

// A serving gRPC server: reflection first, then the Dashboard service through the router, behind
// the front (front/front.h), which bounds open streams, frames, resets and the time to a preface.
// No compression either way; no call time-out or keep-alive of its own.
class DashboardGrpcServer {
 public:
  static Result<std::unique_ptr<DashboardGrpcServer>> start(GrpcServerOptions options);
  ~DashboardGrpcServer();
  DashboardGrpcServer(const DashboardGrpcServer&) = delete;
  DashboardGrpcServer& operator=(const DashboardGrpcServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string socket_address() const;
  // Ends serving: calls in flight get a short grace period.
  void shutdown();
  // Blocks until the server has shut down.
  void wait();
  // Calls whose request trailers or one-message mark the front keeps, not yet taken by them
  // (front/call_trailers.h).
  size_t trailers_kept() const { return trailers_->size(); }

 private:
  DashboardGrpcServer() = default;
  std::unique_ptr<ReflectionService> reflection_;
  std::unique_ptr<routes::DashboardRouter> router_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<front::RequestFront> front_;
  std::shared_ptr<front::CallTrailers> trailers_ = std::make_shared<front::CallTrailers>();
  int port_ = 0;
};

struct LocalDashboardOptions {
  std::filesystem::path database_dir;
  std::vector<uint8_t> signing_key;  // the installation's key, the same at every start
  // The largest file one upload may declare; the configuration's default when unset.
  std::optional<uint64_t> max_upload_bytes{};
  rt::Runtime* runtime = nullptr;
};

// The local dashboard's start, in order: the default configuration with the given signing key (and
// upload limit), its
// e-mail templates registered, published ("set global error" when one is already: a second start in
// a process changes nothing); legacy data cleared from the folder and refused; the store opened
// (folder readable by its owner only) with namespace "dashboard", database "default" and the
// schema; the handle published ("DATABASE already initialized!"); then serving on 127.0.0.1 with a
// port the system chooses. The first failure is the answer.
Result<std::unique_ptr<DashboardGrpcServer>> start_local_dashboard(LocalDashboardOptions options);

}  // namespace qel::dashboard_server
