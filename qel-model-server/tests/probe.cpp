// A second program for the tests that need one:
//   probe guard <program> <pid file>  starts the program under a ServerProcessGuard, writes the
//                                     server's pid to the file and waits to be killed;
//   probe lock <root> <name>          takes the toolchain directory lock, prints "locked" (or the
//                                     error) and holds it until standard input closes.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "qel-model-server/src/server/process/guard.h"
#include "qel-model-server/src/server/toolchain/lock.h"

using namespace qel::model_server;

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "guard") {
    auto guard = ServerProcessGuard::start(argv[2], std::filesystem::current_path(), {}, {});
    if (!guard) {
      std::fprintf(stderr, "%s\n", guard.error().message().c_str());
      return 1;
    }
    std::ofstream(std::string(argv[3]) + ".tmp") << *guard->pid();
    std::filesystem::rename(std::string(argv[3]) + ".tmp", argv[3]);
    for (;;) pause();
  }
  if (argc == 4 && std::string(argv[1]) == "lock") {
    auto lock = acquire_directory_lock(argv[2], argv[3]);
    std::printf("%s\n", lock ? "locked" : lock.error().message().c_str());
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return lock ? 0 : 1;
  }
  return 2;
}
