#pragma once

namespace qel::app {

// The whole program's start: installs logging, builds the application and runs it.
// Returns the process exit code.
int run();

}  // namespace qel::app
