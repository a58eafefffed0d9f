#include "src/model_engine/models/rig/launch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "common/log.h"
#include "common/unicode.h"
#include "src/utils/app_utils.h"

namespace qel::model_engine::models::rig {

namespace {

constexpr const char* kTarget = "ponterra_lib::model_engine::models::rig";
constexpr const char* kHost = "127.0.0.1";
constexpr uint16_t kFallbackPort = 8402;

}  // namespace

Result<ReservedPort> reserve_port() {
  auto failed = [](int err) { return Err(fmt::format("Failed to reserve local llama.cpp port: {}", std::strerror(err))); };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(errno);
  ReservedPort reserved{kFallbackPort, PortReservation(fd)};
  const int yes = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes) != 0) {
    return failed(errno);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failed(errno);
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    reserved.port = ntohs(addr.sin_port);
  } else {
    // Without the port read back the reservation holds nothing worth keeping.
    reserved.reservation.release();
  }
  return reserved;
}

Result<ReservedPort> choose_port() {
  const char* env = std::getenv("QEL_RIG_PORT");
  if (env != nullptr && unicode::is_valid_utf8(env)) {
    QEL_TRY(uint16_t port, parse_rig_port(env));
    return ReservedPort{port, {}};
  }
  return reserve_port();
}

Result<uint16_t> parse_rig_port(std::string_view value) {
  const std::string trimmed(unicode::trim(value));
  std::string_view digits = trimmed;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  auto invalid = [&](std::string_view why) {
    return Err(fmt::format("Invalid QEL_RIG_PORT '{}': {}", trimmed, why));
  };
  if (digits.empty()) return invalid("cannot parse integer from empty string");
  uint32_t n = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return invalid("invalid digit found in string");
    n = n * 10 + static_cast<uint32_t>(c - '0');
    if (n > 65535) overflow = true, n = 65536;
  }
  if (overflow) return invalid("number too large to fit in target type");
  if (n == 0) return Err("QEL_RIG_PORT must be between 1 and 65535");
  return static_cast<uint16_t>(n);
}


ServerCommand server_command(const std::filesystem::path& model, const std::optional<std::filesystem::path>& mmproj,
                             uint16_t port, uint32_t ctx_size, std::optional<uint64_t> n_ctx_train,
                             const std::optional<std::string>& kv_cache_type) {
  ServerCommand c;
  c.args = {"--model", model.native(), "--host", kHost, "--port", std::to_string(port), "--ctx-size",
            std::to_string(ctx_size)};
  if (kv_cache_type) c.args.insert(c.args.end(), {"--cache-type-k", *kv_cache_type, "--cache-type-v", *kv_cache_type});
  c.args.insert(c.args.end(), {"--jinja", "-kvu", "--no-webui", "--verbose"});
  if (n_ctx_train && *n_ctx_train != 0 && *n_ctx_train < ctx_size) {
    QEL_DEBUG(kTarget, "Applying YaRN scaling for ctx_size {} above train_ctx {}", ctx_size, *n_ctx_train);
    c.args.insert(c.args.end(), {"--rope-scaling", "yarn", "--yarn-orig-ctx", std::to_string(*n_ctx_train)});
  }
  if (mmproj) c.args.insert(c.args.end(), {"--mmproj", mmproj->native()});
  c.envs = {{"TURBO_AUTO_ASYMMETRIC", "0"}};
  return c;
}

Status check_model_file(const std::filesystem::path& model) {
  // A file that is no GGUF model is told as such before any server starts (the server would exit
  // with its own words at the end of a long message). One that cannot be read here is left to the
  // server, which names why.
  if (app::utils::begins_with_gguf_magic(model) == false) {
    return Err("the model file " + unicode::to_valid_utf8(model.native()) +
               " is not a GGUF model file (it does not begin with \"GGUF\")");
  }
  return {};
}

Result<LocalServer> start_local_server(const std::filesystem::path& model,
                                       const std::optional<std::filesystem::path>& mmproj, uint32_t token_window,
                                       const LaunchSettings& settings,
                                       const std::optional<rt::CancellationToken>& cancel) {
  QEL_TRY_VOID(check_model_file(model));
  // The reservation lasts until the server has answered on the port (or its start failed).
  QEL_TRY(ReservedPort reserved, settings.free_port ? reserve_port() : choose_port());
  const uint16_t port = reserved.port;
  auto toolchain = settings.toolchain();
  if (!toolchain) return Err(toolchain.error().message());
  ServerCommand command = server_command(model, mmproj, port, token_window,
                                         app::utils::extract_n_ctx_train_from_gguf(model), toolchain->kv_cache_type);
  model_server::ServerLaunchRequest request;
  request.host = kHost;
  request.args = std::move(command.args);
  request.envs = std::move(command.envs);
  request.toolchain = std::move(*toolchain);
  request.poll_interval = settings.health_interval;
  request.port = port;
  request.guard = settings.guard;
  request.unanswered_limit = settings.health_unanswered_limit;
  request.ready_limit = settings.ready_limit;
  request.cancel = cancel;
  request.ending = settings.ending;
  auto handle = model_server::start_server(request);
  if (!handle) return Err(handle.error().message());
  const std::optional<uint32_t> ctx =
      token_window == 0 ? handle->guard().wait_for_inferred_ctx(rt::Deadline::after(settings.context_report_wait))
                        : handle->inferred_ctx();
  QEL_DEBUG(kTarget, "inferred_ctx: {}", ctx ? fmt::format("Some({})", *ctx) : std::string("None"));
  return LocalServer{std::move(*handle), port};
}

}  // namespace qel::model_engine::models::rig
