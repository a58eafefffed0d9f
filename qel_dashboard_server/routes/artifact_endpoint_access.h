// Artifact storage endpoints as the server methods reach them: the endpoint of an artifact, the
// active endpoint of a workspace, an endpoint named within its workspace and the administrator
// check of the endpoint methods; and the endpoint settings of a create or update request, checked
// and cleaned, with the stored credentials kept, replaced or cleared.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "platform/docdb/database.h"
#include "qel_dashboard/proto/qel_dashboard.pb.h"
#include "qel_dashboard_server/objects/artifact.h"
#include "qel_dashboard_server/objects/workspace.h"
#include "qel_dashboard_server/utils/rpc_status.h"

namespace qel::dashboard_server::routes {

inline constexpr const char* kEndpointMissing = "Artifact storage endpoint is missing and requires data repair";

// "SELECT * FROM artifact_endpoint WHERE id = $endpoint_id": Internal "Failed to query artifact
// endpoint: ..." / "Failed to take artifact endpoint result: ...", FailedPrecondition kEndpointMissing.
Result<records::ArtifactEndpoint, RpcStatus> get_artifact_endpoint(docdb::Database& db, const docdb::RecordId& id);
Result<records::ArtifactEndpoint, RpcStatus> endpoint_for_artifact(docdb::Database& db, const records::Artifact& a);
// FailedPrecondition "An admin must create and activate artifact storage before uploads can start".
Result<records::ArtifactEndpoint, RpcStatus> active_endpoint_for_workspace(docdb::Database& db,
                                                                           std::string_view workspace_key);
// NotFound "Artifact storage endpoint does not exist in workspace" for another workspace's endpoint.
Result<records::ArtifactEndpoint, RpcStatus> get_workspace_endpoint(docdb::Database& db, std::string_view workspace_key,
                                                                    std::string_view endpoint_key);
// Inside the transaction that records a new upload: the endpoint the upload was opened on (as read
// then) must still exist and keep its provider, address, bucket and key prefix, so that no artifact
// names a deleted endpoint or lies where its endpoint no longer looks. Otherwise FailedPrecondition
// kEndpointChangedDuringUpload.
inline constexpr const char* kEndpointChangedDuringUpload =
    "Artifact storage endpoint was changed or deleted while the upload was being opened; start the upload again";
Result<void, RpcStatus> require_endpoint_unchanged(docdb::Database& tx, const records::ArtifactEndpoint& opened_on);

// The workspace, when the user holds every administrative key in it; else PermissionDenied "Only
// workspace admins can manage artifact storage endpoints".
Result<records::WorkspaceHead, RpcStatus> require_endpoint_admin(docdb::Database& db, std::string_view workspace_key,
                                                             const docdb::RecordId& user_id);

// The storage fields of a create or update request.
struct EndpointSettings {
  std::string provider;
  std::string name;
  std::optional<std::string> endpoint{};
  std::string region;
  std::string bucket;
  std::string public_base_url;
  bool path_style = false;
  std::string key_prefix;
  std::optional<std::string> access_key_id{};
  std::optional<std::string> secret_access_key{};
};
// The trimmed name and the settings to store, or InvalidArgument (first failing check):
// "Endpoint name cannot be empty", "Artifact storage provider is not supported", "Endpoint key
// prefix cannot contain control characters", for a local endpoint the object key rules on the key
// prefix ("Local artifact object key contains an unsafe path component", "... uses a reserved
// path"), "Endpoint region
// cannot be empty", "Endpoint bucket cannot be empty", "Endpoint URL is not valid: <reason>",
// "Public base URL is not valid: <reason>".
Result<std::pair<std::string, records::ArtifactStorageConfig>, RpcStatus> build_artifact_storage_config(
    const EndpointSettings& settings);
// Clear flag: none. A sent value that is not blank: as sent. Otherwise the stored value.
std::optional<std::string> merge_credential(const std::optional<std::string>& stored,
                                            const std::optional<std::string>& sent, bool clear);
// The endpoint as the listing shows it: presence flags instead of credentials.
qel_dashboard::ArtifactEndpointObject artifact_endpoint_to_object(const records::ArtifactEndpoint& endpoint,
                                                                  const std::optional<docdb::RecordId>& active);

}  // namespace qel::dashboard_server::routes
