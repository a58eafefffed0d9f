// The walk of damaged records: for every table of the dashboard's schema (and every list it keeps
// as rows), one stored record of it is damaged as a store edited while the program is stopped
// leaves it (a field null, of another type, missing, holding an unknown value, bytes that are not
// UTF-8, 8 MiB, a link to nothing), then the server starts on the store and every method of the
// service is called on other records, accounts and workspaces; each answer is compared with the
// one the same calls get on an undamaged twin of the store. Only what names the damaged record may
// differ: its own entries of a listing. A table of the schema or a method of the service that the
// walk does not reach fails it.
//
// Each start is a process of its own (the server publishes its configuration and database once
// per process): this test program run again with QEL_DAMAGE_WALK set, building the world once per
// table and then running the calls on copies of it.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "qel-objects/src/compact.h"
#include "qel_dashboard/client.h"
#include "qel_dashboard/proto/qel_dashboard.pb.h"
#include "qel_dashboard/schema.h"
#include "qel_dashboard_server/artifacts/local_storage.h"
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/objects/server_config.h"
#include "qel_dashboard_server/server.h"
#include "qel_dashboard_server/utils/jwt.h"
#include "testing/record_damage.h"

namespace qel::dashboard_server {
namespace {

namespace fs = std::filesystem;
namespace pb = ::qel_dashboard;
namespace gp = ::google::protobuf;
using Json = nlohmann::json;

// ------------------------------------------------------------------ what the walk goes over

// Tables of the schema the walk leaves out, each with its reason.
const std::map<std::string, std::string>& tables_left_out() {
  static const std::map<std::string, std::string> all{};
  return all;
}

// The target of a table that damages one element inside a field kept in the victim's document.
constexpr std::string_view kElements = "elements";

// The tables whose victims keep no field with elements in their documents, each with its reason.
const std::map<std::string, std::string>& tables_without_elements() {
  static const std::string plain = "its records keep texts, numbers and links only";
  static const std::string rows = "its lists are kept as rows, walked as targets of their own";
  static const std::map<std::string, std::string> all{
      {"user", plain},          {"workspace", rows},      {"group", rows},
      {"role", rows},           {"agent", plain},         {"tool", plain},
      {"extension", plain},     {"server", plain},        {"pending_invite", plain},
      {"activation_token", plain}, {"password_reset", plain}, {"artifact", plain},
      {"feedback_entry", plain}, {"workspace_file", plain}, {"workspace_folder_group_link", plain},
  };
  return all;
}

// The damages by which a record leaves the listings that select it (its workspace, an account's
// place in its members): such a listing no longer reads it, and names it at most once.
bool unselects(const std::string& what) { return what == "workspace_id" || what == "element 0 of members"; }

// The tables of the schema and the lists kept as rows ("table.field").
std::vector<std::string> schema_tables() {
  std::vector<std::string> out;
  const std::string schema(database::kSchema);
  static const std::regex table(R"(DEFINE TABLE (\w+))"), rows(R"(DEFINE FIELD (\w+) ON TABLE (\w+) TYPE array AS ROWS)");
  for (std::sregex_iterator it(schema.begin(), schema.end(), table), end; it != end; ++it) {
    if (!tables_left_out().contains((*it)[1].str())) out.push_back((*it)[1]);
  }
  for (std::sregex_iterator it(schema.begin(), schema.end(), rows), end; it != end; ++it) {
    out.push_back((*it)[2].str() + "." + (*it)[1].str());
  }
  // And one element inside a field kept in the document (a list's element, an object's member).
  for (std::sregex_iterator it(schema.begin(), schema.end(), table), end; it != end; ++it) {
    if (!tables_left_out().contains((*it)[1].str())) out.push_back((*it)[1].str() + "." + std::string(kElements));
  }
  return out;
}

const std::vector<std::string>& damages() {
  static const std::vector<std::string> all{"null", "wrong_type", "missing", "unknown_value",
                                            "not_utf8", "8mib", "dangling_link"};
  return all;
}

// The damaged record of each table: which of the world's records it is (the manifest's label) and
// the texts that name it in answers. Lists kept as rows are damaged in the record holding them.
struct Victim {
  std::string label;               // the manifest's label of the record
  std::vector<std::string> names;  // texts that name it in listings, beside its key
};
// Where a table's victim for damages inside its fields is another record of it.
const std::map<std::string, Victim>& element_victims() {
  static const std::map<std::string, Victim> all{
      // V's place in WA, which lists its groups there.
      {"listing_size", {"seat_v", {}}},
  };
  return all;
}
const std::map<std::string, Victim>& victims() {
  static const std::map<std::string, Victim> all{
      {"user", {"V", {"victim-user"}}},
      // A workspace that is left out takes its own groups and their lists along (all named WV-...).
      {"workspace", {"WV", {"victim-workspace", "WV-"}}},
      {"group", {"GV", {"victim-group"}}},
      {"role", {"RV", {"victim-role"}}},
      {"model", {"model_v", {"victim-model"}}},
      {"agent", {"agent_v", {"victim-agent"}}},
      {"tool", {"tool_v", {"victim-tool"}}},
      {"extension", {"extension_v", {"victim-extension"}}},
      {"server", {"server_v", {"victim-server"}}},
      {"pending_invite", {"invite_v", {"victim-invitee"}}},
      {"activation_token", {"token_v", {}}},
      {"password_reset", {"reset_v", {}}},
      {"artifact", {"artifact_v", {"victim-artifact"}}},
      {"artifact_endpoint", {"endpoint_v", {"victim-endpoint"}}},
      {"feedback_entry", {"feedback_v", {"victim-feedback"}}},
      {"workspace_file", {"folder_v", {"victim-folder"}}},
      {"workspace_folder_group_link", {"link_v", {"victim-linked-folder"}}},
      {"workspace_filesystem_sandbox_grant", {"grant_v", {"victim-grant"}}},
      // The listing budget's figure of WA's view, which every checked write in WA and every
      // invitation into it reads; no answer names it.
      {"listing_size", {"figure_v", {}}},
  };
  return all;
}

// ------------------------------------------------------------------ the calls

// One call: who makes it, the method, its request in text form with {label} for the world's ids,
// and the label under which the reply's created id (or artifact/upload id) is kept.
struct Call {
  std::string as;
  std::string method;
  std::string text;
  std::string keep = "";
};

std::string model_fields(const std::string& name) {
  const std::string entry = *::qel_objects::model::serialize_compact(::qel_objects::model::NormalHttp{
      .url = *url::Url::parse("https://files.example.test/" + name + ".gguf"), .output_file = name + ".gguf",
      .auto_download = true});
  std::string quoted;
  for (char c : entry) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || c == '{' || c == '}' || b < 0x20 || b >= 0x7f) {
      quoted += fmt::format("\\{:03o}", b);
    } else {
      quoted += c;
    }
  }
  return fmt::format(R"(model {{ name: "{}" modelType: "chatLlm" entry: "{}" extraSettingsJSON: "{{}}" )"
                     R"(location: "Local" safetyLevel: "High" }})",
                     name, quoted);
}
std::string endpoint_fields(const std::string& name, bool active = false) {
  return fmt::format(R"(name: "{0}" provider: "local" region: "r" bucket: "{0}" public_base_url: "https://cdn.example/"{1})",
                     name, active ? " set_active: true" : "");
}

