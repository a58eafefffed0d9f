// extension_invoke through the real program (qel-tarvel-headless) on a temporary data folder: every
// command of the table answers; without a connected dashboard the workspace and e-mail commands
// answer their own no-client texts; a local file is uploaded only after the user picked it in the
// extension's file dialog (scripted answers of the headless shell); a snapshot fetches the
// embedding model from the model-hub stand-in and replaces only the caller's rows of its name; file
// calls made at once travel to the dashboard side by side, and one sent after an upload finds all
// of the upload's calls answered.
#include <gtest/gtest.h>

#include <map>

#include "src/db/main_database.h"
#include "src/extensions/tests/extension_folders.h"
#include "src/db/db_utils.h"
#include "qel_dashboard/proto/qel_dashboard.pb.h"
#include "testing/fake_dashboard.h"
#include "testing/embedding_model.h"
#include "testing/fake_model_hub.h"
#include "testing/headless_program.h"

namespace qel::extensions {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::manifest_json;

class InvokeProgram : public testing::TempFolder {
 protected:
  fs::path data() const { return dir_ / "data"; }

  // The program fetches the embedding model only from the model-hub stand-in.
  std::unique_ptr<qel::testing::HeadlessProgram> start(const std::string& dialog_answers) {
    EXPECT_TRUE(qel::testing::write_tiny_embedding_model(dir_ / "hub" / "nomic-ai" / "nomic-embed-text-v1.5").ok());
    auto hub = qel::testing::FakeModelHub::start(dir_ / "hub");
    EXPECT_TRUE(hub.ok()) << hub.error().message;
    if (!hub.ok()) return nullptr;
    hub_ = std::move(*hub);
    std::string error;
    auto program = qel::testing::HeadlessProgram::start(
        QEL_HEADLESS_PATH,
        {{"QEL_APP_DATA_DIR", data().string()}, {"NO_COLOR", "1"}, {"QEL_HEADLESS_DIALOG_ANSWERS", dialog_answers},
         {"QEL_MODEL_HUB_URL", hub_->base_url()}},
        dir_ / "stderr.log", &error);
    EXPECT_NE(program, nullptr) << error;
    return program;
  }

