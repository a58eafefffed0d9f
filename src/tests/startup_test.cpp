// The real program through qel-tarvel-headless in a temporary application-data folder: the
// start-up (folders, the main database with its schema, the secrets key, an earlier engine's
// data) and the synchronous commands' answers.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "testing/fake_openai_server.h"
#include "testing/headless_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/docdb/database.h"
#include "platform/docdb/folder_lock.h"
#include "src/db/main_database.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What one finished run leaves behind. `status` is the raw wait status that std::system returns,
// so 0 means a normal exit with code 0, and another exit code has to be taken out with WIFEXITED
// and WEXITSTATUS.
struct ProgramRun {
  int status = -1;
  // Looking up an id with [] adds a null entry when the program gave no answer for it. A test that
  // counts answers therefore has to check size() before it indexes.
  std::map<int, json> answers;  // by call id: the whole answer line
  // The json type keeps object keys sorted, so the order in which the program wrote them is lost
  // in `answers`. Checks of key order have to use this copy.
  std::map<int, nlohmann::ordered_json> in_order;  // the same lines with their keys as written
  // Holds standard output and standard error together, since the run sends both to one file. A
  // line that starts with '{' but carries no "id" is kept neither here nor in `answers`.
  std::string log;              // lines that are not JSON
};

// Gives each test an application-data folder of its own and runs the real program on it. Several
// runs within one test share that folder, so what one process stored is what the next one finds.
class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes that run side by side apart. Process
    // ids are used again in time, so a folder left under the same name is removed first.
    root_ = fs::temp_directory_path() / ("qel-startup-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Only the path is set here; the folder is not created. A test that prepares nothing therefore
    // checks that the program makes the folder itself.
    data_ = root_ / "data";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs the program once with these calls ({"cmd": ..., "args": ...}; ids 1, 2, ...).
  // `env` is put before the program's name as it stands ("NAME=value ...").
  ProgramRun run(const std::vector<json>& calls, const std::string& env = "") {
    {
      // The enclosing block closes the stream, and so flushes it, before the shell opens the file.
      // Without it the program could read an input that lacks the last calls.
      std::ofstream in(root_ / "in");
      int id = 1;
      // Each call is copied because an id is added to it. Ids follow the position in the list: the
      // first call is answered under 1, the third under 3.
      for (json c : calls) {
        c["id"] = id++;
        in << c.dump() << "\n";
      }
    }
    // The shell applies assignments from left to right, so the ones set here win over the same
    // names in `env`. NO_COLOR=1 keeps escape codes out of the log, which the tests search as
    // plain text. Input comes from a file, so the program meets the end of its input after the
    // last call and ends by itself.
    std::string command = env + " NO_COLOR=1 QEL_LOG=info QEL_APP_DATA_DIR='" + data_.string() +
                          "' '" QEL_HEADLESS_PATH "' < '" + (root_ / "in").string() + "' > '" +
                          (root_ / "out").string() + "' 2>&1";
    ProgramRun r;
    // Blocks until the program has ended, so the output file is complete when it is read below.
    r.status = std::system(command.c_str());
    std::ifstream out(root_ / "out");
    for (std::string line; std::getline(out, line);) {
      // The first character alone decides: '{' means an answer line and must parse as JSON, or
      // json::parse throws and the test fails. An empty line goes to the log.
      if (!line.empty() && line[0] == '{') {
        json l = json::parse(line);
        if (l.contains("id")) {
          r.answers[l["id"].get<int>()] = l;
          r.in_order[l["id"].get<int>()] = nlohmann::ordered_json::parse(line);
        }
      } else {
        r.log += line + "\n";
      }
    }
    return r;
  }

  // The default for `args` is an empty object rather than null, so a call without arguments still
  // sends "args": {}.
  static json call(std::string cmd, json args = json::object()) { return {{"cmd", std::move(cmd)}, {"args", std::move(args)}}; }
  static json ok(const json& value) { return {{"ok", true}, {"value", value}}; }
  static json err(const json& error) { return {{"ok", false}, {"error", error}}; }
  // Takes a copy, so the stored answer keeps its id. On a null value, as left by looking up an id
  // that was never answered, erase throws, so a missing answer fails the test instead of comparing
  // equal to something.
  static json without_id(json line) {
    line.erase("id");
    return line;
  }

  // Needs the ordered type: with it items() yields the keys as they stood in the text, while the
  // plain json type would yield them sorted.
  static std::vector<std::string> keys(const nlohmann::ordered_json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
  }

  fs::path root_, data_;
};

// The program without a window loads no GUI toolkit: its start pays for none of their libraries.
TEST(HeadlessProgramLibraries, NoGuiLibraryIsLinked) {
  std::string listed;
  // The path is a string literal pasted in at compile time. Standard error is joined in so that a
  // complaint of ldd shows up in the failure text.
  FILE* ldd = popen("ldd '" QEL_HEADLESS_PATH "' 2>&1", "r");
  ASSERT_NE(ldd, nullptr);
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, ldd)) listed.append(buffer, n);
  ASSERT_EQ(pclose(ldd), 0) << listed;
  // Proves that the listing is a real one. Without this check an empty or unexpected output would
  // satisfy every "not found" check below.
  ASSERT_NE(listed.find("libc.so"), std::string::npos) << listed;
  for (const char* gui : {"libgtk-", "libgdk-", "libwebkit2gtk", "libjavascriptcoregtk", "libgstreamer"})
    EXPECT_EQ(listed.find(gui), std::string::npos) << gui << " in\n" << listed;
}

