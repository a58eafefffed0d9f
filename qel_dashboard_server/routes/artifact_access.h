// What the artifact methods share: the artifact lookup, the access check of download links, the
// references that keep an artifact from being deleted, the listing's conversion and the one-call-
// at-a-time rule of an upload.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/docdb/database.h"
#include "qel_dashboard/proto/qel_dashboard.pb.h"
#include "qel_dashboard_server/artifacts/keys.h"
#include "qel_dashboard_server/objects/artifact.h"
#include "qel_dashboard_server/objects/server_config.h"
#include "qel_dashboard_server/utils/rpc_status.h"

namespace qel::dashboard_server::routes {

inline constexpr std::string_view kWorkspaceFileReplacement = "workspace_file_replacement";
inline constexpr std::string_view kExtensionResource = "extension";

// "SELECT * FROM artifact WHERE id = $artifact_id": Internal "Failed to query artifact: ..." /
// "Failed to take artifact result: ...", NotFound "Artifact does not exist".
Result<records::Artifact, RpcStatus> get_artifact(docdb::Database& db, std::string_view artifact_key);

// Download access: FailedPrecondition "Artifact upload is not complete"; "manage_models" (and for
// an extension package "manage_extensions") grants; else a model or extension visible to the user
// in the artifact's workspace must refer to it (PermissionDenied "Artifact is not visible to this
// user" / "Extension artifact is not visible to this user").
Result<void, RpcStatus> require_artifact_access(docdb::Database& db, const docdb::RecordId& user_id,
                                                const records::Artifact& artifact, std::string_view artifact_key,
                                                const objects::server_config::ServerConfig& config);

// The key of a model listed by the workspace `workspace_key` (none given: by any workspace) whose
// dashboard-artifact entry names the artifact (as the file or as the projector), or none; found
// through the model entry indexes, so the cost follows the models that name the artifact, not the
// workspaces' models.
Result<std::optional<std::string>, RpcStatus> find_model_referencing_artifact(
    docdb::Database& db, std::optional<std::string_view> workspace_key, std::string_view artifact_key);

// What keeps an artifact from going, the first found of: a model of workspace `workspace_key`
// (named by its key; none given: of any workspace), a workspace file of any workspace but
// `rules.files_outside` (only when `with_files`), an extension (with `rules.listed_extensions_only`,
// only one a workspace lists).
struct ArtifactReference {
  std::string_view kind;  // "model", "workspace file", "extension"
  std::string name;       // the referring record's key, "unknown" without one
};
struct ReferenceRules {
  std::optional<docdb::RecordId> files_outside;
  bool listed_extensions_only = false;
};
Result<std::optional<ArtifactReference>, RpcStatus> find_artifact_reference(docdb::Database& db,
                                                                            std::optional<std::string_view> workspace_key,
                                                                            const docdb::RecordId& artifact_id,
                                                                            bool with_files,
                                                                            const ReferenceRules& rules = {});

qel_dashboard::ArtifactObject artifact_to_object(const records::Artifact& artifact, std::string endpoint_name);

// The configuration's upload limit: InvalidArgument "File of <N> bytes is larger than the upload
// limit of <L> bytes" for a larger declared size.
Result<void, RpcStatus> check_upload_size(uint64_t file_size);

// What the storage holds for an artifact whose record goes or was never written: its object once
// complete (an empty file is complete at once), the upload's file while not (local storage).
// Answers the first failure; the caller decides whether it matters.
Result<void, RpcStatus> remove_stored_upload(const artifacts::ArtifactStorageConfig& config,
                                             const records::Artifact& artifact);

// Removes what the storage holds for an artifact whose record goes: its object (none is fine), then
// the file of an upload that never completed. With `refused_key_is_gone`, a key that local storage
// refuses by its rules (InvalidArgument) counts as no object: it can address no file. Answers the
// first failure.
Result<void, RpcStatus> remove_stored_artifact(const artifacts::ArtifactStorageConfig& config,
                                               const records::Artifact& artifact, bool refused_key_is_gone = false);

// Holds the lock of one upload (by its upload id) while it lives: chunks of one upload are taken
// one at a time, so that no two read the same record state and both write it back.
class UploadLock {
 public:
  explicit UploadLock(const std::string& upload_id);
  ~UploadLock();
  UploadLock(const UploadLock&) = delete;
  UploadLock& operator=(const UploadLock&) = delete;

 private:
  std::string upload_id_;
  std::shared_ptr<std::mutex> mutex_;
};

}  // namespace qel::dashboard_server::routes
