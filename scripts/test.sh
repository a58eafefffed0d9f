#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test. Tests that need a display run under Xvfb.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${QEL_BUILD_DIR:-$here/build}"
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh"
cd "$build"
xvfb-run -a -s "-screen 0 1280x1024x24" ctest -j "$(nproc)" --output-on-failure --timeout 600 -LE tsan

# The concurrency primitives and the row cache's shared answers once more, under
# ThreadSanitizer, in a build of their own.
# (The list is read whole first: with pipefail, grep -q leaving early would fail ninja's write and
# skip the pass without a word.)
targets=$(ninja -C "$build" -t targets all)
if ! grep -q '^runtime_tests:' <<<"$targets"; then exit 0; fi
tsan="${build}-tsan"
cmake -S "$here" -B "$tsan" -G Ninja -DQEL_SANITIZE=thread -DQEL_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$tsan" -j "$(nproc)" --target runtime_tests docdb_tests
cd "$tsan"
TSAN_OPTIONS="halt_on_error=1" ctest -j "$(nproc)" --output-on-failure --timeout 600 -R '^(Runtime|RowCacheTest\.)'
