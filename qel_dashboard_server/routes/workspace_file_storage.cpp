#include "qel_dashboard_server/routes/workspace_file_storage.h"

#include <memory>
#include <mutex>

namespace qel::dashboard_server::routes {

namespace {
std::mutex& remover_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<ArtifactObjectRemover>& remover_slot() {
  static std::shared_ptr<ArtifactObjectRemover> slot;
  return slot;
}
}  // namespace

void set_artifact_object_remover(ArtifactObjectRemover remover) {
  std::lock_guard lock(remover_mutex());
  remover_slot() = std::make_shared<ArtifactObjectRemover>(std::move(remover));
}

Result<void, RpcStatus> remove_artifact_object(docdb::Database& db, const docdb::Value& artifact) {
  std::shared_ptr<ArtifactObjectRemover> remover;
  {
    std::lock_guard lock(remover_mutex());
    remover = remover_slot();
  }
  if (!remover || !*remover) {
    return Err(rpc_status(StatusCode::kFailedPrecondition, "Artifact storage is not available on this server"));
  }
  return (*remover)(db, artifact);
}

}  // namespace qel::dashboard_server::routes
