// Calls on one thing sent back to back, as an interface sends them without waiting for earlier
// answers, through the real qel-tarvel-headless program: each sequence ends in the state the same
// calls leave when sent one after another, with the same answers, and the answers come in the
// order the calls were sent; a thing's id written in another form is the same thing, and an
// extension's bridge call is on the same thing as the application's command it stands for. Also a
// kill -9 amid thread updates: the thread holds a whole version no older than the last one
// acknowledged; and calls that wait for a download hold no place among the calls under way.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "src/db/db_utils.h"
#include "src/db/main_database.h"
#include "src/tests/back_to_back_fixture.h"
#include "src/tests/document_hub_fixture.h"
#include "testing/file_bytes.h"
#include "testing/nginx.h"
#include "testing/processes.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CallOrderProgram : public testing::BackToBackFixture {
 protected:
  struct Sequence {
    std::string name;
    int rounds;
    std::function<Round(int)> prepare;          // runs what the round needs first, one call at a time
    std::function<Json(const Round&)> state;  // the state the calls leave
    // The answers as compared: by default as they are.
    std::function<Json(Json)> compared = [](Json answers) { return answers; };
    // Whether the answers come out in the order the calls were sent. A dashboard call's turn ends
    // once it stands in the client holder's lock queue, so the next call's answer may come out
    // first while what each call did still follows the order (the state and the answers say so).
    bool answered_in_order = true;
  };
  Outcome one_after_another(const Sequence& s, int round) {
    const Round r = s.prepare(round);
    const Json answers = answers_of(r, false);
    return compared_outcome(r, answers, s.state(r), s.compared);
  }

  Outcome back_to_back(const Sequence& s, int round) {
    const Round r = s.prepare(round);
    std::vector<int> ids;
    const Json answers = answers_of(r, true, &ids);
    // The answers in the order the calls were sent.
    if (s.answered_in_order) {
      EXPECT_EQ(answered_order(ids), Json(ids)) << s.name << ", round " << round;
    }
    return compared_outcome(r, answers, s.state(r), s.compared);
  }

  // Each sequence once one call at a time, then its rounds back to back: the answers and the state
  // of every round those of the first.
  void check(const std::vector<Sequence>& sequences) {
    for (const Sequence& s : sequences) {
      SCOPED_TRACE(s.name);
      expect_rounds_as_one_at_a_time(
          s.rounds, [&] { return one_after_another(s, 0); }, [&](int round) { return back_to_back(s, round); });
    }
  }

  // A thread record of the program's with its title and one message of about 200 KB, both naming
  // version `v`.
  static Json version(Json thread, int v) {
    const std::string mark = "v" + std::to_string(v);
    std::string text = qel::testing::pattern(200 << 10, static_cast<unsigned>(v));
    for (char& c : text) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
    thread["title"] = mark;
    thread["messages"] =
        Json::array({{{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"content", mark + " " + text}}})}}});
    return thread;
  }
  // The version a stored thread holds, "torn" when its title and its message disagree.
  static Json held_version(const Json& stored) {
    if (!stored.is_object()) return stored;
    const std::string title = stored.value("title", "");
    if (title.size() < 2 || title[0] != 'v' || title.find_first_not_of("0123456789", 1) != std::string::npos) return "torn";
    const std::string text = stored["messages"][0]["content"][0]["content"];
    if (text != version(stored, std::stoi(title.substr(1)))["messages"][0]["content"][0]["content"]) return "torn";
    return title;
  }
  Json new_thread() {
    Json thread = call("new_thread");
    EXPECT_TRUE(thread.is_object() && thread.contains("id")) << thread;
    return thread;
  }

  std::string part(const std::string& name) const { return (root_ / "data" / "model" / (name + ".QelTarvelDownload")).string(); }
  // The statuses of one download's download_state_changed events.
  std::vector<std::string> download_states(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : program_->events("download_state_changed")) {
      if (e["downloadId"] == id) out.push_back(e["status"]);
    }
    return out;
  }
  // The stand-in llama-servers running for this program.
  size_t stand_in_servers() const {
    const std::string installed = (root_ / "llama").string();
    size_t n = 0;
    for (const auto& [pid, cmdline] : qel::testing::process_command_lines()) n += cmdline.starts_with(installed);
    return n;
  }
  // A developer extension's folder: id `id`, a page naming `tag`, and the bridge permissions the
  // sequences use.
  fs::path extension_source(const std::string& id, const std::string& tag) {
    const fs::path dir = root_ / "sources" / (id + "-" + tag);
    fs::create_directories(dir);
    std::ofstream(dir / "extension.json")
        << Json{{"id", id}, {"name", id}, {"version", "1.0.0"}, {"entry", "index.html"},
                {"permissions", {"storage", "set_settings", "get_settings", "update_thread", "set_extension_thread_attachment",
                                 "delete_extension_threads", "upsert_document_snapshot", "delete_document_snapshot",
                                 "get_full_thread_object"}}}.dump();
    std::ofstream(dir / "index.html") << "<p>" << tag << "</p>";
    return fs::canonical(dir);
  }
  static Json bridge(const std::string& command, const Json& args) {
    return {{"extensionId", "ext"}, {"command", command}, {"args", args}};
  }
  // The synced object with the id `id` and a name (its last one in the synced state), or null.
  Json synced_object(const std::string& token, const std::string& id) {
    const auto found = synced_objects(token, [&](const Json& j) {
      return j.contains("id") && j["id"] == id && j.contains("name") && j["name"].is_string();
    });
    return found.empty() ? Json() : found.back();
  }
  // The first of the ids of the synced objects named `name`, or "".
  std::string synced_id(const std::string& token, const std::string& name) {
    const auto ids = ids_named(token, name);
    return ids.empty() ? "" : ids.front();
  }
  // The last onModelStatus of a model.
  std::string last_model_status(const std::string& model) {
    std::string last;
    for (const auto& e : program_->events("onModelStatus")) {
      if (e.value("modelId", "") == model) last = e.value("status", "");
    }
    return last;
  }
};

