// Calls sent through the real qel-tarvel-headless program back to back (in one write, as an
// interface sends them without waiting for earlier answers) and one at a time, and the comparison
// of what each way leaves: the answers and a state the test reads afterwards.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "src/tests/dashboard_account_fixture.h"
#include "src/tests/document_hub_fixture.h"
#include "testing/nginx.h"

namespace qel::app::testing {

class BackToBackFixture : public DashboardAccountFixture {
 protected:
  struct Sent {
    std::string cmd;
    Json args;
  };
  // One round: the calls, and the text naming what the round made or is on (a thread's id, an
  // address), which the comparison with another round leaves out.
  struct Round {
    std::string tag;
    std::vector<Sent> calls;
  };
  struct Outcome {
    Json answers = Json::array();
    Json state;
  };

  // What the sequences' calls reach: the stand-in model installed, a loopback web server of
  // root/www that sends 64 KiB a second, and the model hub with the document models.
  struct Servers {
    std::unique_ptr<qel::testing::Nginx> nginx;
    std::unique_ptr<qel::testing::FakeModelHub> hub;
  };
  Servers start_servers() {
    prepare_stand_in_model();
    std::filesystem::create_directories(root_ / "www");
    auto nginx = qel::testing::Nginx::start(root_ / "www", root_ / "nginx", {.server_directives = "limit_rate 64k;"});
    EXPECT_TRUE(nginx.ok()) << (nginx.ok() ? std::string() : nginx.error().message);
    Servers out{nginx.ok() ? std::move(*nginx) : nullptr, start_document_hub(root_)};
    EXPECT_NE(out.hub, nullptr);
    return out;
  }

  // The value with every `tag` in it written "TAG".
  static Json untagged(const Json& value, const std::string& tag) {
    if (tag.empty()) return value;
    std::string text = value.dump();
    for (size_t at; (at = text.find(tag)) != std::string::npos;) text.replace(at, tag.size(), "TAG");
    return Json::parse(text);
  }

  // The answers of the round's calls, in the order they were sent: sent one at a time, each once
  // the one before it is answered, or back to back (then their ids, in that order, go to `ids`).
  Json answers_of(const Round& r, bool back_to_back, std::vector<int>* ids = nullptr) {
    Json answers = Json::array();
    if (!back_to_back) {
      for (const Sent& s : r.calls) answers.push_back(value_of(program_->call(s.cmd, s.args, std::chrono::seconds(120))));
      return answers;
    }
    std::vector<std::pair<std::string, Json>> calls;
    for (const Sent& s : r.calls) calls.emplace_back(s.cmd, s.args);
    const std::vector<int> sent = program_->send_all(calls);
    EXPECT_EQ(sent.size(), calls.size());
    for (int id : sent) answers.push_back(value_of(program_->answer(id, std::chrono::seconds(120))));
    if (ids) *ids = sent;
    return answers;
  }

  // The ids among `ids` in the order their answers came out.
  Json answered_order(const std::vector<int>& ids) {
    std::vector<Json> answered;
    for (const Json& id : program_->answer_order()) {
      if (id.is_number_integer() && std::find(ids.begin(), ids.end(), id.get<int>()) != ids.end()) answered.push_back(id);
    }
    return Json(answered);
  }

  // The round's outcome as compared: the answers through `compared`, both without the round's tag.
  static Outcome compared_outcome(const Round& r, const Json& answers, const Json& state,
                                  const std::function<Json(Json)>& compared) {
    return {compared(untagged(answers, r.tag)), untagged(state, r.tag)};
  }

  // The outcome of one time one call at a time, then `rounds` back to back: each the same as the
  // first (the rounds stop at the first that is not).
  static void expect_rounds_as_one_at_a_time(int rounds, const std::function<Outcome()>& one_at_a_time,
                                             const std::function<Outcome(int round)>& back_to_back) {
    const Outcome expected = one_at_a_time();
    for (int round = 1; round <= rounds; ++round) {
      const Outcome got = back_to_back(round);
      EXPECT_EQ(got.answers, expected.answers) << "round " << round;
      EXPECT_EQ(got.state, expected.state) << "round " << round;
      if (got.answers != expected.answers || got.state != expected.state) break;
    }
  }
};

}  // namespace qel::app::testing
