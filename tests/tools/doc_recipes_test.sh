#!/usr/bin/env bash
# Builds the providers of the guide's "Periodic events" recipes (the C blocks whose fence names
# a file, ```c ticker_*.c) against this build's libcpci and runs each under cpci-agent: the
# events come at their pace while requests are answered, and a lost agent gives exit status 1.
# usage: doc_recipes_test.sh SOURCE_DIR C_COMPILER CPCI_AGENT LIBCPCI [C_FLAGS [LINKER_FLAGS]]
set -euo pipefail
src=$1
cc=$2
agent=$3
lib=$4
cflags=${5:-}
ldflags=${6:-}
page=$src/docs/writing-a-provider.md
work=$(mktemp -d "${TMPDIR:-/tmp}/cpci-doc-recipes.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

awk -v dir="$work" '
    !inside && /^```c ticker_[a-z_]*\.c$/ { inside = 1; file = dir "/" $2; next }
    inside && /^```$/ { inside = 0; close(file); next }
    inside { print > file }
' "$page"

for name in ticker_timed ticker_thread; do
    [ -s "$work/$name.c" ] || fail "$page has no block $name.c any more"
    echo "== $name: build"
    # shellcheck disable=SC2086
    "$cc" -std=c99 -Wall -Wextra -Werror $cflags -I"$src/cpci" "$work/$name.c" -o "$work/$name" \
        "$lib" -pthread -Wl,-rpath,"$(dirname "$lib")" $ldflags || fail "$name does not build"

    echo "== $name: events before, between and after a collection, then a shutdown"
    status=0
    "$agent" -t 30 -e 'event Ticks expect=rows:3 within=30s' -e 'collect Ticks expect=rows:1' \
        -e 'event Ticks expect=rows:2 within=30s' -- "$work/$name" >"$work/out" 2>&1 || status=$?
    cat "$work/out"
    [ "$status" -eq 0 ] || fail "$name: the session failed with status $status"
    grep -qxF "cpci-agent: provider exited with status 0" "$work/out" || fail "$name: no exit 0"

    echo "== $name: the agent goes away without a shutdown"
    status=0
    "$agent" -t 30 -e 'event Ticks expect=rows:1 within=30s' -e disconnect -- "$work/$name" \
        >"$work/out" 2>&1 || status=$?
    cat "$work/out"
    [ "$status" -eq 1 ] || fail "$name: a lost agent gave the session status $status, not 1"
    grep -qxF "cpci-agent: provider exited with status 1" "$work/out" ||
        fail "$name: a lost agent did not give the provider's exit status 1"
done
echo "PASS"