// The world every run starts from: accounts A (owner of WA and WV), B (member of WA, WC and WV),
// C (owner of WC), V (the damaged account, member of WA), D (invited to WC), E (invited to WA: the
// damaged invitation), F (spare); in WA two of every kind of record, one of them the victim.
std::vector<Call> world_calls() {
  std::vector<Call> c;
  for (const char* name : {"A", "B", "C", "D", "F"}) {
    c.push_back({"", "RegisterUser", fmt::format(R"(username: "user-{0}" password: "pw" email: "{0}@example.org")", name)});
  }
  c.push_back({"", "RegisterUser", R"(username: "victim-user" password: "pw" email: "v@example.org")"});
  c.push_back({"", "RegisterUser", R"(username: "victim-invitee" password: "pw" email: "e@example.org")"});
  c.push_back({"A", "AddWorkspace", R"(name: "WA")", "WA"});
  c.push_back({"C", "AddWorkspace", R"(name: "WC")", "WC"});
  c.push_back({"A", "AddWorkspace", R"(name: "victim-workspace")", "WV"});
  for (const auto& [ws, owner, members] :
       std::vector<std::tuple<std::string, std::string, std::vector<std::string>>>{
           {"WA", "A", {"B", "V"}}, {"WC", "C", {"B"}}, {"WV", "A", {"B"}}}) {
    for (const auto& m : members) {
      const std::string name = m == "V" ? "victim-user" : "user-" + m;
      c.push_back({owner, "InviteUser", fmt::format(R"(username: "{}" workspace_id: "{{{}}}")", name, ws)});
      c.push_back({m, "AcceptInvite", "invite_id: \"{invite_of_" + m + "}\""});
    }
  }
  for (std::string ws : {"WA", "WV", "WC"}) {
    const std::string owner = ws == "WC" ? "C" : "A";
    const std::string p = ws == "WA" ? "" : ws + "-";
    c.push_back({owner, "AddGroup", fmt::format(R"(workspaceId: "{{{}}}" name: "{}group-a")", ws, p), p + "group_a"});
    c.push_back({owner, "AddRole", fmt::format(R"(workspace_id: "{{{}}}" name: "{}role-a" permissions: "view_feedback")", ws, p),
                 p + "role_a"});
    for (const std::string& v : ws == "WA" ? std::vector<std::string>{"a", "v"} : std::vector<std::string>{"a"}) {
      const std::string n = v == "v" ? "victim-" : p + "a-";
      c.push_back({owner, "AddTool", fmt::format(R"(workspace_id: "{{{}}}" tool {{ name: "{}tool" config_json: "{{}}" }})", ws, n),
                   p + "tool_" + v});
      c.push_back({owner, "AddAgent",
                   fmt::format(R"(workspace_id: "{{{}}}" agent {{ name: "{}agent" instructions: "help" }})", ws, n),
                   p + "agent_" + v});
      c.push_back({owner, "AddExtension",
                   fmt::format(R"(workspace_id: "{{{}}}" extension {{ extension_id: "{}extension" payload_url: "https://x.test/{}" }})", ws,
                               n, n),
                   p + "extension_" + v});
      c.push_back({owner, "AddModel", fmt::format(R"(workspace_id: "{{{}}}" {})", ws, model_fields(n + "model")),
                   p + "model_" + v});
      c.push_back({owner, "AddServer",
                   fmt::format(R"(workspace_id: "{{{}}}" server {{ name: "{}server" address: "https://{}s.example/v1" api_key: "k" }})",
                               ws, n, n),
                   p + "server_" + v});
    }
  }
  // The victim group and role of WA, holding one of every list.
  c.push_back({"A", "AddGroup", R"(workspaceId: "{WA}" name: "victim-group")", "GV"});
  c.push_back({"A", "AddRole", R"(workspace_id: "{WA}" name: "victim-role" permissions: "view_feedback" permissions: "invite_users")", "RV"});
  for (const auto& [kind, field] : std::vector<std::pair<std::string, std::string>>{
           {"Tool", "tool_id"}, {"Agent", "agent_id"}, {"Model", "model_id"}, {"Extension", "dashboard_extension_id"}}) {
    std::string label = kind;
    for (auto& ch : label) ch = static_cast<char>(std::tolower(ch));
    c.push_back({"A", "Link" + kind, fmt::format(R"(workspace_id: "{{WA}}" group_id: "{{GV}}" {}: "{{{}_a}}")", field, label)});
    c.push_back({"A", "Link" + kind, fmt::format(R"(workspace_id: "{{WA}}" group_id: "{{group_a}}" {}: "{{{}_v}}")", field, label)});
    c.push_back({"A", "Link" + kind, fmt::format(R"(workspace_id: "{{WA}}" group_id: "{{group_a}}" {}: "{{{}_a}}")", field, label)});
    c.push_back({"A", "Link" + kind, fmt::format(R"(workspace_id: "{{WV}}" group_id: "{{WV-group_a}}" {}: "{{WV-{}_a}}")", field, label)});
  }
  for (std::string m : {"B", "V"}) {
    c.push_back({"A", "AddUserToGroup", "workspace_id: \"{WA}\" group_id: \"{GV}\" user_id: \"{" + m + "}\""});
    c.push_back({"A", "SetGroupMemberPermissions",
                 "workspace_id: \"{WA}\" group_id: \"{GV}\" user_id: \"{" + m + "}\" permissions: \"invite_users\""});
  }
  c.push_back({"A", "AssignRoleToUser", R"(workspace_id: "{WA}" role_id: "{RV}" user_id: "{V}")"});
  // What the victim group holds, the sibling group holds too: only the victim is reached through it.
  c.push_back({"A", "AddUserToGroup", R"(workspace_id: "{WA}" group_id: "{group_a}" user_id: "{B}")"});
  c.push_back({"A", "AddUserToGroup", R"(workspace_id: "{WA}" group_id: "{group_a}" user_id: "{V}")"});
  c.push_back({"A", "AssignRoleToUser", R"(workspace_id: "{WA}" role_id: "{role_a}" user_id: "{V}")"});
  // Invitations left pending: E to WA (the damaged one), D to WC (accepted by the walk), F to WA.
  c.push_back({"A", "InviteUser", R"(username: "victim-invitee" workspace_id: "{WA}")"});
  c.push_back({"C", "InviteUser", R"(username: "user-D" workspace_id: "{WC}")"});
  c.push_back({"A", "InviteUser", R"(username: "user-F" workspace_id: "{WA}")"});
  c.push_back({"", "ForgotPassword", R"(email: "v@example.org")"});
  // Files, endpoints, artifacts, grants and feedback.
  for (std::string ws : {"WA", "WC"}) {
    const std::string owner = ws == "WC" ? "C" : "A";
    const std::string p = ws == "WA" ? "" : ws + "-";
    c.push_back({owner, "CreateArtifactEndpoint", fmt::format(R"(workspace_id: "{{{}}}" {})", ws, endpoint_fields(p + "endpoint-a", true)),
                 p + "endpoint_a"});
    c.push_back({owner, "CreateWorkspaceFolder", fmt::format(R"(workspace_id: "{{{}}}" name: "{}folder-a")", ws, p), p + "folder_a"});
    c.push_back({owner, "CreateWorkspaceFolder", fmt::format(R"(workspace_id: "{{{}}}" name: "{}folder-b")", ws, p), p + "folder_b"});
    c.push_back({owner, "InitUpload", fmt::format(R"(workspace_id: "{{{}}}" filename: "{}artifact-a.bin" file_size: 0)", ws, p),
                 p + "artifact_a"});
    c.push_back({owner, "InitWorkspaceFileUpload",
                 fmt::format(R"(workspace_id: "{{{}}}" filename: "{}file-a.bin" file_size: 0)", ws, p)});
    c.push_back({owner, "AddFilesystemSandboxGrant",
                 fmt::format(R"(workspace_id: "{{{}}}" subject_type: "extension" subject_id: "e-a" path_prefix: "/{}grant-a" access: "read")",
                             ws, p),
                 p + "grant_a"});
    c.push_back({owner, "AddFeedbackEntry", fmt::format(R"(workspace_id: "{{{}}}" feedback_content: "{}feedback-a" timestamp: 1000)", ws, p)});
  }
  c.push_back({"A", "CreateArtifactEndpoint", R"(workspace_id: "{WA}" )" + endpoint_fields("victim-endpoint"), "endpoint_v"});
  c.push_back({"A", "CreateWorkspaceFolder", R"(workspace_id: "{WA}" name: "victim-folder")", "folder_v"});
  c.push_back({"A", "CreateWorkspaceFolder", R"(workspace_id: "{WA}" name: "victim-linked-folder")", "linked_folder"});
  c.push_back({"A", "LinkWorkspaceFolderToGroup", R"(workspace_id: "{WA}" folder_id: "{linked_folder}" group_id: "{group_a}")"});
  c.push_back({"A", "InitUpload", R"(workspace_id: "{WA}" filename: "victim-artifact.bin" file_size: 0)", "artifact_v"});
  c.push_back({"A", "AddFilesystemSandboxGrant",
               R"(workspace_id: "{WA}" subject_type: "extension" subject_id: "e-v" path_prefix: "/victim-grant" access: "read")",
               "grant_v"});
  c.push_back({"A", "AddFeedbackEntry", R"(workspace_id: "{WA}" feedback_content: "victim-feedback" timestamp: 2000)"});
  return c;
}

