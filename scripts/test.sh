#!/usr/bin/env bash
# Builds and runs every test: installs what is missing, then the Linux leg,
# the Python tests against the build tree and against the installed wheel,
# the Windows leg (mingw-w64 cross build, tests run under wine), the
# sanitizer legs (ASan+UBSan, ThreadSanitizer) and a short fuzzing run.
# Usage: scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

passed=0
failed=0
failed_legs=""
log=$(mktemp)
trap 'rm -f "$log"' EXIT

leg() {
  local preset=$1
  echo "==> $preset: configure, build, test"
  cmake --preset "$preset" -DVELLIQ_WERROR=ON >/dev/null
  cmake --build --preset "$preset"
  # A failing test does not stop the run: every leg is counted, and the
  # script fails at the end. ctest closes with "N% tests passed, F tests
  # failed out of T"; without that line (ctest itself failed) the leg counts
  # as one failure.
  local rc=0
  ctest --preset "$preset" | tee "$log" || rc=$?
  local line total bad
  line=$(grep -E 'tests failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -n "$line" ]; then
    total=${line##* out of }
    bad=$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$line")
  else
    total=1 bad=1
  fi
  if [ "$rc" -ne 0 ] && [ "$bad" -eq 0 ]; then bad=1 total=$((total + 1)); fi
  passed=$((passed + total - bad))
  failed=$((failed + bad))
  if [ "$bad" -ne 0 ]; then failed_legs="$failed_legs $preset"; fi
}

leg linux

# The Python package's tests (pytest from Debian, on Debian's own Python),
# counted from pytest's JUnit report. No test collected (pytest's exit status
# 5) fails. Usage: pytest_leg NAME COMMAND... (COMMAND runs Python).
pytest_leg() {
  local name=$1
  shift
  echo "==> $name: pytest"
  local report rc=0
  report=$(mktemp)
  "$@" -m pytest -q -p no:cacheprovider --junitxml="$report" "$PWD/python/tests" || rc=$?
  local counts
  counts=$(/usr/bin/python3 -c 'import sys, xml.etree.ElementTree as t
s = t.parse(sys.argv[1]).getroot()
s = s if s.tag == "testsuite" else s[0]
n, bad = int(s.get("tests")), int(s.get("failures")) + int(s.get("errors"))
print(n - bad - int(s.get("skipped")), bad)' "$report" 2>/dev/null || echo "0 1")
  rm -f "$report"
  local bad=${counts#* }
  if [ "$rc" -ne 0 ] && [ "$bad" -eq 0 ]; then bad=1; fi
  passed=$((passed + ${counts% *}))
  failed=$((failed + bad))
  if [ "$rc" -ne 0 ]; then
    echo "$name: pytest failed (exit status $rc)" >&2
    failed_legs="$failed_legs $name"
  fi
}
# Against the Linux build tree.
pytest_leg python env VELLIQ_BUILD="$PWD/build/linux" /usr/bin/python3

# Against the wheel: built as a user builds it (python3 -m build, offline,
# with Debian's setuptools and pybind11), installed into a fresh venv in a
# temporary folder, and the same tests run on that venv's Python with the
# installed package (VELLIQ_TEST_INSTALLED=1; the tools they compare with
# still come from the Linux build). A wheel that does not build or install
# counts as one failure.
wheel_leg() {
  echo "==> wheel: build, install into a fresh venv"
  local tmp
  tmp=$(mktemp -d)
  if /usr/bin/python3 -m build --no-isolation --wheel --outdir "$tmp/dist" . >"$tmp/build.log" 2>&1 &&
     /usr/bin/python3 -m venv --system-site-packages "$tmp/venv" &&
     "$tmp/venv/bin/python" -m pip install --no-index --no-build-isolation -q "$tmp"/dist/velliq-*.whl \
       >"$tmp/pip.log" 2>&1; then
    pytest_leg wheel env VELLIQ_TEST_INSTALLED=1 VELLIQ_BUILD="$PWD/build/linux" "$tmp/venv/bin/python"
  else
    cat "$tmp/build.log" "$tmp/pip.log" 2>/dev/null | tail -n 40 >&2
    echo "wheel: the wheel did not build or install" >&2
    failed=$((failed + 1)) failed_legs="$failed_legs wheel"
  fi
  rm -rf "$tmp"
}
wheel_leg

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

# The concurrent tests (bands on threads, several hosts at once, cancels and
# refused memory mixed in, velliq-render on threads stopped by signals) under
# ThreadSanitizer, stopping at the first report.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 leg tsan
# The fuzzing run counts as one test.
if scripts/fuzz.sh 60; then
  passed=$((passed + 1))
else
  failed=$((failed + 1)) failed_legs="$failed_legs fuzz"
fi

# One closing line for all legs; a failed test anywhere fails the script.
echo "all legs: $passed passed, $failed failed"
if [ "$failed" -ne 0 ]; then
  echo "failed legs:$failed_legs" >&2
  exit 1
fi
