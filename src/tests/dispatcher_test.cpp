// The dispatcher through the headless shell: matching, modes, argument reading and its texts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/files.h"
#include "common/footprint.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/context.h"
#include "platform/shell/headless_shell.h"
#include "platform/shell/ui_assets.h"
#include "src/bindings/command_table.h"
#include "src/commands/command.h"
#include "src/dashboard_commands/client_holder.h"
#include "src/db/database_access.h"
#include "src/db/database_state.h"
#include "src/db/vector_db/vector_db_state.h"
#include "src/dispatcher.h"
#include "src/extensions/commands/invoke.h"
#include "src/extensions/extension_manager.h"
#include "src/model_engine/engine_state.h"
#include "testing/headless_output.h"

namespace qel::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using shell::Json;
using type_bindings::find_command;

// The command name appears twice and the key twice, as in "invalid args `username` for command
// `jwt_check`: command jwt_check missing required key username". Tests compare the whole text, so
// a change of one word in the dispatcher's wording fails them.
std::string missing(std::string_view name, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(name) + "`: command " +
         std::string(name) + " missing required key " + std::string(key);
}
// Shares its prefix with missing(), but the caller supplies the reason after the colon.
std::string invalid(std::string_view name, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(name) + "`: " + std::string(reason);
}
// The key is the parameter's name as a caller would write it, such as clientHolder, and not the
// name of the C++ state type.
std::string unmanaged(std::string_view name, std::string_view key) {
  return "state not managed for field `" + std::string(key) + "` on command `" + std::string(name) +
         "`. You must call `.manage()` before using this command";
}

// The states are fresh and empty. A command that gets past its arguments therefore stops at a
// predictable refusal, such as the database not being ready or no model being registered.
void manage_all_states(shell::Shell& app) {
  app.manage(std::make_shared<DatabaseState>());
  app.manage(std::make_shared<ModelEngineState>());
  app.manage(std::make_shared<VectorDbState>());
  app.manage(std::make_shared<DashboardClientHolderState>());
  app.manage(std::make_shared<ExtensionManagerState>());
}

// A headless shell running its loop on a thread, with the application's dispatcher.
class Dispatcher : public ::testing::Test {
 protected:
  // The spawner and the dispatcher are set before the loop thread starts, so the loop finds both
  // in place from its first call.
  void SetUp() override {
    app_ = shell::HeadlessShell::create(shell::build_application_context(ui::interface_assets()).value(),
                                        output_.sink());
    // The result of the spawn is dropped because the tests wait for the command's answer in
    // output_ and not for the task itself.
    app_->set_spawner([](std::function<void()> task) { (void)rt::spawn(std::move(task)); });
    app_->set_dispatcher(&dispatch);
    // The loop needs its own thread: call() blocks the test's thread until the answer has come
    // out.
    loop_ = std::thread([this] { app_->run(); });
  }
  // exit() has to come before join(), which waits for run() to return. The join is needed too,
  // since destroying a std::thread that is still joinable ends the process.
  void TearDown() override {
    app_->exit(0);
    loop_.join();
  }

  // Takes a new id for each call and waits for the reply with that id, so replies to different
  // calls can't be mixed up. The result is the whole reply, with its ok flag and its value or
  // error.
  Json call(std::string_view cmd, shell::CallBody body = Json::object()) {
    int id = next_id_++;
    shell::IncomingCall c;
    c.command = cmd;
    c.body = std::move(body);
    app_->call(id, std::move(c));
    return output_.answer(id);
  }
  // A reply without an ok flag counts as a success through the default `true`, and so fails the
  // check. A reply without an error gives null, which then differs from the text the caller
  // expects.
  Json error(std::string_view cmd, shell::CallBody body = Json::object()) {
    Json r = call(cmd, std::move(body));
    EXPECT_EQ(r.value("ok", true), false) << cmd;
    return r.value("error", Json());
  }

