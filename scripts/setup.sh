#!/usr/bin/env bash
# Installs everything the project builds, tests and benchmarks with, from
# Debian's packages. Safe to run again; does nothing when all is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev googletest libbenchmark-dev
  libpng-dev libtiff-dev zlib1g-dev libisal-dev libcli11-dev
  clang libclang-rt-14-dev libtsan2
  g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine64 wine
  python3 python3-numpy python3-pil
  pybind11-dev python3-pybind11 python3-pytest python3-dask python3-distributed
  # Packaging: man pages, the .deb and its checks, the completion script.
  help2man dpkg-dev file lintian man-db groff-base bash-completion unzip
)
# The side-by-side speed comparison needs the peers too (bench/peers).
if [ "${1:-}" = "--peers" ]; then
  packages+=(python3-opencv libvips-tools imagemagick python3-scipy python3-matplotlib
             gmic openimageio-tools ffmpeg)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
