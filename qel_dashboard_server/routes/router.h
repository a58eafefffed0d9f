// The method router and the unary call frame of the Dashboard service, on gRPC's callback generic
// service: every call that reaches the server outside its other services comes here. A path that
// names none of the 91 methods (byte for byte, a query ignored) is answered at once with status 12
// and no message. A method's call reads exactly one request message (further ones are read,
// checked and dropped), refuses one over the request limit ("Error, decoded message length too
// large: found N bytes, the limit is: L bytes", OUT_OF_RANGE) or one that does not decode
// (INTERNAL, the decoder's text), answers "Missing request message." (INTERNAL) when none came,
// and otherwise runs the method's operation as a runtime task with the decoded message, every
// request header and the fields of the request's trailers (a trailer's name takes the place of
// every header value of it), once every field is within its text limit (text_limits.h;
// InvalidArgument otherwise). A method whose operation has an answer given at once (service.h) is tried that way
// first, on the gRPC thread that read the half-close, and goes to the runtime only when it was
// not answered. At most max_operations_under_way() operations run at once (each may block a
// runtime thread); later calls wait in arrival order without a thread, and a call whose deadline
// has passed by its turn is answered CANCELLED "Timeout expired" without running (one whose time runs
// out while it runs is answered so at once, utils/call_deadlines.h). The reply is encoded and checked against the reply limit ("Error, encoded message
// length too large: ..." OUT_OF_RANGE); the operation's status goes out unchanged. A call the
// client cancels cancels the operation's token.
//
// A request that announces a compression gets UNIMPLEMENTED "Content is compressed with `<name>`
// which isn't supported" before its body is read, and a message with the compressed flag INTERNAL
// "protocol error: received message with compressed-flag but no grpc-encoding was specified".
// What gRPC's core settles before a call reaches the frame keeps the core's answer: encoding names
// it does not know, frame flags above 1, lengths past the limit before their payload, a second
// message cut short, a body that ends inside a length prefix, "grpc-timeout", the encoding of
// "grpc-message", request trailers (their size; their fields reach the call metadata, above).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/generic/async_generic_service.h>

#include "common/result.h"
#include "platform/runtime/runtime.h"
#include "qel_dashboard_server/front/call_trailers.h"
#include "qel_dashboard_server/routes/service.h"

namespace qel::dashboard_server::routes {

inline constexpr size_t kDefaultRequestLimit = 4 * 1024 * 1024;
// Both limits of the local dashboard's endpoint.
inline constexpr size_t kLocalMessageLimit = 64 * 1024 * 1024;

struct MessageLimits {
  std::optional<size_t> request;  // unset: 4 MiB
  std::optional<size_t> reply;    // unset: none of our own (the 4-byte length field still caps it)
};

// A reply message as the frame encodes it.
struct OutgoingReply {
  std::unique_ptr<google::protobuf::Message> message;
  Metadata metadata;
  // When set, sent instead of the message's encoding (Reply::encoded, Reply::shared).
  std::optional<std::string> encoded{};
  std::optional<SharedBytes> shared{};
};

// One method: its name and path, a fresh request message, and the call of its operation.
struct MethodBinding {
  std::string_view name;
  std::string path;
  std::unique_ptr<google::protobuf::Message> (*new_request)();
  Result<OutgoingReply, RpcStatus> (*call)(const DashboardService& service,
                                           std::unique_ptr<google::protobuf::Message> request, Metadata metadata,
                                           rt::CancellationToken cancel);
  // Set for a method with an answer given at once (DashboardService's `<op>_at_once`): that
  // answer, or nothing, and then `request` and `metadata` are as they were for `call`.
  std::optional<Result<OutgoingReply, RpcStatus>> (*call_at_once)(const DashboardService& service,
                                                                  google::protobuf::Message& request,
                                                                  Metadata& metadata,
                                                                  const rt::CancellationToken& cancel) = nullptr;
};

// Operations run at once by one router: four per core, at least 16.
size_t max_operations_under_way();
// Something that held memory let it go (a connection ended for what it sent): the allocator's free
// memory goes back to the system once no call started for a quiet second, as after a burst of calls.
void memory_let_go();

// Runs started work up to a limit at once; the rest waits in arrival order, holding no thread.
class Admission {
 public:
  explicit Admission(size_t limit) : limit_(limit) {}
  // Runs `start` now, or once a running one is done. Each started one calls done() exactly once.
  void enter(std::function<void()> start);
  void done();

 private:
  std::mutex m_;
  const size_t limit_;
  size_t running_ = 0;
  std::deque<std::function<void()>> waiting_;
};

// The 91 methods in the order of the service definition.
const std::vector<MethodBinding>& method_table();
// The method whose path equals `path` exactly, or nullptr.
const MethodBinding* find_method_by_path(std::string_view path);
// The method a request's ":path" reaches: its path without the query. The router and the
// dashboard server's front (which checks the frames of exactly these requests) both go by it.
const MethodBinding* method_for_request_path(std::string_view path);

class DashboardRouter final : public grpc::CallbackGenericService {
 public:
  // `trailers`: where the front keeps the requests' trailers (front/call_trailers.h); with none,
  // the call metadata are the request's headers alone.
  DashboardRouter(std::shared_ptr<const DashboardService> service, MessageLimits limits, rt::Runtime& runtime,
                  std::shared_ptr<front::CallTrailers> trailers = nullptr);

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

  // The receive limit gRPC's core must be given so that every request the frame refuses reaches it.
  int core_receive_limit() const;
  const MessageLimits& limits() const { return limits_; }

 private:
  std::shared_ptr<const DashboardService> service_;
  MessageLimits limits_;
  rt::Runtime& runtime_;
  std::shared_ptr<Admission> admission_;  // shared with the calls, which may outlive the router
  std::shared_ptr<front::CallTrailers> trailers_;
};

}  // namespace qel::dashboard_server::routes
