// get_available_resources: the connected dashboard's resources as one view, every id of a
// workspace or group resolved strictly (a member, model or agent the mappings lack fails the
// command), then handed to the synchronisation without the holder's lock.
#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "qel_dashboard/codec.h"

#include "common/error_shapes.h"
#include "common/log.h"
#include "src/dashboard_commands/command_frame.h"
#include "src/dashboard_commands/sync_commands.h"
#include "src/high_level_objects/proto_objects_exts.h"
#include "src/services/registry.h"

namespace qel::dashboard_commands {

namespace {

namespace exts = high_level_objects::proto_objects_exts;
using high_level_objects::AgentHighLevel;
using high_level_objects::GetAvailableResourcesReplyHighLevel;
using high_level_objects::IdMap;
using high_level_objects::MemberHighLevel;
using high_level_objects::ModelHighLevel;
using high_level_objects::PendingInviteHighLevel;

// "{"key": record, ...}" in key order, each record in its diagnostic form.
template <class Map>
std::string listing(const Map& map) {
  std::vector<std::string> keys;
  for (const auto& [key, record] : map) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  std::string out = "{";
  for (const auto& key : keys) {
    if (out.size() > 1) out += ", ";
    out += json::dump(Json(key)) + ": " + qel_dashboard::debug_text(map.at(key));
  }
  return out + "}";
}

class StrictConversion {
 public:
  explicit StrictConversion(const qel_dashboard::GetAvailableResourcesReply& reply) : reply_(reply) {
    for (const auto& [key, m] : reply.memberidmapping()) members_.emplace(key, exts::member_to_high_level(m));
    // The invites of each workspace and of each group, in reply order, found once rather than by
    // going through every invite for every workspace and group.
    for (const auto& p : reply.pending_invites()) {
      by_workspace_[p.workspace_id()].push_back(&p);
      if (p.has_group_id()) by_group_[group_key(p.workspace_id(), p.group_id())].push_back(&p);
    }
  }

  Result<GetAvailableResourcesReplyHighLevel, Json> run() {
    GetAvailableResourcesReplyHighLevel view;
    for (const auto& w : reply_.workspaces()) {
      QEL_TRY(auto workspace, convert_workspace(w));
      view.workspaces.push_back(std::move(workspace));
    }
    view.member_id_mapping = members_;
    for (const auto& [key, m] : reply_.modelidmapping()) {
      QEL_TRY(auto model, model(key, m));
      view.model_id_mapping.emplace(key, std::move(model));
    }
    for (const auto& [key, a] : reply_.agentidmapping()) view.agent_id_mapping.emplace(key, exts::agent_object_to_high_level(key, a));
    for (const auto& [key, t] : reply_.toolidmapping()) view.tool_id_mapping.emplace(key, exts::tool_object_to_high_level(key, t));
    for (const auto& [key, e] : reply_.extensionidmapping()) {
      view.extension_id_mapping.emplace(key, exts::extension_object_to_high_level(key, e));
    }
    for (const auto& [key, s] : reply_.serveridmapping()) view.server_id_mapping.emplace(key, exts::server_object_to_high_level(key, s));
    Invites all;
    for (const auto& p : reply_.pending_invites()) all.push_back(&p);
    QEL_TRY(view.pending_invites, invites(all));
    return view;
  }

 private:
  Result<ModelHighLevel, Json> model(const std::string& id, const qel_dashboard::ModelObject& m) const {
    auto converted = exts::model_object_to_high_level(m, id);
    if (!converted.ok()) return Err(Json(converted.error().message));
    return std::move(converted).value();
  }

