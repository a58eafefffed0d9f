/*
 * Supplies the wall clock behind the Clock interface and the check that refuses request integers
 * above the signed 64-bit range.
 */
#include <chrono>
#include <limits>
#include <string>

#include "qel_dashboard_server/utils/clock.h"
#include "qel_dashboard_server/utils/rpc_status.h"

namespace qel::dashboard_server {
namespace {

class SystemClock final : public Clock {
 public:
  uint64_t unix_seconds() const override {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A system time before 1970 counts as 0; the cast alone would turn -1 into
    // 18446744073709551615.
    return secs < 0 ? 0 : static_cast<uint64_t>(secs);
  }
};

}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

Result<void, RpcStatus> check_storable_integers(std::initializer_list<RequestInteger> values) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The first value over the limit, in list order, is the one the error names; 9223372036854775807
  // itself passes.
  for (const auto& v : values) {
    if (v.value > kMax) {
      return Err(invalid_argument(std::string(v.field) + " is out of range: " + std::to_string(v.value) +
                                  " is above " + std::to_string(kMax)));
    }
  }
  return {};
}

}  // namespace qel::dashboard_server
