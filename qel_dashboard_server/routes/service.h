// The Dashboard service as the server implements it: one operation per protocol method, each
// taking the decoded request message with the call's metadata and answering the reply message (with
// metadata of its own) or a gRPC status. Operations run as tasks of the runtime, never on gRPC's
// threads; `cancel` is cancelled when the caller goes away, and an operation that waits should
// wait on it.
//
// A few cheap methods have a second form, `<op>_at_once`, which the router tries first on the
// gRPC thread that read the request: it gives exactly the answer the operation would give when it
// can do so without blocking (no store read, no password hash, no wait of any kind), and nothing
// otherwise; the call then runs as a task like any other. The defaults give nothing; a service
// derived from DashboardServiceImpl that overrides echo or get_user_info overrides its form given
// at once as well, or those calls keep getting DashboardServiceImpl's answers.
//
// DashboardService declares every method's operation; DashboardServiceImpl (and a test's own
// service) implements them all.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/runtime/runtime.h"
#include "qel_dashboard/proto/qel_dashboard.pb.h"
#include "qel_dashboard_server/utils/clock.h"
#include "qel_dashboard_server/utils/rpc_status.h"

namespace qel::dashboard_server::routes {

template <class M>
struct Request {
  M message;
  Metadata metadata;  // every request header, "authorization" among them
  rt::CancellationToken cancel;
};

// A reply's bytes as pieces of memory held by `owner`, in order: the transport sends them as they
// are and lets go of `owner` once it is done with them, so bytes an operation keeps (and shares
// between calls) are not copied for each reply.
struct SharedBytes {
  std::shared_ptr<const void> owner;
  std::vector<std::string_view> pieces;
  size_t size() const {
    size_t n = 0;
    for (auto p : pieces) n += p.size();
    return n;
  }
};

template <class M>
struct Reply {
  M message;
  Metadata metadata;  // sent as response headers
  // When set, the reply's bytes as they go out, exactly what encoding the message they stand for
  // would give (`message` is then left empty): made by an operation that keeps its pieces encoded.
  std::optional<std::string> encoded{};
  // The same as pieces held elsewhere (at most one of `encoded` and `shared` is set).
  std::optional<SharedBytes> shared{};
};

template <class M>
using Answer = Result<Reply<M>, RpcStatus>;

template <class M>
Answer<M> reply(M message) {
  return Reply<M>{std::move(message), {}};
}

// A reply given by its encoded bytes (Reply::encoded).
template <class M>
Answer<M> reply_encoded(std::string encoded) {
  return Reply<M>{M(), {}, std::move(encoded)};
}
// A reply given by its encoded bytes held elsewhere (Reply::shared).
template <class M>
Answer<M> reply_shared(SharedBytes bytes) {
  return Reply<M>{M(), {}, std::nullopt, std::move(bytes)};
}

class DashboardService {
 public:
  virtual ~DashboardService() = default;
#define QEL_DASHBOARD_METHOD(Rpc, op, Req, Rep) \
  virtual Answer<::qel_dashboard::Rep> op(Request<::qel_dashboard::Req> request) const = 0;
#include "qel_dashboard/methods.def"
#undef QEL_DASHBOARD_METHOD

  // The answers given at once (see above).
  virtual std::optional<Answer<::qel_dashboard::StandardReply>> echo_at_once(
      const Request<::qel_dashboard::EchoObj>&) const {
    return std::nullopt;
  }
  virtual std::optional<Answer<::qel_dashboard::GetUserInfoReply>> get_user_info_at_once(
      const Request<::qel_dashboard::GetUserInfoObj>&) const {
    return std::nullopt;
  }
};

// The server's service. It holds no data: the database and the configuration are the process-wide
// ones (database::get_database, objects::server_config::server_config). Its clock stamps records
// and decides ages and windows (tests give a fixed one).
class DashboardServiceImpl : public DashboardService {
 public:
  explicit DashboardServiceImpl(const Clock& clock = system_clock()) : clock_(&clock) {}
  const Clock& clock() const { return *clock_; }