  // The views of every id in order; the first id that `find` fails on fails the list.
  template <class View, class Ids, class Find>
  static Result<std::vector<View>, Json> every(const Ids& ids, Find find) {
    std::vector<View> out;
    for (const std::string& id : ids) {
      QEL_TRY(View view, find(id));
      out.push_back(std::move(view));
    }
    return out;
  }
  template <class Ids>
  Result<std::vector<MemberHighLevel>, Json> members(const Ids& ids) const {
    return every<MemberHighLevel>(ids, [&](const std::string& id) -> Result<MemberHighLevel, Json> {
      auto it = members_.find(id);
      if (it == members_.end()) return Err(Json("member should exist in id mapping!"));
      return it->second;
    });
  }
  template <class Ids>
  Result<std::vector<ModelHighLevel>, Json> models(const Ids& ids) const {
    const auto& mapping = reply_.modelidmapping();
    return every<ModelHighLevel>(ids, [&](const std::string& id) -> Result<ModelHighLevel, Json> {
      auto it = mapping.find(id);
      if (it == mapping.end()) {
        return Err(Json("Model should exist in id mapping! Model id: " + id + ", mapping: " + listing(mapping)));
      }
      return model(id, it->second);
    });
  }
  template <class Ids>
  Result<std::vector<AgentHighLevel>, Json> agents(const Ids& ids) const {
    const auto& mapping = reply_.agentidmapping();
    return every<AgentHighLevel>(ids, [&](const std::string& id) -> Result<AgentHighLevel, Json> {
      auto it = mapping.find(id);
      if (it == mapping.end()) {
        return Err(Json("Agent should exist in id mapping! Agent id: " + id + ", mapping: " + listing(mapping)));
      }
      return exts::agent_object_to_high_level(id, it->second);
    });
  }
  // The views of the ids the mapping has; the others are left out.
  template <class View, class Ids, class Mapping, class Convert>
  static std::vector<View> present(const Ids& ids, const Mapping& mapping, Convert convert) {
    std::vector<View> out;
    for (const std::string& id : ids) {
      if (auto it = mapping.find(id); it != mapping.end()) out.push_back(convert(id, it->second));
    }
    return out;
  }
  using Invites = std::vector<const qel_dashboard::PendingInvite*>;
  static std::string group_key(const std::string& workspace_id, const std::string& group_id) {
    return std::to_string(workspace_id.size()) + ":" + workspace_id + group_id;
  }
  static const Invites& listed(const std::unordered_map<std::string, Invites>& index, const std::string& key) {
    static const Invites none;
    auto it = index.find(key);
    return it == index.end() ? none : it->second;
  }
  Result<std::vector<PendingInviteHighLevel>, Json> invites(const Invites& list) const {
    std::vector<PendingInviteHighLevel> out;
    for (const auto* p : list) {
      auto invite = exts::to_high_level_pending_invite(*p, members_);
      if (!invite.ok()) return Err(exts::pending_invite_error_value(invite.error().message));
      out.push_back(std::move(invite).value());
    }
    return out;
  }

  Result<high_level_objects::WorkspaceHighLevel, Json> convert_workspace(const qel_dashboard::Workspace& w) const {
    high_level_objects::WorkspaceHighLevel v;
    v.id = w.id();
    v.name = w.name();
    for (const auto& r : w.roles()) v.roles.push_back(exts::role_to_high_level(r));
    for (const auto& p : w.permission_definitions()) v.permission_definitions.push_back(exts::permission_definition_to_high_level(p));
    v.current_user_permissions = {w.current_user_permissions().begin(), w.current_user_permissions().end()};
    v.active_artifact_endpoint_id = w.active_artifact_endpoint_id();
    QEL_TRY(v.pending_invites, invites(listed(by_workspace_, w.id())));
    QEL_TRY(v.members, members(w.members()));
    QEL_TRY(v.models, models(w.models()));
    QEL_TRY(v.agents, agents(w.agents()));
    v.tools = present<high_level_objects::ToolHighLevel>(w.tools(), reply_.toolidmapping(), exts::tool_object_to_high_level);
    v.extensions = present<high_level_objects::ExtensionHighLevel>(w.extensions(), reply_.extensionidmapping(),
                                                                   exts::extension_object_to_high_level);
    v.servers = present<high_level_objects::ServerHighLevel>(w.servers(), reply_.serveridmapping(),
                                                             exts::server_object_to_high_level);
    for (const auto& g : w.groups()) {
      high_level_objects::GroupHighLevel group;
      group.id = g.id();
      group.name = g.name();
      for (const auto& p : g.member_permissions()) group.member_permissions.push_back(exts::group_member_permissions_to_high_level(p));
      group.allow_local_message_retention_on_removal = g.allow_local_message_retention_on_removal();
      QEL_TRY(group.pending_invites, invites(listed(by_group_, group_key(w.id(), g.id()))));
      QEL_TRY(group.members, members(g.members()));
      QEL_TRY(group.models, models(g.models()));
      QEL_TRY(group.agents, agents(g.agents()));
      group.tools = present<high_level_objects::ToolHighLevel>(g.tools(), reply_.toolidmapping(), exts::tool_object_to_high_level);
      group.extensions = present<high_level_objects::ExtensionHighLevel>(g.extensions(), reply_.extensionidmapping(),
                                                                         exts::extension_object_to_high_level);
      v.groups.push_back(std::move(group));
    }
    return v;
  }