  // Declared before app_ and so destroyed after it, because the shell was given a sink taken from
  // this object.
  qel::testing::HeadlessOutput output_;
  std::shared_ptr<shell::HeadlessShell> app_;
  std::thread loop_;
  int next_id_ = 1;
};

TEST_F(Dispatcher, ArgumentErrorsCarryTheShellAndCodecTexts) {
  // With the states in place, a refusal below comes from reading the arguments or from the command
  // itself, not from a state that was never registered.
  manage_all_states(*app_);
  struct Case {
    std::string_view command;
    Json args;
    // Plain text when an argument can't be read. Some commands' own refusals are objects with an
    // error and a message instead.
    Json error;
  };
  // A value of the wrong kind is an "invalid type", while a number of the right kind but out of
  // range is an "invalid value": 300 does not fit a u8, which ends at 255. In the add_role row,
  // {"a", 2} is not a list of pairs, so Json builds the array ["a", 2] and the reader stops at the
  // 2. Rows that expect a command's own refusal show that their arguments were accepted.
  const Case cases[] = {
      {"cancel_download", Json::object(), missing("cancel_download", "downloadId")},
      {"cancel_download",
       {{"downloadId", 5}},
       invalid("cancel_download", "downloadId", "invalid type: integer `5`, expected a string")},
      {"cancel_download",
       {{"downloadId", nullptr}},
       invalid("cancel_download", "downloadId", "invalid type: null, expected a string")},
      {"cancel_download", {{"download_id", "x"}}, missing("cancel_download", "downloadId")},
      // Parameters are read in declaration order: the first failure wins.
      {"jwt_check", {{"password", 1}}, missing("jwt_check", "username")},
      {"jwt_check",
       {{"username", "u"}, {"password", true}},
       invalid("jwt_check", "password", "invalid type: boolean `true`, expected a string")},
      {"jwt_check",
       {{"username", "u"}, {"password", "p"}, {"dashboardUrl", "not a url"}, {"token", "t"}},
       invalid("jwt_check", "dashboardUrl",
               "invalid value: string \"not a url\", expected relative URL without a base")},
      {"create_subthread_from_messages",
       {{"parentThreadId", "t"}, {"messageIndex", -1}},
       invalid("create_subthread_from_messages", "messageIndex", "invalid value: integer `-1`, expected usize")},
      {"add_agent",
       {{"name", "n"},
        {"description", "d"},
        {"instructions", "i"},
        {"creativity", 300},
        {"workspaceId", "w"},
        {"token", "t"},
        {"tools", Json::array()}},
       invalid("add_agent", "creativity", "invalid value: integer `300`, expected u8")},
      {"add_role",
       {{"token", "t"}, {"workspaceId", "w"}, {"name", "n"}, {"permissions", {"a", 2}}},
       invalid("add_role", "permissions", "invalid type: integer `2`, expected a string")},
      {"add_role",
       {{"token", "t"}, {"workspaceId", "w"}, {"name", "n"}, {"permissions", "a"}},
       invalid("add_role", "permissions", "invalid type: string \"a\", expected a sequence")},
      {"http_download_command",
       {{"urlAndOutputNames", Json::array({Json::array({"http://127.0.0.1/a"})})}, {"persistFolder", "/m"}},
       invalid("http_download_command", "urlAndOutputNames", "invalid length 1, expected a tuple of size 2")},
      {"resolve_sizora_download_url",
       {{"repo", "r"}, {"budgetGb", "big"}},
       invalid("resolve_sizora_download_url", "budgetGb", "invalid type: string \"big\", expected f64")},
      // Absent and null optional arguments are none; a key naming a shell-supplied parameter is ignored.
      {"get_thread_list", {{"searchQuery", nullptr}, {"database", 1}}, db::database_not_ready_error()},
      // A thread argument is read with the thread's own reader before the command runs.
      {"update_thread",
       {{"thread", {{"title", nullptr}}}},
       invalid("update_thread", "thread", "invalid type: null, expected a string")},
      {"update_thread",
       {{"thread", {{"messages", {{{"role", "user"}, {"content", {{{"type", "video"}}}}}}}}}},
       invalid("update_thread", "thread",
               "unknown variant `video`, expected one of `text`, `reasoning`, `toolCall`, `image`")},
      {"update_thread", {{"thread", Json::object()}}, db::database_not_ready_error()},
      {"get_sizora_onboarding_models",
       {{"contextLimit", "x"}},
       invalid("get_sizora_onboarding_models", "contextLimit", "invalid type: string \"x\", expected u32")},
      {"search_user", {{"_token", "t"}}, missing("search_user", "token")},
      // Records read with their own codec; records without a reader yet take any JSON value.
      {"check_model_downloaded",
       {{"downloadEntry", 5}},
       invalid("check_model_downloaded", "downloadEntry", "invalid type: integer `5`, expected string or map")},
      {"set_model_command",
       {{"modelId", "m"}, {"modelRef", {{"localFile", {{"path", "a.gguf"}}}}}},
       db::database_not_ready_error()},
      {"store_dashboard_login",
       {{"url", "http://127.0.0.1/"}, {"login", {{"username", "u"}}}},
       invalid("store_dashboard_login", "login", "missing field `password`")},
      {"invite_user",
       {{"token", "t"}, {"inviteObj", {{"email", "e"}}}},
       invalid("invite_user", "inviteObj", "missing field `workspaceId`")},
      {"invite_user",
       {{"token", "t"}, {"inviteObj", {{"workspaceId", "w"}}}},
       Json{{"error", "get_client_not_defined"}, {"message", "Dashboard Client needs to be initialized!"}}},
      {"ingest_document",
       {{"docPath", "/a"}, {"maxChunkSize", 1}, {"mode", 5}},
       invalid("ingest_document", "mode", "invalid type: integer `5`, expected string or map")},
      {"ingest_document",
       {{"docPath", "/a"}, {"maxChunkSize", 1}, {"mode", "Hybrid"}},
       invalid("ingest_document", "mode",
               "unknown variant `Hybrid`, expected one of `hybrid`, `text_only`, `ocr_only`")},
      {"ingest_document",
       {{"docPath", "/a"}, {"maxChunkSize", -1}},
       invalid("ingest_document", "maxChunkSize", "invalid value: integer `-1`, expected u32")},
      {"http_download_command",
       {{"urlAndOutputNames", Json::array({Json::array({"http://127.0.0.1/a", "a.gguf"})})}, {"persistFolder", "/m"}},
       Json{{"error", "download_urls_error"},
            {"message", "Folder is outside the application-data folder: /m"}}},
      {"http_download_command",
       {{"urlAndOutputNames", Json::array({Json::array({"http://127.0.0.1/a", "a.gguf"})})}, {"persistFolder", ""}},
       Json{{"error", "download_urls_error"},
            {"message", "Download folder is empty: name a folder inside the application-data folder"}}},
      {"detect_language",
       {{"text", 5}},
       invalid("detect_language", "text", "invalid type: integer `5`, expected a string")},
  };
  // The cases share one shell and a mismatch does not stop the loop, so the failure text has to
  // say which command and arguments it belongs to.
  for (const auto& c : cases) EXPECT_EQ(error(c.command, c.args), c.error) << c.command << " " << c.args.dump();

  // Raw bytes instead of an argument object.
  EXPECT_EQ(error("cancel_download", shell::BytesPayload{"\x01\x02"}),
            invalid("cancel_download", "downloadId",
                    "command cancel_download expected a value for key downloadId but the IPC call used a bytes payload"));
  // A command without data parameters does not look at the body.
  EXPECT_EQ(call("get_internal_model_library_state_command", shell::BytesPayload{"x"}).value("value", Json()),
            Json::array());
}

