#include "src/dashboard_commands/init_client.h"

#include <cstdlib>

#include "common/environment.h"
#include "common/error_shapes.h"
#include "common/log.h"
#include "qel_dashboard/json_forms.h"
#include "src/dashboard_commands/handlers.h"
#include "src/services/registry.h"
#include "src/startup/services.h"

namespace qel::dashboard_commands {
namespace init_client {
namespace {

constexpr const char* kTarget = "dashboard_commands::init_client";
constexpr std::string_view kLocalDashboard = "local-dashboard://default";

// The address without any user name or password in it, for the log.
std::string loggable(const url::Url& address) {
  if (address.username().empty() && address.password().empty()) return address.as_str();
  std::string out = address.scheme() + "://" + address.host().value_or("");
  if (address.port()) out += ":" + std::to_string(*address.port());
  return out + address.path();
}

// "localhost", an IPv4 address of 127.0.0.0/8 (the URL parser writes IPv4 hosts as four decimal
// numbers) or the IPv6 loopback address.
bool is_loopback(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  return host.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

qel_dashboard::ChannelSettings channel_limits_from_env() {
  // Each bound the environment does not set keeps its own default, which is also the one a value
  // it does not take is named with; the stall bound never follows an overridden call bound.
  qel_dashboard::ChannelSettings out = kChannelLimits;
  if (auto call = env::milliseconds_from_env("QEL_DASHBOARD_CALL_TIMEOUT_MS", *kChannelLimits.call_timeout)) {
    out.call_timeout = *call;
  }
  if (auto stall = env::milliseconds_from_env("QEL_DASHBOARD_STALL_TIMEOUT_MS", *kChannelLimits.stall_timeout)) {
    out.stall_timeout = *stall;
  }
  return out;
}

const qel_dashboard::ChannelSettings& channel_limits() {
  static const qel_dashboard::ChannelSettings limits = channel_limits_from_env();
  return limits;
}

bool reached_without_third_parties(std::string_view address) {
  if (address == kLocalDashboard) return true;
  auto parsed = url::Url::parse(address);
  if (!parsed.ok()) return false;
  return parsed->scheme() == "https" || is_loopback(parsed->host().value_or(""));
}

Result<url::Url> resolve_dashboard_url(const url::Url& address, const std::optional<std::string>& local_address) {
  if (address.as_str() != kLocalDashboard) return address;
  if (!local_address) return Err("local dashboard not initialized");
  return url::Url::parse(*local_address);
}

Result<qel_dashboard::DashboardClient> connect_dashboard_client(const url::Url& address,
                                                                const qel_dashboard::ChannelSettings& limits) {
  QEL_DEBUG(kTarget, "Connect to {}", loggable(address));
  const std::string& scheme = address.scheme();
  std::string target;
  if (scheme == "https") {
    target = address.as_str();
  } else {
    // These promise an encrypted connection; going plain instead would break the promise.
    if (scheme == "wss" || scheme == "grpcs") return Err("unsupported dashboard address scheme: " + scheme);
    std::string host = address.host().value_or("");
    if (host.empty()) return Err("host is required!");
    target = "http://" + host + ":" + std::to_string(address.port().value_or(80));
    if (!is_loopback(host)) {
      QEL_WARN(kTarget, "The dashboard at {} is reached over plain HTTP/2: sign-in tokens travel unencrypted", target);
    }
  }
  auto made = qel_dashboard::DashboardClient::lazy(target, limits);
  if (!made.ok()) return Err(std::move(made).error());
  auto client = made->with_receive_limit(qel_dashboard::kCommandsMessageLimit)
                    .with_send_limit(qel_dashboard::kCommandsMessageLimit);
  auto info = client.get_info(qel_dashboard::GetInfoObj{});
  if (!info.ok()) return Err(qel_dashboard::status_text(info.error()));
  QEL_DEBUG(kTarget, "Connection done: {}", qel_dashboard::debug_text(info->message));
  return client;
}

}  // namespace init_client

namespace {

// What one connection attempt leaves in the holder: a client that answered replaces the one held;
// a failure leaves an earlier client in place, and without one keeps the address as the one not
// reached, whose stored copy the synchronisation can answer.
using Change = DashboardClientHolderState::QueuedChange::Change;
Change failure_change(std::string address) {
  return [address = std::move(address)](app::DashboardClientHolder& held) {
    if (!held.client) held.unreached_address = address;
  };
}
Change success_change(qel_dashboard::DashboardClient client, std::string address) {
  return [client = std::move(client), address = std::move(address)](app::DashboardClientHolder& held) {
    held.client = client;
    held.address = address;
    held.unreached_address.clear();
  };
}

}  // namespace

CommandResult handle_init_client(const Call& call, DashboardClientHolderState& holder, url::Url dashboard_url) {
  // The attempt needs nothing of the holder: it waits for no earlier command on it (an earlier
  // attempt at a dashboard that never answers included), and its outcome is put in in the order
  // the commands came.
  auto queued = holder.queue_change();
  std::optional<DashboardClientHolderState::WriteGuard> guard;
  if (!queued.ok()) {
    auto taken = holder.write_for_call();
    if (!taken.ok()) return commands::reject_message(taken.error().message);
    guard = std::move(taken).value();
  }
  auto put = [&](Change change) {
    if (guard) {
      change(**guard);
    } else {
      queued->give(std::move(change));
    }
  };
  auto address = init_client::resolve_dashboard_url(
      dashboard_url, services::registry_of(call.app())->startup->local_dashboard_address());
  if (!address.ok()) {
    put(failure_change(dashboard_url.as_str()));
    return commands::reject_error("client_connect", address.error().message);
  }
  auto client = init_client::connect_dashboard_client(*address);
  if (!client.ok()) {
    put(failure_change(dashboard_url.as_str()));
    return commands::reject_error("client_connect", client.error().message);
  }
  put(success_change(std::move(client).value(), dashboard_url.as_str()));
  return commands::Json{{"success", "all"}};
}

}  // namespace qel::dashboard_commands