// Every method of the service, on records other than the victims, in WA (beside them) by A and in
// WC by C, B reading both.
std::vector<Call> walk_calls() {
  std::vector<Call> c;
  // `text` with {ws} and {p} for the workspace and its labels' prefix, {{label}} for a label.
  auto in = [](std::string text, const std::string& ws, const std::string& p) {
    auto replace = [&](const std::string& from, const std::string& to) {
      for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
    };
    replace("{ws}", ws);
    replace("{p}", p);
    replace("{{", "{");
    replace("}}", "}");
    return text;
  };
  auto both = [&](const std::string& method, const std::string& text, const std::string& keep = "") {
    c.push_back({"A", method, in(text, "{WA}", ""), keep});
    c.push_back({"C", method, in(text, "{WC}", "WC-"), keep.empty() ? "" : "WC-" + keep});
  };
  // Reads first, by every reader.
  auto reads = [&] {
    for (std::string as : {"A", "B", "C", "V"}) c.push_back({as, "GetAvailableResources", ""});
    for (std::string as : {"A", "B", "C"}) c.push_back({as, "GetUserInfo", ""});
    c.push_back({"A", "SearchUserByUsername", R"(username: "user")"});
    c.push_back({"", "Echo", R"(msg: "hi")"});
    c.push_back({"", "GetInfo", ""});
    both("GetLastFeedbackTimestamp", R"(workspace_id: "{ws}")");
    both("GetFeedbackEntries", R"(workspace_id: "{ws}")");
    both("ListArtifacts", R"(workspace_id: "{ws}")");
    both("ListArtifactEndpoints", R"(workspace_id: "{ws}")");
    both("ListWorkspaceFiles", R"(workspace_id: "{ws}" recursive: true)");
    both("CountWorkspaceFiles", R"(workspace_id: "{ws}" recursive: true)");
    both("ListDir", R"(workspace_id: "{ws}" path: "/" recursive: true)");
    both("CountFiles", R"(workspace_id: "{ws}" path: "/" recursive: true)");
    both("ListFilesystemSandboxGrants", R"(workspace_id: "{ws}")");
    both("CreateArtifactDownloadLink", R"(artifact_id: "{{{p}artifact_a}}")");
    both("CreateWorkspaceFileDownloadLink", R"(workspace_id: "{ws}" file_id: "{{{p}file_a}}")");
    both("CreateFileDownloadLink", R"(workspace_id: "{ws}" path: "/{p}file-a.bin")");
    c.push_back({"B", "ListWorkspaceFiles", R"(workspace_id: "{WA}" recursive: true)"});
    c.push_back({"B", "ListWorkspaceFiles", R"(workspace_id: "{WC}" recursive: true)"});
  };
  reads();
  // Writes on the other records of each kind.
  for (const auto& [kind, field, object] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"Tool", "tool_id", R"(tool {{ name: "{p}{n}" config_json: "{{}}" }})"},
           {"Agent", "agent_id", R"(agent {{ name: "{p}{n}" instructions: "help" }})"},
           {"Extension", "dashboard_extension_id", R"(extension {{ extension_id: "{p}{n}" payload_url: "https://x.test/{n}" }})"},
           {"Server", "server_id", R"(server {{ name: "{p}{n}" address: "https://{n}.example/v1" api_key: "k" }})"},
           {"Model", "model_id", ""}}) {
    std::string label = kind;
    for (auto& ch : label) ch = static_cast<char>(std::tolower(ch));
    auto fill = [&](const std::string& n) {
      if (kind == "Model") return model_fields("{p}" + n);
      std::string o = object;
      for (size_t at; (at = o.find("{n}")) != std::string::npos;) o.replace(at, 3, n);
      return o;
    };
    both("Update" + kind, "workspace_id: \"{ws}\" " + field + ": \"{{{p}" + label + "_a}}\" " + fill("renamed-" + label));
    both("Add" + kind, "workspace_id: \"{ws}\" " + fill("new-" + label), "new_" + label);
    if (kind != "Server") {
      both("Link" + kind, "workspace_id: \"{ws}\" group_id: \"{{{p}group_a}}\" " + field + ": \"{{{p}new_" + label + "}}\"");
      both("Unlink" + kind, "workspace_id: \"{ws}\" group_id: \"{{{p}group_a}}\" " + field + ": \"{{{p}new_" + label + "}}\"");
    }
    both("Delete" + kind, "workspace_id: \"{ws}\" " + field + ": \"{{{p}new_" + label + "}}\"");
  }
  both("AddGroup", R"(workspaceId: "{ws}" name: "{p}new-group")", "new_group");
  both("RenameGroup", R"(workspace_id: "{ws}" group_id: "{{{p}group_a}}" new_name: "{p}renamed-group")");
  both("UpdateGroupSettings", R"(workspace_id: "{ws}" group_id: "{{{p}group_a}}" allow_local_message_retention_on_removal: true)");
  c.push_back({"A", "AddUserToGroup", R"(workspace_id: "{WA}" group_id: "{group_a}" user_id: "{A}")"});
  c.push_back({"C", "AddUserToGroup", R"(workspace_id: "{WC}" group_id: "{WC-group_a}" user_id: "{B}")"});
  c.push_back({"A", "SetGroupMemberPermissions", R"(workspace_id: "{WA}" group_id: "{group_a}" user_id: "{B}" permissions: "invite_users")"});
  c.push_back({"C", "SetGroupMemberPermissions", R"(workspace_id: "{WC}" group_id: "{WC-group_a}" user_id: "{B}" permissions: "invite_users")"});
  c.push_back({"A", "RemoveUserFromGroup", R"(workspace_id: "{WA}" group_id: "{group_a}" user_id: "{A}")"});
  c.push_back({"C", "RemoveUserFromGroup", R"(workspace_id: "{WC}" group_id: "{WC-group_a}" user_id: "{B}")"});
  both("DeleteGroup", R"(workspace_id: "{ws}" group_id: "{{{p}new_group}}")");
  both("AddRole", R"(workspace_id: "{ws}" name: "{p}new-role" permissions: "view_feedback")", "new_role");
  both("UpdateRole", R"(workspace_id: "{ws}" role_id: "{{{p}role_a}}" name: "{p}renamed-role" permissions: "view_feedback")");
  c.push_back({"A", "AssignRoleToUser", R"(workspace_id: "{WA}" role_id: "{new_role}" user_id: "{B}")"});
  c.push_back({"C", "AssignRoleToUser", R"(workspace_id: "{WC}" role_id: "{WC-new_role}" user_id: "{B}")"});
  c.push_back({"A", "RemoveRoleFromUser", R"(workspace_id: "{WA}" role_id: "{new_role}" user_id: "{B}")"});
  c.push_back({"C", "RemoveRoleFromUser", R"(workspace_id: "{WC}" role_id: "{WC-new_role}" user_id: "{B}")"});
  both("DeleteRole", R"(workspace_id: "{ws}" role_id: "{{{p}new_role}}")");
  both("RenameWorkspace", R"(workspace_id: "{ws}" new_name: "{p}renamed-workspace")");
  c.push_back({"A", "AddWorkspace", R"(name: "new-workspace")", "new_ws"});
  c.push_back({"A", "DeleteWorkspace", R"(workspace_id: "{new_ws}")"});
  // Feedback, artifacts, endpoints, files and grants.
  both("AddFeedbackEntry", R"(workspace_id: "{ws}" feedback_content: "{p}new-feedback" timestamp: 3000)");
  c.push_back({"A", "DeleteFeedbackEntry", R"(workspace_id: "{WA}" feedback_id: "{feedback_a}")"});
  c.push_back({"C", "DeleteFeedbackEntry", R"(workspace_id: "{WC}" feedback_id: "{WC-feedback_a}")"});
  both("InitUpload", R"(workspace_id: "{ws}" filename: "{p}new-artifact.bin" file_size: 1)", "new_artifact");
  both("UploadChunk", R"(upload_id: "{{{p}new_artifact_upload}}" chunk_data: "x" chunk_index: 0 offset: 0)");
  both("DeleteArtifact", R"(workspace_id: "{ws}" artifact_id: "{{{p}new_artifact}}")");
  both("CreateArtifactEndpoint", R"(workspace_id: "{ws}" )" + endpoint_fields("{p}new-endpoint"), "new_endpoint");
  both("UpdateArtifactEndpoint", R"(workspace_id: "{ws}" endpoint_id: "{{{p}new_endpoint}}" )" + endpoint_fields("{p}renamed-endpoint"));
  both("SetActiveArtifactEndpoint", R"(workspace_id: "{ws}" endpoint_id: "{{{p}new_endpoint}}")");
  both("SetActiveArtifactEndpoint", R"(workspace_id: "{ws}" endpoint_id: "{{{p}endpoint_a}}")");
  both("DeleteArtifactEndpoint", R"(workspace_id: "{ws}" endpoint_id: "{{{p}new_endpoint}}")");
  both("CreateWorkspaceFolder", R"(workspace_id: "{ws}" name: "{p}new-folder")", "new_folder");
  both("CreateFolder", R"(workspace_id: "{ws}" path: "/{p}folder-a/new-path")");
  both("RenameWorkspaceFile", R"(workspace_id: "{ws}" file_id: "{{{p}new_folder}}" new_name: "{p}renamed-folder")");
  both("MoveWorkspaceFile", R"(workspace_id: "{ws}" file_id: "{{{p}new_folder}}" new_parent_id: "{{{p}folder_b}}")");
  both("UpdateWorkspaceFilePermissions", R"(workspace_id: "{ws}" file_id: "{{{p}folder_b}}" permissions: 0)");
  both("LinkWorkspaceFolderToGroup", R"(workspace_id: "{ws}" folder_id: "{{{p}folder_b}}" group_id: "{{{p}group_a}}")");
  both("UnlinkWorkspaceFolderFromGroup", R"(workspace_id: "{ws}" folder_id: "{{{p}folder_b}}" group_id: "{{{p}group_a}}")");
  both("DeleteWorkspaceFile", R"(workspace_id: "{ws}" file_id: "{{{p}new_folder}}" recursive: true)");
  both("DeleteFile", R"(workspace_id: "{ws}" path: "/{p}folder-a/new-path")");
  both("InitWorkspaceFileUpload", R"(workspace_id: "{ws}" filename: "{p}new-file.bin" file_size: 0)");
  both("InitWorkspaceFileReplacement", R"(workspace_id: "{ws}" file_id: "{{{p}file_a}}" filename: "{p}file-a.bin" file_size: 0)");
  both("AddFilesystemSandboxGrant",
       R"(workspace_id: "{ws}" subject_type: "extension" subject_id: "e-n" path_prefix: "/{p}new-grant" access: "read")", "new_grant");
  both("UpdateFilesystemSandboxGrant", R"(workspace_id: "{ws}" grant_id: "{{{p}grant_a}}" access: "read_write")");
  both("DeleteFilesystemSandboxGrant", R"(workspace_id: "{ws}" grant_id: "{{{p}new_grant}}")");
  // Invitations and accounts.
  both("InviteUser", R"(username: "user-F" workspace_id: "{ws}")");
  c.push_back({"D", "AcceptInvite", R"(invite_id: "{invite_of_D}")"});
  c.push_back({"F", "RejectInvite", R"(invite_id: "{invite_of_F_WC}")"});
  c.push_back({"A", "DeleteInvite", R"(invite_id: "{invite_of_F_WA}")"});
  c.push_back({"C", "RemoveUserFromWorkspace", R"(workspace_id: "{WC}" user_id: "{D}")"});
  c.push_back({"", "Login", R"(username: "user-A" password: "pw")"});
  c.push_back({"", "Login", R"(username: "user-C" password: "pw")"});
  c.push_back({"B", "ChangePassword", R"(current_password: "pw" new_password: "pw2")"});
  c.push_back({"", "ForgotPassword", R"(email: "C@example.org")"});
  c.push_back({"C", "ResendActivationEmail", ""});
  c.push_back({"C", "SendExtensionEmail", R"(to: "someone@example.org" subject: "s" html: "<p>h</p>")"});
  c.push_back({"", "RegisterUser", R"(username: "user-G" password: "pw" email: "g@example.org")"});
  c.push_back({"B", "LeaveWorkspace", R"(workspace_id: "{WC}")"});
  c.push_back({"F", "DeleteUser", ""});
  // And every read again, after the writes.
  reads();
  return c;
}

