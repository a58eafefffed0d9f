// UpdateArtifactEndpoint: rewrites an endpoint's name and settings; credentials are kept, replaced
// or cleared one by one. While artifacts live on the endpoint its provider, bucket and key prefix
// stay: a change would leave their objects where no link or deletion finds them.
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/artifacts/keys.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/artifact_endpoint_access.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/resource_routes.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/routes/workspace_routes.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {
namespace pb = ::qel_dashboard;
using docdb::Value;

namespace {

// The bytes the endpoint's name takes in each artifact's entry that names it.
size_t listed_name_size(const std::string& name) {
  pb::ArtifactObject shown;
  shown.set_artifact_endpoint_name(name);
  return shown.ByteSizeLong();
}

// Whether any artifact names the endpoint (one id read through the artifact_endpoint index).
Result<bool, RpcStatus> artifacts_use(docdb::Database& tx, const docdb::RecordId& endpoint_id) {
  QEL_TRY(auto users, select_list<records::IdRow>(
                          tx, "SELECT id FROM artifact WHERE artifact_endpoint_id = $endpoint_id LIMIT 1",
                          {{"endpoint_id", Value(endpoint_id)}}, "Failed to query endpoint artifact references: ",
                          "Failed to take endpoint artifact references: "));
  return !users.empty();
}

}  // namespace

Answer<pb::StandardReply> DashboardServiceImpl::update_artifact_endpoint(Request<pb::UpdateArtifactEndpointObj> r) const {
  QEL_TRY(records::User user, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const pb::UpdateArtifactEndpointObj& m = r.message;
  // Checked and written in one transaction: an artifact that starts to use the endpoint meanwhile
  // keeps its provider, bucket and key prefix.
  ListingBudgetNote note;
  QEL_TRY_VOID(run_transaction(db, "update artifact endpoint", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    QEL_TRY_VOID(require_endpoint_admin(tx, m.workspace_id(), *user.id));
    QEL_TRY(auto endpoint, get_workspace_endpoint(tx, m.workspace_id(), m.endpoint_id()));
    auto sent = [](bool has, const std::string& v) { return has ? std::optional<std::string>(v) : std::nullopt; };
    EndpointSettings settings{
        .provider = m.provider(),
        .name = m.name(),
        .endpoint = sent(m.has_endpoint(), m.endpoint()),
        .region = m.region(),
        .bucket = m.bucket(),
        .public_base_url = m.public_base_url(),
        .path_style = m.path_style(),
        .key_prefix = m.key_prefix(),
        .access_key_id = merge_credential(endpoint.config.access_key_id, sent(m.has_access_key_id(), m.access_key_id()),
                                          m.clear_access_key_id()),
        .secret_access_key = merge_credential(endpoint.config.secret_access_key,
                                              sent(m.has_secret_access_key(), m.secret_access_key()),
                                              m.clear_secret_access_key())};
    QEL_TRY(auto built, build_artifact_storage_config(settings));
    const auto& before = endpoint.config;
    const auto& after = built.second;
    const bool moves_objects = artifacts::is_local(before) != artifacts::is_local(after) || before.bucket != after.bucket ||
                               before.key_prefix != after.key_prefix;
    std::optional<bool> used;  // whether any artifact names the endpoint, once asked
    if (moves_objects) {
      QEL_TRY(used, artifacts_use(tx, *endpoint.id));
      if (*used) {
        return Err(rpc_status(StatusCode::kFailedPrecondition,
                              "Cannot change the provider, bucket or key prefix of an artifact storage endpoint that "
                              "artifacts use"));
      }
    }
    // Measured as the active one: its longest form in the listing.
    const size_t listed_before = listed_entry_size(artifact_endpoint_to_object(endpoint, endpoint.id));
    const std::string name_before = endpoint.name;
    endpoint.name = std::move(built.first);
    endpoint.config = std::move(built.second);
    endpoint.timestamp_updated = get_unix_time(clock());
    QEL_TRY_VOID(write_back(tx, *endpoint.id, endpoint, "Failed to update artifact endpoint: "));
    const size_t listed_after = listed_entry_size(artifact_endpoint_to_object(endpoint, endpoint.id));
    QEL_TRY_VOID(check_endpoints_budget(tx, db, endpoint.workspace_id,
                                        listed_after > listed_before ? listed_after - listed_before : 0, &note));
    // The artifact listing shows the endpoint by its name alone: a longer name lengthens every
    // entry that names it, which nothing here counts, so the workspace's artifact figure goes.
    if (listed_name_size(endpoint.name) <= listed_name_size(name_before)) return {};
    if (!used) {
      QEL_TRY(used, artifacts_use(tx, *endpoint.id));
    }
    if (*used) QEL_TRY_VOID(artifacts_figure_dropped(tx, db, endpoint.workspace_id, &note));
    return {};
  }));
  listing_budget_committed(db, note);
  return routes::reply(ok_success());
}

}  // namespace qel::dashboard_server::routes
