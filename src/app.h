#pragma once

#include "platform/shell/shell.h"
#include "src/startup/setup.h"

namespace qel::app {

// Installs the process-wide logging from the environment; false (the reason on standard error)
// when the filter cannot be read.
bool install_logging();

// The generated application context, built on its own thread; a failure ends the program (101).
shell::ApplicationContext generate_context();

// The windowed program's start (on the GTK shell) is app/main.cpp's; this library links no GUI.
//
// The application on the headless shell: JSON lines of calls on standard input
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