// ------------------------------------------------------------------ the child runs

struct Account {
  std::string key;
  pb::Metadata md;
};

class Runner {
 public:
  Runner(pb::DashboardClient& client, docdb::Database db, std::vector<uint8_t> key, Json ids)
      : client_(client), db_(std::move(db)), key_(std::move(key)), ids_(std::move(ids)) {}

  Json& ids() { return ids_; }

  std::string key_of(const std::string& statement, const docdb::Params& params = {}) {
    auto rows = db_.query(statement, params);
    if (!rows.ok() || rows->empty() || !(*rows)[0].ok()) return "";
    const docdb::Value& v = *(*rows)[0];
    const docdb::Value& first = v.is_array() ? (v.as_array().empty() ? docdb::Value() : v.as_array()[0]) : v;
    const docdb::Value& id = first.is_object() ? first.get("id") : first;
    return id.is_record_id() ? id.as_record_id().key : "";
  }
  // Labels of the accounts and invitations, read from the store after each call of the world.
  void learn() {
    for (const char* name : {"A", "B", "C", "D", "F", "G"}) {
      if (!ids_.contains(name)) {
        const std::string k = key_of("SELECT id FROM user WHERE username = $n", {{"n", docdb::Value("user-" + std::string(name))}});
        if (!k.empty()) ids_[name] = k;
      }
    }
    for (const auto& [label, username] : std::vector<std::pair<std::string, std::string>>{{"V", "victim-user"}, {"E", "victim-invitee"}}) {
      if (!ids_.contains(label)) {
        const std::string k = key_of("SELECT id FROM user WHERE username = $n", {{"n", docdb::Value(username)}});
        if (!k.empty()) ids_[label] = k;
      }
    }
    auto invite = [&](const std::string& user, const std::string& ws) {
      if (!ids_.contains(user) || !ids_.contains(ws)) return std::string();
      return key_of("SELECT id FROM pending_invite WHERE user = $u AND workspace_id = $w",
                    {{"u", docdb::Value(docdb::RecordId{"user", ids_[user].get<std::string>()})},
                     {"w", docdb::Value(docdb::RecordId{"workspace", ids_[ws].get<std::string>()})}});
    };
    for (std::string m : {"B", "V", "D"}) {
      for (std::string ws : {"WA", "WC", "WV"}) {
        if (auto k = invite(m, ws); !k.empty()) ids_["invite_of_" + m] = k;
      }
    }
    if (auto k = invite("E", "WA"); !k.empty()) ids_["invite_v"] = k;
    for (std::string ws : {"WA", "WC"}) {
      const std::string label = ws == "WA" ? "file_a" : "WC-file_a";
      if (ids_.contains(label) || !ids_.contains(ws)) continue;
      const std::string k = key_of("SELECT id FROM workspace_file WHERE workspace_id = $w AND path = $p",
                                   {{"w", docdb::Value(docdb::RecordId{"workspace", ids_[ws].get<std::string>()})},
                                    {"p", docdb::Value(ws == "WA" ? "/file-a.bin" : "/WC-file-a.bin")}});
      if (!k.empty()) ids_[label] = k;
    }
    if (auto k = invite("F", "WA"); !k.empty()) ids_["invite_of_F_WA"] = k;
    if (auto k = invite("F", "WC"); !k.empty()) ids_["invite_of_F_WC"] = k;
  }

