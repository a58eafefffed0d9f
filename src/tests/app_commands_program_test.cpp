// The application's own commands through the real qel-tarvel-headless program: settings, dashboard
// logins and built-in tool switches survive a restart, passwords stay sealed on disk and out of the
// log, and a password is handed only to the interface's own page.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "platform/shell/access.h"
#include "src/bindings/command_table.h"
#include "src/commands/command.h"
#include "src/db/database_state.h"
#include "src/tests/docdb_shell.h"
#include "src/tests/model_program_fixture.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

using testing::docdb_shell;

std::string all_file_bytes(const fs::path& folder) {
  std::string bytes;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    bytes += std::string(std::istreambuf_iterator<char>(in), {});
  }
  return bytes;
}

class AppCommandsProgram : public testing::ModelProgramFixture {};

TEST_F(AppCommandsProgram, SettingsLoginsAndToolSwitchesSurviveARestart) {
  const std::string password = "Tr0ub4dor&3-sealed-secret";
  const Json settings = Json::parse(R"({"theme": "dark", "recentModels": ["a", "b"], "fontSize": 14})");
  start({{"QEL_LOG", "debug"}});
  EXPECT_EQ(call("get_settings"), Json());
  EXPECT_EQ(call("set_settings", {{"json", settings}}), Json());
  EXPECT_EQ(call("store_dashboard_login",
                 {{"url", "HTTPS://Dash.Example.TEST:443"}, {"login", {{"username", "alice"}, {"password", password}}}}),
            Json());
  EXPECT_EQ(call("store_dashboard_login",
                 {{"url", "http://127.0.0.1:4100"}, {"login", {{"username", "bob"}, {"password", "second-pw"}}}}),
            Json());
  EXPECT_EQ(call("set_builtin_tool_enabled", {{"toolId", "calculator"}, {"enabled", true}}), Json());
  EXPECT_EQ(call("set_builtin_tool_enabled", {{"toolId", "web_search"}, {"enabled", false}}), Json());
  // A page of another origin gets the shell's refusal, whatever it asks for.
  EXPECT_EQ(value_of(program_->call_from("https://extension.example.test/page", "get_password",
                                         {{"url", "https://dash.example.test"}})),
            (Json{{"rejected", "Command get_password not allowed by ACL"}}));
  EXPECT_EQ(call("get_password", {{"url", "https://dash.example.test/"}}), password);
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
  const std::string first_log = program_->log_text() + log();

  start({{"QEL_LOG", "debug"}});
  EXPECT_EQ(call("get_settings"), settings);
  EXPECT_EQ(call("get_secrets_with_blanked_passwords"),
            Json::parse(R"({"dashboardLogins": {"https://dash.example.test/": {"username": "alice", "password": ""},
                                                "http://127.0.0.1:4100/": {"username": "bob", "password": ""},
                                                "local-dashboard://default": {"username": "user", "password": ""}}})"));
  EXPECT_EQ(call("get_password", {{"url", "https://dash.example.test"}}), password);
  EXPECT_EQ(call("delete_dashboard_login", {{"url", "http://127.0.0.1:4100/"}}), Json());
  EXPECT_EQ(call("get_password", {{"url", "http://127.0.0.1:4100"}}),
            (Json{{"rejected", {{"status", "error"}, {"message", "No dashboard login found for URL: http://127.0.0.1:4100/"}}}}));
  EXPECT_EQ(call("get_password", {{"url", "dash.example.test"}})["rejected"].get<std::string>().rfind(
                "invalid args `url` for command `get_password`", 0),
            0u);
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
  const std::string log_text = first_log + program_->log_text() + log();
  EXPECT_NE(log_text.find("get_password"), std::string::npos) << "the log was written at debug level";
  EXPECT_EQ(log_text.find(password), std::string::npos);

  // Once the program has stopped, the database's own shell reads both switches; no password
  // lies in clear anywhere in the application-data folder.
  const std::string switches = docdb_shell(root_ / "data" / "backend" / "main_db",
                                           "USE NS qel_tarvel_local DB default;\n"
                                           "SELECT enabled_states FROM builtin_tools_enabled;\n",
                                           root_);
  EXPECT_NE(switches.find(R"({"enabled_states":{"calculator":true,"web_search":false}})"), std::string::npos)
      << switches;
  EXPECT_EQ(all_file_bytes(root_ / "data").find(password), std::string::npos);
}

