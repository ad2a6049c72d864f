#!/usr/bin/env bash
# The runtime is taken from libpxvrt.so.1 when a program is loaded: a second library of that
# soname put first on LD_LIBRARY_PATH (the minimal runtime: every level on, its lines in the
# file MINIMAL_RUNTIME_TRACE names) takes the stand-in's place in gm_pmx_client and in a
# provider on libcpci.so.1, and receives their traces; the stand-in (PXV_TRACE_FILE) then
# writes none. The same sessions without it show the stand-in tracing and the other file
# absent, so each check can tell the two apart.
# usage: runtime_replaced_test.sh CPCI_AGENT GM_PMX_CLIENT PROVIDER REPLACEMENT_DIR SAMPLE_INSTALL
set -euo pipefail
agent=$1 gm=$2 provider=$3 replacement=$4 sample=$5
work=$(mktemp -d "${TMPDIR:-/tmp}/cpci-runtime.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
[ -f "$replacement/libpxvrt.so.1" ] || fail "no libpxvrt.so.1 in $replacement"

# session NAME yes|no PROGRAM STEPS...: one session under cpci-agent, which passes its
# environment on to the program; with "yes" the replacement comes first on the library path.
session() {
    local name=$1 replaced=$2 program=$3
    shift 3
    local dir=$work/$name
    mkdir "$dir"
    local env=(PXV_TRACE=all PXV_TRACE_FILE="$dir/standin" MINIMAL_RUNTIME_TRACE="$dir/minimal"
        PXV_SLEEP_UNIT_MS=1 TALVENHOME="$sample")
    if [ "$replaced" = yes ]; then
        env+=(LD_LIBRARY_PATH="$replacement${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}")
    fi
    env "${env[@]}" "$agent" -t 10 "$@" -- "$program" >"$dir/out" 2>&1 ||
        { cat "$dir/out"; fail "$name: the session failed"; }
}

# has NAME FILE LINE...: every LINE is a whole line of the session's FILE.
has() {
    local name=$1 which=$2 file=$work/$1/$2
    shift 2
    [ -s "$file" ] || fail "$name: $which is empty or absent"
    for line in "$@"; do
        grep -qxF -- "$line" "$file" || { cat "$file"; fail "$name: no line '$line' in $which"; }
    done
}
# ends NAME FILE TEXT...: some line of the session's FILE ends with each TEXT (the stand-in's
# lines open with a time stamp and the process and thread ids).
ends() {
    local name=$1 which=$2 file=$work/$1/$2
    shift 2
    [ -s "$file" ] || fail "$name: $which is empty or absent"
    for text in "$@"; do
        awk -v t=" $text" 'substr($0, length($0) - length(t) + 1) == t { found = 1 }
            END { exit !found }' "$file" ||
            { cat "$file"; fail "$name: no line ends with '$text' in $which"; }
    done
}
none() {  # none NAME FILE: the session's FILE was not written
    [ ! -s "$work/$1/$2" ] || { cat "$work/$1/$2"; fail "$1: $2 was written"; }
}

echo "== gm_pmx_client: registration and shutdown"
session gm-replaced yes "$gm" -e shutdown
has gm-replaced minimal "sync ov_client::main" "ov_client::main: -> entry" \
    "cp_RegistrationComplete: -> entry" "cp_WaitForRequest: <- exit rc=0" \
    "ov_client::main: <- exit rc=0"
grep -q "^ClientSocket::write: send on socket" "$work/gm-replaced/minimal" ||
    fail "gm-replaced: the sent messages are not dumped to the minimal runtime"
none gm-replaced standin
session gm-standin no "$gm" -e shutdown
ends gm-standin standin "ov_client::main: -> entry" "cp_RegistrationComplete: -> entry"
none gm-standin minimal

echo "== a provider on libcpci.so.1: a start notice and a collection"
steps=(-e 'start Parts SITE=north' -e 'collect Parts expect=rows:2')
session provider-replaced yes "$provider" "${steps[@]}"
has provider-replaced minimal "sync cp_OpenConnectionWithProperties" \
    "cp_WaitForRequest: Got data request for attribute group Parts" \
    "cp_SetAttributeValues: -> entry" "cp_SendData: <- exit rc=0"
none provider-replaced standin
session provider-standin no "$provider" "${steps[@]}"
ends provider-standin standin "cp_WaitForRequest: Got data request for attribute group Parts" \
    "cp_SendData: <- exit rc=0"
none provider-standin minimal
echo "PASS"
