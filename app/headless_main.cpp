/*
 * Runs the program headless, unless a bindings export answers the command line first.
 */
#include "src/app.h"

int main(int argc, char** argv) {
  if (int exported = qel::app::export_bindings_option(argc, argv); exported >= 0) return exported;
  return qel::app::run_headless();
}
