// The account helpers of the dashboard tests that drive the real qel-tarvel-headless program
// against a real dashboard server, whichever server the program was pointed at.
#pragma once

#include <gtest/gtest.h>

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