  // Accounts, sign-in and invitations.
  Answer<::qel_dashboard::StandardReply> register_user(Request<::qel_dashboard::RegisterUserObj> r) const override;
  Answer<::qel_dashboard::StandardReply> invite_user(Request<::qel_dashboard::InviteUserObj> r) const override;
  Answer<::qel_dashboard::StandardReply> accept_invite(Request<::qel_dashboard::AcceptInviteObj> r) const override;
  Answer<::qel_dashboard::StandardReply> reject_invite(Request<::qel_dashboard::RejectInviteObj> r) const override;
  Answer<::qel_dashboard::StandardReply> delete_invite(Request<::qel_dashboard::DeleteInviteObj> r) const override;
  Answer<::qel_dashboard::LoginReply> login(Request<::qel_dashboard::LoginObj> r) const override;
  Answer<::qel_dashboard::UsersList> search_user_by_username(
      Request<::qel_dashboard::SearchUserByUsernameObj> r) const override;
  Answer<::qel_dashboard::StandardReply> delete_user(Request<::qel_dashboard::DeleteUserObj> r) const override;
  Answer<::qel_dashboard::StandardReply> forgot_password(Request<::qel_dashboard::ForgotPasswordObj> r) const override;
  Answer<::qel_dashboard::StandardReply> send_extension_email(
      Request<::qel_dashboard::SendExtensionEmailObj> r) const override;
  Answer<::qel_dashboard::StandardReply> resend_activation_email(
      Request<::qel_dashboard::ResendActivationEmailObj> r) const override;
  Answer<::qel_dashboard::StandardReply> echo(Request<::qel_dashboard::EchoObj> r) const override;
  Answer<::qel_dashboard::GetInfoReply> get_info(Request<::qel_dashboard::GetInfoObj> r) const override;
  Answer<::qel_dashboard::GetUserInfoReply> get_user_info(Request<::qel_dashboard::GetUserInfoObj> r) const override;
  // Echo always; GetUserInfo while the caller's account is kept as current (check_auth).
  std::optional<Answer<::qel_dashboard::StandardReply>> echo_at_once(
      const Request<::qel_dashboard::EchoObj>& r) const override;
  std::optional<Answer<::qel_dashboard::GetUserInfoReply>> get_user_info_at_once(
      const Request<::qel_dashboard::GetUserInfoObj>& r) const override;
  Answer<::qel_dashboard::StandardReply> change_password(Request<::qel_dashboard::ChangePasswordObj> r) const override;

  // Workspaces, groups, roles and feedback.
  Answer<::qel_dashboard::ObjectAddedReply> add_workspace(Request<::qel_dashboard::AddWorkspaceObj> r) const override;
  Answer<::qel_dashboard::StandardReply> rename_workspace(Request<::qel_dashboard::RenameWorkspaceObj> r) const override;
  Answer<::qel_dashboard::StandardReply> delete_workspace(Request<::qel_dashboard::DeleteWorkspaceObj> r) const override;
  Answer<::qel_dashboard::StandardReply> leave_workspace(Request<::qel_dashboard::LeaveWorkspaceObj> r) const override;
  Answer<::qel_dashboard::StandardReply> remove_user_from_workspace(Request<::qel_dashboard::RemoveUserFromWorkspaceObj> r) const override;
  Answer<::qel_dashboard::ObjectAddedReply> add_group(Request<::qel_dashboard::AddGroupObj> r) const override;
  Answer<::qel_dashboard::StandardReply> rename_group(Request<::qel_dashboard::RenameGroupObj> r) const override;
  Answer<::qel_dashboard::StandardReply> delete_group(Request<::qel_dashboard::DeleteGroupObj> r) const override;
  Answer<::qel_dashboard::StandardReply> update_group_settings(Request<::qel_dashboard::UpdateGroupSettingsObj> r) const override;
  Answer<::qel_dashboard::StandardReply> add_user_to_group(Request<::qel_dashboard::AddUserToGroupObj> r) const override;
  Answer<::qel_dashboard::StandardReply> remove_user_from_group(Request<::qel_dashboard::RemoveUserFromGroupObj> r) const override;
  Answer<::qel_dashboard::StandardReply> set_group_member_permissions(Request<::qel_dashboard::SetGroupMemberPermissionsObj> r) const override;
  Answer<::qel_dashboard::ObjectAddedReply> add_role(Request<::qel_dashboard::AddRoleObj> r) const override;
  Answer<::qel_dashboard::StandardReply> update_role(Request<::qel_dashboard::UpdateRoleObj> r) const override;
  Answer<::qel_dashboard::StandardReply> delete_role(Request<::qel_dashboard::DeleteRoleObj> r) const override;
  Answer<::qel_dashboard::StandardReply> assign_role_to_user(Request<::qel_dashboard::AssignRoleToUserObj> r) const override;
  Answer<::qel_dashboard::StandardReply> remove_role_from_user(Request<::qel_dashboard::RemoveRoleFromUserObj> r) const override;
  Answer<::qel_dashboard::StandardReply> add_feedback_entry(Request<::qel_dashboard::AddFeedbackEntryObj> r) const override;
  Answer<::qel_dashboard::GetFeedbackEntriesReply> get_feedback_entries(Request<::qel_dashboard::GetFeedbackEntriesObj> r) const override;
  Answer<::qel_dashboard::StandardReply> delete_feedback_entry(Request<::qel_dashboard::DeleteFeedbackEntryObj> r) const override;
  Answer<::qel_dashboard::GetLastFeedbackTimestampReply> get_last_feedback_timestamp(Request<::qel_dashboard::GetLastFeedbackTimestampObj> r) const override;

