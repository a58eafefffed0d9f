/*
 * Turns dashboard protocol messages into self-contained views by copying their fields. A full
 * reply is converted in a fixed order: the id maps first, then the workspaces and their groups,
 * whose id lists are replaced by copies taken from those maps, and the invitations last. An id
 * that no map holds drops out of such a list, whereas an invitation naming an unknown member is an
 * error. Models and invitations can fail to convert, and the first failure ends the whole
 * conversion.
 */
#include "src/high_level_objects/proto_objects_exts.h"

#include <algorithm>

#include "qel-objects/src/compact.h"
#include "common/json.h"
#include "qel_dashboard/json_forms.h"

namespace qel::high_level_objects::proto_objects_exts {

namespace {

template <class Repeated>
std::vector<std::string> strings(const Repeated& r) {
  // The iterators do not convert to strings, so the braces pick the vector's range constructor and
  // not a two-element list.
  return {r.begin(), r.end()};
}

// Presence decides, not emptiness: a field set to "" yields an optional holding "", and only an
// unset one yields nullopt.
std::optional<std::string> optional_string(bool present, const std::string& s) {
  return present ? std::optional<std::string>(s) : std::nullopt;
}

// The model type named by its display text ("chatLlm", ...), compared exactly.
Result<qel_objects::model::ModelType> model_type_from_name(std::string_view name) {
  if (auto type = qel_objects::model::model_type_from_display(name)) return *type;
  // The accepted names in the error come from the enum's own table, so the text follows that table
  // when it changes.
  constexpr auto model_types = qel_enum(codec::tag<qel_objects::model::ModelType>{});
  return Err(codec::unknown_variant_text(name, model_types.names.data(), model_types.names.size()));
}

// Copies of the views named by `ids`, in order; ids the map lacks are left out.
template <class V, class Repeated>
std::vector<V> resolve(const Repeated& ids, const IdMap<V>& map) {
  // Lookup goes by map key, not by the id inside the view. With keys a and b, the ids a, x, b give
  // two views, and an id named twice gives two equal copies.
  std::vector<V> out;
  for (const std::string& id : ids)
    if (auto it = map.find(id); it != map.end()) out.push_back(it->second);
  return out;
}

// The lists that a workspace and a group both name by id.
template <class Message, class View>
void resolve_linked(const Message& m, const ResourceMaps& maps, View& v) {
  // Works for both message types because their accessors share these names. Servers are resolved
  // in workspace_to_high_level, for workspaces alone.
  v.models = resolve(m.models(), maps.models);
  v.agents = resolve(m.agents(), maps.agents);
  v.members = resolve(m.members(), maps.members);
  v.tools = resolve(m.tools(), maps.tools);
  v.extensions = resolve(m.extensions(), maps.extensions);
}

// Every entry of a reply map converted under the same key.
template <class V, class Map, class Convert>
IdMap<V> convert_map(const Map& in, Convert convert) {
  IdMap<V> out;
  out.reserve(in.size());
  // The key is handed to convert so that it can become the view's id. A convert that returns a
  // Result does not fit here, so models have their own loop.
  for (const auto& [key, message] : in) out.emplace(key, convert(key, message));
  return out;
}

// "{"k": MemberHighLevel { ... }, ...}", keys in byte order so the text does not vary between runs.
std::string member_map_listing(const IdMap<MemberHighLevel>& members) {
  // Pointers into the map are sorted so that no member is copied; they hold only while the map is
  // unchanged.
  std::vector<const std::pair<const std::string, MemberHighLevel>*> entries;
  for (const auto& e : members) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string out = "{";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ", ";
    out += json::debug_quoted(entries[i]->first) + ": " + debug_text(entries[i]->second);
  }
  return out + "}";
}

}  // namespace

MemberHighLevel member_to_high_level(const qel_dashboard::Member& m) {
  // Values fill the view's fields by position. All four are strings, so a swapped pair would still
  // compile.
  return {m.id(), m.username(), m.email(), m.fullname()};
}