// Starts with no state registered, unlike the test above, and adds them one at a time.
TEST_F(Dispatcher, MissingStatesAreNamedByTheirKeys) {
  EXPECT_EQ(error("get_settings"), unmanaged("get_settings", "database"));
  // The token is supplied so that the missing state is the one thing left to refuse.
  EXPECT_EQ(error("search_user", Json{{"token", "t"}}), unmanaged("search_user", "clientHolder"));
  EXPECT_EQ(error("extension_invoke"), unmanaged("extension_invoke", "extensionManager"));
  EXPECT_EQ(error("stream_chat_command"), unmanaged("stream_chat_command", "modelEngine"));
  // Only the state asked for is needed.
  app_->manage(std::make_shared<ModelEngineState>());
  // The same call now gets past modelEngine and stops at the next state it lacks. Its arguments
  // are absent too, yet the state is what gets reported.
  EXPECT_EQ(error("stream_chat_command"), unmanaged("stream_chat_command", "vectorDbState"));
  // With its state and its argument both present the command itself runs, and the new engine state
  // has no model under the id m.
  EXPECT_EQ(error("stop_generation", Json{{"modelId", "m"}}),
            (Json{{"status", "get_llm_error"}, {"error", "No model registered for id m"}}));
}

TEST_F(Dispatcher, OnlyExactNamesMatch) {
  // Near misses of real names: other letter case, a space at either end, one character too few or
  // too many. None may be trimmed, folded or completed into a match.
  for (std::string name : {"Login", "login ", " login", "logi", "", "LOGIN", "log_in", "get_internal_model_library_state_commands",
                           "get_internal_model_library_state_comman", "update_threa"}) {
    EXPECT_EQ(error(name), "Command " + name + " not found") << name;
    // Asks the table directly as well, so the miss is shown to lie in the lookup and not just in
    // the reply's text.
    EXPECT_EQ(find_command(name), nullptr);
  }
  app_->manage(std::make_shared<DashboardClientHolderState>());
  // The exact name is found, which shows in the refusal being about the argument loginObj and no
  // longer about the name.
  EXPECT_EQ(error("login"), missing("login", "loginObj"));
  // Two names in the list above differ from this one by a single character at the end.
  EXPECT_NE(find_command("get_internal_model_library_state_command"), nullptr);
}

