// Shared models: adding (optionally linked to groups at once), updating and deleting (workspace
// key "manage_models"), linking into and unlinking from a group (workspace key "link_resources"
// or the group key "manage_resources"). The protocol carries a model's download entry as compact
// bytes and its extra settings as JSON text; the record keeps both structured.
#include "qel-objects/src/compact.h"
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/objects/model.h"
#include "qel_dashboard_server/objects/record_ids.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/available_resources.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/lists.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/resource_routes.h"
#include "qel_dashboard_server/routes/route_values.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {
namespace pb = ::qel_dashboard;
using docdb::RecordId;
using docdb::Value;

namespace {

// The extra settings as one JSON value: InvalidArgument "Error parsing extraSettingsJSON: ..."
// (the reader's text names the fault's line and column), also for a value nested too deeply to
// store.
Result<nlohmann::json, RpcStatus> extra_settings(std::string_view text) {
  QEL_TRY(nlohmann::json value, extra_settings_json_status(text));
  if (auto stored = docdb::from_json(value); !stored.ok()) {
    return Err(invalid_argument("Error parsing extraSettingsJSON: " + stored.error().message));
  }
  return value;
}

// The described fields of a model from the request object, checked in this order: entry, kinds,
// location, safety level. The extra settings are parsed by the caller.
Result<records::Model, RpcStatus> model_from_object(const pb::ModelObject& o, nlohmann::json settings) {
  auto entry = qel_objects::model::deserialize_compact(o.entry());
  if (!entry.ok()) return Err(invalid_argument("ModelDownloadEntry invalid: " + std::string(entry.error().message())));
  records::Model model;
  model.name = o.name();
  model.entry = std::move(entry).value();
  for (const auto& text : o.modeltype()) {
    auto type = qel_objects::model::model_type_from_display(text);
    if (!type) return Err(invalid_argument("ModelType " + text + " does not exist"));
    model.model_type.push_back(*type);
  }
  auto location = parse_model_location(o.location());
  if (!location) return Err(unknown_model_location(o.location()));
  auto safety = parse_model_safety_level(o.safetylevel());
  if (!safety) return Err(invalid_argument("ModelSafetyLevel " + o.safetylevel() + " does not exist"));
  model.location = *location;
  model.safety_level = *safety;
  model.extra_settings = std::move(settings);
  return model;
}

Result<std::optional<records::Model>, RpcStatus> select_model(docdb::Database& db, const RecordId& model_id) {
  return select_one<records::Model>(db, "SELECT * FROM model WHERE id = $model_id", {{"model_id", Value(model_id)}},
                                    "Failed to query model: ", "Failed to take model result: ");
}

RpcStatus not_in_workspace(const std::string& model_key, const std::string& workspace_key) {
  return not_found("Model id " + model_key + " not found in workspace " + workspace_key);
}

// Link and unlink: the group (in the workspace, changeable by the caller) of a model the
// workspace lists gets the model appended to its list (`link`) or every entry of it removed, all
// inside one transaction.
Result<void, RpcStatus> change_group_models(const docdb::Database& db, std::string_view operation,
                                            const RecordId& caller, const std::string& workspace_key,
                                            const std::string& group_key, const std::string& model_key, bool link) {
  ListingBudgetNote note;
  QEL_TRY_VOID(run_transaction(db, operation, [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    QEL_TRY(auto workspace, find_workspace_head(tx, workspace_key));
    QEL_TRY(auto group, permissions::require_group_permission(tx, caller, *workspace.id, {"group", group_key},
                                                              kLinkResources, kManageResources));
    const RecordId model_id{"model", model_key};
    QEL_TRY(auto model, select_model(tx, model_id));
    if (!model) return Err(not_found("Model " + model_key + " not found in workspace"));
    QEL_TRY(bool in_workspace, list_holds(tx, *workspace.id, "models", Value(model_id), "Failed to query workspace: "));
    if (!in_workspace) return Err(rpc_status(StatusCode::kUnavailable, "Model is not part of your workspace"));
    if (link) {
      QEL_TRY_VOID(list_append(tx, *group.id, "models", Value(model_id), "Failed to update group: "));
    } else {
      QEL_TRY_VOID(list_remove(tx, *group.id, "models", Value(model_id), "Failed to update group: "));
    }
    // What a reader can be shown anew: the key in the group's list and the model beside it.
    const std::string key = records::record_key_text(model_id);
    QEL_TRY(auto listed, model_to_message(*model));
    // An unlink shows nobody more.
    const size_t growth = link ? resources_growth_of(key, listed, {.workspace = false, .groups = 1}) : 0;
    docdb::Database committed = db;
    return check_resources_budget(tx, committed, {.workspace = *workspace.id, .growth = growth, .groups = {*group.id}},
                                  &note);
  }));
  listing_budget_committed(db, note);
  return {};
}

}  // namespace

