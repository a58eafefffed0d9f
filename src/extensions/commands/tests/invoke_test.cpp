// extension_invoke in process: the dispatcher's table and gate, the capability document, storage,
// threads, settings and snapshots on a real main database in a temporary folder, and the workspace
// files, uploads and e-mail against the stand-in dashboard over loopback.
#include "src/extensions/commands/invoke.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>

#include "common/encoding.h"
#include "common/log.h"
#include "src/db/db_utils.h"
#include "src/db/main_database.h"
#include "src/extensions/commands/database.h"
#include "src/extensions/commands/filesystem.h"
#include "src/vector_db/document_store.h"
#include "src/vector_db/text_embedding/embedding_model.h"
#include "testing/embedding_model.h"
#include "testing/fake_dashboard.h"
#include "testing/fake_web_server.h"

namespace qel::extensions::commands::dispatch {
namespace {

namespace fs = std::filesystem;
using json::Value;
using qel::testing::FakeDashboard;
using qel::testing::FakeDashboardAnswer;
using qel::testing::FakeDashboardCall;

constexpr const char* kList = "/qel_dashboard.Dashboard/ListWorkspaceFiles";
constexpr const char* kLink = "/qel_dashboard.Dashboard/CreateWorkspaceFileDownloadLink";
constexpr const char* kDelete = "/qel_dashboard.Dashboard/DeleteWorkspaceFile";
constexpr const char* kFolder = "/qel_dashboard.Dashboard/CreateWorkspaceFolder";
constexpr const char* kInit = "/qel_dashboard.Dashboard/InitWorkspaceFileUpload";
constexpr const char* kChunk = "/qel_dashboard.Dashboard/UploadChunk";
constexpr const char* kEmail = "/qel_dashboard.Dashboard/SendExtensionEmail";

Value parse(std::string_view text) { return json::parse(text).value(); }

template <class M>
M decoded(const FakeDashboardCall& call) {
  M m;
  EXPECT_TRUE(m.ParseFromString(call.request)) << call.method;
  return m;
}
std::vector<FakeDashboardCall> calls_to(const FakeDashboard& d, std::string_view method) {
  std::vector<FakeDashboardCall> out;
  for (auto& c : d.calls())
    if (c.method == method) out.push_back(c);
  return out;
}
std::string authorization(const FakeDashboardCall& call) {
  for (const auto& [k, v] : call.metadata)
    if (k == "authorization") return v;
  return "<none>";
}
qel_dashboard::WorkspaceFileObject file(std::string id, std::string path, std::string kind = "file") {
  qel_dashboard::WorkspaceFileObject f;
  f.set_id(std::move(id));
  f.set_path(std::move(path));
  f.set_kind(std::move(kind));
  return f;
}
std::string listing(std::vector<qel_dashboard::WorkspaceFileObject> files) {
  qel_dashboard::ListWorkspaceFilesReply r;
  for (auto& f : files) *r.add_files() = std::move(f);
  return r.SerializeAsString();
}

class Invoke : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("extension-invoke-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_ / "content");
    auto db = app::open_main_database(dir_ / "db");
    ASSERT_TRUE(db.ok()) << db.error().message;
    db_handle_ = *db;
    **database_->write() = *db;
    **vector_db_->write() = app::VectorDB{database_, dir_ / "model"};
    install("notes", {"storage", "get_settings", "set_settings", "get_thread_list", "list_extension_threads",
                      "delete_extension_threads", "create_extension_thread", "set_extension_thread_attachment",
                      "update_thread", "get_full_thread_object", "new_thread", "filesystem_read", "filesystem_write",
                      "filesystem_delete", "send_email", "upsert_document_snapshot", "delete_document_snapshot",
                      "open_file_dialog", "get_extension_info", "list_extensions"});
    install("other", {"storage", "list_extension_threads", "delete_extension_threads", "get_full_thread_object", "create_extension_thread", "update_thread",
                      "set_extension_thread_attachment", "delete_document_snapshot"});
  }
  void TearDown() override {
    db_handle_ = docdb::Database();
    **database_->write() = std::nullopt;
    **vector_db_->write() = std::nullopt;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void install(const std::string& id, std::vector<std::string> permissions) {
    InstalledExtension e;
    e.manifest.id = id;
    e.manifest.name = id;
    e.manifest.version = "1.0.0";
    e.manifest.entry = "index.html";
    e.manifest.permissions = std::move(permissions);
    e.content_dir = e.install_dir = dir_ / "content";
    (*extensions_->write())->installed[id] = e;
  }
  void connect() { (*dashboard_->write())->client = qel_dashboard::DashboardClient::connect(dashboard_server_.address()).value(); }

  InvokeInputs inputs() {
    InvokeInputs in{extensions_, database_, vector_db_, dashboard_, nullptr, {}};
    in.host.emit = [this](std::string_view event, const Value& payload) {
      events_.emplace_back(std::string(event), payload);
      return Ok();
    };
    in.host.open_file_dialog = [this](const FileDialogRequest& r) -> Result<Value> {
      dialogs_.push_back(r);
      if (dialog_answers_.empty()) return Value();
      Value a = dialog_answers_.front();
      dialog_answers_.pop_front();
      return a;
    };
    return in;
  }
  // The answer as JSON text, or "error: " and the text.
  std::string run(std::string id, std::string command, Value args = Value::object(),
                  std::optional<std::string> token = std::nullopt) {
    auto r = extension_invoke(inputs(), {std::move(id), std::move(command), std::move(args), std::move(token)});
    return r.ok() ? json::dump(*r) : "error: " + r.error().message;
  }
  Value value(std::string id, std::string command, Value args = Value::object(),
              std::optional<std::string> token = std::nullopt) {
    auto r = extension_invoke(inputs(), {std::move(id), std::move(command), std::move(args), std::move(token)});
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? *r : Value();
  }

  fs::path dir_;
  docdb::Database db_handle_;
  std::shared_ptr<app::DatabaseState> database_ = std::make_shared<app::DatabaseState>();
  std::shared_ptr<app::VectorDbState> vector_db_ = std::make_shared<app::VectorDbState>();
  std::shared_ptr<app::ExtensionManagerState> extensions_ = std::make_shared<app::ExtensionManagerState>();
  std::shared_ptr<app::DashboardClientHolderState> dashboard_ = std::make_shared<app::DashboardClientHolderState>();
  FakeDashboard dashboard_server_;
  std::vector<std::pair<std::string, Value>> events_;
  std::vector<FileDialogRequest> dialogs_;
  std::deque<Value> dialog_answers_;
};

// ---- The dispatcher

TEST_F(Invoke, PermissionGateOverTheWholeTable) {
  const std::vector<std::string> commands = {
      "get_app_info", "get_model_unload_time", "get_settings", "set_settings", "open_file_dialog",
      "get_thread_list", "list_extension_threads", "delete_extension_threads", "get_full_thread_object",
      "new_thread", "create_extension_thread", "set_extension_thread_attachment", "update_thread",
      "list_extensions", "storage_put", "storage_get", "storage_delete", "storage_list", "filesystem_upload_file",
      "filesystem_get_download_link_file", "filesystem_get_file", "filesystem_list_dir", "filesystem_delete_file",
      "upsert_document_snapshot", "delete_document_snapshot", "send_email", "get_extension_info",
      "mcp_list_resources", "mcp_invoke_tool", "calculator", "web_search", "extract_webpage_text",
      "browse_and_extract", "search_documents", "documents_in_conversation", "read_document"};
  ASSERT_EQ(commands.size(), 36u);
  const std::vector<std::string> aliases = {"uploadFile", "getDownloadLinkFile", "getFile", "listDir", "deleteFile"};
  // The refusal names the manifest permission the command needs.
  auto no_permission = [](const std::string& c) {
    return "error: command '" + c + "' is not allowed for extension 'bare': it needs the manifest permission '" +
           std::string(required_permission(canonical_command_name(c))) + "'";
  };
  const std::set<std::string> free = {"get_app_info", "mcp_list_resources", "mcp_invoke_tool", "calculator",
                                      "web_search", "extract_webpage_text", "browse_and_extract", "search_documents",
                                      "documents_in_conversation", "read_document"};
  install("bare", {});
  for (const auto& c : commands) {
    const std::string got = run("bare", c, Value());
    if (free.contains(c)) {
      EXPECT_NE(got, no_permission(c)) << c;
    } else {
      EXPECT_EQ(got, no_permission(c)) << c;
    }
  }
  for (const auto& a : aliases) EXPECT_EQ(run("bare", a, Value()), no_permission(a));

  // Every command reaches its handler with its permission (its family's for storage and files).
  std::vector<std::string> all;
  for (const auto& c : commands) all.push_back(c);
  for (const char* family : {"storage", "filesystem_read", "filesystem_write", "filesystem_delete"}) all.push_back(family);
  install("all", all);
  for (const auto& c : commands) {
    const std::string got = run("all", c, Value());
    EXPECT_EQ(got.find("is not allowed"), std::string::npos) << c << ": " << got;
    EXPECT_EQ(got.find("unsupported extension command"), std::string::npos) << c << ": " << got;
  }
  EXPECT_EQ(run("all", "get_model_unload_time", parse(R"({"x":1})")), "3600");
  // An alias runs under its family's permission; a permission named after the alias is none.
  install("reader", {"filesystem_read", "getFile", "delete_file"});
  EXPECT_EQ(run("reader", "getFile", Value()),
            "error: filesystem_get_file invalid payload: invalid type: null, expected struct ExtensionFilesystemDownloadLinkArgs");
  install("alias-only", {"getFile"});
  EXPECT_EQ(run("alias-only", "getFile", Value()),
            "error: command 'getFile' is not allowed for extension 'alias-only': it needs the manifest permission "
            "'filesystem_read'");
  EXPECT_EQ(run("alias-only", "storage_put", Value()),
            "error: command 'storage_put' is not allowed for extension 'alias-only': it needs the manifest permission "
            "'storage'");
  // Another case or snake_case is no alias: a name of its own, through the gate.
  EXPECT_EQ(run("reader", "GetFile"), "error: command 'GetFile' is not allowed for extension 'reader'");
  EXPECT_EQ(run("reader", "delete_file"), "error: unsupported extension command: delete_file");
  EXPECT_EQ(run("reader", "no_such"), "error: command 'no_such' is not allowed for extension 'reader'");
  // The caller's id is matched exactly.
  EXPECT_EQ(run("notes ", "get_app_info"), "error: extension not found: notes ");
  EXPECT_EQ(run("Notes", "get_app_info"), "error: extension not found: Notes");
  EXPECT_EQ(run("", "calculator"), "error: extension not found: ");
}

TEST_F(Invoke, CapabilityDocument) {
  struct Case {
    std::vector<std::string> permissions;
    size_t filesystem_commands;
    bool filesystem, extension_storage;
  };
  const Case cases[] = {
      {{}, 0, false, false},
      {{"filesystem_write"}, 2, true, false},
      {{"filesystem_delete"}, 2, true, false},
      {{"filesystem_read"}, 6, true, false},
      {{"filesystem_read", "filesystem_write"}, 8, true, true},
      {{"filesystem_read", "filesystem_write", "filesystem_delete"}, 10, true, true},
      {{"Filesystem_Read", "STORAGE"}, 0, false, false},
  };
  for (const auto& c : cases) {
    ExtensionManifest m;
    m.permissions = c.permissions;
    Value doc = app_info("x", m);
    EXPECT_EQ(doc["filesystem"]["commands"].size(), c.filesystem_commands);
    EXPECT_EQ(doc["filesystem"]["enabled"], c.filesystem);
    EXPECT_EQ(doc["extensionStorage"]["enabled"], c.extension_storage);
    EXPECT_EQ(doc["extensionStorage"]["commands"], doc["filesystem"]["commands"]);
    EXPECT_EQ(doc["storage"]["enabled"], false);
    EXPECT_EQ(doc["tools"]["enabled"], true);
  }
  ExtensionManifest all;
  all.permissions = {"filesystem_read", "filesystem_write", "filesystem_delete", "storage", "send_email"};
  all.native = ExtensionNativeConfig{{{.id = "b", .path = "b", .functions = {"a.run", "b.stop", "a.run"}}}};
  Value doc = app_info("notes", all);
  EXPECT_EQ(doc["filesystem"]["commands"],
            parse(R"(["uploadFile","filesystem_upload_file","getFile","filesystem_get_file","getDownloadLinkFile",)"
                  R"("filesystem_get_download_link_file","listDir","filesystem_list_dir","deleteFile","filesystem_delete_file"])"));
  // Native functions are listed whether or not native code is allowed.
  EXPECT_EQ(doc["nativeCode"], parse(R"({"enabled":false,"functions":["a.run","b.stop"],"protocol":"stdio-json-v1"})"));
  EXPECT_EQ(doc["extensionId"], "notes");
  EXPECT_EQ(doc.size(), 10u);
  EXPECT_EQ(doc["email"]["enabled"], true);
  EXPECT_EQ(doc["tools"]["commands"][4], "documents_in_conversation");
  EXPECT_EQ(doc["tools"]["tools"][4]["id"], "search_documents");
  EXPECT_EQ(doc["tools"]["tools"][0],
            parse(R"({"capability":"calculator","description":")" +
                  std::string(doc["tools"]["tools"][0]["description"]) +
                  R"(","id":"calculator","name":"Calculator","serverId":"qel-tarvel-builtin","source":"qel-tarvel-builtin"})"));
  EXPECT_EQ(json::dump(doc["mcp"]),
            R"({"apiVersion":1,"commands":["mcp_list_resources","mcp_invoke_tool"],"enabled":true,)"
            R"("servers":[{"id":"qel-tarvel-builtin","kind":"builtin","name":"Qel Tarvel built-in tools"}]})");
  EXPECT_EQ(json::dump(doc["filesystem"]).find("requiresActiveArtifactEndpoint"), std::string::npos);
  EXPECT_EQ(doc["extensionStorage"]["requiresActiveArtifactEndpoint"], true);
  // Through the dispatcher, without any permission.
  install("bare", {});
  EXPECT_EQ(value("bare", "get_app_info", Value())["extensionId"], "bare");
}

TEST_F(Invoke, ToolsAndInformation) {
  EXPECT_EQ(run("notes", "calculator", parse(R"({"operation":"add","x":2,"y":"3"})")), "5.0");
  EXPECT_EQ(run("notes", "mcp_invoke_tool", parse(R"({"toolId":"calculator","arguments":{"x":2,"y":"3"}})")), "5.0");
  EXPECT_EQ(run("notes", "mcp_invoke_tool", parse(R"({"toolId":"calculator"})")), "0.0");
  EXPECT_EQ(run("notes", "mcp_invoke_tool", parse(R"({"toolId":"web_search","arguments":{}})")),
            "error: web_search requires query");
  EXPECT_EQ(run("notes", "mcp_invoke_tool", parse(R"({"tool_id":"mcp_list_resources"})")),
            "error: unsupported built-in tool command: mcp_list_resources");
  EXPECT_EQ(run("notes", "mcp_invoke_tool", parse(R"({"toolId":7})")), "error: mcp_invoke_tool requires toolId");
  Value resources = value("notes", "mcp_list_resources", Value());
  EXPECT_EQ(resources["tools"].size(), 7u);
  EXPECT_EQ(resources["tools"][6]["id"], "read_document");
  EXPECT_EQ(resources["resources"], Value::array());

  EXPECT_EQ(value("notes", "get_extension_info")["id"], "notes");
  EXPECT_EQ(value("notes", "get_extension_info", parse(R"({"targetExtensionId":42,"target_extension_id":"other"})"))["id"],
            "other");
  EXPECT_EQ(run("notes", "get_extension_info", parse(R"({"targetExtensionId":""})")), "error: extension not found: ");
  Value listed = value("notes", "list_extensions");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], "notes");
}

