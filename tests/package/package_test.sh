#!/usr/bin/env bash
# Builds the .deb from the build tree, checks it the way Debian would
# (control fields, lintian), unpacks it into a scratch root and uses it there
# as an installed copy: --version, man pages, the module found from the
# installed tools, a render equal to the build tree's. Then `cmake --install`
# to /usr must give the same tree, byte for byte, and to another prefix the
# same files but the Python package, which goes where Python puts packages
# for that prefix.
# Usage: package_test.sh BUILD_DIR SOURCE_DIR VERSION CMAKE CPACK
set -euo pipefail
build=$1
source=$2
version=$3
cmake=$4
cpack=$5

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
for tool in dpkg-deb lintian man; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup.sh installs it)"
done
[ -r /usr/share/bash-completion/bash_completion ] ||
  fail "bash-completion is not installed (scripts/setup.sh installs it)"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
tools=(velliq-render velliq-info velliq-noise)

# ---- The package -----------------------------------------------------------
"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/pkg" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack could not build the package"; }
deb=$scratch/pkg/velliq_${version}_amd64.deb
[ -f "$deb" ] || fail "no $(basename "$deb"); cpack made: $(ls "$scratch/pkg")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = velliq ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
[ "$(field Architecture)" = amd64 ] || fail "Architecture is '$(field Architecture)'"
# Run-time dependencies, computed by dpkg-shlibdeps from the binaries.
depends=$(field Depends)
names=$(sed -E 's/ *\([^)]*\)//g; s/, */\n/g' <<<"$depends")
for lib in libc6 libstdc++6 libpng16-16 libtiff6; do
  grep -Fqx "$lib" <<<"$names" || fail "Depends lacks $lib: $depends"
done

# Nothing to run on install or removal: the module is loaded by its path,
# and `dpkg -r` leaves nothing behind waiting for a purge.
scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -E '(pre|post)(inst|rm)$' || true)
[ -z "$scripts" ] || fail "the package has maintainer scripts: $scripts"

lintian --fail-on error,warning "$deb" >"$scratch/lintian.log" 2>&1 ||
  { cat "$scratch/lintian.log" >&2; fail "lintian reports errors or warnings"; }

# ---- Unpacked, as dpkg would install it --------------------------------------
root=$scratch/root
dpkg-deb -x "$deb" "$root"
outside=$(find "$root" -mindepth 1 -maxdepth 1 ! -name usr)
[ -z "$outside" ] || fail "files outside /usr: $outside"
for f in bin/velliq-render bin/velliq-info bin/velliq-noise lib/velliq/Velliq.vxx \
         share/doc/velliq/README.md share/doc/velliq/LICENSE \
         share/doc/velliq/copyright share/doc/velliq/changelog.gz \
         share/man/man1/velliq-render.1.gz share/man/man1/velliq-info.1.gz \
         share/man/man1/velliq-noise.1.gz \
         share/bash-completion/completions/velliq-render \
         share/bash-completion/completions/velliq-info \
         share/bash-completion/completions/velliq-noise \
         lib/python3/dist-packages/velliq/__init__.py bin/velliq-farm; do
  [ -f "$root/usr/$f" ] || fail "the package has no /usr/$f"
done