  // Shared agents, tools, extensions, models and servers, and what a member may see of them.
  Answer<::qel_dashboard::ObjectAddedReply> add_agent(Request<::qel_dashboard::AddAgentObj> r) const override;
  Answer<::qel_dashboard::StandardReply> update_agent(Request<::qel_dashboard::UpdateAgentObj> r) const override;
  Answer<::qel_dashboard::StandardReply> delete_agent(Request<::qel_dashboard::DeleteAgentObj> r) const override;
  Answer<::qel_dashboard::StandardReply> link_agent(Request<::qel_dashboard::LinkAgentObj> r) const override;
  Answer<::qel_dashboard::StandardReply> unlink_agent(Request<::qel_dashboard::UnlinkAgentObj> r) const override;
  Answer<::qel_dashboard::ObjectAddedReply> add_tool(Request<::qel_dashboard::AddToolObj> r) const override;
  Answer<::qel_dashboard::StandardReply> update_tool(Request<::qel_dashboard::UpdateToolObj> r) const override;
  Answer<::qel_dashboard::StandardReply> delete_tool(Request<::qel_dashboard::DeleteToolObj> r) const override;
  Answer<::qel_dashboard::StandardReply> link_tool(Request<::qel_dashboard::LinkToolObj> r) const override;
  Answer<::qel_dashboard::StandardReply> unlink_tool(Request<::qel_dashboard::UnlinkToolObj> r) const override;
  Answer<::qel_dashboard::ObjectAddedReply> add_extension(Request<::qel_dashboard::AddExtensionObj> r) const override;
  Answer<::qel_dashboard::StandardReply> update_extension(Request<::qel_dashboard::UpdateExtensionObj> r) const override;
  Answer<::qel_dashboard::StandardReply> delete_extension(Request<::qel_dashboard::DeleteExtensionObj> r) const override;
  Answer<::qel_dashboard::StandardReply> link_extension(Request<::qel_dashboard::LinkExtensionObj> r) const override;
  Answer<::qel_dashboard::StandardReply> unlink_extension(Request<::qel_dashboard::UnlinkExtensionObj> r) const override;
  Answer<::qel_dashboard::ObjectAddedReply> add_model(Request<::qel_dashboard::AddModelObj> r) const override;
  Answer<::qel_dashboard::StandardReply> update_model(Request<::qel_dashboard::UpdateModelObj> r) const override;
  Answer<::qel_dashboard::StandardReply> delete_model(Request<::qel_dashboard::DeleteModelObj> r) const override;
  Answer<::qel_dashboard::StandardReply> link_model(Request<::qel_dashboard::LinkModelObj> r) const override;
  Answer<::qel_dashboard::StandardReply> unlink_model(Request<::qel_dashboard::UnlinkModelObj> r) const override;
  Answer<::qel_dashboard::ObjectAddedReply> add_server(Request<::qel_dashboard::AddServerObj> r) const override;
  Answer<::qel_dashboard::StandardReply> update_server(Request<::qel_dashboard::UpdateServerObj> r) const override;
  Answer<::qel_dashboard::StandardReply> delete_server(Request<::qel_dashboard::DeleteServerObj> r) const override;
  Answer<::qel_dashboard::GetAvailableResourcesReply> get_available_resources(
      Request<::qel_dashboard::GetAvailableResourcesObj> r) const override;

