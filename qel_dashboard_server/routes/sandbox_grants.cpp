// Filesystem sandbox grants: adding, listing, changing and removing the grants that give a user, a
// group or an extension read or read-write access at and below a path prefix of a workspace's
// files. Only callers holding "manage_workspace" reach any of them; field values are checked after
// that, so others learn nothing about a workspace's grants.
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/objects/record_ids.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/resource_routes.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/routes/workspace_files_common.h"
#include "qel_dashboard_server/routes/workspace_files_rules.h"
#include "qel_dashboard_server/routes/workspace_routes.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {
namespace pb = ::qel_dashboard;
using docdb::RecordId;
using docdb::Value;

namespace {

constexpr std::string_view kManageWorkspace = "manage_workspace";

// The workspace named by the request, when the caller may manage it.
Result<RecordId, RpcStatus> managed_workspace(docdb::Database& db, const RecordId& caller, std::string_view key) {
  // The existence check runs first, so an unknown workspace gets that lookup's error and a known
  // one the permission error. The writing operations pass their transaction here, which puts the
  // permission check and the change it allows in the same transaction; the listing passes the
  // plain database.
  const RecordId workspace_id = id_in("workspace", key);
  QEL_TRY_VOID(permissions::get_workspace(db, workspace_id));
  QEL_TRY_VOID(permissions::require_workspace_permission(db, caller, workspace_id, kManageWorkspace));
  return workspace_id;
}

// Loads a grant by the key a request gives and refuses it unless it belongs to `workspace_id`. The
// caller's permission was checked for that workspace alone, so without the comparison a manager of
// workspace A could change a grant of workspace B by naming its key.
Result<records::FilesystemSandboxGrant, RpcStatus> get_grant_in_workspace(docdb::Database& db,
                                                                          std::string_view grant_key,
                                                                          const RecordId& workspace_id) {
  QEL_TRY(auto grant, select_one<records::FilesystemSandboxGrant>(
                          db, "SELECT * FROM workspace_filesystem_sandbox_grant WHERE id = $grant_id",
                          {{"grant_id", Value(id_in("workspace_filesystem_sandbox_grant", grant_key))}},
                          "Failed to query filesystem sandbox grant: ", "Failed to take filesystem sandbox grant: "));
  if (!grant) return Err(not_found("Filesystem sandbox grant does not exist"));
  if (grant->workspace_id != workspace_id) return Err(not_found("Filesystem sandbox grant does not exist in workspace"));
  return std::move(*grant);
}

// A user is named by its key or by GetUserInfo's "user:KEY"; a grant keeps the key.
std::string subject_key(records::FilesystemSandboxSubjectType type, const std::string& id) {
  // Only user ids are rewritten: for a user, "user:ann" is stored as "ann", while for a group or
  // an extension the id is kept exactly as sent.
  return type == records::FilesystemSandboxSubjectType::User ? records::user_key_of(id) : id;
}

}  // namespace

// The permission check, the insert and the budget check share one transaction, and an error from
// any of them leaves the lambda before it can commit. Field parsing sits inside too, because it
// has to follow managed_workspace.
Answer<pb::ObjectAddedReply> DashboardServiceImpl::add_filesystem_sandbox_grant(
    Request<pb::AddFilesystemSandboxGrantObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  ListingBudgetNote note;
  QEL_TRY(RecordId id, run_transaction(db, "grant", [&](docdb::Database& tx) -> Result<RecordId, RpcStatus> {
    QEL_TRY(RecordId workspace_id, managed_workspace(tx, *caller.id, m.workspace_id()));
    // One clock reading serves both stamps, so a new grant has equal created and updated times.
    const uint64_t now = clock().unix_seconds();
    QEL_TRY(auto subject_type, parse_subject_type(m.subject_type()));
    QEL_TRY(std::string prefix, validate_path_prefix(m.path_prefix()));
    QEL_TRY(auto access, parse_access(m.access()));
    records::FilesystemSandboxGrant grant{.workspace_id = workspace_id,
                                                .subject_type = subject_type,
                                                .subject_id = subject_key(subject_type, m.subject_id()),
                                                .path_prefix = std::move(prefix),
                                                .access = access,
                                                .created_by_user_id = *caller.id,
                                                .timestamp_created = now,
                                                .timestamp_updated = now};
    QEL_TRY(RecordId created, create_record(tx, "workspace_filesystem_sandbox_grant", records::encode(grant),
                                            "Failed to create grant: ", "Filesystem sandbox grant was not created"));
    // The id is known only after the insert; it is set before the entry is built so that the size
    // measured is that of the grant with its id.
    grant.id = created;
    // A new grant adds a whole entry to the listing, so its full size counts as growth. The check
    // comes after the insert but before the commit, so a refusal undoes the insert.
    QEL_TRY_VOID(check_grants_budget(tx, db, workspace_id, listed_entry_size(sandbox_grant_to_object(grant)), &note));
    return created;
  }));
  // Reached only when the transaction succeeded, since QEL_TRY returns on failure; `note` was
  // handed to the budget check inside it.
  listing_budget_committed(db, note);
  return reply(object_added(records::record_key_text(id)));
}