// Integers of the whole signed and unsigned 64-bit ranges in the settings and in a thread's
// timestamps are stored and come back with every digit, also after a restart; a timestamp that
// is no unsigned 64-bit integer is refused before anything is written.
TEST_F(AppCommandsProgram, SixtyFourBitIntegersKeepEveryDigitThroughTheDatabase) {
  const std::string settings_text =
      R"({"half":9223372036854775808,"list":[18446744073709551615,-9223372036854775808],"top":18446744073709551615})";
  start();
  EXPECT_EQ(call("set_settings", {{"json", Json::parse(settings_text)}}), Json());
  Json thread = call("new_thread");
  ASSERT_TRUE(thread.is_object() && thread.contains("id")) << thread.dump();
  const Json id = thread["id"];
  thread["timestampUpdated"] = UINT64_MAX;
  thread["title"] = "Wide";
  EXPECT_EQ(call("update_thread", {{"thread", thread}}), Json()) << log();
  EXPECT_EQ(call("get_settings").dump(), settings_text);

  struct Refused {
    Json value;
    std::string says;
  };
  for (const auto& r : {Refused{Json::parse("18446744073709551616"), "expected u64"}, Refused{-1, "expected u64"},
                        Refused{1.5, "expected u64"}, Refused{"18446744073709551615", "expected u64"}}) {
    SCOPED_TRACE(r.value.dump());
    Json bad = thread;
    bad["timestampUpdated"] = r.value;
    Json answer = call("update_thread", {{"thread", bad}});
    ASSERT_TRUE(answer.contains("rejected")) << answer.dump();
    EXPECT_NE(answer.dump().find(r.says), std::string::npos) << answer.dump();
  }

  EXPECT_EQ(program_->finish(), std::optional<int>(0));
  start();
  EXPECT_EQ(call("get_settings").dump(), settings_text);
  Json stored = call("get_full_thread_object", {{"threadId", id}});
  ASSERT_TRUE(stored.is_object()) << stored.dump();
  EXPECT_EQ(stored["timestampUpdated"].dump(), "18446744073709551615");
  Json listed = call("get_thread_list");
  ASSERT_TRUE(listed.is_array() && listed.size() == 1) << listed.dump();
  EXPECT_EQ(listed[0]["timestampUpdated"].dump(), "18446744073709551615");
  // A plain number as the whole settings value.
  EXPECT_EQ(call("set_settings", {{"json", UINT64_MAX}}), Json());
  EXPECT_EQ(call("get_settings").dump(), "18446744073709551615");
}

