#!/usr/bin/env bash
# Installs what the project builds, tests and benchmarks with, from Debian's
# packages, by group. Safe to run again; does nothing when all is present.
# Usage: scripts/setup.sh [GROUP...]
#   --build    the Linux module and the command-line tools (what
#              scripts/sample.sh needs): compiler, CMake, libpng, libtiff,
#              libjpeg-turbo, libwebp
#   --python   --build and the Python package: pybind11, numpy, Dask, and
#              what `pip install .` and `python3 -m build` use
#   --all      everything scripts/test.sh runs (the default): --python, the
#              tests, the sanitizer and fuzz builds (clang), the Windows
#              cross build and wine, the package checks (lintian)
#   --peers    --all and the peers of the side-by-side speed comparison
#              (bench/peers)
set -euo pipefail

build=(
  build-essential cmake ninja-build pkg-config
  libpng-dev libtiff-dev zlib1g-dev libcli11-dev
  # JPEG and WebP files.
  libjpeg62-turbo-dev libwebp-dev
  # PNG image data deflated on every core (ISA-L), inflated in one call (libdeflate).
  libisal-dev libdeflate-dev
  # OpenEXR plates (half and float).
  libopenexr-dev
  help2man   # the man pages
)
python=(
  python3 python3-dev python3-numpy pybind11-dev python3-pybind11
  python3-dask python3-distributed
  # pip install . / python3 -m build --no-isolation, offline
  python3-setuptools python3-wheel python3-venv python3-pip python3-build
)
tests=(
  libgtest-dev googletest libbenchmark-dev
  python3-pytest python3-pil
  # median_filter's DataArrays, the README's Zarr example, the tests' reference median.
  python3-xarray python3-zarr python3-scipy
  # tiffinfo: the TIFF test checks that it reads the outputs without a warning.
  libtiff-tools
  clang libclang-rt-14-dev libtsan2
  # The format check: the sources follow .clang-format.
  clang-format
  g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine64 wine
  # Packaging: the .debs and their checks, the completion script.
  dpkg-dev file lintian man-db groff-base bash-completion unzip
)
peers=(
  python3-opencv libvips-tools imagemagick python3-matplotlib
  gmic openimageio-tools ffmpeg
)

[ $# -gt 0 ] || set -- --all
packages=()
for group in "$@"; do
  case $group in
    --build) packages+=("${build[@]}") ;;
    --python) packages+=("${build[@]}" "${python[@]}") ;;
    --all) packages+=("${build[@]}" "${python[@]}" "${tests[@]}") ;;
    --peers) packages+=("${build[@]}" "${python[@]}" "${tests[@]}" "${peers[@]}") ;;
    -h | --help)
      sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "setup.sh: unknown group '$group' (see scripts/setup.sh --help)" >&2
      exit 2
      ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
