// Shared pieces of the inference server manager's tests: temporary folders, scripts, archives.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qel::model_server::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh folder per test, removed afterwards. Proxies are cleared so loopback requests stay local.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(v);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("qel-ms-" + std::to_string(getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    dir_ = fs::canonical(dir_);
  }
  // Data and configuration folders of this test only.
  void use_private_user_folders() {
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    unsetenv("LLAMA_CPP_INSTALL_DIR");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// An executable /bin/sh script.
inline fs::path write_script(const fs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body + "\n");
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return p;
}

inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// True when no live process has this id (absent, or a zombie nobody reaped yet).
inline bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

struct ArchiveEntry {
  std::string name;
  std::string content;
  unsigned mode = 0644;
  std::optional<std::string> symlink;  // target of a symbolic link
  bool directory = false;
  std::optional<std::string> hardlink;  // path of the earlier entry a hard link names
  bool fifo = false;
};

inline ArchiveEntry file_entry(std::string name, std::string content, unsigned mode = 0644) {
  ArchiveEntry e;
  e.name = std::move(name);
  e.content = std::move(content);
  e.mode = mode;
  return e;
}
inline ArchiveEntry link_entry(std::string name, std::string target) {
  ArchiveEntry e = file_entry(std::move(name), "", 0777);
  e.symlink = std::move(target);
  return e;
}
inline ArchiveEntry dir_entry(std::string name, unsigned mode = 0755) {
  ArchiveEntry e = file_entry(std::move(name), "", mode);
  e.directory = true;
  return e;
}
inline ArchiveEntry hard_link_entry(std::string name, std::string target) {
  ArchiveEntry e = file_entry(std::move(name), "");
  e.hardlink = std::move(target);
  return e;
}
inline ArchiveEntry fifo_entry(std::string name) {
  ArchiveEntry e = file_entry(std::move(name), "", 0666);
  e.fifo = true;
  return e;
}

enum class ArchiveFormat { Zip, TarGz };
// Writes the entries in order with libarchive.
void write_archive(const fs::path& path, ArchiveFormat format, const std::vector<ArchiveEntry>& entries);

}  // namespace qel::model_server::testing
