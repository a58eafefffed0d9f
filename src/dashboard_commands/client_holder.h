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
#include <string>

#include "platform/runtime/lock.h"
#include "qel_dashboard/client.h"

namespace qel::app {

struct DashboardClientHolder {
  std::optional<qel_dashboard::DashboardClient> client;
  // The address the client was connected for, as the interface gave it (before the local
  // dashboard's placeholder address is resolved); empty while there is no client.
  std::string address;
};
struct DashboardClientHolderState : rt::RwLock<DashboardClientHolder> {};

}  // namespace qel::app
