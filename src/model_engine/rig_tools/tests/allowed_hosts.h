// Tests reach their loopback stand-ins through the tools' allow list of private hosts.
#pragma once

#include <cstdlib>
#include <string>

#include "src/model_engine/rig_tools/private_network.h"

namespace qel::model_engine::rig_tools::test {

// Sets the allow list for the life of the object, then removes it.
class AllowedHosts {
 public:
  explicit AllowedHosts(const std::string& hosts) { ::setenv(kAllowedHostsVariable, hosts.c_str(), 1); }
  ~AllowedHosts() { ::unsetenv(kAllowedHostsVariable); }
  AllowedHosts(const AllowedHosts&) = delete;
  AllowedHosts& operator=(const AllowedHosts&) = delete;
};

}  // namespace qel::model_engine::rig_tools::test