// The dispatcher answers at once for an asynchronous command; the task settles the call later.
TEST(DispatcherModes, AsynchronousCommandsSettleFromTheirTask) {
  // This shell's loop is never run. The test calls dispatch() itself, on its own thread, and
  // therefore needs no output sink.
  auto app = shell::HeadlessShell::create(shell::build_application_context(ui::interface_assets()).value(), nullptr);
  std::deque<std::function<void()>> queued;
  // Keeps the tasks instead of running them, so the test decides when and on which thread each one
  // runs.
  app->set_spawner([&](std::function<void()> task) { queued.push_back(std::move(task)); });
  // Builds a call whose reply is appended to `answers` as the ok flag and the value. The vector is
  // captured by reference and must outlive the call and its queued task.
  auto invocation = [&](std::string name, std::vector<std::pair<bool, Json>>& answers) {
    shell::Invocation inv;
    inv.command = name;
    inv.app = app;
    inv.reply = shell::CallContext(name, [&answers](bool ok, shell::Reply v) { answers.emplace_back(ok, shell::reply_value(v)); });
    return inv;
  };

  std::vector<std::pair<bool, Json>> answers;
  auto first = invocation("stream_chat_command", answers);
  auto second = invocation("stream_chat_command", answers);
  EXPECT_TRUE(dispatch(first));
  EXPECT_TRUE(dispatch(second));
  // No state is registered, so both calls are bound to be refused, but even that refusal waits for
  // the task.
  EXPECT_TRUE(answers.empty());
  ASSERT_EQ(queued.size(), 2u);  // two tasks, neither waited for
  // The second task runs first and on another thread, the first one afterwards on this thread, so
  // neither order nor thread may matter. The join comes before the next task because `answers` has
  // no lock.
  std::thread other(queued[1]);
  other.join();
  queued[0]();
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& [ok, v] : answers) {
    EXPECT_FALSE(ok);
    EXPECT_EQ(v, unmanaged("stream_chat_command", "modelEngine"));
  }

  // A synchronous command is answered before dispatch returns, without a task.
  std::vector<std::pair<bool, Json>> sync_answers;
  auto sync = invocation("is_debug_mode", sync_answers);
  EXPECT_TRUE(dispatch(sync));
  ASSERT_EQ(sync_answers.size(), 1u);
  EXPECT_EQ(sync_answers[0], std::make_pair(true, Json(false)));
  // Still the two tasks from before: the synchronous command added none.
  EXPECT_EQ(queued.size(), 2u);

  // An unknown name is left to the shell, untouched.
  std::vector<std::pair<bool, Json>> none;
  auto unknown = invocation("is_debug_mode_", none);
  // False tells the shell that the name was not taken. The reply must still be open then, or the
  // shell could not answer with its "not found" text.
  EXPECT_FALSE(dispatch(unknown));
  EXPECT_TRUE(unknown.reply.pending());
}

