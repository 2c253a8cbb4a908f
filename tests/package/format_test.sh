#!/bin/bash
# Checks that every C and C++ source git tracks is laid out as .clang-format
# says. Usage: format_test.sh SOURCE_DIR CLANG_FORMAT
# Exits 77 (skipped) where clang-format is not version 14 or the tree is not
# a git checkout: the layout is that version's.
set -euo pipefail
src=$1
format=$2
if ! "$format" --version | grep -q 'version 14\.'; then
  echo "skipped: $("$format" --version) lays out some lines otherwise than version 14"
  exit 77
fi
if ! git -C "$src" rev-parse --git-dir > /dev/null 2>&1; then
  echo "skipped: $src is not a git checkout"
  exit 77
fi
cd "$src"
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.c' | grep -v '^bench/experiments/')
bad=0
for f in "${files[@]}"; do
  if ! "$format" --dry-run --Werror "$f" > /dev/null 2>&1; then
    echo "not laid out as .clang-format says: $f (clang-format -i $f)"
    bad=1
  fi
done
[ "$bad" -eq 0 ] && echo "${#files[@]} files follow .clang-format"
exit "$bad"
