// The one way service methods group writes: begin, run the writes in order, stop at the first
// failure and cancel, or commit. The messages name the transaction ("add agent"):
//   "Failed to start add agent transaction: <error>"
//   "Failed to commit add agent transaction: <error>"
//   "Failed to cancel add agent transaction after error (<status as text>): <error>"
// all Internal; when the cancel succeeds the failed write's own status is the answer.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "common/result.h"
#include "platform/docdb/database.h"
#include "qel_dashboard_server/utils/rpc_status.h"

namespace qel::dashboard_server {

// `body(tx)` runs the writes on the transaction handle and answers Result<T, RpcStatus>.
template <class F>
auto run_transaction(const docdb::Database& db, std::string_view name, F&& body)
    -> std::invoke_result_t<F&, docdb::Database&> {
  auto tx = db.begin();
  if (!tx.ok()) {
    return Err(internal_error("Failed to start " + std::string(name) + " transaction: " + tx.error().message));
  }
  auto result = body(*tx);
  if (!result.ok()) {
    if (auto cancelled = tx->cancel(); !cancelled.ok()) {
      return Err(internal_error("Failed to cancel " + std::string(name) + " transaction after error (" +
                                status_text(result.error()) + "): " + cancelled.error().message));
    }
    return result;
  }
  if (auto committed = tx->commit(); !committed.ok()) {
    return Err(internal_error("Failed to commit " + std::string(name) + " transaction: " + committed.error().message));
  }
  return result;
}

}  // namespace qel::dashboard_server
