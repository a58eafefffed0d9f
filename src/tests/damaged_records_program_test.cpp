// Records and folders of the main and the local dashboard's databases that the program can no
// longer read, through the real program on real database files: a damaged record of the tool
// switches or of the dashboard logins is written over (or kept aside) by the next command instead
// of failing it for good, and a stray file named like the earlier storage engine's in a database
// folder makes the start keep the whole folder aside, never delete it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "src/tests/docdb_shell.h"
#include "src/tests/model_program_fixture.h"
#include "testing/store_damage.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::docdb_shell;

// The whole log line holding `text`; empty when no line does.
std::string line_with(const std::string& log, const std::string& text) {
  const size_t at = log.find(text);
  if (at == std::string::npos) return "";
  const size_t begin = log.rfind('\n', at);
  const size_t start = begin == std::string::npos ? 0 : begin + 1;
  return log.substr(start, log.find('\n', at) - start);
}

class DamagedRecordsProgram : public testing::ModelProgramFixture {
 protected:
  fs::path backend() const { return root_ / "data" / "backend"; }
  std::string main_db_shell(const std::string& statements) {
    return docdb_shell(backend() / "main_db", "USE NS qel_tarvel_local DB default;\n" + statements, root_);
  }
  // The folders beside `folder` that it was moved aside to.
  std::vector<fs::path> set_aside(const fs::path& folder) const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder.parent_path())) {
      if (entry.path().filename().string().starts_with(folder.filename().string() + ".set-aside-")) {
        found.push_back(entry.path());
      }
    }
    return found;
  }
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Each damaged form of the switches' record: the next switch succeeds, keeps the record aside
// whole (the log names it and what it held), and the switches read back are those that still read
// of it and the ones set since.
TEST_F(DamagedRecordsProgram, ADamagedToolSwitchRecordKeepsWhatStillReads) {
  start();
  EXPECT_EQ(call("set_builtin_tool_enabled", {{"toolId", "web_search"}, {"enabled", false}}), Json()) << log();
  ASSERT_EQ(program_->finish(), std::optional<int>(0));
  struct Case {
    const char* content;
    const char* after;
  };
  const Case cases[] = {
      {R"({enabled_states: {calculator: "yes", browse_and_extract: true, marker_one: 1}})",
       R"({"enabled_states":{"browse_and_extract":true,"calculator":false,"web_search":true}})"},
      {R"({enabled_states: ["marker_two"]})", R"({"enabled_states":{"calculator":false,"web_search":true}})"},
      {R"({other: "marker_three"})", R"({"enabled_states":{"calculator":false,"web_search":true}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    main_db_shell(std::string("DELETE builtin_tools_enabled;\nUPSERT builtin_tools_enabled:state CONTENT ") +
                  c.content + ";\n");
    start();
    EXPECT_EQ(call("set_builtin_tool_enabled", {{"toolId", "calculator"}, {"enabled", false}}), Json()) << log();
    EXPECT_EQ(call("set_builtin_tool_enabled", {{"toolId", "web_search"}, {"enabled", true}}), Json()) << log();
    ASSERT_EQ(program_->finish(), std::optional<int>(0));
    const std::string line = line_with(
        program_->log_text(), "Replaced the stored record builtin_tools_enabled:state, which no longer decoded");
    ASSERT_FALSE(line.empty()) << program_->log_text();
    EXPECT_NE(line.find("WARN"), std::string::npos) << line;
    EXPECT_NE(line.find("marker_"), std::string::npos) << line;
    EXPECT_NE(line.find("kept aside whole as builtin_tools_enabled:state_unreadable_"), std::string::npos) << line;
    const std::string stored = main_db_shell("SELECT enabled_states FROM builtin_tools_enabled:state;\n");
    EXPECT_NE(stored.find(c.after), std::string::npos) << stored;
    // The damaged record as it was, beside it.
    const std::string all = main_db_shell("SELECT * FROM builtin_tools_enabled;\n");
    EXPECT_NE(all.find("state_unreadable_"), std::string::npos) << all;
    EXPECT_NE(all.find("marker_"), std::string::npos) << all;
  }
}

// A login record that is no sealed bundle opens under no key: it is kept aside, and storing a
// login works again at once.
TEST_F(DamagedRecordsProgram, ADamagedLoginRecordIsKeptAsideAndLoginsAreStoredAgain) {
  start();
  ASSERT_TRUE(call("get_thread_list").is_array()) << log();
  ASSERT_EQ(program_->finish(), std::optional<int>(0));
  main_db_shell(R"(UPSERT secrets:main CONTENT {encrypted_secrets: "not a sealed bundle"};)" "\n");
  start();
  EXPECT_EQ(call("store_dashboard_login",
                 {{"url", "https://dash.example.test"}, {"login", {{"username", "ann"}, {"password", "pw-1"}}}}),
            Json())
      << log();
  EXPECT_EQ(call("get_password", {{"url", "https://dash.example.test"}}), "pw-1");
  ASSERT_EQ(program_->finish(), std::optional<int>(0));
  EXPECT_NE(program_->log_text().find("The stored dashboard logins no longer decode"), std::string::npos)
      << program_->log_text();
  EXPECT_NE(main_db_shell("SELECT encrypted_secrets FROM secrets;\n").find("not a sealed bundle"), std::string::npos);
}

