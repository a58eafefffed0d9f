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
#include <string>

#include "platform/shell/access.h"
#include "src/bindings/command_table.h"
#include "src/commands/command.h"
#include "src/db/database_state.h"
#include "src/tests/model_program_fixture.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Runs the database's own shell on `folder` with `statements` on its standard input; its output.
std::string docdb_shell(const fs::path& folder, const std::string& statements, const fs::path& scratch) {
  const fs::path in = scratch / "docdb-in.txt", out = scratch / "docdb-out.txt";
  std::ofstream(in) << statements;
  const std::string command = std::string(DOCDB_SHELL_PATH) + " '" + folder.string() + "' < '" + in.string() +
                              "' > '" + out.string() + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream read(out);
  return std::string(std::istreambuf_iterator<char>(read), {});
}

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
                                                "http://127.0.0.1:4100/": {"username": "bob", "password": ""}}})"));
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
