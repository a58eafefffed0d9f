// The extension commands through the real program (qel-tarvel-headless) on a prepared
// `extensions` folder: one installed extension, one developer mount by marker, one broken entry.
#include <gtest/gtest.h>

#include "src/extensions/tests/extension_folders.h"
#include "src/extensions/tests/program_answers.h"
#include "testing/headless_program.h"
#include "testing/raw_http.h"

namespace qel::extensions {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ids;
using testing::manifest_json;
using testing::value_of;

class ExtensionsProgram : public testing::TempFolder {
 protected:
  fs::path data() const { return dir_ / "data"; }
  fs::path extensions() const { return data() / "extensions"; }

  std::unique_ptr<qel::testing::HeadlessProgram> start() {
    std::string error;
    auto program = qel::testing::HeadlessProgram::start(
        QEL_HEADLESS_PATH, {{"QEL_APP_DATA_DIR", data().string()}, {"NO_COLOR", "1"}, {"QEL_LOG", "info"}},
        dir_ / "stderr.log", &error);
    EXPECT_NE(program, nullptr) << error;
    return program;
  }
};

TEST_F(ExtensionsProgram, ListsServesValidatesAndRefreshes) {
  extension("notes", manifest_json("notes", "Notes"), extensions());
  fs::path source = extension("dev-source", manifest_json("dev-tool", "Dev Tool"), dir_);
  write(extensions() / "dev-mount" / ".qel-dev-source", source.string());
  write(extensions() / "broken" / "extension.json", R"({"id": "broken", "name": "Broken"})");

  auto program = start();
  ASSERT_NE(program, nullptr);

  // The broken entry is left out; the others are listed by name.
  json listed = value_of(program->call("list_extensions"));
  EXPECT_EQ(ids(listed), (std::vector<std::string>{"dev-tool", "notes"}));
  EXPECT_EQ(listed[0]["installType"], "developer");
  EXPECT_EQ(listed[0]["installedPath"], fs::canonical(source).string());
  EXPECT_EQ(listed[1]["installType"], "installed");
  json info = value_of(program->call("get_extension_info", {{"extensionId", "notes"}}));
  EXPECT_EQ(info["installedPath"], (extensions() / "notes").string());
  EXPECT_EQ(program->call("get_extension_info", {{"extensionId", "Notes"}})["error"], "extension not found: Notes");

  // The pages are served on the base address's port, each from its extension's own origin
  // (<id>.localhost); the base address serves the bridge script but no extension.
  std::string base = value_of(program->call("get_extension_base_url"));
  ASSERT_TRUE(base.starts_with("http://127.0.0.1:")) << base;
  const std::string host = base.substr(std::string("http://").size());
  const std::string port_text = host.substr(host.find(':') + 1);
  const auto port = static_cast<uint16_t>(std::stoi(port_text));
  auto page = qel::testing::raw_exchange(port, qel::testing::raw_request("GET", "/notes/", "notes.localhost:" + port_text));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<p>notes</p>");
  auto mounted =
      qel::testing::raw_exchange(port, qel::testing::raw_request("GET", "/dev-mount/", "dev-mount.localhost:" + port_text));
  ASSERT_TRUE(mounted.has_value());
  EXPECT_EQ(mounted->body, "<p>dev-source</p>");
  for (const std::string& other : {host, "dev-mount.localhost:" + port_text}) {
    auto elsewhere = qel::testing::raw_exchange(port, qel::testing::raw_request("GET", "/notes/", other));
    ASSERT_TRUE(elsewhere.has_value());
    EXPECT_EQ(elsewhere->status, 404) << other;
  }
  auto bridge = qel::testing::raw_exchange(port, qel::testing::raw_request("GET", "/bridge/extension-bridge.js", host));
  ASSERT_TRUE(bridge.has_value());
  EXPECT_EQ(bridge->status, 200);
  EXPECT_NE(bridge->body.find("window.qelExtensionBridge"), std::string::npos);

  // A folder check reports its problems in order.
  EXPECT_EQ(
      value_of(program->call("validate_extension", {{"path", (extensions() / "broken").string()}})),
      json::parse(
          R"({"valid": false, "errors": ["invalid extension.json: missing field `version` at line 1 column 34"]})"));
  EXPECT_EQ(value_of(program->call("validate_extension", {{"path", source.string()}})),
            json::parse(R"({"valid": true, "errors": []})"));

  // A refresh lists what the folder holds now; the broken entry is left out again and blocks
  // nothing.
  extension("added", manifest_json("added", "Added later"), extensions());
  json refreshed = program->call("refresh_extensions");
  EXPECT_TRUE(value_of(refreshed).is_null());
  EXPECT_EQ(ids(value_of(program->call("list_extensions"))), (std::vector<std::string>{"added", "dev-tool", "notes"}));
  const std::string broken_text =
      "parse extension manifest failed: " + (extensions() / "broken" / "extension.json").string() +
      ": missing field `version` at line 1 column 34";
  EXPECT_NE(program->log().find(broken_text), std::string::npos) << program->log();

  EXPECT_EQ(program->finish(), 0);
}

// The file system reads a name up to its first NUL; an entry holding one names no file, even when
// the part before it does.
TEST_F(ExtensionsProgram, AnEntryHoldingANulNamesNoFile) {
  fs::path source =
      extension("nul-entry", R"({"id":"nul-entry","name":"n","version":"1.0.0","entry":"index.html\u0000.png"})", dir_);
  ASSERT_TRUE(fs::exists(source / "index.html"));
  const std::string entry_error = "entry file 'index.html" + std::string(1, '\0') + ".png' does not exist";
  auto program = start();
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(value_of(program->call("validate_extension", {{"path", source.string()}})),
            json({{"valid", false}, {"errors", {entry_error}}}));
  EXPECT_EQ(program->call("install_developer_extension_from_path", {{"sourcePath", source.string()}})["error"],
            "extension validation failed: " + entry_error);
  EXPECT_EQ(program->finish(), 0);
}

}  // namespace
}  // namespace qel::extensions
