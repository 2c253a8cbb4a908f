#!/usr/bin/env bash
# Builds the Windows zip from the build tree, unpacks it and uses it as a
# user would, under wine: the tools find the module beside them, the module
# keeps its property list and version resource through stripping, and a
# render equals the build tree's.
# Usage: zip_test.sh BUILD_DIR VERSION CPACK EMULATOR...
set -euo pipefail
build=$1
version=$2
cpack=$3
shift 3
run=("$@")

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
command -v unzip >/dev/null || fail "unzip is not installed (scripts/setup.sh installs it)"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

"$cpack" --config "$build/CPackConfig.cmake" -G ZIP -B "$scratch/pkg" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack could not build the zip"; }
name=velliq-$version-windows-x86_64
zip=$scratch/pkg/$name.zip
[ -f "$zip" ] || fail "no $name.zip; cpack made: $(ls "$scratch/pkg")"
unzip -q "$zip" -d "$scratch/unpacked"
top=$scratch/unpacked/$name
[ -d "$top" ] || fail "the zip has no folder $name"
for f in Velliq.vxx velliq-render.exe velliq-info.exe velliq-noise.exe README.md LICENSE; do
  [ -f "$top/$f" ] || fail "the zip has no $name/$f"
done

# The stripped module still carries what a host reads first.
"${run[@]}" "$top/velliq-info.exe" "$top/Velliq.vxx" >"$scratch/info" 2>&1 ||
  { cat "$scratch/info" >&2; fail "velliq-info.exe cannot read the zip's module"; }
for want in "Velliq" "LegalCopyright" "OriginalFilename"; do
  grep -q "$want" "$scratch/info" || fail "velliq-info.exe lists no $want for the zip's module"
done

# A frame of noise (PAM: the format every build reads), rendered by the
# unpacked tool with the module beside it and by the build tree's.
{
  printf 'P7\nWIDTH 67\nHEIGHT 41\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n'
  head -c $((67 * 41 * 4)) /dev/urandom
} >"$scratch/noise.pam"
(cd "$scratch" && "${run[@]}" "$top/velliq-render.exe" noise.pam unpacked.pam --radius 3 --threshold 0.1 --quiet) ||
  fail "the unpacked velliq-render.exe failed"
(cd "$scratch" && "${run[@]}" "$build/velliq-render.exe" noise.pam built.pam --radius 3 --threshold 0.1 --quiet) ||
  fail "the build tree's velliq-render.exe failed"
cmp "$scratch/unpacked.pam" "$scratch/built.pam" || fail "unpacked and build-tree renders differ"
! cmp -s "$scratch/unpacked.pam" "$scratch/noise.pam" || fail "the render left the frame as it was"

echo "$name.zip: all checks passed"