  std::unique_ptr<qel::testing::FakeModelHub> hub_;
};

TEST_F(InvokeProgram, EveryCommandAnswers) {
  const std::string all_permissions =
      R"(,"permissions":["storage","get_settings","set_settings","open_file_dialog","get_thread_list",)"
      R"("list_extension_threads","delete_extension_threads","get_full_thread_object","new_thread",)"
      R"("create_extension_thread","set_extension_thread_attachment","update_thread","list_extensions",)"
      R"("filesystem_read","filesystem_write","filesystem_delete","upsert_document_snapshot",)"
      R"("delete_document_snapshot","send_email","get_extension_info","get_model_unload_time"])";
  extension("notes", manifest_json("notes", "Notes", all_permissions), data() / "extensions");
  extension("other", manifest_json("other", "Other", R"(,"permissions":["storage","upsert_document_snapshot"])"),
            data() / "extensions");
  write(dir_ / "picked.txt", "picked");
  write(dir_ / "shared.csv", "city,river\nVienna,Danube\nParis,Seine\n");
  auto program = start(json::array({(dir_ / "picked.txt").string()}).dump());
  ASSERT_NE(program, nullptr);
  // The extension commands never wait for the main database: wait for it with an application command.
  ASSERT_TRUE(program->call("get_full_thread_object", {{"threadId", "none"}}).value("ok", false));

  auto invoke = [&](const std::string& command, json args, std::optional<std::string> token = std::nullopt,
                    const std::string& id = "notes") {
    json call = {{"extensionId", id}, {"command", command}, {"args", std::move(args)}};
    if (token) call["dashboardToken"] = *token;
    return program->call("extension_invoke", call);
  };
  const json context = {{"extensionId", "notes"}, {"appName", "a"}, {"threadKind", "k"}, {"entityType", "t"},
                        {"entityId", "1"}};
  const std::string no_client = "dashboard client is not initialized; workspace filesystem unavailable";
  struct Row {
    std::string command;
    json args;
    std::optional<std::string> token;
    json expected;  // the value, or {"error": text}
  };
  const std::vector<Row> rows = {
      {"get_model_unload_time", nullptr, {}, 3600},
      {"storage_put", {{"key", "theme"}, {"value", "dark"}}, {}, {{"ok", true}}},
      {"storage_get", {{"key", "theme"}}, {}, "dark"},
      {"storage_list", json::object(), {}, json::parse(R"([{"key":"theme","value":"dark"}])")},
      {"storage_delete", {{"key", "theme"}}, {}, {{"ok", true}}},
      {"get_settings", json::object(), {}, nullptr},
      {"set_settings", {{"json", {{"a", 1}}}}, {}, {{"ok", true}}},
      {"get_settings", json::object(), {}, {{"a", 1}}},
      {"list_extension_threads", {{"extensionContext", json::object()}}, {}, json::array()},
      {"delete_extension_threads", {{"extensionContext", json::object()}}, {}, json::parse(R"({"deletedCount":0,"threadIds":[]})")},
      {"get_full_thread_object", {{"threadId", "missing"}}, {}, nullptr},
      {"update_thread", {{"thread", {{"title", "t"}}}}, {}, {{"error", "update_thread requires thread.id"}}},
      {"set_extension_thread_attachment", {{"threadId", "missing"}}, {}, {{"error", "thread not found: missing"}}},
      {"filesystem_list_dir", {{"workspaceId", "w"}, {"path", "/extension/docs"}}, "t", {{"error", no_client}}},
      {"getFile", {{"workspaceId", "w"}, {"fileId", "f"}}, "t", {{"error", no_client}}},
      {"getDownloadLinkFile", {{"workspaceId", "w"}, {"path", "/extension/a"}}, "t", {{"error", no_client}}},
      {"deleteFile", {{"workspaceId", "w"}, {"fileId", "f"}}, "t", {{"error", no_client}}},
      {"uploadFile", {{"workspaceId", "w"}, {"text", "x"}, {"filename", "a.txt"}}, "t", {{"error", no_client}}},
      {"send_email", {{"to", "a@b"}, {"subject", "s"}, {"html", "h"}}, "t",
       {{"error", "Dashboard Client needs to be initialized!"}}},
      // Without a client that is the answer, before the token is looked at.
      {"send_email", {{"to", "a@b"}, {"subject", "s"}, {"html", "h"}}, "a\x01b",
       {{"error", "Dashboard Client needs to be initialized!"}}},
      {"upsert_document_snapshot", {{"documentName", "n"}, {"content", "c"}}, {},
       json::parse(R"({"ok":true,"documentName":"n.txt","documentPath":"extension-snapshots/notes/n.txt",)"
                   R"("maxChunkSize":1200,"hiddenFromDocumentList":true})")},
      {"delete_document_snapshot", {{"documentName", "n"}}, {},
       json::parse(R"({"ok":true,"documentName":"n.txt","documentPath":"extension-snapshots/notes/n.txt"})")},
      {"calculator", {{"x", 2}, {"y", 3}, {"operation", "multiply"}}, {}, 6.0},
      {"mcp_invoke_tool", {{"toolId", "web_search"}}, {}, {{"error", "web_search requires query"}}},
      {"extract_webpage_text", json::object(), {}, {{"error", "extract_webpage_text requires url"}}},
      {"browse_and_extract", json::object(), {}, {{"error", "browse_and_extract requires url"}}},
      {"search_documents", json::object(), {}, {{"error", "search_documents requires query"}}},
      {"read_document", json::object(), {}, {{"error", "read_document requires documentName"}}},
      {"web_search", json::object(), {}, {{"error", "web_search requires query"}}},
  };
  for (const auto& r : rows) {
    json answer = invoke(r.command, r.args, r.token);
    if (r.expected.is_object() && r.expected.contains("error") && r.expected.size() == 1) {
      EXPECT_EQ(answer.value("error", json()), r.expected["error"]) << r.command << ": " << answer.dump();
    } else {
      EXPECT_EQ(answer.value("value", json("<no value>")), r.expected) << r.command << ": " << answer.dump();
    }
  }
  // Answers whose exact value depends on the run.
  EXPECT_EQ(invoke("get_app_info", nullptr)["value"]["extensionId"], "notes");
  EXPECT_EQ(invoke("get_extension_info", json::object())["value"]["name"], "Notes");
  EXPECT_EQ(invoke("list_extensions", json::object())["value"].size(), 2u);
  EXPECT_EQ(invoke("mcp_list_resources", nullptr)["value"]["tools"].size(), 7u);
  EXPECT_TRUE(invoke("documents_in_conversation", json::object()).contains("error"));
  json thread = invoke("create_extension_thread", {{"extensionContext", context}})["value"];
  EXPECT_EQ(thread["extensionContext"]["extensionId"], "notes");
  EXPECT_EQ(invoke("new_thread", json::object())["value"]["title"], "No title");
  EXPECT_EQ(invoke("get_thread_list", json::object())["value"].size(), 1u);  // the extension's thread is hidden
  EXPECT_EQ(invoke("list_extension_threads", {{"extensionContext", json::object()}})["value"].size(), 1u);

  // A local file: refused until the user picks it in the dialog, then it goes on to the dashboard.
  const json upload = {{"workspaceId", "w"}, {"filePath", (dir_ / "picked.txt").string()}};
  EXPECT_EQ(invoke("uploadFile", upload, "t")["error"],
            "filesystem_upload_file filePath was not chosen by the user: " + (dir_ / "picked.txt").string());
  EXPECT_EQ(invoke("open_file_dialog", {{"filters", {{{"name", "Text"}, {"extensions", {"txt"}}}}}})["value"],
            (dir_ / "picked.txt").string());
  EXPECT_EQ(invoke("open_file_dialog", json::object())["value"], nullptr);  // no answer left: cancelled
  EXPECT_EQ(invoke("uploadFile", upload, "t")["error"], no_client);
  auto started = program->wait_for_events("extension-filesystem-upload-progress", 2);
  EXPECT_EQ(started.back()["filename"], "picked.txt");
  EXPECT_EQ(started.back()["totalBytes"], 6);

  // Permissions and isolation hold in the program too.
  EXPECT_EQ(invoke("storage_put", {{"key", "k"}, {"value", 1}})["value"], json({{"ok", true}}));
  // A number is stored as written, or refused when the store cannot hold it exactly.
  struct Number {
    std::string written;
    std::string back;  // as storage_get answers it; empty: refused
  };
  for (const Number& n : {Number{"18446744073709551615", "18446744073709551615"},
                          Number{"-9223372036854775808", "-9223372036854775808"}, Number{"1.5e+22", "1.5e+22"},
                          Number{"12345678901234567890123", ""}, Number{"[1,{\"x\":-99999999999999999999}]", ""}}) {
    SCOPED_TRACE(n.written);
    const json answer = program->call_text(
        "extension_invoke",
        R"({"extensionId":"notes","command":"storage_put","args":{"key":"n","value":)" + n.written + "}}");
    if (n.back.empty()) {
      const std::string number = n.written.starts_with("[") ? "-99999999999999999999" : n.written;
      EXPECT_EQ(answer["error"], "storage_put failed: the number " + number + " cannot be stored exactly") << answer;
      EXPECT_EQ(invoke("storage_get", {{"key", "n"}})["value"], nullptr);
    } else {
      EXPECT_EQ(answer["value"], json({{"ok", true}})) << answer;
      EXPECT_EQ(invoke("storage_get", {{"key", "n"}})["value"].dump(), n.back);
      EXPECT_EQ(invoke("storage_delete", {{"key", "n"}})["value"], json({{"ok", true}}));
    }
  }
  EXPECT_EQ(invoke("storage_get", {{"key", "k"}}, {}, "other")["value"], nullptr);
  EXPECT_EQ(invoke("get_settings", json::object(), {}, "other")["error"],
            "command 'get_settings' is not allowed for extension 'other': it needs the manifest permission "
            "'get_settings'");
  EXPECT_EQ(invoke("get_app_info", nullptr, {}, "Notes")["error"], "extension not found: Notes");
  // A key the call's text repeats inside a command's arguments is refused by the command's reader.
  EXPECT_EQ(program->call_text("extension_invoke", R"({"extensionId":"notes","command":"send_email","dashboardToken":"t",)"
                                                   R"("args":{"to":"a@b","to":"c@d","subject":"s","html":"h"}})")["error"],
            "send_email invalid payload: duplicate field `to`");

  // A thread of the user's own is not there for an extension, whatever permissions it holds: it
  // cannot be read, rewritten, given an attachment or a sub-thread, and a rewrite must keep the
  // thread the caller's.
  std::string users = program->call("new_thread", json::object())["value"]["id"];
  if (users.starts_with("thread:")) users.erase(0, 7);
  const json users_id = {{"table", "thread"}, {"key", {{"String", users}}}};
  EXPECT_EQ(invoke("get_full_thread_object", {{"threadId", users}})["value"], nullptr);
  EXPECT_EQ(invoke("update_thread", {{"thread", {{"id", users_id}, {"title", "Hijacked"}, {"extensionContext", context}}}})["error"],
            "thread not found: " + users);
  EXPECT_EQ(invoke("update_thread", {{"thread", {{"id", users_id}, {"title", "Hijacked"}}}})["error"],
            "extensionContext.extensionId must be the calling extension's id");
  EXPECT_EQ(invoke("set_extension_thread_attachment", {{"threadId", users}, {"attachment", 1}})["error"],
            "thread not found: " + users);
  EXPECT_EQ(invoke("new_thread", {{"parentThreadId", users}})["error"], "thread not found: " + users);
  EXPECT_EQ(program->call("get_full_thread_object", {{"threadId", users}})["value"]["title"], "No title");

  // The user's document, another extension's snapshot and the caller's, all named "shared.csv":
  // the caller's second upsert replaces its own rows alone, and none is in the user's listing.
  const auto downloads = program->events("download_state_changed").size();
  EXPECT_GE(downloads, 1u);  // the first snapshot fetched the model
  const json ingested =
      program->call("ingest_document", {{"docPath", (dir_ / "shared.csv").string()}, {"mode", "text_only"}, {"maxChunkSize", 200}});
  ASSERT_TRUE(ingested.value("ok", false)) << ingested.dump();
  auto snapshot = [&](const std::string& id, const std::string& text) {
    return invoke("upsert_document_snapshot", {{"documentName", "shared.csv"}, {"content", text}}, {}, id);
  };
  EXPECT_EQ(snapshot("other", "the other extension's text")["value"]["documentPath"], "extension-snapshots/other/shared.csv");
  EXPECT_TRUE(snapshot("notes", "the first text").contains("value"));
  EXPECT_TRUE(snapshot("notes", "the second text").contains("value"));
  EXPECT_EQ(program->events("download_state_changed").size(), downloads);  // fetched once
  EXPECT_EQ(program->call("get_document_names", json::object())["value"], json::array({"shared.csv"}));
  EXPECT_EQ(program->finish(), 0);

  auto db = app::open_main_database(data() / "backend" / "main_db");
  ASSERT_TRUE(db.ok()) << db.error().message;
  auto stored = db->query("SELECT content, extensionId FROM text_embedding_chunk WHERE fileName = 'shared.csv'");
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  std::map<std::string, std::vector<std::string>> by_owner;
  for (const auto& r : db::db_utils::from_database_value(*stored->front()))
    by_owner[r["extensionId"].is_string() ? r["extensionId"].template get<std::string>() : "user"].push_back(r["content"].template get<std::string>());
  EXPECT_EQ(by_owner["notes"], std::vector<std::string>{"the second text"});
  EXPECT_EQ(by_owner["other"], std::vector<std::string>{"the other extension's text"});
  ASSERT_FALSE(by_owner["user"].empty());
  EXPECT_NE(by_owner["user"].front().find("Vienna"), std::string::npos) << by_owner["user"].front();
  EXPECT_EQ(by_owner.size(), 3u);
}

// Two listings at once against a dashboard that answers a listing only while another waits beside
// it: both reach it before either is answered, so neither waits for the other's reply (the
// holder's read side). Taking the client one call at a time, the first would be held until the
// stand-in gives up waiting for a second (20 s) and the second sent only after it.
TEST_F(InvokeProgram, FileCallsAtOnceDoNotWaitForEachOther) {
  extension("notes", manifest_json("notes", "Notes", R"(,"permissions":["filesystem_read"])"), data() / "extensions");
  qel::testing::FakeDashboard dashboard;
  ASSERT_NE(dashboard.port(), 0);
  const std::string list_path = "/qel_dashboard.Dashboard/ListWorkspaceFiles";
  qel_dashboard::ListWorkspaceFilesReply reply;
  auto* file = reply.add_files();
  file->set_id("f1");
  file->set_path("/extensions/notes/docs/a.txt");
  file->set_name("a.txt");
  file->set_kind("file");
  dashboard.answer(list_path, qel::testing::FakeDashboardAnswer::Reply(reply).held_until(2));
  auto program = start("[]");
  ASSERT_NE(program, nullptr);
  ASSERT_TRUE(program->call("get_full_thread_object", {{"threadId", "none"}}).value("ok", false));
  ASSERT_EQ(program->call("init_client", {{"dashboardUrl", dashboard.address()}})["value"],
            json({{"success", "all"}}));

  const json list = {{"extensionId", "notes"},
                     {"command", "listDir"},
                     {"args", {{"workspaceId", "w"}, {"path", "/extension/docs"}}},
                     {"dashboardToken", "t"}};
  const int first = program->send("extension_invoke", list);
  const int second = program->send("extension_invoke", list);
  for (int id : {first, second}) {
    const json answer = program->answer(id, std::chrono::seconds(60));
    ASSERT_TRUE(answer.contains("value")) << answer.dump();
    EXPECT_EQ(answer["value"]["status"], "ok");
    ASSERT_EQ(answer["value"]["files"].size(), 1u) << answer.dump();
    EXPECT_EQ(answer["value"]["files"][0]["path"], "/extension/docs/a.txt");
  }
  EXPECT_EQ(dashboard.most_waiting(list_path), 2u);
  size_t listings = 0;
  for (const auto& c : dashboard.calls()) {
    if (c.method != list_path) continue;
    ++listings;
    EXPECT_EQ(c.authorization(), std::vector<std::string>{"t"});
    EXPECT_EQ(c.request_as<qel_dashboard::ListWorkspaceFilesObj>().path_prefix(), "/extensions/notes/docs");
  }
  EXPECT_EQ(listings, 2u);
  EXPECT_EQ(program->finish(), 0);
}

// An upload (its start answered late, then its one chunk) and a link of the same file sent right
// behind it: the link's lookup reaches the dashboard only once the upload's last call is answered,
// as when the link is asked after the upload's answer; the upload's calls are not the commands'
// turn on the dashboard each, but one.
TEST_F(InvokeProgram, AFileCallSentAfterAnUploadFindsItDone) {
  extension("notes", manifest_json("notes", "Notes", R"(,"permissions":["filesystem_read","filesystem_write"])"),
            data() / "extensions");
  qel::testing::FakeDashboard dashboard;
  ASSERT_NE(dashboard.port(), 0);
  const std::string init_path = "/qel_dashboard.Dashboard/InitWorkspaceFileUpload";
  const std::string chunk_path = "/qel_dashboard.Dashboard/UploadChunk";
  const std::string list_path = "/qel_dashboard.Dashboard/ListWorkspaceFiles";
  qel_dashboard::InitUploadReply started;
  started.set_upload_id("u1");
  dashboard.answer(init_path, qel::testing::FakeDashboardAnswer::Reply(started).after(std::chrono::milliseconds(500)));
  qel_dashboard::UploadChunkReply chunk;
  chunk.set_bytes_received(1);
  chunk.set_is_complete(true);
  dashboard.answer(chunk_path, qel::testing::FakeDashboardAnswer::Reply(chunk));
  auto program = start("[]");
  ASSERT_NE(program, nullptr);
  ASSERT_TRUE(program->call("get_full_thread_object", {{"threadId", "none"}}).value("ok", false));
  ASSERT_EQ(program->call("init_client", {{"dashboardUrl", dashboard.address()}})["value"],
            json({{"success", "all"}}));

  auto bridge = [](const std::string& command, json args) {
    return json{{"extensionId", "notes"}, {"command", command}, {"args", std::move(args)}, {"dashboardToken", "t"}};
  };
  const std::vector<int> ids = program->send_all(
      {{"extension_invoke", bridge("uploadFile", {{"workspaceId", "w"}, {"text", "x"}, {"filename", "a.txt"}})},
       {"extension_invoke", bridge("getDownloadLinkFile", {{"workspaceId", "w"}, {"path", "/extension/a.txt"}})}});
  ASSERT_EQ(ids.size(), 2u);
  const json uploaded = program->answer(ids[0], std::chrono::seconds(60));
  EXPECT_EQ(uploaded.value("value", json()).value("isComplete", false), true) << uploaded.dump();
  (void)program->answer(ids[1], std::chrono::seconds(60));
  std::vector<std::string> methods;
  for (const auto& c : dashboard.calls()) {
    if (c.method == init_path || c.method == chunk_path || c.method == list_path) methods.push_back(c.method);
  }
  EXPECT_EQ(methods, (std::vector<std::string>{init_path, chunk_path, list_path}));
  EXPECT_EQ(program->finish(), 0);
}

}  // namespace
}  // namespace qel::extensions
