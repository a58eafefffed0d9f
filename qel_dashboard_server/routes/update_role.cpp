// UpdateRole: a role's name and keys replaced, unless no member would then hold every key.
#include <map>

#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/available_resources.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/routes/workspace_routes.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {

Answer<qel_dashboard::StandardReply> DashboardServiceImpl::update_role(Request<qel_dashboard::UpdateRoleObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY_VOID(refuse_control_characters(r.message.name(), "Role name"));
  QEL_TRY(docdb::Database db, database::get_database());
  ListingBudgetNote note;
  QEL_TRY_VOID(run_transaction(db, "update role", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    QEL_TRY(records::Workspace workspace, permissions::get_workspace(tx, id_in("workspace", r.message.workspace_id())));
    QEL_TRY_VOID(permissions::require_workspace_permission(tx, *caller.id, *workspace.id, "manage_roles"));
    QEL_TRY(auto roles, permissions::load_workspace_roles(tx, *workspace.id));
    records::Role* target = find_role(roles, r.message.role_id());
    if (!target) return Err(not_found("Role does not exist"));
    const std::vector<std::string> held_before = target->permissions;
    target->name = r.message.name();
    target->permissions.assign(r.message.permissions().begin(), r.message.permissions().end());
    target->timestamp_updated = clock().unix_seconds();
    QEL_TRY_VOID(permissions::ensure_workspace_keeps_admin(roles));
    QEL_TRY_VOID(write_back(tx, *target->id, *target, "Failed to update role: "));
    // Every member sees the role at its new size; its members also see their keys, and the
    // listings of those whose new keys show them more of the workspace are built.
    qel_dashboard::GetAvailableResourcesReply listed;
    auto* entry = listed.add_workspaces();
    *entry->add_roles() = role_to_message(*target);
    for (const auto& key : target->permissions) entry->add_current_user_permissions(key);
    std::vector<docdb::RecordId> shown_more;
    // A member's keys from the other roles stay: the new keys show more only to members whose
    // other keys did not show it already, and to none when the role's keys alone show no more.
    if (keys_show_more(held_before, target->permissions)) {
      std::map<std::string, std::vector<std::string>> other_keys;  // by member key text
      for (const auto& role : roles) {
        if (&role == target) continue;
        for (const auto& member : role.members) {
          auto& keys = other_keys[records::record_key_text(member)];
          keys.insert(keys.end(), role.permissions.begin(), role.permissions.end());
        }
      }
      for (const auto& member : target->members) {
        std::vector<std::string> was = other_keys[records::record_key_text(member)];
        std::vector<std::string> now = was;
        was.insert(was.end(), held_before.begin(), held_before.end());
        now.insert(now.end(), target->permissions.begin(), target->permissions.end());
        if (keys_show_more(was, now)) shown_more.push_back(member);
      }
    }
    return check_resources_budget(tx, db, target->workspace_id, std::nullopt, resources_growth_of(listed), &note,
                                  shown_more);
  }));
  listing_budget_committed(db, note);
  return reply(standard_reply("ok", "success"));
}

}  // namespace qel::dashboard_server::routes