TEST_F(Program, StartsTwiceOnTheSameFolder) {
  // Data of the earlier storage engine in both database folders.
  fs::create_directories(data_ / "backend" / "main_db");
  // The file names belong to the earlier engine's layout. Both database folders get one before the
  // first start, so the start has to deal with each of them.
  std::ofstream(data_ / "backend" / "main_db" / "000005.sst") << "old";
  fs::create_directories(data_ / "backend" / "main_db_local_dashboard");
  std::ofstream(data_ / "backend" / "main_db_local_dashboard" / "LOG.old.1") << "old";

  ProgramRun first = run({call("is_debug_mode")});
  // An assertion, not an expectation: if the program did not end normally, the checks below would
  // only repeat that failure in many forms.
  ASSERT_EQ(first.status, 0) << first.log;
  EXPECT_EQ(without_id(first.answers[1]), ok(false));
  for (const char* folder : {"extensions", "backend", "dashboard_artifacts", "backend/main_db"}) {
    EXPECT_TRUE(fs::is_directory(data_ / folder)) << folder;
  }
  EXPECT_FALSE(fs::exists(data_ / "cache"));  // resolved only
  EXPECT_FALSE(fs::exists(data_ / "backend" / "main_db" / "000005.sst"));
  // The local dashboard's store is made anew in place of the old engine's data.
  EXPECT_FALSE(fs::exists(data_ / "backend" / "main_db_local_dashboard" / "LOG.old.1"));
  EXPECT_TRUE(fs::is_directory(data_ / "backend" / "main_db_local_dashboard"));
  // Nothing of it is deleted: each folder is moved aside whole, with a WARN line naming it.
  EXPECT_NE(first.log.find("Moved " + (data_ / "backend" / "main_db").string() + " aside to "), std::string::npos)
      << first.log;
  size_t set_aside = 0;
  for (const auto& entry : fs::directory_iterator(data_ / "backend")) {
    // The comparison yields a bool that adds 0 or 1. The total of 2 stands for the two folders
    // filled above, one for the main database and one for the local dashboard.
    set_aside += entry.path().filename().string().find(".set-aside-") != std::string::npos;
  }
  EXPECT_EQ(set_aside, 2u);
  EXPECT_NE(first.log.find("Main database ready"), std::string::npos) << first.log;
  // Moving old data aside counts as a warning, so a log with WARN lines is fine here while a
  // single ERROR is not.
  EXPECT_EQ(first.log.find("ERROR"), std::string::npos) << first.log;

  // The secrets key: 32 bytes, readable by the user only.
  struct stat st{};
  ASSERT_EQ(::stat((data_ / "secrets.key").c_str(), &st), 0);
  // st_mode also carries the file type, which the mask 0777 removes. What remains must be exactly
  // 0600: read and write for the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(st.st_size, 32);
  std::ifstream key_in(data_ / "secrets.key", std::ios::binary);
  // The key is kept in memory before the second run, so that the comparison after it shows whether
  // a restart reuses the key or writes a new one. The binary read keeps bytes that happen to be
  // zero or line ends.
  std::string key((std::istreambuf_iterator<char>(key_in)), {});

  // The same folder again, now with the program's own data in it. This start must reach the ready
  // message without an error and leave the key as it is.
  ProgramRun second = run({call("get_model_unload_time")});
  ASSERT_EQ(second.status, 0) << second.log;
  EXPECT_EQ(without_id(second.answers[1]), ok(3600));
  EXPECT_NE(second.log.find("Main database ready"), std::string::npos) << second.log;
  EXPECT_EQ(second.log.find("ERROR"), std::string::npos) << second.log;
  std::ifstream again(data_ / "secrets.key", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), key);

  // The store holds the schema's definitions.
  auto db = docdb::Database::open(data_ / "backend" / "main_db");
  ASSERT_TRUE(db.ok());
  // The namespace and database names come from the program's own header, so the query looks at the
  // place where the program put its schema.
  db->use(std::string(kMainNamespace), std::string(kMainDatabase));
  // A vector of length 1 is offered to a field defined with 768 dimensions. The refusal with
  // exactly this message shows that the definition itself was stored, not just an empty database.
  auto vector = db->query("CREATE text_embedding_chunk CONTENT {embedding: [1.0]};");
  // Two levels of result: the outer one says that the query text could be run, and the inner one,
  // here [0], is the outcome of the single statement. The statement is meant to fail while the
  // query as a whole succeeds.
  ASSERT_TRUE(vector.ok());
  ASSERT_FALSE((*vector)[0].ok());
  EXPECT_EQ((*vector)[0].error().message, "Incorrect vector dimension (1). Expected a vector of 768 dimension.");
}

// Log lines carry colour codes, also into a pipe, unless NO_COLOR holds a non-empty value; one that
// is not valid UTF-8 counts as absent.
TEST_F(Program, LogLinesAreColouredUnlessNoColorHoldsAValue) {
  // The four cases are: variable absent, set but empty, set to the single byte 0xFF (octal 377,
  // never valid in UTF-8), and set to 1. Only the last one turns colour off.
  for (const char* no_color : {"env -u NO_COLOR", "env NO_COLOR=", "env NO_COLOR=\"$(printf '\\377')\"", "env NO_COLOR=1"}) {
    const bool plain = std::string(no_color) == "env NO_COLOR=1";
    // run() cannot be used here because it sets NO_COLOR itself. With /dev/null as input there are
    // no calls, so the program starts, logs and ends.
    const std::string command = std::string(no_color) + " QEL_LOG=info QEL_APP_DATA_DIR='" + data_.string() +
                                "' '" QEL_HEADLESS_PATH "' < /dev/null 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << out;
    EXPECT_NE(out.find("Main database ready"), std::string::npos) << out;
    // Both forms pad the level to the same width. In the coloured form the escape codes enclose
    // the padded level, so the plain text with its two leading blanks does not occur there.
    EXPECT_EQ(out.find(plain ? "  INFO " : "\x1b[32m INFO\x1b[0m") != std::string::npos, true) << no_color << ": " << out;
    // Stronger than the check before it: in the plain case no escape byte may stand anywhere in
    // the output, and in the other cases at least one must.
    EXPECT_EQ(out.find('\x1b') == std::string::npos, plain) << no_color << ": " << out;
  }
}

// A start without its key makes none; the logins stored under the lost key (or under a file that
// is not a key) are set aside at their first use with a warning, a new key is made, and the login
// commands go on with no logins.
TEST_F(Program, LoginsUnderALostKeyAreSetAsideAndTheLoginCommandsGoOn) {
  // Used again in every round below, so a password read back later can only come from the latest
  // store made under the key then in use.
  const json login = {{"url", "https://dash.example.test/"}, {"login", {{"username", "alice"}, {"password", "pw-1"}}}};
  ProgramRun first = run({call("store_dashboard_login", login)});
  ASSERT_EQ(first.status, 0) << first.log;
  EXPECT_EQ(without_id(first.answers[1]), ok(nullptr)) << first.log;
  const fs::path key = data_ / "secrets.key";

  // The rounds build on each other. The first deletes the key; its last steps store the login
  // again under the new key, which gives the second round a stored login to lose when that key is
  // cut short.
  for (const bool cut_short : {false, true}) {
    if (cut_short) {
      // Leaves 5 bytes where a key has 32, so the file exists but cannot be used as a key.
      std::ofstream(key, std::ios::trunc) << "short";
    } else {
      fs::remove(key);
    }
    // The start's own seeding may be the first to need the key: the local dashboard's login is
    // stored anew beside whatever the commands do.
    ProgramRun r = run({call("get_secrets_with_blanked_passwords")});
    EXPECT_EQ(r.status, 0) << r.log;
    ASSERT_TRUE(r.answers[1].value("ok", false)) << r.log;
    // The old login must not be listed, yet the command itself must succeed: a lost key costs the
    // stored logins, not the ability to ask for them.
    EXPECT_FALSE(r.answers[1]["value"]["dashboardLogins"].contains("https://dash.example.test/")) << r.log;
    const std::string reason = cut_short ? "Secrets key file has the wrong size: " : "Secrets key file missing: ";
    // Matches the message up to the fixed part of the record's new name; what follows that prefix
    // is left open. The position found is used below to find the start of the line.
    const size_t warned = r.log.find(reason + key.string() +
                                     "; the stored dashboard logins cannot be opened by any key and are kept aside "
                                     "as secrets:main_unreadable_");
    ASSERT_NE(warned, std::string::npos) << r.log;
    const size_t line = r.log.rfind('\n', warned) + 1;  // npos + 1 is 0: the first line
    // Looks only at the part of the line before the message, where the level stands. A WARN on
    // some other line would not count.
    EXPECT_NE(r.log.substr(line, warned - line).find("WARN"), std::string::npos) << r.log;
    EXPECT_EQ(fs::file_size(key), 32u);
    // A missing key file leaves nothing to set aside, so the count is 0 in the first round. The
    // short file of the second round is renamed instead of being overwritten, which gives 1.
    size_t kept = 0;
    for (const auto& e : fs::directory_iterator(data_)) {
      if (e.path().filename().string().starts_with("secrets.key.unreadable-")) ++kept;
    }
    EXPECT_EQ(kept, cut_short ? 1u : 0u);
    // The login commands work under the new key (one run each: the calls of a run go side by side).
    ProgramRun stored = run({call("store_dashboard_login", login)});
    EXPECT_EQ(without_id(stored.answers[1]), ok(nullptr)) << stored.log;
    ProgramRun read = run({call("get_password", {{"url", "https://dash.example.test/"}})});
    EXPECT_EQ(without_id(read.answers[1]), ok("pw-1")) << read.log;
    // Neither of these runs may set logins aside again. If one did, the key made in this round
    // would not have been kept or could not open what was stored with it.
    EXPECT_EQ((stored.log + read.log).find("kept aside"), std::string::npos) << stored.log << read.log;
  }
}