// ---- Storage

// A stored entry that no longer reads as one (its value gone, its key of another type) leaves the
// listing alone: the other entries are listed, and the damaged one can be written anew.
TEST_F(Invoke, ADamagedStorageEntryLeavesTheListingWhole) {
  EXPECT_EQ(run("notes", "storage_put", parse(R"({"key":"a","value":1})")), R"({"ok":true})");
  EXPECT_EQ(run("notes", "storage_put", parse(R"({"key":"b","value":2})")), R"({"ok":true})");
  EXPECT_EQ(run("notes", "storage_put", parse(R"({"key":"c","value":3})")), R"({"ok":true})");
  auto damaged = db_handle_.query("UPDATE extension_storage SET value = NONE WHERE key = 'b' RETURN NONE");
  ASSERT_TRUE(damaged.ok() && (*damaged)[0].ok());
  EXPECT_EQ(run("notes", "storage_list"), R"([{"key":"a","value":1},{"key":"c","value":3}])");
  EXPECT_EQ(run("notes", "storage_put", parse(R"({"key":"b","value":"again"})")), R"({"ok":true})");
  EXPECT_EQ(run("notes", "storage_list"), R"([{"key":"a","value":1},{"key":"b","value":"again"},{"key":"c","value":3}])");
}

TEST_F(Invoke, StorageIsPrivatePerExtension) {
  EXPECT_EQ(run("notes", "storage_put", parse(R"({"key":"  theme ","value":{"dark":true}})")), R"({"ok":true})");
  EXPECT_EQ(run("notes", "storage_get", parse(R"({"key":"theme"})")), R"({"dark":true})");
  EXPECT_EQ(run("other", "storage_get", parse(R"({"key":"theme"})")), "null");
  // Keys and ids with quotes and colons name their own records.
  EXPECT_EQ(run("notes", "storage_put", parse(R"({"key":"a\":\"b","value":1})")), R"({"ok":true})");
  EXPECT_EQ(run("notes", "storage_put", parse(R"({"key":"a","value":null})")), R"({"ok":true})");
  EXPECT_EQ(run("notes", "storage_get", parse(R"({"key":"a\":\"b"})")), "1");
  EXPECT_EQ(run("other", "storage_put", parse(R"({"key":"theme2","value":"x"})")), R"({"ok":true})");
  EXPECT_EQ(run("notes", "storage_list", parse(R"({"prefix":7})")),
            R"([{"key":"a","value":null},{"key":"a\":\"b","value":1},{"key":"theme","value":{"dark":true}}])");
  EXPECT_EQ(run("notes", "storage_list", parse(R"({"prefix":" th "})")), R"([{"key":"theme","value":{"dark":true}}])");
  EXPECT_EQ(run("other", "storage_list"), R"([{"key":"theme2","value":"x"}])");
  EXPECT_EQ(run("notes", "storage_delete", parse(R"({"key":"never"})")), R"({"ok":true})");
  EXPECT_EQ(run("notes", "storage_delete", parse(R"({"key":"theme"})")), R"({"ok":true})");
  EXPECT_EQ(run("notes", "storage_get", parse(R"({"key":"theme"})")), "null");

  EXPECT_EQ(run("notes", "storage_put", parse(R"({"key":"k"})")), "error: value is required");
  EXPECT_EQ(run("notes", "storage_put", parse(R"({"key":42})")), "error: key is required");
  EXPECT_EQ(run("notes", "storage_get", parse(R"({"key":"   "})")), "error: key is required");
  // A record under this extension's name holding another extension's id.
  auto forged = db::db_utils::to_database_value(parse(R"({"extension_id":"other","key":"k","value":1})"));
  ASSERT_TRUE(db_handle_.upsert({"extension_storage", json_member_text("notes", "k")}, *forged).ok());
  EXPECT_EQ(run("notes", "storage_get", parse(R"({"key":"k"})")), "error: extension storage isolation violation detected");
  EXPECT_EQ(run("notes", "storage_list", parse(R"({"prefix":"k"})")), "[]");
  // The key check comes before the database check.
  **database_->write() = std::nullopt;
  EXPECT_EQ(run("notes", "storage_get", Value::object()), "error: key is required");
  EXPECT_EQ(run("notes", "storage_get", parse(R"({"key":"x"})")), "error: database not initialized");
  EXPECT_EQ(run("notes", "get_settings"), "error: database not initialized");
}

