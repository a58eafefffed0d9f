// The connection to a dashboard: the client that the dashboard commands share, made for one
// address and checked with the dashboard's GetInfo before anyone uses it.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "common/url.h"
#include "qel_dashboard/client.h"

namespace qel::dashboard_commands::init_client {

// The limits of every dashboard channel: 30 s per call until the reply's header block, 10 s per
// connection attempt, and 30 s without any byte of a reply arriving after its header block.
inline constexpr qel_dashboard::ChannelSettings kChannelLimits{qel_dashboard::kCommandsCallTimeout,
                                                               qel_dashboard::kCommandsConnectTimeout,
                                                               qel_dashboard::kCommandsCallTimeout};

// kChannelLimits, with the two reply bounds replaced by QEL_DASHBOARD_CALL_TIMEOUT_MS (until the
// header block) and QEL_DASHBOARD_STALL_TIMEOUT_MS (without progress after it), whole numbers of
// milliseconds from 1 (a value that is not one keeps the default, named in a WARN line,
// common/environment.h).
qel_dashboard::ChannelSettings channel_limits_from_env();
// channel_limits_from_env read once, at the first use.
const qel_dashboard::ChannelSettings& channel_limits();

// The address to connect to: for "local-dashboard://default" (exactly) the local dashboard's
// recorded address, "local dashboard not initialized" while it has none; any other unchanged.
Result<url::Url> resolve_dashboard_url(const url::Url& address, const std::optional<std::string>& local_address);

// A client for `address` whose GetInfo (sent without "authorization") has answered. https goes
// over TLS to the whole address; "wss" and "grpcs" are refused; every other scheme goes over plain
// HTTP/2 to "http://host:port" (port 80 when the address has none; "host is required!" without a
// host). Both message limits are 64 MiB. A failed GetInfo fails with its status text.
Result<qel_dashboard::DashboardClient> connect_dashboard_client(
    const url::Url& address, const qel_dashboard::ChannelSettings& limits = channel_limits());

// Whether the channel to the dashboard at `address` (as the holder records it) keeps third parties
// out: TLS (https), the local dashboard, or a loopback host. A plain channel to any other host
// answers false.
bool reached_without_third_parties(std::string_view address);

}  // namespace qel::dashboard_commands::init_client
