#!/usr/bin/env bash
# Builds the two .debs from the build tree (velliq: tools, module, man pages,
# completion; python3-velliq: the Python package and velliq-farm), checks
# them the way Debian would (control fields, dependencies, lintian), unpacks
# them into a scratch root and uses them there as an installed copy:
# --version, man pages, the module found from the installed tools and from
# the installed Python package, a render equal to the build tree's. Then dpkg
# installs and removes both, for real but into a scratch root with a copy of
# this machine's package database (dpkg --root: the machine's own /usr and
# database are never touched, and nothing is left behind). Last,
# `cmake --install` to /usr must give the same tree, byte for byte, and to
# another prefix the same files but the Python package, which goes where
# Python puts packages for that prefix.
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
for tool in dpkg-deb dpkg lintian man apt-get; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup.sh installs it)"
done
[ -r /usr/share/bash-completion/bash_completion ] ||
  fail "bash-completion is not installed (scripts/setup.sh installs it)"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
tools=(velliq-render velliq-info velliq-noise)

# ---- The packages ----------------------------------------------------------
"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/pkg" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack could not build the packages"; }
deb=$scratch/pkg/velliq_${version}_amd64.deb
pydeb=$scratch/pkg/python3-velliq_${version}_amd64.deb
for f in "$deb" "$pydeb"; do
  [ -f "$f" ] || fail "no $(basename "$f"); cpack made: $(ls "$scratch/pkg")"
done
made=$(cd "$scratch/pkg" && ls -- *.deb | tr '\n' ' ')
[ "$made" = "python3-velliq_${version}_amd64.deb velliq_${version}_amd64.deb " ] ||
  fail "cpack made other packages than velliq and python3-velliq: $made"

field() { dpkg-deb -f "$1" "$2"; }
listing() { (cd "$1" && find . -mindepth 1 -printf '%p %y %m\n' | LC_ALL=C sort); }
names() { sed -E 's/ *\([^)]*\)//g; s/, */\n/g' <<<"$1"; }
for f in "$deb" "$pydeb"; do
  name=$(basename "$f" | sed 's/_.*//')
  [ "$(field "$f" Package)" = "$name" ] || fail "Package is '$(field "$f" Package)', not $name"
  [ "$(field "$f" Version)" = "$version" ] || fail "$name: Version is '$(field "$f" Version)', not $version"
  [ "$(field "$f" Architecture)" = amd64 ] || fail "$name: Architecture is '$(field "$f" Architecture)'"
done
# Nothing to run on install or removal but the Python modules' bytecode:
# velliq's module is loaded by its path, and no package has a postrm, so
# `dpkg -r` leaves nothing behind waiting for a purge.
scripts() { dpkg-deb --ctrl-tarfile "$1" | tar -t | sed -En 's,^(\./)?((pre|post)(inst|rm))$,\2,p' | sort | tr '\n' ' '; }
[ -z "$(scripts "$deb")" ] || fail "velliq has maintainer scripts: $(scripts "$deb")"
[ "$(scripts "$pydeb")" = "postinst prerm " ] ||
  fail "python3-velliq has maintainer scripts '$(scripts "$pydeb")', not postinst and prerm"
[ "$(field "$pydeb" Section)" = python ] || fail "python3-velliq: Section is '$(field "$pydeb" Section)'"

# velliq depends on what its binaries link, computed by dpkg-shlibdeps, and
# on nothing of Python's.
depends=$(field "$deb" Depends)
for lib in libc6 libstdc++6 libpng16-16 libtiff6; do
  names "$depends" | grep -Fqx "$lib" || fail "velliq: Depends lacks $lib: $depends"
done
! names "$depends" | grep -q python || fail "velliq depends on Python: $depends"
[ -z "$(field "$deb" Recommends)" ] || fail "velliq recommends: $(field "$deb" Recommends)"
# python3-velliq: the module from velliq of the same version, this Python
# version, numpy and Dask, and the libraries the binding links.
pydepends=$(field "$pydeb" Depends)
for dep in "velliq (= $version)" "python3 (>= 3." "python3 (<< 3."; do
  grep -Fq "$dep" <<<"$pydepends" || fail "python3-velliq: Depends lacks $dep: $pydepends"