TEST(StorageKeyTexts, JsonMemberText) {
  EXPECT_EQ(json_member_text("notes", "theme"), R"("notes":"theme")");
  EXPECT_EQ(json_member_text("notes", "theme").size(), 15u);
  EXPECT_EQ(json_member_text("a", "b\"\\\n\x01é"), "\"a\":\"b\\\"\\\\\\n\\u0001é\"");
}

// ---- Threads and settings

Value context(std::string_view id, std::string_view entity = "1") {
  return Value{{"extensionId", id}, {"appName", "app"}, {"threadKind", "chat"}, {"entityType", "doc"}, {"entityId", entity}};
}

TEST_F(Invoke, ThreadsAreScopedToTheCallingExtension) {
  Value mine = context(" notes ");
  mine["hiddenFromMainThreadList"] = "true";
  Value created = value("notes", "create_extension_thread", Value{{"extensionContext", mine}, {"title", " T "}});
  EXPECT_EQ(created["title"], " T ");
  EXPECT_EQ(created["extensionContext"]["extensionId"], "notes");
  EXPECT_EQ(created["extensionContext"]["hiddenFromMainThreadList"], true);
  EXPECT_EQ(created["threadId"], created["id"]);
  const std::string key = created["threadId"];
  Value shown = context("notes", "2");
  shown["hiddenFromMainThreadList"] = false;
  value("notes", "create_extension_thread", Value{{"extensionContext", shown}});
  const std::string theirs = value("other", "create_extension_thread", Value{{"extensionContext", context("other")}})["threadId"];
  const std::string users = value("notes", "new_thread", parse(R"({"workspaceId":"","workspace_id":"w"})"))["threadId"];

  EXPECT_EQ(run("notes", "create_extension_thread", Value{{"extensionContext", context("other")}}),
            "error: extensionContext.extensionId must be the calling extension's id");
  EXPECT_EQ(run("notes", "create_extension_thread", parse(R"({"extensionContext":null,"extension_context":{}})")),
            "error: extensionContext must be an object");
  EXPECT_EQ(run("notes", "create_extension_thread", Value{{"extensionContext", {{"extensionId", "notes"}}}}),
            "error: extensionContext.appName is required");

  // The main list leaves hidden threads out and prints the statement and the titles.
  ::testing::internal::CaptureStdout();
  Value list = value("notes", "get_thread_list");
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(list.size(), 2u);
  EXPECT_NE(printed.find("[extension_get_thread_list] search_query=None workspace_id=None query=SELECT id, title, "
                         "timestampCreated, timestampUpdated, parentThreadId, extensionContext FROM thread ORDER BY "
                         "timestampCreated DESC\n"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("[extension_get_thread_list] result_count=4 titles=["), std::string::npos) << printed;
  for (const auto& t : list) EXPECT_NE(t["threadId"], key);

  // Listing and deleting by context see only the caller's threads, also with {}.
  EXPECT_EQ(value("notes", "list_extension_threads", parse(R"({"extensionContext":{}})")).size(), 2u);
  EXPECT_EQ(value("notes", "list_extension_threads", parse(R"({"extensionContext":"x"})")).size(), 0u);
  EXPECT_EQ(value("notes", "list_extension_threads", parse(R"({"extension_context":{"entityId":"2"}})")).size(), 1u);
  EXPECT_EQ(value("notes", "list_extension_threads", parse(R"({"extensionContext":{"entityId":2}})")).size(), 0u);

  // Another extension's thread is not there for attachments or rewrites.
  EXPECT_EQ(run("notes", "set_extension_thread_attachment", Value{{"threadId", theirs}, {"attachment", 1}}),
            "error: thread not found: " + theirs);
  const Value their_id = {{"table", "thread"}, {"key", {{"String", theirs}}}};
  EXPECT_EQ(run("notes", "update_thread", Value{{"thread", {{"id", their_id}, {"title", "X"}, {"extensionContext", context("notes")}}}}),
            "error: thread not found: " + theirs);
  EXPECT_EQ(value("other", "get_full_thread_object", Value{{"threadId", theirs}})["title"], "No title");
  const Value my_id = {{"table", "thread"}, {"key", {{"String", key}}}};
  EXPECT_EQ(run("notes", "update_thread",
                Value{{"thread", {{"id", my_id}, {"title", "X"}, {"extensionContext", {{"extensionId", "other"}}}}}}),
            "error: extensionContext.extensionId must be the calling extension's id");
  EXPECT_EQ(value("other", "list_extension_threads", parse(R"({"extensionContext":{}})")).size(), 1u);
  // Nor is a thread of the user's own.
  EXPECT_EQ(run("notes", "set_extension_thread_attachment", Value{{"threadId", users}}), "error: thread not found: " + users);
  EXPECT_EQ(run("notes", "get_full_thread_object", Value{{"threadId", users}}), "null");
  const Value users_id = {{"table", "thread"}, {"key", {{"String", users}}}};
  EXPECT_EQ(run("notes", "update_thread", Value{{"thread", {{"id", users_id}, {"extensionContext", context("notes")}}}}),
            "error: thread not found: " + users);
  EXPECT_EQ(run("notes", "new_thread", Value{{"parentThreadId", users}}), "error: thread not found: " + users);
  EXPECT_EQ(run("notes", "new_thread", Value{{"parentThreadId", theirs}}), "error: thread not found: " + theirs);
  EXPECT_EQ(value("notes", "new_thread", Value{{"parentThreadId", key}})["parentThreadId"], key);

  Value attached = value("notes", "set_extension_thread_attachment",
                         Value{{"threadId", key}, {"attachment", nullptr}, {"attachedDataset", {{"rows", 3}}}});
  EXPECT_FALSE(attached["extensionContext"].contains("attachedDataset"));
  attached = value("notes", "set_extension_thread_attachment", Value{{"threadId", key}, {"attachedDataset", {{"rows", 3}}}});
  EXPECT_EQ(attached["extensionContext"]["attachedDataset"], parse(R"({"rows":3})"));

  // update_thread keeps the stored workspace, parent and creation time; text parts are trimmed.
  ::testing::internal::CaptureStdout();
  Value payload = parse(R"({"id":{"table":"thread","key":{"String":")" + key +
                        R"("}},"title":"New","workspaceId":["workspace",{"String":"elsewhere"}],"timestampCreated":1,)"
                        R"("extensionContext":{"extensionId":"notes"},)"
                        R"("messages":[{"role":"user","content":[{"type":"text","content":"  hi\n"}]}]})");
  EXPECT_EQ(run("notes", "update_thread", payload), R"({"ok":true})");
  printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("[extension_update_thread] thread_id=" + key +
                         " title=\"New\" workspace_id=Some(workspace:elsewhere) parent_thread_id=None"),
            std::string::npos)
      << printed;
  Value stored = value("notes", "get_full_thread_object", Value{{"threadId", key}});
  EXPECT_EQ(stored["title"], "New");
  EXPECT_EQ(stored["workspaceId"], nullptr);
  EXPECT_EQ(stored["timestampCreated"], created["timestampCreated"]);
  EXPECT_EQ(stored["messages"][0]["content"][0]["content"], "hi");
  EXPECT_EQ(stored["extensionContext"], parse(R"({"extensionId":"notes"})"));
  // A rewrite that would leave the thread without the caller's context is refused.
  payload.erase("extensionContext");
  EXPECT_EQ(run("notes", "update_thread", payload), "error: extensionContext.extensionId must be the calling extension's id");
  EXPECT_EQ(run("notes", "update_thread", parse(R"({"id":"thread:x"})")).rfind("error: update_thread payload decode failed: ", 0), 0u);
  EXPECT_EQ(run("notes", "get_full_thread_object", Value{{"threadId", "thread:" + key}}), "null");

  // Only the caller's threads go; the others stay.
  Value deleted = value("other", "delete_extension_threads", parse(R"({"extensionContext":{}})"));
  EXPECT_EQ(deleted, Value({{"deletedCount", 1}, {"threadIds", {theirs}}}));
  EXPECT_EQ(value("notes", "list_extension_threads", parse(R"({"extensionContext":{}})")).size(), 2u);
  EXPECT_EQ(value("other", "delete_extension_threads", parse(R"({"extensionContext":{}})")),
            parse(R"({"deletedCount":0,"threadIds":[]})"));
}

