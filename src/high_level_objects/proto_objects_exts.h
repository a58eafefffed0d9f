// Conversions from dashboard protocol messages into the views. The reply is only read; the views
// own copies of everything they hold.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "qel_dashboard/proto/qel_dashboard.pb.h"
#include "src/high_level_objects/views.h"

namespace qel::high_level_objects::proto_objects_exts {

MemberHighLevel member_to_high_level(const qel_dashboard::Member& m);
UserInfoHighLevel user_info_to_high_level(const qel_dashboard::UserInfo& u);
AgentHighLevel agent_object_to_high_level(std::string id, const qel_dashboard::AgentObject& a);
ToolHighLevel tool_object_to_high_level(std::string id, const qel_dashboard::ToolObject& t);
ServerHighLevel server_object_to_high_level(std::string id, const qel_dashboard::ServerObject& s);
ExtensionHighLevel extension_object_to_high_level(std::string id, const qel_dashboard::ExtensionObject& e);

// Fails with "can't decode model entry: ...", an unknown model type, or
// "extra_settings_json should be valid json!: ...".
Result<ModelHighLevel> model_object_to_high_level(const qel_dashboard::ModelObject& m, std::string id);

// Attaches the member named by the invitation's user id; fails with
// "member {id} should exist in id mapping! Has: {listing}" when the map lacks it.
Result<PendingInviteHighLevel> to_high_level_pending_invite(const qel_dashboard::PendingInvite& p,
                                                            const IdMap<MemberHighLevel>& members);

// The error value with which the resource listing answers a failed invitation conversion:
// {"status":"error","error":"high_level_error","message":"to_high_level_pending_invite error: ..."}.
json::Value pending_invite_error_value(std::string_view conversion_message);

// The maps a workspace's and a group's id lists are resolved against.
struct ResourceMaps {
  const IdMap<MemberHighLevel>& members;
  const IdMap<ModelHighLevel>& models;
  const IdMap<AgentHighLevel>& agents;
  const IdMap<ToolHighLevel>& tools;
  const IdMap<ExtensionHighLevel>& extensions;
  const IdMap<ServerHighLevel>& servers;
};

RoleHighLevel role_to_high_level(const qel_dashboard::Role& r);
PermissionDefinitionHighLevel permission_definition_to_high_level(const qel_dashboard::PermissionDefinition& p);
GroupMemberPermissionsHighLevel group_member_permissions_to_high_level(
    const qel_dashboard::GroupMemberPermissions& p);
GroupHighLevel group_to_high_level(const qel_dashboard::Group& g, const ResourceMaps& maps);
WorkspaceHighLevel workspace_to_high_level(const qel_dashboard::Workspace& w, const ResourceMaps& maps);

// The whole resource snapshot; fails with the message of the first model or invitation that does
// not convert, and then returns no snapshot.
Result<GetAvailableResourcesReplyHighLevel> available_resources_reply_to_high_level(
    const qel_dashboard::GetAvailableResourcesReply& reply);

}  // namespace qel::high_level_objects::proto_objects_exts
