// The walk of damaged records of the main store, through the real program: a world of every kind
// of stored record is built once (through the commands where the program makes them, straight in
// the store where only another peer does), then for every table of the store one record of it is
// damaged as an edit of the stopped program's file leaves it (a field null, of another type,
// missing, holding an unknown value, bytes that are not UTF-8, 8 MiB, a link to nothing), the
// program starts on the damaged copy and every command of the main table that reads the store is
// called on other records; each answer is compared with the one an undamaged twin gives. Only what
// names the damaged record may differ: its own entries of a listing, and the answers of the calls
// that read that very record. A table of the store without a victim, or a command of the table
// that reads the store without a call, fails the walk.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/codec.h"
#include "platform/docdb/database.h"
#include "src/bindings/command_table.h"
#include "src/dashboard_commands/get_and_sync_dashboard.h"
#include "src/db/db_utils.h"
#include "src/db/main_database.h"
#include "src/tests/document_hub_fixture.h"
#include "testing/headless_program.h"
#include "testing/record_damage.h"
#include "testing/model_fixtures.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// ------------------------------------------------------------------ what the walk goes over

const std::vector<std::string>& damages() {
  static const std::vector<std::string> all{"null", "wrong_type", "missing", "unknown_value",
                                            "not_utf8", "8mib", "dangling_link"};
  return all;
}

// The damaged record of each table: how to find its key in the built world, and the texts that
// name it in answers.
struct Victim {
  std::string find;                // a statement answering the record's id
  std::vector<std::string> names;  // texts naming it in listings
};
const std::map<std::string, Victim>& victims() {
  static const std::map<std::string, Victim> all{
      {"thread", {"SELECT id FROM thread WHERE title = 'victim-thread'", {"victim-thread"}}},
      {"settings", {"SELECT id FROM settings", {}}},
      {"builtin_tools_enabled", {"SELECT id FROM builtin_tools_enabled", {}}},
      {"secrets", {"SELECT id FROM secrets", {}}},
      {"extension_storage", {"SELECT id FROM extension_storage WHERE key = 'victim-key'", {"victim-key"}}},
      {"text_embedding_chunk", {"SELECT id FROM text_embedding_chunk WHERE fileName = 'victim-doc.txt'", {"victim-doc"}}},
      {"dashboard_synced_state",
       {"SELECT id FROM dashboard_synced_state WHERE dashboardUrl = 'http://127.0.0.1:7/'", {"victim-"}}},
      {"agent", {"SELECT id FROM agent WHERE name = 'victim-agent'", {}}},
      {"feedback_entry", {"SELECT id FROM feedback_entry WHERE content = 'victim-feedback'", {}}},
  };
  return all;
}

// The suffix of a walk target that damages one element inside a field of the table's victim.
constexpr std::string_view kElements = ".elements";

// The tables whose victims hold no field with elements (no list, no object), each with its reason.
const std::map<std::string, std::string>& tables_without_elements() {
  static const std::map<std::string, std::string> all{
      {"agent", "its records hold a name and instructions"},
      {"feedback_entry", "its records hold a text and a rating"},
      {"text_embedding_chunk", "its one list is the embedding, whose declared type takes floats only"},
  };
  return all;
}

// The field by which the listings of a table's records select them (the extension whose entries
// are listed): a record damaged there is no longer among those the listing reads.
const std::map<std::string, std::string>& listings_select_by() {
  static const std::map<std::string, std::string> all{{"extension_storage", "extension_id"}};
  return all;
}

