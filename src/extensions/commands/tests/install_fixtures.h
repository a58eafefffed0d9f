// Shared by the install, native and uninstall tests: an extension manager on a temporary
// `extensions` folder, extension folders with a copy of the native test helper, payloads made
// with the test tar writer, and a package host on loopback.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "common/encoding.h"
#include "common/temporary_files.h"
#include "src/extensions/commands/management.h"
#include "src/extensions/extension_manager.h"
#include "src/extensions/tests/extension_folders.h"
#include "testing/file_bytes.h"
#include "testing/loopback_http.h"
#include "testing/tar_writer.h"

namespace qel::extensions::testing {

// A manifest with a native section of one binary, `bin/helper`, started with `args`.
inline std::string native_manifest(const std::string& id, const std::vector<std::string>& functions,
                                   const std::vector<std::string>& args = {}, const std::string& targets = "[]") {
  nlohmann::json binary = {{"id", "helper"}, {"path", "bin/helper"}, {"functions", functions}, {"args", args}};
  binary["targets"] = nlohmann::json::parse(targets);
  nlohmann::json manifest = {{"id", id},
                             {"name", id},
                             {"version", "1.0.0"},
                             {"entry", "index.html"},
                             {"permissions", {"native_code"}},
                             {"native", {{"binaries", {binary}}}}};
  return manifest.dump();
}

inline std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return encoding::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// Answers GET requests from a table of paths (status and body); other paths get 404.
class PackageHost {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };
  PackageHost() {
    http_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      auto it = replies_.find(req.path);
      if (it == replies_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.status;
      res.set_content(it->second.body, "application/octet-stream");
      // A held path answers once released.
      if (held_.contains(req.path)) {
        ++holding_;
        released_.wait(lock, [&] { return !held_.contains(req.path); });
        --holding_;
      }
    });
    EXPECT_TRUE(http_.start().ok());
  }
  ~PackageHost() { release(); }
  void set(const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(reply);
  }
  // Requests of `path` wait for release() before they are answered.
  void hold(const std::string& path) {
    std::lock_guard lock(mu_);
    held_.insert(path);
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_.clear();
    }
    released_.notify_all();
  }
  // How many requests wait for release().
  int holding() {
    std::lock_guard lock(mu_);
    return holding_;
  }
  std::string url(const std::string& path) const { return http_.origin() + path; }
  std::vector<qel::testing::RecordedRequest> requests() const { return http_.recorded(); }

 private:
  std::mutex mu_;
  std::condition_variable released_;
  std::map<std::string, Reply> replies_;
  std::set<std::string> held_;
  int holding_ = 0;
  // Last: stopped first, once nothing is held.
  qel::testing::LoopbackHttp http_;
};

class ManagedFolder : public TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    auto guard = manager_.write();
    (*guard)->root_dir = root();
  }

  // The folder of an extension with a native helper at `bin/helper`.
  fs::path native_extension(const fs::path& dir, const std::string& manifest) {
    write(dir / "extension.json", manifest);
    write(dir / "index.html", "<p>page</p>");
    fs::create_directories(dir / "bin");
    fs::copy_file(QEL_NATIVE_HELPER_PATH, dir / "bin" / "helper", fs::copy_options::overwrite_existing);
    return dir;
  }

  // An xz-compressed tar of the folder's files (regular files only), names under `prefix`.
  std::string payload_of(const fs::path& folder, const std::string& prefix = "") {
    const fs::path file = dir_ / "made-payload.tar.xz";
    auto tar = qel::testing::TarWriter::create(file);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      const std::string name = prefix + fs::relative(entry.path(), folder).string();
      tar->file(name, qel::testing::slurp(entry.path()), entry.path().filename() == "helper" ? 0755 : 0644);
    }
    EXPECT_TRUE(tar->finish());
    return qel::testing::slurp(file);
  }

  bool no_staging_left() const {
    for (const auto& entry : fs::directory_iterator(root())) {
      if (qel::files::temporary_purpose(entry.path().filename().string())) return false;
    }
    return true;
  }

  app::ExtensionManagerState manager_;
};

}  // namespace qel::extensions::testing
