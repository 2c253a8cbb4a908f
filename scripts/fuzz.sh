#!/usr/bin/env bash
# Fuzzes the effect through our host for SECONDS seconds (default 60), then
# the image-file readers for half as long: builds the libFuzzer targets with
# clang, AddressSanitizer and UndefinedBehaviorSanitizer (module and image
# library included), then runs each from its seed corpus (fuzz/corpus/;
# fuzz/files_corpus/ and the refused files of tests/data/). Inputs they find
# new go into scratch folders, not into the seed corpora; a failing input is
# written into the build folder as crash-* and printed with its decoding.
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
cmake --build "$build" --target velliq_fuzz velliq_files_fuzz

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:print_stacktrace=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/effect" "$scratch/files"
echo "==> fuzz: the effect, ${seconds} s"
"$build/velliq_fuzz" "$scratch/effect" fuzz/corpus \
  -max_total_time="$seconds" -max_len=4096 -timeout=20 -rss_limit_mb=4096 \
  -print_final_stats=1 -artifact_prefix="$build/" "$@"
files_seconds=$(( (seconds + 1) / 2 ))
echo "==> fuzz: the image-file readers, ${files_seconds} s"
# The readers take no more than their limits allow (a frame of 2^18 pixels,
# 1 MiB of metadata): a single allocation of 64 MiB means memory taken at a
# file's word. (The EXR reader walks each header before OpenEXR reads it, so
# that the library allocates only what the file holds and the limits allow.)
# Resident memory grows slowly over a run with no one input behind it
# (AddressSanitizer's caches, OpenEXR's thread pool: 256 MiB after 150 s on
# one machine), so its limit leaves room for a faster machine's longer runs.
ASAN_OPTIONS=$ASAN_OPTIONS:quarantine_size_mb=32 \
"$build/velliq_files_fuzz" "$scratch/files" fuzz/files_corpus tests/data/bad tests/data/bad_tool \
  -max_total_time="$files_seconds" -max_len=65536 -timeout=20 -rss_limit_mb=512 -malloc_limit_mb=64 \
  -print_final_stats=1 -artifact_prefix="$build/files-" "$@"