TEST_F(Program, AnUnreadableExtensionManifestIsLoggedAndTheStartGoesOn) {
  fs::create_directories(data_ / "extensions" / "broken");
  // Not valid JSON, so reading the manifest fails at the parsing step. The message must name the
  // full path, as several extensions can be installed side by side.
  std::ofstream(data_ / "extensions" / "broken" / "extension.json") << "{not json";
  ProgramRun r = run({call("is_debug_mode")});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.log.find("parse extension manifest failed: " +
                       (data_ / "extensions" / "broken" / "extension.json").string()),
            std::string::npos)
      << r.log;
  // Exactly one answer for the one call. The count is reliable here because nothing above has
  // indexed the map.
  EXPECT_EQ(r.answers.size(), 1u);
}

TEST_F(Program, FixedAnswersLogsAndUrls) {
  ProgramRun r = run({
      call("get_local_dashboard_url"),
      call("is_debug_mode"),
      call("get_model_unload_time"),
      call("convert_to_native_url", {{"url", "HTTP://Example.COM:80/a/../b"}}),
      call("convert_to_native_url", {{"url", "models/a.gguf"}}),
      call("detect_language", {{"text", ""}}),
      call("add_log", {{"message", "Page loaded"}, {"metadata", {{"side", "x"}, {"a", 1}}}}),
      call("add_log", {{"message", "plain"}, {"metadata", "text"}}),
      call("get_logs"),
      call("clear_logs"),
      call("get_logs"),
      call("get_system_info"),
      call("add_log", json::object()),
  });
  ASSERT_EQ(r.status, 0) << r.log;
  // Ids 9 and 12 are left out because their answers vary; they are checked by shape further down.
  // In 4 the scheme and host become lower case, port 80 is dropped as the default of http, and
  // /a/../b shrinks to /b. In 5 a bare relative path has no scheme and is refused. Answer 11 is
  // empty because call 10 cleared the log.
  const std::map<int, json> expected = {
      {1, ok("local-dashboard://default")},
      {2, ok(false)},
      {3, ok(3600)},
      {4, ok("http://example.com/b")},
      {5, err({{"error", "url_parse"}})},
      {6, ok("English")},
      {7, ok(nullptr)},
      {8, ok(nullptr)},
      {10, ok(nullptr)},
      {11, ok("")},
      {13, err("invalid args `message` for command `add_log`: command add_log missing required key message")},
  };
  for (const auto& [id, answer] : expected) EXPECT_EQ(without_id(r.answers[id]), answer) << id;

  std::string logs = r.answers[9]["value"];
  // Shows what happens to metadata: the caller's "side":"x" is replaced by "js", a timestamp is
  // added and the keys come out sorted. Metadata that is not an object, such as "text", is dropped
  // in favour of an object with just those two fields. regex_match has to cover the whole text, so
  // an extra entry fails too.
  std::regex shape(R"(\[[-0-9: ]{19}\] Page loaded\n  Metadata: \{"a":1,"side":"js","timestamp":"[^"]+\+00:00"\}\n)"
                   R"(\[[-0-9: ]{19}\] plain\n  Metadata: \{"side":"js","timestamp":"[^"]+"\}\n)");
  EXPECT_TRUE(std::regex_match(logs, shape)) << logs;

  json info = r.answers[12]["value"];
  EXPECT_EQ(info["vram"], (json{{"available", 0}, {"unavailable", 0}, {"total", 0}}));
  json ram = info["ram"];
  EXPECT_GT(ram["total"].get<uint64_t>(), 0u);
  EXPECT_EQ(ram["practical_available"], ram["available"]);
  EXPECT_EQ(ram["free"], ram["available"]);
  EXPECT_EQ(ram["inactive_or_cached"], 0);
  // All figures come from one answer, so they can be compared exactly even though memory use
  // changes all the time. With a total of 100 and 60 available, 40 must be reported as
  // unavailable.
  EXPECT_EQ(ram["unavailable"].get<uint64_t>(), ram["total"].get<uint64_t>() - ram["available"].get<uint64_t>());
}

