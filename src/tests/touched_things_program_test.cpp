// Calls sent back to back through the real qel-tarvel-headless program, each sequence on a thing a
// row names only because its handler touches it: a file or folder read, moved or purged, an output
// file, every extension's entry (a rescan), the stored synchronised dashboard state, the model
// registry, a chat's documents, the download sessions, the log, the dashboard client. Each case
// ends, round after round, with the answers and the state the same calls leave one at a time. Also
// the calls behind the exit, and a token count whose server never answers beside a stop or an
// unload.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "qel_dashboard/proto/qel_dashboard.pb.h"
#include "src/tests/back_to_back_fixture.h"
#include "src/tests/document_hub_fixture.h"
#include "testing/fake_dashboard.h"
#include "testing/fake_web_server.h"
#include "testing/file_bytes.h"
#include "testing/nginx.h"
#include "testing/tar_writer.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives the digest as lower-case hex, two digits a byte, 64 characters in all. The zero padding
// matters: a byte of value 10 must come out as `0a`, or the text would be too short to match.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Runs each case in two ways, one call at a time and back to back, and expects equal outcomes. A
// case prepares its files and server state with finished calls, returns the calls to be sent as a
// `Round`, and may add a look at the state left behind and a reduction of the answers to what can
// be compared.
class TouchedThingsProgram : public testing::BackToBackFixture {
 protected:
  // `state` and `compared` have defaults, so a row may end after `prepare`. A row that needs only
  // `compared` still has to spell out a `state`, because the members are given by position.
  struct Case {
    std::string name;
    std::function<Round(const std::string& tag)> prepare;  // one call at a time
    // The state the calls leave; by default none beyond the answers.
    std::function<Json(const Round&)> state = [](const Round&) { return Json(); };
    // The answers as compared: by default as they are.
    std::function<Json(Json)> compared = [](Json answers) { return answers; };
  };
  // The order is fixed: prepare, collect the answers, then read the state. `state` may send calls
  // of its own, which must not mix with the calls under test.
  Outcome outcome(const Case& c, const std::string& tag, bool back_to_back) {
    const Round r = c.prepare(tag);
    const Json answers = answers_of(r, back_to_back);
    return compared_outcome(r, answers, c.state(r), c.compared);
  }

  // Each case once one call at a time, then `rounds` times back to back.
  void check(const std::vector<Case>& cases, int rounds) {
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // `n` runs on through all cases and rounds, so each round works on files, models and
      // extensions of its own: tq1x, tq2x and so on. The closing `x` keeps one tag from being the
      // start of another; without it tq1 would also match the files of tq10, which matters where
      // file names are tested by prefix.
      auto tag = [&] { return "tq" + std::to_string(++n) + "x"; };
      // The first function gives the reference outcome, each later round is held against it. Both
      // take a fresh tag, so the reference run leaves nothing that a later round could find.
      expect_rounds_as_one_at_a_time(
          rounds, [&] { return outcome(c, tag(), false); }, [&](int) { return outcome(c, tag(), true); });
    }
  }

  fs::path data() const { return root_ / "data"; }
  // A file of the application-data folder, in a folder of its own named by the tag.
  fs::path data_file(const std::string& tag, const std::string& name, const std::string& text) {
    // Each file has a folder named by its tag, so purging that folder touches this round alone.
    // The temporary stream closes at the end of its statement, and the file is complete before any
    // call is sent.
    const fs::path file = data() / tag / name;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }
  // A developer extension's folder under `parent`: id `id`, name `name`.
  static fs::path extension_source(const fs::path& parent, const std::string& id, const std::string& name) {
    // Writing over an existing folder is intended: calling this again with another name changes
    // the manifest of an installed extension's source without telling the program.
    fs::create_directories(parent);
    std::ofstream(parent / "extension.json")
        << Json{{"id", id}, {"name", name}, {"version", "1.0.0"}, {"entry", "index.html"}, {"permissions", Json::array()}}.dump();
    std::ofstream(parent / "index.html") << "<p>" << id << "</p>";
    return parent;
  }
  static Sent purge(const std::string& tag) { return {"purge_persist_folder", {{"persistFolder", tag}}}; }
  // The answer's content bytes as text, for a read_file_bytes answer.
  static Json bytes_text(const Json& answer) {
    // An answer without `content`, such as a refusal, is passed on unchanged, so it still shows as
    // a difference when the outcomes are compared.
    if (!answer.is_object() || !answer.contains("content")) return answer;
    std::string text;
    for (const Json& b : answer["content"]) text += static_cast<char>(b.get<int>());
    return text;
  }
};

