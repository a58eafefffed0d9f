// The dashboard views: how dashboard objects reach the interface. Each view is a plain record
// declared once for the record codec: written in declaration order with camelCase keys (absent
// optional values as null), read from an object or from an array of its field values.
//
// Views with a record default take every missing key (and every position past the end of a short
// array) from that default; the others fail with "missing field `key`" or, for a short array,
// "invalid length N, expected struct X with K elements".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/codec.h"
#include "common/json.h"
#include "qel-objects/src/model.h"

namespace qel::high_level_objects {

// Keyed by the key of the JSON object. Nothing ties that key to the id inside the view, and
// iteration order is unspecified.
template <class V>
using IdMap = std::unordered_map<std::string, V>;

// ---- members and users ----

struct MemberHighLevel {
  std::string id;
  std::string username;
  std::string email;
  std::string full_name;
  // Compares every field, so a field added later takes part in the round trip checks by itself.
  bool operator==(const MemberHighLevel&) const = default;
};
// The tag carries only the type and selects this overload. The order of the entries is the order
// of the written keys and also the position in the array form: ["m1","u","e","F"] ends with
// fullName. Moving an entry therefore changes which arrays can be read.
constexpr auto qel_record(codec::tag<MemberHighLevel>) {
  using namespace qel::codec;
  using V = MemberHighLevel;
  // The name given here appears in error texts such as "expected struct MemberHighLevel". No
  // default follows, so all four fields must be present.
  return record<V>("MemberHighLevel", required("id", &V::id), required("username", &V::username),
                   required("email", &V::email), required("fullName", &V::full_name));
}
// `MemberHighLevel { id: "m1", username: "u", email: "e", full_name: "F" }`, for people only.
std::string debug_text(const MemberHighLevel& m);

// Written only, as the body of the signed-in user's profile reply.
struct UserInfoHighLevel {
  std::string id;
  std::string username;
  std::string email;
  // False until set, so a view built without values does not claim an activated user.
  bool is_activated = false;
  bool operator==(const UserInfoHighLevel&) const = default;
};
constexpr auto qel_record(codec::tag<UserInfoHighLevel>) {
  using namespace qel::codec;
  using V = UserInfoHighLevel;
  // Every key is written even when its value is empty, so an empty email appears as "".
  return record<V>("UserInfoHighLevel", required("id", &V::id), required("username", &V::username),
                   required("email", &V::email), required("isActivated", &V::is_activated));
}
std::string user_info_high_level_response_body(const UserInfoHighLevel& v);

// ---- models ----

struct ModelHighLevel {
  std::string id;
  // Holds one of several kinds of entry, such as localFile or normalHttp, and is written as an
  // object with that kind as its key.
  qel_objects::model::ModelDownloadEntry download_entry;
  std::string name;
  // Read by exact name, for example chatLlm or textEmbedding; an unknown name fails the whole
  // model.
  std::vector<qel_objects::model::ModelType> model_type;
  // Any JSON value is kept as given, even null. Only a missing key turns into {}.
  json::Value model_settings;
  // Empty in a plain ModelHighLevel{}. The values "local" and, for the next field, "medium" come
  // from default_model_high_level, so a model built by hand must set them itself.
  std::string location;
  std::string safety_level;
  bool operator==(const ModelHighLevel&) const = default;
};
// The local file "./" without projector, no types, settings {}, location "local", safety "medium".
ModelHighLevel default_model_high_level();
// Uses its own default function, because empty_view would leave location and safety_level empty.
// An array of three values sets id, download entry and name, and takes the other four fields from
// that default.
constexpr auto qel_record(codec::tag<ModelHighLevel>) {
  using namespace qel::codec;
  using V = ModelHighLevel;
  // safety_level is in snake case, unlike its neighbours. Input with safetyLevel is skipped as an
  // unknown key and the default remains.
  return record<V>("ModelHighLevel", required("id", &V::id), required("downloadEntry", &V::download_entry),
                   required("name", &V::name), required("modelType", &V::model_type),
                   required("modelSettings", &V::model_settings), required("location", &V::location),
                   required("safety_level", &V::safety_level))
      .with_default(&default_model_high_level);
}

// ---- agents, tools, servers ----

struct AgentHighLevel {
  std::string id;
  std::string name;
  std::string description;
  std::string instructions;
  // Read as a 32-bit unsigned number: 4294967295 is accepted, while 4294967296, -1 and 0.5 are
  // errors.
  uint32_t creativity = 0;
  // Both timestamps take the full unsigned 64-bit range; a negative number, a fraction or a string
  // of digits is refused.
  uint64_t timestamp_created = 0;
  uint64_t timestamp_updated = 0;
  // Plain strings, not ToolHighLevel records. The key is needed even when the list is empty.
  std::vector<std::string> tools;
  bool operator==(const AgentHighLevel&) const = default;
};
// Without a default an agent must be complete wherever it occurs, also inside a workspace that has
// a default itself. The array form needs exactly eight values.
constexpr auto qel_record(codec::tag<AgentHighLevel>) {
  using namespace qel::codec;
  using V = AgentHighLevel;
  return record<V>("AgentHighLevel", required("id", &V::id), required("name", &V::name),
                   required("description", &V::description), required("instructions", &V::instructions),
                   required("creativity", &V::creativity), required("timestampCreated", &V::timestamp_created),
                   required("timestampUpdated", &V::timestamp_updated), required("tools", &V::tools));
}

struct ToolHighLevel {
  std::string id;
  std::string name;
  std::string description;
  std::string tool_type;
  std::string config_json;  // the configuration as JSON text, never parsed here
  uint64_t timestamp_created = 0;
  uint64_t timestamp_updated = 0;
  bool operator==(const ToolHighLevel&) const = default;
};
// All seven fields are needed. configJson must arrive as a string; an object in its place is a
// type error.
constexpr auto qel_record(codec::tag<ToolHighLevel>) {
  using namespace qel::codec;
  using V = ToolHighLevel;
  return record<V>("ToolHighLevel", required("id", &V::id), required("name", &V::name),
                   required("description", &V::description), required("toolType", &V::tool_type),
                   required("configJson", &V::config_json), required("timestampCreated", &V::timestamp_created),
                   required("timestampUpdated", &V::timestamp_updated));
}

struct ServerHighLevel {
  std::string id;
  std::string name;
  std::string address;
  std::string api_key;  // a secret, carried as given
  uint64_t timestamp_created = 0;
  uint64_t timestamp_updated = 0;
  bool operator==(const ServerHighLevel&) const = default;
};
// The key apiKey is written like the other fields, so text made from a server, or from a workspace
// or snapshot that holds one, contains it.
constexpr auto qel_record(codec::tag<ServerHighLevel>) {
  using namespace qel::codec;
  using V = ServerHighLevel;
  return record<V>("ServerHighLevel", required("id", &V::id), required("name", &V::name),
                   required("address", &V::address), required("apiKey", &V::api_key),
                   required("timestampCreated", &V::timestamp_created),
                   required("timestampUpdated", &V::timestamp_updated));
}

// ---- extensions and artifacts ----

struct ExtensionHighLevel {
  std::string id;            // the dashboard's id of this entry
  std::string extension_id;  // the extension's own id
  std::string name;
  std::string version;
  std::string author;
  std::string description;
  std::string package_url;
  std::string payload_url;
  std::string payload_sha256;
  // Carried as a string like config_json; this record does not look inside it.
  std::string manifest_json;
  // A missing key and a null both give no value, and no value is written as null.
  std::optional<std::string> artifact_id;
  uint64_t timestamp_created = 0;
  uint64_t timestamp_updated = 0;
  bool auto_install = false;
  bool operator==(const ExtensionHighLevel&) const = default;
};
// The default for views whose member initialisers already give the wanted values: empty text and
// lists, zero, false and absent optionals. It is a function because with_default is given a
// function's address. A view that needs other values, like ModelHighLevel, must bring its own
// function.
template <class V>
V empty_view() {
  return V{};
}
// In a record with a default, required does not mean that the key must be present. It means that
// null is refused: {} reads, but {"name":null} fails. optional accepts the null as well.
constexpr auto qel_record(codec::tag<ExtensionHighLevel>) {
  using namespace qel::codec;
  using V = ExtensionHighLevel;
  // Fourteen entries. An array of two strings sets id and extensionId, and the rest stays at the
  // default; fifteen values are refused.
  return record<V>("ExtensionHighLevel", required("id", &V::id), required("extensionId", &V::extension_id),
                   required("name", &V::name), required("version", &V::version), required("author", &V::author),
                   required("description", &V::description), required("packageUrl", &V::package_url),
                   required("payloadUrl", &V::payload_url), required("payloadSha256", &V::payload_sha256),
                   required("manifestJson", &V::manifest_json), optional("artifactId", &V::artifact_id),
                   required("timestampCreated", &V::timestamp_created),
                   required("timestampUpdated", &V::timestamp_updated), required("autoInstall", &V::auto_install))
      .with_default(&empty_view<V>);
}

struct ArtifactHighLevel {
  std::string id;
  std::string filename;
  std::string workspace_id;
  std::optional<std::string> group_id;
  std::string user_id;
  uint64_t file_size = 0;
  // Nothing here compares this with file_size or is_complete; the view carries the three values as
  // they are given.
  uint64_t uploaded_size = 0;
  std::string status;
  bool is_complete = false;
  std::string created_at;
  std::string object_key;
  std::optional<std::string> content_type;
  std::string artifact_endpoint_id;
  std::string artifact_endpoint_name;
  std::optional<std::string> resource_type;
  // Text to text only: {"b":1} is an error, and so is null in place of the map.
  std::unordered_map<std::string, std::string> metadata;
  bool operator==(const ArtifactHighLevel&) const = default;
};
// groupId, contentType and resourceType are the optional entries among the sixteen. In an array
// they keep their positions, so a null has to stand there if later values follow.
constexpr auto qel_record(codec::tag<ArtifactHighLevel>) {
  using namespace qel::codec;
  using V = ArtifactHighLevel;
  return record<V>("ArtifactHighLevel", required("id", &V::id), required("filename", &V::filename),
                   required("workspaceId", &V::workspace_id), optional("groupId", &V::group_id),
                   required("userId", &V::user_id), required("fileSize", &V::file_size),
                   required("uploadedSize", &V::uploaded_size), required("status", &V::status),
                   required("isComplete", &V::is_complete), required("createdAt", &V::created_at),
                   required("objectKey", &V::object_key), optional("contentType", &V::content_type),
                   required("artifactEndpointId", &V::artifact_endpoint_id),
                   required("artifactEndpointName", &V::artifact_endpoint_name),
                   optional("resourceType", &V::resource_type), required("metadata", &V::metadata))
      .with_default(&empty_view<V>);
}

// ---- invitations ----

struct PendingInviteHighLevel {
  std::string id;
  std::optional<std::string> group_id;
  std::string workspace_id;
  // Either absent or a complete member. MemberHighLevel has no default, so {"id":"m"} fails the
  // whole invitation on username.
  std::optional<MemberHighLevel> member;
  std::optional<std::string> email;
  uint64_t timestamp_created = 0;
  uint64_t timestamp_updated = 0;
  bool is_mine = false;
  bool operator==(const PendingInviteHighLevel&) const = default;
};
// There is no default, yet the three optional keys may be left out of an object. An array cannot
// leave them out: it needs eight values, with null for those that are absent.
constexpr auto qel_record(codec::tag<PendingInviteHighLevel>) {
  using namespace qel::codec;
  using V = PendingInviteHighLevel;
  return record<V>("PendingInviteHighLevel", required("id", &V::id), optional("groupId", &V::group_id),
                   required("workspaceId", &V::workspace_id), optional("member", &V::member),
                   optional("email", &V::email), required("timestampCreated", &V::timestamp_created),
                   required("timestampUpdated", &V::timestamp_updated), required("isMine", &V::is_mine));
}

// ---- groups, roles, permissions ----

struct GroupMemberPermissionsHighLevel {
  std::string user_id;
  std::vector<std::string> permissions;
  bool operator==(const GroupMemberPermissionsHighLevel&) const = default;
};
// With the default, {"userId":"u"} reads as a user with no permissions. Any other key, such as id,
// is skipped.
constexpr auto qel_record(codec::tag<GroupMemberPermissionsHighLevel>) {
  using namespace qel::codec;
  using V = GroupMemberPermissionsHighLevel;
  return record<V>("GroupMemberPermissionsHighLevel", required("userId", &V::user_id),
                   required("permissions", &V::permissions))
      .with_default(&empty_view<V>);
}

struct RoleHighLevel {
  std::string id;
  std::string name;
  std::vector<std::string> permissions;
  std::vector<std::string> members;  // user ids, not member views
  bool operator==(const RoleHighLevel&) const = default;
};
// permissions and members are both lists of strings, so exchanging their entries would compile and
// quietly swap them when an array is read.
constexpr auto qel_record(codec::tag<RoleHighLevel>) {
  using namespace qel::codec;
  using V = RoleHighLevel;
  return record<V>("RoleHighLevel", required("id", &V::id), required("name", &V::name),
                   required("permissions", &V::permissions), required("members", &V::members))
      .with_default(&empty_view<V>);
}

struct PermissionDefinitionHighLevel {
  std::string id;
  std::string label;
  std::string description;
  bool operator==(const PermissionDefinitionHighLevel&) const = default;
};
// A missing label or description becomes empty text; an array may have up to three values, and a
// fourth is an error.
constexpr auto qel_record(codec::tag<PermissionDefinitionHighLevel>) {
  using namespace qel::codec;
  using V = PermissionDefinitionHighLevel;
  return record<V>("PermissionDefinitionHighLevel", required("id", &V::id), required("label", &V::label),
                   required("description", &V::description))
      .with_default(&empty_view<V>);
}

// The lists hold their views by value, and nothing in a group points back to its workspace.
struct GroupHighLevel {
  std::string id;
  std::string name;
  std::vector<ModelHighLevel> models;
  std::vector<AgentHighLevel> agents;
  std::vector<MemberHighLevel> members;
  std::vector<PendingInviteHighLevel> pending_invites;
  std::vector<ToolHighLevel> tools;
  std::vector<ExtensionHighLevel> extensions;
  std::vector<ArtifactHighLevel> artifacts;
  std::vector<GroupMemberPermissionsHighLevel> member_permissions;
  // False when the key is missing, so retention has to be granted explicitly; null is an error,
  // not a third state.
  bool allow_local_message_retention_on_removal = false;
  bool operator==(const GroupHighLevel&) const = default;
};
// The default covers only the group's own eleven fields. A member or an agent in its lists must
// still be complete, and one faulty element fails the whole group.
constexpr auto qel_record(codec::tag<GroupHighLevel>) {
  using namespace qel::codec;
  using V = GroupHighLevel;
  return record<V>("GroupHighLevel", required("id", &V::id), required("name", &V::name),
                   required("models", &V::models), required("agents", &V::agents), required("members", &V::members),
                   required("pendingInvites", &V::pending_invites), required("tools", &V::tools),
                   required("extensions", &V::extensions), required("artifacts", &V::artifacts),
                   required("memberPermissions", &V::member_permissions),
                   required("allowLocalMessageRetentionOnRemoval", &V::allow_local_message_retention_on_removal))
      .with_default(&empty_view<V>);
}

// ---- workspaces and the resource snapshot ----

struct WorkspaceHighLevel {
  std::string id;
  std::string name;
  std::vector<GroupHighLevel> groups;
  std::vector<ModelHighLevel> models;
  std::vector<AgentHighLevel> agents;
  std::vector<MemberHighLevel> members;
  std::vector<PendingInviteHighLevel> pending_invites;
  std::vector<ToolHighLevel> tools;
  std::vector<ExtensionHighLevel> extensions;
  std::vector<ArtifactHighLevel> artifacts;
  std::vector<ServerHighLevel> servers;
  std::vector<RoleHighLevel> roles;
  std::vector<PermissionDefinitionHighLevel> permission_definitions;
  // Strings, as in a role's permissions, not PermissionDefinitionHighLevel records.
  std::vector<std::string> current_user_permissions;
  std::string active_artifact_endpoint_id;  // empty when the dashboard names none
  bool operator==(const WorkspaceHighLevel&) const = default;
};
// An array with one string is enough to read a workspace: ["w1"] sets the id and the other
// fourteen fields come from the default. A missing list becomes empty, but null in its place is an
// error.
constexpr auto qel_record(codec::tag<WorkspaceHighLevel>) {
  using namespace qel::codec;
  using V = WorkspaceHighLevel;
  return record<V>("WorkspaceHighLevel", required("id", &V::id), required("name", &V::name),
                   required("groups", &V::groups), required("models", &V::models), required("agents", &V::agents),
                   required("members", &V::members), required("pendingInvites", &V::pending_invites),
                   required("tools", &V::tools), required("extensions", &V::extensions),
                   required("artifacts", &V::artifacts), required("servers", &V::servers),
                   required("roles", &V::roles), required("permissionDefinitions", &V::permission_definitions),
                   required("currentUserPermissions", &V::current_user_permissions),
                   required("activeArtifactEndpointId", &V::active_artifact_endpoint_id))
      .with_default(&empty_view<V>);
}

struct GetAvailableResourcesReplyHighLevel {
  std::vector<WorkspaceHighLevel> workspaces;
  // In {"k":{"id":"m1"}} with a complete member, k stays the map key and m1 the member's id. Code
  // that looks up by id relies on whoever fills the map to use the same text for both.
  IdMap<MemberHighLevel> member_id_mapping;
  IdMap<ModelHighLevel> model_id_mapping;
  IdMap<AgentHighLevel> agent_id_mapping;
  IdMap<ToolHighLevel> tool_id_mapping;
  IdMap<ExtensionHighLevel> extension_id_mapping;
  IdMap<ArtifactHighLevel> artifact_id_mapping;
  IdMap<ServerHighLevel> server_id_mapping;
  // A list of its own beside the pending_invites of each workspace and group; reading does not
  // merge or compare them.
  std::vector<PendingInviteHighLevel> pending_invites;
  bool operator==(const GetAvailableResourcesReplyHighLevel&) const = default;
};
// Since every key has a default, a misspelt one gives no error: {"Workspaces":[...]} reads as an
// empty snapshot. The maps must be objects, so [] is refused for them, while {} is refused for the
// two lists.
constexpr auto qel_record(codec::tag<GetAvailableResourcesReplyHighLevel>) {
  using namespace qel::codec;
  using V = GetAvailableResourcesReplyHighLevel;
  return record<V>("GetAvailableResourcesReplyHighLevel", required("workspaces", &V::workspaces),
                   required("memberIdMapping", &V::member_id_mapping),
                   required("modelIdMapping", &V::model_id_mapping), required("agentIdMapping", &V::agent_id_mapping),
                   required("toolIdMapping", &V::tool_id_mapping),
                   required("extensionIdMapping", &V::extension_id_mapping),
                   required("artifactIdMapping", &V::artifact_id_mapping),
                   required("serverIdMapping", &V::server_id_mapping),
                   required("pendingInvites", &V::pending_invites))
      .with_default(&empty_view<V>);
}

}  // namespace qel::high_level_objects
