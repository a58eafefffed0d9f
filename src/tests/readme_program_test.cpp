// The README's lines for chatting with a local model, run as written: the shell block after the
// marker comment is taken from README.md and run by bash in a folder laid out like a checkout
// (build/app/qel-tarvel-headless), with a home folder of its own whose models/model.gguf is the
// tiny model, against the real llama-server that scripts/install-deps.sh builds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/model_fixtures.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kMarker = "<!-- These lines are run as written by src/tests/readme_program_test.cpp. -->";

// The lines of the ```sh block that follows the marker.
std::string readme_chat_lines() {
  std::ifstream in(QEL_README, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  size_t i = 0;
  while (i < lines.size() && lines[i] != kMarker) ++i;
  if (i + 1 >= lines.size() || lines[i + 1] != "```sh") return {};
  std::string block;
  for (i += 2; i < lines.size() && lines[i] != "```"; ++i) block += lines[i] + "\n";
  return i < lines.size() ? block : std::string();
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ReadmeChat : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/readme-chat-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

TEST_F(ReadmeChat, TheReadmeLinesStreamAReplyFromALocalModel) {
  const std::string lines = readme_chat_lines();
  ASSERT_FALSE(lines.empty()) << "README.md has no ```sh block right after the marker " << kMarker;

  auto built = qel::testing::find_built_llama_server();
  ASSERT_TRUE(built.ok()) << built.error().message;
  const fs::path home = root_ / "home";
  fs::create_directories(home / "models");
  auto written = qel::testing::write_tiny_llama_gguf(home / "models" / "model.gguf", *built);
  ASSERT_TRUE(written.ok()) << written.error().message;
  const fs::path checkout = root_ / "checkout";
  fs::create_directories(checkout / "build" / "app");
  fs::create_symlink(QEL_HEADLESS_PATH, checkout / "build" / "app" / "qel-tarvel-headless");
  std::ofstream(root_ / "lines.sh", std::ios::binary) << lines;

  // A newcomer's environment: a home folder and the system's PATH, nothing of this test run (no
  // XDG folders, no LLAMA_CPP_INSTALL_DIR, so the default toolchain takes the built server).
  // llama-server gets one thread, as in the other tests of the real server.
  const std::string command = "cd '" + checkout.string() + "' && env -i HOME='" + home.string() +
                              "' PATH=/usr/local/bin:/usr/bin:/bin LLAMA_ARG_THREADS=1 timeout 600 bash '" +
                              (root_ / "lines.sh").string() + "' >'" + (root_ / "out").string() + "' 2>'" +
                              (root_ / "err").string() + "'";
  const int status = std::system(command.c_str());
  const std::string out = slurp(root_ / "out");
  ASSERT_EQ(status, 0) << out << slurp(root_ / "err");

  std::vector<Json> answers, tokens;
  std::istringstream stream(out);
  for (std::string line; std::getline(stream, line);) {
    const Json j = Json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    if (j.contains("id")) {
      answers.push_back(j);
    } else if (j.value("event", "") == "onMessageToken") {
      tokens.push_back(j["payload"]);
    }
  }
  ASSERT_EQ(answers.size(), 2u) << out;
  EXPECT_EQ(answers[0], (Json{{"id", 1}, {"ok", true}, {"value", {{"status", "done"}}}})) << out;
  EXPECT_EQ(answers[1], (Json{{"id", 2}, {"ok", true}, {"value", {{"status", "done"}}}})) << out;
  ASSERT_GE(tokens.size(), 2u) << out;
  size_t pieces = 0;
  for (const auto& t : tokens) pieces += t.value("role", "") == "assistant" ? 1 : 0;
  EXPECT_GE(pieces, 1u) << out;
  EXPECT_EQ(tokens.back(), (Json{{"role", "done"}})) << out;
}

}  // namespace