// What a handler sees: its row's parameters taken in row order and typed, the states the shell
// holds for it; the first parameter that cannot be taken answers the call and the handler does
// not run.
struct Seen {
  // One entry for each time a handler really runs, so a refused call leaves no trace here.
  std::vector<std::string> calls;
  // Kept as an address, to check that the handler gets the shell's own state object and not a
  // copy. The record is a global because handlers are passed as plain function pointers in a
  // template argument and can't capture anything.
  ModelEngineState* engine = nullptr;
} seen;
// The parameters follow the real stop_download row: the application handle, then filename, then
// deleteFile. A full call with m.gguf and true records "m.gguf deleted with app".
commands::CommandResult stop_download_seen(const shell::AppHandle& app, std::string filename, bool delete_file) {
  seen.calls.push_back(filename + (delete_file ? " deleted" : " kept") + (app ? " with app" : ""));
  return Json("ok");
}
commands::CommandResult stop_generation_seen(ModelEngineState& engine, std::string model_id) {
  seen.engine = &engine;
  seen.calls.push_back(model_id);
  return Json(model_id);
}

TEST(CommandFrame, ParametersAreTakenTypedInRowOrder) {
  auto app = shell::HeadlessShell::create(shell::build_application_context(ui::interface_assets()).value(), nullptr);
  // Runs a recording handler against the real row of the given name, which must exist because the
  // lookup is dereferenced unchecked. A refusal is wrapped under "rejected" so that it can't be
  // mistaken for a returned value.
  auto run = [&](std::string_view name, commands::Handler handler, Json body, std::vector<std::shared_ptr<void>> states,
                 bool with_app = true) {
    shell::Invocation inv;
    inv.command = name;
    inv.body = std::move(body);
    if (with_app) inv.app = app;
    commands::Call call(*find_command(name), std::move(inv), std::move(states));
    auto answer = handler.run(call);
    return answer.ok() ? shell::reply_value(answer.value()) : Json{{"rejected", shell::reply_value(answer.error())}};
  };
  constexpr auto stop_download = commands::handler<&stop_download_seen>;
  constexpr auto stop_generation = commands::handler<&stop_generation_seen>;
  // The record is shared by the whole program, so it is cleared before the counts below depend on
  // it.
  seen = {};
  EXPECT_EQ(run("stop_download", stop_download, {{"filename", "m.gguf"}, {"deleteFile", true}}, {}), Json("ok"));
  EXPECT_EQ(run("stop_download", stop_download, {{"filename", 5}, {"deleteFile", true}}, {}),
            (Json{{"rejected", invalid("stop_download", "filename", "invalid type: integer `5`, expected a string")}}));
  // Both arguments are bad here, filename absent and deleteFile a string. Filename is reported
  // because it comes first in the row.
  EXPECT_EQ(run("stop_download", stop_download, {{"deleteFile", "yes"}}, {}),
            (Json{{"rejected", missing("stop_download", "filename")}}));
  // The application handle comes first in the row: without one it is the first refusal.
  EXPECT_EQ(run("stop_download", stop_download, {{"deleteFile", "yes"}}, {}, false),
            (Json{{"rejected", unmanaged("stop_download", "appHandle")}}));
  // Of the four calls above, just the first reached the handler; the three refusals added nothing.
  EXPECT_EQ(seen.calls, std::vector<std::string>{"m.gguf deleted with app"});

  auto engine = std::make_shared<ModelEngineState>();
  // The states are passed by position, and the engine belongs in the first slot. A null there is
  // refused as a state that is not managed, before the missing modelId is noticed.
  EXPECT_EQ(run("stop_generation", stop_generation, Json::object(), {nullptr, nullptr}),
            (Json{{"rejected", unmanaged("stop_generation", "modelEngine")}}));
  EXPECT_EQ(run("stop_generation", stop_generation, Json::object(), {engine, nullptr}),
            (Json{{"rejected", missing("stop_generation", "modelId")}}));
  EXPECT_EQ(run("stop_generation", stop_generation, {{"modelId", "m"}}, {engine, nullptr}), Json("m"));
  EXPECT_EQ(seen.engine, engine.get());
  EXPECT_EQ(seen.calls.back(), "m");
}

