#include "src/high_level_objects/descriptions.h"

#include <algorithm>

namespace qel::high_level_objects {

namespace {

using F = FieldDescription;

constexpr F kMember[] = {{"id", "str"}, {"username", "str"}, {"email", "str"}, {"full_name", "str"}};
constexpr F kUserInfo[] = {{"id", "str"}, {"username", "str"}, {"email", "str"}, {"is_activated", "bool"}};
constexpr F kModel[] = {{"id", "str"},
                        {"download_entry", "@ModelDownloadEntry"},
                        {"name", "str"},
                        {"model_type", "list<@ModelType>"},
                        {"model_settings", "json"},
                        {"location", "str", "location"},
                        {"safety_level", "str", "safety_level"}};
constexpr F kGroup[] = {{"id", "str"},
                        {"name", "str"},
                        {"models", "list<@ModelHighLevel>"},
                        {"agents", "list<@AgentHighLevel>"},
                        {"members", "list<@MemberHighLevel>"},
                        {"pending_invites", "list<@PendingInviteHighLevel>"},
                        {"tools", "list<@ToolHighLevel>"},
                        {"extensions", "list<@ExtensionHighLevel>"},
                        {"artifacts", "list<@ArtifactHighLevel>"},
                        {"member_permissions", "list<@GroupMemberPermissionsHighLevel>"},
                        {"allow_local_message_retention_on_removal", "bool"}};
constexpr F kArtifact[] = {{"id", "str"},           {"filename", "str"},
                           {"workspace_id", "str"}, {"group_id", "opt<str>"},
                           {"user_id", "str"},      {"file_size", "u64"},
                           {"uploaded_size", "u64"}, {"status", "str"},
                           {"is_complete", "bool"}, {"created_at", "str"},
                           {"object_key", "str"},   {"content_type", "opt<str>"},
                           {"artifact_endpoint_id", "str"}, {"artifact_endpoint_name", "str"},
                           {"resource_type", "opt<str>"},   {"metadata", "map<str>"}};
constexpr F kServer[] = {{"id", "str"},      {"name", "str"},
                         {"address", "str"}, {"api_key", "str"},
                         {"timestamp_created", "u64"}, {"timestamp_updated", "u64"}};
constexpr F kSnapshot[] = {{"workspaces", "list<@WorkspaceHighLevel>"},
                           {"member_id_mapping", "map<@MemberHighLevel>"},
                           {"model_id_mapping", "map<@ModelHighLevel>"},
                           {"agent_id_mapping", "map<@AgentHighLevel>"},
                           {"tool_id_mapping", "map<@ToolHighLevel>"},
                           {"extension_id_mapping", "map<@ExtensionHighLevel>"},
                           {"artifact_id_mapping", "map<@ArtifactHighLevel>"},
                           {"server_id_mapping", "map<@ServerHighLevel>"},
                           {"pending_invites", "list<@PendingInviteHighLevel>"}};
constexpr F kGroupMemberPermissions[] = {{"user_id", "str"}, {"permissions", "list<str>"}};
constexpr F kRole[] = {{"id", "str"}, {"name", "str"}, {"permissions", "list<str>"}, {"members", "list<str>"}};
constexpr F kPermissionDefinition[] = {{"id", "str"}, {"label", "str"}, {"description", "str"}};
constexpr F kPendingInvite[] = {{"id", "str"},
                                {"group_id", "opt<str>"},
                                {"workspace_id", "str"},
                                {"member", "opt<@MemberHighLevel>"},
                                {"email", "opt<str>"},
                                {"timestamp_created", "u64"},
                                {"timestamp_updated", "u64"},
                                {"is_mine", "bool"}};
constexpr F kWorkspace[] = {{"id", "str"},
                            {"name", "str"},
                            {"groups", "list<@GroupHighLevel>"},
                            {"models", "list<@ModelHighLevel>"},
                            {"agents", "list<@AgentHighLevel>"},
                            {"members", "list<@MemberHighLevel>"},
                            {"pending_invites", "list<@PendingInviteHighLevel>"},
                            {"tools", "list<@ToolHighLevel>"},
                            {"extensions", "list<@ExtensionHighLevel>"},
                            {"artifacts", "list<@ArtifactHighLevel>"},
                            {"servers", "list<@ServerHighLevel>"},
                            {"roles", "list<@RoleHighLevel>"},
                            {"permission_definitions", "list<@PermissionDefinitionHighLevel>"},
                            {"current_user_permissions", "list<str>"},
                            {"active_artifact_endpoint_id", "str"}};
constexpr F kAgent[] = {{"id", "str"},         {"name", "str"},
                        {"description", "str"}, {"instructions", "str"},
                        {"creativity", "u32"},  {"timestamp_created", "u64"},
                        {"timestamp_updated", "u64"}, {"tools", "list<str>"}};
constexpr F kTool[] = {{"id", "str"},          {"name", "str"},
                       {"description", "str"}, {"tool_type", "str"},
                       {"config_json", "str"}, {"timestamp_created", "u64"},
                       {"timestamp_updated", "u64"}};
constexpr F kExtension[] = {{"id", "str"},
                            {"extension_id", "str"},
                            {"name", "str"},
                            {"version", "str"},
                            {"author", "str"},
                            {"description", "str"},
                            {"package_url", "str"},
                            {"payload_url", "str"},
                            {"payload_sha256", "str"},
                            {"manifest_json", "str"},
                            {"artifact_id", "opt<str>"},
                            {"timestamp_created", "u64"},
                            {"timestamp_updated", "u64"},
                            {"auto_install", "bool"}};

constexpr std::string_view M = kViewModulePath;

const ViewDescription kViews[] = {
    {"MemberHighLevel", " Member information flattened for dashboard/resource APIs.", M, false, kMember},
    {"UserInfoHighLevel", " User profile data returned by high-level dashboard APIs.", M, false, kUserInfo},
    {"ModelHighLevel", " Model metadata prepared for dashboard and workspace resource responses.", M, true, kModel},
    {"GroupHighLevel", " Group view combining models, agents, members, invites, and tools.", M, true, kGroup},
    {"ArtifactHighLevel", "", M, true, kArtifact},
    {"ServerHighLevel", " Server metadata exposed to the dashboard UI.", M, false, kServer},
    {"GetAvailableResourcesReplyHighLevel", " Complete resource snapshot returned by `get_available_resources`.", M,
     true, kSnapshot},
    {"GroupMemberPermissionsHighLevel", "", M, true, kGroupMemberPermissions},
    {"RoleHighLevel", "", M, true, kRole},
    {"PermissionDefinitionHighLevel", "", M, true, kPermissionDefinition},
    {"PendingInviteHighLevel", " Invite metadata with the optional member record attached.", M, false, kPendingInvite},
    {"WorkspaceHighLevel", " Workspace snapshot used by the dashboard resource endpoints.", M, true, kWorkspace},
    {"AgentHighLevel", " Agent metadata exposed to the dashboard UI.", M, false, kAgent},
    {"ToolHighLevel", " Tool metadata exposed to the dashboard UI.", M, false, kTool},
    {"ExtensionHighLevel", " Dashboard-distributed extension metadata exposed to the UI.", M, true, kExtension},
};

}  // namespace

std::span<const ViewDescription> view_descriptions() { return kViews; }

const ViewDescription* find_view_description(std::string_view name) {
  auto it = std::find_if(std::begin(kViews), std::end(kViews), [&](const ViewDescription& v) { return v.name == name; });
  return it == std::end(kViews) ? nullptr : &*it;
}

}  // namespace qel::high_level_objects