// Each environment variable README names that has a rule, given a value it cannot take: the start
// goes on with the default, and one line at start names the variable, the value and the default
// (a WARN line; QEL_LOG's and NO_COLOR's own on standard error, read before there is a log).
TEST_F(AppCommandsProgram, AnUnusableValueOfAVariableIsNamedWithTheDefaultUsed) {
  struct Case {
    Env env;
    bool on_stderr;
    std::string says;
    fs::path data = "data";  // where the application's data then is, below the test's folder
  };
  const std::string seconds = "must be a whole number of seconds from 1 to 999999999: ";
  const std::string ms = "must be a whole number of milliseconds from 1 to 999999999: ";
  const Case cases[] = {
      {{{"QEL_MAX_CALLS_IN_FLIGHT", "0"}}, false,
       "QEL_MAX_CALLS_IN_FLIGHT must be a whole number from 1: \"0\"; the default of 64 is used"},
      {{{"QEL_LOCAL_DASHBOARD_MAX_UPLOAD_BYTES", "-5"}}, false,
       "QEL_LOCAL_DASHBOARD_MAX_UPLOAD_BYTES must be a whole number of bytes from 1: \"-5\"; the default of 64 GiB "
       "is used"},
      {{{"QEL_DASHBOARD_CALL_TIMEOUT_MS", "0"}}, false,
       "QEL_DASHBOARD_CALL_TIMEOUT_MS " + ms + "\"0\"; the default of 30000 ms is used"},
      {{{"QEL_DASHBOARD_STALL_TIMEOUT_MS", "1000000000"}}, false,
       "QEL_DASHBOARD_STALL_TIMEOUT_MS " + ms + "\"1000000000\"; the default of 30000 ms is used"},
      // The stall bound keeps its own default beside an overridden call bound.
      {{{"QEL_DASHBOARD_CALL_TIMEOUT_MS", "2500"}, {"QEL_DASHBOARD_STALL_TIMEOUT_MS", "-1"}}, false,
       "QEL_DASHBOARD_STALL_TIMEOUT_MS " + ms + "\"-1\"; the default of 30000 ms is used"},
      {{{"QEL_DOWNLOAD_PROBE_TIMEOUT_SECS", "abc"}}, false,
       "QEL_DOWNLOAD_PROBE_TIMEOUT_SECS " + seconds + "\"abc\"; the default of 30 s is used"},
      {{{"QEL_OCR_HEAD_TIMEOUT_SECS", " 5"}}, false,
       "QEL_OCR_HEAD_TIMEOUT_SECS " + seconds + "\" 5\"; the default of 15 s is used"},
      {{{"QEL_MODEL_HUB_URL", "not an address"}}, false,
       "QEL_MODEL_HUB_URL must be an absolute http or https address: \"not an address\"; the default hub "
       "https://huggingface.co is used"},
      {{{"QEL_OCR_MODEL_OWNER", "a/b?c"}}, false,
       "QEL_OCR_MODEL_OWNER must be a hub account name (ASCII letters, digits, \"-\", \"_\", \".\"): \"a/b?c\"; the "
       "build's owner "},
      {{{"QEL_HEADLESS_DIALOG_ANSWERS", "{}"}}, false,
       "QEL_HEADLESS_DIALOG_ANSWERS must be a JSON array of answers: \"{}\"; every file dialog is cancelled, as "
       "without it"},
      {{{"XDG_DATA_HOME", "relative/data"}, {"QEL_APP_DATA_DIR", std::nullopt}, {"HOME", (root_ / "home").string()}},
       false, "XDG_DATA_HOME must be an absolute path: \"relative/data\"; ~/.local/share is used",
       "home/.local/share/com.qeltarvel.chat"},
      {{{"QEL_LOG", "info,bogus=loud"}}, true,
       "warning: QEL_LOG directives left out (neither a level nor a target with one): `bogus=loud`\n"},
      {{{"NO_COLOR", "\xff"}}, true,
       "warning: NO_COLOR holds bytes that are not UTF-8; it counts as unset: lines keep their colours\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    fs::remove_all(root_ / "data");
    fs::remove_all(root_ / "home");
    start(c.env);
    // The start went on: the stores are open and the local dashboard runs.
    EXPECT_EQ(call("get_settings"), Json()) << log();
    EXPECT_TRUE(call("get_local_dashboard_url").is_string()) << log();
    EXPECT_TRUE(fs::is_directory(root_ / c.data / "backend")) << log();
    ASSERT_EQ(program_->finish(), std::optional<int>(0)) << log();
    const std::string where = c.on_stderr ? log() : program_->log_text();
    EXPECT_NE(where.find(c.says), std::string::npos) << where;
    const size_t first = where.find(c.says);
    EXPECT_EQ(where.find(c.says, first + 1), std::string::npos) << "named once";
  }
  // A model address is compared with the default hub's.
  start({{"QEL_MODEL_HUB_URL", "not an address"}});
  const Json entry = {{"normalHttp",
                       {{"url", "http://127.0.0.1:1/o/r/resolve/main/m.gguf"}, {"outputFile", "m.gguf"},
                        {"autoDownload", false}}}};
  EXPECT_EQ(call("check_model_downloaded", {{"downloadEntry", entry}}).value("downloaded", true), false) << log();
  ASSERT_EQ(program_->finish(), std::optional<int>(0));
}

// Every id the thread list gives opens its thread again: a key that alone would read as another
// table's record ("a:b") is listed with its table, and reads, updates and deletes by that id.
TEST_F(AppCommandsProgram, EveryListedThreadIdOpensItsThread) {
  struct Case {
    std::string given;   // the id update_thread is given
    std::string listed;  // the id the list gives
  };
  const Case cases[] = {{"thread:a:b", "thread:a:b"}, {"thread:c:d:e", "thread:c:d:e"}, {"plain", "plain"},
                        {"thread:named", "named"}};
  start();
  for (const auto& c : cases) {
    ASSERT_EQ(call("update_thread", {{"thread", {{"id", c.given}, {"title", "T " + c.given}}}}), Json())
        << c.given << log();
  }
  auto listed_by_title = [&] {
    std::map<std::string, std::string> out;
    for (const auto& t : call("get_thread_list")) out[t["title"].get<std::string>()] = t["id"].get<std::string>();
    return out;
  };
  const auto listed = listed_by_title();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    ASSERT_EQ(listed.count("T " + c.given), 1u);
    const std::string id = listed.at("T " + c.given);
    EXPECT_EQ(id, c.listed);
    Json read = call("get_full_thread_object", {{"threadId", id}});
    ASSERT_TRUE(read.is_object()) << read;
    EXPECT_EQ(read["id"], id);
    EXPECT_EQ(read["title"], "T " + c.given);
    read["title"] = "U " + c.given;
    EXPECT_EQ(call("update_thread", {{"thread", read}}), Json());
  }
  const auto updated = listed_by_title();
  EXPECT_EQ(updated.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    ASSERT_EQ(updated.count("U " + c.given), 1u);
    EXPECT_EQ(call("delete_thread", {{"threadId", updated.at("U " + c.given)}}), Json());
  }
  EXPECT_EQ(call("get_thread_list"), Json::array());

  // A thread argument whose text gives a key twice takes the last value.
  const std::string text = R"({"thread": {"id": "twice", "title": "first", "title": "second"}})";
  EXPECT_EQ(value_of(program_->call_text("update_thread", text)), Json()) << log();
  EXPECT_EQ(call("get_full_thread_object", {{"threadId", "twice"}})["title"], "second");

  // A tool call's status is a status's name, a one-member object or a status index; any other
  // number is refused as a plain enumeration refuses another kind.
  const Json message = {{"role", "assistant"},
                        {"content", Json::array({{{"type", "toolCall"},
                                                  {"toolCall", {{"name", "n"}, {"arguments", nullptr}, {"status", 5}}}}})}};
  const Json answer = call("update_thread", {{"thread", {{"id", "statuses"}, {"messages", Json::array({message})}}}});
  ASSERT_TRUE(answer.contains("rejected")) << answer;
  EXPECT_NE(answer.dump().find("invalid type: integer `5`, expected string or map"), std::string::npos) << answer;
}

