#include "qel_dashboard_server/server.h"

#include <optional>
#include <system_error>

#include <absl/synchronization/mutex.h>
#include <grpc/compression.h>
#include <grpc/grpc.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>

#include "common/log.h"
#include "qel_dashboard/schema.h"
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/front/front.h"
#include "qel_dashboard_server/objects/server_config.h"
#include "qel_dashboard_server/reflection.h"
#include "qel_dashboard_server/routes/deleted_workspace_artifacts.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/unfinished_uploads.h"

namespace qel::dashboard_server {
namespace {
constexpr std::string_view kTarget = "qel_dashboard_server_lib::artifacts";
}  // namespace

Result<std::unique_ptr<DashboardGrpcServer>> DashboardGrpcServer::start(GrpcServerOptions options) {
  // gRPC stays initialised for the rest of the process: shutting it down with the last server can
  // wait for sockets that are still closing.
  static const bool kept_up = (grpc_init(), true);
  (void)kept_up;
  // The system's abseil is built with its lock-order checks on, which gRPC's core then pays on
  // every lock it takes (a tenth of the server's time under load); the program takes no abseil
  // lock of its own, so the checks find nothing here.
  static const bool unchecked = (absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore), true);
  (void)unchecked;

  std::unique_ptr<DashboardGrpcServer> server(new DashboardGrpcServer());
  auto reflection = ReflectionService::create(
      qel_dashboard::descriptor_set_bytes(),
      {std::string(qel_dashboard::kServiceName), "grpc.reflection.v1.ServerReflection"});
  if (!reflection.ok()) return Err(reflection.error());
  server->reflection_ = std::move(reflection).value();
  auto service = options.service ? options.service : std::make_shared<const routes::DashboardServiceImpl>();
  rt::Runtime& runtime = options.runtime ? *options.runtime : rt::default_runtime();
  server->router_ = std::make_unique<routes::DashboardRouter>(std::move(service), options.limits, runtime,
                                                              server->trailers_);

  // The core listens on no port of its own: the front accepts every connection and hands it to the
  // core, whose reads and writes of it pass through the front's checks (front/front.h).
  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(server->router_->core_receive_limit());
  builder.SetMaxSendMessageSize(-1);  // the frame checks the reply limit with its own text
  // Replies are never compressed, and no compressed request reaches the core (the front refuses
  // every one): its "grpc-accept-encoding" offers identity alone.
  builder.AddChannelArgument(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1 << GRPC_COMPRESS_NONE);
  // The front announces and keeps the same bound on open streams (front/frames.h).
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, 100);
  // The header lists clients may send stay at the core's own 8,192 bytes: the front announces the
  // core's bound less the room of what it adds to each Dashboard request (its own fields and the
  // call name, front/frames.h), so that what it adds never takes a list past the core's bound.
  builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, static_cast<int>(8192 + front::added_to_requests(true)));
  builder.SetDefaultCompressionAlgorithm(GRPC_COMPRESS_NONE);
  // A call whose "grpc-timeout" runs out is ended by the router and the reflection service with
  // CANCELLED "Timeout expired" (utils/call_deadlines.h), not by the core with its own status.
  builder.AddChannelArgument(GRPC_ARG_ENABLE_DEADLINE_CHECKS, 0);
  builder.RegisterService(server->reflection_.get());
  builder.RegisterCallbackGenericService(server->router_.get());
  server->server_ = builder.BuildAndStart();
  if (!server->server_) return Err("the dashboard gRPC server could not start", "io");
  front::FrameRules rules{
      .checked_path = [](std::string_view path) { return routes::method_for_request_path(path) != nullptr; },
      .served_path =
          [](std::string_view path) {
            return path.substr(0, path.find('?')) == "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";
          },
      .request_limit = options.limits.request.value_or(routes::kDefaultRequestLimit),
      .greeting_limit = options.preface_timeout,
      .max_streams = 100,
      .ended_connection_closed = routes::memory_let_go,
      .trailers = server->trailers_};
  grpc::Server* core = server->server_.get();
  std::optional<Result<std::unique_ptr<front::RequestFront>>> started;
  try {
    started = front::RequestFront::start(options.address, std::move(rules),
                                         [core](int fd) { grpc::AddInsecureChannelFromFd(core, fd); });
  } catch (const std::system_error& e) {
    // No thread could be made for the front. The core, short of threads too, would wait for ever
    // in its shutdown: it is left as it is (the start fails, and the program with it), so that
    // the failure is told at once.
    (void)server->server_.release();
    return Err(std::string("no thread could be made: ") + e.what(), "io");
  }
  auto& listening = *started;
  if (!listening.ok()) {
    return Err("the dashboard gRPC server could not listen on " + options.address + ": " + listening.error().message,
               "io");
  }
  server->front_ = std::move(listening).value();
  server->port_ = server->front_->port();
  return server;
}

DashboardGrpcServer::~DashboardGrpcServer() {
  if (server_) {
    shutdown();
    server_->Wait();
  }
  front_.reset();  // after the core: its last frames still go out through the front
}

std::string DashboardGrpcServer::socket_address() const { return "127.0.0.1:" + std::to_string(port_); }

void DashboardGrpcServer::shutdown() {
  if (front_) front_->stop_accepting();
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
}

void DashboardGrpcServer::wait() { server_->Wait(); }

Result<std::unique_ptr<DashboardGrpcServer>> start_local_dashboard(LocalDashboardOptions options) {
  namespace sc = objects::server_config;
  sc::ServerConfig config = sc::default_server_config();
  config.signing_key = std::move(options.signing_key);
  // The built-in local account signs in with a password derived from the installation's key.
  config.fixed_password_username = "user";
  if (options.max_upload_bytes) config.max_upload_bytes = *options.max_upload_bytes;
  QEL_TRY_VOID(sc::register_email_templates(config));
  QEL_TRY_VOID(sc::set_server_config(std::move(config)));
  QEL_TRY(docdb::Database db, database::open_dashboard_database(options.database_dir));
  QEL_TRY_VOID(database::set_database(db));
  // Figures edited while the program was stopped are found once here, not by every write.
  if (auto checked = routes::check_listing_figures_at_start(db); !checked.ok()) {
    QEL_ERROR(kTarget, "The listing figures could not be checked: {}", checked.error().message);
  }
  // Before anything is served: no upload of an earlier run can go on.
  auto cleared = routes::clear_unfinished_local_uploads(db);
  if (!cleared.ok()) {
    QEL_ERROR(kTarget, "Uploads an earlier run left unfinished could not be cleared: {}", cleared.error().message);
  } else if (cleared->artifacts > 0 || cleared->upload_files > 0) {
    QEL_WARN(kTarget, "Cleared {} unfinished uploads and {} upload files that an earlier run left", cleared->artifacts,
             cleared->upload_files);
  }
  // A process that ended between a workspace's deletion and the removal of its artifacts.
  if (auto removed = routes::remove_artifacts_of_deleted_workspaces(db); !removed.ok()) {
    QEL_ERROR(kTarget, "Artifacts of deleted workspaces could not be removed: {}", removed.error().message);
  } else if (*removed > 0) {
    QEL_WARN(kTarget, "Removed {} artifacts of deleted workspaces that an earlier run left", *removed);
  }
  return DashboardGrpcServer::start({.runtime = options.runtime});
}

}  // namespace qel::dashboard_server