// The tables of the store: those its schema names and those the built world holds.
std::set<std::string> store_tables(const fs::path& store) {
  std::set<std::string> out;
  const std::string schema(kMainSchema);
  static const std::regex named(R"(\b(?:DEFINE TABLE|ON TABLE|ON) ([A-Za-z_]\w*))");
  for (std::sregex_iterator it(schema.begin(), schema.end(), named), end; it != end; ++it) out.insert((*it)[1]);
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2((store / docdb::kStoreFileName).c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(raw, "SELECT tbl FROM docdb_catalog WHERE kind = 'table'", -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) out.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(raw);
  return out;
}

// One call of the walk: the command, its arguments (with {label} for the world's ids and paths),
// and the tables whose single damaged record it reads by name (its answer may differ then).
struct Call {
  std::string cmd;
  Json args;
  std::set<std::string> names = {};
};

Json invoke(const std::string& command, Json args) {
  return Json{{"extensionId", "walker"}, {"command", command}, {"args", std::move(args)}};
}

// The calls, on records other than the victims.
std::vector<Call> walk_calls() {
  const std::set<std::string> logins{"secrets"};
  const std::set<std::string> settings{"settings"};
  auto reads = [&](std::vector<Call>& c) {
    c.push_back({"get_thread_list", Json::object()});
    c.push_back({"get_thread_list", {{"searchQuery", "keep"}}});
    c.push_back({"get_full_thread_object", {{"threadId", "{keep_one}"}}});
    c.push_back({"get_settings", Json::object(), settings});
    c.push_back({"get_password", {{"url", "http://127.0.0.1:9/"}}, logins});
    c.push_back({"get_secrets_with_blanked_passwords", Json::object(), logins});
    // Each listed workspace shows its dashboard's login: the logins' one record.
    c.push_back({"get_cross_dashboard_workspaces", Json::object(), logins});
    c.push_back({"get_document_names", Json::object()});
    c.push_back({"extension_invoke", invoke("storage_get", {{"key", "keep-a"}})});
    c.push_back({"extension_invoke", invoke("storage_list", Json::object())});
    c.push_back({"extension_invoke", invoke("get_thread_list", Json::object())});
    c.push_back({"extension_invoke", invoke("get_settings", Json::object()), settings});
  };
  std::vector<Call> c;
  reads(c);
  c.push_back({"update_thread", {{"thread", "{keep_one_object}"}}});
  c.push_back({"new_thread", Json::object()});
  c.push_back({"create_text_only_conversation_copy", {{"parentThreadId", "{keep_one}"}}});
  c.push_back({"create_subthread_from_messages", {{"parentThreadId", "{keep_one}"}, {"messageIndex", 0}}});
  c.push_back({"delete_thread", {{"threadId", "{keep_two}"}}});
  c.push_back({"set_settings", {{"json", {{"theme", "walked"}}}}});
  c.push_back({"set_builtin_tool_enabled", {{"toolId", "calculator"}, {"enabled", false}}});
  c.push_back({"store_dashboard_login",
               {{"url", "https://new.example.test/"}, {"login", {{"username", "nan"}, {"password", "pw-new"}}}}});
  c.push_back({"delete_dashboard_login", {{"url", "https://other.example.test/"}}, logins});
  c.push_back({"delete_document", {{"docPath", "keep-doc.txt"}}});
  c.push_back({"ingest_document", {{"docPath", "{root}/docs/new.html"}, {"maxChunkSize", 60}, {"mode", "text_only"}}});
  // The stand-in model: its load reads the tool switches, the chat and the summary the threads.
  c.push_back({"set_model_command",
               {{"modelId", "tiny"}, {"modelRef", {{"localFile", {{"path", "{root}/tiny.gguf"}}}}}, {"extraSettings", {{"tokenWindow", 4096}}}}});
  c.push_back({"stream_chat_command",
               {{"modelId", "tiny"}, {"thread", "{keep_one_object}"}, {"prompt", "Hi"}, {"streamEventChannel", "walk"},
                {"withDocuments", {{"maxChunks", 8}, {"taggedFiles", Json::array({"kept.html", "keep-doc.txt", "victim-doc.txt"})}}}}});
  c.push_back({"create_summarized_subthread", {{"modelId", "tiny"}, {"parentThreadId", "{keep_one}"}}});
  c.push_back({"extension_invoke", invoke("storage_put", {{"key", "new-key"}, {"value", "new"}})});
  c.push_back({"extension_invoke", invoke("storage_delete", {{"key", "keep-b"}})});
  c.push_back({"extension_invoke", invoke("set_settings", {{"theme", "bridged"}})});
  // Against a dashboard that is down: the stored copy answers.
  c.push_back({"init_client", {{"dashboardUrl", "http://127.0.0.1:9/"}}});
  c.push_back({"get_and_sync_dashboard", Json::object()});
  c.push_back({"get_available_resources", Json::object()});
  // And every read again, after the writes and a restart.
  c.push_back({"", Json()});
  reads(c);
  return c;
}

// Commands of the table that read the store and that the walk does not call, each with its reason.
const std::map<std::string, std::string>& commands_left_out() {
  static const std::map<std::string, std::string> all{};
  return all;
}

// The commands of the table that read the main store: their rows take the database or the
// document store.
std::vector<std::string> store_reading_commands() {
  std::vector<std::string> out;
  static const std::regex takes(R"((^|, )(database|vector_db_state)(,|$))");
  for (const auto& row : type_bindings::command_table()) {
    if (std::regex_search(std::string(row.params), takes)) out.emplace_back(row.name);
  }
  return out;
}

// ------------------------------------------------------------------ the program runs

// The model hub the embedding model is fetched from (for the world's first ingestion).
std::string& hub_url() {
  static std::string url;
  return url;
}

std::map<std::string, std::optional<std::string>> env_of(const fs::path& root) {
  return {{"QEL_APP_DATA_DIR", (root / "data").string()}, {"LLAMA_CPP_INSTALL_DIR", (root / "llama").string()},
          {"XDG_CONFIG_HOME", (root / "config").string()}, {"XDG_DATA_HOME", (root / "xdg-data").string()},
          {"QEL_RIG_PORT", std::nullopt},                   {"QEL_LOG", "info"},
          {"NO_COLOR", "1"},                                {"QEL_MODEL_HUB_URL", hub_url()},
          {"FAKE_LLAMA_SCRIPT", (root / "script.json").string()}, {"FAKE_LLAMA_REQUESTS", std::nullopt},
          {"FAKE_LLAMA_RECORD", std::nullopt}};
}

fs::path main_store(const fs::path& root) { return root / "data" / "backend" / "main_db"; }

std::unique_ptr<qel::testing::HeadlessProgram> start_program(const fs::path& root) {
  std::string error;
  auto program = qel::testing::HeadlessProgram::start(QEL_HEADLESS_PATH, env_of(root), root / "stderr.log", &error);
  EXPECT_NE(program, nullptr) << error;
  return program;
}

Json value_of(const Json& line) {
  if (line.is_null()) return "no answer";
  return line.value("ok", false) ? line["value"] : Json{{"rejected", line["error"]}};
}

// Replaces "{label}" strings by the world's values.
Json fill(const Json& v, const Json& ids) {
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    if (s.starts_with("{root}") && ids.contains("root")) return ids["root"].get<std::string>() + s.substr(6);
    if (s.size() > 2 && s.front() == '{' && s.back() == '}' && ids.contains(s.substr(1, s.size() - 2))) {
      return ids[s.substr(1, s.size() - 2)];
    }
    return v;
  }
  Json out = v;
  if (v.is_object()) {
    for (auto& [k, x] : out.items()) x = fill(x, ids);
  } else if (v.is_array()) {
    for (auto& x : out) x = fill(x, ids);
  }
  return out;
}

