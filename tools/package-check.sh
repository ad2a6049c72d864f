#!/usr/bin/env bash
# Builds the Debian packages, checks them with lintian, installs them on this machine, builds
# the example provider against the system paths (pkg-config and find_package) and runs it
# against the packaged cpci-agent, renders the installed manual pages with warnings on, then
# checks cpci-exec's configuration as shipped and runs one of its examples under the packaged
# cpci-agent, imports the Python package and runs a Python provider and its tests on the
# installed files, purges the packages and checks that none of their files is left.
#
# It installs into /usr: run it as root on a machine you can spare (CI does). The packages are
# purged again whatever happens, so that later builds never pick up an installed copy.
# usage: tools/package-check.sh [BUILD_DIR]   (default build/package, the package preset's)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build/package}
packages=(libcpci1 libcpci-dev gm-pmx-client cpci-tools cpci-exec python3-cpci cpci-bridge)
fail() { echo "FAIL: $*" >&2; exit 1; }
# dpkg's state of a package: empty when dpkg does not know it.
state() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true; }

[ "$(id -u)" -eq 0 ] || fail "installs packages: run as root"
for p in "${packages[@]}"; do
    case $(state "$p") in
        "" | *not-installed) ;;
        *) fail "$p is installed already; purge it first (dpkg --purge ${packages[*]})" ;;
    esac
done

