// A temporary `extensions` folder with helpers to lay out extension folders, developer mounts and
// broken entries.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace qel::extensions::testing {

namespace fs = std::filesystem;

inline std::string manifest_json(const std::string& id, const std::string& name = "", const std::string& more = "") {
  return R"({"id":")" + id + R"(","name":")" + (name.empty() ? id : name) +
         R"(","version":"1.0.0","entry":"index.html")" + more + "}";
}

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qel-ext-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() +
                                        "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(root());
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path root() const { return dir_ / "extensions"; }

  static void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  // A folder with a manifest and an entry page, under `parent` (the extensions folder by default).
  fs::path extension(const std::string& folder, const std::string& manifest, fs::path parent = {}) {
    fs::path dir = (parent.empty() ? root() : parent) / folder;
    write(dir / "extension.json", manifest);
    write(dir / "index.html", "<p>" + folder + "</p>");
    return dir;
  }
  // A developer mount: a folder of the extensions folder whose marker names `source`.
  fs::path marker_mount(const std::string& folder, const std::string& source_text) {
    write(root() / folder / ".qel-dev-source", source_text);
    return root() / folder;
  }

  fs::path dir_;
};

}  // namespace qel::extensions::testing