// An answer as it can be compared between runs: times and new ids blanked, the world's ids named,
// the entries naming the damaged record left out of lists, lists in one order.
Json comparable(const Json& v, const std::map<std::string, std::string>& labels, const std::vector<std::string>& hidden,
                const std::string& key = "") {
  if (v.is_object()) {
    Json out = Json::object();
    for (const auto& [k, x] : v.items()) out[k] = comparable(x, labels, hidden, k);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& x : v) {
      const std::string text = x.dump();
      bool names = false;
      for (const auto& h : hidden) names = names || (!h.empty() && text.find(h) != std::string::npos);
      if (!names) out.push_back(comparable(x, labels, hidden));
    }
    // Records made in the same millisecond list in either order, their times blanked.
    std::sort(out.begin(), out.end(), [](const Json& a, const Json& b) { return a.dump() < b.dump(); });
    return out;
  }
  std::string lower = key;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(ch));
  if (lower.find("time") != std::string::npos || lower.ends_with("at")) return "<time>";
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    // A long text (the 8 MiB damage) by its size and start, so that a failure stays readable.
    if (s.size() > 4096) return "<" + std::to_string(s.size()) + " bytes: " + s.substr(0, 32) + "...>";
    if (auto it = labels.find(s); it != labels.end()) return it->second;
    // Inside texts only the long ones (ids, paths): a short key like "main" is a word too.
    for (const auto& [value, label] : labels) {
      if (value.size() < 12) continue;
      for (size_t at; (at = s.find(value)) != std::string::npos;) s.replace(at, value.size(), label);
    }
    if (lower.ends_with("id") && s.find('<') == std::string::npos) return "<new>";
    static const std::regex stamp(R"(_unreadable_\d+)");
    return std::regex_replace(s, stamp, "_unreadable_<time>");
  }
  return v;
}