// Through the program, records the store cannot read (bytes that are not UTF-8, written into the
// stopped program's main database): a thread's title leaves only that thread out of get_thread_list,
// also after later writes and a restart; unreadable settings read as none stored, are kept aside
// whole, and set_settings stores new ones.
TEST_F(DamagedRecordsProgram, RecordsTheStoreCannotReadFailOnlyThemselves) {
  start();
  for (const char* title : {"first", "marker-broken", "third"}) {
    Json made = call("new_thread", Json::object());
    ASSERT_TRUE(made.contains("id")) << made << log();
    made["title"] = title;
    ASSERT_EQ(call("update_thread", {{"thread", made}}), Json()) << log();
  }
  ASSERT_EQ(call("set_settings", {{"json", {{"theme", "marker-dark"}}}}), Json()) << log();
  ASSERT_EQ(program_->finish(), std::optional<int>(0));
  ASSERT_TRUE(::qel::testing::replace_stored_bytes(backend() / "main_db", "thread", "", "marker-broken", "mar\xff" "er-broken"));
  ASSERT_TRUE(::qel::testing::replace_stored_bytes(backend() / "main_db", "settings", "settings", "marker-dark", "mar\xfe" "er-dark"));
  auto titles = [&] {
    std::vector<std::string> out;
    const Json list = call("get_thread_list");
    EXPECT_TRUE(list.is_array()) << list << log();
    if (list.is_array())
      for (const auto& t : list) out.push_back(t["title"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  };
  start();
  EXPECT_EQ(titles(), (std::vector<std::string>{"first", "third"}));
  EXPECT_EQ(call("get_settings"), Json()) << log();
  ASSERT_EQ(call("set_settings", {{"json", {{"theme", "light"}}}}), Json()) << log();
  EXPECT_EQ(call("get_settings"), (Json{{"theme", "light"}}));
  Json made = call("new_thread", Json::object());
  made["title"] = "fourth";
  ASSERT_EQ(call("update_thread", {{"thread", made}}), Json()) << log();
  ASSERT_EQ(program_->finish(), std::optional<int>(0));
  EXPECT_NE(program_->log_text().find("they are kept aside as settings:settings_unreadable_"), std::string::npos)
      << program_->log_text();
  start();
  EXPECT_EQ(titles(), (std::vector<std::string>{"first", "fourth", "third"}));
  EXPECT_EQ(call("get_settings"), (Json{{"theme", "light"}}));
  ASSERT_EQ(program_->finish(), std::optional<int>(0));
}

// A stray file named like one of the earlier storage engine's in either database folder: the next
// start moves that folder aside whole under a dated name, says so in a WARN line, and starts that
// store anew; what the folder held is all still there.
TEST_F(DamagedRecordsProgram, AStrayFileInADatabaseFolderKeepsTheFolderAsideWhole) {
  start();
  Json thread = call("new_thread");
  ASSERT_TRUE(thread.contains("id")) << thread;
  thread["title"] = "Kept through the stray file";
  ASSERT_EQ(call("update_thread", {{"thread", thread}}), Json()) << log();
  ASSERT_EQ(program_->finish(), std::optional<int>(0));

  // A file of the user's whose name merely begins like the other engine's log moves nothing aside.
  std::ofstream(backend() / "main_db" / "LOGO.png") << "a picture the user kept here";
  start();
  const Json listed = call("get_thread_list");
  ASSERT_TRUE(listed.is_array()) << listed << log();
  EXPECT_EQ(listed.size(), 1u) << listed;
  ASSERT_EQ(program_->finish(), std::optional<int>(0));
  EXPECT_TRUE(set_aside(backend() / "main_db").empty());
  EXPECT_TRUE(fs::exists(backend() / "main_db" / "LOGO.png"));

  struct Case {
    const char* folder;
    const char* stray;
  };
  // The local dashboard's cases first: the thread is still listed after them.
  for (const Case& c : {Case{"main_db_local_dashboard", "LOG"}, Case{"main_db_local_dashboard", "000012.sst"},
                        Case{"main_db_local_dashboard", "MANIFEST-000001"}, Case{"main_db_local_dashboard", "OPTIONS-7"},
                        Case{"main_db", "CURRENT"}}) {
    SCOPED_TRACE(std::string(c.folder) + "/" + c.stray);
    const fs::path folder = backend() / c.folder;
    const size_t aside_before = set_aside(folder).size();
    std::ofstream(folder / c.stray) << "a file the user kept here";
    std::vector<std::string> held = names_in(folder);
    start();
    const Json threads = call("get_thread_list");
    ASSERT_TRUE(threads.is_array()) << threads << log();
    EXPECT_EQ(threads.size(), std::string(c.folder) == "main_db" ? 0u : 1u) << threads;
    ASSERT_EQ(program_->finish(), std::optional<int>(0)) << log();
    const std::vector<fs::path> aside = set_aside(folder);
    ASSERT_EQ(aside.size(), aside_before + 1) << program_->log_text();
    fs::path moved;
    for (const fs::path& p : aside) {
      if (fs::exists(p / c.stray)) moved = p;
    }
    ASSERT_FALSE(moved.empty());
    // Nothing was deleted: the folder as it was, but for the lock and journal files of the closed store.
    for (const std::string& name : held) EXPECT_TRUE(fs::exists(moved / name)) << name;
    const std::string line = line_with(program_->log_text(), "Moved " + folder.string() + " aside to " + moved.string());
    ASSERT_FALSE(line.empty()) << program_->log_text();
    EXPECT_NE(line.find("WARN"), std::string::npos) << line;
    EXPECT_FALSE(fs::exists(folder / c.stray)) << "the store started anew";
    if (std::string(c.folder) == "main_db") {
      EXPECT_NE(docdb_shell(moved, "USE NS qel_tarvel_local DB default;\nSELECT title FROM thread;\n", root_)
                    .find("Kept through the stray file"),
                std::string::npos);
    }
  }
}

}  // namespace
}  // namespace qel::app