// The program, driven as a child process through standard input and output.
TEST(HeadlessProgram, DispatchesTheApplicationsCommands) {
  // The process id keeps test processes running at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("qel-dispatch-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The stream is a temporary and closes at the end of this statement, so the input is fully on
  // disk before the program starts. Each line is one call with its own id.
  std::ofstream(dir / "in") << R"({"id":1,"cmd":"get_local_dashboard_url"}
{"id":2,"cmd":"Login","args":{}}
{"id":3,"cmd":"cancel_download","args":{}}
{"id":4,"cmd":"cancel_download","args":{"downloadId":5}}
{"id":5,"cmd":"validate_extension","args":{"path":"/x"}}
{"id":6,"cmd":"get_settings"}
{"id":7,"cmd":"stop_generation","args":{"modelId":"m"}}
)";
  // QEL_HEADLESS_PATH is a string literal joined in by the preprocessor. The folder that holds the
  // input and output also serves as the program's data folder, so it starts with nothing stored.
  std::string command = "QEL_APP_DATA_DIR='" + dir.string() + "' '" QEL_HEADLESS_PATH "' < '" +
                        (dir / "in").string() + "' > '" + (dir / "out").string() + "'";
  // Blocks until the program has exited; a status other than 0 stops the test before any output is
  // read.
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream out(dir / "out");
  // Answers are looked up by id, so the order in which they were printed does not matter.
  std::map<int, Json> answers;
  for (std::string line; std::getline(out, line);) {
    // Lines that are not JSON objects are passed over here, and objects without an id by the check
    // below.
    if (line.empty() || line[0] != '{') continue;
    Json l = Json::parse(line);
    if (l.contains("id")) answers[l["id"].get<int>()] = l.contains("value") ? l["value"] : l["error"];
  }
  std::filesystem::remove_all(dir);
  EXPECT_EQ(answers[1], "local-dashboard://default");
  EXPECT_EQ(answers[2], "Command Login not found");
  EXPECT_EQ(answers[3], missing("cancel_download", "downloadId"));
  EXPECT_EQ(answers[4], invalid("cancel_download", "downloadId", "invalid type: integer `5`, expected a string"));
  // A path that does not exist is a normal result of this command, with valid set to false, and
  // not a rejected call.
  EXPECT_EQ(answers[5], (Json{{"valid", false}, {"errors", {"path does not exist: /x"}}}));
  EXPECT_EQ(answers[6], Json());  // nothing stored yet
  EXPECT_EQ(answers[7], (Json{{"status", "get_llm_error"}, {"error", "No model registered for id m"}}));
}


// ---------------------------------------------------------------------------------------------
// The footprint check on the dispatcher's road: rows of the test's own, each reading or writing
// one file, with an order that names it, names less, or only reads it.