// Runs the walk's calls on the world in `root`; the answers, comparable, each with whether it
// names the damaged record (one of `victim`'s texts in it: its key, its names) and the WARN lines
// naming it that the program logged while it ran.
Json run_walk(const fs::path& root, Json ids, const std::vector<std::string>& hidden,
              const std::vector<std::string>& victim = {}) {
  std::map<std::string, std::string> labels{{root.string(), "<root>"}};
  ids["root"] = root.string();
  for (const auto& [label, value] : ids.items()) {
    if (label == "root") continue;
    if (value.is_string()) labels[value.get<std::string>()] = "<" + label + ">";
  }
  Json answers = Json::array();
  auto warns_since = [&](const std::string& log, size_t from) {
    int n = 0;
    if (victim.empty()) return n;
    std::istringstream lines(log.substr(std::min(from, log.size())));
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" WARN ") == std::string::npos) continue;
      n += std::any_of(victim.begin(), victim.end(), [&](const std::string& v) { return !v.empty() && line.find(v) != std::string::npos; });
    }
    return n;
  };
  auto program = start_program(root);
  if (!program) return answers;
  for (const Call& c : walk_calls()) {
    if (c.cmd.empty()) {
      answers.push_back({{"call", "restart"}, {"answer", program->finish() == std::optional<int>(0)}});
      program = start_program(root);
      if (!program) return answers;
      continue;
    }
    const size_t logged = program->log_text().size();
    const Json answer = value_of(program->call(c.cmd, fill(c.args, ids), std::chrono::seconds(60)));
    const std::string text = answer.dump();
    bool names = false;
    for (const auto& v : victim) names = names || (!v.empty() && text.find(v) != std::string::npos);
    answers.push_back({{"call", c.cmd + " " + c.args.dump()},
                       {"answer", comparable(answer, labels, hidden)},
                       {"names", names},
                       {"warns", warns_since(program->log_text(), logged)}});
  }
  answers.push_back({{"call", "exit"}, {"answer", program->finish() == std::optional<int>(0)}});
  return answers;
}

// ------------------------------------------------------------------ the world

Result<docdb::Database> open_store(const fs::path& root) {
  auto db = docdb::Database::open(main_store(root));
  if (db.ok()) db->use(std::string(kMainNamespace), std::string(kMainDatabase));
  return db;
}

std::string key_of(docdb::Database& db, const std::string& statement) {
  auto rows = db.query(statement);
  if (!rows.ok() || rows->empty() || !(*rows)[0].ok()) return "";
  const docdb::Value& v = *(*rows)[0];
  const docdb::Value& first = v.is_array() ? (v.as_array().empty() ? docdb::Value() : v.as_array()[0]) : v;
  const docdb::Value& id = first.is_object() ? first.get("id") : first;
  return id.is_record_id() ? id.as_record_id().key : "";
}

// Adds a row; empty, or what failed.
std::string put_row(docdb::Database& db, const std::string& table, const Json& content) {
  auto value = ::qel::db::db_utils::to_database_value(content);
  if (!value.ok() || !value->is_object()) return table + ": no record value";
  auto made = db.create(table, value->as_object());
  return made.ok() ? "" : table + ": " + made.error().message;
}

Json synced_state(const std::string& url, const std::string& workspace) {
  dashboard_commands::get_and_sync_dashboard::DashboardSyncedState s;
  s.dashboard_url = url;
  s.dashboard_name = workspace + "-dashboard";
  high_level_objects::WorkspaceHighLevel w;
  w.id = workspace + "-id";
  w.name = workspace + "-workspace";
  s.state.workspaces.push_back(w);
  Json row = codec::to_value(s);
  row.erase("id");
  return row;
}

Json chunk(const std::string& file) {
  return Json{{"embedding", std::vector<float>(768, 0.5f)}, {"fileName", file}, {"content", file + " text"},
              {"similarity", 0}, {"seq", 0}};
}

