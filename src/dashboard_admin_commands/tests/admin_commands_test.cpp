// Every dashboard administration command against the loopback stand-in dashboard: one table of
// the commands with what each answers without a client, for a scripted failure status and for a
// reply (byte for byte), whether its token is looked at before the lock, and the exact request
// bytes it sends.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"
#include "qel-objects/src/compact.h"
#include "qel_dashboard/proto/qel_dashboard.pb.h"
#include "src/dashboard_admin_commands/handlers.h"
#include "src/dashboard_commands/init_client.h"
#include "src/dashboard_commands/tests/answers.h"
#include "testing/fake_dashboard.h"

namespace qel::dashboard_admin_commands {
namespace {

using qel::dashboard_commands::testing::outcome;
using qel::dashboard_commands::testing::ok;
using qel::dashboard_commands::testing::error;
using qel::dashboard_commands::testing::kMessage;
using qel::dashboard_commands::testing::kStatusText;
using qel::testing::FakeDashboard;
using qel::testing::FakeDashboardAnswer;
using Holder = app::DashboardClientHolderState;
using qel_objects::model::ModelType;

const std::string kRefusedText =
    "code: 'Client specified an invalid argument', message: \"token is not a valid header value\"";

using FailureForm = std::function<Json(const std::string& status_text)>;
FailureForm text(std::string prefix) {
  return [prefix](const std::string& t) { return Json(prefix + t); };
}
FailureForm object(std::string code, std::string prefix = "") {
  return [code, prefix](const std::string& t) { return Json{{"message", prefix + t}, {"status", code}}; };
}
Json no_client(const std::string& code, const std::string& message = "Dashboard Client needs to be initialized!") {
  return Json{{"error", code}, {"message", message}};
}
const Json kGet = no_client("get_client_not_defined");
const Json kClient = no_client("client_not_defined");

template <class M>
std::string bytes(const std::function<void(M&)>& fill) {
  M m;
  fill(m);
  return m.SerializeAsString();
}

struct RowCase {
  std::string command;
  std::string method;
  std::function<CommandResult(Holder&, const std::string& token)> run;
  bool added;           // the method answers ObjectAddedReply (else StandardReply)
  std::string success;  // the answer to the reply, byte for byte
  Json no_client;
  FailureForm failure;
  std::string request;  // the request bytes sent
  bool token_first = false;
  std::string reply = {};  // the reply bytes of a method that answers neither of the two
};

const std::string kFull = R"({"message":"error","result":"done","status":"ok"})";
const std::string kPlain = R"({"status":"ok"})";

qel_objects::model::ModelDownloadEntry sample_entry() {
  qel_objects::model::NormalHttp http;
  http.url = url::Url::parse("http://h.example/m.gguf").value();
  http.output_file = "m.gguf";
  http.auto_download = true;
  return http;
}

add_extension::DashboardExtensionInput sample_extension() {
  return {"Ext", "ext.id", "1.0", "ann", "d", "http://p", "http://q", "abc", "{}", std::nullopt, true};
}

// Three-text requests of the link, unlink and folder commands.
template <class M>
std::string three(const std::string& a, const std::string& b, const std::string& c,
                  void (M::*set_c)(const std::string&)) {
  return bytes<M>([&](M& m) {
    m.set_workspace_id(a);
    m.set_group_id(b);
    (m.*set_c)(c);
  });
}

std::vector<RowCase> cases() {
  std::vector<RowCase> out;
  auto full_link = [&](std::string cmd, std::string method, auto handler, std::string prefix, std::string request) {
    out.push_back({cmd, method, [handler](Holder& h, const std::string& t) { return handler(h, t, "w", "g", "x"); },
                   false, kFull, kGet, text(prefix), request});
  };
  namespace q = qel_dashboard;
  full_link("link_tool", "LinkTool", handle_link_tool,
            "Link tool error: ", three<q::LinkToolObj>("w", "g", "x", &q::LinkToolObj::set_tool_id));
  full_link("link_model", "LinkModel", handle_link_model,
            "Link model error: ", three<q::LinkModelObj>("w", "g", "x", &q::LinkModelObj::set_model_id));
  full_link("link_extension", "LinkExtension", handle_link_extension, "Link extension error: ",
            three<q::LinkExtensionObj>("w", "g", "x", &q::LinkExtensionObj::set_dashboard_extension_id));
  full_link("link_agent", "LinkAgent", handle_link_agent,
            "Link agent error: ", three<q::LinkAgentObj>("w", "g", "x", &q::LinkAgentObj::set_agent_id));
  full_link("unlink_tool", "UnlinkTool", handle_unlink_tool,
            "Unlink tool error: ", three<q::UnlinkToolObj>("w", "g", "x", &q::UnlinkToolObj::set_tool_id));
  full_link("unlink_model", "UnlinkModel", handle_unlink_model,
            "Unlink model error: ", three<q::UnlinkModelObj>("w", "g", "x", &q::UnlinkModelObj::set_model_id));
  full_link("unlink_extension", "UnlinkExtension", handle_unlink_extension, "Unlink extension error: ",
            three<q::UnlinkExtensionObj>("w", "g", "x", &q::UnlinkExtensionObj::set_dashboard_extension_id));
  full_link("unlink_agent", "UnlinkAgent", handle_unlink_agent,
            "Unlink agent error: ", three<q::UnlinkAgentObj>("w", "g", "x", &q::UnlinkAgentObj::set_agent_id));

  // Workspace, folder and member commands: (workspace, a, b) with the fields named per message.
  auto two = [](auto fill) { return fill; };
  (void)two;
  out.push_back(
      {"link_workspace_folder_to_group", "LinkWorkspaceFolderToGroup",
       [](Holder& h, const std::string& t) { return handle_link_workspace_folder_to_group(h, t, "w", "f", "g"); },
       false, kFull, kClient, object("link_workspace_folder_to_group_error"),
       bytes<q::LinkWorkspaceFolderToGroupObj>([](auto& m) {
         m.set_workspace_id("w");
         m.set_folder_id("f");
         m.set_group_id("g");
       })});
  out.push_back(
      {"unlink_workspace_folder_from_group", "UnlinkWorkspaceFolderFromGroup",
       [](Holder& h, const std::string& t) { return handle_unlink_workspace_folder_from_group(h, t, "w", "f", "g"); },
       false, kFull, kClient, object("unlink_workspace_folder_from_group_error"),
       bytes<q::UnlinkWorkspaceFolderFromGroupObj>([](auto& m) {
         m.set_workspace_id("w");
         m.set_folder_id("f");
         m.set_group_id("g");
       })});
  out.push_back({"delete_workspace", "DeleteWorkspace",
                 [](Holder& h, const std::string& t) { return handle_delete_workspace(h, t, "w"); }, false, kFull, kGet,
                 text("Delete workspace error: "),
                 bytes<q::DeleteWorkspaceObj>([](auto& m) { m.set_workspace_id("w"); })});
  out.push_back({"delete_tool", "DeleteTool",
                 [](Holder& h, const std::string& t) { return handle_delete_tool(h, t, "w", "x"); }, false, kFull, kGet,
                 text("Delete tool error: "), bytes<q::DeleteToolObj>([](auto& m) {
                   m.set_workspace_id("w");
                   m.set_tool_id("x");
                 })});
  out.push_back({"delete_server", "DeleteServer",
                 [](Holder& h, const std::string& t) { return handle_delete_server(h, t, "w", "x"); }, false, kFull,
                 kGet, text("Delete server error: "), bytes<q::DeleteServerObj>([](auto& m) {
                   m.set_workspace_id("w");
                   m.set_server_id("x");
                 })});
  out.push_back({"delete_role", "DeleteRole",
                 [](Holder& h, const std::string& t) { return handle_delete_role(h, t, "w", "x"); }, false, kPlain,
                 kClient, object("error", "Delete role error: "), bytes<q::DeleteRoleObj>([](auto& m) {
                   m.set_workspace_id("w");
                   m.set_role_id("x");
                 }),
                 true});
  out.push_back({"delete_model", "DeleteModel",
                 [](Holder& h, const std::string& t) { return handle_delete_model(h, t, "w", "x"); }, false, kFull,
                 kGet, text("Delete model error: "), bytes<q::DeleteModelObj>([](auto& m) {
                   m.set_workspace_id("w");
                   m.set_model_id("x");
                 })});
  out.push_back({"delete_invite", "DeleteInvite",
                 [](Holder& h, const std::string& t) { return handle_delete_invite(h, t, "x"); }, false, kFull, kGet,
                 text("Delete invite error: "), bytes<q::DeleteInviteObj>([](auto& m) { m.set_invite_id("x"); })});
  out.push_back({"delete_group", "DeleteGroup",
                 [](Holder& h, const std::string& t) { return handle_delete_group(h, t, "w", "x"); }, false, kFull,
                 kGet, text("Delete group error: "), bytes<q::DeleteGroupObj>([](auto& m) {
                   m.set_workspace_id("w");
                   m.set_group_id("x");
                 })});
  out.push_back({"delete_artifact_endpoint", "DeleteArtifactEndpoint",
                 [](Holder& h, const std::string& t) { return handle_delete_artifact_endpoint(h, t, "w", "x"); }, false,
                 kPlain, kClient, object("delete_artifact_endpoint_error"),
                 bytes<q::DeleteArtifactEndpointObj>([](auto& m) {
                   m.set_workspace_id("w");
                   m.set_endpoint_id("x");
                 }),
                 true});
  out.push_back({"delete_artifact", "DeleteArtifact",
                 [](Holder& h, const std::string& t) { return handle_delete_artifact(h, t, "w", "x"); }, false, kFull,
                 kClient, object("delete_artifact_error"), bytes<q::DeleteArtifactObj>([](auto& m) {
                   m.set_workspace_id("w");
                   m.set_artifact_id("x");
                 })});
  out.push_back({"delete_extension", "DeleteExtension",
                 [](Holder& h, const std::string& t) { return handle_delete_extension(h, t, "w", "x"); }, false, kFull,
                 kGet, text("Delete extension error: "), bytes<q::DeleteExtensionObj>([](auto& m) {
                   m.set_workspace_id("w");
                   m.set_dashboard_extension_id("x");
                 })});
  out.push_back({"delete_agent", "DeleteAgent",
                 [](Holder& h, const std::string& t) { return handle_delete_agent(h, t, "w", "x"); }, false, kFull,
                 kGet, text("Delete agent error: "), bytes<q::DeleteAgentObj>([](auto& m) {
                   m.set_workspace_id("w");
                   m.set_agent_id("x");
                 })});
  out.push_back({"assign_role_to_user", "AssignRoleToUser",
                 [](Holder& h, const std::string& t) { return handle_assign_role_to_user(h, t, "w", "r", "u"); }, false,
                 kPlain, kClient, object("error", "Assign role error: "), bytes<q::AssignRoleToUserObj>([](auto& m) {
                   m.set_workspace_id("w");
                   m.set_role_id("r");
                   m.set_user_id("u");
                 }),
                 true});
  out.push_back({"add_user_to_group", "AddUserToGroup",
                 [](Holder& h, const std::string& t) { return handle_add_user_to_group(h, t, "w", "g", "u"); }, false,
                 kFull, kClient, object("error", "Add user to group error: "), bytes<q::AddUserToGroupObj>([](auto& m) {
                   m.set_workspace_id("w");
                   m.set_group_id("g");
                   m.set_user_id("u");
                 }),
                 true});
  out.push_back({"remove_role_from_user", "RemoveRoleFromUser",
                 [](Holder& h, const std::string& t) { return handle_remove_role_from_user(h, t, "w", "r", "u"); },
                 false, kPlain, kClient, object("error", "Remove role error: "),
                 bytes<q::RemoveRoleFromUserObj>([](auto& m) {
                   m.set_workspace_id("w");
                   m.set_role_id("r");
                   m.set_user_id("u");
                 })});
  out.push_back({"remove_user_from_workspace", "RemoveUserFromWorkspace",
                 [](Holder& h, const std::string& t) { return handle_remove_user_from_workspace(h, t, "w", "u"); },
                 false, kFull, kGet, object("error", "Remove user from workspace error: "),
                 bytes<q::RemoveUserFromWorkspaceObj>([](auto& m) {
                   m.set_workspace_id("w");
                   m.set_user_id("u");
                 })});
  out.push_back({"remove_user_from_group", "RemoveUserFromGroup",
                 [](Holder& h, const std::string& t) { return handle_remove_user_from_group(h, t, "w", "g", "u"); },
                 false, kFull, kGet, object("error", "Remove user from group error: "),
                 bytes<q::RemoveUserFromGroupObj>([](auto& m) {
                   m.set_workspace_id("w");
                   m.set_group_id("g");
                   m.set_user_id("u");
                 })});
  out.push_back({"rename_workspace", "RenameWorkspace",
                 [](Holder& h, const std::string& t) { return handle_rename_workspace(h, t, "w", "N"); }, false, kPlain,
                 no_client("client_not_defined", "Client not yet initialized"), object("rename_workspace_error"),
                 bytes<q::RenameWorkspaceObj>([](auto& m) {
                   m.set_workspace_id("w");
                   m.set_new_name("N");
                 })});
  out.push_back({"rename_group", "RenameGroup",
                 [](Holder& h, const std::string& t) { return handle_rename_group(h, t, "w", "g", ""); }, false, kPlain,
                 kClient, object("rename_group_error"), bytes<q::RenameGroupObj>([](auto& m) {
                   m.set_workspace_id("w");
                   m.set_group_id("g");
                 })});
  out.push_back({"set_active_artifact_endpoint", "SetActiveArtifactEndpoint",
                 [](Holder& h, const std::string& t) { return handle_set_active_artifact_endpoint(h, t, "w", "e"); },
                 false, kPlain, kClient, object("set_active_artifact_endpoint_error"),
                 bytes<q::SetActiveArtifactEndpointObj>([](auto& m) {
                   m.set_workspace_id("w");
                   m.set_endpoint_id("e");
                 })});
  out.push_back({"set_group_member_permissions", "SetGroupMemberPermissions",
                 [](Holder& h, const std::string& t) {
                   return handle_set_group_member_permissions(h, t, "w", "g", "u", {"a", "a", ""});
                 },
                 false, kPlain, kClient, object("error", "Set group member permissions error: "),
                 bytes<q::SetGroupMemberPermissionsObj>([](auto& m) {
                   m.set_workspace_id("w");
                   m.set_group_id("g");
                   m.set_user_id("u");
                   for (auto p : {"a", "a", ""}) m.add_permissions(p);
                 })});
  out.push_back({"update_group_settings", "UpdateGroupSettings",
                 [](Holder& h, const std::string& t) { return handle_update_group_settings(h, t, "w", "g", true); },
                 false, kPlain, kClient, object("update_group_settings_error"),
                 bytes<q::UpdateGroupSettingsObj>([](auto& m) {
                   m.set_workspace_id("w");
                   m.set_group_id("g");
                   m.set_allow_local_message_retention_on_removal(true);
                 })});
  out.push_back({"update_role", "UpdateRole",
                 [](Holder& h, const std::string& t) {
                   return handle_update_role(h, t, "w", "r", "N", {"p1", "p2"});
                 },
                 false, kPlain, kClient, object("error", "Update role error: "), bytes<q::UpdateRoleObj>([](auto& m) {
                   m.set_workspace_id("w");
                   m.set_role_id("r");
                   m.set_name("N");
                   m.add_permissions("p1");
                   m.add_permissions("p2");
                 })});
  out.push_back({"update_server", "UpdateServer",
                 [](Holder& h, const std::string& t) { return handle_update_server(h, t, "w", "s", "N", "addr", ""); },
                 false, kFull, kGet, text("Update server error: "), bytes<q::UpdateServerObj>([](auto& m) {
                   m.set_workspace_id("w");
                   m.set_server_id("s");
                   m.mutable_server()->set_name("N");
                   m.mutable_server()->set_address("addr");
                 })});
  out.push_back({"invite_user", "InviteUser",
                 [](Holder& h, const std::string& t) {
                   q::InviteUserObj obj;
                   obj.set_workspace_id("w");
                   obj.set_group_id("");
                   return handle_invite_user(t, h, obj);
                 },
                 false, R"({"result":"done","status":"error"})", kGet, text("Invite error: "),
                 bytes<q::InviteUserObj>([](auto& m) {
                   m.set_workspace_id("w");
                   m.set_group_id("");
                 })});
  out.push_back({"list_artifacts", "ListArtifacts",
                 [](Holder& h, const std::string& t) { return handle_list_artifacts(h, t, "w"); }, false,
                 R"({"artifacts":[{"artifactEndpointId":"","artifactEndpointName":"","contentType":null,)"
                 R"("createdAt":"","fileSize":3,"filename":"f","groupId":null,"id":"a1","isComplete":true,)"
                 R"("metadata":{},"objectKey":"","resourceType":null,"status":"","uploadedSize":0,"userId":"",)"
                 R"("workspaceId":"w"}],"status":"ok"})",
                 kClient, object("list_artifacts_error"),
                 bytes<q::ListArtifactsObj>([](auto& m) { m.set_workspace_id("w"); }), false,
                 bytes<q::ListArtifactsReply>([](auto& m) {
                   auto* a = m.add_artifacts();
                   a->set_id("a1");
                   a->set_filename("f");
                   a->set_workspace_id("w");
                   a->set_file_size(3);
                   a->set_is_complete(true);
                 })});
  out.push_back({"list_artifact_endpoints", "ListArtifactEndpoints",
                 [](Holder& h, const std::string& t) { return handle_list_artifact_endpoints(h, t, "w"); }, false,
                 R"({"endpoints":[{"bucket":"b","endpoint":null,"hasAccessKeyId":true,"hasSecretAccessKey":true,)"
                 R"("id":"e1","isActive":true,"keyPrefix":"","name":"S3","pathStyle":false,"provider":"s3",)"
                 R"("publicBaseUrl":"","region":"r","timestampCreated":5,"timestampUpdated":0,"workspaceId":"w"}],)"
                 R"("status":"ok"})",
                 kClient, object("list_artifact_endpoints_error"),
                 bytes<q::ListArtifactEndpointsObj>([](auto& m) { m.set_workspace_id("w"); }), false,
                 bytes<q::ListArtifactEndpointsReply>([](auto& m) {
                   auto* e = m.add_endpoints();
                   e->set_id("e1");
                   e->set_workspace_id("w");
                   e->set_name("S3");
                   e->set_provider("s3");
                   e->set_region("r");
                   e->set_bucket("b");
                   e->set_is_active(true);
                   e->set_has_access_key_id(true);
                   e->set_has_secret_access_key(true);
                   e->set_timestamp_created(5);
                 })});

  // The creation commands: request first, ObjectAddedReply.
  out.push_back({"create_workspace", "AddWorkspace",
                 [](Holder& h, const std::string& t) { return handle_create_workspace(h, t, "\u00a0 My  space\t"); },
                 true, kPlain, kClient, text(""), bytes<q::AddWorkspaceObj>([](auto& m) { m.set_name("My  space"); }),
                 true});
  out.push_back({"add_tool", "AddTool",
                 [](Holder& h, const std::string& t) { return handle_add_tool(h, "N", "D", "T", "{bad", "w", t); },
                 true, kPlain, kClient, object("add_tool_error"), bytes<q::AddToolObj>([](auto& m) {
                   m.set_workspace_id("w");
                   auto* tool = m.mutable_tool();
                   tool->set_name("N");
                   tool->set_description("D");
                   tool->set_tool_type("T");
                   tool->set_config_json("{bad");
                 }),
                 true});
  out.push_back(
      {"update_tool", "UpdateTool",
       [](Holder& h, const std::string& t) { return handle_update_tool(h, "x", "N", "D", "T", "{}", "w", t); }, false,
       kPlain, kGet, object("update_tool_error"), bytes<q::UpdateToolObj>([](auto& m) {
         m.set_workspace_id("w");
         m.set_tool_id("x");
         auto* tool = m.mutable_tool();
         tool->set_name("N");
         tool->set_description("D");
         tool->set_tool_type("T");
         tool->set_config_json("{}");
       })});
  out.push_back(
      {"add_server", "AddServer",
       [](Holder& h, const std::string& t) { return handle_add_server(h, "N", "addr", "secret-key", "w", t); }, true,
       kPlain, kClient, object("add_server_error"), bytes<q::AddServerObj>([](auto& m) {
         m.set_workspace_id("w");
         m.mutable_server()->set_name("N");
         m.mutable_server()->set_address("addr");
         m.mutable_server()->set_api_key("secret-key");
       }),
       true});
  out.push_back({"add_role", "AddRole",
                 [](Holder& h, const std::string& t) { return handle_add_role(h, t, "w", "N", {}); }, true,
                 R"({"createdId":"g7","message":"error","result":"made","status":"ok"})", kClient,
                 object("error", "Add role error: "), bytes<q::AddRoleObj>([](auto& m) {
                   m.set_workspace_id("w");
                   m.set_name("N");
                 }),
                 true});
  out.push_back(
      {"add_agent", "AddAgent",
       [](Holder& h, const std::string& t) { return handle_add_agent(h, "N", "D", "I", 255, "w", t, {"t1"}); }, true,
       R"({"id":"g7","status":"ok"})", kClient, object("add_agent_error"), bytes<q::AddAgentObj>([](auto& m) {
         m.set_workspace_id("w");
         auto* a = m.mutable_agent();
         a->set_name("N");
         a->set_description("D");
         a->set_instructions("I");
         a->set_creativity(255);
         a->add_tools("t1");
       }),
       true});
  out.push_back(
      {"update_agent", "UpdateAgent",
       [](Holder& h, const std::string& t) { return handle_update_agent(h, "x", "N", "D", "I", 7, "w", t, {}); }, false,
       kPlain, kGet, object("update_agent_error"), bytes<q::UpdateAgentObj>([](auto& m) {
         m.set_workspace_id("w");
         m.set_agent_id("x");
         auto* a = m.mutable_agent();
         a->set_name("N");
         a->set_description("D");
         a->set_instructions("I");
         a->set_creativity(7);
       })});
  const std::string entry_bytes = qel_objects::model::serialize_compact(sample_entry()).value();
  const Json extra = Json::parse(R"({"b":[1,{"z":null,"A":"\/é"}],"a":true})");
  const std::string extra_text = R"({"a":true,"b":[1,{"A":"/é","z":null}]})";
  auto model = [entry_bytes, extra_text](q::ModelObject* m) {
    m->set_name("N");
    m->add_modeltype("chatLlm");
    m->add_modeltype("other");
    m->add_modeltype("chatLlm");
    m->set_entry(entry_bytes);
    m->set_extrasettingsjson(extra_text);
    m->set_location("loc");
    m->set_safetylevel("safe");
  };
  const std::vector<ModelType> types = {ModelType::ChatLlm, ModelType::Other, ModelType::ChatLlm};
  out.push_back({"add_model", "AddModel",
                 [types, extra](Holder& h, const std::string& t) {
                   return handle_add_model(h, sample_entry(), "N", "w", {"g1", ""}, types, t, extra, "loc", "safe");
                 },
                 true, R"({"modelId":"g7","status":"ok"})", kClient, object("add_model_error"),
                 bytes<q::AddModelObj>([&](auto& m) {
                   m.set_workspace_id("w");
                   model(m.mutable_model());
                   m.add_group_ids("g1");
                   m.add_group_ids("");
                 }),
                 true});
  out.push_back({"update_model", "UpdateModel",
                 [types, extra](Holder& h, const std::string& t) {
                   return handle_update_model(h, "x", sample_entry(), "N", "w", types, t, extra, "loc", "safe");
                 },
                 false, kPlain, kClient, object("update_model_error"), bytes<q::UpdateModelObj>([&](auto& m) {
                   m.set_workspace_id("w");
                   m.set_model_id("x");
                   model(m.mutable_model());
                 })});
  auto extension = [](q::ExtensionObject* e) {
    e->set_name("Ext");
    e->set_extension_id("ext.id");
    e->set_version("1.0");
    e->set_author("ann");
    e->set_description("d");
    e->set_package_url("http://p");
    e->set_payload_url("http://q");
    e->set_payload_sha256("abc");
    e->set_manifest_json("{}");
    e->set_auto_install(true);
  };
  out.push_back({"add_extension", "AddExtension",
                 [](Holder& h, const std::string& t) { return handle_add_extension(h, "w", sample_extension(), t); },
                 true, R"({"createdId":"g7","status":"ok"})", kClient, object("add_extension_error"),
                 bytes<q::AddExtensionObj>([&](auto& m) {
                   m.set_workspace_id("w");
                   extension(m.mutable_extension());
                 }),
                 true});
  out.push_back({"update_extension", "UpdateExtension",
                 [](Holder& h, const std::string& t) {
                   auto input = sample_extension();
                   input.artifact_id = "";
                   return handle_update_extension(h, "w", "x", input, t);
                 },
                 false, kPlain, kGet, object("update_extension_error"), bytes<q::UpdateExtensionObj>([&](auto& m) {
                   m.set_workspace_id("w");
                   m.set_dashboard_extension_id("x");
                   extension(m.mutable_extension());
                   m.mutable_extension()->set_artifact_id("");
                 })});
  out.push_back({"create_artifact_endpoint", "CreateArtifactEndpoint",
                 [](Holder& h, const std::string& t) {
                   create_artifact_endpoint::CreateArtifactEndpointPayload p{
                       "w", "s3", "N", std::nullopt, "r", "b", "http://pub", true, "k/", "AKID", "", true};
                   return handle_create_artifact_endpoint(h, t, p);
                 },
                 true, R"({"createdId":"g7","status":"ok"})", kClient, object("create_artifact_endpoint_error"),
                 bytes<q::CreateArtifactEndpointObj>([](auto& m) {
                   m.set_workspace_id("w");
                   m.set_provider("s3");
                   m.set_name("N");
                   m.set_region("r");
                   m.set_bucket("b");
                   m.set_public_base_url("http://pub");
                   m.set_path_style(true);
                   m.set_key_prefix("k/");
                   m.set_access_key_id("AKID");
                   m.set_secret_access_key("");
                   m.set_set_active(true);
                 }),
                 true});
  out.push_back({"update_artifact_endpoint", "UpdateArtifactEndpoint",
                 [](Holder& h, const std::string& t) {
                   update_artifact_endpoint::UpdateArtifactEndpointPayload p{
                       "w", "e", "s3", "N", "", "r", "b", "", false, "", std::nullopt, "SECRET", true, false};
                   return handle_update_artifact_endpoint(h, t, p);
                 },
                 false, kPlain, kClient, object("update_artifact_endpoint_error"),
                 bytes<q::UpdateArtifactEndpointObj>([](auto& m) {
                   m.set_workspace_id("w");
                   m.set_endpoint_id("e");
                   m.set_provider("s3");
                   m.set_name("N");
                   m.set_endpoint("");
                   m.set_region("r");
                   m.set_bucket("b");
                   m.set_secret_access_key("SECRET");
                   m.set_clear_access_key_id(true);
                 }),
                 true});
  return out;
}

class AdminCommands : public ::testing::Test {
 protected:
  void connect() {
    auto client = dashboard_commands::init_client::connect_dashboard_client(
        url::Url::parse(dashboard_.address()).value(), dashboard_commands::init_client::kChannelLimits);
    ASSERT_TRUE(client.ok()) << client.error().message;
    (*holder_.write())->client = std::move(client).value();
  }
  FakeDashboard dashboard_;
  Holder holder_;
};

TEST_F(AdminCommands, TheTableHoldsEveryAdministrationCommandOnce) {
  std::set<std::string> names;
  for (const auto& c : cases()) EXPECT_TRUE(names.insert(c.command).second) << c.command;
  EXPECT_EQ(names.size(), 49u);
}

// Without a client: the no-client error, nothing sent, the lock free; a token that cannot travel
// is refused before the lock by the request-first commands only.
TEST_F(AdminCommands, WithoutAClientEachCommandAnswersItsNoClientError) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(outcome(c.run(holder_, "tok")), error(c.no_client));
    EXPECT_EQ(outcome(c.run(holder_, "a\x01")), c.token_first ? error(c.failure(kRefusedText)) : error(c.no_client));
    EXPECT_TRUE(holder_.try_write().has_value());
  }
  EXPECT_TRUE(dashboard_.calls().empty());
}