TEST_F(CallOrderProgram, CallsOnOneThingTakeEffectInTheOrderTheyWereSent) {
  const Servers servers = start_servers();
  if (HasFailure()) return;
  const auto& nginx = servers.nginx;
  const auto& hub = servers.hub;
  start({{"QEL_MODEL_HUB_URL", hub->base_url()}});
  ASSERT_EQ(call("init_model_status"), (Json{{"status", "inited"}}));
  ASSERT_TRUE(call("install_developer_extension_from_path", {{"sourcePath", extension_source("ext", "a").string()}})
                  .contains("id"))
      << log();
  const std::string token = sign_in();
  const std::string ws = synced_id(token, "Workspace");
  ASSERT_FALSE(ws.empty());
  const Json tw = {{"token", token}, {"workspaceId", ws}};
  auto with = [](Json base, const Json& more) {
    base.update(more);
    return base;
  };
  // The extension's own thread (its context names it), as its update_thread payload: ids as
  // record ids.
  auto extension_thread = [&](int v) {
    // A thread that is not stored yet: the extension's update makes it.
    Json thread = version(new_thread(), v);
    const std::string key = thread["id"].get<std::string>() + "-ext";
    thread["id"] = {{"table", "thread"}, {"key", {{"String", key}}}};
    thread["extensionContext"] = {{"extensionId", "ext"}, {"appName", "a"}, {"threadKind", "k"},
                                  {"entityType", "e"},    {"entityId", "1"}};
    return std::make_pair(key, thread);
  };
  auto thread_listed = [&](const std::string& id) {
    return Json{{"stored", held_version(call("get_full_thread_object", {{"threadId", id}}))}};
  };
  auto extension_state = [&](const std::string& id) {
    const Json info = call("get_extension_info", {{"extensionId", id}});
    return Json{{"installed", info.contains("id")},
                {"page", qel::testing::slurp(root_ / "data" / "extensions" / id / "index.html")}};
  };
  fs::create_directories(root_ / "docs");
  auto documents = [&](const Round& r) {
    bool listed = false;
    for (const Json& name : call("get_document_names")) listed = listed || name == r.tag + ".csv";
    return Json{{"listed", listed}};
  };

  const Json login = {{"username", "ann"}, {"password", "pw"}};
  std::map<std::string, std::string> names;  // of the downloads, by id
  std::vector<Sequence> sequences = {
      {"update_thread x30 of one thread", 4,
       [&](int) {
         Json thread = new_thread();
         Round r{thread["id"].get<std::string>(), {}};
         for (int v = 1; v <= 30; ++v) r.calls.push_back({"update_thread", {{"thread", version(thread, v)}}});
         return r;
       },
       [&](const Round& r) { return held_version(call("get_full_thread_object", {{"threadId", r.tag}})); }},
      {"update_thread then delete_thread", 20,
       [&](int) {
         Json thread = new_thread();
         return Round{thread["id"].get<std::string>(),
                      {{"update_thread", {{"thread", version(thread, 1)}}}, {"delete_thread", {{"threadId", thread["id"]}}}}};
       },
       [&](const Round& r) {
         bool listed = false;
         for (const Json& t : call("get_thread_list")) listed = listed || t["id"] == r.tag;
         return Json{{"listed", listed}, {"stored", held_version(call("get_full_thread_object", {{"threadId", r.tag}}))}};
       }},
      {"update_thread with the id as \"thread:X\" or \" X\", then delete_thread \"X\"", 16,
       [&](int round) {
         Json thread = new_thread();
         const std::string id = thread["id"];
         Json spelled = version(thread, 1);
         spelled["id"] = round % 2 ? "thread:" + id : " " + id;
         return Round{id, {{"update_thread", {{"thread", spelled}}}, {"delete_thread", {{"threadId", id}}}}};
       },
       [&](const Round& r) { return thread_listed(r.tag); }},
      {"set_settings, then an extension's set_settings", 10,
       [&](int round) {
         Round r{"round-" + std::to_string(round), {}};
         r.calls.push_back({"set_settings", {{"json", {{"by", "app"}, {"round", r.tag}}}}});
         r.calls.push_back({"extension_invoke", bridge("set_settings", {{"json", {{"by", "ext"}, {"round", r.tag}}}})});
         r.calls.push_back({"set_settings", {{"json", {{"by", "app again"}, {"round", r.tag}}}}});
         return r;
       },
       [&](const Round&) { return call("get_settings"); }},
      {"an extension's update_thread, then delete_thread", 15,
       [&](int) {
         auto [id, thread] = extension_thread(1);
         return Round{id, {{"extension_invoke", bridge("update_thread", {{"thread", thread}})},
                           {"delete_thread", {{"threadId", id}}}}};
       },
       [&](const Round& r) { return thread_listed(r.tag); }},
      {"an extension's storage_put big, then small", 20,
       [&](int round) {
         const std::string key = "k" + std::to_string(round);
         return Round{key,
                      {{"extension_invoke", bridge("storage_put", {{"key", key}, {"value", std::string(1 << 20, 'b')}})},
                       {"extension_invoke", bridge("storage_put", {{"key", " " + key}, {"value", "small"}})}}};
       },
       [&](const Round& r) { return call("extension_invoke", bridge("storage_get", {{"key", r.tag}})); }},
      {"an extension's storage_put, then storage_delete", 20,
       [&](int round) {
         const std::string key = "gone" + std::to_string(round);
         return Round{key, {{"extension_invoke", bridge("storage_put", {{"key", key}, {"value", "x"}})},
                            {"extension_invoke", bridge("storage_delete", {{"key", key}})}}};
       },
       [&](const Round& r) { return call("extension_invoke", bridge("storage_get", {{"key", r.tag}})); }},
      {"install_developer_extension_from_path twice, then uninstall_extension", 10,
       [&](int round) {
         const std::string id = "dev" + std::to_string(round);
         return Round{id, {{"install_developer_extension_from_path", {{"sourcePath", extension_source(id, "a").string()}}},
                           {"install_developer_extension_from_path", {{"sourcePath", extension_source(id, "b").string()}}},
                           {"uninstall_extension", {{"extensionId", id}}}}};
       },
       [&](const Round& r) { return extension_state(r.tag); }},
      {"install_developer_extension_from_path of one id from two folders", 10,
       [&](int round) {
         const std::string id = "twice" + std::to_string(round);
         return Round{id, {{"install_developer_extension_from_path", {{"sourcePath", extension_source(id, "a").string()}}},
                           {"install_developer_extension_from_path", {{"sourcePath", extension_source(id, "b").string()}}}}};
       },
       [&](const Round& r) { return extension_state(r.tag); }},
      {"ingest_document, then delete_document of the same file", 10,
       [&](int round) {
         const std::string name = "doc" + std::to_string(round);
         const fs::path file = root_ / "docs" / (name + ".csv");
         std::ofstream(file) << "round,notes\n" << round << "," << std::string(2000, 'w') << "\n";
         return Round{name, {{"ingest_document", {{"docPath", file.string()}, {"maxChunkSize", 400}}},
                             {"delete_document", {{"docPath", (root_ / "docs" / "." / (name + ".csv")).string()}}}}};
       },
       documents},
      {"update_tool twice, then the listing", 20,
       [&](int round) {
         const std::string name = "Tool " + std::to_string(round);
         EXPECT_EQ(call("add_tool", with(tw, {{"name", name}, {"description", "d"}, {"toolType", "builtin"},
                                              {"configJson", "{}"}}))
                       .value("status", ""),
                   "ok");
         const std::string id = synced_id(token, name);
         auto update = [&](const std::string& description) {
           return Sent{"update_tool", with(tw, {{"toolId", id}, {"name", name}, {"description", description},
                                               {"toolType", "builtin"}, {"configJson", "{}"}})};
         };
         return Round{id, {update("first"), update("second"), {"get_and_sync_dashboard", {{"token", token}}}}};
       },
       [&](const Round& r) { return synced_object(token, r.tag)["description"]; },
       // The listing's answer is compared by the tool's description in it.
       [](Json answers) {
         std::string described;
         std::function<void(const Json&)> walk = [&](const Json& j) {
           if (j.is_object() && j.contains("id") && j["id"] == "TAG" && j.contains("description")) {
             described = j["description"].dump();
           }
           if (j.is_structured()) {
             for (const auto& v : j) walk(v);
           }
         };
         walk(answers[2]);
         answers[2] = described;
         return answers;
       }},
      {"rename_workspace twice", 20,
       [&](int round) {
         const std::string tag = "r" + std::to_string(round);
         return Round{tag, {{"rename_workspace", with(tw, {{"newName", "Workspace " + tag + " first"}})},
                            {"rename_workspace", with(tw, {{"newName", "Workspace"}})}}};
       },
       [&](const Round&) { return synced_object(token, ws).value("name", ""); }},
      {"rename_group twice", 20,
       [&](int round) {
         const std::string name = "Group " + std::to_string(round);
         (void)call("add_group", with(tw, {{"name", name}}));
         const Json g = with(tw, {{"groupId", synced_id(token, name)}});
         return Round{g["groupId"].get<std::string>(), {{"rename_group", with(g, {{"newName", "first"}})},
                                     {"rename_group", with(g, {{"newName", "second"}})}}};
       },
       [&](const Round& r) { return synced_object(token, r.tag).value("name", ""); }},
      {"delete_group, then rename_group", 10,
       [&](int round) {
         const std::string name = "Gone " + std::to_string(round);
         (void)call("add_group", with(tw, {{"name", name}}));
         const Json g = with(tw, {{"groupId", synced_id(token, name)}});
         return Round{g["groupId"].get<std::string>(), {{"delete_group", g}, {"rename_group", with(g, {{"newName", "renamed"}})}}};
       },
       [&](const Round& r) { return Json{{"listed", !synced_object(token, r.tag).is_null()}}; }},
      {"set_active_artifact_endpoint E1, then E2", 10,
       [&](int round) {
         const std::string tag = "ep" + std::to_string(round) + "-";
         auto make = [&](const std::string& name) {
           const Json s3 = {{"workspaceId", ws}, {"provider", "s3"}, {"name", tag + name}, {"region", "r"},
                            {"bucket", "b"}, {"publicBaseUrl", "http://127.0.0.1:9/b"}, {"pathStyle", true},
                            {"keyPrefix", ""}, {"endpoint", "http://127.0.0.1:9"}, {"accessKeyId", "key-id"},
                            {"secretAccessKey", "SECRET-KEY"}, {"setActive", false}};
           const Json made = call("create_artifact_endpoint", {{"token", token}, {"payload", s3}});
           EXPECT_TRUE(made.contains("createdId")) << made;
           return made.value("createdId", "");
         };
         const std::string e1 = make("E1"), e2 = make("E2");
         return Round{tag, {{"set_active_artifact_endpoint", with(tw, {{"endpointId", e1}})},
                            {"set_active_artifact_endpoint", with(tw, {{"endpointId", e2}})}}};
       },
       [&](const Round&) {
         for (const Json& e : call("list_artifact_endpoints", tw).value("endpoints", Json::array())) {
           if (e.value("isActive", false)) return e["name"];
         }
         return Json();
       }},
      {"init_client, then test_dashboard_online", 16,
       [&](int) {
         return Round{"", {{"init_client", {{"dashboardUrl", "local-dashboard://default"}}},
                           {"test_dashboard_online", Json::object()}}};
       },
       [&](const Round&) { return Json(); }},
      {"http_download_command, then purge_persist_folder of its folder", 6,
       [&](int round) {
         const std::string name = "p" + std::to_string(round) + ".bin";
         std::ofstream(root_ / "www" / name, std::ios::binary) << qel::testing::pattern(64 << 10, static_cast<unsigned>(round));
         const std::string folder = "purged" + std::to_string(round);
         return Round{folder, {{"http_download_command",
                                {{"urlAndOutputNames", Json::array({Json::array({nginx->base_url() + "/" + name, name})})},
                                 {"persistFolder", folder}}},
                               {"purge_persist_folder", {{"persistFolder", folder}}}}};
       },
       [&](const Round& r) { return Json{{"folder", fs::exists(root_ / "data" / r.tag)}}; }},
      {"set_settings x40", 10,
       [&](int round) {
         Round r{"round-" + std::to_string(round), {}};
         for (int v = 0; v < 40; ++v) r.calls.push_back({"set_settings", {{"json", {{"v", v}, {"round", r.tag}}}}});
         return r;
       },
       [&](const Round&) { return call("get_settings"); }},
      {"store_dashboard_login then delete_dashboard_login", 40,
       [&](int round) {
         const std::string url = "https://dash-" + std::to_string(round) + ".example.test/";
         return Round{url, {{"store_dashboard_login", {{"url", url}, {"login", login}}}, {"delete_dashboard_login", {{"url", url}}}}};
       },
       [&](const Round& r) { return call("get_password", {{"url", r.tag}}); }},
      {"set_model_command then unload_model_command", 5,
       [&](int round) {
         const std::string model = "model-" + std::to_string(round);
         return Round{model,
                      {{"set_model_command",
                        {{"modelId", model}, {"modelRef", {{"localFile", {{"path", (root_ / "tiny.gguf").string()}}}}}}},
                       {"unload_model_command", {{"modelId", model}}}}};
       },
       [&](const Round& r) {
         // The statuses reach the window through a task of their own, after the answers: the
         // last one is awaited (a model left loaded stays so).
         for (int i = 0; i < 500 && last_model_status(r.tag) != "unloaded"; ++i) std::this_thread::sleep_for(10ms);
         return Json{{"status", last_model_status(r.tag)}, {"servers", stand_in_servers()}};
       },
       // An unload waiting behind the load ends it early when it is under way already: the load's
       // call then answers so.
       [](Json answers) {
         const Json& set = answers[0];
         if (set.contains("rejected") && set["rejected"].value("error", "") == "cant_load_llm" &&
             set["rejected"].value("message", "").find("cancelled") != std::string::npos) {
           answers[0] = {{"status", "done"}};
         }
         return answers;
       }},
      {"pause_download, cancel_download and resume_download of one download", 12,
       [&](int round) {
         const std::string name = "d" + std::to_string(round) + ".gguf";
         std::ofstream(root_ / "www" / name, std::ios::binary) << qel::testing::pattern(8 << 20, static_cast<unsigned>(round));
         Json started = call("sync_downloadable_models",
                             {{"models", Json::array({{{"normalHttp", {{"url", nginx->base_url() + "/" + name},
                                                                       {"outputFile", name}, {"autoDownload", true}}}}})},
                              {"isAutoDownloading", false},
                              {"descriptor", {{"kind", "model"}, {"displayName", name}, {"filename", name},
                                              {"modelId", name}, {"source", "modelSelection"}}}});
         EXPECT_EQ(started["status"], "started") << started;
         const std::string id = started.value("downloadId", "");
         names[id] = name;
         // Running, with bytes on disk and progress coming.
         for (int i = 0; i < 3000; ++i) {
           std::error_code ec;
           if (fs::exists(part(name)) && fs::file_size(part(name), ec) >= (16u << 10)) break;
           std::this_thread::sleep_for(10ms);
         }
         return Round{id,
                      {{"pause_download", {{"downloadId", id}}},
                       {"cancel_download", {{"downloadId", id}}},
                       {"resume_download", {{"downloadId", id}}}}};
       },
       [&](const Round& r) {
         // A late event of the stopped transfer would come out within this pause.
         std::this_thread::sleep_for(300ms);
         bool active = false;
         for (const Json& d : call("list_active_downloads")) active = active || d["downloadId"] == r.tag;
         const std::vector<std::string> states = download_states(r.tag);
         return Json{{"last", states.empty() ? "" : states.back()},
                     {"active", active},
                     {"temporary file", fs::exists(part(names[r.tag]))}};
       }},
  };

  for (Sequence& s : sequences) {
    s.answered_in_order = !std::set<std::string>{"update_tool twice, then the listing", "rename_workspace twice",
                                                 "rename_group twice", "delete_group, then rename_group",
                                                 "set_active_artifact_endpoint E1, then E2",
                                                 "init_client, then test_dashboard_online"}
                               .contains(s.name);
  }
  check(sequences);
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// The extension bridge's own commands and the listings, sent back to back with a call on the
// same thing: each sequence ends as the same calls one at a time leave it. An extension's thread
// changed by the application and then by the bridge, a snapshot written and then deleted, a
// storage entry put and then listed, a document ingested and then listed, an extension installed
// or uninstalled and then invoked.
TEST_F(CallOrderProgram, BridgeCallsAndListingsTakeEffectInTheOrderTheyWereSent) {
  auto hub = testing::start_document_hub(root_);
  ASSERT_NE(hub, nullptr);
  start({{"QEL_MODEL_HUB_URL", hub->base_url()}});
  ASSERT_TRUE(call("install_developer_extension_from_path", {{"sourcePath", extension_source("ext", "a").string()}})
                  .contains("id"))
      << log();
  // A stored thread of the extension's (its context names it and the thread), in the form the
  // application's update_thread takes.
  auto stored_extension_thread = [&](int v) {
    Json thread = new_thread();
    thread["extensionContext"] = {{"extensionId", "ext"}, {"appName", "a"},   {"threadKind", "k"},
                                  {"entityType", "e"},    {"entityId", thread["id"]}};
    EXPECT_TRUE(call("update_thread", {{"thread", version(thread, v)}}).is_null());
    return thread;
  };
  // The same thread as the bridge's update_thread takes it: its id as a record id.
  auto bridge_form = [](Json thread) {
    thread["id"] = {{"table", "thread"}, {"key", {{"String", thread["id"]}}}};
    return thread;
  };
  auto stored_thread = [&](const Round& r) {
    const Json stored = call("get_full_thread_object", {{"threadId", r.tag}});
    Json attached;
    if (stored.is_object() && stored["extensionContext"].is_object()) attached = stored["extensionContext"].value("attachedDataset", Json());
    return Json{{"stored", held_version(stored)}, {"attached", attached}};
  };
  // Whether a listing answer holds the round's entry (its other entries are other rounds').
  auto holds_tag = [](const Json& listing, const std::function<bool(const Json&)>& is_tag) {
    if (!listing.is_array()) return listing;
    return Json(std::any_of(listing.begin(), listing.end(), is_tag));
  };
  // The bridge's thread answers are views of the thread, with the times of the round's thread in
  // them: compared by title and context.
  auto thread_views = [](Json answers) {
    for (Json& a : answers) {
      if (a.is_object() && a.contains("extensionContext")) a = Json{{"title", a["title"]}, {"context", a["extensionContext"]}};
    }
    return answers;
  };
  fs::create_directories(root_ / "docs");
  auto invoke_as = [](const std::string& id, const std::string& command, const Json& args) {
    return Json{{"extensionId", id}, {"command", command}, {"args", args}};
  };
  auto extension_state = [&](const std::string& id) {
    const Json info = call("get_extension_info", {{"extensionId", id}});
    return Json{{"installed", info.contains("id")}};
  };

  std::vector<Sequence> sequences = {
      {"update_thread of an extension's thread, then its set_extension_thread_attachment", 10,
       [&](int) {
         Json thread = stored_extension_thread(0);
         return Round{thread["id"].get<std::string>(),
                      {{"update_thread", {{"thread", version(thread, 1)}}},
                       {"extension_invoke", bridge("set_extension_thread_attachment",
                                                   {{"threadId", thread["id"]}, {"attachment", "data"}})}}};
       },
       stored_thread, thread_views},
      {"an extension's update_thread, then its set_extension_thread_attachment", 10,
       [&](int) {
         Json thread = stored_extension_thread(0);
         return Round{thread["id"].get<std::string>(),
                      {{"extension_invoke", bridge("update_thread", {{"thread", bridge_form(version(thread, 1))}})},
                       {"extension_invoke", bridge("set_extension_thread_attachment",
                                                   {{"threadId", thread["id"]}, {"attachment", "data"}})}}};
       },
       stored_thread, thread_views},
      {"update_thread of an extension's new thread, then delete_extension_threads", 10,
       [&](int) {
         Json thread = new_thread();
         const std::string key = thread["id"].get<std::string>() + "-ext";
         thread["id"] = key;
         const Json context = {{"extensionId", "ext"}, {"appName", "a"}, {"threadKind", "k"}, {"entityType", "e"},
                               {"entityId", key}};
         thread["extensionContext"] = context;
         return Round{key, {{"update_thread", {{"thread", version(thread, 1)}}},
                            {"extension_invoke", bridge("delete_extension_threads", {{"extensionContext", context}})}}};
       },
       stored_thread},
      {"upsert_document_snapshot, then delete_document_snapshot", 8,
       [&](int round) {
         const std::string name = "snap" + std::to_string(round) + ".txt";
         return Round{name, {{"extension_invoke", bridge("upsert_document_snapshot",
                                                         {{"documentName", name}, {"content", "harbour notes " + name}})},
                             {"extension_invoke", bridge("delete_document_snapshot", {{"documentName", name}})}}};
       },
       // What the rows left are, the program's database says once it has ended (below).
       [&](const Round&) { return Json(); }},
      {"storage_put, then storage_list", 10,
       [&](int round) {
         const std::string key = "listed" + std::to_string(round);
         return Round{key, {{"extension_invoke", bridge("storage_put", {{"key", key}, {"value", "x"}})},
                            {"extension_invoke", bridge("storage_list", Json::object())},
                            {"extension_invoke", bridge("storage_delete", {{"key", key}})}}};
       },
       [&](const Round& r) { return call("extension_invoke", bridge("storage_get", {{"key", r.tag}})); },
       [&](Json answers) {
         answers[1] = holds_tag(answers[1], [](const Json& entry) { return entry.dump().find("TAG") != std::string::npos; });
         return answers;
       }},
      {"ingest_document, then get_document_names", 10,
       [&](int round) {
         const std::string name = "listed" + std::to_string(round);
         const fs::path file = root_ / "docs" / (name + ".csv");
         std::ofstream(file) << "round,notes\n" << round << "," << std::string(2000, 'w') << "\n";
         return Round{name, {{"ingest_document", {{"docPath", file.string()}, {"maxChunkSize", 400}}},
                             {"get_document_names", Json::object()}}};
       },
       [&](const Round&) { return Json(); },
       [&](Json answers) {
         answers[1] = holds_tag(answers[1], [](const Json& name) { return name == "TAG.csv"; });
         return answers;
       }},
      {"install_developer_extension_from_path, then an extension_invoke of it", 8,
       [&](int round) {
         const std::string id = "new" + std::to_string(round);
         return Round{id, {{"install_developer_extension_from_path", {{"sourcePath", extension_source(id, "a").string()}}},
                           {"extension_invoke", invoke_as(id, "storage_put", {{"key", "k"}, {"value", "v"}})}}};
       },
       [&](const Round& r) {
         return Json{{"extension", extension_state(r.tag)},
                     {"entry", call("extension_invoke", invoke_as(r.tag, "storage_get", {{"key", "k"}}))}};
       },
       // The install answers where the folder lies.
       [](Json answers) {
         if (answers[0].is_object()) answers[0] = answers[0].value("id", "");
         return answers;
       }},
      {"uninstall_extension, then an extension_invoke of it", 8,
       [&](int round) {
         const std::string id = "gone" + std::to_string(round);
         EXPECT_TRUE(call("install_developer_extension_from_path", {{"sourcePath", extension_source(id, "a").string()}})
                         .contains("id"));
         return Round{id, {{"uninstall_extension", {{"extensionId", id}}},
                           {"extension_invoke", invoke_as(id, "storage_put", {{"key", "k"}, {"value", "v"}})}}};
       },
       [&](const Round& r) { return extension_state(r.tag); }},
  };
  check(sequences);
  EXPECT_EQ(program_->finish(), std::optional<int>(0));

  // No snapshot is left: each delete took effect after the upsert sent before it.
  auto db = open_main_database(root_ / "data" / "backend" / "main_db");
  ASSERT_TRUE(db.ok()) << db.error().message;
  auto rows = db->query("SELECT fileName FROM text_embedding_chunk WHERE extensionId = 'ext'");
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  EXPECT_EQ(db::db_utils::from_database_value(*rows->front()), Json::array());
}

// Seventy ingestions on a fresh folder wait for the text-embedding model, whose download stalls
// (more than the limit of calls under way): the waiting calls hold no place, so get_settings and
// the download's cancel are answered while it stalls, and the ingestions still waiting start the
// download again rather than finding it claimed.
TEST_F(CallOrderProgram, CallsWaitingForADownloadHoldNoPlace) {
  auto hub = testing::start_document_hub(root_);
  ASSERT_NE(hub, nullptr);
  testing::stall_embedding_model(*hub);
  start({{"QEL_MODEL_HUB_URL", hub->base_url()}});
  fs::create_directories(root_ / "docs");
  std::vector<std::pair<std::string, Json>> ingestions;
  for (int i = 0; i < 70; ++i) {
    const fs::path file = root_ / "docs" / ("n" + std::to_string(i) + ".csv");
    std::ofstream(file) << "note,place\n" << i << ",harbour\n";
    ingestions.emplace_back("ingest_document", Json{{"docPath", file.string()}, {"maxChunkSize", 400}});
  }
  const std::vector<int> ids = program_->send_all(ingestions);
  ASSERT_EQ(ids.size(), ingestions.size());
  auto embedding_downloads = [&] {
    std::vector<std::string> found;
    for (const Json& e : program_->events("download_state_changed")) {
      if (e.value("kind", "") == "embeddingModel" &&
          std::find(found.begin(), found.end(), e.value("downloadId", "")) == found.end()) {
        found.push_back(e.value("downloadId", ""));
      }
    }
    return found;
  };
  // After the start-up's seeding, which holds the calls until it ends.
  for (auto until = std::chrono::steady_clock::now() + 120s;
       embedding_downloads().empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(embedding_downloads().size(), 1u) << program_->answer(ids[0], 1s) << program_->log();
  // Not answered: they wait for the model.
  ASSERT_TRUE(program_->answer(ids[0], 0s).is_null());
  const std::string first = embedding_downloads()[0];

  // The download stalls until released: these answers come while it does.
  const Json settings = program_->call("get_settings", Json::object(), 60s);
  EXPECT_EQ(settings.value("ok", false), true) << settings;
  const Json cancelled = program_->call("cancel_download", {{"downloadId", first}}, 60s);
  EXPECT_EQ(cancelled.value("ok", false), true) << cancelled;
  for (auto until = std::chrono::steady_clock::now() + 120s;
       embedding_downloads().size() < 2 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(embedding_downloads().size(), 2u) << "the waiting ingestions started the download again";
  hub->clear_faults();
  hub->release_stalls();

  int done = 0;
  for (int id : ids) {
    const Json answer = program_->answer(id, 120s);
    ASSERT_FALSE(answer.is_null()) << log();
    EXPECT_EQ(answer.dump().find("Another download is already writing"), std::string::npos) << answer;
    done += answer.value("ok", false);
  }
  EXPECT_EQ(done, 69) << "all but the ingestion whose download was cancelled";
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// Thread updates sent back to back, the program killed once some are acknowledged: after a
// restart the thread holds one whole version, at least the last one acknowledged.
TEST_F(CallOrderProgram, AKilledProgramKeepsTheLastAcknowledgedThreadVersion) {
  start();
  Json thread = new_thread();
  std::vector<std::pair<std::string, Json>> calls;
  for (int v = 1; v <= 100; ++v) calls.emplace_back("update_thread", Json{{"thread", version(thread, v)}});
  const std::vector<int> ids = program_->send_all(calls);
  ASSERT_EQ(ids.size(), calls.size());
  ASSERT_FALSE(program_->answer(ids[59], 120s).is_null()) << log();
  const std::vector<Json> answered = program_->answer_order();
  auto status = program_->kill(SIGKILL);
  ASSERT_TRUE(status && WIFSIGNALED(*status));
  int acknowledged = 0;
  for (const Json& id : answered) {
    if (id.is_number_integer()) acknowledged = std::max(acknowledged, id.get<int>() - ids[0] + 1);
  }
  ASSERT_GE(acknowledged, 60);

  start();
  const Json held = held_version(call("get_full_thread_object", {{"threadId", thread["id"]}}));
  ASSERT_TRUE(held.is_string() && held != "torn") << held;
  EXPECT_GE(std::stoi(held.get<std::string>().substr(1)), acknowledged) << held;
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

}  // namespace
}  // namespace qel::app
