// Installs logging from the environment, then writes one event per level under two targets.
#include <cstdio>

#include <spdlog/spdlog.h>

#include "common/log.h"

int main() {
  if (!qel::log::install(qel::log::config_from_env()).ok()) return 2;
  if (qel::log::install(qel::log::config_from_env()).ok()) return 3;  // a second install must fail
  for (const char* target : {"app", "model_engine::rig"}) {
    qel::log::error(target, "e-event", {{"n", 1}});
    qel::log::warn(target, "w-event");
    qel::log::info(target, "i-event");
    qel::log::debug(target, "d-event");
  }
  spdlog::warn("from-spdlog");
  std::fflush(stdout);
  return 0;
}