  const qel_dashboard::GetAvailableResourcesReply& reply_;
  IdMap<MemberHighLevel> members_;
  std::unordered_map<std::string, Invites> by_workspace_, by_group_;
};

}  // namespace

std::optional<std::string> resolution_refusal(const qel_dashboard::GetAvailableResourcesReply& reply) {
  // Each copy is counted as the record's item of the reply is (qel_dashboard::converted_item_room).
  auto sizes_of = [](const auto& mapping) {
    std::unordered_map<std::string_view, size_t> out;
    out.reserve(mapping.size());
    for (const auto& [key, record] : mapping) out.emplace(key, qel_dashboard::converted_item_room(record));
    return out;
  };
  const auto members = sizes_of(reply.memberidmapping()), models = sizes_of(reply.modelidmapping()),
             agents = sizes_of(reply.agentidmapping()), tools = sizes_of(reply.toolidmapping()),
             extensions = sizes_of(reply.extensionidmapping()), servers = sizes_of(reply.serveridmapping());
  // The mappings' own views, then one copy of a record for each place that names it.
  size_t total = 0;
  for (const auto* sizes : {&members, &models, &agents, &tools, &extensions, &servers}) {
    for (const auto& [key, size] : *sizes) total += size;
  }
  auto charge = [&total](const auto& ids, const std::unordered_map<std::string_view, size_t>& sizes) {
    for (const std::string& id : ids) {
      if (auto it = sizes.find(id); it != sizes.end()) total += it->second;
    }
  };
  for (const auto& w : reply.workspaces()) {
    charge(w.members(), members);
    charge(w.models(), models);
    charge(w.agents(), agents);
    charge(w.tools(), tools);
    charge(w.extensions(), extensions);
    charge(w.servers(), servers);
    for (const auto& g : w.groups()) {
      charge(g.members(), members);
      charge(g.models(), models);
      charge(g.agents(), agents);
      charge(g.tools(), tools);
      charge(g.extensions(), extensions);
    }
  }
  for (const auto& p : reply.pending_invites()) {
    // Shown in the top-level list, its workspace's and its group's.
    if (auto it = members.find(p.user_id()); p.has_user_id() && it != members.end()) total += 3 * it->second;
  }
  const size_t size = qel_dashboard::encoded_len(reply);
  const size_t budget = qel_dashboard::decode_memory_budget(size);
  if (total <= budget) return std::nullopt;
  return "the dashboard's resources name their records so often that their views would take more than " +
         std::to_string(budget) + " bytes (" + std::to_string(qel_dashboard::kDecodeMemoryFactor) + " times the " +
         std::to_string(size) + " bytes of the reply, and " + std::to_string(qel_dashboard::kDecodeMemoryFloor) + ")";
}

CommandResult get_available_resources_with(DashboardClientHolderState& holder, app::DatabaseState& database,
                                           app::ExtensionManagerState& manager, OptionalText token,
                                           const get_and_sync_dashboard::SyncServices& services) {
  std::string address;
  qel_dashboard::GetAvailableResourcesReply reply;
  {
    auto held = HeldHolder::take(holder, LockSide::Exclusive);
    if (!held.ok()) return commands::reject_message(held.error().message);
    const std::optional<DashboardClient>& client = held->holder().client;
    if (!client) return reject(error_object("client_not_defined", std::string(kNoClientMessage)));
    address = held->holder().address;
    qel_dashboard::Request<qel_dashboard::GetAvailableResourcesObj> request;
    if (token && !qel_dashboard::authorize_request(request, *token).ok()) {
      return reject(Json(status_text(refused_token_status())));
    }
    auto response = client->get_available_resources(request);
    if (!response.ok()) return reject(Json(status_text(response.error())));
    reply = std::move(response->message);
  }  // the lock goes once the call is over

  if (auto refused = resolution_refusal(reply)) return reject(Json(*refused));
  auto view = StrictConversion(reply).run();
  qel_dashboard::GetAvailableResourcesReply().Swap(&reply);  // its memory goes now, not at the answer
  if (!view.ok()) return reject(std::move(view).error());
  auto synced = get_and_sync_dashboard::sync_dashboard_extensions(std::move(address), *view, std::nullopt, database,
                                                                  manager, services);
  if (!synced.ok()) {
    log::warn("dashboard_commands::get_available_resources",
              "failed to sync dashboard extensions after fetching available resources",
              {{"detail", json::dump(synced.error())}});
    return commands::reply_record(*view);
  }
  return commands::reply_record(synced->state);
}

CommandResult handle_get_available_resources(const Call& call, DashboardClientHolderState& holder,
                                             app::DatabaseState& database, app::ExtensionManagerState& manager,
                                             OptionalText token) {
  auto registry = services::registry_of(call.app());
  return get_available_resources_with(holder, database, manager, std::move(token), {*registry->dashboard_extensions});
}

}  // namespace qel::dashboard_commands