TEST_F(Program, ModelFolders) {
  fs::path models = data_ / "models";
  fs::create_directories(models / "sub");
  // A folder whose name ends like a model file. The listing must leave it out, so the name alone
  // is not enough.
  fs::create_directories(models / "e.gguf");
  // Of these only a.gguf and .gguf may be listed. b.GGUF fails on letter case, c.gguf.part on its
  // ending, and sub/d.gguf because the listing does not go into subfolders.
  for (const char* name : {"a.gguf", ".gguf", "b.GGUF", "c.gguf.part", "sub/d.gguf"}) std::ofstream(models / name) << "x";
  fs::create_directories(data_ / "model");
  std::ofstream(data_ / "model" / "llama.gguf") << "old";
  // Together with llama.gguf this takes the first two names an import of llama.gguf could get, so
  // the imported file has to become llama-2.gguf.
  std::ofstream(data_ / "model" / "llama-1.gguf") << "old";
  fs::path picked = root_ / "picked";
  fs::create_directories(picked);
  // The text is 12 characters long, the size expected in the import's answer.
  std::ofstream(picked / "llama.gguf") << "twelve bytes";
  std::ofstream(picked / "stay.Gguf") << "abc";
  std::ofstream(picked / "x.gguf.bak") << "abc";
  fs::create_directories(picked / "folder.gguf");
  std::ofstream(picked / "folder.gguf" / "inside") << "kept";
  fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  // The link lies inside the application-data folder but leads out of it. Purging it must be
  // refused on the strength of where it leads, and the target must survive.
  fs::create_directory_symlink(outside, data_ / "link");
  // Resolved before the run because the purge in it deletes the folder, after which fs::canonical
  // would throw. Resolving is needed because the listing answers with canonical paths, which can
  // differ from the temporary path if that contains a link.
  std::string canonical = fs::canonical(models).string();
  fs::create_directories(data_ / "kept");
  std::ofstream(data_ / "kept" / "k.gguf") << "x";

  ProgramRun r = run({
      call("list_local_models", {{"persistFolder", "models"}}),
      call("list_local_models", {{"persistFolder", "missing"}}),
      call("list_local_models", {{"persistFolder", outside.string()}}),
      call("list_local_models", {{"persistFolder", "../outside"}}),
      call("purge_persist_folder", {{"persistFolder", "link"}}),
      call("purge_persist_folder", {{"persistFolder", "models"}}),
      call("purge_persist_folder", {{"persistFolder", "models"}}),
      call("get_models_folder_path"),
      call("get_models_folder_path"),
      call("prepare_local_gguf_model", {{"filePath", (picked / "nothing").string()}, {"moveToModelsFolder", true}}),
      call("prepare_local_gguf_model", {{"filePath", (picked / "x.gguf.bak").string()}, {"moveToModelsFolder", false}}),
      call("prepare_local_gguf_model", {{"filePath", (picked / "stay.Gguf").string()}, {"moveToModelsFolder", false}}),
      call("prepare_local_gguf_model", {{"filePath", (picked / "llama.gguf").string()}, {"moveToModelsFolder", true}}),
      call("purge_persist_folder", {{"persistFolder", 5}}),
      call("prepare_local_gguf_model", {{"filePath", (picked / "folder.gguf").string()}, {"moveToModelsFolder", true}}),
      // Named by its absolute path, a folder inside the application-data folder is listed the same.
      call("list_local_models", {{"persistFolder", (data_ / "kept").string()}}),
  });
  ASSERT_EQ(r.status, 0) << r.log;
  json listed = r.answers[1]["value"]["models"];
  std::vector<std::string> names = listed.get<std::vector<std::string>>();
  // The order in which a directory is read is not defined, so the names are sorted before
  // comparing. '.' sorts before 'a', which puts .gguf first.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{canonical + "/.gguf", canonical + "/a.gguf"}));
  EXPECT_EQ(without_id(r.answers[16]),
            ok({{"models", json::array({fs::canonical(data_ / "kept" / "k.gguf").string()})}}));
  // The message shows the folder joined to the application-data path but not simplified, so
  // "../outside" keeps its dots. An absolute path replaces the base when joined and appears as
  // given.
  auto outside_error = [](const std::string& shown) { return "Folder is outside the application-data folder: " + shown; };
  // The order of the calls matters: answer 1 needs the folder that call 6 deletes, and 7 is the
  // same purge on what is then missing. In 12 the ending .Gguf is accepted for an import, in
  // contrast to the listing's strict lower case, and the file stays in place because no move was
  // asked for.
  const std::map<int, json> expected = {
      {2, ok({{"models", json::array()}})},
      {3, err({{"error", outside_error(outside.string())}})},
      {4, err({{"error", outside_error((data_ / "../outside").string())}})},
      {5, err({{"status", "error"}, {"error_message", outside_error((data_ / "link").string())}})},
      {6, ok({{"status", "ok"}})},
      {7, err({{"status", "error"}, {"error_message", "No such file or directory"}})},
      {8, ok({{"path", (data_ / "model").string()}})},
      {9, ok({{"path", (data_ / "model").string()}})},
      {10, err({{"error", "file_not_found"}, {"message", "File does not exist: " + (picked / "nothing").string()}})},
      {11, err({{"error", "invalid_extension"}, {"message", "Only .gguf files can be imported"}})},
      {12, ok({{"status", "ok"},
               {"path", fs::canonical(picked / "stay.Gguf").string()},
               {"filename", "stay.Gguf"},
               {"size", 3}})},
      {13, ok({{"status", "ok"},
               {"path", (data_ / "model" / "llama-2.gguf").string()},
               {"filename", "llama-2.gguf"},
               {"size", 12}})},
      {14, err("invalid args `persistFolder` for command `purge_persist_folder`: invalid type: integer `5`, expected a "
               "string")},
      // A folder named like a model is refused before anything moves.
      {15, err({{"error", "not_a_file"}, {"message", "Not a regular file: " + (picked / "folder.gguf").string()}})},
  };
  for (const auto& [id, answer] : expected) EXPECT_EQ(without_id(r.answers[id]), answer) << id;
  // From here on the disk is checked, not the answers: the purged folder is gone, the link's
  // target still stands, and of the picked files only the one imported with a move has left its
  // place.
  EXPECT_FALSE(fs::exists(models));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(picked / "stay.Gguf"));
  EXPECT_FALSE(fs::exists(picked / "llama.gguf"));
  EXPECT_TRUE(fs::is_regular_file(picked / "folder.gguf" / "inside"));
  EXPECT_FALSE(fs::exists(data_ / "model" / "folder.gguf"));
}

// The application's own stores are never deleted as a download folder, and a NUL in the text
// cannot make the named folder differ from the deleted one.
TEST_F(Program, PurgeKeepsTheApplicationsOwnData) {
  fs::create_directories(data_ / "model");
  std::ofstream(data_ / "model" / "kept.gguf") << "x";
  fs::create_directories(data_ / "downloads");
  // Shares its beginning with "backend" but is not one of the application's stores. It must be
  // deletable, so a comparison by text prefix alone would fail this test.
  fs::create_directories(data_ / "backend_old");
  // This run makes the stores that the purges then aim at, and a thread whose survival shows at
  // the end that the main database was not harmed.
  ProgramRun first = run({call("new_thread")});
  ASSERT_EQ(first.status, 0) << first.log;
  ASSERT_TRUE(first.answers[1]["ok"].get<bool>()) << first.answers[1];
  // Covers the stores themselves, paths below them and a detour with "..". Some, such as
  // backend/main_db/inner, are not created by this test; they must get the same refusal and not a
  // "no such file" error.
  const std::vector<std::string> own = {"backend", "backend/main_db", "backend/main_db_local_dashboard",
                                        "backend/main_db/inner", "secrets.key", "extensions", "extension_approvals", "dashboard_artifacts",
                                        "dashboard_artifacts/x", "backend/../extensions"};
  std::vector<json> calls;
  for (const std::string& folder : own) calls.push_back(call("purge_persist_folder", {{"persistFolder", folder}}));
  // Names "downloads", but the system calls stop at the NUL and would delete the models folder.
  calls.push_back(call("purge_persist_folder", {{"persistFolder", std::string("model") + std::string(1, '\0') + "/../downloads"}}));
  // The NUL is added as a string of length 1. Written inside the literal it would end the text
  // there, since a std::string built from a plain literal stops at the first NUL.
  calls.push_back(call("list_local_models", {{"persistFolder", std::string("models") + std::string(1, '\0')}}));
  calls.push_back(call("purge_persist_folder", {{"persistFolder", "backend_old"}}));
  calls.push_back(call("get_thread_list"));
  ProgramRun r = run(calls);
  ASSERT_EQ(r.status, 0) << r.log;
  // Walks the answers in the order the calls were added: 1 to 10 for the protected folders, 11 and
  // 12 for the names with a NUL, 13 for backend_old and 14 for the thread list.
  int id = 1;
  for (const std::string& folder : own) {
    EXPECT_EQ(without_id(r.answers[id++]),
              err({{"status", "error"},
                   {"error_message", "Folder holds the application's own data and is not deleted: " + (data_ / folder).string()}}))
        << folder;
  }
  EXPECT_EQ(without_id(r.answers[id++]), err({{"status", "error"}, {"error_message", "Folder name contains a NUL character"}}));
  // The same complaint as for the purge, but in the listing command's error form, which has a
  // single "error" field instead of a status and a message.
  EXPECT_EQ(without_id(r.answers[id++]), err({{"error", "Folder name contains a NUL character"}}));
  EXPECT_EQ(without_id(r.answers[id++]), ok({{"status", "ok"}}));
  json threads = r.answers[id]["value"];
  ASSERT_EQ(threads.size(), 1u) << r.answers[id];
  EXPECT_TRUE(fs::exists(data_ / "model" / "kept.gguf"));
  EXPECT_TRUE(fs::exists(data_ / "downloads"));
  EXPECT_FALSE(fs::exists(data_ / "backend_old"));
  for (const char* store : {"backend/main_db", "secrets.key", "extensions", "dashboard_artifacts"}) {
    EXPECT_TRUE(fs::exists(data_ / store)) << store;
  }
}