# Every command the package installs has its man page and its completion.
for command in "$root"/usr/bin/*; do
  name=$(basename "$command")
  [ -f "$root/usr/share/man/man1/$name.1.gz" ] || fail "/usr/bin/$name has no man page"
  [ -f "$root/usr/share/bash-completion/completions/$name" ] || fail "/usr/bin/$name has no completion"
done

for tool in "${tools[@]}"; do
  out=$("$root/usr/bin/$tool" --version 2>&1) || fail "$tool --version failed: $out"
  first=${out%%$'\n'*}
  [ "$first" = "$tool $version" ] || fail "$tool --version says '$first', not '$tool $version'"
done

# The man pages format without a warning, and say what the tool is.
for tool in "${tools[@]}"; do
  page=$root/usr/share/man/man1/$tool.1.gz
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" >"$scratch/page" 2>"$scratch/warnings" ||
    fail "man -l $tool.1.gz failed: $(cat "$scratch/warnings")"
  [ ! -s "$scratch/warnings" ] || fail "man -l $tool.1.gz warns: $(cat "$scratch/warnings")"
  grep -q "^NAME" "$scratch/page" || fail "$tool.1.gz has no NAME section"
  grep -Eq "^ +$tool +- " "$scratch/page" || fail "$tool.1.gz does not name $tool"
  grep -q "$tool $version" "$scratch/page" || fail "$tool.1.gz does not carry version $version"
  grep -q -- "--help" "$scratch/page" || fail "$tool.1.gz lists no options"
done
LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$root/usr/share/man/man1/velliq-render.1.gz" | grep -q -- "--frames" ||
  fail "velliq-render.1.gz does not describe --frames"

# bash-completion loads completions/NAME when NAME is first completed: the
# file must then register a completion for NAME.
for f in "$root"/usr/share/bash-completion/completions/*; do
  name=$(basename "$f")
  bash -c 'source /usr/share/bash-completion/bash_completion && source "$1" && complete -p "$2"' \
    _ "$f" "$name" >/dev/null 2>&1 || fail "completions/$name registers no completion for $name"
done

# The installed module keeps its registration data through stripping.
"$root/usr/bin/velliq-info" "$root/usr/lib/velliq/Velliq.vxx" >"$scratch/info" ||
  fail "velliq-info cannot read the installed module"
grep -q "Velliq" "$scratch/info" || fail "velliq-info lists no effect for the installed module"

# A render from the unpacked tree, which finds its module in ../lib/velliq/
# by itself, equals the build tree's.
frame=$source/samples/coffee.png
(cd "$scratch" && env -u VELLIQ_MODULE "$root/usr/bin/velliq-render" "$frame" "$scratch/installed.png" \
  --radius 2 --threshold 0.12 --quiet) || fail "the installed velliq-render failed"
"$build/velliq-render" "$frame" "$scratch/built.png" --radius 2 --threshold 0.12 --quiet ||
  fail "the build tree's velliq-render failed"
cmp "$scratch/installed.png" "$scratch/built.png" || fail "installed and build-tree renders differ"
# The render changed the frame: a module that copied its input would pass
# the comparison above too.
"$build/velliq-render" "$frame" "$scratch/copy.png" --radius 0 --quiet
! cmp -s "$scratch/installed.png" "$scratch/copy.png" || fail "the render left the frame as it was"

# ---- cmake --install to /usr gives the same tree -----------------------------
DESTDIR=$scratch/destdir "$cmake" --install "$build" --prefix /usr --strip >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; fail "cmake --install failed"; }
listing() { (cd "$1" && find . -mindepth 1 -printf '%p %y %m\n' | LC_ALL=C sort); }
diff <(listing "$root/usr") <(listing "$scratch/destdir/usr") >&2 ||
  fail "cmake --install and the package install different files or modes"
diff -r "$root/usr" "$scratch/destdir/usr" >&2 || fail "cmake --install and the package install different bytes"

# Under another prefix the Python package goes where Python's sysconfig puts
# packages for that prefix, and nothing else moves.
prefix=$scratch/prefix
"$cmake" --install "$build" --prefix "$prefix" --strip >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; fail "cmake --install --prefix failed"; }
site=$(/usr/bin/python3 -c 'import sys, sysconfig; print(sysconfig.get_path("platlib", "posix_prefix", vars={"base": sys.argv[1], "platbase": sys.argv[1]}))' "$prefix")
[ -f "$site/velliq/__init__.py" ] || fail "cmake --install --prefix put the package elsewhere than $site"
diff <(listing "$root/usr" | grep -v '^\./lib/python3') <(listing "$prefix" | grep -v '^\./lib/python3') >&2 ||
  fail "cmake --install --prefix and the package install different files besides the Python package"

echo "package velliq_${version}_amd64.deb: all checks passed"
