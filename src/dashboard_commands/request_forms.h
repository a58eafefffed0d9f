// The request messages that the interface sends whole (InviteUserObj, LoginObj, RegisterUserObj), read from their
// interface form (qel_dashboard/json_forms.h) as command arguments.
#pragma once

#include <string>

#include "common/codec.h"
#include "qel_dashboard/json_forms.h"
#include "qel_dashboard/proto/qel_dashboard.pb.h"

namespace qel::dashboard_commands {

template <class M>
struct RequestFormCodec {
  using value_type = M;
  static std::string expected() { return "a request message"; }
  static Status read(json::Reader& r, M& out) {
    json::Value value;
    QEL_TRY_VOID(codec::read(r, value));
    auto read = qel_dashboard::from_json_value(value, &out);
    if (!read.ok()) return Err(r.error(read.error().message));
    return Ok();
  }
};

}  // namespace qel::dashboard_commands

namespace qel::codec {
template <>
struct Codec<qel_dashboard::InviteUserObj> : dashboard_commands::RequestFormCodec<qel_dashboard::InviteUserObj> {};
template <>
struct Codec<qel_dashboard::LoginObj> : dashboard_commands::RequestFormCodec<qel_dashboard::LoginObj> {};
template <>
struct Codec<qel_dashboard::RegisterUserObj> : dashboard_commands::RequestFormCodec<qel_dashboard::RegisterUserObj> {};
}  // namespace qel::codec