done
for dep in python3-numpy python3-dask libc6 libpng16-16; do
  names "$pydepends" | grep -Fqx "$dep" || fail "python3-velliq: Depends lacks $dep: $pydepends"
done
names "$(field "$pydeb" Recommends)" | grep -Fqx python3-distributed ||
  fail "python3-velliq does not recommend python3-distributed: $(field "$pydeb" Recommends)"

# No file is in both packages (dpkg would refuse the second).
both=$(comm -12 <(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort) \
                <(dpkg-deb --fsys-tarfile "$pydeb" | tar -t | grep -v '/$' | sort))
[ -z "$both" ] || fail "files in both packages: $both"

lintian --fail-on error,warning "$deb" "$pydeb" >"$scratch/lintian.log" 2>&1 ||
  { cat "$scratch/lintian.log" >&2; fail "lintian reports errors or warnings"; }

# Every dependency can be had from the configured archive (or is installed).
apt-get install --simulate -q -o Debug::NoLocking=1 "$deb" "$pydeb" >"$scratch/apt.log" 2>&1 ||
  { cat "$scratch/apt.log" >&2; fail "apt cannot resolve the packages' dependencies"; }

# ---- Unpacked, as dpkg would install it --------------------------------------
root=$scratch/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -x "$pydeb" "$scratch/pyroot"
for tree in "$root" "$scratch/pyroot"; do
  outside=$(find "$tree" -mindepth 1 -maxdepth 1 ! -name usr)
  [ -z "$outside" ] || fail "files outside /usr: $outside"
done
for f in bin/velliq-render bin/velliq-info bin/velliq-noise lib/velliq/Velliq.vxx \
         share/doc/velliq/README.md share/doc/velliq/LICENSE \
         share/doc/velliq/copyright share/doc/velliq/changelog.gz \
         share/man/man1/velliq-render.1.gz share/man/man1/velliq-info.1.gz \
         share/man/man1/velliq-noise.1.gz \
         share/bash-completion/completions/velliq-render \
         share/bash-completion/completions/velliq-info \
         share/bash-completion/completions/velliq-noise; do
  [ -f "$root/usr/$f" ] || fail "velliq has no /usr/$f"
done
for f in bin/velliq-farm lib/python3/dist-packages/velliq/__init__.py \
         lib/python3/dist-packages/velliq/py.typed lib/python3/dist-packages/velliq/_native.pyi \
         share/man/man1/velliq-farm.1.gz share/bash-completion/completions/velliq-farm \
         share/doc/python3-velliq/copyright share/doc/python3-velliq/changelog.gz; do
  [ -f "$scratch/pyroot/usr/$f" ] || fail "python3-velliq has no /usr/$f"
done
ls "$scratch/pyroot/usr/lib/python3/dist-packages/velliq/"_native.cpython-3*-linux-gnu.so >/dev/null ||
  fail "python3-velliq has no binding"
[ ! -e "$scratch/pyroot/usr/lib/velliq" ] || fail "python3-velliq carries a module of its own"
# From here on, both packages unpacked into one tree, as installed together.
cp -a "$scratch/pyroot/." "$root/"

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