// Builds the world in `root`; its labels (ids, thread objects), or an error text in "!".
Json build_world(const fs::path& root) {
  Json ids = Json::object();
  {
    const fs::path source = root / "sources" / "walker";
    fs::create_directories(source);
    std::ofstream(source / "extension.json")
        << Json{{"id", "walker"},
                {"name", "Walker"},
                {"version", "1.0.0"},
                {"entry", "index.html"},
                {"permissions", {"storage", "get_thread_list", "get_settings", "set_settings"}}}
               .dump();
    std::ofstream(source / "index.html") << "<p>walker</p>";
    fs::create_directories(root / "docs");
    std::ofstream(root / "docs" / "kept.html") << "<html><body><p>A document ingested into the world.</p></body></html>";
    std::ofstream(root / "docs" / "new.html") << "<html><body><p>A document the walk ingests.</p></body></html>";
    std::ofstream(root / "script.json")
        << Json{{"replies", Json::array({Json{{"content", "A walked reply."}}, Json{{"content", "A summary."}}})}}.dump();
    if (!qel::testing::write_gguf(root / "tiny.gguf").ok() ||
        !qel::testing::prepare_llama_install(root / "llama", root / "config", FAKE_LLAMA_SERVER_PATH).ok()) {
      return {{"!", "no stand-in model"}};
    }
    auto program = start_program(root);
    if (!program) return {{"!", "no start"}};
    auto call = [&](const std::string& cmd, const Json& args) { return value_of(program->call(cmd, args, std::chrono::seconds(60))); };
    if (!call("install_developer_extension_from_path", {{"sourcePath", source.string()}}).contains("id")) {
      return {{"!", "no extension"}};
    }
    for (const char* title : {"keep-one", "victim-thread", "keep-two"}) {
      Json made = call("new_thread", Json::object());
      if (!made.contains("id")) return {{"!", made}};
      made["title"] = title;
      // The chat of the walk draws on the documents, the damaged one's among them.
      if (std::string(title) == "keep-one") made["files"] = Json::array({"kept.html", "keep-doc.txt", "victim-doc.txt"});
      made["messages"] = Json::array({Json{{"role", "user"}, {"content", {{{"type", "text"}, {"content", std::string(title) + " asks"}}}}}});
      if (call("update_thread", {{"thread", made}}) != Json()) return {{"!", "update_thread"}};
      const std::string label = std::string(title) == "keep-one" ? "keep_one" : std::string(title) == "keep-two" ? "keep_two" : "victim";
      ids[label] = made["id"];
      made["title"] = "keep-one renamed";
      if (label == "keep_one") ids["keep_one_object"] = made;
    }
    if (call("set_settings", {{"json", {{"theme", "victim-theme"}, {"font", "big"}}}}) != Json()) return {{"!", "settings"}};
    if (call("set_builtin_tool_enabled", {{"toolId", "web_search"}, {"enabled", false}}) != Json()) return {{"!", "tools"}};
    for (const char* url : {"http://127.0.0.1:9/", "https://other.example.test/", "http://127.0.0.1:7/"}) {
      if (call("store_dashboard_login", {{"url", url}, {"login", {{"username", "ann"}, {"password", "pw"}}}}) != Json()) {
        return {{"!", "login"}};
      }
    }
    const Json ingested = call("ingest_document", {{"docPath", (root / "docs" / "kept.html").string()}, {"maxChunkSize", 60}, {"mode", "text_only"}});
    if (ingested != Json()) return {{"!", ingested}};
    for (const char* key : {"keep-a", "victim-key", "keep-b"}) {
      const Json put = call("extension_invoke", invoke("storage_put", {{"key", key}, {"value", {{"text", std::string(key) + "-value"}}}}));
      if (put.contains("rejected")) return {{"!", put}};
    }
    if (program->finish() != std::optional<int>(0)) return {{"!", "exit"}};
  }
  // Records only another peer makes: documents' chunks (the embedding model's work), the synced
  // state of two dashboards, and rows of the tables nothing writes any longer.
  auto db = open_store(root);
  if (!db.ok()) return {{"!", db.error().message}};
  std::string failed;
  auto put = [&](const std::string& table, const Json& content) {
    if (failed.empty()) failed = put_row(*db, table, content);
  };
  for (const char* file : {"keep-doc.txt", "victim-doc.txt", "other-doc.txt"}) put("text_embedding_chunk", chunk(file));
  put("dashboard_synced_state", synced_state("http://127.0.0.1:9/", "keep"));
  put("dashboard_synced_state", synced_state("http://127.0.0.1:7/", "victim"));
  for (const char* name : {"keep-agent", "victim-agent"}) put("agent", {{"name", name}, {"instructions", "help"}});
  for (const char* content : {"keep-feedback", "victim-feedback"}) put("feedback_entry", {{"content", content}, {"rating", 1}});
  if (!failed.empty()) return {{"!", failed}};
  for (const auto& [table, victim] : victims()) {
    const std::string key = key_of(*db, victim.find);
    if (key.empty()) return {{"!", "no victim of " + table}};
    ids["victim_" + table] = key;
  }
  return ids;
}

