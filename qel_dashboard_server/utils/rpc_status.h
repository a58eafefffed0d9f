// How the dashboard server answers: a reply message with its metadata, or a gRPC status.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "qel_dashboard/client.h"

namespace qel::dashboard_server {

using qel_dashboard::Metadata;
using qel_dashboard::StatusCode;
// A gRPC status: code, message, details and the metadata sent with it.
using RpcStatus = qel_dashboard::CallStatus;

inline RpcStatus rpc_status(int code, std::string message) { return RpcStatus{code, std::move(message), {}, {}}; }

inline RpcStatus invalid_argument(std::string m) { return rpc_status(StatusCode::kInvalidArgument, std::move(m)); }
inline RpcStatus not_found(std::string m) { return rpc_status(StatusCode::kNotFound, std::move(m)); }
inline RpcStatus permission_denied(std::string m) { return rpc_status(StatusCode::kPermissionDenied, std::move(m)); }
inline RpcStatus unauthenticated(std::string m) { return rpc_status(StatusCode::kUnauthenticated, std::move(m)); }
inline RpcStatus internal_error(std::string m) { return rpc_status(StatusCode::kInternal, std::move(m)); }

// The text form of a status inside another message:
// "code: 'Internal error', message: \"what went wrong\"" (no message part for an empty message).
using qel_dashboard::status_text;

// The first value of a metadata entry, or nullptr.
inline const std::string* metadata_value(const Metadata& metadata, std::string_view name) {
  for (const auto& [k, v] : metadata) {
    if (k == name) return &v;
  }
  return nullptr;
}

// Refuses request sizes that no file can have: file offsets and lengths (and the transfers that
// move them) are signed 64-bit. Timestamps and other u64 fields are stored over their whole range.
// InvalidArgument "<field> is out of range: <value> is above 9223372036854775807".
struct RequestInteger {
  std::string_view field;
  uint64_t value;
};
Result<void, RpcStatus> check_storable_integers(std::initializer_list<RequestInteger> values);

}  // namespace qel::dashboard_server

namespace qel::dashboard_server {

// True when the text holds a control character: U+0000 to U+001F, U+007F, or U+0080 to U+009F
// (in UTF-8 the pairs C2 80 to C2 9F). A text that becomes part of a path, an object key, a key
// prefix or a file name must hold none: a NUL would cut the path where the system reads it.
inline bool has_control_character(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// InvalidArgument "<what> cannot contain control characters" when the text holds one.
inline Result<void, RpcStatus> refuse_control_characters(std::string_view text, std::string_view what) {
  if (has_control_character(text)) return Err(invalid_argument(std::string(what) + " cannot contain control characters"));
  return {};
}

}  // namespace qel::dashboard_server
