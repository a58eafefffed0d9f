#include "src/app.h"

#include <cstdio>

#include "common/log.h"

namespace qel::app {

int run() {
  if (auto installed = log::install(log::config_from_env()); !installed.ok()) {
    std::fprintf(stderr, "%s\n", installed.error().message.c_str());
    return 101;
  }
  QEL_INFO("qel_tarvel", "started");
  return 0;
}

}  // namespace qel::app