// ------------------------------------------------------------------ the damage

// Damages the record `table`:`key` in the stopped program's store (with `elements`, one element
// inside one of its fields: a list's element, an object's member); what it did, or "!..." .
std::string damage_record(const fs::path& root, const std::string& table, const std::string& key, const std::string& damage,
                          size_t turn, bool elements = false) {
  const docdb::RecordId id{table, key};
  std::string field;
  {
    auto db = open_store(root);
    if (!db.ok()) return "!open: " + db.error().message;
    auto stored = db->select(id);
    if (!stored.ok() || !stored->is_object()) return "!no record " + id.to_string();
    const docdb::Object& doc = stored->as_object();
    std::vector<std::string> fields, texts, links;
    for (const auto& [k, v] : doc) {
      if (k == "id") continue;
      if (elements && !qel::testing::holds_elements(v)) continue;
      fields.push_back(k);
      if (v.is_string()) texts.push_back(k);
      if (v.is_record_id()) links.push_back(k);
    }
    if (fields.empty()) return elements ? "" : "!no fields";
    // The fields in turn from `turn`; one whose declared type refuses the damage passes to the next.
    std::string refused;
    for (size_t n = 0; n < fields.size(); ++n) {
      qel::testing::FieldDamage made;
      if (elements) {
        made.field = fields[(turn + n) % fields.size()];
        made.value = qel::testing::element_damage(damage, doc.at(made.field), "thread");
        made.set = "SET " + made.field + " = $v";
      } else {
        made = qel::testing::field_damage(damage, doc, fields[(turn + n) % fields.size()], texts, links, turn + n, "thread");
      }
      field = elements ? "an element of " + made.field : made.field;
      const docdb::Value& value = made.value;
      const std::string& set = made.set;
      auto written = db->query("UPDATE $id " + set + " RETURN NONE", {{"id", docdb::Value(id)}, {"v", value}});
      if (written.ok() && (*written)[0].ok()) {
        refused.clear();
        break;
      }
      refused = "!write " + field + ": " + (written.ok() ? (*written)[0].error().message : written.error().message);
    }
    // Elements none of whose fields' declared types take a damaged element: none to damage.
    if (!refused.empty()) return elements ? "" : refused;
  }
  if (damage == "not_utf8") {
    sqlite3* raw = nullptr;
    if (sqlite3_open((main_store(root) / docdb::kStoreFileName).c_str(), &raw) != SQLITE_OK) return "!raw open";
    std::string tid;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(raw, "SELECT id FROM docdb_catalog WHERE kind = 'table' AND tbl = ?1", -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) tid = std::to_string(sqlite3_column_int64(st, 0));
    }
    sqlite3_finalize(st);
    std::string bad = "marker-not-utf8";
    bad[6] = static_cast<char>(0xff);
    bad[7] = static_cast<char>(0xfe);
    bool ok = !tid.empty() &&
              sqlite3_prepare_v2(raw, ("UPDATE \"t" + tid + "\" SET doc = replace(doc, 'marker-not-utf8', ?1) WHERE key = ?2").c_str(),
                                 -1, &st, nullptr) == SQLITE_OK;
    if (ok) {
      sqlite3_bind_text(st, 1, bad.data(), static_cast<int>(bad.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, key.c_str(), -1, SQLITE_TRANSIENT);
      ok = sqlite3_step(st) == SQLITE_DONE && sqlite3_changes(raw) > 0;
      sqlite3_finalize(st);
    }
    sqlite3_close(raw);
    if (!ok) return "!raw damage of " + table;
  }
  return field;
}

// How many fields (but its id) the record `table`:`key` of the stopped program's store holds.
size_t field_count(const fs::path& root, const std::string& table, const std::string& key) {
  auto db = open_store(root);
  if (!db.ok()) return 0;
  auto stored = db->select(docdb::RecordId{table, key});
  if (!stored.ok() || !stored->is_object()) return 0;
  return stored->as_object().size() - (stored->as_object().contains("id") ? 1 : 0);
}