  Account account(const std::string& label) {
    if (label.empty() || !ids_.contains(label)) return {};
    auto token = jwt::issue_token("user:" + ids_[label].get<std::string>(), static_cast<uint64_t>(std::time(nullptr)),
                                  7 * 24 * 3600, key_);
    return {ids_[label].get<std::string>(), pb::Metadata{{"authorization", token.ok() ? *token : ""}}};
  }

  std::string fill(std::string text) const {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '{') {
        const size_t end = text.find('}', i);
        const std::string label = text.substr(i + 1, end - i - 1);
        if (end != std::string::npos && ids_.contains(label)) {
          out += ids_.at(label).get<std::string>();
          i = end;
          continue;
        }
      }
      out += text[i];
    }
    return out;
  }

  // Whether the last reply named one of `victim` before what names `hidden` was left out of it.
  bool named() const { return named_; }
  void set_victim(std::vector<std::string> victim) { victim_ = std::move(victim); }

  // The call's answer: its status, or its reply (without what names `hidden`).
  Json run(const Call& call, const std::vector<std::string>& hidden) {
    named_ = false;
    const pb::MethodInfo* info = pb::find_method(call.method);
    auto* factory = gp::MessageFactory::generated_factory();
    std::unique_ptr<gp::Message> request(factory->GetPrototype(info->request)->New());
    const std::string text = fill(call.text);
    if (!gp::TextFormat::ParseFromString(text, request.get())) return Json{{"unparsed", text}};
    std::unique_ptr<gp::Message> reply(factory->GetPrototype(info->reply)->New());
    auto r = client_.call(*info, *request, account(call.as).md, reply.get());
    if (!r.ok()) return Json{{"code", r.error().code}, {"message", mask(r.error().message)}};
    if (!call.keep.empty()) {
      // An upload keeps its artifact under the label and its upload under label_upload.
      auto text_field = [&](const char* name) {
        const auto* d = reply->GetDescriptor()->FindFieldByName(name);
        return d ? reply->GetReflection()->GetString(*reply, d) : std::string();
      };
      if (auto v = text_field("created_id"); !v.empty()) ids_[call.keep] = v;
      if (auto v = text_field("artifact_id"); !v.empty()) ids_[call.keep] = v;
      if (auto v = text_field("upload_id"); !v.empty()) ids_[call.keep + "_upload"] = v;
    }
    if (!victim_.empty()) {
      const std::string raw = reply->DebugString();
      for (const auto& v : victim_) named_ = named_ || (!v.empty() && raw.find(v) != std::string::npos);
    }
    drop_named(*reply, hidden);
    // The id mappings as sets of their entries: entries made alike by the masks (the built-in
    // tools every workspace gets, say) count once, so that a workspace left out with its own
    // copies of them takes nothing else along.
    gp::TextFormat::Printer printer;
    printer.SetSingleLineMode(true);
    std::set<std::string> entries;
    const auto* desc = reply->GetDescriptor();
    const auto* refl = reply->GetReflection();
    for (int i = 0; i < desc->field_count(); ++i) {
      const auto* f = desc->field(i);
      if (!f->is_map()) continue;
      for (int j = 0; j < refl->FieldSize(*reply, f); ++j) {
        std::string entry;
        printer.PrintToString(refl->GetRepeatedMessage(*reply, f, j), &entry);
        entries.insert(f->name() + " { " + mask(entry) + "}");
      }
      refl->ClearField(reply.get(), f);
    }
    std::string shown;
    printer.PrintToString(*reply, &shown);
    shown = mask(shown);
    for (const auto& e : entries) shown += e + " ";
    return Json{{"reply", shown}};
  }

  // Leaves out of a reply every element of a list (or map) that names one of `hidden`: a text
  // element holding one, or a message one of whose own texts holds one.
  static bool names(const gp::Message& m, const std::vector<std::string>& hidden) {
    const auto* d = m.GetDescriptor();
    const auto* r = m.GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
      const auto* f = d->field(i);
      if (f->type() != gp::FieldDescriptor::TYPE_STRING || f->is_repeated()) continue;
      const std::string v = r->GetString(m, f);
      for (const auto& h : hidden)
        if (!h.empty() && v.find(h) != std::string::npos) return true;
    }
    // A map's entry names it by its key or by its value's own texts.
    if (d->options().map_entry()) {
      const auto* value = d->FindFieldByName("value");
      if (value && value->type() == gp::FieldDescriptor::TYPE_MESSAGE && r->HasField(m, value)) {
        return names(r->GetMessage(m, value), hidden);
      }
    }
    return false;
  }
  static void drop_named(gp::Message& m, const std::vector<std::string>& hidden) {
    const auto* d = m.GetDescriptor();
    const auto* r = m.GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
      const auto* f = d->field(i);
      if (f->is_repeated()) {
        for (int j = r->FieldSize(m, f) - 1; j >= 0; --j) {
          bool drop = false;
          if (f->type() == gp::FieldDescriptor::TYPE_STRING) {
            const std::string v = r->GetRepeatedString(m, f, j);
            for (const auto& h : hidden) drop = drop || (!h.empty() && v.find(h) != std::string::npos);
          } else if (f->type() == gp::FieldDescriptor::TYPE_MESSAGE) {
            gp::Message* e = r->MutableRepeatedMessage(&m, f, j);
            drop = names(*e, hidden);
            if (!drop) drop_named(*e, hidden);
          }
          if (drop) {
            for (int k = j; k + 1 < r->FieldSize(m, f); ++k) r->SwapElements(&m, f, k, k + 1);
            r->RemoveLast(&m, f);
          }
        }
      } else if (f->type() == gp::FieldDescriptor::TYPE_MESSAGE && r->HasField(m, f)) {
        drop_named(*r->MutableMessage(&m, f), hidden);
      }
    }
  }

  // The world's ids shown by their labels; what each run makes anew, times, tokens and link
  // signatures shown by their kind only.
  std::string mask(std::string text) const {
    for (const auto& [label, id] : ids_.items()) {
      if (!id.is_string() || id.get<std::string>().size() < 8) continue;
      for (size_t at; (at = text.find(id.get<std::string>())) != std::string::npos;) {
        text.replace(at, id.get<std::string>().size(), "<" + label + ">");
      }
    }
    static const std::regex key(R"([0-9a-z]{20})"), time(R"(\b1[0-9]{9}\b)"), token(R"(eyJ[A-Za-z0-9_.\-]+)"),
        signature(R"(signature=[0-9a-fA-F]+)"), expires(R"(expires=[0-9]+)"), longer(R"(\b[0-9]{13,}\b)");
    static const std::regex uuid(R"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})");
    text = std::regex_replace(text, token, "<token>");
    text = std::regex_replace(text, signature, "signature=<s>");
    text = std::regex_replace(text, expires, "expires=<t>");
    static const std::regex datetime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))");
    text = std::regex_replace(text, uuid, "<uuid>");
    text = std::regex_replace(text, datetime, "<datetime>");
    text = std::regex_replace(text, key, "<new>");
    text = std::regex_replace(text, longer, "<time>");
    return std::regex_replace(text, time, "<time>");
  }

 private:
  pb::DashboardClient& client_;
  docdb::Database db_;
  std::vector<uint8_t> key_;
  Json ids_;
  std::vector<std::string> victim_;
  bool named_ = false;
};

