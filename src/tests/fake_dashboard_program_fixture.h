// The real qel-tarvel-headless program (logging at debug) beside a loopback stand-in dashboard.
#pragma once

#include <string>

#include "src/tests/model_program_fixture.h"
#include "testing/fake_dashboard.h"

namespace qel::app::testing {

class FakeDashboardProgramFixture : public ModelProgramFixture {
 protected:
  void SetUp() override {
    ModelProgramFixture::SetUp();
    start({{"QEL_LOG", "debug"}});
  }
  std::string path(const std::string& method) { return "/qel_dashboard.Dashboard/" + method; }

  // One command with its arguments, the method it calls, the reply bytes that method is given and
  // the command's answer to them.
  struct Case {
    std::string command;
    Json args;
    std::string method;
    std::string reply;
    Json value;
  };

  qel::testing::FakeDashboard dashboard_;
};

}  // namespace qel::app::testing