Answer<pb::ListFilesystemSandboxGrantsReply> DashboardServiceImpl::list_filesystem_sandbox_grants(
    Request<pb::ListFilesystemSandboxGrantsObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  QEL_TRY(RecordId workspace_id, managed_workspace(db, *caller.id, m.workspace_id()));
  // An absent type stays empty, while one that is present but does not parse fails the call
  // instead of being taken as no filter.
  std::optional<records::FilesystemSandboxSubjectType> type;
  if (m.has_subject_type()) {
    QEL_TRY(type, parse_subject_type(m.subject_type()));
  }
  // An empty `type` compares unequal to User, so a subject given without a type is passed on
  // exactly as sent.
  auto subject = optional_field(m, &pb::ListFilesystemSandboxGrantsObj::has_subject_id,
                                &pb::ListFilesystemSandboxGrantsObj::subject_id);
  // Listing one user's grants, the user may be named as the grants are made.
  if (subject && type == records::FilesystemSandboxSubjectType::User) subject = records::user_key_of(*subject);
  QEL_TRY(auto out, workspace_grants_listing(db, workspace_id, type, subject));
  return reply(std::move(out));
}

// Reads the grant, changes the fields the request carries and writes the whole record back. Its
// workspace, subject, creator and creation time cannot be changed this way.
Answer<pb::StandardReply> DashboardServiceImpl::update_filesystem_sandbox_grant(
    Request<pb::UpdateFilesystemSandboxGrantObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  ListingBudgetNote note;
  QEL_TRY_VOID(run_transaction(db, "update grant", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    QEL_TRY(RecordId workspace_id, managed_workspace(tx, *caller.id, m.workspace_id()));
    QEL_TRY(auto grant, get_grant_in_workspace(tx, m.grant_id(), workspace_id));
    // Taken before the fields below are overwritten in place; afterwards the old size could no
    // longer be computed.
    const size_t listed_before = listed_entry_size(sandbox_grant_to_object(grant));
    if (m.has_path_prefix()) {
      QEL_TRY(grant.path_prefix, validate_path_prefix(m.path_prefix()));
    }
    if (m.has_access()) {
      QEL_TRY(grant.access, parse_access(m.access()));
    }
    // Stamped even when the request carries neither field.
    grant.timestamp_updated = clock().unix_seconds();
    QEL_TRY_VOID(write_back(tx, id_in("workspace_filesystem_sandbox_grant", m.grant_id()), grant,
                            "Failed to update grant: "));
    const size_t listed_after = listed_entry_size(sandbox_grant_to_object(grant));
    // Sizes are unsigned, so a plain difference would wrap when the entry gets smaller. Going from
    // 120 to 150 counts as 30 of growth; going from 150 to 120 counts as 0.
    return check_grants_budget(tx, db, workspace_id, listed_after > listed_before ? listed_after - listed_before : 0,
                               &note);
  }));
  listing_budget_committed(db, note);
  return reply(ok_success());
}

// A grant already gone is answered with get_grant_in_workspace's not-found status, so repeating a
// delete does not succeed twice.
Answer<pb::StandardReply> DashboardServiceImpl::delete_filesystem_sandbox_grant(
    Request<pb::DeleteFilesystemSandboxGrantObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  ListingBudgetNote note;
  QEL_TRY_VOID(run_transaction(db, "delete grant", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    QEL_TRY(RecordId workspace_id, managed_workspace(tx, *caller.id, m.workspace_id()));
    QEL_TRY(auto grant, get_grant_in_workspace(tx, m.grant_id(), workspace_id));
    if (!grant.id) return Err(internal_error("Grant missing id"));
    if (auto removed = tx.remove(*grant.id); !removed.ok()) {
      return Err(internal_error("Failed to delete grant: " + removed.error().message));
    }
    // Removing an entry cannot push the listing over its budget, so the note is passed on without
    // a check that could refuse the delete.
    grants_budget_not_grown(db, workspace_id, &note);
    return {};
  }));
  listing_budget_committed(db, note);
  return reply(ok_success());
}

}  // namespace qel::dashboard_server::routes