// The WARN lines logged to `log` from byte `from` on that name `key` (each cut to 300 bytes).
Json warns_naming(const fs::path& log, size_t from, const std::string& key) {
  std::ifstream in(log);
  in.seekg(static_cast<std::streamoff>(from));
  Json lines = Json::array();
  for (std::string line; std::getline(in, line);) {
    if (line.find(" WARN ") != std::string::npos && line.find(key) != std::string::npos) lines.push_back(line.substr(0, 300));
  }
  return lines;
}

Json read_json(const fs::path& p) {
  std::ifstream in(p);
  return Json::parse(in, nullptr, false);
}
void write_json(const fs::path& p, const Json& j) { std::ofstream(p) << j.dump(1, ' ', false, Json::error_handler_t::replace); }

// ------------------------------------------------------------------ damaging a record

// The store's SQLite table of a docdb table, and of a field kept as rows.
std::string catalog_table(sqlite3* raw, const std::string& kind, const std::string& table, const std::string& name) {
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(raw, "SELECT id FROM docdb_catalog WHERE kind = ?1 AND tbl = ?2 AND name = ?3", -1, &st, nullptr) ==
      SQLITE_OK) {
    sqlite3_bind_text(st, 1, kind.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, table.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, name.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) out = std::to_string(sqlite3_column_int64(st, 0));
  }
  sqlite3_finalize(st);
  return out;
}

// Runs `sql` with the texts `args` bound; false when it fails or changes nothing.
bool raw_exec(const fs::path& store, const std::string& sql, const std::vector<std::string>& args) {
  sqlite3* raw = nullptr;
  if (sqlite3_open((store / docdb::kStoreFileName).c_str(), &raw) != SQLITE_OK) return false;
  sqlite3_stmt* st = nullptr;
  bool ok = sqlite3_prepare_v2(raw, sql.c_str(), -1, &st, nullptr) == SQLITE_OK;
  for (size_t i = 0; ok && i < args.size(); ++i) {
    ok = sqlite3_bind_text(st, static_cast<int>(i + 1), args[i].data(), static_cast<int>(args[i].size()), SQLITE_TRANSIENT) ==
         SQLITE_OK;
  }
  ok = ok && sqlite3_step(st) == SQLITE_DONE && sqlite3_changes(raw) > 0;
  sqlite3_finalize(st);
  sqlite3_close(raw);
  return ok;
}
std::string raw_table_id(const fs::path& store, const std::string& kind, const std::string& table, const std::string& name) {
  sqlite3* raw = nullptr;
  if (sqlite3_open((store / docdb::kStoreFileName).c_str(), &raw) != SQLITE_OK) return "";
  std::string id = catalog_table(raw, kind, table, name);
  sqlite3_close(raw);
  return id;
}

