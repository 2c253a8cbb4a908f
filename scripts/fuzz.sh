#!/usr/bin/env bash
# Fuzzes the effect through our host for SECONDS seconds (default 60): builds
# the libFuzzer target with clang, AddressSanitizer and UndefinedBehaviorSanitizer
# (module included), then runs it from the seed corpus fuzz/corpus/. Inputs it
# finds new go into a scratch folder, not into the seed corpus; a failing input
# is written into the build folder as crash-* and printed with its decoding.
# Usage: scripts/fuzz.sh [SECONDS] [extra libFuzzer options...]
#   e.g. scripts/fuzz.sh 3600 -jobs=2 -workers=2
# Build folder: $VELLIQ_FUZZ_BUILD, default build/fuzz (preset fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
build=${VELLIQ_FUZZ_BUILD:-build/fuzz}

echo "==> fuzz: configure, build"
cmake --preset fuzz -B "$build" -DVELLIQ_WERROR=ON >/dev/null
cmake --build "$build" --target velliq_fuzz

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:print_stacktrace=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
echo "==> fuzz: ${seconds} s"
"$build/velliq_fuzz" "$scratch" fuzz/corpus \
  -max_total_time="$seconds" -max_len=4096 -timeout=20 -rss_limit_mb=4096 \
  -print_final_stats=1 -artifact_prefix="$build/" "$@"