commands::CommandResult handle_footprint_read(std::string file_path) {
  // Reads at most 1 << 20 bytes, that is 1,048,576; a failed read becomes the command's rejection.
  auto read = files::read_regular_file(file_path, 1 << 20);
  if (!read.ok()) return commands::reject_message(read.error().message);
  return Json(*read);
}
// Its row declares nothing more than a read, so the write is what the check has to notice.
commands::CommandResult handle_footprint_write(std::string file_path) {
  auto written = files::replace_file(file_path, "new");
  if (!written.ok()) return commands::reject_message(written.error().message);
  return Json("written");
}
// Answers at once; its work reads the file after the answer.
commands::CommandResult handle_footprint_later(std::string file_path) {
  (void)rt::spawn([file_path] {
    (void)rt::sleep_for(100ms);
    (void)files::read_regular_file(file_path, 1 << 20);
  });
  // Returned while the spawned task is still in its 100 ms sleep, so the file is touched after the
  // answer. The task holds its own copy of the path, since this call's parameter is gone by then.
  return Json("started");
}
void the_file_read(const commands::OrderArgs& args, commands::OrderKeys& keys) {
  // Asked for by the name in the row, file_path, although the call sends it as filePath.
  const std::string* path = args.text("file_path");
  if (!path) return;
  // Resolves links and dots, so that two spellings of one path give the same key. The last part
  // need not exist.
  const fs::path file = fs::weakly_canonical(*path);
  // The final `true` marks the turn as a read, which is why a write under this key counts as a
  // violation.
  keys.push_back({std::string(commands::kFilesInThing) + file.parent_path().string(), file.filename().string(), true});
}

// Just one of these rows, reads_the_file, has an order that fits what its handler does; the other
// four each fall short in a different way.
constexpr commands::CommandSpec kFootprintRows[] = {
    {"names_no_file", commands::Mode::Async, "file_path: text", "result<text,text>",
     commands::handler<&handle_footprint_read>, commands::reads_only()},
    {"reads_the_file", commands::Mode::Async, "file_path: text", "result<text,text>",
     commands::handler<&handle_footprint_read>, commands::ordered_by_keys(&the_file_read)},
    {"writes_under_a_read", commands::Mode::Async, "file_path: text", "result<text,text>",
     commands::handler<&handle_footprint_write>, commands::ordered_by_keys(&the_file_read)},
    {"reads_after_answer", commands::Mode::Async, "file_path: text", "result<text,text>",
     commands::handler<&handle_footprint_later>, commands::ordered_by_keys(&the_file_read)},
    {"runs_in_place", commands::Mode::Sync, "file_path: text", "result<text,text>",
     commands::handler<&handle_footprint_read>, commands::unordered("a test row")},
};

// Built on first use and kept until the program ends, so a reference to a row stays valid after
// the dispatcher has returned.
const std::vector<commands::Command>& footprint_commands() {
  static const std::vector<commands::Command> rows = [] {
    std::vector<commands::Command> out;
    for (const commands::CommandSpec& row : kFootprintRows) out.push_back(type_bindings::read_row(row));
    return out;
  }();
  return rows;
}

class FootprintCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // Switched on, with its callback set, before the shell exists, so no command can run
    // unchecked.
    footprint::check_on();
    // The callback may run on a thread other than the test's, hence the lock around seen_.
    footprint::on_violation([this](const footprint::Violation& v) {
      std::lock_guard lock(mu_);
      seen_.push_back(v);
    });
    dir_ = fs::temp_directory_path() / ("dispatcher_footprint_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    file_ = dir_ / "notes.txt";
    std::ofstream(file_) << "old";
    app_ = shell::HeadlessShell::create(shell::build_application_context(ui::interface_assets()).value(),
                                        output_.sink());
    app_->set_spawner([](std::function<void()> task) { (void)rt::spawn(std::move(task)); });
    // Looks through the test's own rows first and hands any other name to the application's
    // dispatcher.
    app_->set_dispatcher([](shell::Invocation& inv) {
      for (const commands::Command& c : footprint_commands()) {
        if (c.name() == inv.command) return dispatch_command(c, inv);
      }
      return dispatch(inv);
    });
    loop_ = std::thread([this] { app_->run(); });
  }
  // The loop is stopped before the callback is removed, and the callback before the fixture goes,
  // because it captures `this`. The folder is deleted last.
  void TearDown() override {
    app_->exit(0);
    loop_.join();
    footprint::on_violation(nullptr);
    fs::remove_all(dir_);
  }
  // Sends the same file to whichever row is named; what differs between calls is the row's handler
  // and order.
  Json call(std::string_view cmd) {
    int id = next_id_++;
    shell::IncomingCall c;
    c.command = cmd;
    c.body = Json{{"filePath", file_.string()}};
    app_->call(id, std::move(c));
    return output_.answer(id);
  }
  // Returns a copy made under the lock, so the caller can go through it while new violations are
  // still being added.
  std::vector<footprint::Violation> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  std::mutex mu_;
  std::vector<footprint::Violation> seen_;
  fs::path dir_, file_;
  qel::testing::HeadlessOutput output_;
  std::shared_ptr<shell::HeadlessShell> app_;
  std::thread loop_;
  int next_id_ = 1;
};

