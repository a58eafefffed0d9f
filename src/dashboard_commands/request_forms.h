// The request messages that the interface sends whole (InviteUserObj, LoginObj, RegisterUserObj), read from their
// interface form (qel_dashboard/json_forms.h) as command arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/codec.h"
#include "qel_dashboard/json_forms.h"
#include "qel_dashboard/proto/qel_dashboard.pb.h"

namespace qel::dashboard_commands {

template <class M>
struct RequestFormCodec {
  using value_type = M;
  static std::string expected() { return "a request message"; }
  // An object that gives a key twice is refused ("duplicate field `password`"), read from a text
  // or from the call's record of repeated keys.
  static Status read(json::Reader& r, M& out) {
    json::Value value;
    QEL_TRY(json::Kind kind, r.peek());
    if (kind == json::Kind::Object) {
      value = json::Value::object();
      QEL_TRY_VOID(r.begin_object());
      while (true) {
        QEL_TRY(std::optional<std::string_view> key, r.next_key());
        if (!key) break;
        std::string name(*key);
        if (value.contains(name)) return Err(r.error("duplicate field `" + name + "`"));
        QEL_TRY(json::Value member, r.take_value());
        value[name] = std::move(member);
      }
      QEL_TRY_VOID(r.end_object());
    } else {
      QEL_TRY_VOID(codec::read(r, value));
    }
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
