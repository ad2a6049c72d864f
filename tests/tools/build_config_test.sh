#!/usr/bin/env bash
# How a user's configure sets the build up: without CMAKE_BUILD_TYPE it builds optimised with
# debug information, a type given (also an empty one) is kept, and warnings are errors only
# with CPCI_WERROR=ON. Checked on the compile commands CMake writes, which are what make runs.
# usage: build_config_test.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/cpci-build-config.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# configure NAME [ARGS...]: a library-only configure into $work/NAME, as the README has it.
configure() {
    local name=$1
    shift
    env -u CMAKE_BUILD_TYPE cmake -S "$src" -B "$work/$name" -G "Unix Makefiles" \
        -DCPCI_BUILD_TESTS=OFF "$@" >"$work/$name.log" 2>&1 ||
        { cat "$work/$name.log"; fail "configuring $name"; }
}
cached() { sed -n "s/^$2:[A-Z]*=//p" "$work/$1/CMakeCache.txt"; }
# The compile command of the library's own sources (not the examples').
# (taken whole before the first line is picked: grep -m1 closing the pipe early would make the
# writer fail under pipefail)
command_of() {
    local all
    all=$(grep '"command"' "$work/$1/compile_commands.json" | grep 'cpci/.*\.cpp' || true)
    [ -n "$all" ] || fail "$1: no compile command for the library"
    head -n 1 <<<"$all"
}

echo "== no build type given: RelWithDebInfo, warnings on but not errors"
configure plain
[ "$(cached plain CMAKE_BUILD_TYPE)" = RelWithDebInfo ] ||
    fail "build type is '$(cached plain CMAKE_BUILD_TYPE)', expected RelWithDebInfo"
line=$(command_of plain)
for flag in -O2 -g -Wall -Wextra; do
    grep -q -- " $flag " <<<"$line" || fail "no $flag in: $line"
done
if grep -q -- '-Werror\b' <<<"$(sed 's/-Werror=[a-z-]*//g' "$work/plain/compile_commands.json")"; then
    fail "a build without CPCI_WERROR compiles with -Werror"
fi
# A second configure of the same folder keeps what the first chose.
configure plain
[ "$(cached plain CMAKE_BUILD_TYPE)" = RelWithDebInfo ] || fail "reconfigure changed the build type"

echo "== a type given is kept, an empty one too"
configure debug -DCMAKE_BUILD_TYPE=Debug
[ "$(cached debug CMAKE_BUILD_TYPE)" = Debug ] || fail "Debug was not kept"
configure empty -DCMAKE_BUILD_TYPE=
[ -z "$(cached empty CMAKE_BUILD_TYPE)" ] || fail "an empty build type became '$(cached empty CMAKE_BUILD_TYPE)'"
CMAKE_BUILD_TYPE=MinSizeRel cmake -S "$src" -B "$work/fromenv" -G "Unix Makefiles" \
    -DCPCI_BUILD_TESTS=OFF >"$work/fromenv.log" 2>&1 || { cat "$work/fromenv.log"; fail "configuring fromenv"; }
[ "$(cached fromenv CMAKE_BUILD_TYPE)" = MinSizeRel ] || fail "CMAKE_BUILD_TYPE from the environment was not kept"

echo "== CPCI_WERROR=ON makes warnings errors, for the library and the example"
configure werror -DCPCI_WERROR=ON
grep -q -- ' -Werror ' <<<"$(command_of werror)" || fail "CPCI_WERROR=ON: no -Werror for the library"
grep '"command"' "$work/werror/compile_commands.json" | grep 'minimal_provider\.c' | grep -q -- ' -Werror ' ||
    fail "CPCI_WERROR=ON: no -Werror for the example"
echo "PASS"
