#!/usr/bin/env bash
# Builds and runs every test: installs what is missing, then the Linux leg.
# Usage: scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

leg() {
  local preset=$1
  echo "==> $preset: configure, build, test"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
}

leg linux
