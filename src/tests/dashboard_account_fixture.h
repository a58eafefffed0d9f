// The account helpers of the dashboard tests that drive the real qel-tarvel-headless program
// against a real dashboard server, whichever server the program was pointed at.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "src/tests/model_program_fixture.h"

namespace qel::app::testing {

// The two answers most dashboard commands give on success.
inline const qel::testing::HeadlessProgram::Json kFullAnswer = {{"message", "success"}, {"result", "ok"}, {"status", "ok"}};
inline const qel::testing::HeadlessProgram::Json kShortAnswer = {{"status", "ok"}};

class DashboardAccountFixture : public ModelProgramFixture {
 protected:
  Json login(const std::string& name, const std::string& password) {
    return call("login", {{"loginObj", {{"username", name}, {"password", password}}}});
  }
  Json sign_up(const std::string& name, const std::string& email) {
    return call("register", {{"registerObj",
                              {{"username", name}, {"password", "first-pw"}, {"fullName", name}, {"email", email}}}});
  }

  // On the program's own dashboard: init_client on the reserved address and login with the stored
  // password; the token.
  std::string sign_in() {
    Json password = call("get_password", {{"url", "local-dashboard://default"}});
    EXPECT_TRUE(password.is_string()) << password << log();
    EXPECT_EQ(call("init_client", {{"dashboardUrl", "local-dashboard://default"}}), (Json{{"success", "all"}})) << log();
    Json token = call("login", {{"loginObj", {{"username", "user"}, {"password", password}}}});
    EXPECT_TRUE(token.is_string()) << token;
    return token.is_string() ? token.get<std::string>() : "";
  }
  // The port of the program's own dashboard, as its log names it at debug level (0 when it does not).
  int dashboard_port() {
    const std::string text = program_->log_text();
    const std::string marker = "starting local dashboard server at http://127.0.0.1:";
    const size_t at = text.find(marker);
    EXPECT_NE(at, std::string::npos) << text;
    return at == std::string::npos ? 0 : std::stoi(text.substr(at + marker.size()));
  }
  // Every object of the synced state the holder of `token` sees for which `wanted` holds.
  std::vector<Json> synced_objects(const std::string& token, const std::function<bool(const Json&)>& wanted) {
    Json synced = call("get_and_sync_dashboard", {{"token", token}});
    std::vector<Json> found;
    std::function<void(const Json&)> walk = [&](const Json& j) {
      if (j.is_object() && wanted(j)) found.push_back(j);
      if (j.is_structured()) {
        for (const auto& v : j) walk(v);
      }
    };
    walk(synced);
    return found;
  }
  // The distinct ids of the synced objects named `name`.
  std::vector<std::string> ids_named(const std::string& token, const std::string& name) {
    std::vector<std::string> ids;
    for (const auto& j : synced_objects(token, [&](const Json& j) { return j.value("name", "") == name && j.contains("id"); })) {
      ids.push_back(j["id"].get<std::string>());
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
  }

  // Signs up and signs in; the token.
  std::string account(const std::string& name) {
    Json signed_up = sign_up(name, name + "@example.org");
    EXPECT_EQ(signed_up, (Json{{"result", "registered"}, {"status", "ok"}}));
    Json token = login(name, "first-pw");
    EXPECT_TRUE(token.is_string()) << token;
    return token.is_string() ? token.get<std::string>() : "";
  }

  // The member `name` (token `member`) writes one feedback entry into `ws` and reads it back: the
  // listing, checked to hold that one entry under the member's name.
  Json write_feedback(const std::string& member, const std::string& name, const std::string& ws) {
    const Json entry = {{"rating", 1},
                        {"answerOk", "yes"},
                        {"timestamp", 1700000000},
                        {"thread", {{{"role", "user"}, {"message", "hi"}}}},
                        {"workspaceId", ws}};
    EXPECT_EQ(
        call("create_feedback_entry", {{"entry", entry}, {"token", member}, {"workspaceId", ws}, {"groupId", nullptr}}),
        "feedback_created");
    Json feedback = call("get_dashboard_feedback", {{"token", member}, {"workspaceId", ws}});
    EXPECT_TRUE(feedback.is_array() && feedback.size() == 1) << feedback;
    if (!feedback.is_array() || feedback.size() != 1) return feedback;
    EXPECT_EQ(feedback[0]["username"], name) << feedback;
    EXPECT_EQ(feedback[0]["timestamp"], 1700000000);
    EXPECT_EQ(Json::parse(feedback[0].value("feedbackContent", "null")), entry);
    return feedback;
  }

  // A command, its arguments and the exact answer expected.
  struct Step {
    std::string command;
    Json args;
    Json value;
  };
  void run(const std::vector<Step>& steps) {
    for (const auto& s : steps) EXPECT_EQ(call(s.command, s.args), s.value) << s.command;
  }
};

}  // namespace qel::app::testing