UserInfoHighLevel user_info_to_high_level(const qel_dashboard::UserInfo& u) {
  return {u.id(), u.username(), u.email(), u.is_activated()};
}

AgentHighLevel agent_object_to_high_level(std::string id, const qel_dashboard::AgentObject& a) {
  // The caller supplies the id, which in a full reply is the map key.
  return {std::move(id),   a.name(),
          a.description(), a.instructions(),
          a.creativity(),  a.timestamp_created(),
          a.timestamp_updated(), strings(a.tools())};
}

ToolHighLevel tool_object_to_high_level(std::string id, const qel_dashboard::ToolObject& t) {
  return {std::move(id),   t.name(),
          t.description(), t.tool_type(),
          t.config_json(), t.timestamp_created(),
          t.timestamp_updated()};
}

ServerHighLevel server_object_to_high_level(std::string id, const qel_dashboard::ServerObject& s) {
  return {std::move(id), s.name(), s.address(), s.api_key(), s.timestamp_created(), s.timestamp_updated()};
}

ExtensionHighLevel extension_object_to_high_level(std::string id, const qel_dashboard::ExtensionObject& e) {
  ExtensionHighLevel v;
  v.id = std::move(id);
  v.extension_id = e.extension_id();
  v.name = e.name();
  v.version = e.version();
  v.author = e.author();
  v.description = e.description();
  v.package_url = e.package_url();
  v.payload_url = e.payload_url();
  v.payload_sha256 = e.payload_sha256();
  v.manifest_json = e.manifest_json();
  v.artifact_id = optional_string(e.has_artifact_id(), e.artifact_id());
  v.timestamp_created = e.timestamp_created();
  v.timestamp_updated = e.timestamp_updated();
  v.auto_install = e.auto_install();
  return v;
}

Result<ModelHighLevel> model_object_to_high_level(const qel_dashboard::ModelObject& m, std::string id) {
  ModelHighLevel v;
  // Checks run in the order entry, types, settings, so a message with several faults reports the
  // first of these.
  auto entry = qel_objects::model::deserialize_compact(m.entry());
  if (!entry.ok()) return Err("can't decode model entry: " + std::string(entry.error().message()));
  v.download_entry = std::move(entry).value();
  v.name = m.name();
  for (const std::string& t : m.modeltype()) {
    QEL_TRY(qel_objects::model::ModelType type, model_type_from_name(t));
    v.model_type.push_back(type);
  }
  // Any JSON value will do, such as [1], but an empty string is not JSON and fails, so a model
  // without settings must still send something like {}.
  auto settings = json::parse(m.extrasettingsjson());
  if (!settings.ok()) return Err("extra_settings_json should be valid json!: " + settings.error().message);
  v.model_settings = std::move(settings).value();
  v.location = m.location();
  v.safety_level = m.safetylevel();
  v.id = std::move(id);
  return v;
}

Result<PendingInviteHighLevel> to_high_level_pending_invite(const qel_dashboard::PendingInvite& p,
                                                            const IdMap<MemberHighLevel>& members) {
  PendingInviteHighLevel v;
  v.id = p.id();
  v.group_id = optional_string(p.has_group_id(), p.group_id());
  v.workspace_id = p.workspace_id();
  v.email = optional_string(p.has_email(), p.email());
  // An invitation without a user id is valid and leaves member empty; the map is consulted only
  // when the id is set.
  if (p.has_user_id()) {
    auto it = members.find(p.user_id());
    if (it == members.end())
      return Err("member " + p.user_id() + " should exist in id mapping! Has: " + member_map_listing(members));
    v.member = it->second;
  }
  v.timestamp_created = p.timestamp_created();
  v.timestamp_updated = p.timestamp_updated();
  v.is_mine = p.is_mine();
  return v;
}

json::Value pending_invite_error_value(std::string_view conversion_message) {
  json::Value v = json::Value::object();
  v["status"] = "error";
  v["error"] = "high_level_error";
  v["message"] = "to_high_level_pending_invite error: " + std::string(conversion_message);
  return v;
}