TEST_F(Invoke, SharedSettings) {
  EXPECT_EQ(run("notes", "get_settings"), "null");
  EXPECT_EQ(run("notes", "set_settings", parse(R"({"json":{"theme":"dark"}})")), R"({"ok":true})");
  EXPECT_EQ(run("notes", "get_settings"), R"({"theme":"dark"})");
  EXPECT_EQ(run("notes", "set_settings", parse(R"({"lang":"de"})")), R"({"ok":true})");
  EXPECT_EQ(run("notes", "get_settings"), R"({"lang":"de"})");
}

// ---- Snapshots

TEST(SnapshotNames, SanitisedNamesAndChunkSizes) {
  const std::pair<const char*, const char*> names[] = {
      {"Quarterly report (draft)", "Quarterly_report__draft.txt"}, {" notes.md ", "notes.md"}, {"%%%", "snapshot.txt"},
      {"Ünïcode", "n_code.txt"}, {"a/b.c", "a_b.c"}, {"Résumé 2024", "R_sum__2024.txt"}, {"__memo__", "memo.txt"},
      {"", "snapshot.txt"}};
  for (const auto& [in, out] : names) EXPECT_EQ(sanitize_snapshot_file_name(in), out) << in;
  const std::pair<const char*, uint32_t> sizes[] = {
      {R"({"maxChunkSize":50})", 128},      {R"({"maxChunkSize":100000})", 16384}, {R"({"maxChunkSize":"600"})", 1200},
      {R"({"maxChunkSize":-5})", 1200},     {R"({"maxChunkSize":600.5})", 1200},  {R"({"maxChunkSize":null,"max_chunk_size":500})", 1200},
      {R"({"max_chunk_size":500})", 500},   {R"({})", 1200}};
  for (const auto& [in, out] : sizes) EXPECT_EQ(database::snapshot_chunk_size(parse(in)), out) << in;
  EXPECT_TRUE(is_builtin_tool_command("web_search"));
  EXPECT_FALSE(is_builtin_tool_command("Calculator"));
  EXPECT_FALSE(is_builtin_tool_command("web_search "));
}