// Damages the record `key` of `table` (or the first element of its list `list`) in the store at
// `store`; answers what it did, or an error text starting with "!".
std::string damage_record(const fs::path& store, const std::string& table, const std::string& list, const std::string& key,
                          const std::string& damage, size_t turn) {
  const docdb::RecordId id{table, key};
  std::string done;
  {
    auto opened = docdb::Database::open(store);
    if (!opened.ok()) return "!open: " + opened.error().message;
    docdb::Database db = *opened;
    db.use(database::kNamespace, database::kDatabase);
    auto stored = db.select(id);
    if (!stored.ok() || !stored->is_object()) return "!no record " + id.to_string();
    const docdb::Object& doc = stored->as_object();
    if (list == kElements) {
      // Lists kept as rows are walked as targets of their own.
      const auto targets = schema_tables();
      std::vector<std::string> fields;
      for (const auto& [k, v] : doc) {
        if (k == "id" || !qel::testing::holds_elements(v)) continue;
        if (std::find(targets.begin(), targets.end(), table + "." + k) == targets.end()) fields.push_back(k);
      }
      if (fields.empty()) return "";
      const std::string field = fields[turn % fields.size()];
      const docdb::Value changed = qel::testing::element_damage(damage, doc.at(field), "user");
      auto written = db.query("UPDATE $id SET " + field + " = $v RETURN NONE", {{"id", docdb::Value(id)}, {"v", changed}});
      if (!written.ok() || !(*written)[0].ok()) return "!write an element of " + field;
      done = "an element of " + field;
    } else if (!list.empty()) {
      const docdb::Value& items = stored->get(list);
      if (!items.is_array() || items.as_array().empty()) return "!empty list " + list + " of " + id.to_string();
      docdb::Array changed = items.as_array();
      docdb::Value& first = changed[0];
      const std::string target = first.is_record_id() ? first.as_record_id().table : "";
      if (damage == "null") first = docdb::Value::null();
      else if (damage == "wrong_type") first = docdb::Value(int64_t{42});
      else if (damage == "missing") first = docdb::Value(docdb::Object{});
      else if (damage == "unknown_value") first = docdb::Value(docdb::RecordId{"no_such_table", "no-such-key"});
      else if (damage == "8mib") first = docdb::Value(std::string(8 << 20, 'x'));
      else if (damage == "dangling_link") {
        if (first.is_object()) {
          docdb::Object o = first.as_object();
          for (auto& [k, v] : o)
            if (v.is_record_id()) v = docdb::Value(docdb::RecordId{v.as_record_id().table, "dangling"});
          first = docdb::Value(std::move(o));
        } else {
          first = docdb::Value(docdb::RecordId{target.empty() ? "user" : target, "dangling"});
        }
      } else if (damage == "not_utf8") {
        first = docdb::Value(std::string("marker-not-utf8"));
      }
      auto written = db.query("UPDATE $id SET " + list + " = $items RETURN NONE", {{"id", docdb::Value(id)}, {"items", docdb::Value(changed)}});
      if (!written.ok() || !(*written)[0].ok()) return "!write " + list;
      done = "element 0 of " + list;
    } else {
      // The fields of the record (no list kept as rows), one taken in turn.
      std::vector<std::string> fields, texts, links;
      for (const auto& [k, v] : doc) {
        if (k == "id" || k == "name_lowercase") continue;
        if (v.is_array() && table != "model") continue;
        fields.push_back(k);
        if (v.is_string()) texts.push_back(k);
        if (v.is_record_id()) links.push_back(k);
      }
      if (fields.empty()) return "!no fields";
      const qel::testing::FieldDamage made =
          qel::testing::field_damage(damage, doc, fields[turn % fields.size()], texts, links, turn, "workspace");
      const std::string& field = made.field;
      const docdb::Value& value = made.value;
      const std::string& set = made.set;
      auto written = db.query("UPDATE $id " + set + " RETURN NONE", {{"id", docdb::Value(id)}, {"v", value}});
      if (!written.ok() || !(*written)[0].ok()) {
        return "!write " + field + ": " + (written.ok() ? (*written)[0].error().message : written.error().message);
      }
      done = field;
    }
  }
  if (damage == "not_utf8") {
    // The marker's bytes made ones that are not UTF-8, past the store.
    std::string bad = "marker-not-utf8";
    bad[6] = static_cast<char>(0xff);
    bad[7] = static_cast<char>(0xfe);
    const std::string tid = raw_table_id(store, "table", table, "");
    if (list.empty() || list == kElements) {
      if (tid.empty() ||
          !raw_exec(store, "UPDATE \"t" + tid + "\" SET doc = replace(doc, 'marker-not-utf8', ?1) WHERE key = ?2", {bad, key})) {
        return "!raw damage of " + table;
      }
    } else {
      const std::string fid = raw_table_id(store, "field", table, list);
      if (tid.empty() || fid.empty() ||
          !raw_exec(store,
                    "UPDATE \"t" + tid + "_r" + fid + "\" SET val = ?1 WHERE val = 'marker-not-utf8' AND rid = (SELECT rid FROM \"t" +
                        tid + "\" WHERE key = ?2)",
                    {bad, key})) {
        return "!raw damage of " + table + "." + list;
      }
    }
  }
  return done;
}

// ------------------------------------------------------------------ the child's part

// Starts the server on `folder`/db and runs the world's calls (mode "build", writing the ids) or
// the walk's (mode "run", writing the answers).
int child(const std::string& mode, const fs::path& folder, const std::vector<std::string>& hidden,
          const std::vector<std::string>& victim) {
  // The log into a file of its own, read after each call.
  const fs::path log_file = folder / "log.txt";
  if (!std::freopen(log_file.c_str(), "w", stdout)) return 3;
  (void)log::install({.ansi = false, .filter = log::Filter::parse("warn")});
  const std::vector<uint8_t> signing_key(32, 3);
  auto server = start_local_dashboard({.database_dir = folder / "db", .signing_key = signing_key});
  if (!server.ok()) {
    write_json(folder / "answers.json", Json{{"start", server.error().message}});
    return 0;
  }
  auto config = objects::server_config::server_config();
  auto db = database::get_database();
  auto client = pb::DashboardClient::connect("http://" + (*server)->socket_address());
  if (!config.ok() || !db.ok() || !client.ok() || !artifacts::init_local_storage_root(folder / "artifacts").ok() ||
      !artifacts::set_local_download_server("http://127.0.0.1:9/").ok() ||
      !artifacts::set_local_link_key(std::vector<uint8_t>(32, 5)).ok()) {
    return 2;
  }
  Json ids = mode == "build" ? Json::object() : read_json(folder / "ids.json");
  // As the program reads the local dashboard: up to the protocol's 64 MiB.
  pb::DashboardClient reader = client->with_receive_limit(size_t{64} << 20);
  Runner runner(reader, *db, (*config)->signing_key, ids);
  Json answers = Json::array();
  if (mode == "build") {
    for (const Call& c : world_calls()) {
      Json a = runner.run(c, {});
      if (a.contains("code") || a.contains("unparsed")) answers.push_back({{"call", c.method + " " + c.text}, {"answer", a}});
      runner.learn();
    }
    // Records no method makes in this configuration: an activation token of V, straight in the store.
    auto made = db->create("activation_token",
                           docdb::Object{{"user_id", docdb::Value(docdb::RecordId{"user", runner.ids()["V"].get<std::string>()})},
                                         {"token", docdb::Value("victim-token")},
                                         {"last_sent", docdb::Value(int64_t{1})}});
    if (made.ok()) runner.ids()["token_v"] = runner.key_of("SELECT id FROM activation_token WHERE token = 'victim-token'");
    runner.ids()["reset_v"] = runner.key_of("SELECT id FROM password_reset WHERE user_id = $u",
                                            {{"u", docdb::Value(docdb::RecordId{"user", runner.ids()["V"].get<std::string>()})}});
    runner.ids()["feedback_v"] = runner.key_of("SELECT id FROM feedback_entry WHERE feedback_content = 'victim-feedback'");
    runner.ids()["feedback_a"] = runner.key_of("SELECT id FROM feedback_entry WHERE feedback_content = 'feedback-a'");
    runner.ids()["WC-feedback_a"] = runner.key_of("SELECT id FROM feedback_entry WHERE feedback_content = 'WC-feedback-a'");
    runner.ids()["link_v"] = runner.key_of("SELECT id FROM workspace_folder_group_link WHERE folder_id = $f",
                                           {{"f", docdb::Value(docdb::RecordId{"workspace_file", runner.ids()["linked_folder"].get<std::string>()})}});
    runner.ids()["figure_v"] = "view/" + runner.ids()["WA"].get<std::string>();
    runner.ids()["seat_v"] = "seat/" + runner.ids()["WA"].get<std::string>() + "/" + runner.ids()["V"].get<std::string>();
    write_json(folder / "ids.json", runner.ids());
    write_json(folder / "answers.json", Json{{"failed", answers}});
  } else {
    runner.set_victim(victim);
    for (const Call& c : walk_calls()) {
      std::fflush(stdout);
      const size_t logged = fs::file_size(log_file);
      Json answer = runner.run(c, hidden);
      std::fflush(stdout);
      answers.push_back({{"call", c.as + " " + c.method + " " + c.text},
                         {"answer", std::move(answer)},
                         {"names", runner.named()},
                         {"warns", victim.empty() ? Json::array() : warns_naming(log_file, logged, victim.front())}});
      runner.learn();
    }
    write_json(folder / "answers.json", Json{{"answers", answers}});
  }
  (*server)->shutdown();
  return 0;
}