RoleHighLevel role_to_high_level(const qel_dashboard::Role& r) {
  // Members stay plain ids, so a role may name someone the member map lacks.
  return {r.id(), r.name(), strings(r.permissions()), strings(r.members())};
}

PermissionDefinitionHighLevel permission_definition_to_high_level(const qel_dashboard::PermissionDefinition& p) {
  return {p.id(), p.label(), p.description()};
}

GroupMemberPermissionsHighLevel group_member_permissions_to_high_level(
    const qel_dashboard::GroupMemberPermissions& p) {
  return {p.user_id(), strings(p.permissions())};
}

GroupHighLevel group_to_high_level(const qel_dashboard::Group& g, const ResourceMaps& maps) {
  GroupHighLevel v;
  v.id = g.id();
  v.name = g.name();
  resolve_linked(g, maps, v);
  for (const auto& p : g.member_permissions()) v.member_permissions.push_back(group_member_permissions_to_high_level(p));
  v.allow_local_message_retention_on_removal = g.allow_local_message_retention_on_removal();
  return v;
}

WorkspaceHighLevel workspace_to_high_level(const qel_dashboard::Workspace& w, const ResourceMaps& maps) {
  WorkspaceHighLevel v;
  v.id = w.id();
  v.name = w.name();
  for (const auto& g : w.groups()) v.groups.push_back(group_to_high_level(g, maps));
  // Copies are taken, so a model listed by both a workspace and its group is held twice, and
  // changing one leaves the other as it was.
  resolve_linked(w, maps, v);
  v.servers = resolve(w.servers(), maps.servers);
  for (const auto& r : w.roles()) v.roles.push_back(role_to_high_level(r));
  for (const auto& p : w.permission_definitions()) v.permission_definitions.push_back(permission_definition_to_high_level(p));
  v.current_user_permissions = strings(w.current_user_permissions());
  v.active_artifact_endpoint_id = w.active_artifact_endpoint_id();
  return v;
}

Result<GetAvailableResourcesReplyHighLevel> available_resources_reply_to_high_level(
    const qel_dashboard::GetAvailableResourcesReply& reply) {
  GetAvailableResourcesReplyHighLevel s;
  // A member keeps the id from its message, which can differ from the key it is stored under, so
  // the lambda drops the key.
  s.member_id_mapping = convert_map<MemberHighLevel>(
      reply.memberidmapping(), [](const std::string&, const auto& m) { return member_to_high_level(m); });
  // Protobuf does not define the iteration order of a map, so with several bad models the one
  // reported can vary.
  for (const auto& [key, message] : reply.modelidmapping()) {
    QEL_TRY(ModelHighLevel model, model_object_to_high_level(message, key));
    s.model_id_mapping.emplace(key, std::move(model));
  }
  s.agent_id_mapping = convert_map<AgentHighLevel>(reply.agentidmapping(), agent_object_to_high_level);
  s.tool_id_mapping = convert_map<ToolHighLevel>(reply.toolidmapping(), tool_object_to_high_level);
  s.server_id_mapping = convert_map<ServerHighLevel>(reply.serveridmapping(), server_object_to_high_level);
  s.extension_id_mapping = convert_map<ExtensionHighLevel>(reply.extensionidmapping(), extension_object_to_high_level);

  // These are references into s, so the maps must be filled before the first workspace is
  // converted.
  const ResourceMaps maps{s.member_id_mapping, s.model_id_mapping,     s.agent_id_mapping,
                          s.tool_id_mapping,   s.extension_id_mapping, s.server_id_mapping};
  for (const auto& w : reply.workspaces()) s.workspaces.push_back(workspace_to_high_level(w, maps));
  for (const auto& p : reply.pending_invites()) {
    // Invitations land only in the snapshot's top-level list, even when they name a workspace or
    // group.
    QEL_TRY(PendingInviteHighLevel invite, to_high_level_pending_invite(p, s.member_id_mapping));
    s.pending_invites.push_back(std::move(invite));
  }
  return s;
}

}  // namespace qel::high_level_objects::proto_objects_exts