TEST_F(Invoke, SnapshotsActOnlyOnTheCallersRows) {
  EXPECT_EQ(run("notes", "upsert_document_snapshot", parse(R"({"documentName":"  ","document_name":"x","content":"c"})")),
            "error: documentName is required");
  EXPECT_EQ(run("notes", "upsert_document_snapshot", parse(R"({"documentName":"x"})")), "error: content is required");
  // Rows of the user's document, another extension's snapshot and the caller's, all "notes.md".
  auto row = [&](const char* content, uint32_t seq, const char* source, const char* extension) {
    Value r = {{"fileName", "notes.md"}, {"content", content}, {"seq", seq}, {"embedding", std::vector<float>(768, 0.5f)}};
    if (source) r["source"] = source;
    if (extension) r["extensionId"] = extension;
    ASSERT_TRUE(db_handle_.create("text_embedding_chunk", *db::db_utils::to_database_value(r)).ok());
  };
  row("user", 0, nullptr, nullptr);
  row("other", 0, "extension_document_snapshot", "other");
  row("old 0", 0, "extension_document_snapshot", "notes");
  row("old 1", 1, "extension_document_snapshot", "notes");
  row("old 2", 2, "extension_document_snapshot", "notes");
  // Every row as "content seq source extensionId hidden", sorted.
  auto rows = [&] {
    auto answer = db_handle_.query("SELECT * FROM text_embedding_chunk");
    EXPECT_TRUE(answer.ok());
    std::vector<std::string> out;
    for (const auto& r : db::db_utils::from_database_value(*answer->front())) {
      EXPECT_EQ(r["fileName"], "notes.md");
      out.push_back(r["content"].get<std::string>() + " " + std::to_string(r["seq"].get<int>()) + " " +
                    r.value("source", "-") + " " + r.value("extensionId", "-") + " " +
                    (r.value("hiddenFromDocumentList", false) ? "hidden" : "listed"));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> others = {"other 0 extension_document_snapshot other listed", "user 0 - - listed"};

  // The model's files are fetched (here: written) before the first chunk is embedded; a failed
  // fetch or a text without chunks leaves the rows as they were.
  int fetches = 0;
  Status fetched = Err("hub unreachable");
  auto with_model = [&] {
    InvokeInputs in = inputs();
    in.host.prepare_embedding_model = [&](const app::VectorDB& store) -> Status {
      ++fetches;
      if (!fetched.ok()) return fetched;
      QEL_TRY_VOID(qel::testing::write_tiny_embedding_model(vector_db::text_embedding::model_snapshot_dir(store.model_dir)));
      return vector_db::text_embedding::write_model_ref(store.model_dir);
    };
    return in;
  };
  auto upsert = [&](Value args) {
    auto r = extension_invoke(with_model(), {"notes", "upsert_document_snapshot", std::move(args), std::nullopt});
    return r.ok() ? json::dump(*r) : "error: " + r.error().message;
  };
  const std::string first = "# Rivers\n\n" + std::string(90, 'a') + "\n\n# Lakes\n\n" + std::string(90, 'b');
  EXPECT_EQ(upsert({{"documentName", "notes.md"}, {"content", first}}),
            "error: replace document snapshot failed: hub unreachable");
  EXPECT_EQ(fetches, 1);
  fetched = Ok();
  EXPECT_EQ(upsert({{"documentName", "notes.md"}, {"content", " \n\t"}}),
            "error: replace document snapshot failed: Document extraction produced no chunks for notes.md");
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(rows().size(), 5u);

  // The caller's three rows become the new text's two; the others stay as they were.
  EXPECT_EQ(parse(upsert({{"documentName", "notes.md"}, {"content", first}, {"maxChunkSize", 100}})),
            parse(R"({"ok":true,"documentName":"notes.md","documentPath":"extension-snapshots/notes/notes.md",)"
                  R"("maxChunkSize":128,"hiddenFromDocumentList":true})"));
  std::vector<std::string> expected = others;
  expected.insert(expected.begin(), {"# Lakes\n\n" + std::string(90, 'b') + " 1 extension_document_snapshot notes hidden",
                                     "# Rivers\n\n" + std::string(90, 'a') + " 0 extension_document_snapshot notes hidden"});
  EXPECT_EQ(rows(), expected);
  // Stored with the embedding of their text.
  auto model = vector_db::load_embedding_model(***vector_db_->read());
  ASSERT_TRUE(model.ok()) << model.error().message;
  auto stored = db_handle_.query("SELECT content, embedding FROM text_embedding_chunk WHERE extensionId = 'notes'");
  ASSERT_TRUE(stored.ok());
  for (const auto& r : db::db_utils::from_database_value(*stored->front())) {
    auto embedded = vector_db::text_embedding::embed_for_storage(*model->model, r["content"].get<std::string>());
    ASSERT_TRUE(embedded.ok());
    EXPECT_EQ(r["embedding"].get<std::vector<float>>(), *embedded);
  }

  // The path the upsert answered deletes the caller's snapshot alone.
  EXPECT_EQ(value("notes", "delete_document_snapshot", parse(R"({"documentPath":"extension-snapshots/notes/notes.md"})")),
            parse(R"({"ok":true,"documentName":"notes.md","documentPath":"extension-snapshots/notes/notes.md"})"));
  EXPECT_EQ(rows(), others);
  EXPECT_EQ(run("notes", "delete_document_snapshot", parse(R"({"document_path":5})")),
            "error: documentName or documentPath is required");
  **vector_db_->write() = std::nullopt;
  EXPECT_EQ(run("notes", "delete_document_snapshot", parse(R"({"documentName":"x"})")),
            "error: vector database not initialized");
}

// ---- Files on the dashboard

TEST_F(Invoke, WorkspaceFilesStayInTheExtensionsFolder) {
  const std::optional<std::string> token = "  tok  ";
  // Token, workspace and path checks come before any dashboard call; the root needs none.
  EXPECT_EQ(run("notes", "listDir", parse(R"({"workspaceId":" w "})"), token),
            R"({"files":[{"artifactId":null,"canRead":true,"canWrite":true,"contentType":null,"extensionId":"notes",)"
            R"("fileSize":0,"id":"","kind":"folder","name":"extension","ownerUserId":"","parentId":null,)"
            R"("path":"/extension","timestampCreated":0,"timestampUpdated":0,"workspaceId":"w"}],"status":"ok"})");
  EXPECT_EQ(run("notes", "filesystem_list_dir", parse(R"({"workspaceId":" "})")), "error: workspaceId is required");
  EXPECT_EQ(run("notes", "getFile", parse(R"({"workspaceId":" "})")),
            "error: Dashboard session token is unavailable; log in again before filesystem_get_file can sync workspace files.");
  EXPECT_EQ(run("notes", "deleteFile", parse(R"({"path":"x"})"), token),
            "error: filesystem_delete_file invalid payload: missing field `workspaceId`");
  EXPECT_EQ(run("notes", "deleteFile", parse(R"({"workspaceId":"w","path":"/extension"})"), token),
            "error: /extension is a directory, not a file path");
  EXPECT_EQ(run("notes", "listDir", parse(R"({"workspaceId":"w","path":"/docs"})"), token),
            "error: extension filesystem paths must start with /extension/");
  EXPECT_EQ(run("notes", "deleteFile", parse(R"({"workspaceId":"w","fileId":"f1"})"), token),
            "error: dashboard client is not initialized; workspace filesystem unavailable");
  EXPECT_TRUE(dashboard_server_.calls().empty());

  connect();
  qel_dashboard::WorkspaceFileObject a = file("f1", "/extensions/notes/docs/a.txt");
  a.set_workspace_id("w");
  a.set_file_size(12);
  a.set_can_read(true);
  a.set_extension_id("notes");
  a.add_linked_group_ids("g");
  dashboard_server_.answer(kList, FakeDashboardAnswer::Reply(listing({a, file("x", "/extensions/notesx/b")})));
  Value listed = value("notes", "listDir", parse(R"({"workspaceId":"w","path":"/extension/docs//"})"), token);
  ASSERT_EQ(listed["files"].size(), 2u);
  EXPECT_EQ(listed["files"][0].size(), 15u);
  EXPECT_EQ(listed["files"][0]["path"], "/extension/docs/a.txt");
  EXPECT_EQ(listed["files"][0]["parentId"], nullptr);
  EXPECT_EQ(listed["files"][1]["path"], "/extensions/notesx/b");
  auto sent = decoded<qel_dashboard::ListWorkspaceFilesObj>(calls_to(dashboard_server_, kList).back());
  EXPECT_EQ(sent.workspace_id(), "w");
  EXPECT_EQ(sent.path_prefix(), "/extensions/notes/docs");
  EXPECT_TRUE(sent.recursive() && sent.include_extension_scoped() && !sent.has_parent_id());
  EXPECT_EQ(sent.extension_id(), "notes");
  EXPECT_EQ(authorization(calls_to(dashboard_server_, kList).back()), "tok");

  // A file named by id must lie in the caller's folder.
  qel_dashboard::StandardReply deleted;
  deleted.set_result("deleted");
  deleted.set_status("ok");
  dashboard_server_.answer(kDelete, FakeDashboardAnswer::Reply(deleted.SerializeAsString()));
  EXPECT_EQ(run("notes", "deleteFile", parse(R"({"workspaceId":"w","artifactId":"x","path":"not a path"})"), token),
            "error: workspace file not found: x");
  EXPECT_EQ(run("notes", "deleteFile", parse(R"({"workspaceId":"w","fileId":"f1","path":"not a path"})"), token),
            R"({"message":"ok","result":"deleted","status":"ok"})");
  auto del = decoded<qel_dashboard::DeleteWorkspaceFileObj>(calls_to(dashboard_server_, kDelete).back());
  EXPECT_EQ(del.file_id(), "f1");
  EXPECT_FALSE(del.recursive());
  EXPECT_EQ(run("notes", "deleteFile", parse(R"({"workspaceId":"w","path":"/extension/b.txt"})"), token),
            "error: workspace file not found at path: /extensions/notes/b.txt");
  dashboard_server_.answer(kDelete, FakeDashboardAnswer::Status(7, "no"));
  EXPECT_EQ(run("notes", "deleteFile", parse(R"({"workspaceId":"w","path":"/extension/docs/a.txt"})"), token)
                .rfind("error: filesystem_delete_file failed: ", 0),
            0u);

  // Reading a file through its download link.
  auto site = qel::testing::FakeWebServer::start().value();
  site->set_page("/a.txt", {.body = "\xEF\xBB\xBFhello"});
  site->set_page("/bin", {.body = "\xff\xfe"});
  auto link = [&](const std::string& path) {
    qel_dashboard::CreateArtifactDownloadLinkReply r;
    r.set_download_url(site->url(path));
    r.set_filename("a.txt");
    r.set_file_size(99);
    r.set_expires_at_unix(5);
    dashboard_server_.answer(kLink, FakeDashboardAnswer::Reply(r.SerializeAsString()));
  };
  link("/a.txt");
  Value got = value("notes", "getFile", parse(R"({"workspaceId":"w","path":"/extension/docs/a.txt"})"), token);
  EXPECT_EQ(got["text"], "\xEF\xBB\xBFhello");
  EXPECT_EQ(got["fileId"], "f1");
  EXPECT_EQ(got["fileSize"], 99);
  EXPECT_EQ(decoded<qel_dashboard::CreateWorkspaceFileDownloadLinkObj>(calls_to(dashboard_server_, kLink).back()).file_id(), "f1");
  link("/bin");
  EXPECT_EQ(run("notes", "getFile", parse(R"({"workspaceId":"w","fileId":"f1"})"), token)
                .rfind("error: filesystem_get_file decoded file is not valid UTF-8 text: ", 0),
            0u);
  link("/missing");
  EXPECT_EQ(run("notes", "getFile", parse(R"({"workspaceId":"w","fileId":"f1"})"), token),
            "error: filesystem_get_file download failed: HTTP status 404 Not Found");
  EXPECT_EQ(value("notes", "getDownloadLinkFile", parse(R"({"workspaceId":"w","fileId":" f1 "})"), token)["downloadUrl"],
            site->url("/missing"));
}

// ---- Uploads

TEST_F(Invoke, UploadInChunksWithProgress) {
  connect();
  const std::optional<std::string> token = "tok";
  // "docs" exists, "2024" does not.
  dashboard_server_.answer_next(kList, FakeDashboardAnswer::Reply(listing({file("d1", "/extensions/notes/docs", "folder")})));
  dashboard_server_.answer_next(kList, FakeDashboardAnswer::Reply(listing({file("z", "/extensions/notes/docs/2024")})));
  qel_dashboard::ObjectAddedReply folder;
  folder.set_created_id("d2");
  dashboard_server_.answer(kFolder, FakeDashboardAnswer::Reply(folder.SerializeAsString()));
  qel_dashboard::InitUploadReply init;
  init.set_upload_id("u1");
  dashboard_server_.answer(kInit, FakeDashboardAnswer::Reply(init.SerializeAsString()));
  for (uint64_t received : {8388608ull, 16777216ull, 20000000ull}) {
    qel_dashboard::UploadChunkReply r;
    r.set_bytes_received(received);
    r.set_is_complete(received == 20000000);
    r.set_download_url("https://d/x");
    dashboard_server_.answer_next(kChunk, FakeDashboardAnswer::Reply(r.SerializeAsString()));
  }
  Value args = {{"workspaceId", "w"}, {"text", std::string(20'000'000, 'a')}, {"path", "/extension/docs/2024/q1.csv"},
                {"filename", "ignored.txt"}, {"metadata", {{"extensionId", "other"}, {"k", "v"}}}, {"progressId", "  "}};
  Value done = value("notes", "uploadFile", args, token);
  EXPECT_EQ(done["bytesReceived"], 20000000);
  EXPECT_EQ(done["isComplete"], true);
  EXPECT_EQ(done["filename"], "q1.csv");

  auto created = decoded<qel_dashboard::CreateWorkspaceFolderObj>(calls_to(dashboard_server_, kFolder).at(0));
  EXPECT_EQ(created.name(), "2024");
  EXPECT_EQ(created.parent_id(), "d1");
  EXPECT_EQ(created.visibility(), "extension_private");
  auto started = decoded<qel_dashboard::InitWorkspaceFileUploadObj>(calls_to(dashboard_server_, kInit).at(0));
  EXPECT_EQ(started.parent_id(), "d2");
  EXPECT_EQ(started.file_size(), 20000000u);
  EXPECT_EQ(started.content_type(), "application/octet-stream");
  EXPECT_EQ(started.metadata().at("extensionId"), "notes");
  EXPECT_EQ(started.metadata().at("k"), "v");
  auto chunks = calls_to(dashboard_server_, kChunk);
  ASSERT_EQ(chunks.size(), 3u);
  const std::pair<size_t, uint64_t> expected[] = {{8388608, 0}, {8388608, 8388608}, {3222784, 16777216}};
  for (uint32_t i = 0; i < 3; ++i) {
    auto c = decoded<qel_dashboard::UploadChunkObj>(chunks[i]);
    EXPECT_EQ(c.chunk_data().size(), expected[i].first);
    EXPECT_EQ(c.chunk_index(), i);
    EXPECT_EQ(c.offset(), expected[i].second);
    EXPECT_EQ(authorization(chunks[i]), "tok");
  }
  ASSERT_EQ(events_.size(), 4u);
  EXPECT_EQ(events_[0].first, "extension-filesystem-upload-progress");
  EXPECT_EQ(json::dump(events_[0].second),
            R"({"bytesReceived":0,"extensionId":"notes","filename":"q1.csv","isComplete":false,"progress":0.0,)"
            R"("progressId":null,"status":"started","totalBytes":20000000})");
  EXPECT_EQ(events_[1].second["status"], "uploading");
  EXPECT_EQ(events_[2].second["bytesReceived"], 16777216);
  EXPECT_EQ(events_[3].second["status"], "complete");
  EXPECT_EQ(events_[3].second["progress"], 100.0);
}

TEST_F(Invoke, UploadSourcesAndEarlyCompletion) {
  connect();
  const std::optional<std::string> token = "tok";
  qel_dashboard::InitUploadReply init;
  init.set_upload_id("u1");
  init.set_artifact_id("a1");
  dashboard_server_.answer(kInit, FakeDashboardAnswer::Reply(init.SerializeAsString()));
  // An empty source: no chunk, "started" then "complete".
  EXPECT_EQ(run("notes", "uploadFile", parse(R"({"workspaceId":"w","text":"","filename":" empty.txt "})"), token),
            R"({"artifactId":"a1","bytesReceived":0,"filename":"empty.txt","isComplete":true,"message":"","objectKey":"",)"
            R"("result":"","status":"ok"})");
  EXPECT_TRUE(calls_to(dashboard_server_, kChunk).empty());
  EXPECT_TRUE(calls_to(dashboard_server_, kList).empty());
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[1].second["status"], "complete");
  EXPECT_EQ(events_[1].second["isComplete"], true);

  EXPECT_EQ(run("notes", "uploadFile", parse(R"({"workspaceId":"w","text":"hi","filePath":"  ","filename":"a"})"), token)
                .rfind("error", 0),
            std::string::npos);
  EXPECT_EQ(run("notes", "uploadFile", parse(R"({"workspaceId":"w","text":"x","bytesBase64":""})"), token),
            "error: filesystem_upload_file requires exactly one of filePath, text, or bytesBase64");
  EXPECT_EQ(run("notes", "uploadFile", parse(R"({"workspaceId":"w","text":"x"})"), token), "error: filename is required");
  EXPECT_EQ(run("notes", "uploadFile", parse(R"({"workspaceId":"w","bytesBase64":"a=","filename":"f"})"), token)
                .rfind("error: filesystem_upload_file invalid bytesBase64: ", 0),
            0u);

  // Completion reported early ends the upload.
  qel_dashboard::UploadChunkReply complete;
  complete.set_bytes_received(3);
  complete.set_is_complete(true);
  dashboard_server_.answer(kChunk, FakeDashboardAnswer::Reply(complete.SerializeAsString()));
  const size_t before = calls_to(dashboard_server_, kChunk).size();
  std::string big = encoding::base64_encode(std::string(9'000'000, 'b'));
  Value args = {{"workspaceId", "w"}, {"bytesBase64", big}, {"filename", "b.bin"}};
  EXPECT_EQ(value("notes", "uploadFile", args, token)["bytesReceived"], 3);
  EXPECT_EQ(calls_to(dashboard_server_, kChunk).size(), before + 1);

  // A local file: only one the user picked in this extension's dialog, or one in its own folder.
  const fs::path outside = dir_ / "outside.txt";
  std::ofstream(outside) << "secret";
  std::ofstream(dir_ / "content" / "own.txt") << "own";
  Value from_file = {{"workspaceId", "w"}, {"filePath", outside.string()}};
  EXPECT_EQ(run("notes", "uploadFile", from_file, token),
            "error: filesystem_upload_file filePath was not chosen by the user: " + outside.string());
  EXPECT_TRUE(value("notes", "uploadFile", {{"workspaceId", "w"}, {"filePath", (dir_ / "content" / "own.txt").string()}},
                    token)["isComplete"]);
  dialog_answers_.push_back(Value(outside.string()));
  EXPECT_EQ(value("notes", "open_file_dialog",
                  parse(R"({"multiple":"true","filters":[{"extensions":[" pdf ","",3,"txt"]},{"name":"E","extensions":[]},)"
                        R"({"name":"S","extensions":"txt"}]})")),
            Value(outside.string()));
  ASSERT_EQ(dialogs_.size(), 1u);
  EXPECT_FALSE(dialogs_[0].multiple);
  EXPECT_EQ(dialogs_[0].filters,
            (std::vector<std::pair<std::string, std::vector<std::string>>>{{"Files", {"pdf", "txt"}}}));
  EXPECT_EQ(run("other", "uploadFile", from_file, token),
            "error: command 'uploadFile' is not allowed for extension 'other': it needs the manifest permission "
            "'filesystem_write'");
  Value sent = value("notes", "uploadFile", from_file, token);
  EXPECT_EQ(sent["filename"], "outside.txt");
  EXPECT_EQ(decoded<qel_dashboard::UploadChunkObj>(calls_to(dashboard_server_, kChunk).back()).chunk_data(), "secret");
}

// ---- E-mail

TEST_F(Invoke, EmailThroughTheDashboard) {
  EXPECT_EQ(run("notes", "send_email", parse(R"({"to":" ","subject":"s","html":"h"})")),
            "error: Dashboard session token is unavailable; log in again before send_email can sync workspace files.");
  EXPECT_EQ(run("notes", "send_email", parse(R"({"to":"a","subject":"s","html":"h","cc":null})"), "t")
                .rfind("error: send_email invalid payload: ", 0),
            0u);
  EXPECT_EQ(run("notes", "send_email", parse(R"({"to":"a","subject":"s","html":" \n"})"), "t"),
            "error: send_email requires html content");
  EXPECT_EQ(run("notes", "send_email", parse(R"({"to":"a","subject":"s","html":"h"})"), "t"),
            "error: Dashboard Client needs to be initialized!");
  connect();
  qel_dashboard::StandardReply r;
  r.set_result("sent");
  r.set_status("ok");
  dashboard_server_.answer(kEmail, FakeDashboardAnswer::Reply(r.SerializeAsString()));
  (*dashboard_->write())->address = "https://dash.example.test/";
  if (!log::installed()) {
    ASSERT_TRUE(log::install({.ansi = false, .filter = log::Filter::parse("info")}).ok());
  }
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run("notes", "send_email",
                parse(R"({"to":" a@b ","subject":" S ","html":"<p>h</p>","cc":["x@y"," ","  z@w"],"bcc":["q"]})"), " t "),
            R"({"result":"sent","status":"ok"})");
  const std::string logged = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(logged.find(" INFO extensions::send_email: forwarding extension email through dashboard client "
                        "dashboard_url=https://dash.example.test/ to=a@b cc_count=2 subject=S html_len=8\n"),
            std::string::npos)
      << logged;
  auto call = calls_to(dashboard_server_, kEmail).back();
  auto sent = decoded<qel_dashboard::SendExtensionEmailObj>(call);
  EXPECT_EQ(sent.to(), "a@b");
  EXPECT_EQ(sent.subject(), "S");
  ASSERT_EQ(sent.cc_size(), 2);
  EXPECT_EQ(sent.cc(1), "z@w");
  EXPECT_TRUE(sent.cc_authenticated_user() && sent.reply_to_authenticated_user() && !sent.from_authenticated_user());
  EXPECT_EQ(authorization(call), "t");
  dashboard_server_.answer(kEmail, FakeDashboardAnswer::Status(16, "bad token"));
  EXPECT_EQ(run("notes", "send_email", parse(R"({"to":"a","subject":"s","html":"h"})"), "t"),
            "error: send_email dashboard request failed: code=Unauthenticated; message=bad token");
}

// ---- Paths

TEST(ExtensionPaths, ResolveAndNormalise) {
  using filesystem::normalize_extension_path;
  using filesystem::resolve_extension_path_segments;
  using filesystem::resolve_list_prefix;
  const std::pair<const char*, const char*> cases[] = {
      {"/extension/a.txt", "/extensions/ext-7/a.txt"},
      {"  /extension/docs//a.txt ", "/extensions/ext-7/docs/a.txt"},
      {"/extension/ docs / a.txt", "/extensions/ext-7/docs/a.txt"},
      {"/extension/docs/", "/extensions/ext-7/docs"},
      {"/extension/.hidden", "/extensions/ext-7/.hidden"},
      {"/extension/", "error: workspace file path is required"},
      {"", "error: filesystem path is required"},
      {"extension/a.txt", "error: filesystem paths must be absolute and start with /extension"},
      {"/", "error: filesystem root cannot be used as a file path"},
      {"/extension", "error: /extension is a directory, not a file path"},
      {"/Extension/a.txt", "error: extension filesystem paths must start with /extension/"},
      {"/extensions/ext-7/a.txt", "error: extension filesystem paths must start with /extension/"},
      {"/extension/a/../b", "error: workspace file paths cannot contain '.', '..', or '\\' segments"},
      {"/extension/a\\b.txt", "error: workspace file paths cannot contain '.', '..', or '\\' segments"},
  };
  for (const auto& [in, out] : cases) {
    auto r = normalize_extension_path("ext-7", in);
    EXPECT_EQ(r.ok() ? *r : "error: " + r.error().message, out) << in;
  }
  EXPECT_EQ(*resolve_list_prefix("notes", " /extension "), "/extensions/notes");
  EXPECT_EQ(resolve_extension_path_segments("e", "/extension/", "x.txt")->file_name, "x.txt");
  EXPECT_EQ(resolve_extension_path_segments("e", " ", "a/b.txt")->segments,
            (std::vector<std::string>{"extensions", "e", "a", "b.txt"}));
  EXPECT_EQ(filesystem::filename_or_path_name(std::nullopt, "C:\\data\\report.txt"), "report.txt");
  EXPECT_EQ(filesystem::filename_or_path_name(std::nullopt, "a/b/ "), "b");
  EXPECT_EQ(filesystem::filename_or_path_name(std::nullopt, "/"), std::nullopt);
  EXPECT_EQ(*filesystem::require_session_token(" t ", "x"), "t");
  EXPECT_EQ(filesystem::require_session_token(" \t", "x").error().message,
            "Dashboard session token is unavailable; log in again before x can sync workspace files.");
}

}  // namespace
}  // namespace qel::extensions::commands::dispatch