// The commands that ask a loaded model, against the stand-in llama-server.
class ModelCommandsProgram : public testing::ModelProgramFixture {
 protected:
  void SetUp() override {
    ModelProgramFixture::SetUp();
    prepare_stand_in_model();
  }
  void start_with_model(const Json& script, const Json& settings = Json::object()) {
    start_with_script(script, settings);
  }
  Json is_supported(const Json& extra) {
    Json thread = call("new_thread");
    return call("is_toolcalling_supported", {{"modelId", "tiny"}, {"thread", thread}, {"extraOptions", extra}});
  }
};

TEST_F(ModelCommandsProgram, ToolCallingCheckAnswersAllThreeValues) {
  // A chat template without any tool-call markers: the model cannot call tools.
  start_with_model({{"chat_template", "{% for message in messages %}{{ message.content }}{% endfor %}"}});
  EXPECT_EQ(is_supported({{"tokenWindow", 65536}}), "unsupported_llm");
  EXPECT_EQ(call("is_toolcalling_supported", {{"modelId", "other"}, {"thread", call("new_thread")}}),
            (Json{{"rejected", {{"error", "cant_get_llm"}, {"message", "No model registered for id other"}}}}));
  EXPECT_EQ(program_->finish(), std::optional<int>(0));

  // The stand-in's default template has tool markers; its context is 32768 tokens.
  start_with_model({{"n_ctx", 32768}});
  EXPECT_EQ(is_supported(nullptr), "supported");
  EXPECT_EQ(is_supported({{"tokenWindow", 32767}}), "unsupported_too_small_token_window");
  EXPECT_EQ(is_supported({{"tokenWindow", "65536"}}), "unsupported_too_small_token_window");
  EXPECT_EQ(program_->finish(), std::optional<int>(0));

  // A registered token window decides over the server's context.
  start_with_model({{"n_ctx", 32768}}, {{"tokenWindow", 4000}});
  EXPECT_EQ(is_supported(nullptr), "unsupported_too_small_token_window");
  EXPECT_EQ(is_supported({{"tokenWindow", 65536}}), "supported");
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

TEST_F(ModelCommandsProgram, AgentInstructionsStreamWithoutReasoning) {
  start_with_model({{"replies",
                     Json::array({{{"reasoning", "First I plan the agent."},
                                   {"content", "<think>hidden draft</think>You answer invoice questions politely."},
                                   {"chunk_size", 6}}})}});
  const Json args = {{"modelId", "tiny"},
                     {"systemPrompt", "  Write instructions for an assistant.\n"},
                     {"prompt", "An invoice helper"},
                     {"extraOptions", {{"allowThinking", true}}},
                     {"streamEventChannel", "agent-7"}};
  EXPECT_EQ(call("generate_agent_instructions_command", args), kDone) << log();
  const std::vector<Json> events = program_->events("onMessageToken:agent-7");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back(), (Json{{"role", "done"}}));
  std::string text;
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i]["role"], "assistant") << events[i].dump();
    ASSERT_EQ(events[i]["content"]["type"], "text") << events[i].dump();
    text += events[i]["content"]["content"].get<std::string>();
  }
  EXPECT_EQ(text, "You answer invoice questions politely.");
  EXPECT_TRUE(program_->events("onMessageToken").empty());

  // The request went out with thinking off and the output requirements after the system prompt.
  const std::vector<Json> requests = chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["chat_template_kwargs"], (Json{{"enable_thinking", false}}));
  EXPECT_EQ(requests[0]["messages"].front()["role"], "system");
  EXPECT_NE(requests[0]["messages"].front()["content"].get<std::string>().find(
                "Write instructions for an assistant.\n\nOutput requirements:\n"),
            std::string::npos);
  EXPECT_EQ(requests[0]["messages"].back(), (Json{{"role", "user"}, {"content", "An invoice helper"}}));

  // A channel the shell refuses as part of an event name ends the call with the shell's text.
  Json refused = call("generate_agent_instructions_command",
                      {{"modelId", "tiny"}, {"systemPrompt", "s"}, {"prompt", "p"}, {"streamEventChannel", "has blank"}});
  ASSERT_TRUE(refused.contains("rejected")) << refused.dump();
  EXPECT_EQ(refused["rejected"].size(), 1u);
  EXPECT_NE(refused["rejected"]["error"].get<std::string>().find("event names"), std::string::npos) << refused.dump();
  EXPECT_EQ(program_->finish(), std::optional<int>(0));
}