work=$(mktemp -d "${TMPDIR:-/tmp}/cpci-packages.XXXXXX")
installed=0
cleanup() {
    if [ "$installed" -eq 1 ]; then dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

# build_packages: the packages (and their -dbgsym packages) of $build, from scratch when it is
# the preset's folder.
build_packages() {
    rm -f "$build"/*.deb "$build"/*.ddeb
    if [ "$build" = "$src/build/package" ]; then
        rm -rf "$build"
        (cd "$src" && cmake --workflow --preset package) >"$work/build.log" 2>&1 ||
            { tail -50 "$work/build.log"; fail "building the packages"; }
    else
        cpack -G DEB --config "$build/CPackConfig.cmake" >"$work/build.log" 2>&1 ||
            { tail -50 "$work/build.log"; fail "cpack"; }
    fi
}
echo "== build the packages (cmake --workflow --preset package)"
build_packages
# Two builds of one commit give the same packages, byte for byte: dates come from the last
# commit (or SOURCE_DATE_EPOCH), not from the clock.
mkdir "$work/first"
cp "$build"/*.deb "$build"/*.ddeb "$work/first/"
echo "== build them again: the same packages"
sleep 1  # a clock that leaks into a file then shows
build_packages
for first in "$work/first"/*; do
    name=$(basename "$first")
    again=$build/$name
    [ -f "$again" ] || fail "the second build has no $name"
    case $name in
        *.ddeb)
            # cpack stamps the debug files it splits off with the time of packaging, whatever
            # SOURCE_DATE_EPOCH says: for these the control data and the files must match.
            mkdir "$work/ddeb1" "$work/ddeb2"
            dpkg-deb -R "$first" "$work/ddeb1"
            dpkg-deb -R "$again" "$work/ddeb2"
            diff -r "$work/ddeb1" "$work/ddeb2" >/dev/null ||
                fail "$name: the files differ between two builds of the same commit"
            rm -rf "$work/ddeb1" "$work/ddeb2"
            ;;
        *)
            if ! cmp -s "$first" "$again"; then
                diff <(dpkg-deb -c "$first") <(dpkg-deb -c "$again") || true
                fail "$name differs between two builds of the same commit"
            fi
            ;;
    esac
done
[ "$(ls "$build"/*.deb "$build"/*.ddeb | wc -l)" -eq "$(ls "$work/first" | wc -l)" ] ||
    fail "the second build made other packages"
# Every package carries the project's version.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"
debs=()
for p in "${packages[@]}"; do
    deb=$(find "$build" -maxdepth 1 -name "${p}_*.deb")
    [ -n "$deb" ] && [ "$(wc -l <<<"$deb")" -eq 1 ] || fail "no single package file for $p"
    debs+=("$deb")
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$p: version is not $version"
    echo "$p $version: $(dpkg-deb -f "$deb" Depends)"
done

echo "== package contents and relations"
# The files each package owns, for the check after the purge; none may exist before.
for deb in "${debs[@]}"; do
    dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|; s|/$||' | grep -v '^/\?$' >>"$work/paths"
    # The directories among them: on a merged-/usr system some (/lib) are links to a directory.
    dpkg-deb --fsys-tarfile "$deb" | tar -tv | awk '$1 ~ /^d/ {print $NF}' |
        sed 's|^\./|/|; s|/$||' | grep -v '^/\?$' >>"$work/dirs" || true
done
# A directory of a package that is a link to a directory here (/lib -> usr/lib) is the
# system's, as /usr/bin is.
system_link_dir() { [ -L "$1" ] && [ -d "$1" ] && grep -qxF "$1" "$work/dirs"; }
while read -r path; do
    [ -d "$path" ] && [ ! -L "$path" ] && continue  # shared directories such as /usr/bin
    system_link_dir "$path" && continue
    [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path exists before the install"
done <"$work/paths"
# The libraries' computed dependencies and the development package's exact version.
[ "$(dpkg-deb -f "${debs[1]}" Depends)" = "libcpci1 (= $version)" ] ||
    fail "libcpci-dev must depend on libcpci1 (= $version)"
# (Output is taken whole before grep -q looks at it: grep closing a pipe early would make the
# writer fail under pipefail.)
for i in 0 2 3 4; do
    depends=$(dpkg-deb -f "${debs[$i]}" Depends)
    grep -q 'libc6 (>=' <<<"$depends" || fail "${packages[$i]}: no computed libc6 dependency"
done
# gm_pmx_client carries the library inside and loads only the runtime, from libcpci1.
depends=$(dpkg-deb -f "${debs[2]}" Depends)
grep -qF "libcpci1 (>= $version)" <<<"$depends" || fail "gm-pmx-client must depend on libcpci1 (>= $version)"
# cpci-exec likewise; its configuration file is a conffile.
depends=$(dpkg-deb -f "${debs[4]}" Depends)
grep -qF "libcpci1 (>= $version)" <<<"$depends" || fail "cpci-exec must depend on libcpci1 (>= $version)"
control=$(dpkg-deb -I "${debs[4]}" conffiles)
[ "$control" = "/etc/cpci/exec.toml" ] || fail "cpci-exec: conffile is '$control'"
[ "$(dpkg-deb -f "${debs[5]}" Architecture)" = all ] || fail "python3-cpci must be architecture all"
[ "$(dpkg-deb -f "${debs[5]}" Depends)" = "python3:any, libcpci1 (= $version)" ] ||
    fail "python3-cpci must depend on python3 and libcpci1 (= $version)"
[ "$(dpkg-deb -f "${debs[1]}" Suggests)" = "cpci-tools" ] || fail "libcpci-dev must suggest cpci-tools"
# Debug symbols: a -dbgsym package beside each package with binaries, holding the debug
# information of each of them under its build id; the binaries themselves carry none.
for i in 0 2 3 4; do
    p=${packages[$i]}
    ddeb=$(find "$build" -maxdepth 1 -name "${p}-dbgsym_${version}_*.ddeb")
    [ -n "$ddeb" ] || fail "no ${p}-dbgsym package"
    [ "$(dpkg-deb -f "$ddeb" Depends)" = "$p (= $version)" ] || fail "${p}-dbgsym must depend on $p (= $version)"
    dpkg-deb -x "${debs[$i]}" "$work/unpacked-$p"
    dpkg-deb -x "$ddeb" "$work/unpacked-$p-dbgsym"
    elves=0
    while read -r file; do
        [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
        elves=$((elves + 1))
        id=$(readelf -n "$file" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
        [ -n "$id" ] || fail "$p: ${file#$work/} has no build id"
        debug=$work/unpacked-$p-dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
        [ -f "$debug" ] || fail "${p}-dbgsym has no debug file for ${file#$work/unpacked-$p}"
        sections=$(readelf -S "$debug")
        grep -q '\.debug_info' <<<"$sections" || fail "${p}-dbgsym: $debug holds no debug information"
        sections=$(readelf -S "$file")
        grep -q '\.debug_info' <<<"$sections" && fail "$p: ${file#$work/unpacked-$p} is not stripped"
    done < <(find "$work/unpacked-$p" -type f)
    [ "$elves" -gt 0 ] || fail "$p: no binaries found"
done
control=$(dpkg-deb -I "${debs[0]}" shlibs)
grep -qx "libcpci 1 libcpci1 (>= $version)" <<<"$control" || fail "libcpci1: shlibs"
control=$(dpkg-deb -I "${debs[0]}" triggers)
grep -qx "activate-noawait ldconfig" <<<"$control" || fail "libcpci1: ldconfig trigger"

echo "== lintian (fails on errors; warnings are listed)"
lintian --fail-on error "${debs[@]}" 2>&1 | grep -v 'running with root privileges' | tee "$work/lintian.log" ||
    true
# lintian's status is lost in the pipe above: look at its output instead.
if grep -q '^E: ' "$work/lintian.log"; then fail "lintian reports errors"; fi

echo "== install"
installed=1
dpkg -i "${debs[@]}" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
libdir=/usr/lib/$multiarch
[ "$(pkg-config --variable=libdir cpci)" -ef "$libdir" ] || fail "pkg-config's libdir is not $libdir"
[ "$(pkg-config --modversion cpci)" = "$version" ] || fail "cpci.pc has another version than $version"
[ "$(/usr/bin/cpci-agent --version)" = "cpci-agent $version" ] || fail "cpci-agent --version is not $version"
[ "$(/usr/bin/cpci-exec --version)" = "cpci-exec $version" ] || fail "cpci-exec --version is not $version"
header=$(sed -n 's/^#define CPCI_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' /usr/include/cpci.h | paste -sd.)
[ "$header" = "$version" ] || fail "/usr/include/cpci.h says '$header', the packages $version"
flags=$(pkg-config --cflags --libs cpci)
[[ $flags != *..* ]] || fail "pkg-config gives paths with '..': $flags"
[ -f "$libdir/libcpci.so.$version" ] || fail "libcpci.so.$version not in $libdir"
[ -f "$libdir/cmake/cpci/cpciConfig.cmake" ] || fail "CMake package not in $libdir/cmake/cpci"
dynamic=$(readelf -d "$libdir/libcpci.so.1" "$libdir/libpxvrt.so.1" /usr/bin/gm_pmx_client /usr/bin/cpci-agent \
    /usr/bin/cpci-exec)
grep -Eq 'R(UN)?PATH' <<<"$dynamic" && fail "an installed binary carries a run path"
libs=$(ldd /usr/bin/gm_pmx_client)
grep -q "libpxvrt.so.1 => .*/$multiarch/libpxvrt.so.1" <<<"$libs" || fail "gm_pmx_client does not load libpxvrt.so.1"
grep -q libcpci <<<"$libs" && fail "gm_pmx_client loads libcpci.so.1"
libs=$(ldd /usr/bin/cpci-exec)
grep -q "libpxvrt.so.1 => .*/$multiarch/libpxvrt.so.1" <<<"$libs" || fail "cpci-exec does not load libpxvrt.so.1"
grep -q libcpci <<<"$libs" && fail "cpci-exec loads libcpci.so.1"
cache=$(ldconfig -p)
grep -q "libcpci.so.1 (.*) => .*/$multiarch/libcpci.so.1" <<<"$cache" || fail "libcpci.so.1 not in the linker cache"

echo "== manual pages render without warnings"
for page in 1:cpci-agent 8:gm_pmx_client 8:cpci-exec 3:libcpci; do
    file=$(man -w "${page%%:*}" "${page#*:}") || fail "man ${page#*:}: not found"
    zcat "$file" >"$work/page"
    grep -q "^\.TH .* \"cpci $version\"" "$work/page" || fail "$file does not carry version $version"
    # Both print warnings but exit with 0 all the same: any output fails.
    warnings=$( { LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$file" >/dev/null; } 2>&1)
    warnings+=$(groff -ww -man -z "$work/page" 2>&1)
    [ -z "$warnings" ] || fail "$file: $warnings"
done

echo "== the installed guides: each page names its package's doc folder, every reference resolves"
for page in 1:cpci-agent:cpci-tools 8:gm_pmx_client:gm-pmx-client 3:libcpci:libcpci-dev; do
    IFS=: read -r section name package <<<"$page"
    text=$(zcat "$(man -w "$section" "$name")")
    grep -qxF ".IR /usr/share/doc/$package ." <<<"$text" || fail "$name($section) does not name /usr/share/doc/$package"
done
"$src/tools/doc-refs-check.sh" /usr/share/doc/libcpci-dev /usr/share/doc/gm-pmx-client \
    /usr/share/doc/cpci-tools /usr/share/doc/cpci-exec || fail "an installed guide refers to a file its package does not install"

echo "== example through pkg-config, against the system paths"
unset PKG_CONFIG_PATH
mkdir "$work/pc"
make -C "$work/pc" -f "$src/examples/Makefile" CFLAGS="-O2 -Wall -Wextra -Wpedantic -Werror" \
    >"$work/make.log" 2>&1 || { cat "$work/make.log"; fail "make"; }
# shellcheck disable=SC2046
cc -std=c99 "$src/examples/minimal_provider.c" $(pkg-config --cflags --libs cpci) -o "$work/pc/one_line" ||
    fail "the one-line cc command"

echo "== example through CMake: find_package(cpci), against the system paths"
cmake -S "$src/examples" -B "$work/cmake" >"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log"; fail "configuring the example"; }
grep -q "cpci_DIR:PATH=$libdir/cmake/cpci" "$work/cmake/CMakeCache.txt" ||
    fail "find_package(cpci) did not find the installed package"
cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "building the example"; }

# (-ef: with a merged /usr the loader may name the same file under /lib)
libs=$(ldd "$work/cmake/minimal_provider")
[ "$(awk '$1 == "libcpci.so.1" {print $3}' <<<"$libs")" -ef "$libdir/libcpci.so.1" ] ||
    fail "the CMake build does not use $libdir/libcpci.so.1"

run() {  # run NAME PROGRAM: a session with rows, an error, an event and tasks
    echo "== run $1 against /usr/bin/cpci-agent"
    local out=$work/$1.out
    /usr/bin/cpci-agent -t 10 -e 'start Parts SITE=north' -e 'collect Parts expect=rows:2' \
        -e 'start Parts SITE=mars' -e 'collect Parts expect=error:1' -e 'task ping expect=rc:0' \
        -e 'task event expect=rc:0' -- "$2" >"$out" 2>&1 || { cat "$out"; fail "$1: session failed"; }
    grep -qxF "  1  bolt-m6  north  1200" "$out" || { cat "$out"; fail "$1: row missing"; }
}
run make-shared "$work/pc/minimal_provider"
run make-static "$work/pc/minimal_provider_static"
run one-line "$work/pc/one_line"
run cmake-shared "$work/cmake/minimal_provider"
run cmake-static "$work/cmake/minimal_provider_static"

echo "== the packaged gm_pmx_client registers with the packaged cpci-agent"
out=$work/gm.out
TALVENHOME=$src/examples/sample_install /usr/bin/cpci-agent -t 10 -e shutdown -- /usr/bin/gm_pmx_client \
    >"$out" 2>&1 || { cat "$out"; fail "gm_pmx_client session failed"; }
grep -q 'Packet_References' "$out" || { cat "$out"; fail "gm_pmx_client did not register its groups"; }

echo "== the packaged cpci-exec: its configuration as shipped, an example under the packaged cpci-agent"
[ -d /etc/cpci/exec.d ] && [ -z "$(ls -A /etc/cpci/exec.d)" ] || fail "/etc/cpci/exec.d is not an empty folder"
out=$work/exec-check.out
/usr/bin/cpci-exec --check >"$out" 2>&1 || { cat "$out"; fail "cpci-exec --check of the shipped configuration"; }
grep -q "configuration OK: 1 file(s), 0 table(s), 0 task(s)" "$out" ||
    { cat "$out"; fail "the shipped /etc/cpci/exec.toml must define nothing"; }
example=/usr/share/doc/cpci-exec/examples/cached.toml
[ -f "$example" ] || fail "$example is not installed"
out=$work/exec.out
/usr/bin/cpci-agent -t 10 -e 'collect LoadAverage expect=rows:1' -e 'task none expect=rc:127' \
    -- /usr/bin/cpci-exec --config "$example" >"$out" 2>&1 || { cat "$out"; fail "cpci-exec session failed"; }
grep -q 'LoadAverage' "$out" || { cat "$out"; fail "cpci-exec did not register its table"; }

echo "== the packaged cpci-bridge: its configuration as shipped starts nothing, an example runs once"
[ "$(dpkg-deb -I "${debs[6]}" conffiles)" = "/etc/cpci/bridge.toml" ] || fail "cpci-bridge: conffiles"
[ -d /etc/cpci/bridge.d ] && [ -z "$(ls -A /etc/cpci/bridge.d)" ] || fail "/etc/cpci/bridge.d is not an empty folder"
[ -f /lib/systemd/system/cpci-bridge.service ] || fail "cpci-bridge.service is not installed"
out=$work/bridge-check.out
/usr/sbin/cpci-bridge --check >"$out" 2>&1 || { cat "$out"; fail "cpci-bridge --check of the shipped configuration"; }
grep -q "0 provider(s), 0 collection(s)" "$out" || { cat "$out"; fail "the shipped /etc/cpci/bridge.toml must start nothing"; }
file=$(man -w 8 cpci-bridge) || fail "man cpci-bridge: not found"
warnings=$( { LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$file" >/dev/null; } 2>&1)
[ -z "$warnings" ] || fail "$file: $warnings"
(cd /usr/share/doc/cpci-bridge/examples/bridge && /usr/sbin/cpci-bridge --once --config bridge.toml) >"$out" 2>&1 ||
    { cat "$out"; fail "cpci-bridge --once of its example"; }
grep -q '^cpci_disk_use_size_bytes{' "$out" || { cat "$out"; fail "the bridge's example gave no disk series"; }
"$src/tools/doc-refs-check.sh" /usr/share/doc/cpci-bridge || fail "the bridge's guide refers to a file its package does not install"

echo "== the Python package on the installed library"
# From a folder of its own, so that nothing of the source tree is imported instead.
mkdir "$work/py"
loaded=$(cd "$work/py" && env -u CPCI_LIBRARY -u PYTHONPATH /usr/bin/python3 -c \
    'import cpci; print(cpci.__version__, cpci.load_library())') || fail "import cpci"
[ "$loaded" = "$version $libdir/libcpci.so.$version" ] || fail "import cpci: '$loaded'"
[ -f /usr/lib/python3/dist-packages/cpci/py.typed ] || fail "python3-cpci has no py.typed"
# The example and its test that python.md names, as the package ships them beside it.
pyexamples=/usr/share/doc/python3-cpci/examples
for file in disk_provider.py test_disk_provider.py; do
    [ -f "$pyexamples/$file" ] || fail "python3-cpci has no $pyexamples/$file"
done
out=$work/py.out
(cd "$work/py" && env -u CPCI_LIBRARY -u PYTHONPATH /usr/bin/cpci-agent -t 10 \
    -e 'task refresh expect=rc:0' -e 'collect Disks expect=rows' -- \
    /usr/bin/python3 "$pyexamples/disk_provider.py") >"$out" 2>&1 ||
    { cat "$out"; fail "the Python example's session failed"; }
grep -q "registration: protocol 6, multithreaded, 1 group" "$out" || { cat "$out"; fail "no Python registration"; }
(cd "$work/py" && env -u CPCI_LIBRARY -u PYTHONPATH PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 \
    -m pytest -q -p no:cacheprovider "$pyexamples") >"$out" 2>&1 ||
    { cat "$out"; fail "the Python example's tests on the installed package"; }

echo "== purge"
dpkg --purge "${packages[@]}" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --purge"; }
installed=0
for p in "${packages[@]}"; do
    case $(state "$p") in
        "" | *not-installed) ;;
        *) fail "$p is still installed after the purge: $(state "$p")" ;;
    esac
done
left=()
while read -r path; do
    [ -e "$path" ] || [ -L "$path" ] || continue
    [ -d "$path" ] && [ ! -L "$path" ] && [ -n "$(ls -A "$path")" ] && continue  # shared, not ours
    system_link_dir "$path" && continue
    left+=("$path")
done <"$work/paths"
[ ${#left[@]} -eq 0 ] || fail "left behind after the purge: ${left[*]}"
pkg-config --exists cpci 2>/dev/null && fail "cpci.pc is still found"
[ ! -e /usr/lib/python3/dist-packages/cpci ] || fail "the cpci Python package is still there"
cache=$(ldconfig -p)
grep -q 'libcpci\|libpxvrt' <<<"$cache" && fail "libcpci is still in the linker cache"
echo "PASS"
