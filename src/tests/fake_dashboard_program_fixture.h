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

  qel::testing::FakeDashboard dashboard_;
};

}  // namespace qel::app::testing