Answer<pb::ObjectAddedReply> DashboardServiceImpl::add_model(Request<pb::AddModelObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  if (!m.has_model()) return Err(not_found("Model Object not found"));
  QEL_TRY(nlohmann::json settings, extra_settings(m.model().extrasettingsjson()));

  ListingBudgetNote note;
  QEL_TRY(std::string created, run_transaction(db, "add model", [&](docdb::Database& tx) -> Result<std::string, RpcStatus> {
    QEL_TRY(auto workspace, find_workspace_head(tx, m.workspace_id()));
    QEL_TRY_VOID(permissions::require_workspace_permission(tx, *caller.id, *workspace.id, kManageModels));
    std::vector<records::GroupHead> groups;
    for (const auto& group_key : m.group_ids()) {
      QEL_TRY(auto group, permissions::require_group_permission(tx, *caller.id, *workspace.id, {"group", group_key},
                                                                kLinkResources, kManageResources));
      groups.push_back(std::move(group));
    }
    QEL_TRY(records::Model model, model_from_object(m.model(), settings));
    QEL_TRY(RecordId id, insert_record(tx, "model", records::encode(model), "model"));
    // A group named twice lists the new model once.
    std::vector<RecordId> linked;
    for (auto& group : groups) {
      if (!group.id) return Err(internal_error("Group is missing id"));
      if (contains_record_id(linked, *group.id)) continue;
      linked.push_back(*group.id);
      QEL_TRY_VOID(list_append(tx, *group.id, "models", Value(id), "Update group model links error: "));
    }
    QEL_TRY_VOID(list_append(tx, *workspace.id, "models", Value(id), "Update model error: "));
    const std::string key = records::record_key_text(id);
    QEL_TRY(auto listed, model_to_message(model));
    const size_t growth = resources_growth_of(key, listed, {.workspace = true, .groups = groups.size()});
    QEL_TRY_VOID(check_resources_budget(tx, db, {.workspace = *workspace.id, .growth = growth, .groups = linked}, &note));
    return key;
  }));
  listing_budget_committed(db, note);
  return reply(object_added(std::move(created)));
}

Answer<pb::StandardReply> DashboardServiceImpl::update_model(Request<pb::UpdateModelObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  if (!m.has_model()) return Err(not_found("Model Object not found"));
  ListingBudgetNote note;
  QEL_TRY_VOID(run_transaction(db, "update model", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    QEL_TRY(auto workspace, find_workspace_head(tx, m.workspace_id()));
    QEL_TRY_VOID(permissions::require_workspace_permission(tx, *caller.id, *workspace.id, kManageModels));
    const RecordId model_id{"model", m.model_id()};
    QEL_TRY(bool in_workspace, list_holds(tx, *workspace.id, "models", Value(model_id), "Failed to query workspace: "));
    if (!in_workspace) return Err(not_in_workspace(m.model_id(), m.workspace_id()));
    QEL_TRY(auto stored, select_model(tx, model_id));
    if (!stored) return Err(not_found("Model id " + m.model_id() + " not found"));
    QEL_TRY(nlohmann::json settings, extra_settings(m.model().extrasettingsjson()));
    QEL_TRY(records::Model model, model_from_object(m.model(), std::move(settings)));
    model.id = model_id;
    auto updated = tx.update(model_id, records::encode(model));
    if (!updated.ok()) return Err(internal_error("Update model error: " + updated.error().message));
    if (!written_record(std::move(updated).value())) return Err(internal_error("Failed to update model"));
    // Its lists are as they were: the entry grows by no more than its new size.
    QEL_TRY(auto listed, model_to_message(model));
    const std::string key = records::record_key_text(model_id);
    QEL_TRY(auto was, model_to_message(*stored));
    const ResourcesDelta delta = resources_delta(mapped(key, was), mapped(key, listed));
    QEL_TRY(auto groups, groups_listing(tx, *workspace.id, "models", model_id));
    return check_resources_budget(
        tx, db,
        {.workspace = *workspace.id, .growth = delta.growth, .shrink = delta.shrink, .groups = std::move(groups)},
        &note);
  }));
  listing_budget_committed(db, note);
  return reply(ok_success());
}

