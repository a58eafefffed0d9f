// The one answer of a service whose part of the system is not built yet. Every such service is
// reached through its interface, with an implementation that fails with this error; the test
// that lists the services still answering it keeps them in sight.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace qel {

inline constexpr std::string_view kNotAvailableYetKind = "not_available_yet";

// "{service} not available yet", of kind "not_available_yet".
inline Error not_available_yet(std::string_view service) {
  return Error(std::string(service) + " not available yet", std::string(kNotAvailableYetKind));
}

}  // namespace qel
