#!/usr/bin/env bash
# The sample render: a real photograph with dust and impulse noise added,
# cleaned by velliq-render, and a before/after picture.
# Usage: scripts/sample.sh [PHOTO]   (default samples/astronaut.png)
# Writes out/noisy.png, out/cleaned.png and out/before_after.png.
# Installs only what the module and the tools need (scripts/setup.sh --build)
# and builds them alone, without the tests, benchmarks and Python package, in
# build/sample; a full build in build/linux (scripts/test.sh, the linux
# preset) is used instead when there is one. VELLIQ_BUILD_DIR picks another
# build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --build

photo=${1:-samples/astronaut.png}
if [ -n "${VELLIQ_BUILD_DIR:-}" ]; then
  build=$VELLIQ_BUILD_DIR
elif [ -f build/linux/build.ninja ]; then
  build=build/linux
else
  build=build/sample
fi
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
  [ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVELLIQ_TESTS=OFF -DVELLIQ_BENCH=OFF -DVELLIQ_PYTHON_PACKAGE=OFF >/dev/null
  cmake --build "$build" --target velliq-render velliq-noise velliq_module >/dev/null
fi

mkdir -p "$out"
"$build/velliq-noise" "$photo" "$out/noisy.png" --seed 7 --dust 600 --impulse 0.02
"$build/velliq-render" "$out/noisy.png" "$out/cleaned.png" \
  --radius "$radius" --threshold "$threshold" --timings
"$build/velliq-noise" --side-by-side "$out/noisy.png" "$out/cleaned.png" "$out/before_after.png"

echo "noisy frame:   $out/noisy.png"
echo "cleaned frame: $out/cleaned.png  (--radius $radius --threshold $threshold)"
echo "before/after:  $out/before_after.png"