# The unpacked Python package imports with Debian's Python, finds velliq's
# module in /usr/lib/velliq/ by itself, renders as velliq-render does, and
# the unpacked velliq-farm finds the package beside it.
site=$root/usr/lib/python3/dist-packages
out=$(cd "$scratch" && env -u VELLIQ_MODULE PYTHONPATH="$site" /usr/bin/python3 -c '
import sys, velliq
print(velliq.__file__)
print(velliq.module_path())
print(velliq.__version__)' 2>&1) || fail "the unpacked Python package does not import: $out"
[ "$out" = "$site/velliq/__init__.py
$root/usr/lib/velliq/Velliq.vxx
$version" ] || fail "the unpacked Python package says: $out"
farm=$(cd "$scratch" && env -u VELLIQ_MODULE -u PYTHONPATH "$root/usr/bin/velliq-farm" --version 2>&1) ||
  fail "the unpacked velliq-farm failed: $farm"
[ "${farm%%$'\n'*}" = "velliq-farm $version" ] || fail "velliq-farm --version says: ${farm%%$'\n'*}"

# ---- Installed and removed by dpkg -------------------------------------------
# Into a scratch root whose package database is a copy of this machine's
# (the installed packages and their file lists, without velliq's own and
# without triggers), so that dpkg checks the dependencies against what is
# really installed here, unpacks, configures, and removes as on a real
# system. python3-velliq's maintainer scripts run outside the scratch root
# (--force-script-chrootless, which has no shell to chroot into) and work on
# DPKG_ROOT, which dpkg sets to the scratch root.
sys=$scratch/system
admin=$sys/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
awk -v RS= -v ORS='\n\n' '!/^Package: (velliq|python3-velliq)\n/' /var/lib/dpkg/status >"$admin/status"
find /var/lib/dpkg/info -maxdepth 1 -name '*.list' ! -name 'velliq.list' ! -name 'python3-velliq.list' \
  -exec cp -t "$admin/info" {} +
[ ! -f /var/lib/dpkg/diversions ] || cp /var/lib/dpkg/diversions "$admin/"
sdpkg() { dpkg --root="$sys" --log="$scratch/dpkg.log" --force-script-chrootless "$@"; }
state() { dpkg-query --admindir="$admin" -W -f='${db:Status-Status}' "$1" 2>/dev/null || echo "not-installed"; }

# python3-velliq alone is unpacked but not configured: it needs velliq.
! sdpkg -i "$pydeb" >"$scratch/dpkg.out" 2>&1 || fail "dpkg installed python3-velliq without velliq"
grep -q "depends on velliq" "$scratch/dpkg.out" || fail "dpkg gave another reason: $(cat "$scratch/dpkg.out")"
sdpkg -r python3-velliq >/dev/null 2>&1 || fail "dpkg cannot remove the unconfigured python3-velliq"

sdpkg -i "$deb" "$pydeb" >"$scratch/dpkg.out" 2>&1 || fail "dpkg -i failed: $(cat "$scratch/dpkg.out")"
for p in velliq python3-velliq; do
  [ "$(state $p)" = installed ] || fail "$p is '$(state $p)' after dpkg -i, not installed"
done
# What dpkg installed is what the packages hold.
diff <(listing "$root/usr") <(listing "$sys/usr") >&2 ||
  fail "dpkg installed other files than the packages hold"
(cd "$scratch" && env -u VELLIQ_MODULE "$sys/usr/bin/velliq-render" "$frame" "$scratch/dpkg.png" \
  --radius 2 --threshold 0.12 --quiet) || fail "the dpkg-installed velliq-render failed"
cmp "$scratch/dpkg.png" "$scratch/built.png" || fail "dpkg-installed and build-tree renders differ"
# An import as root writes bytecode into the package's folder; removal must
# take it away too.
(cd "$scratch" && env -u VELLIQ_MODULE -u PYTHONDONTWRITEBYTECODE PYTHONPATH="$sys/usr/lib/python3/dist-packages" \
  /usr/bin/python3 -c 'import velliq, velliq.dask, velliq.farm') || fail "the dpkg-installed package does not import"
ls "$sys/usr/lib/python3/dist-packages/velliq/__pycache__/"*.pyc >/dev/null 2>&1 ||
  fail "the import wrote no bytecode: the removal check below would prove nothing"

# velliq cannot go while python3-velliq needs it; both go together, leaving
# no file and no package in the config-files state.
! sdpkg -r velliq >/dev/null 2>&1 || fail "dpkg removed velliq from under python3-velliq"
[ "$(state velliq)" = installed ] || fail "velliq is '$(state velliq)' after a refused removal"
sdpkg -r python3-velliq velliq >"$scratch/dpkg.out" 2>&1 || fail "dpkg -r failed: $(cat "$scratch/dpkg.out")"
for p in velliq python3-velliq; do
  [ "$(state $p)" = not-installed ] || fail "$p is '$(state $p)' after dpkg -r"
done
left=$(find "$sys" -path "$admin" -prune -o ! -type d -print)
[ -z "$left" ] || fail "dpkg -r left files behind: $left"

# ---- cmake --install to /usr gives the same tree -----------------------------
DESTDIR=$scratch/destdir "$cmake" --install "$build" --prefix /usr --strip >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; fail "cmake --install failed"; }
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

echo "packages velliq_${version}_amd64.deb and python3-velliq_${version}_amd64.deb: all checks passed"
