// The Dashboard service as the server implements it: one operation per protocol method, each
// taking the decoded request message with the call's metadata and answering the reply message (with
// metadata of its own) or a gRPC status. Operations run as tasks of the runtime, never on gRPC's
// threads; `cancel` is cancelled when the caller goes away, and an operation that waits should
// wait on it.
//
// DashboardService answers every method with the shared placeholder (status 12 "<Method> not
// available yet"); DashboardServiceImpl overrides the operations that are built.
#pragma once

#include <string_view>

#include "common/result.h"
#include "platform/runtime/runtime.h"
#include "qel_dashboard/proto/qel_dashboard.pb.h"
#include "qel_dashboard_server/utils/rpc_status.h"

namespace qel::dashboard_server::routes {

template <class M>
struct Request {
  M message;
  Metadata metadata;  // every request header, "authorization" among them
  rt::CancellationToken cancel;
};

template <class M>
struct Reply {
  M message;
  Metadata metadata;  // sent as response headers
};

template <class M>
using Answer = Result<Reply<M>, RpcStatus>;

template <class M>
Answer<M> reply(M message) {
  return Reply<M>{std::move(message), {}};
}

// Status 12 "<method> not available yet": the answer of a method whose operation is not built.
RpcStatus not_available_yet(std::string_view method);

class DashboardService {
 public:
  virtual ~DashboardService() = default;
#define QEL_DASHBOARD_METHOD(Rpc, op, Req, Rep) \
  virtual Answer<::qel_dashboard::Rep> op(Request<::qel_dashboard::Req> request) const;
#include "qel_dashboard/methods.def"
#undef QEL_DASHBOARD_METHOD
};

// The server's service. It holds no data: the database and the configuration are the process-wide
// ones (database::get_database, objects::server_config::server_config).
class DashboardServiceImpl : public DashboardService {};

}  // namespace qel::dashboard_server::routes
