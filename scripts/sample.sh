#!/usr/bin/env bash
# The sample render: a real photograph with dust and impulse noise added,
# cleaned by velliq-render, and a before/after picture.
# Usage: scripts/sample.sh [PHOTO]   (default samples/astronaut.png)
# Writes out/noisy.png, out/cleaned.png and out/before_after.png.
# VELLIQ_BUILD_DIR picks another build folder (default build/linux).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

photo=${1:-samples/astronaut.png}
build=${VELLIQ_BUILD_DIR:-build/linux}
out=out
# Dust specks are up to 3 pixels across: a radius of 2 outvotes them, and the
# threshold keeps the photograph's own fine detail where it is close to its median.
radius=2
threshold=0.12

# Configure once; the build itself is a no-op when everything is up to date.
if [ "$build" = build/linux ]; then
  [ -f "$build/build.ninja" ] || cmake --preset linux >/dev/null
  cmake --build --preset linux >/dev/null
else
  [ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" >/dev/null
fi

mkdir -p "$out"
"$build/velliq-noise" "$photo" "$out/noisy.png" --seed 7 --dust 600 --impulse 0.02
"$build/velliq-render" "$out/noisy.png" "$out/cleaned.png" \
  --radius "$radius" --threshold "$threshold" --timings
"$build/velliq-noise" --side-by-side "$out/noisy.png" "$out/cleaned.png" "$out/before_after.png"

echo "noisy frame:   $out/noisy.png"
echo "cleaned frame: $out/cleaned.png  (--radius $radius --threshold $threshold)"
echo "before/after:  $out/before_after.png"
