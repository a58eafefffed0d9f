// Client of the Dashboard service: one gRPC channel to one dashboard, one generic unary call that
// every method goes through, and one typed operation per method (named after the method in
// snake case) generated from the method table.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "common/result.h"
#include "qel_dashboard/proto/qel_dashboard.pb.h"
#include "qel_dashboard/schema.h"

namespace grpc {
class Channel;
}

namespace qel_dashboard {

// Header entries of a request or reply, in order.
using Metadata = std::vector<std::pair<std::string, std::string>>;

template <class M>
struct Request {
  M message;
  Metadata metadata;
};

template <class M>
struct Response {
  M message;
  Metadata metadata;  // the reply's header block followed by its trailers
};

// A gRPC status as the caller receives it.
struct CallStatus {
  int code = 0;  // 0 OK ... 16 UNAUTHENTICATED
  std::string message;
  std::string details;
  Metadata metadata;
  // The failure below the protocol that the status was made from, when there is one.
  std::optional<std::string> cause{};
};

enum StatusCode : int {
  kOk = 0, kCancelled = 1, kUnknown = 2, kInvalidArgument = 3, kDeadlineExceeded = 4, kNotFound = 5,
  kAlreadyExists = 6, kPermissionDenied = 7, kResourceExhausted = 8, kFailedPrecondition = 9, kAborted = 10,
  kOutOfRange = 11, kUnimplemented = 12, kInternal = 13, kUnavailable = 14, kDataLoss = 15, kUnauthenticated = 16,
};

// "code: 'Some requested entity was not found', message: \"Role does not exist\"": the code's
// description, the message (when not empty) quoted as debug output shows text, and the cause
// (when there is one) after ", source: ".
std::string status_text(const CallStatus& status);

// Sets the one "authorization" entry to the token exactly (replacing any earlier ones). A token
// with a byte the transport cannot send in a header value, anything but printable ASCII
// (0x00-0x1F including tab, 0x7F, 0x80-0xFF), is refused with "token is not a valid header value"
// and the metadata is left unchanged.
qel::Status authorize_request(Metadata& metadata, std::string_view token);
template <class M>
qel::Status authorize_request(Request<M>& request, std::string_view token) {
  return authorize_request(request.metadata, token);
}

// Ends every call in flight on a client made by `lazy` (the commands' shared client), and each
// such call begun afterwards, at once: each answers CANCELLED "Cancelled" with `cause` as its
// source. For the end of the program's input, after which no reply that has not come is waited
// for; the calls of clients made by `connect` (the program's own work) go on.
void end_dashboard_calls(std::string cause);

// Scheme, host and port of a dashboard address; a path, query or fragment is ignored.
struct DashboardAddress {
  bool tls = false;  // https
  std::string host;  // without brackets for IPv6
  uint16_t port = 0;
  std::string target() const;  // "host:port" as the channel takes it
};
qel::Result<DashboardAddress> parse_dashboard_address(std::string_view text);

// Settings of a channel that its owner builds (the commands' shared client).
struct ChannelSettings {
  // Time a call may take until the reply's header block has arrived; when it passes the call ends
  // with CANCELLED "Timeout expired". The dashboard is not told (no "grpc-timeout" is sent).
  std::optional<std::chrono::milliseconds> call_timeout;
  // Time one connection attempt may take.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // After the header block, time the reply may go without any byte arriving; when it passes the
  // call ends with CANCELLED "Timeout expired" (a reply still arriving is never cut). Unset: the
  // call_timeout.
  std::optional<std::chrono::milliseconds> stall_timeout{};
};

// A client without a receive limit of its own accepts replies up to this size.
inline constexpr size_t kDefaultReceiveLimit = 4 * 1024 * 1024;
// The client that the dashboard commands share: both limits, its call and connect time-outs.
inline constexpr size_t kCommandsMessageLimit = 64 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kCommandsCallTimeout{30'000};
inline constexpr std::chrono::milliseconds kCommandsConnectTimeout{10'000};

class DashboardClient {
 public:
  // Connects at once; fails with the transport's error when the address is not valid or the
  // connection cannot be made. No size limits of its own, no time-outs.
  static qel::Result<DashboardClient> connect(std::string_view address);
  // A client over a channel that connects on first use, with the given time-outs.
  static qel::Result<DashboardClient> lazy(std::string_view address, const ChannelSettings& settings);

  DashboardClient with_receive_limit(size_t bytes) const;
  // The same channel with another time a call may take until the reply's header block, and
  // without any byte of the reply arriving after it.
  DashboardClient with_call_timeout(std::chrono::milliseconds timeout) const;
  DashboardClient with_send_limit(size_t bytes) const;
  std::optional<size_t> receive_limit() const { return receive_limit_; }
  std::optional<size_t> send_limit() const { return send_limit_; }
  std::optional<std::chrono::milliseconds> call_timeout() const { return call_timeout_; }
  std::optional<std::chrono::milliseconds> stall_timeout() const { return stall_timeout_ ? stall_timeout_ : call_timeout_; }

  // The one call that every method makes: sends `request` to the method's path with `metadata`
  // and fills `reply` (of the method's reply type). Returns the reply's metadata or the status.
  qel::Result<Metadata, CallStatus> call(const MethodInfo& method, const google::protobuf::Message& request,
                                         const Metadata& metadata, google::protobuf::Message* reply) const;

  template <class Rep, class Req>
  qel::Result<Response<Rep>, CallStatus> call_method(size_t index, const Request<Req>& request) const {
    Response<Rep> response;
    auto md = call(service_methods()[index], request.message, request.metadata, &response.message);
    if (!md.ok()) return qel::Err(std::move(md).error());
    response.metadata = std::move(md).value();
    return response;
  }

  // One operation per method: login(Request<LoginObj>) or login(LoginObj) with empty metadata.
#define QEL_DASHBOARD_METHOD(Rpc, op, Req, Rep)                                         \
  qel::Result<Response<Rep>, CallStatus> op(const Request<Req>& request) const {        \
    return call_method<Rep>(static_cast<size_t>(MethodIndex::Rpc), request);          \
  }                                                                                     \
  qel::Result<Response<Rep>, CallStatus> op(const Req& message) const {                 \
    return call_method<Rep>(static_cast<size_t>(MethodIndex::Rpc), Request<Req>{message, {}}); \
  }
#include "qel_dashboard/methods.def"
#undef QEL_DASHBOARD_METHOD

  // Position of each method in the schema's method table.
  enum class MethodIndex : size_t {
#define QEL_DASHBOARD_METHOD(Rpc, op, Req, Rep) Rpc,
#include "qel_dashboard/methods.def"
#undef QEL_DASHBOARD_METHOD
  };

  // The sockets of the channel's connections (the call's own business).
  struct Sockets;
  // The channel's memory bound, sized by the calls under way on it.
  class ChannelMemory;

 private:
  DashboardClient(std::shared_ptr<grpc::Channel> channel, std::shared_ptr<Sockets> sockets,
                  std::shared_ptr<ChannelMemory> memory, std::optional<std::chrono::milliseconds> call_timeout,
                  std::optional<std::chrono::milliseconds> stall_timeout);

  std::shared_ptr<grpc::Channel> channel_;
  // The connections' sockets, to tell whether a reply is still arriving.
  std::shared_ptr<Sockets> sockets_;
  std::shared_ptr<ChannelMemory> memory_;
  std::optional<std::chrono::milliseconds> call_timeout_;
  std::optional<std::chrono::milliseconds> stall_timeout_;
  std::optional<size_t> receive_limit_;
  std::optional<size_t> send_limit_;
};

}  // namespace qel_dashboard
