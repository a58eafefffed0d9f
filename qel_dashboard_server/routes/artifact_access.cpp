/*
 * Decides who may download an artifact, what still refers to it and what its removal deletes from
 * storage. The access check starts from an artifact record already loaded: it tries workspace
 * permissions first and searches the resources visible to the user only when those don't grant.
 * The reference search asks the database in a fixed order, models, then workspace files, then
 * extensions, and stops at the first hit. Upload locks share one process-wide map, guarded by its
 * own mutex, in which an entry lives as long as some call holds or awaits it.
 */
#include "qel_dashboard_server/routes/artifact_access.h"

#include <map>
#include <set>
#include <vector>

#include "qel-objects/src/compact.h"
#include "qel_dashboard_server/artifacts/storage.h"
#include "qel_dashboard_server/objects/model.h"
#include "qel_dashboard_server/objects/record_ids.h"
#include "qel_dashboard_server/objects/shared_resources.h"
#include "qel_dashboard_server/objects/workspace.h"
#include "qel_dashboard_server/objects/workspace_file.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/available_resources.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/resource_routes.h"
#include "qel_dashboard_server/routes/workspace_routes.h"

namespace qel::dashboard_server::routes {
using docdb::RecordId;
using docdb::Value;
using qel_objects::model::DashboardArtifact;

namespace {

// An entry of another kind than a dashboard artifact gives a null pointer and so never matches.
// For a model stored as file F with projector P, both F and P match, so either download is granted
// through the same model.
bool refers_to(const qel_objects::model::ModelDownloadEntry& entry, std::string_view artifact_key) {
  const auto* a = std::get_if<DashboardArtifact>(&entry);
  return a && (a->artifact_id == artifact_key || (a->mmproj_artifact_id && *a->mmproj_artifact_id == artifact_key));
}

}  // namespace

Result<records::Artifact, RpcStatus> get_artifact(docdb::Database& db, std::string_view artifact_key) {
  QEL_TRY(auto artifact, select_one<records::Artifact>(db, "SELECT * FROM artifact WHERE id = $artifact_id",
                                                       {{"artifact_id", Value(id_in("artifact", artifact_key))}},
                                                       "Failed to query artifact: ", "Failed to take artifact result: "));
  if (!artifact) return Err(not_found("Artifact does not exist"));
  return std::move(*artifact);
}

// Checks run from cheap to costly, and the first grant ends the call. The caller passes the key
// beside the record because model and extension entries are compared by key text.
Result<void, RpcStatus> require_artifact_access(docdb::Database& db, const RecordId& user_id,
                                                const records::Artifact& artifact, std::string_view artifact_key,
                                                const objects::server_config::ServerConfig& config) {
  // Comes before the permission checks, so a manager is refused an unfinished upload too.
  if (!artifact.is_complete) {
    return Err(rpc_status(StatusCode::kFailedPrecondition, "Artifact upload is not complete"));
  }
  const RecordId workspace_id = id_in("workspace", artifact.workspace_id);
  QEL_TRY(bool manager, permissions::has_workspace_permission(db, user_id, workspace_id, kManageModels));
  if (manager) return {};
  // An artifact without a resource type is treated as a model file from here on.
  const bool extension = artifact.resource_type && *artifact.resource_type == kExtensionResource;
  // The extension permission is consulted for extension packages alone; holding it doesn't open
  // model files.
  if (extension) {
    QEL_TRY(bool extensions, permissions::has_workspace_permission(db, user_id, workspace_id, kManageExtensions));
    if (extensions) return {};
  }
  auto resources = get_available_resources(db, user_id, config);
  if (!resources.ok()) {
    return Err(internal_error("Failed to evaluate artifact access: " + status_text(resources.error())));
  }
  // Resources of other workspaces are skipped: a model seen elsewhere that names this artifact
  // grants nothing here.
  for (const auto& workspace : resources->workspaces()) {
    if (workspace.id() != artifact.workspace_id) continue;
    // Ids to try, the workspace's direct ones first and then those its groups add. `seen` keeps an
    // id that several groups share, or that is also listed directly, from being looked up and
    // parsed again. With direct ids m1, m2 and a group holding m2, m3, the list becomes m1, m2,
    // m3.
    std::vector<std::string> candidates;
    std::set<std::string> seen;
    auto add = [&](const auto& ids) {
      for (const auto& id : ids) {
        if (seen.insert(id).second) candidates.push_back(id);
      }
    };
    if (extension) {
      for (const auto& id : workspace.extensions()) {
        candidates.push_back(id);
        seen.insert(id);
      }
      for (const auto& group : workspace.groups()) add(group.extensions());
    } else {
      for (const auto& id : workspace.models()) {
        candidates.push_back(id);
        seen.insert(id);
      }
      for (const auto& group : workspace.groups()) add(group.models());
    }
    for (const auto& id : candidates) {
      if (extension) {
        auto it = resources->extensionidmapping().find(id);
        if (it != resources->extensionidmapping().end() && it->second.has_artifact_id() &&
            it->second.artifact_id() == artifact_key) {
          return {};
        }
        // Extension ids must not fall through to the model mapping below.
        continue;
      }
      auto it = resources->modelidmapping().find(id);
      // A listed id without a mapping entry is passed over, not treated as an error.
      if (it == resources->modelidmapping().end()) continue;
      auto entry = qel_objects::model::deserialize_compact(it->second.entry());
      // An entry that can't be parsed ends the check with an internal error, even if a later
      // candidate would have granted access. A grant found earlier has already returned.
      if (!entry.ok()) {
        return Err(internal_error("Failed to parse visible model artifact entry: " +
                                  std::string(entry.error().message())));
      }
      if (refers_to(*entry, artifact_key)) return {};
    }
  }
  return Err(permission_denied(extension ? "Extension artifact is not visible to this user"
                                         : "Artifact is not visible to this user"));
}

// Naming the artifact isn't enough: a model counts once a workspace list holds it. The result is
// the first such model in query order, and an empty optional, not an error, when there is none.
Result<std::optional<std::string>, RpcStatus> find_model_referencing_artifact(
    docdb::Database& db, std::optional<std::string_view> workspace_key, std::string_view artifact_key) {
  // The models that name the artifact, found by the indexes on a model entry's artifact ids; then
  // whether a workspace lists one of them. Neither reads the workspaces' other models.
  QEL_TRY(auto naming, select_list<records::IdRow>(db,
                                                   "SELECT id FROM model WHERE entry.dashboardArtifact.artifactId = $key "
                                                   "OR entry.dashboardArtifact.mmprojArtifactId = $key",
                                                   {{"key", Value(std::string(artifact_key))}},
                                                   "Failed to query workspace models: ",
                                                   "Failed to take workspace model result: "));
  constexpr std::string_view kFailed = "Failed to query workspace models: ";
  for (const auto& model : naming) {
    if (!model.id) continue;
    // With a workspace key only that workspace's list is asked; without one, a listing in any
    // workspace will do.
    QEL_TRY(bool listed, workspace_key
                             ? list_holds(db, id_in("workspace", *workspace_key), "models", Value(*model.id), kFailed)
                             : listed_by_a_workspace(db, "models", Value(*model.id), kFailed));
    if (listed) return std::optional<std::string>(records::record_key_text(*model.id));
  }
  return std::optional<std::string>();
}

// An empty result means nothing covered by the arguments refers to the artifact. A failed query is
// returned as an error, so callers must not read it as "no reference".
Result<std::optional<ArtifactReference>, RpcStatus> find_artifact_reference(docdb::Database& db,
                                                                            std::optional<std::string_view> workspace_key,
                                                                            const RecordId& artifact_id,
                                                                            bool with_files,
                                                                            const ReferenceRules& rules) {
  using Found = std::optional<ArtifactReference>;
  QEL_TRY(auto model, find_model_referencing_artifact(db, workspace_key, artifact_id.key));
  if (model) return Found(ArtifactReference{"model", std::move(*model)});
  if (with_files) {
    docdb::Params params{{"artifact_id", Value(artifact_id)}};
    std::string text = "SELECT id FROM workspace_file WHERE artifact_id = $artifact_id";
    // The exclusion is added to the query only when a workspace is given; otherwise a file in any
    // workspace counts.
    if (rules.files_outside) {
      text += " AND workspace_id != $workspace_id";
      params.emplace("workspace_id", Value(*rules.files_outside));
    }
    QEL_TRY(auto file, select_one<records::IdRow>(db, text + " LIMIT 1", params,
                                                  "Failed to query artifact file references: ",
                                                  "Failed to take artifact file references: "));
    if (file) {
      // A row without an id still proves a reference, so it is reported under a placeholder name.
      return Found(ArtifactReference{"workspace file",
                                     file->id ? records::record_key_notation(file->id->key) : std::string("unknown")});
    }
  }
  const docdb::Params by_artifact{{"artifact_id", Value(artifact_id)}};
  constexpr std::string_view kQueryFailed = "Failed to query artifact extension references: ";
  constexpr std::string_view kTakeFailed = "Failed to take artifact extension references: ";
  auto extension_found = [](const std::optional<RecordId>& id) {
    return Found(ArtifactReference{"extension", id ? records::record_key_text(*id) : std::string("unknown")});
  };
  // When unlisted extensions count as well, one row settles the question, hence the LIMIT 1.
  if (!rules.listed_extensions_only) {
    QEL_TRY(auto extension,
            select_one<records::IdRow>(db, "SELECT id FROM extension WHERE artifact_id = $artifact_id LIMIT 1",
                                       by_artifact, kQueryFailed, kTakeFailed));
    if (extension) return extension_found(extension->id);
    return Found();
  }
  // All rows are needed here: if the first extension is unlisted and the second is listed, a LIMIT
  // 1 query could miss the one that counts.
  QEL_TRY(auto extensions, select_list<records::IdRow>(db, "SELECT id FROM extension WHERE artifact_id = $artifact_id",
                                                       by_artifact, kQueryFailed, kTakeFailed));
  for (const auto& extension : extensions) {
    if (!extension.id) continue;
    QEL_TRY(bool listed, listed_by_a_workspace(db, "extensions", Value(*extension.id), "Failed to query workspace lists: "));
    if (listed) return extension_found(extension.id);
  }
  return Found();
}

// The record holds just the endpoint's id, so the caller supplies the display name. Optional
// fields missing in the record are left unset in the message.
qel_dashboard::ArtifactObject artifact_to_object(const records::Artifact& a, std::string endpoint_name) {
  qel_dashboard::ArtifactObject o;
  o.set_id(a.id ? records::record_key_text(*a.id) : "");
  o.set_filename(a.filename);
  o.set_workspace_id(a.workspace_id);
  if (a.group_id) o.set_group_id(*a.group_id);
  o.set_user_id(a.user_id);
  o.set_file_size(a.file_size);
  o.set_uploaded_size(a.uploaded_size);
  o.set_status(a.status);
  o.set_is_complete(a.is_complete);
  o.set_created_at(a.created_at);
  o.set_object_key(a.object_key);
  if (a.content_type) o.set_content_type(*a.content_type);
  o.set_artifact_endpoint_id(records::record_key_text(a.artifact_endpoint_id));
  o.set_artifact_endpoint_name(std::move(endpoint_name));
  if (a.resource_type) o.set_resource_type(*a.resource_type);
  for (const auto& [k, v] : a.metadata) (*o.mutable_metadata())[k] = v;
  return o;
}

namespace {

// Guards the map and its counters, not the uploads; it is held briefly and never while waiting for
// an upload's own mutex.
std::mutex g_upload_locks_mu;
// Upload id -> its lock and how many calls hold or wait for it.
std::map<std::string, std::pair<std::shared_ptr<std::mutex>, int>> g_upload_locks;

}  // namespace

// The limit itself is allowed: with a limit of 100 bytes, 100 passes and 101 is refused. A
// configuration that can't be read fails the check.
Result<void, RpcStatus> check_upload_size(uint64_t file_size) {
  QEL_TRY(auto config, objects::server_config::server_config());
  if (file_size > config->max_upload_bytes) {
    return Err(invalid_argument("File of " + std::to_string(file_size) + " bytes is larger than the upload limit of " +
                                std::to_string(config->max_upload_bytes) + " bytes"));
  }
  return {};
}

// Blocks until no other holder of this upload id is left. A thread must not take a second lock on
// an id it already holds, since std::mutex isn't recursive.
UploadLock::UploadLock(const std::string& upload_id) : upload_id_(upload_id) {
  {
    std::lock_guard guard(g_upload_locks_mu);
    auto& entry = g_upload_locks[upload_id];
    if (!entry.first) entry.first = std::make_shared<std::mutex>();
    // Counted before waiting, so that the current holder's destructor sees the waiter and leaves
    // the entry in place. Were it erased, a newcomer would create a second mutex for the same
    // upload and run beside the waiter.
    ++entry.second;
    mutex_ = entry.first;
  }
  // Taken after the map's mutex is released; waiting with that held would stall calls for all
  // other uploads.
  mutex_->lock();
}

UploadLock::~UploadLock() {
  mutex_->unlock();
  std::lock_guard guard(g_upload_locks_mu);
  auto it = g_upload_locks.find(upload_id_);
  // The last user removes the entry, which keeps the map from growing with each upload. With one
  // holder and one waiter the count is 2: the first exit makes it 1 and keeps the entry, the
  // second makes it 0 and erases it.
  if (it != g_upload_locks.end() && --it->second.second == 0) g_upload_locks.erase(it);
}

// Makes at most one storage call. An incomplete artifact without an upload id has nothing to
// remove and succeeds.
Result<void, RpcStatus> remove_stored_upload(const artifacts::ArtifactStorageConfig& config,
                                             const records::Artifact& artifact) {
  if (artifact.is_complete) return artifacts::delete_object(config, artifact.object_key);
  if (artifact.s3_multipart_upload_id) return artifacts::discard_upload(config, *artifact.s3_multipart_upload_id);
  return {};
}

// Unlike remove_stored_upload, this deletes the object whatever the completion flag says, and then
// also discards an unfinished upload.
Result<void, RpcStatus> remove_stored_artifact(const artifacts::ArtifactStorageConfig& config,
                                               const records::Artifact& artifact, bool refused_key_is_gone) {
  // A failed delete returns before the upload is discarded, so the upload's file stays. A refused
  // key that is tolerated falls through to the discard step instead.
  if (auto deleted = artifacts::delete_object(config, artifact.object_key);
      !deleted.ok() &&
      !(refused_key_is_gone && artifacts::is_local(config) && deleted.error().code == StatusCode::kInvalidArgument)) {
    return Err(std::move(deleted).error());
  }
  if (!artifact.is_complete && artifact.s3_multipart_upload_id) {
    return artifacts::discard_upload(config, *artifact.s3_multipart_upload_id);
  }
  return {};
}

}  // namespace qel::dashboard_server::routes
