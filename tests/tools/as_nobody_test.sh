#!/usr/bin/env bash
# as_nobody.sh: a path nobody cannot reach (a folder of mode 0700, or something inside one)
# makes it skip with the reason, without running the command; reachable paths run the command
# as nobody. Only as root (anyone else cannot switch users: skipped).
# usage: as_nobody_test.sh AS_NOBODY
set -uo pipefail
helper=$1
[ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null && id nobody >/dev/null 2>&1 ||
    { echo "SKIP: needs root, setpriv and the user nobody"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/cpci-as-nobody.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
mkdir -m 0700 "$work/closed" && mkdir -m 0755 "$work/closed/open" "$work/open dir"
touch "$work/open dir/file" && chmod 0644 "$work/open dir/file"
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# PATH... : expected exit, expected start of the output
check() {
    local expect=$1 text=$2 out status
    shift 2
    local args=()
    for p in "$@"; do args+=(--reach "$p"); done
    out=$("$helper" "${args[@]}" -- id -un 2>&1)
    status=$?
    [ "$status" -eq "$expect" ] || fail "reach $*: exit $status, expected $expect ($out)"
    case $out in "$text"*) ;; *) fail "reach $*: output '$out', expected '$text...'" ;; esac
}
check 0 nobody "$work/open dir" "$work/open dir/file"
check 0 nobody
check 77 "SKIP: the user nobody cannot reach $work/closed " "$work/open dir" "$work/closed"
check 77 "SKIP: the user nobody cannot reach $work/closed/open " "$work/closed/open"
[ "$failed" -eq 0 ] && echo PASS
exit "$failed"
