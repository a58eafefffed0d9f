// Pieces shared by the HTTP client's tests: files and a fresh folder per test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "testing/file_bytes.h"

namespace qel::http::testing {

namespace fs = std::filesystem;

using qel::testing::pattern;
using qel::testing::slurp;
using qel::testing::write_file;

// A fresh folder per test, removed afterwards; no proxy from the environment.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(v);
    dir_ = fs::temp_directory_path() /
           ("qel-http-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

}  // namespace qel::http::testing
