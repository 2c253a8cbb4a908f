#!/usr/bin/env bash
# Builds and runs every test: installs what is missing, then the Linux leg,
# then the Windows leg (mingw-w64 cross build, tests run under wine).
# Usage: scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

passed=0
failed=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT

leg() {
  local preset=$1
  echo "==> $preset: configure, build, test"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" | tee "$log"
  # ctest closes with "N% tests passed, F tests failed out of T".
  local line total bad
  line=$(grep -E 'tests failed out of [0-9]+' "$log" | tail -n 1)
  total=${line##* out of }
  bad=$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$line")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
}

leg linux

# Wine runs the Windows programs without a display or anyone to answer: quiet,
# and without the dialogs that offer to install Mono and Gecko. Its prefix
# (WINEPREFIX, else ~/.wine) is made here once, before tests start in parallel.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
wineboot -i </dev/null >/dev/null 2>&1 || { echo "wineboot failed" >&2; exit 1; }
leg windows

# The Linux build and all its tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, stopping at the first report; then a short
# fuzzing run of the effect (scripts/fuzz.sh SECONDS runs a longer one).
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:print_stacktrace=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  leg asan
scripts/fuzz.sh 60

# One closing line for all legs (a failing leg has already stopped the script).
echo "all legs: $passed passed, $failed failed"