TEST_F(TouchedThingsProgram, ACallSeesWhatTheCallsBeforeItDidToTheThingsItsHandlerTouches) {
  const Servers servers = start_servers();
  // A fatal assertion inside a helper ends only the helper, so the test has to look for a failure
  // itself before it uses the servers.
  if (HasFailure()) return;
  const auto& nginx = servers.nginx;
  const auto& hub = servers.hub;
  // Another dashboard, which answers every artifact link with its own refusal.
  qel::testing::FakeDashboard other_dashboard;
  {
    qel_dashboard::GetInfoReply info;
    info.mutable_info()->set_name("Other");
    other_dashboard.answer("/qel_dashboard.Dashboard/GetInfo", qel::testing::FakeDashboardAnswer::Reply(info));
    // The wording of this refusal is the marker: if it turns up as a download's error, the link
    // was asked of the wrong dashboard.
    other_dashboard.answer("/qel_dashboard.Dashboard/CreateArtifactDownloadLink",
                           qel::testing::FakeDashboardAnswer::Status(5, "asked of the other dashboard"));
  }
  // Where a dashboard's offered extensions are fetched from.
  auto site = qel::testing::FakeWebServer::start();
  ASSERT_TRUE(site.ok()) << site.error().message;
  // Packs a small extension, serves it and returns the offer that describes it. The archive has to
  // be finished before it is read back, and the hash is taken over the very bytes that are served,
  // so the two agree. The id is part of the address, which keeps the offers of different rounds
  // apart.
  auto offer = [&](const std::string& id) {
    const fs::path archive = root_ / (id + ".tar.xz");
    auto tar = qel::testing::TarWriter::create(archive);
    EXPECT_NE(tar, nullptr);
    tar->file("ext/extension.json", Json{{"id", id}, {"name", id}, {"version", "1.0.0"}, {"entry", "index.html"}}.dump());
    tar->file("ext/index.html", "<p>" + id + "</p>");
    EXPECT_TRUE(tar->finish());
    std::ifstream in(archive, std::ios::binary);
    const std::string payload(std::istreambuf_iterator<char>(in), {});
    (*site)->set_page("/" + id + ".tar.xz", {.body = payload, .content_type = "application/x-xz"});
    return Json{{"dashboardExtensionId", "d-" + id}, {"extensionId", id},
                {"name", id},                        {"version", "1.0.0"},
                {"payloadUrl", (*site)->url("/" + id + ".tar.xz")}, {"payloadSha256", sha256_hex(payload)}};
  };
  // The program starts only now because its environment needs the address of a server that is
  // already running.
  start({{"QEL_MODEL_HUB_URL", hub->base_url()}, {"FAKE_LLAMA_REQUESTS", (root_ / "requests.jsonl").string()}});
  const std::string token = sign_in();
  const std::vector<std::string> workspaces = ids_named(token, "Workspace");
  // Exactly one workspace must bear the name, since the cases rename, fill and link the workspace
  // picked here.
  ASSERT_EQ(workspaces.size(), 1u);
  const std::string ws = workspaces.front();
  ASSERT_FALSE(ws.empty());
  // An installed developer extension whose source the rounds rename: a rescan shows the new name.
  const fs::path other = extension_source(root_ / "sources" / "other", "other", "Other");
  ASSERT_TRUE(call("install_developer_extension_from_path", {{"sourcePath", other.string()}}).contains("id")) << log();
  // Changes only the file on disk. The program shows the new name after a rescan, so `other_info`
  // sent behind a rescanning call tells whether it waited: it then gives the name with this
  // round's tag, otherwise the one from before.
  auto rename_other = [&](const std::string& tag) { extension_source(other, "other", "Other " + tag); };
  const Sent other_info = {"get_extension_info", {{"extensionId", "other"}}};
  // `base` is taken by value, so shared arguments such as `upload` stay as they are; keys in
  // `more` win over equal ones.
  auto with = [](Json base, const Json& more) {
    base.update(more);
    return base;
  };
  const Json upload = {{"filename", "up.bin"}, {"workspaceId", ws}, {"token", token}, {"eventTag", "up"}};
  // A new file is written for each round, because the call under test moves it away from this
  // path.
  auto gguf = [&](const std::string& tag) {
    const fs::path file = root_ / "imports" / (tag + ".gguf");
    fs::create_directories(file.parent_path());
    EXPECT_TRUE(qel::testing::write_gguf(file).ok());
    return file.string();
  };
  auto move_model = [](const std::string& file) {
    return Sent{"prepare_local_gguf_model", {{"filePath", file}, {"moveToModelsFolder", true}}};
  };
  // The file must be in the web server's folder before the sync is sent. Its name carries the tag,
  // so no earlier round has fetched it. It is 4 MiB (4 << 20 bytes).
  auto download = [&](const std::string& tag) {
    const std::string name = tag + ".gguf";
    std::ofstream(root_ / "www" / name, std::ios::binary) << qel::testing::pattern(4 << 20, 7);
    return Sent{"sync_downloadable_models",
                {{"models", Json::array({{{"normalHttp", {{"url", nginx->base_url() + "/" + name},
                                                          {"outputFile", name}, {"autoDownload", true}}}}})},
                 {"isAutoDownloading", false}}};
  };
  // Whether the round's session is listed, and how.
  auto listed_session = [](Json answers) {
    // Session ids differ from run to run and cannot be compared. The id is read before it is
    // erased, and the list is replaced by whether it holds that id, so other sessions in it do not
    // count.
    const std::string id = answers[0].value("downloadId", "");
    bool listed = false;
    for (const Json& d : answers[1]) listed = listed || d.value("downloadId", "") == id;
    answers[0].erase("downloadId");
    answers[1] = listed;
    return answers;
  };
  auto cancel_downloads = [&](const Round&) {
    // Serves as a `state` function for its effect alone: it runs after the answers are in and
    // cancels the listed sessions, so the next round does not start with them. The null it returns
    // adds nothing to the comparison.
    for (const Json& d : call("list_active_downloads")) (void)call("cancel_download", {{"downloadId", d["downloadId"]}});
    return Json();
  };
  // A stored dashboard state whose workspace the round renames.
  auto renamed = [&](const std::string& tag) {
    // The rename is made through the dashboard, before the round. The later call reads the stored
    // state and finds the new name only if the synchronisation sent before it has been written.
    EXPECT_EQ(call("rename_workspace", {{"token", token}, {"workspaceId", ws}, {"newName", "Workspace " + tag}}).value("status", ""),
              "ok");
  };
  // In each row the first call changes something and a later one depends on it. For the purge rows
  // the reference answer is that of a file already gone; a read that overtook the purge would
  // return the contents instead.
  const std::vector<Case> cases = {
      {"purge_persist_folder, then read_file_bytes of a file in it",
       [&](const std::string& tag) {
         const fs::path file = data_file(tag, "f.bin", "bytes of " + tag);
         return Round{tag, {purge(tag), {"read_file_bytes", {{"filePath", file.string()}}}}};
       }},
      {"purge_persist_folder, then read_file_as_base64 of a file in it",
       [&](const std::string& tag) {
         const fs::path file = data_file(tag, "f.bin", "bytes of " + tag);
         // The path holds an extra `.` folder, so it names the purged file in another spelling.
         // Comparing the texts of the two paths would not find that the calls belong together.
         return Round{tag, {purge(tag), {"read_file_as_base64", {{"filePath", (data() / "." / tag / "f.bin").string()}}}}};
       }},
      {"purge_persist_folder, then validate_extension of it",
       [&](const std::string& tag) {
         extension_source(data() / tag, "v" + tag, "V");
         // Here the path is the purged folder itself with a slash at its end, another spelling
         // that must still count as the same folder.
         return Round{tag, {purge(tag), {"validate_extension", {{"path", (data() / tag).string() + "/"}}}}};
       }},
      {"prepare_local_gguf_model moving a file, then read_file_bytes of it",
       [&](const std::string& tag) {
         const std::string file = gguf(tag);
         return Round{tag, {move_model(file), {"read_file_bytes", {{"filePath", file}}}}};
       }},
      {"prepare_local_gguf_model moving a file, then extract_n_ctx_train_from_gguf_command of it",
       [&](const std::string& tag) {
         // The same move as in the row before, but followed by a call that parses the file and
         // does not just copy its bytes.
         const std::string file = gguf(tag);
         return Round{tag, {move_model(file), {"extract_n_ctx_train_from_gguf_command", {{"modelPath", file}}}}};
       }},
      {"purge_persist_folder, then install_developer_extension_from_path of it",
       [&](const std::string& tag) {
         extension_source(data() / tag, "d" + tag, "D");
         return Round{tag, {purge(tag), {"install_developer_extension_from_path", {{"sourcePath", (data() / tag).string()}}}}};
       }},
      {"purge_persist_folder, then ingest_document of a file in it",
       [&](const std::string& tag) {
         const fs::path file = data_file(tag, "notes.csv", "place,notes\nharbour," + std::string(500, 'w') + "\n");
         return Round{tag, {purge(tag), {"ingest_document", {{"docPath", file.string()}, {"maxChunkSize", 400}}}}};
       }},
      {"purge_persist_folder, then the dashboard uploads of a file in it",
       [&](const std::string& tag) {
         const std::string file = data_file(tag, "up.bin", "upload of " + tag).string();
         // Three uploads wait on one purge, so each of them, and not just the call right behind
         // it, has to find the file gone.
         return Round{tag,
                      {purge(tag),
                       {"upload_file_from_path", with(upload, {{"filePath", file}, {"groupId", nullptr}})},
                       {"upload_workspace_file_from_path", with(upload, {{"filePath", file}})},
                       {"replace_workspace_file_from_path", with(upload, {{"filePath", file}, {"fileId", "f1"}})}}};
       }},
      {"export_feedback_json over an old file, then read_file_bytes of it",
       [&](const std::string& tag) {
         const std::string file = data_file(tag, "out.json", "old").string();
         return Round{tag, {{"export_feedback_json", {{"token", token}, {"workspaceId", ws}, {"outputPath", file}}},
                            {"read_file_bytes", {{"filePath", file}}}}};
       },
       [](const Round&) { return Json(); },
       [](Json answers) {
         // What the export writes is not compared, only whether the read still returned the text
         // `old`, which it would if it ran before the export.
         answers[1] = bytes_text(answers[1]) == "old" ? "the old file" : "another file";
         return answers;
       }},
      {"install_developer_extension_from_path, then get_extension_info of another extension",
       [&](const std::string& tag) {
         rename_other(tag);
         const fs::path source = extension_source(root_ / "sources" / tag, "i" + tag, "I");
         return Round{tag, {{"install_developer_extension_from_path", {{"sourcePath", source.string()}}}, other_info}};
       },
       [](const Round&) { return Json(); },
       [](Json answers) {
         // The install answer is cut down to the id; the second answer, with the name the rescan
         // found, is compared whole.
         answers[0] = answers[0].value("id", "");
         return answers;
       }},
      {"install_dashboard_extension, then get_extension_info of another extension",
       [&](const std::string& tag) {
         rename_other(tag);
         return Round{tag, {{"install_dashboard_extension", {{"extension", offer("o" + tag)}}}, other_info}};
       },
       [](const Round&) { return Json(); },
       [](Json answers) {
         answers[0] = answers[0].value("id", "");
         return answers;
       }},
      {"uninstall_extension, then get_extension_info of another extension",
       [&](const std::string& tag) {
         const fs::path source = extension_source(root_ / "sources" / tag, "u" + tag, "U");
         // The extension to be removed is installed before `other` is renamed. Installing rescans
         // too, so in the reverse order the new name would be known before the round and the
         // uninstall would have nothing left to show.
         EXPECT_TRUE(call("install_developer_extension_from_path", {{"sourcePath", source.string()}}).contains("id"));
         rename_other(tag);
         return Round{tag, {{"uninstall_extension", {{"extensionId", "u" + tag}}}, other_info}};
       }},
      {"refresh_extensions, then get_extension_info and list_extensions",
       [&](const std::string& tag) {
         rename_other(tag);
         return Round{tag, {{"refresh_extensions", Json::object()}, other_info, {"list_extensions", Json::object()}}};
       }},
      {"get_and_sync_dashboard, then get_cross_dashboard_workspaces",
       [&](const std::string& tag) {
         renamed(tag);
         return Round{tag, {{"get_and_sync_dashboard", {{"token", token}}}, {"get_cross_dashboard_workspaces", Json::object()}}};
       },
       [](const Round&) { return Json(); },
       [](Json answers) {
         // The synchronised state itself is not compared, only that the call gave one; the
         // workspaces read by the second call carry the proof.
         answers[0] = answers[0].is_object() && answers[0].contains("state");
         return answers;
       }},
      {"get_available_resources, then get_cross_dashboard_workspaces",
       [&](const std::string& tag) {
         renamed(tag);
         return Round{tag, {{"get_available_resources", {{"token", token}}}, {"get_cross_dashboard_workspaces", Json::object()}}};
       },
       [](const Round&) { return Json(); },
       [](Json answers) {
         answers[0] = answers[0].is_object() && !answers[0].contains("rejected");
         return answers;
       }},
      // The synchronisation installs the extensions offered for automatic installation.
      {"get_available_resources, then list_extensions and extension_invoke",
       [&](const std::string& tag) {
         // Four steps lead up to the round: the archive is served, the extension is added to the
         // workspace, a sync supplies the id of a group, and the extension is linked to that
         // group. The id is new each round, so an extension installed in an earlier round cannot
         // answer for this one.
         const std::string id = "a" + tag;
         Json offered = offer(id);
         const Json added = call("add_extension", {{"token", token},
                                                   {"workspaceId", ws},
                                                   {"extension", {{"name", id}, {"extensionId", id}, {"version", "1.0.0"},
                                                                  {"author", "ann"}, {"description", "d"},
                                                                  {"packageUrl", offered["payloadUrl"]},
                                                                  {"payloadUrl", offered["payloadUrl"]},
                                                                  {"payloadSha256", offered["payloadSha256"]},
                                                                  {"manifestJson", "{}"}, {"autoInstall", true}}}});
         EXPECT_TRUE(added.contains("createdId")) << added;
         const Json synced = call("get_and_sync_dashboard", {{"token", token}});
         std::string group;
         // The group's id is known only from the synchronised state, so this sync has to come
         // before the link. The workspace's first group is taken; an empty id fails the check
         // below.
         for (const Json& w : synced["state"]["workspaces"]) {
           if (w.value("id", "") == ws && !w["groups"].empty()) group = w["groups"][0].value("id", "");
         }
         EXPECT_FALSE(group.empty()) << synced;
         EXPECT_EQ(call("link_extension", {{"token", token}, {"workspaceId", ws}, {"groupId", group},
                                           {"dashboardExtensionId", added.value("createdId", "")}})
                       .value("status", ""),
                   "ok");
         return Round{tag, {{"get_available_resources", {{"token", token}}},
                            {"get_extension_info", {{"extensionId", id}}},
                            {"extension_invoke", {{"extensionId", id}, {"command", "get_app_info"}, {"args", Json::object()}}}}};
       },
       [](const Round&) { return Json(); },
       [](Json answers) {
         answers[0] = answers[0].is_object() && !answers[0].contains("rejected");
         answers[1] = answers[1].value("id", answers[1].dump());
         // A successful invocation is reduced to one word, but a refusal is kept whole, so a
         // failure shows its reason in the comparison. The line above does the same with the dump
         // of an answer that lacks an id.
         answers[2] = answers[2].is_object() && !answers[2].contains("rejected") ? Json("answered") : answers[2];
         return answers;
       }},
      {"ingest_document, then stream_chat_command with it",
       [&](const std::string& tag) {
         EXPECT_EQ(call("set_model_command", {{"modelId", "chat"},
                                              {"modelRef", {{"localFile", {{"path", (root_ / "tiny.gguf").string()}}}}},
                                              {"extraSettings", {{"tokenWindow", 16384}}}}),
                   kDone);
         const fs::path file = root_ / "docs" / (tag + ".csv");
         fs::create_directories(file.parent_path());
         std::ofstream(file) << "river,sea\nDanube,Black Sea\nRhine,North Sea\n";
         Json thread = call("new_thread");
         // The thread lists the file by its bare name, the same name that is tagged in the turn,
         // although the file is ingested by its full path.
         thread["files"] = Json::array({tag + ".csv"});
         return Round{tag, {{"ingest_document", {{"docPath", file.string()}, {"maxChunkSize", 400}}},
                            {"stream_chat_command", {{"modelId", "chat"}, {"thread", thread}, {"prompt", "Which rivers?"},
                                                     {"withDocuments", {{"taggedFiles", {tag + ".csv"}}}},
                                                     {"streamEventChannel", tag}}}}};
       },
       // Whether the model was asked with the document's text.
       [&](const Round&) {
         const std::vector<Json> asked = chat_requests();
         // `Danube` is in the document and not in the prompt, so it can reach the model only
         // through the ingested chunks. The last request is the one that counts, and the empty
         // check guards `back()`.
         return Json{{"context", !asked.empty() && asked.back()["messages"].back().dump().find("Danube") != std::string::npos}};
       }},
      {"set_model_command, then the calls that read the model registry",
       [&](const std::string& tag) {
         Json thread = call("new_thread");
         // The thread gets an id made from the tag in place of the one the program gave it.
         thread["id"] = "thread-" + tag;
         const Json model = {{"modelId", tag}};
         // The model id is new in each round, so the three calls behind the load cannot be served
         // by an earlier registration.
         return Round{tag,
                      {{"set_model_command",
                        with(model, {{"modelRef", {{"localFile", {{"path", (root_ / "tiny.gguf").string()}}}}}})},
                       {"get_llm_attributes", model},
                       {"is_toolcalling_supported", with(model, {{"thread", thread}})},
                       {"generate_agent_instructions_command",
                        with(model, {{"systemPrompt", "Be brief."}, {"prompt", "Describe the harbour."}})}}};
       },
       [&](const Round& r) {
         (void)call("unload_model_command", {{"modelId", r.tag}});
         // The call above is the point of this function: it unloads the round's model so that
         // loaded models do not pile up. Nothing is compared.
         return Json();
       }},
      {"sync_downloadable_models, then list_active_downloads", [&](const std::string& tag) {
         return Round{tag, {download(tag), {"list_active_downloads", Json::object()}}};
       },
       cancel_downloads, listed_session},
      {"pause_download, then list_active_downloads",
       [&](const std::string& tag) {
         const Sent sync = download(tag);
         // The download is started and answered before the round, because the pause needs its id
         // as an argument.
         const Json started = call(sync.cmd, sync.args);
         const std::string id = started.value("downloadId", "");
         return Round{tag, {{"pause_download", {{"downloadId", id}}}, {"list_active_downloads", Json::object()}}};
       },
       cancel_downloads,
       [](Json answers) {
         Json statuses = Json::array();
         // Only the statuses are kept. `cancel_downloads` ran after the round before, so the list
         // is expected to hold just this session, and its place shows whether the pause came
         // first.
         for (const Json& d : answers[1]) statuses.push_back(d["status"]);
         answers[1] = statuses;
         return answers;
       }},
      // The link is asked of the dashboard connected when the sync runs (which knows no such
      // artifact), not of one connected by a call sent after it.
      {"sync_downloadable_models of a dashboard artifact, then init_client of another dashboard",
       [&](const std::string& tag) {
         // The previous round left the program connected to the other dashboard, so each round has
         // to connect it to the local one again before it starts.
         EXPECT_EQ(call("init_client", {{"dashboardUrl", "local-dashboard://default"}}), (Json{{"success", "all"}}));
         const Json artifact = {{"dashboardArtifact",
                                 {{"artifactId", "art-" + tag}, {"outputFile", tag + ".gguf"}, {"autoDownload", true}}}};
         return Round{tag, {{"sync_downloadable_models",
                             {{"models", Json::array({artifact})}, {"isAutoDownloading", false}, {"dashboardToken", token}}},
                            {"init_client", {{"dashboardUrl", other_dashboard.address() + "/"}}}}};
       },
       [&](const Round& r) {
         // The session's error, once it has one.
         for (int i = 0; i < 1000; ++i) {
           // The failure arrives as an event some time after the calls are answered, so it is
           // polled for: 1000 tries, 10 ms apart, at least 10 seconds. The file name with the tag
           // picks this round's event. The error message is what is compared, since it tells which
           // dashboard was asked.
           for (const Json& e : program_->events("download_state_changed")) {
             if (e.value("filename", "") == r.tag + ".gguf" && e.value("status", "") == "failed") return e["errorMessage"];
           }
           std::this_thread::sleep_for(10ms);
         }
         // Reached only if no failure came in time; the text then stands in the comparison in
         // place of the error message.
         return Json("no failure");
       },
       [](Json answers) {
         answers[0].erase("downloadId");
         return answers;
       }},
  };
  check(cases, 5);
  // The program must also end in order after all the rounds, with exit code 0.
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// A chat follows the last choice of its model sent before it; a removal of all data ends the
// download sessions acknowledged before it, their files gone with the rest; an entry of the
// interface's log sent behind a waiting clear_logs or get_logs keeps its place.
TEST_F(TouchedThingsProgram, ChatsSessionsAndLogEntriesFollowTheCallsBeforeThem) {
  prepare_stand_in_model();
  fs::create_directories(root_ / "www");
  // The rate limit keeps downloads alive while the calls behind them run: at 64 KiB a second, a 4
  // MiB file takes about 64 seconds over one connection.
  auto nginx = qel::testing::Nginx::start(root_ / "www", root_ / "nginx", {.server_directives = "limit_rate 64k;"});
  ASSERT_TRUE(nginx.ok()) << nginx.error().message;
  start();
  const Json tiny = {{"localFile", {{"path", (root_ / "tiny.gguf").string()}}}};
  auto chat = [&](const std::string& model) {
    // Calling this sends `new_thread` and waits for its answer, so it belongs in `prepare`, ahead
    // of the calls under test.
    return Sent{"stream_chat_command", {{"modelId", model}, {"thread", call("new_thread")}, {"prompt", "Hi"}}};
  };
  // A load ended early by a later choice of its model answers so (the one-at-a-time order has no
  // such end); what counts is that the chat follows the last choice.
  auto loads_done = [](Json answers) {
    for (Json& a : answers) {
      // Only this one refusal is rewritten to the plain success answer; any other refusal stays
      // and makes the outcomes differ.
      if (a.contains("rejected") && a["rejected"].value("message", "").find("cancelled before it finished") != std::string::npos)
        a = {{"status", "done"}};
    }
    return answers;
  };
  auto in_log = [&](const std::string& entry) { return call("get_logs").get<std::string>().find(entry) != std::string::npos; };
  const std::vector<Case> cases = {
      {"set_model_command twice, then stream_chat_command",
       [&](const std::string& tag) {
         const Sent set = {"set_model_command", {{"modelId", tag}, {"modelRef", tiny}}};
         return Round{tag, {set, set, chat(tag)}};
       },
       [](const Round&) { return Json(); }, loads_done},
      {"set_model_command, unload_model_command, set_model_command, then stream_chat_command",
       [&](const std::string& tag) {
         const Sent set = {"set_model_command", {{"modelId", tag}, {"modelRef", tiny}}};
         // If the chat ran between the unload and the second load, it would find no model under
         // this id. It has to wait for the last of the three calls.
         return Round{tag, {set, {"unload_model_command", {{"modelId", tag}}}, set, chat(tag)}};
       },
       [](const Round&) { return Json(); }, loads_done},
      {"sync_downloadable_models, then delete_all_data",
       [&](const std::string& tag) {
         const std::string name = tag + ".gguf";
         std::ofstream(root_ / "www" / name, std::ios::binary) << qel::testing::pattern(4 << 20, 3);
         return Round{tag, {{"sync_downloadable_models",
                             {{"models", Json::array({{{"normalHttp", {{"url", (*nginx)->base_url() + "/" + name},
                                                                       {"outputFile", name}, {"autoDownload", true}}}}})},
                              {"isAutoDownloading", false}}},
                            {"delete_all_data", Json::object()}}};
       },
       [&](const Round& r) {
         // A session still writing would have its file back within this pause.
         std::this_thread::sleep_for(1500ms);
         bool file = false;
         // Both the model folder and a subfolder named by the tag are searched. The prefix test
         // also finds a partial file with a longer name. A folder that is missing gives an error
         // code and an empty loop, which counts as no file and not as a failure.
         for (const fs::path& dir : {data() / "model", data() / "model" / r.tag}) {
           std::error_code ec;
           for (const auto& e : fs::directory_iterator(dir, ec)) file = file || e.path().filename().string().starts_with(r.tag);
         }
         // The list is compared as it is: a session that outlived the removal would appear in it,
         // even with no file on disk.
         return Json{{"file", file}, {"active", call("list_active_downloads")}};
       },
       [](Json answers) {
         answers[0].erase("downloadId");
         return answers;
       }},
      {"delete_all_data, clear_logs, then add_log",
       [&](const std::string& tag) {
         // The removal in front keeps `clear_logs` waiting. An entry written at once would be
         // wiped by the clearing that comes after it, so finding it in the log shows that it kept
         // its place.
         return Round{tag, {{"delete_all_data", Json::object()}, {"clear_logs", Json::object()},
                            {"add_log", {{"message", "entry " + tag}}}}};
       },
       [&](const Round& r) { return Json{{"logged", in_log("entry " + r.tag)}}; }},
      {"delete_all_data, get_logs, then add_log",
       [&](const std::string& tag) {
         return Round{tag, {{"delete_all_data", Json::object()}, {"get_logs", Json::object()},
                            {"add_log", {{"message", "entry " + tag}}}}};
       },
       [&](const Round& r) { return Json{{"logged", in_log("entry " + r.tag)}}; },
       [](Json answers) {
         // The log text varies and is reduced to whether the entry is in it. An entry sent after
         // `get_logs` must not be. The search is for the word `TAG`, so it relies on the answers
         // having the round's own tag, such as tq7x, written that way.
         answers[1] = answers[1].is_string() && answers[1].get<std::string>().find("entry TAG") != std::string::npos;
         return answers;
       }},
  };
  check(cases, 5);
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
  // Nothing of the sessions comes back at the next start.
  start();
  // A missing folder is as good as an empty one here: the error code keeps the iterator from
  // throwing. Each leftover is reported by its path.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data() / "model", ec)) ADD_FAILURE() << e.path();
  EXPECT_EQ(call("list_active_downloads"), Json::array());
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// The calls read behind the exit command are refused in arrival order, also those the start-up
// still holds: nothing they would write is kept.
TEST_F(TouchedThingsProgram, CallsSentBehindTheExitAreRefusedFromTheStartOn) {
  // Three rounds send the calls right after the start, while the start-up may still hold them;
  // repeating this gives the timing more than one chance. The last round sends them to a program
  // that has settled.
  const std::chrono::milliseconds after_start[] = {0ms, 0ms, 0ms, 3000ms};
  int n = 0;
  for (const auto delay : after_start) {
    SCOPED_TRACE("sent " + std::to_string(delay.count()) + " ms after the start");
    const std::string tag = "exit" + std::to_string(++n);
    start();
    if (delay > 0ms) {
      std::this_thread::sleep_for(delay);
      (void)call("get_settings");  // answered once the start-up's seeding is over
    }
    // The calls go out together: one before the exit, which must take effect, the exit itself, and
    // three behind it, which must be refused.
    const std::vector<int> ids = program_->send_all({{"set_settings", {{"json", {{"before", tag}}}}},
                                                     {"plugin:process|exit", Json::object()},
                                                     {"set_settings", {{"json", {{"after", tag}}}}},
                                                     {"new_thread", Json::object()},
                                                     {"get_settings", Json::object()}});
    ASSERT_EQ(ids.size(), 5u);
    EXPECT_EQ(value_of(program_->answer(ids[0], 60s)), Json());
    // Starts at 2 to pass over the exit's own answer, about which nothing is expected here.
    for (size_t i = 2; i < ids.size(); ++i) {
      EXPECT_EQ(value_of(program_->answer(ids[i], 60s)), (Json{{"rejected", "the program is ending"}})) << i;
    }
    std::vector<int> refused;
    for (const Json& id : program_->answer_order()) {
      // Ids from `ids[2]` on belong to the calls behind the exit. The filter keeps the order in
      // which the answers came, which is then compared with the order of sending.
      if (id.is_number_integer() && id.get<int>() >= ids[2]) refused.push_back(id.get<int>());
    }
    EXPECT_EQ(refused, std::vector<int>(ids.begin() + 2, ids.end())) << "in arrival order";
    EXPECT_EQ(program_->finish(), std::optional<int>(0));
    start();
    // Only a new start shows what was really stored. The tag is new in each round, so the value
    // cannot come from an earlier one, and a kept `after` would appear in its place.
    EXPECT_EQ(call("get_settings"), (Json{{"before", tag}})) << log();
    EXPECT_EQ(program_->finish(), std::optional<int>(0));
  }
}

// A chat whose token count never gets an answer from its server holds neither a stop nor an
// unload: the stop ends the reply as stopped, the unload answers at once and ends it so too.
TEST_F(TouchedThingsProgram, ATokenCountThatNeverAnswersHoldsNoStopOrUnload) {
  prepare_stand_in_model();
  // The server hangs on token counting, so the scripted reply `never` is not expected to be
  // reached.
  start_with_script({{"hang", "tokenize"}, {"replies", Json::array({{{"content", "never"}}})}}, {{"tokenWindow", 4096}});
  // The thread already holds a message, so there is something to count before the reply.
  const Json thread = [&] {
    Json t = call("new_thread");
    t["messages"] = Json::array({{{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"content", "Hello"}}})}}});
    return t;
  }();
  auto tokenize_requests = [&] {
    size_t n = 0;
    std::ifstream in(root_ / "requests.jsonl");
    // Adds 1 for each logged line that names the endpoint. The file is read anew on each call, as
    // the server goes on writing to it.
    for (std::string line; std::getline(in, line);) n += line.find("/tokenize") != std::string::npos;
    return n;
  };
  struct Row {
    std::string control;
    Json answer;
  };
  // The order matters: the unload in the middle needs the model loaded by the first row, and the
  // last row shows that a model loaded after such an unload can be stopped as before.
  const Row rows[] = {{"stop_generation", kDone}, {"unload_model_command", kDone}, {"stop_generation", kDone}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.control);
    if (row.control == "stop_generation") {
      // Loaded again after an unload.
      ASSERT_EQ(call("set_model_command", {{"modelId", "tiny"}, {"modelRef", {{"localFile", {{"path", (root_ / "tiny.gguf").string()}}}}}}),
                kDone);
    }
    const size_t before = tokenize_requests();
    const int chat = program_->send("stream_chat_command", {{"modelId", "tiny"}, {"thread", thread}, {"prompt", "Hi"}});
    // The control call must meet a chat that is already stuck in its count, so the test waits for
    // a new tokenize request, up to 3000 times 10 ms, or 30 seconds. Sent earlier, it might arrive
    // before the chat had begun and prove nothing.
    for (int i = 0; i < 3000 && tokenize_requests() == before; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(tokenize_requests(), before) << log();
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(value_of(program_->call(row.control, {{"modelId", "tiny"}}, 20s)), row.answer);
    EXPECT_EQ(value_of(program_->answer(chat, 20s)), kDone) << "the reply ends as stopped";
    // Each wait above may take up to 20 seconds on its own; this holds the two together to that
    // limit.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 20s);
  }
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

}  // namespace
}  // namespace qel::app
