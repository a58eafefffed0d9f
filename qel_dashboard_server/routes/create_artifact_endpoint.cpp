// CreateArtifactEndpoint: stores an endpoint and, in the same transaction, makes it the active one
// when asked or when the workspace has none.
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/objects/record_ids.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/artifact_endpoint_access.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/resource_routes.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/routes/workspace_routes.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {
namespace pb = ::qel_dashboard;

// Rights and settings are checked before the transaction opens, so a refused caller or a bad
// configuration writes nothing. The record, its activation and the size checks then succeed or
// fail together.
Answer<pb::ObjectAddedReply> DashboardServiceImpl::create_artifact_endpoint(Request<pb::CreateArtifactEndpointObj> r) const {
  QEL_TRY(records::User user, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const pb::CreateArtifactEndpointObj& m = r.message;
  QEL_TRY_VOID(require_endpoint_admin(db, m.workspace_id(), *user.id));
  EndpointSettings settings{.provider = m.provider(),
                            .name = m.name(),
                            .region = m.region(),
                            .bucket = m.bucket(),
                            .public_base_url = m.public_base_url(),
                            .path_style = m.path_style(),
                            .key_prefix = m.key_prefix()};
  // The three optional fields are copied only when the request carries them, so a field left out
  // stays unset instead of becoming empty text.
  if (m.has_endpoint()) settings.endpoint = m.endpoint();
  if (m.has_access_key_id()) settings.access_key_id = m.access_key_id();
  if (m.has_secret_access_key()) settings.secret_access_key = m.secret_access_key();
  QEL_TRY(auto built, build_artifact_storage_config(settings));
  // One reading serves both timestamps and the activation below, so a new endpoint starts with
  // equal created and updated times.
  const uint64_t now = get_unix_time(clock());
  records::ArtifactEndpoint endpoint{.workspace_id = id_in("workspace", m.workspace_id()),
                                     .timestamp_created = now,
                                     .timestamp_updated = now,
                                     .name = std::move(built.first),
                                     .config = std::move(built.second)};
  // Both notes are filled inside the transaction and handed on only after it has succeeded; an
  // error returns before that point.
  ListingBudgetNote note;
  ListingBudgetNote unchecked;
  QEL_TRY(docdb::RecordId id, run_transaction(db, "create artifact endpoint",
                                              [&](docdb::Database& tx) -> Result<docdb::RecordId, RpcStatus> {
    // The workspace read again inside the transaction: its activation write loses no concurrent change.
    QEL_TRY(auto workspace, require_endpoint_admin(tx, m.workspace_id(), *user.id));
    QEL_TRY(docdb::RecordId created,
            create_record(tx, "artifact_endpoint", records::encode(endpoint), "Failed to create artifact endpoint: ",
                          "Artifact endpoint was not created"));
    // With set_active false, the first endpoint of a workspace still becomes active, while a
    // second one is stored and leaves the active one as it was.
    if (m.set_active() || !workspace.active_artifact_endpoint_id) {
      QEL_TRY_VOID(set_active_endpoint(tx, *workspace.id, created, now, "Failed to set active artifact endpoint: "));
    }
    QEL_TRY_VOID(resources_written(
        tx, db, {.workspace = *workspace.id, .growth = active_endpoint_growth(created), .head = true}, &unchecked));
    // Listed as the active one, its longest form (another endpoint only loses its mark).
    records::ArtifactEndpoint listed = endpoint;
    // The record built above has no id, since the store gives one only on creation; the listing
    // entry is measured with the real id.
    listed.id = created;
    // Runs after the write, on the transaction's own view. A refusal here is the transaction's
    // error, so neither the endpoint nor its activation is kept.
    QEL_TRY_VOID(check_endpoints_budget(tx, db, *workspace.id,
                                        listed_entry_size(artifact_endpoint_to_object(listed, created)), &note));
    return created;
  }));
  listing_budget_committed(db, note);
  listing_budget_committed(db, unchecked);
  return routes::reply(object_added(records::record_key_text(id)));
}

}  // namespace qel::dashboard_server::routes
