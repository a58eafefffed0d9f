// The end of calls whose "grpc-timeout" runs out. The server turns the core's own deadline checks
// off (they would answer DEADLINE_EXCEEDED in the service's place); each call of the router and of
// server reflection is watched here instead and, when its time runs out first, ends with status 1
// (CANCELLED) "Timeout expired", as gRPC frameworks answer for every service.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace qel::dashboard_server::utils {

inline constexpr const char* kTimeoutExpired = "Timeout expired";

using DeadlineWatchId = uint64_t;

// Runs `expire` once, on the watch's own thread, when `deadline` passes before forget_deadline:
// none for a deadline that is infinite (far in the future, as gRPC gives a call without one).
std::optional<DeadlineWatchId> watch_deadline(std::chrono::system_clock::time_point deadline,
                                              std::function<void()> expire);
// True when `expire` of `id` had not started and now never runs; false when it has started (it
// runs to its end on the watch's thread, so what it holds must stay until it has).
bool forget_deadline(DeadlineWatchId id);

}  // namespace qel::dashboard_server::utils
