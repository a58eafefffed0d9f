#pragma once

#include "platform/shell/shell.h"
#include "src/startup/setup.h"

namespace qel::app {

// The whole program's start: installs logging, builds the application context on its own thread,
// assembles the application on the GTK shell and runs its event loop. Returns the exit code;
// argv is only used to start the program again when a restart is asked for.
int run(int argc, char** argv);

// The same application on the headless shell: JSON lines of calls on standard input
// ({"id": any, "cmd": name, "args": {...}, "window": label, "origin": page address of another
// origin}), answers and events as JSON lines on standard output. Ends when the input ends and
// every call has its answer.
int run_headless();

// `--export-bindings FILE` writes the command and type descriptions as JSON to FILE and as
// TypeScript declarations to FILE.d.ts. Answers the exit code, or -1 when the option is absent.
int export_bindings_option(int argc, char** argv);

// Plugins, the six shared states, the registry of replaceable services (every slot on its
// default), the setup hook and the command dispatcher, in start-up order; answers the states.
startup::AppStates assemble(shell::Shell& shell);

}  // namespace qel::app
