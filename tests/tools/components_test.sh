#!/usr/bin/env bash
# Optional components (cmake/Components.cmake), on cpci-exec: where its libraries are missing
# (made so with CMAKE_DISABLE_FIND_PACKAGE_<package>) a library-only configure leaves it out
# with one message naming the Debian packages, and builds and installs everything else;
# CPCI_EXEC=ON makes the missing library a configure error, CPCI_EXEC=OFF leaves it out
# without a word about libraries, and with the libraries there it is built.
# usage: components_test.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/cpci-components.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
packages="libtomlplusplus-dev nlohmann-json3-dev"

# configure NAME [ARGS...]: a library-only configure into $work/NAME; its exit in $status.
configure() {
    local name=$1
    shift
    status=0
    cmake -S "$src" -B "$work/$name" -G "Unix Makefiles" -DCPCI_BUILD_TESTS=OFF "$@" \
        >"$work/$name.log" 2>&1 || status=$?
}
# (the list taken whole first: grep -q closing the pipe early would fail the writer)
has_target() {
    local targets
    targets=$(cmake --build "$work/$1" --target help)
    grep -qx '\.\.\. cpci-exec' <<<"$targets"
}
# The joined text of the log, so that a message CMake wrapped is matched whole.
text() { tr -s '\n ' '  ' <"$work/$1.log"; }

echo "== toml++ missing: left out with one message, the rest builds and installs"
configure auto -DCMAKE_DISABLE_FIND_PACKAGE_tomlplusplus=TRUE
[ "$status" -eq 0 ] || { cat "$work/auto.log"; fail "the configure failed"; }
[ "$(grep -c 'cpci-exec is left out' "$work/auto.log")" -eq 1 ] ||
    { cat "$work/auto.log"; fail "not exactly one message that cpci-exec is left out"; }
text auto | grep -qF "did not find tomlplusplus. To build it, install the Debian packages $packages" ||
    { cat "$work/auto.log"; fail "the message names neither what is missing nor the packages"; }
if has_target auto; then fail "cpci-exec is a target although toml++ is missing"; fi
cmake --build "$work/auto" -j2 >"$work/auto-build.log" 2>&1 ||
    { tail -n 30 "$work/auto-build.log"; fail "the build without cpci-exec failed"; }
cmake --install "$work/auto" --prefix "$work/prefix" >"$work/auto-install.log" 2>&1 ||
    { cat "$work/auto-install.log"; fail "the install without cpci-exec failed"; }
for f in lib/libcpci.so.1 include/cpci.h bin/gm_pmx_client bin/cpci-agent; do
    [ -e "$work/prefix/$f" ] || fail "$f is not installed"
done
for f in bin/cpci-exec etc/cpci share/man/man8/cpci-exec.8; do
    [ ! -e "$work/prefix/$f" ] || fail "$f is installed although cpci-exec was left out"
done

echo "== CPCI_EXEC=ON and nlohmann-json missing: a configure error naming it and the packages"
configure on -DCPCI_EXEC=ON -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=TRUE
[ "$status" -ne 0 ] || { cat "$work/on.log"; fail "the configure passed"; }
text on | grep -qF "CPCI_EXEC=ON, but cpci-exec cannot be built: the configure did not find nlohmann_json; install the Debian packages $packages" ||
    { cat "$work/on.log"; fail "the error does not name what is missing and the packages"; }

echo "== CPCI_EXEC=OFF: left out without looking"
configure off -DCPCI_EXEC=OFF
[ "$status" -eq 0 ] || { cat "$work/off.log"; fail "the configure failed"; }
grep -qF "cpci-exec is left out (CPCI_EXEC=OFF)" "$work/off.log" || fail "no word that it is off"
if grep -qF "did not find" "$work/off.log"; then fail "CPCI_EXEC=OFF still looked for libraries"; fi
if has_target off; then fail "cpci-exec is a target with CPCI_EXEC=OFF"; fi

echo "== the libraries there: built, without a message"
configure found
[ "$status" -eq 0 ] || { cat "$work/found.log"; fail "the configure failed"; }
has_target found || fail "cpci-exec is not a target although its libraries are there"
if grep -qF "left out" "$work/found.log"; then fail "a message although nothing is missing"; fi
echo PASS