  // Artifacts and their storage endpoints.
  Answer<::qel_dashboard::InitUploadReply> init_upload(Request<::qel_dashboard::InitUploadObj> r) const override;
  Answer<::qel_dashboard::UploadChunkReply> upload_chunk(Request<::qel_dashboard::UploadChunkObj> r) const override;
  Answer<::qel_dashboard::CreateArtifactDownloadLinkReply> create_artifact_download_link(
      Request<::qel_dashboard::CreateArtifactDownloadLinkObj> r) const override;
  Answer<::qel_dashboard::ListArtifactsReply> list_artifacts(Request<::qel_dashboard::ListArtifactsObj> r) const override;
  Answer<::qel_dashboard::StandardReply> delete_artifact(Request<::qel_dashboard::DeleteArtifactObj> r) const override;
  Answer<::qel_dashboard::ListArtifactEndpointsReply> list_artifact_endpoints(
      Request<::qel_dashboard::ListArtifactEndpointsObj> r) const override;
  Answer<::qel_dashboard::ObjectAddedReply> create_artifact_endpoint(
      Request<::qel_dashboard::CreateArtifactEndpointObj> r) const override;
  Answer<::qel_dashboard::StandardReply> update_artifact_endpoint(
      Request<::qel_dashboard::UpdateArtifactEndpointObj> r) const override;
  Answer<::qel_dashboard::StandardReply> delete_artifact_endpoint(
      Request<::qel_dashboard::DeleteArtifactEndpointObj> r) const override;
  Answer<::qel_dashboard::StandardReply> set_active_artifact_endpoint(
      Request<::qel_dashboard::SetActiveArtifactEndpointObj> r) const override;

  // The workspace file tree, folder-group links and filesystem sandbox grants.
  Answer<::qel_dashboard::ListWorkspaceFilesReply> list_workspace_files(Request<::qel_dashboard::ListWorkspaceFilesObj> r) const override;
  Answer<::qel_dashboard::CountWorkspaceFilesReply> count_workspace_files(Request<::qel_dashboard::ListWorkspaceFilesObj> r) const override;
  Answer<::qel_dashboard::ListWorkspaceFilesReply> list_dir(Request<::qel_dashboard::ListDirObj> r) const override;
  Answer<::qel_dashboard::CountWorkspaceFilesReply> count_files(Request<::qel_dashboard::ListDirObj> r) const override;
  Answer<::qel_dashboard::ObjectAddedReply> create_workspace_folder(Request<::qel_dashboard::CreateWorkspaceFolderObj> r) const override;
  Answer<::qel_dashboard::ObjectAddedReply> create_folder(Request<::qel_dashboard::CreateFolderObj> r) const override;
  Answer<::qel_dashboard::StandardReply> move_workspace_file(Request<::qel_dashboard::MoveWorkspaceFileObj> r) const override;
  Answer<::qel_dashboard::StandardReply> rename_workspace_file(Request<::qel_dashboard::RenameWorkspaceFileObj> r) const override;
  Answer<::qel_dashboard::StandardReply> delete_workspace_file(Request<::qel_dashboard::DeleteWorkspaceFileObj> r) const override;
  Answer<::qel_dashboard::StandardReply> delete_file(Request<::qel_dashboard::DeleteFileObj> r) const override;
  Answer<::qel_dashboard::StandardReply> link_workspace_folder_to_group(Request<::qel_dashboard::LinkWorkspaceFolderToGroupObj> r) const override;
  Answer<::qel_dashboard::StandardReply> unlink_workspace_folder_from_group(Request<::qel_dashboard::UnlinkWorkspaceFolderFromGroupObj> r) const override;
  Answer<::qel_dashboard::StandardReply> update_workspace_file_permissions(Request<::qel_dashboard::UpdateWorkspaceFilePermissionsObj> r) const override;
  Answer<::qel_dashboard::ObjectAddedReply> add_filesystem_sandbox_grant(Request<::qel_dashboard::AddFilesystemSandboxGrantObj> r) const override;
  Answer<::qel_dashboard::ListFilesystemSandboxGrantsReply> list_filesystem_sandbox_grants(Request<::qel_dashboard::ListFilesystemSandboxGrantsObj> r) const override;
  Answer<::qel_dashboard::StandardReply> update_filesystem_sandbox_grant(Request<::qel_dashboard::UpdateFilesystemSandboxGrantObj> r) const override;
  Answer<::qel_dashboard::StandardReply> delete_filesystem_sandbox_grant(Request<::qel_dashboard::DeleteFilesystemSandboxGrantObj> r) const override;
  Answer<::qel_dashboard::InitUploadReply> init_workspace_file_upload(Request<::qel_dashboard::InitWorkspaceFileUploadObj> r) const override;
  Answer<::qel_dashboard::InitUploadReply> init_workspace_file_replacement(Request<::qel_dashboard::InitWorkspaceFileReplacementObj> r) const override;
  Answer<::qel_dashboard::CreateArtifactDownloadLinkReply> create_workspace_file_download_link(
      Request<::qel_dashboard::CreateWorkspaceFileDownloadLinkObj> r) const override;
  Answer<::qel_dashboard::CreateArtifactDownloadLinkReply> create_file_download_link(
      Request<::qel_dashboard::CreateFileDownloadLinkObj> r) const override;

 private:
  const Clock* clock_;
};

}  // namespace qel::dashboard_server::routes
