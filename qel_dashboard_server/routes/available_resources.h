// Everything a member may see, in one reply: the member's workspaces (as a member, through a group
// or through an invitation) with their groups, roles, the permission catalogue and the member's own
// keys; the pending invitations the member may see; the members, models, agents, tools, servers and
// extensions those workspaces and groups list, each keyed by its id; and the built-in public model,
// which a caller that did not sign in receives alone.
//
// A member who holds any catalogue key in a workspace manages it and sees all of it; a plain member
// sees only what the member's groups list. Secrets stay with those who handle them: a server's
// access key only for callers holding "manage_servers" in a workspace listing the server, another
// account's e-mail address only for callers holding "manage_users" or "invite_users" in a workspace
// listing that account as member; otherwise those texts are empty.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/docdb/database.h"
#include "qel_dashboard/proto/qel_dashboard.pb.h"
#include "qel_dashboard_server/objects/model.h"
#include "qel_dashboard_server/objects/pending_invite.h"
#include "qel_dashboard_server/objects/server_config.h"
#include "qel_dashboard_server/objects/shared_resources.h"
#include "qel_dashboard_server/objects/tool.h"
#include "qel_dashboard_server/objects/user.h"
#include "qel_dashboard_server/objects/workspace.h"
#include "qel_dashboard_server/utils/rpc_status.h"

namespace qel::dashboard_server::routes {

// The one built-in public model: id, kind and its key in the model mapping.
inline constexpr std::string_view kPublicModelId = "text_embedding.QelTarvelModel";
inline constexpr std::string_view kPublicModelKeyPrefix = "public_model_base_";
// Id and name of the workspace and group that accounts of the public e-mail domain receive.
inline constexpr std::string_view kPublicWorkspaceId = "public";
inline constexpr std::string_view kPublicWorkspaceName = "Public";

// Member {id, username, full name}, and the e-mail address `with_email`.
qel_dashboard::Member member_to_message(const records::User& user, bool with_email);
// An invitation as the reply lists it; `is_mine` for the account it is addressed to.
qel_dashboard::PendingInvite invite_to_message(const records::PendingInvite& invite, bool is_mine);
// Role {id, name, permissions, members}: ids as key texts, lists in order.
qel_dashboard::Role role_to_message(const records::Role& role);
// Group {id, name, members, models, agents, tools, member_permissions, retention flag, extensions};
// the workspace id and times are not sent.
qel_dashboard::Group group_to_message(const records::Group& group);
// Every message whose id is the key text of a group of `replacing` removed, and the groups of
// `replacing` added after the others in their order (of several with one key, the last), in one
// pass over both: as removing each group's messages and adding it again, one group at a time.
void replace_group_messages(google::protobuf::RepeatedPtrField<qel_dashboard::Group>& groups,
                            const std::vector<records::Group>& replacing);
// True for an activated account whose address, trimmed and with A-Z lowered, ends in "@" and the
// domain (compared in lower case); never for an empty domain.
bool is_public_workspace_account(const records::User& user, std::string_view domain);
// "chatLlm", "text2Video", "text2Image", "textEmbedding", "other", in the list's order.
std::vector<std::string> model_type_names(const std::vector<records::ModelType>& types);
// The model as the protocol carries it: the entry in its compact bytes, the extra settings as
// compact JSON text with object members in key order, location "Local" / "private_server" /
// "Cloud", safety level "High" / "Medium" / "Low".
Result<qel_dashboard::ModelObject, RpcStatus> model_to_message(const records::Model& model);
// An agent, tool, extension or server as the reply's mappings carry it; a server's access key only
// `with_access_key`.
qel_dashboard::AgentObject agent_to_message(const records::Agent& agent);
qel_dashboard::ToolObject tool_to_message(const records::Tool& tool);
qel_dashboard::ExtensionObject extension_to_message(const records::Extension& extension);
qel_dashboard::ServerObject server_to_message(const records::Server& server, bool with_access_key);
// The built-in public models under their keys ("public_model_base_0", ...), downloaded from
// `base_url`.
Result<std::vector<std::pair<std::string, qel_dashboard::ModelObject>>, RpcStatus> public_model_entries(
    const url::Url& base_url);

// The reply for this account, or for a caller that did not sign in (no user): then only the
// built-in public model entries. Internal "User should exist in db" when the account is gone.
Result<qel_dashboard::GetAvailableResourcesReply, RpcStatus> get_available_resources(
    docdb::Database& db, const std::optional<docdb::RecordId>& user,
    const objects::server_config::ServerConfig& config);

// No less than what the workspace adds to any account's reply: its entry as one who holds every
// key its roles give sees it (all of its lists, groups and roles, every address and access key),
// the invitations into it, and the records those list in the mappings. An account's reply is no
// more than what it holds outside the workspace plus this. None (0) for a workspace that is gone.
Result<size_t, RpcStatus> workspace_view_size(docdb::Database& db, const docdb::RecordId& workspace_id);

// The tables get_available_resources reads: a reply, or its size, kept from before a commit that
// changed none of them is still the reply (under the same configuration).
const std::vector<std::string>& resource_tables();

}  // namespace qel::dashboard_server::routes