Answer<pb::StandardReply> DashboardServiceImpl::delete_model(Request<pb::DeleteModelObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  ListingBudgetNote not_grown;  // its entry leaves the figures
  QEL_TRY_VOID(run_transaction(db, "delete model", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    QEL_TRY(RecordId workspace_id,
            permissions::require_workspace_permission_by_id(tx, *caller.id, m.workspace_id(), kManageModels));
    const RecordId requested{"model", m.model_id()};
    QEL_TRY(bool in_workspace, list_holds(tx, workspace_id, "models", Value(requested), "Failed to query workspace: "));
    if (!in_workspace) return Err(not_in_workspace(m.model_id(), m.workspace_id()));
    QEL_TRY(auto model, select_model(tx, requested));
    if (!model) return {};  // listed, but the record is gone: the lists stay as they are
    if (!model->id) return Err(internal_error("Model record is missing id"));
    const docdb::Params ids{{"model_id", Value(*model->id)}, {"workspace_id", Value(workspace_id)}};
    // What its entry took from the figures of the workspace and of the groups that list it.
    size_t shrink = 0;
    if (auto listed = model_to_message(*model); listed.ok()) {
      shrink = resources_delta(mapped(records::record_key_text(*model->id), *listed, true), {}).shrink;
    }
    QEL_TRY(auto groups, groups_listing(tx, workspace_id, "models", *model->id));
    if (auto removed = tx.remove(*model->id); !removed.ok()) {
      return Err(internal_error("Failed to delete model: " + removed.error().message));
    }
    // Only the groups that list it, found through their lists' elements.
    QEL_TRY_VOID(run_statement(
        tx,
        "UPDATE group SET models -= $model_id WHERE workspace_id = $workspace_id AND $model_id IN models RETURN NONE",
        ids, "Failed to update groups: "));
    QEL_TRY_VOID(run_statement(tx, "UPDATE workspace SET models -= $model_id WHERE id = $workspace_id RETURN NONE",
                               ids, "Failed to update workspace: "));
    return resources_written(tx, db, {.workspace = workspace_id, .shrink = shrink, .groups = std::move(groups)},
                             &not_grown);
  }));
  listing_budget_committed(db, not_grown);
  return reply(ok_success());
}

Answer<pb::StandardReply> DashboardServiceImpl::link_model(Request<pb::LinkModelObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  // Appends even when the group lists the model already; one unlink takes every entry away.
  QEL_TRY_VOID(change_group_models(db, "link model", *caller.id, m.workspace_id(), m.group_id(), m.model_id(),
                                   /*link=*/true));
  return reply(ok_success());
}

Answer<pb::StandardReply> DashboardServiceImpl::unlink_model(Request<pb::UnlinkModelObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const auto& m = r.message;
  QEL_TRY_VOID(change_group_models(db, "unlink model", *caller.id, m.workspace_id(), m.group_id(), m.model_id(),
                                   /*link=*/false));
  return reply(ok_success());
}

}  // namespace qel::dashboard_server::routes
