// Debug log lines of the code under test, captured from standard output.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/log.h"

namespace qel::model_engine::test {

inline void enable_debug_log() {
  if (log::installed()) return;
  log::Config config;
  config.ansi = false;
  config.filter = log::Filter::parse("debug");
  (void)log::install(config);
}

// Runs `fn` and answers what it logged.
template <class F>
std::string captured_log(F&& fn) {
  enable_debug_log();
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

}  // namespace qel::model_engine::test