TEST(DamageWalkChild, Run) {
  const char* job = std::getenv("QEL_DAMAGE_WALK");
  if (!job) GTEST_SKIP() << "run by the walk";
  const Json j = Json::parse(job);
  std::vector<std::string> hidden = j.value("hidden", std::vector<std::string>{});
  std::vector<std::string> victim = j.value("victim", std::vector<std::string>{});
  std::_Exit(child(j["mode"], j["folder"].get<std::string>(), hidden, victim));
}

// ------------------------------------------------------------------ the parent's part

// Runs this program as a child on `folder`; false when it did not end well.
bool run_child(const std::string& mode, const fs::path& folder, const std::vector<std::string>& hidden,
               const std::vector<std::string>& victim = {}) {
  const Json job{{"mode", mode}, {"folder", folder.string()}, {"hidden", hidden}, {"victim", victim}};
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("QEL_DAMAGE_WALK", job.dump().c_str(), 1);
    const std::string filter = "--gtest_filter=DamageWalkChild.Run";
    ::execl(self.c_str(), self.c_str(), filter.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void copy_store(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::create_directories(to);
  fs::copy(from / "db", to / "db", fs::copy_options::recursive);
  fs::copy(from / "ids.json", to / "ids.json");
  if (fs::exists(from / "artifacts")) fs::copy(from / "artifacts", to / "artifacts", fs::copy_options::recursive);
}

class DamageWalk : public ::testing::TestWithParam<std::string> {};

TEST_P(DamageWalk, OnlyTheDamagedRecordsAnswersDiffer) {
  const std::string target = GetParam();
  const size_t dot = target.find('.');
  const std::string table = target.substr(0, dot), list = dot == std::string::npos ? "" : target.substr(dot + 1);
  ASSERT_TRUE(victims().contains(table)) << "the walk does not reach the table " << table;
  const bool elements = list == kElements;
  const Victim& victim = elements && element_victims().contains(table) ? element_victims().at(table) : victims().at(table);

  const fs::path root = fs::temp_directory_path() / fmt::format("qel-damage-walk-{}-{}", ::getpid(), target);
  fs::remove_all(root);
  struct Removed {
    fs::path p;
    ~Removed() { fs::remove_all(p); }
  } removed{root};
  const fs::path world = root / "world";
  fs::create_directories(world);
  ASSERT_TRUE(run_child("build", world, {}));
  const Json built = read_json(world / "answers.json");
  ASSERT_TRUE(built.contains("failed") && built["failed"].empty()) << built.dump(1);
  const Json ids = read_json(world / "ids.json");
  ASSERT_TRUE(ids.contains(victim.label)) << victim.label;
  const std::string key = ids[victim.label];
  // What names the damaged record in answers: its key, its names, and the values the damages
  // write into it (a list's element naming a record that is not there is shown as the list holds it).
  std::vector<std::string> hidden = victim.names;
  hidden.push_back(key);
  hidden.push_back("dangling");
  hidden.push_back("no-such-key");

  if (elements) {
    // A victim keeping no field with elements in its document is one of the kinds that keep none.
    const fs::path probe = root / "probe";
    copy_store(world, probe);
    const std::string what = damage_record(probe / "db", table, list, key, damages().front(), 0);
    fs::remove_all(probe);
    ASSERT_FALSE(what.starts_with("!")) << what;
    EXPECT_EQ(what.empty(), tables_without_elements().contains(table)) << table << ": " << what;
    if (what.empty()) return;
  }
  // What names the victim in a raw reply: its key, then its names.
  std::vector<std::string> named{key};
  for (const auto& n : victim.names) named.push_back(n);

  const fs::path twin = root / "twin";
  copy_store(world, twin);
  ASSERT_TRUE(run_child("run", twin, hidden, named));
  const Json expected = read_json(twin / "answers.json");
  ASSERT_TRUE(expected.contains("answers")) << expected.dump();

  size_t turn = 0;
  for (const std::string& damage : damages()) {
    SCOPED_TRACE(target + " " + damage);
    const fs::path damaged = root / damage;
    copy_store(world, damaged);
    const std::string what = damage_record(damaged / "db", table, list, key, damage, turn++);
    ASSERT_FALSE(what.starts_with("!") || what.empty()) << what;
    ASSERT_TRUE(run_child("run", damaged, hidden, named));
    const Json got = read_json(damaged / "answers.json");
    ASSERT_TRUE(got.contains("answers")) << "start on " << table << ":" << key << " with " << what << " damaged: " << got.dump();
    const auto& a = expected["answers"];
    const auto& b = got["answers"];
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      // A call made by the damaged account names it, as does one by the damaged role's member V
      // (whose rights it gave).
      if ((table == "user" || table == "role") && a[i]["call"].get<std::string>().starts_with("V ")) continue;
      EXPECT_EQ(a[i]["answer"], b[i]["answer"]) << "damaged " << table << ":" << key << " (" << what << "), call " << i << ": "
                                                << a[i]["call"].get<std::string>();
      // A listing that leaves the damaged record out says so once, naming it.
      if (a[i].value("names", false) && !b[i].value("names", true)) {
        const int warns = static_cast<int>(b[i]["warns"].size());
        EXPECT_EQ(warns, unselects(what) ? std::min(warns, 1) : 1) << b[i]["warns"].dump(1, ' ', false, Json::error_handler_t::replace) << "\ndamaged " << table << ":" << key << " (" << what << "), call " << i << ": "
                                             << a[i]["call"].get<std::string>();
      }
    }
    fs::remove_all(damaged);
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, DamageWalk, ::testing::ValuesIn(schema_tables()), [](const auto& info) {
  std::string name = info.param;
  for (auto& ch : name)
    if (ch == '.') ch = '_';
  return name;
});

// Every table the schema defines has a victim, and every method of the service is called.
TEST(DamageWalkCoverage, EveryTableAndMethodIsReached) {
  for (const auto& t : schema_tables()) {
    EXPECT_TRUE(victims().contains(t.substr(0, t.find('.')))) << "no damaged record of " << t;
  }
  const std::string schema(database::kSchema);
  for (const auto& [t, why] : tables_without_elements()) {
    EXPECT_TRUE(victims().contains(t)) << t;
    EXPECT_FALSE(why.empty()) << t;
  }
  for (const auto& [t, why] : tables_left_out()) {
    EXPECT_NE(schema.find("DEFINE TABLE " + t + " "), std::string::npos) << "no table " << t << " to leave out";
    EXPECT_FALSE(why.empty()) << t;
  }
  std::set<std::string> called;
  for (const auto& c : walk_calls()) called.insert(c.method);
  for (const auto& m : pb::service_methods()) EXPECT_TRUE(called.contains(m.name)) << "the walk does not call " << m.name;
}

}  // namespace
}  // namespace qel::dashboard_server