TEST_F(Program, ModelPresenceCheck) {
  fs::path models = data_ / "model";
  // The model folder for a hub address is made of owner and repository joined by two hyphens:
  // owner/repo in the address below is looked for in owner--repo.
  fs::create_directories(models / "owner--repo");
  std::ofstream(models / "owner--repo" / "m.gguf") << "x";
  std::ofstream(models / "art.gguf") << "x";
  fs::create_directories(models / "dir.gguf");
  // This file does exist at the place that "../escaped.gguf" leads to from the model folder. The
  // answer "not present" therefore means that the path was refused, not that nothing was there.
  std::ofstream(data_ / "escaped.gguf") << "x";
  fs::path local = root_ / "local.gguf";
  std::ofstream(local) << "x";
  const std::string hub = "https://huggingface.co/owner/repo/resolve/main/m.gguf";
  auto check = [](json entry) { return call("check_model_downloaded", {{"downloadEntry", std::move(entry)}}); };
  // A null projector file means that the model has none, as opposed to one that is named but
  // missing on disk.
  auto artifact = [](json output, json mmproj) {
    return json{{"dashboardArtifact",
                 {{"artifactId", "a1"}, {"outputFile", output}, {"autoDownload", false}, {"mmprojOutputFile", mmproj}}}};
  };
  ProgramRun r = run({
      check({{"openAICompatibleAPI", {{"apiKey", "k"}, {"model", "m"}, {"baseUrl", "http://127.0.0.1:1/v1"}}}}),
      check({{"normalHttp", {{"url", hub}, {"outputFile", "m.gguf"}, {"autoDownload", false}}}}),
      check(artifact("art.gguf", "missing-proj.gguf")),
      check(artifact("dir.gguf", nullptr)),
      check(artifact("../escaped.gguf", nullptr)),
      check({{"localFile", {{"path", local.string()}, {"mmprojPath", nullptr}}}}),
      check({{"localFile", {{"path", (root_ / "art.gguf").string()}}}}),
  });
  ASSERT_EQ(r.status, 0) << r.log;
  // Builds the expected answer by the rule for a complete download: the main file exists and, if a
  // projector file is named, that exists too. For art.gguf with missing-proj.gguf this gives true
  // and false, so downloaded is false while primaryExists stays true.
  auto present = [](const fs::path& p, bool exists, json mmproj = nullptr, json mmproj_exists = nullptr) {
    bool downloaded = exists && (mmproj_exists.is_null() || mmproj_exists.get<bool>());
    return ok({{"downloaded", downloaded}, {"mmprojExists", mmproj_exists}, {"mmprojPath", mmproj},
               {"path", p.string()}, {"primaryExists", exists}});
  };
  // A folder under the model's name counts as present (4). A refused path is returned as it was
  // sent, not joined to the model folder (5). Leaving out mmprojPath gives the same nulls as
  // sending null (6 and 7), and a local path is not replaced by a file of the same name in the
  // model folder (7).
  const std::map<int, json> expected = {
      {1, ok({{"downloaded", true}, {"type", "api"}})},
      {2, present(models / "owner--repo" / "m.gguf", true)},
      {3, present(models / "art.gguf", true, (models / "missing-proj.gguf").string(), false)},
      {4, present(models / "dir.gguf", true)},
      {5, present("../escaped.gguf", false)},
      {6, present(local, true)},
      {7, present(root_ / "art.gguf", false)},
  };
  for (const auto& [id, answer] : expected) EXPECT_EQ(without_id(r.answers[id]), answer) << id;
}

TEST_F(Program, ModelLibraryStateAndDiagnostics) {
  fs::create_directories(data_ / "model");
  std::ofstream(data_ / "model" / "here.gguf") << "x";
  auto artifact = [](const char* file) {
    return json{{"dashboardArtifact", {{"artifactId", "a"}, {"outputFile", file}, {"autoDownload", false}}}};
  };
  // The first entry carries an additional "name" field, which must not disturb the answer. In the
  // second call the entry lacks its downloadEntry, and the whole call is refused with an error
  // that names the field.
  ProgramRun r = run({
      call("get_model_library_state_command",
           {{"models", json::array({{{"id", "m1"}, {"downloadEntry", artifact("here.gguf")}, {"name", "extra"}},
                                    {{"id", "m2"}, {"downloadEntry", artifact("gone.gguf")}}})}}),
      call("get_model_library_state_command", {{"models", json::array({{{"id", "m1"}}})}}),
      call("get_internal_model_library_state_command"),
      call("get_installation_diagnostics"),
  });
  ASSERT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(without_id(r.answers[1]),
            ok(json::array({{{"modelId", "m1"}, {"downloaded", true}, {"loaded", false}, {"loadingStatus", "unloaded"},
                             {"attributes", nullptr}},
                            {{"modelId", "m2"}, {"downloaded", false}, {"loaded", false}, {"loadingStatus", "unloaded"},
                             {"attributes", nullptr}}})));
  EXPECT_FALSE(r.answers[2]["ok"]);
  EXPECT_NE(r.answers[2]["error"].get<std::string>().find("downloadEntry"), std::string::npos) << r.answers[2];
  EXPECT_EQ(without_id(r.answers[3]), ok(json::array()));
  json diagnostics = r.answers[4]["value"];
  EXPECT_EQ(diagnostics["installationId"], nullptr);
  EXPECT_EQ(diagnostics["debugReportingEnabled"], true);
  EXPECT_TRUE(diagnostics["version"].is_string());
}