// The table's own handlers of the commands that hand out passwords and file contents refuse a call
// marked with another origin even where the shell would let one through.
TEST(OwnPageOnly, PasswordsAndFilesGoOnlyToTheInterfacesOwnPage) {
  auto run = [](std::string_view name, Json body, shell::CallOrigin origin) {
    shell::Invocation inv;
    inv.command = name;
    inv.body = std::move(body);
    inv.origin = std::move(origin);
    const commands::Command& command = *type_bindings::find_command(name);
    std::vector<std::shared_ptr<void>> states(command.params.size());
    for (size_t i = 0; i < command.params.size(); ++i) {
      if (command.params[i].injected == commands::InjectedKind::Database) states[i] = std::make_shared<DatabaseState>();
    }
    commands::Call call(command, std::move(inv), std::move(states));
    auto answer = command.entry->handler.run(call);
    return answer.ok() ? shell::reply_value(answer.value()) : Json{{"rejected", shell::reply_value(answer.error())}};
  };
  const fs::path file = fs::temp_directory_path() / ("qel-own-page-" + std::to_string(getpid()));
  std::ofstream(file) << "abc";
  const auto remote = shell::CallOrigin::remote("https://extension.example.test/index.html");
  EXPECT_EQ(run("read_file_as_base64", {{"filePath", file.string()}}, remote),
            (Json{{"rejected", shell::not_allowed_text("read_file_as_base64")}}));
  EXPECT_EQ(run("read_file_as_base64", {{"filePath", file.string()}}, shell::CallOrigin::own()), Json("YWJj"));
  EXPECT_EQ(run("get_password", {{"url", "https://dash.example.test"}}, remote),
            (Json{{"rejected", shell::not_allowed_text("get_password")}}));
  fs::remove(file);
}

}  // namespace
}  // namespace qel::app
