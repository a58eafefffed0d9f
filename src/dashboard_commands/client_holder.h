// The shared state of the dashboard connection: the connected dashboard client, if any. Empty
// until the dashboard connection command connects one. Callers of the dashboard hold the lock for
// the length of a call.
//
// The one header of src/ that brings in the protocol's generated messages: include it only where
// the client is used. It needs only the client library (qel_dashboard_client), so the libraries
// below the dashboard commands that hold or use the client (the start-up, the model download
// command) include it with that library alone.
#pragma once

#include <optional>

#include "platform/runtime/lock.h"
#include "qel_dashboard/client.h"

namespace qel::app {

struct DashboardClientHolder {
  std::optional<qel_dashboard::DashboardClient> client;
};
struct DashboardClientHolderState : rt::RwLock<DashboardClientHolder> {};

}  // namespace qel::app
