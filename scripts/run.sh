#!/usr/bin/env bash
# Installs what is needed, builds, and starts the program.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh"
exec "${QEL_BUILD_DIR:-$here/build}/app/qel-tarvel" "$@"
