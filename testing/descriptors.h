// Every descriptor the process may open taken, for the life of a scope: opening anything fails
// with EMFILE meanwhile. The soft limit is lowered first (and put back after) so that filling it
// takes a few hundred descriptors, not the system's million.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace qel::testing {

class NoDescriptorLeft {
 public:
  NoDescriptorLeft() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    if (lowered.rlim_cur > 512) lowered.rlim_cur = 512;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (;;) {
      const int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) {
        full_ = errno == EMFILE;
        break;
      }
      held_.push_back(fd);
    }
  }
  ~NoDescriptorLeft() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  NoDescriptorLeft(const NoDescriptorLeft&) = delete;
  NoDescriptorLeft& operator=(const NoDescriptorLeft&) = delete;
  // Whether the table did fill (the last open failed with EMFILE).
  bool full() const { return full_; }

 private:
  rlimit saved_{};
  std::vector<int> held_;
  bool full_ = false;
};

}  // namespace qel::testing
