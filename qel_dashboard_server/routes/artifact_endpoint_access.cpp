/*
 * Finds the storage endpoint that an artifact or workspace uses, guards changes to endpoints and
 * turns request settings into a stored configuration. Lookups by artifact, by active endpoint and
 * by key within a workspace all end in the same record query and so share its error for a missing
 * record. For a new upload, the endpoint is read when the upload is opened and compared again
 * inside the transaction that records it. Settings are trimmed and checked before a configuration
 * is returned, and the listing conversion reports credentials as presence flags.
 */
#include "qel_dashboard_server/routes/artifact_endpoint_access.h"

#include "common/unicode.h"
#include "common/url.h"
#include "qel_dashboard_server/artifacts/keys.h"
#include "qel_dashboard_server/artifacts/local_storage.h"
#include "qel_dashboard_server/objects/record_ids.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/workspace_routes.h"

namespace qel::dashboard_server::routes {
using docdb::RecordId;
using docdb::Value;

Result<records::ArtifactEndpoint, RpcStatus> get_artifact_endpoint(docdb::Database& db, const RecordId& id) {
  QEL_TRY(auto endpoint, select_one<records::ArtifactEndpoint>(
                             db, "SELECT * FROM artifact_endpoint WHERE id = $endpoint_id", {{"endpoint_id", Value(id)}},
                             "Failed to query artifact endpoint: ", "Failed to take artifact endpoint result: "));
  // A missing record is a failed precondition, not "not found", because ids often come from
  // another record that still points to the endpoint.
  if (!endpoint) return Err(rpc_status(StatusCode::kFailedPrecondition, kEndpointMissing));
  return std::move(*endpoint);
}

Result<records::ArtifactEndpoint, RpcStatus> endpoint_for_artifact(docdb::Database& db, const records::Artifact& a) {
  return get_artifact_endpoint(db, a.artifact_endpoint_id);
}

// Two different failures are possible: no endpoint was activated, or the workspace names one whose
// record is gone, which get_artifact_endpoint reports.
Result<records::ArtifactEndpoint, RpcStatus> active_endpoint_for_workspace(docdb::Database& db,
                                                                           std::string_view workspace_key) {
  QEL_TRY(auto workspace, permissions::get_workspace(db, id_in("workspace", workspace_key)));
  if (!workspace.active_artifact_endpoint_id) {
    return Err(rpc_status(StatusCode::kFailedPrecondition,
                          "An admin must create and activate artifact storage before uploads can start"));
  }
  return get_artifact_endpoint(db, *workspace.active_artifact_endpoint_id);
}

Result<records::ArtifactEndpoint, RpcStatus> get_workspace_endpoint(docdb::Database& db, std::string_view workspace_key,
                                                                    std::string_view endpoint_key) {
  QEL_TRY(auto endpoint, get_artifact_endpoint(db, id_in("artifact_endpoint", endpoint_key)));
  // The key alone would reach any workspace's endpoint, so ownership is compared after loading.
  // Another workspace's endpoint is answered as nonexistent in this one.
  if (!(endpoint.workspace_id == id_in("workspace", workspace_key))) {
    return Err(not_found("Artifact storage endpoint does not exist in workspace"));
  }
  return endpoint;
}

// Must run on the transaction that writes the artifact record; checked outside it, the endpoint
// could still change before the write.
Result<void, RpcStatus> require_endpoint_unchanged(docdb::Database& tx, const records::ArtifactEndpoint& opened_on) {
  const RpcStatus changed = rpc_status(StatusCode::kFailedPrecondition, kEndpointChangedDuringUpload);
  if (!opened_on.id) return Err(changed);
  // Queries directly instead of through get_artifact_endpoint, so that a deleted endpoint gives
  // the "changed during upload" message and not the one about data repair.
  QEL_TRY(auto now, select_one<records::ArtifactEndpoint>(
                        tx, "SELECT * FROM artifact_endpoint WHERE id = $endpoint_id",
                        {{"endpoint_id", Value(*opened_on.id)}}, "Failed to query artifact endpoint: ",
                        "Failed to take artifact endpoint result: "));
  if (!now) return Err(changed);
  const auto& a = opened_on.config;
  const auto& b = now->config;
  // These fields decide where an object lies. If the prefix went from "a" to "b" in the meantime,
  // the upload is refused. Changes to the name, region, credentials, path style or public base URL
  // aren't compared and let the upload go on.
  if (artifacts::is_local(a) != artifacts::is_local(b) || a.endpoint != b.endpoint || a.bucket != b.bucket ||
      a.key_prefix != b.key_prefix) {
    return Err(changed);
  }
  return {};
}

// The workspace is loaded before the admin check, so a failed lookup is reported first. Returning
// it spares the caller a second read.
Result<records::WorkspaceHead, RpcStatus> require_endpoint_admin(docdb::Database& db, std::string_view workspace_key,
                                                             const RecordId& user_id) {
  const RecordId workspace_id = id_in("workspace", workspace_key);
  QEL_TRY(auto workspace, permissions::get_workspace(db, workspace_id));
  QEL_TRY(bool admin, permissions::is_workspace_admin(db, user_id, workspace_id));
  if (!admin) return Err(permission_denied("Only workspace admins can manage artifact storage endpoints"));
  return workspace;
}

namespace {

// Blank text counts as absent: "  " gives none, while " k " gives "k".
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t(unicode::trim(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

// Strips outer whitespace, then slashes at both ends, and leaves inner slashes alone: " /a/b// "
// becomes "a/b", and "//" becomes an empty prefix.
std::string clean_key_prefix(std::string_view prefix) {
  std::string_view p = unicode::trim(prefix);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

}  // namespace

// The order of the checks decides which message a request with several mistakes gets. Credentials
// aren't required here: an S3 configuration without them is accepted.
Result<std::pair<std::string, records::ArtifactStorageConfig>, RpcStatus> build_artifact_storage_config(
    const EndpointSettings& s) {
  std::string name(unicode::trim(s.name));
  if (name.empty()) return Err(invalid_argument("Endpoint name cannot be empty"));
  auto provider = artifacts::parse_storage_provider(s.provider);
  if (!provider) return Err(invalid_argument("Artifact storage provider is not supported"));
  records::ArtifactStorageConfig config;
  config.key_prefix = clean_key_prefix(s.key_prefix);
  // The prefix begins every object key written through the endpoint.
  QEL_TRY_VOID(refuse_control_characters(config.key_prefix, "Endpoint key prefix"));
  // A local endpoint returns here, so region, bucket, URLs and credentials sent with it are
  // neither checked nor stored. Its prefix must also meet the local object key rules.
  if (*provider == artifacts::ArtifactStorageProvider::Local) {
    config.provider = "local";
    QEL_TRY_VOID(artifacts::check_local_key_prefix(config.key_prefix));
    return std::pair{std::move(name), std::move(config)};
  }
  config.region = std::string(unicode::trim(s.region));
  if (config.region.empty()) return Err(invalid_argument("Endpoint region cannot be empty"));
  config.bucket = std::string(unicode::trim(s.bucket));
  if (config.bucket.empty()) return Err(invalid_argument("Endpoint bucket cannot be empty"));
  // Optional: a blank address leaves the field unset. A given one is parsed only to validate it,
  // and the trimmed text is what gets stored.
  if (auto endpoint = trimmed_or_none(s.endpoint)) {
    if (auto parsed = url::Url::parse(*endpoint); !parsed.ok()) {
      return Err(invalid_argument("Endpoint URL is not valid: " + parsed.error().message));
    }
    config.endpoint = std::move(endpoint);
  }
  auto base = url::Url::parse(unicode::trim(s.public_base_url));
  if (!base.ok()) return Err(invalid_argument("Public base URL is not valid: " + base.error().message));
  // Stores the parser's rendering of the URL, which may differ from the text sent, unlike the
  // endpoint address above.
  config.public_base_url = base->as_str();
  config.provider = "s3";
  config.access_key_id = trimmed_or_none(s.access_key_id);
  config.secret_access_key = trimmed_or_none(s.secret_access_key);
  config.path_style = s.path_style;
  return std::pair{std::move(name), std::move(config)};
}

// The clear flag wins even over a new value. A blank value means "keep", so a form that sends an
// empty field doesn't erase the stored credential. The sent value is returned untrimmed.
std::optional<std::string> merge_credential(const std::optional<std::string>& stored,
                                            const std::optional<std::string>& sent, bool clear) {
  if (clear) return std::nullopt;
  if (sent && !unicode::is_blank(*sent)) return sent;
  return stored;
}

qel_dashboard::ArtifactEndpointObject artifact_endpoint_to_object(const records::ArtifactEndpoint& e,
                                                                  const std::optional<RecordId>& active) {
  qel_dashboard::ArtifactEndpointObject o;
  o.set_id(e.id ? records::record_key_text(*e.id) : "");
  o.set_workspace_id(records::record_key_text(e.workspace_id));
  o.set_name(e.name);
  if (e.config.endpoint) o.set_endpoint(*e.config.endpoint);
  o.set_region(e.config.region);
  o.set_bucket(e.config.bucket);
  o.set_public_base_url(e.config.public_base_url);
  o.set_path_style(e.config.path_style);
  o.set_key_prefix(e.config.key_prefix);
  // Both ids must be present, so a record without an id is never shown as active, even when the
  // workspace has no active endpoint.
  o.set_is_active(active && e.id && *active == *e.id);
  o.set_has_access_key_id(e.config.access_key_id.has_value());
  o.set_has_secret_access_key(e.config.secret_access_key.has_value());
  o.set_timestamp_created(e.timestamp_created);
  o.set_timestamp_updated(e.timestamp_updated);
  // Derived through is_local, not copied from the stored text, so whatever isn't local is shown as
  // "s3".
  o.set_provider(artifacts::is_local(e.config) ? "local" : "s3");
  return o;
}

}  // namespace qel::dashboard_server::routes
