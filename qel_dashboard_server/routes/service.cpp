/*
 * Gives each pure virtual operation listed in methods.def a body that answers UNIMPLEMENTED with
 * the protocol method's name; a concrete service must still override it and reaches this body only
 * by a qualified call.
 */
#include "qel_dashboard_server/routes/service.h"

namespace qel::dashboard_server::routes {

RpcStatus not_available_yet(std::string_view method) {
  return rpc_status(StatusCode::kUnimplemented, std::string(method) + " not available yet");
}

#define QEL_DASHBOARD_METHOD(Rpc, op, Req, Rep)                                                      \
  Answer<::qel_dashboard::Rep> DashboardService::op(Request<::qel_dashboard::Req>) const { \
    return Err(not_available_yet(#Rpc));                                                             \
  }
#include "qel_dashboard/methods.def"
#undef QEL_DASHBOARD_METHOD

}  // namespace qel::dashboard_server::routes