// How many rows of `table` in the stopped program's store hold `bytes` in their stored document.
int rows_holding(const fs::path& root, const std::string& table, const std::string& bytes) {
  sqlite3* raw = nullptr;
  int count = -1;
  if (sqlite3_open_v2((main_store(root) / docdb::kStoreFileName).c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    return count;
  }
  sqlite3_stmt* st = nullptr;
  std::string tid;
  if (sqlite3_prepare_v2(raw, "SELECT id FROM docdb_catalog WHERE kind = 'table' AND tbl = ?1", -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) tid = std::to_string(sqlite3_column_int64(st, 0));
  }
  sqlite3_finalize(st);
  if (!tid.empty() &&
      sqlite3_prepare_v2(raw, ("SELECT count(*) FROM \"t" + tid + "\" WHERE instr(CAST(doc AS BLOB), ?1) > 0").c_str(), -1, &st,
                         nullptr) == SQLITE_OK) {
    sqlite3_bind_blob(st, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) count = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(raw);
  return count;
}

// ------------------------------------------------------------------ the walk

class MainStoreDamageWalk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new fs::path(fs::temp_directory_path() / ("qel-main-damage-walk-" + std::to_string(::getpid())));
    fs::remove_all(*root_);
    fs::create_directories(*root_ / "world");
    hub_ = testing::start_document_hub(*root_).release();
    if (!hub_) {
      ids_ = new Json{{"!", "no model hub"}};
      return;
    }
    hub_url() = hub_->base_url();
    ids_ = new Json(build_world(*root_ / "world"));
  }
  static void TearDownTestSuite() {
    delete hub_;
    fs::remove_all(*root_);
    delete root_;
    delete ids_;
  }
  static void copy_world(const fs::path& to) {
    fs::remove_all(to);
    fs::copy(*root_ / "world", to, fs::copy_options::recursive);
    fs::remove(to / "stderr.log");
  }
  static std::vector<std::string> hidden_of(const std::string& table) {
    std::vector<std::string> hidden = victims().at(table).names;
    // The key of a table's only record ("settings:settings") names no entry of a listing.
    const std::string key = (*ids_)["victim_" + table].get<std::string>();
    if (key.size() >= 12) hidden.push_back(key);
    const qel::testing::DamageTexts& texts = qel::testing::damage_texts();
    for (const std::string* t : {&texts.not_utf8, &texts.unknown_value, &texts.dangling, &texts.long_text}) {
      hidden.push_back(*t);
    }
    return hidden;
  }
  static inline fs::path* root_ = nullptr;
  static inline Json* ids_ = nullptr;
  static inline qel::testing::FakeModelHub* hub_ = nullptr;
};

TEST_F(MainStoreDamageWalk, EveryTableAndCommandIsReached) {
  ASSERT_FALSE(ids_->contains("!")) << ids_->dump();
  for (const auto& t : store_tables(main_store(*root_ / "world"))) {
    EXPECT_TRUE(victims().contains(t)) << "no damaged record of " << t;
  }
  std::set<std::string> called;
  for (const auto& c : walk_calls()) called.insert(c.cmd);
  for (const auto& name : store_reading_commands()) {
    EXPECT_TRUE(called.contains(name) || commands_left_out().contains(name)) << "the walk does not call " << name;
  }
  for (const auto& [name, why] : commands_left_out()) {
    EXPECT_FALSE(called.contains(name)) << name;
    EXPECT_FALSE(why.empty()) << name;
  }
  for (const auto& [table, why] : tables_without_elements()) {
    EXPECT_TRUE(victims().contains(table)) << table;
    EXPECT_FALSE(why.empty()) << table;
  }
}

// One table by every damage: the damaged copy answers as the twin does, but for what names the
// damaged record.
class MainStoreDamageWalkTables : public MainStoreDamageWalk, public ::testing::WithParamInterface<std::string> {};