TEST_F(FootprintCheck, ARowNarrowerThanItsHandlerIsNamedWithTheCommandTheThingAndTheRow) {
  struct Case {
    const char* command;
    bool violates;
    // The row as the violation prints it, the command's name followed by its order.
    const char* row;
    const char* says;
  };
  const Case cases[] = {
      {"names_no_file", true, "names_no_file: reads_only()", "reads file in "},
      {"reads_the_file", false, "", ""},
      {"writes_under_a_read", true, "writes_under_a_read: ordered_by_keys(...)", "under a read turn"},
      {"runs_in_place", true, "runs_in_place: unordered(\"a test row\")", "which none of its turns covers"},
      {"reads_after_answer", true, "reads_after_answer: ordered_by_keys(...)", ", after its answer,"},
  };
  for (const Case& c : cases) {
    // seen_ keeps growing from case to case, so each case counts from here and not from zero.
    const size_t before = seen().size();
    (void)call(c.command);
    // Work that goes on after the answer is given the time to touch.
    if (std::string_view(c.command) == "reads_after_answer") {
      // Waits at most 100 times 20 ms, about two seconds, and stops as soon as a violation
      // arrives.
      for (int i = 0; i < 100 && seen().size() == before; ++i) std::this_thread::sleep_for(20ms);
    }
    const std::vector<footprint::Violation> now = seen();
    // Exactly one violation or none. This stops the test on a mismatch because the lines below
    // take the last element as this case's own.
    ASSERT_EQ(now.size() - before, c.violates ? 1u : 0u) << c.command;
    if (!c.violates) continue;
    const footprint::Violation& v = now.back();
    EXPECT_EQ(v.command, c.command);
    EXPECT_EQ(v.row, c.row);
    const std::string file = fs::weakly_canonical(file_).string();
    EXPECT_NE(v.thing.find(fs::path(file).filename().string()), std::string::npos) << v.thing;
    EXPECT_NE(v.message.find(c.says), std::string::npos) << v.message;
    EXPECT_NE(v.message.find(c.row), std::string::npos) << v.message;
  }
}

TEST_F(FootprintCheck, EveryRowOfTheTablesHasItsExceptionsListedWithAReason) {
  for (const type_bindings::FootprintException& e : type_bindings::footprint_exceptions()) {
    if (e.command.starts_with("extension_invoke/")) {
      // 17 is the length of "extension_invoke/", so what remains is the bridge command's own name,
      // looked up in the bridge's table.
      EXPECT_NE(extensions::commands::dispatch::find_bridge_command(e.command.substr(17)), nullptr) << e.command;
    } else {
      // An exception left behind after its command is renamed or removed fails here, since the
      // name is no longer found.
      EXPECT_NE(type_bindings::find_command(e.command), nullptr) << e.command;
    }
    EXPECT_FALSE(e.thing.empty()) << e.command;
    EXPECT_FALSE(e.reason.empty()) << e.command;
  }
}

}  // namespace
}  // namespace qel::app