TEST_F(Program, ServerModelList) {
  qel::testing::FakeOpenAiServer::Options options;
  options.api_key = "sekret";
  // Unsorted and with two names that differ only in case, so an answer that passes the server's
  // order through would be noticed.
  options.models = {"b", "A", "a"};
  auto server = qel::testing::FakeOpenAiServer::start(options);
  ASSERT_TRUE(server.ok());
  // The port is asked of the running server. `server` has to stay in scope until the run below has
  // ended, because the program connects to it.
  std::string base = "http://127.0.0.1:" + std::to_string((*server)->port());
  ProgramRun r = run({
      call("fetch_server_models", {{"address", base + "//"}, {"apiKey", "sekret"}}),
      call("fetch_server_models", {{"address", base + "/v1/"}, {"apiKey", "sekret"}}),
      call("fetch_server_models", {{"address", base}, {"apiKey", nullptr}}),
      call("fetch_server_models", {{"address", ""}}),
  });
  ASSERT_EQ(r.status, 0) << r.log;
  json sorted = json::array();
  // The expected order is A, a, b where the server holds b, A, a. The ownedBy value is copied from
  // the first answer, so the check is about ids and order and only asks that all entries name the
  // same owner.
  for (const char* id : {"A", "a", "b"}) sorted.push_back({{"id", id}, {"ownedBy", r.answers[1]["value"][0]["ownedBy"]}});
  EXPECT_EQ(without_id(r.answers[1]), ok(sorted));
  // Trailing slashes and an address that already ends in /v1/ must lead to the same list as the
  // bare address.
  EXPECT_EQ(without_id(r.answers[2]), ok(sorted));
  EXPECT_EQ(r.answers[3]["error"]["error"], "server_error") << r.answers[3];
  // Without a key the server itself refuses, and its status is passed on. The empty address in the
  // next check never reaches a server and is reported as a connection error.
  EXPECT_EQ(r.answers[3]["error"]["status"], 401);
  EXPECT_EQ(r.answers[4]["error"]["error"], "connection_error") << r.answers[4];
}

// The running program removes its data and makes the folder afresh, as a first start does: a
// second removal finds it again; what was in it is gone, the lock file stayed.
TEST_F(Program, DeleteAllDataLeavesTheFolderAsAFirstStartMakesIt) {
  fs::create_directories(data_ / "dlp");
  // Stands for content that start-up does not make, so its absence afterwards can only come from
  // the removal.
  std::ofstream(data_ / "dlp" / "f.bin") << "downloaded";
  ProgramRun r = run({call("delete_all_data"), call("delete_all_data")});
  ASSERT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(without_id(r.answers[1]), ok({{"status", "success"}}));
  EXPECT_EQ(without_id(r.answers[2]), ok({{"status", "success"}}));
  EXPECT_FALSE(fs::exists(data_ / "dlp"));
  // fs::is_empty throws for a path that does not exist, so this also requires that the folder was
  // made again.
  EXPECT_TRUE(fs::is_empty(data_ / "extensions"));
  EXPECT_TRUE(fs::exists(data_ / "backend" / "main_db"));
  EXPECT_TRUE(fs::exists(data_ / "secrets.key"));
  EXPECT_TRUE(fs::exists(data_ / docdb::kLockFileName));
}

}  // namespace
}  // namespace qel::app

