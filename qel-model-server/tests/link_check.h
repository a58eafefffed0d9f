// Whether a symbolic link points above its own folder, as the kernel resolves it today.
#pragma once

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace qel::model_server::testing {

// Resolves `link` from its folder with RESOLVE_BENEATH, which fails with EXDEV as soon as the walk
// leaves that folder. A link that climbs above its folder could point anywhere once the folder is
// moved (the installer moves the server's folder) or another link changes.
inline bool climbs_out_of_its_folder(const std::filesystem::path& link) {
  const int dir = ::open(link.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return true;
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH;
  const int fd = static_cast<int>(syscall(SYS_openat2, dir, link.filename().c_str(), &how, sizeof how));
  const int err = errno;
  if (fd >= 0) ::close(fd);
  ::close(dir);
  return fd < 0 && err == EXDEV;
}

}  // namespace qel::model_server::testing