TEST_P(MainStoreDamageWalkTables, OnlyTheDamagedRecordsAnswersDiffer) {
  ASSERT_FALSE(ids_->contains("!")) << ids_->dump();
  const std::string target = GetParam();
  const bool elements = target.ends_with(kElements);
  const std::string table = elements ? target.substr(0, target.size() - kElements.size()) : target;
  const std::string key = (*ids_)["victim_" + table];
  if (elements) {
    // A victim without a field holding elements is one of the kinds that hold none.
    const fs::path probe = *root_ / "probe";
    copy_world(probe);
    const std::string what = damage_record(probe, table, key, damages().front(), 0, true);
    fs::remove_all(probe);
    ASSERT_FALSE(what.starts_with("!")) << what;
    EXPECT_EQ(what.empty(), tables_without_elements().contains(table)) << table << ": " << what;
    if (what.empty()) return;
  }
  const std::vector<std::string> hidden = hidden_of(table);
  // What names the victim in a raw answer: its key (a short one like "settings" is a word too),
  // its names.
  std::vector<std::string> victim;
  if (key.size() >= 12) victim.push_back(key);
  for (const auto& n : victims().at(table).names) victim.push_back(n);
  const fs::path twin = *root_ / "twin";
  copy_world(twin);
  const Json expected = run_walk(twin, *ids_, hidden, victim);
  ASSERT_EQ(expected.size(), walk_calls().size() + 1) << expected.dump(1);
  const std::vector<Call> calls = walk_calls();
  // A damaged record still listed under the text a damage wrote into it (an unknown value, 8 MiB)
  // is not left out: that text names it too.
  std::vector<std::string> damaged_victim = victim;
  damaged_victim.push_back(qel::testing::damage_texts().unknown_value);
  damaged_victim.push_back(qel::testing::damage_texts().long_text);
  size_t turn = 0;
  // A record type read with defaults takes any of its fields missing: "missing" takes every field
  // of the record in turn, the other damages one field each.
  std::vector<std::pair<std::string, size_t>> runs;
  for (const std::string& damage : damages()) {
    const size_t times = damage == "missing" && !elements ? std::max<size_t>(field_count(*root_ / "world", table, key), 1) : 1;
    for (size_t n = 0; n < times; ++n) runs.emplace_back(damage, turn + n);
    ++turn;
  }
  for (const auto& [damage, damage_turn] : runs) {
    SCOPED_TRACE(target + " " + damage);
    const fs::path damaged = *root_ / "damaged";
    copy_world(damaged);
    const std::string what = damage_record(damaged, table, key, damage, damage_turn, elements);
    ASSERT_FALSE(what.starts_with("!") || what.empty()) << what;
    const Json got = run_walk(damaged, *ids_, hidden, damaged_victim);
    ASSERT_EQ(got.size(), expected.size()) << got.dump(1);
    // A listing that leaves the damaged record out says so once, naming it; one that no longer
    // selects it (the field it selects by damaged) at most once.
    const auto selects = listings_select_by().find(table);
    const bool unselected = selects != listings_select_by().end() && what == selects->second;
    for (size_t i = 0; i + 1 < expected.size(); ++i) {
      if (!expected[i].value("names", false) || got[i].value("names", true)) continue;
      EXPECT_EQ(got[i].value("warns", 0), unselected ? std::min(got[i].value("warns", 0), 1) : 1)
          << "damaged " << table << ":" << key << " (" << what << "), call " << i << ": " << expected[i]["call"].get<std::string>();
    }
    // A record the store cannot read is still stored (in its place or kept aside), never written
    // over. (A damaged value that still decodes is the user's to change, as the walk's writes do.)
    if (damage == "not_utf8") {
      EXPECT_EQ(rows_holding(damaged, table, "marker" "\xff\xfe" "ot-utf8"), 1) << what;
    }
    for (size_t i = 0; i < expected.size(); ++i) {
      if (i < calls.size() && calls[i].names.contains(table)) continue;
      EXPECT_EQ(expected[i]["answer"], got[i]["answer"])
          << "damaged " << table << ":" << key << " (" << what << "), call " << i << ": " << expected[i]["call"].get<std::string>();
    }
    fs::remove_all(damaged);
  }
}

// Every table by damages of its fields, and by damages of one element inside one of them.
std::vector<std::string> victim_tables() {
  std::vector<std::string> out;
  for (const auto& [table, victim] : victims()) {
    out.push_back(table);
    out.push_back(table + std::string(kElements));
  }
  return out;
}
INSTANTIATE_TEST_SUITE_P(Tables, MainStoreDamageWalkTables, ::testing::ValuesIn(victim_tables()), [](const auto& info) {
  std::string name = info.param;
  for (auto& ch : name)
    if (ch == '.') ch = '_';
  return name;
});

}  // namespace
}  // namespace qel::app