TEST_F(AdminCommands, EachCommandSendsItsRequestAndAnswersItsReplyAndItsFailure) {
  connect();
  qel_dashboard::StandardReply standard;
  standard.set_result("done");
  standard.set_status("error");  // the reply's own status never turns a reply into a failure
  qel_dashboard::ObjectAddedReply added;
  added.set_result("made");
  added.set_status("error");
  added.set_created_id("g7");
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.command);
    const std::string path = "/qel_dashboard.Dashboard/" + c.method;
    dashboard_.answer(path, !c.reply.empty() ? FakeDashboardAnswer::Reply(c.reply)
                            : c.added        ? FakeDashboardAnswer::Reply(added)
                                             : FakeDashboardAnswer::Reply(standard));
    size_t before = dashboard_.calls().size();
    auto answer = outcome(c.run(holder_, "Bearer tok ~"));
    EXPECT_EQ(answer, ok(c.success));
    EXPECT_EQ(answer.find("secret"), std::string::npos);
    EXPECT_EQ(answer.find("SECRET"), std::string::npos);
    auto calls = dashboard_.calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().method, path);
    EXPECT_EQ(calls.back().authorization(), std::vector<std::string>{"Bearer tok ~"});
    EXPECT_EQ(calls.back().request, c.request);

    dashboard_.answer(path, FakeDashboardAnswer::Status(9, kMessage));
    EXPECT_EQ(outcome(c.run(holder_, "")), error(c.failure(kStatusText)));
    EXPECT_EQ(dashboard_.calls().back().authorization(), std::vector<std::string>{""});

    // A token gRPC cannot send as a header value: a line break, a tab, bytes beyond ASCII.
    for (const std::string refused : {"a\nb", "a\tb", "t\xc3\xa9k", "\x7f"}) {
      size_t sent = dashboard_.calls().size();
      EXPECT_EQ(outcome(c.run(holder_, refused)), error(c.failure(kRefusedText)));
      EXPECT_EQ(dashboard_.calls().size(), sent);
    }
  }
}

// A blank workspace name is refused before anything else, even without a client.
TEST_F(AdminCommands, ABlankWorkspaceNameIsRefusedBeforeTheLock) {
  const std::string blank =
      error(Json{{"error", "empty_workspace_name"}, {"message", "Workspace name cannot be empty"}});
  for (std::string name : {"", " \t\n", "\u00a0\u3000\u2028", "\u0085"}) {
    EXPECT_EQ(outcome(handle_create_workspace(holder_, "tok", name)), blank);
    EXPECT_EQ(outcome(handle_create_workspace(holder_, "a\nb", name)), blank);
  }
  connect();
  EXPECT_EQ(outcome(handle_create_workspace(holder_, "tok", "\u200b")), ok(kPlain));  // not white space
  auto calls = dashboard_.calls();
  ASSERT_EQ(calls.size(), 2u);  // GetInfo, then the one workspace
  EXPECT_EQ(calls.back().request_as<qel_dashboard::AddWorkspaceObj>().name(), "\u200b");
}

}  // namespace
}  // namespace qel::dashboard_admin_commands
