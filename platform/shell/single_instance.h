// Single-instance start: the first instance listens on a Unix socket under the runtime folder; a
// later start hands its arguments and working folder to it and ends.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"

namespace qel::shell {

class SingleInstance {
 public:
  using OnSecondStart = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // $XDG_RUNTIME_DIR/<identifier>.sock, or a per-user name under /tmp without a runtime folder.
  static std::filesystem::path default_socket(const std::string& identifier);

  // Becomes the running instance (answers a listener whose callback runs on its own thread), or,
  // when one runs already, passes `args` and `cwd` to it and answers nothing.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& socket,
                                                         const std::vector<std::string>& args,
                                                         const std::string& cwd, OnSecondStart callback);
  ~SingleInstance();

 private:
  SingleInstance() = default;
  void serve();

  std::filesystem::path path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  OnSecondStart callback_;
  std::thread thread_;
};

}  // namespace qel::shell