namespace qel::app {
namespace {

// Threads through the real program: made in one run, changed in the next, read and deleted in a
// third; every run starts on the same folder, so what one run stored the next one finds.
// A stored record that no longer reads as a thread costs only itself: the list shows the rest
// and the record can be deleted. Writes through an id of another table are refused.
TEST_F(Program, AnUnreadableThreadRecordLeavesTheRestUsable) {
  ProgramRun first = run({call("new_thread")});
  ASSERT_EQ(first.status, 0) << first.log;
  // Kept to recognise the sound thread in the lists below, once a damaged record stands beside it.
  const std::string id = first.answers[1]["value"]["id"];
  {
    // The handle lives only in this block, so the store is closed before the next run starts on
    // the same folder.
    auto db = docdb::Database::open(data_ / "backend" / "main_db");
    ASSERT_TRUE(db.ok());
    db->use(std::string(kMainNamespace), std::string(kMainDatabase));
    // A number as title makes the first record unreadable as a thread, though the table accepts
    // it. The second statement makes sure that secrets:main exists, so refusing to write to it
    // below is not just a failed lookup.
    auto made = db->query("CREATE thread:bad CONTENT {title: 5}; UPSERT secrets:main CONTENT {encrypted_secrets: [1]};");
    ASSERT_TRUE(made.ok()) << made.error().message;
    // The query as a whole can succeed while a statement in it fails, so each result is checked;
    // otherwise the test could go on without its damaged record.
    for (const auto& one : *made) ASSERT_TRUE(one.ok()) << one.error().message;
  }
  // Calls sent together run at once, so the list that must meet the damaged record runs alone.
  ProgramRun listed = run({call("get_thread_list")});
  ASSERT_EQ(listed.status, 0) << listed.log;
  ASSERT_EQ(listed.answers[1]["value"].size(), 1u) << listed.answers[1];
  EXPECT_EQ(listed.answers[1]["value"][0]["id"], id);
  // In this pattern '.' does not match a line end, so the warning and the record's id have to
  // stand on the same line.
  EXPECT_TRUE(std::regex_search(listed.log, std::regex("WARN.*thread:bad"))) << listed.log;
  // A bare id is taken as one of the thread table, so "bad" means thread:bad. An id with a table
  // in front keeps that table, hence the refusal for secrets:main. The bare "main" does not reach
  // secrets:main; it names no thread and gives null.
  ProgramRun r = run({call("delete_thread", {{"threadId", "bad"}}),
                      call("update_thread", {{"thread", {{"id", "secrets:main"}, {"title", "T"}}}}),
                      call("get_full_thread_object", {{"threadId", "main"}})});
  ASSERT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(without_id(r.answers[1]), ok(nullptr));
  EXPECT_EQ(without_id(r.answers[2]),
            err({{"error", "thread_select"}, {"message", "the id `secrets:main` names a record of table `secrets`, not a thread"}}));
  EXPECT_EQ(without_id(r.answers[3]), ok(nullptr));
  ProgramRun after = run({call("get_thread_list")});
  ASSERT_EQ(after.status, 0) << after.log;
  ASSERT_EQ(after.answers[1]["value"].size(), 1u) << after.answers[1];
  EXPECT_EQ(after.answers[1]["value"][0]["id"], id);
  // The warning is gone because the record is: the delete worked even though the record could not
  // be read as a thread.
  EXPECT_FALSE(std::regex_search(after.log, std::regex("WARN.*thread:bad"))) << after.log;
}

TEST_F(Program, ThreadsSurviveRestartsThroughTheCommands) {
  ProgramRun first = run({call("new_thread", {{"workspaceId", "ws-1"}})});
  ASSERT_EQ(first.status, 0) << first.log;
  ASSERT_TRUE(first.answers[1].value("ok", false)) << first.answers[1].dump();
  // The thread is changed by sending the whole object back, so the fields the program filled in at
  // creation travel with the new title and messages.
  json thread = first.answers[1]["value"];
  const std::string id = thread["id"];
  ASSERT_FALSE(id.empty());

  thread["title"] = "Trip planning";
  thread["messages"] = json::array({{{"role", "user"}, {"content", json::array({{{"type", "text"}, {"content", "Hallo"}}})}}});
  ProgramRun second = run({call("update_thread", {{"thread", thread}})});
  ASSERT_EQ(second.status, 0) << second.log;
  EXPECT_EQ(without_id(second.answers[1]), ok(nullptr));

  // The search for "trip" must find "Trip planning", so letter case is ignored. The thread was
  // made in workspace ws-1, so asking for the workspace "other" gives an empty list.
  ProgramRun third = run({call("get_full_thread_object", {{"threadId", id}}),
                          call("get_thread_list", {{"searchQuery", "trip"}}),
                          call("get_thread_list", {{"workspaceId", "other"}})});
  ASSERT_EQ(third.status, 0) << third.log;
  json full = third.answers[1]["value"];
  EXPECT_EQ(full["title"], "Trip planning");
  ASSERT_EQ(full["messages"].size(), 1u);
  EXPECT_EQ(full["messages"][0]["content"][0]["content"], "Hallo");
  ASSERT_EQ(third.answers[2]["value"].size(), 1u);
  EXPECT_EQ(third.answers[2]["value"][0]["id"], id);
  EXPECT_EQ(third.answers[3]["value"], json::array());

  // Threads reach the interface with their fields in declaration order, not in byte order.
  using Keys = std::vector<std::string>;
  const Keys thread_fields{"id",       "timestampCreated", "timestampUpdated", "messages",
                           "title",    "modelSettings",    "settings",         "originalAgentId",
                           "files",    "workspaceId",      "groupIds",         "parentThreadId",
                           "preferredLanguage", "extensionContext"};
  // Not every thread carries every field, so the expected order is the full list reduced to the
  // fields that were written. For the keys id, title, settings it gives just these, in this order.
  // A key unknown to the list is missing from the result and fails the comparison as well.
  auto in_declaration_order = [&](const Keys& written) {
    Keys declared;
    for (const auto& k : thread_fields)
      if (std::find(written.begin(), written.end(), k) != written.end()) declared.push_back(k);
    return declared;
  };
  const nlohmann::ordered_json& made = first.in_order[1]["value"];
  const nlohmann::ordered_json& read = third.in_order[1]["value"];
  const nlohmann::ordered_json& listed = third.in_order[2]["value"][0];
  // The three ways a thread leaves the program are checked alike: as the answer to its creation,
  // read in full, and as an entry of the list.
  for (const auto* t : {&made, &read, &listed}) {
    EXPECT_EQ(keys(*t), in_declaration_order(keys(*t))) << t->dump();
    EXPECT_EQ(keys((*t)["settings"]), (Keys{"creativity", "systemPrompt"}));
  }
  EXPECT_EQ(keys(made).front(), "id");
  EXPECT_EQ(keys(read["messages"][0]).front(), "content");
  // Sorting by bytes would put "content" before "type", so this pair tells the two orders apart.
  EXPECT_EQ(keys(read["messages"][0]["content"][0]), (Keys{"type", "content"}));

  ProgramRun fourth = run({call("delete_thread", {{"threadId", id}})});
  ASSERT_EQ(fourth.status, 0) << fourth.log;
  EXPECT_EQ(without_id(fourth.answers[1]), ok(nullptr));
  // A new process asks, so null and the empty list show that the deletion reached the disk.
  ProgramRun fifth = run({call("get_full_thread_object", {{"threadId", id}}), call("get_thread_list")});
  EXPECT_EQ(without_id(fifth.answers[1]), ok(nullptr));
  EXPECT_EQ(fifth.answers[2]["value"], json::array());
}

// A regular file where start-up needs a folder ends the start with a message naming that path, and
// the calls already sent are each answered with it before the program ends.
TEST_F(Program, AFileWhereAFolderBelongsEndsTheStartNamingItAndAnswersTheCallsSent) {
  // A file to put where a folder belongs, and the text that must follow "setup failed: " in the
  // log and in each answer.
  struct Case {
    fs::path file;
    std::string says;
  };
  const fs::path extensions = data_ / "extensions";
  const fs::path main_db = data_ / "backend" / "main_db";
  const fs::path dashboard_db = data_ / "backend" / "main_db_local_dashboard";
  const fs::path backend = data_ / "backend";
  // The messages differ because each folder is first needed by a different step of the start. All
  // end in the same system error, which comes from using a regular file as a directory.
  for (const Case& c : {Case{extensions, "read_dir failed: " + extensions.string() + ": Not a directory"},
                        Case{backend, "cannot create " + backend.string() + ": Not a directory"},
                        Case{main_db, "cannot list " + main_db.string() + ": Not a directory"},
                        Case{dashboard_db, "cannot list " + dashboard_db.string() + ": Not a directory"}}) {
    SCOPED_TRACE(c.file.string());
    // Each round starts from nothing. Otherwise the file of the round before would stop the start
    // first, and the wrong path would be named.
    fs::remove_all(data_);
    // Only the parent is created, so the file can take the name that the program wants for its
    // folder.
    fs::create_directories(c.file.parent_path());
    std::ofstream(c.file) << "not a folder";
    ProgramRun r = run({call("get_settings"), call("list_extensions"), call("get_system_info")});
    // The raw status is not the exit code: an exit with 1 usually arrives as 256. WIFEXITED also
    // rules out an end by a signal.
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.status << "\n" << r.log;
    EXPECT_NE(r.log.find("setup failed: " + c.says), std::string::npos) << r.log;
    // Has to come before the loop, whose lookups by id would add the entries that are missing.
    ASSERT_EQ(r.answers.size(), 3u) << r.log;
    for (int id = 1; id <= 3; ++id) EXPECT_EQ(without_id(r.answers[id]), err("setup failed: " + c.says));
  }
}

// A local dashboard that cannot start ends the start-up, and every call read until then is answered
// with that failure. Those answered while the dashboard is seeded (the first three) started
// already: each is answered, with the failure unless its own answer came first.
TEST_F(Program, ALocalDashboardThatCannotStartAnswersEveryCallWithItsFailure) {
  // Its store cannot be opened: after a first start, a folder stands under the store file's name.
  ProgramRun first = run({call("get_settings")});
  ASSERT_TRUE(WIFEXITED(first.status) && WEXITSTATUS(first.status) == 0) << first.log;
  const fs::path store = data_ / "backend" / "main_db_local_dashboard";
  for (const auto& entry : fs::directory_iterator(store)) {
    // The prefix also catches companion files that SQLite may keep beside the database under the
    // same name with an added ending.
    if (entry.path().filename().string().starts_with("docdb.sqlite3")) fs::remove_all(entry.path());
  }
  // A directory cannot be opened as a database file, and with "held" inside it, it cannot be
  // removed as an empty directory either.
  fs::create_directories(store / "docdb.sqlite3" / "held");
  ProgramRun r =
      run({call("get_settings"), call("get_thread_list"), call("get_full_thread_object", {{"threadId", "t"}}),
           call("get_system_info"), call("list_extensions")});
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.status << "\n" << r.log;
  ASSERT_EQ(r.answers.size(), 5u) << json(r.answers).dump() << "\n" << r.log;
  const std::string failure = "setup failed: the local dashboard server did not start: ";
  for (int id = 1; id <= 5; ++id) {
    SCOPED_TRACE(id);
    // Only the first three calls may have been answered with success before the failure came. For
    // calls 4 and 5 a success is an error of the test.
    if (id <= 3 && r.answers[id].value("ok", false)) continue;
    // The default is true, so an answer without an "ok" field fails here instead of passing as a
    // refusal.
    ASSERT_EQ(r.answers[id].value("ok", true), false) << r.answers[id];
    // rfind with position 0 tests only the very start of the text, so this asks whether the error
    // begins with the expected words.
    EXPECT_EQ(r.answers[id]["error"].get<std::string>().rfind(failure, 0), 0u) << r.answers[id];
    EXPECT_NE(r.answers[id]["error"].get<std::string>().find("docdb.sqlite3"), std::string::npos)
        << r.answers[id];
  }
}

// An empty variable holds no value: the defaults hold, and nothing is named (the values a
// variable does not take: AppCommandsProgram.AnUnusableValueOfAVariableIsNamedWithTheDefaultUsed).
TEST_F(Program, AnEmptyEnvironmentValueKeepsTheDefault) {
  // `NAME=` sets the variable to an empty text, which differs from leaving it unset: the program
  // does find the variable and has to treat it as holding nothing.
  ProgramRun fine = run({call("is_debug_mode")},
                        "QEL_MAX_CALLS_IN_FLIGHT= QEL_LOCAL_DASHBOARD_MAX_UPLOAD_BYTES= QEL_DASHBOARD_CALL_TIMEOUT_MS= "
                        "QEL_DASHBOARD_STALL_TIMEOUT_MS= QEL_DOWNLOAD_PROBE_TIMEOUT_SECS= QEL_MODEL_HUB_URL=");
  EXPECT_TRUE(WIFEXITED(fine.status) && WEXITSTATUS(fine.status) == 0) << fine.log;
  ASSERT_EQ(fine.answers.size(), 1u) << fine.log;
  EXPECT_EQ(fine.answers[1].value("ok", false), true) << fine.answers[1];
  EXPECT_EQ(fine.log.find(" must be "), std::string::npos) << fine.log;
}

// Two programs on one application-data folder: the second finds the folder held (each process
// would keep a catalogue and vector index that miss the other's changes), which ends its start-up
// at once with that error before it touches anything; the first is undisturbed, down to an empty
// extension folder of its own (as an install leaves it between its folder and its first file).
// The reader of the program's output goes away while its input stays open: nothing it answers can
// reach anyone, and the program ends, as at the end of its input.
TEST_F(Program, AClosedOutputEndsTheProgram) {
  // Pipes instead of run(), because the test has to close the output while the input stays open,
  // which files cannot show.
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    // The child must keep no spare ends. Its own copy of out[0] would count as a reader, so its
    // writes would go on succeeding after the parent closed its end, and a copy of in[1] would
    // keep its input from ever ending.
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    ::setenv("QEL_APP_DATA_DIR", data_.c_str(), 1);
    ::execl(QEL_HEADLESS_PATH, QEL_HEADLESS_PATH, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The line end is part of the request: the calls are read line by line.
  const std::string ask = R"({"id":1,"cmd":"is_debug_mode"})" "\n";
  ASSERT_EQ(::write(in[1], ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
  std::string seen;
  char buf[4096];
  // A read on a pipe may return part of an answer, so the pieces are collected until the id
  // appears. Waiting for the answer makes sure that the output is closed on a program that is up
  // and serving, not on one still starting.
  while (seen.find(R"("id":1)") == std::string::npos) {
    const ssize_t got = ::read(out[0], buf, sizeof buf);
    ASSERT_GT(got, 0) << seen;
    seen.append(buf, static_cast<size_t>(got));
  }
  ::close(out[0]);
  int status = 0;
  pid_t ended = 0;
  // Waits up to 600 times 50 ms, about 30 seconds. With WNOHANG waitpid returns 0 while the child
  // still runs, so the loop ends as soon as it is gone.
  for (int i = 0; i < 600 && ended == 0; ++i) {
    ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Reached when the time is up: the child is killed and then waited for, so that it does not
  // outlive the test. `ended` stays 0, which makes the check below fail. The input is closed only
  // after this point, so an end seen above cannot come from the end of the input.
  if (ended == 0) ::kill(pid, SIGKILL), ::waitpid(pid, &status, 0);
  ::close(in[1]);
  EXPECT_EQ(ended, pid) << "the program went on with its output closed";
}

TEST_F(Program, ASecondProgramOnTheSameFolderStopsAtItsStartAndTheFirstGoesOn) {
  std::string error;
  const std::map<std::string, std::optional<std::string>> env{{"QEL_APP_DATA_DIR", data_.string()}};
  // Unlike run(), this keeps the program alive between calls, which the test needs in order to
  // start another one beside it.
  auto first = testing::HeadlessProgram::start(QEL_HEADLESS_PATH, env, root_ / "first.log", &error);
  ASSERT_TRUE(first) << error;
  json made = first->call("new_thread", {{"workspaceId", "ws-1"}});
  ASSERT_TRUE(made.value("ok", false)) << made.dump();
  const fs::path installing = data_ / "extensions" / "being-installed";
  fs::create_directories(installing);

  // The steady clock is not moved by changes of the system time, so the limit below measures real
  // waiting.
  const auto began = std::chrono::steady_clock::now();
  auto second = testing::HeadlessProgram::start(QEL_HEADLESS_PATH, env, root_ / "second.log", &error);
  ASSERT_TRUE(second) << error;
  const auto status = second->finish();
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  // A generous limit that still tells a refusal at once from a program that keeps waiting for the
  // folder to become free.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  const std::string log = second->log_text();
  EXPECT_NE(log.find("setup failed: the application-data folder " + data_.string() +
                     " is already in use by another process"),
            std::string::npos)
      << log;
  EXPECT_TRUE(fs::is_directory(installing)) << "the second program removed the first one's extension folder";

  // Asked after the second program has ended, so the answer shows that the failed start left the
  // first one's data and service intact.
  json listed = first->call("get_thread_list");
  ASSERT_TRUE(listed.value("ok", false)) << listed.dump();
  ASSERT_EQ(listed["value"].size(), 1u);
  EXPECT_EQ(listed["value"][0]["id"], made["value"]["id"]);
  // Ends the first program with exit code 0. This has to happen before the run below, which would
  // otherwise be turned away like the second program.
  EXPECT_EQ(first->finish(), std::optional<int>(0));
  // Once the first has ended, the folder opens again.
  ProgramRun third = run({call("get_thread_list")});
  ASSERT_EQ(third.status, 0) << third.log;
  EXPECT_EQ(third.answers[1]["value"].size(), 1u) << third.answers[1];
}

}  // namespace
}  // namespace qel::app
