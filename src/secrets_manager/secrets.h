// One stored dashboard login. The password is only carried here; it is kept encrypted at rest by
// the secrets store.
#pragma once

#include <string>

#include "common/codec.h"

namespace qel::secrets_manager::secrets {

struct DashboardLogin {
  std::string username;
  std::string password;
  bool operator==(const DashboardLogin&) const = default;
};

constexpr auto qel_record(codec::tag<DashboardLogin>) {
  using namespace codec;
  return record<DashboardLogin>("DashboardLogin", required("username", &DashboardLogin::username),
                                required("password", &DashboardLogin::password));
}

}  // namespace qel::secrets_manager::secrets
