#!/usr/bin/env bash
# The sample installation's unix_wrap against the wrapper contract: subcommands, exit
# statuses, cache file names, column counts, and list_one_pkt replacing its input.
# usage: unix_wrap_test.sh SOURCE_DIR
set -uo pipefail
wrap=$1/examples/sample_install/pf4471/zq/bin/unix_wrap
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export UNIX_WRAP_CACHE_DIR=$dir
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# check STATUS FILE LINES COLUMNS -- ARGS...: exit status, then (FILE not "-") the file's line
# count and the column count of every line.
check() {
    local status=$1 file=$2 lines=$3 columns=$4
    # (without the "--" the shift fails and the script would run with the check's own words)
    [ "${5-}" = -- ] || { fail "check $*: no -- after the expectations"; return; }
    shift 5
    local got=0
    "$wrap" "$@" 2>/dev/null || got=$?
    [ "$got" -eq "$status" ] || fail "$*: status $got, expected $status"
    [ "$file" = - ] && return
    [ -f "$dir/$file" ] || { fail "$*: no $file"; return; }
    [ "$(wc -l <"$dir/$file")" -eq "$lines" ] || fail "$*: $(wc -l <"$dir/$file") lines in $file, expected $lines"
    local counts
    counts=$(awk -F';' '{print NF}' "$dir/$file" | sort -u)
    [ "$counts" = "$columns" ] || fail "$*: column counts '$counts' in $file, expected $columns"
}

prod=7f1c0e2a9b3d4c5e8f6a7b8c9d0e1f2a
west=9e8d7c6b5a4938271605f4e3d2c1b0a9
check 0 epochdp5.log 3 9 -- get_one_epoch 5 "$prod" unknown
check 0 epochdp6.log 1 9 -- get_one_epoch 6 "$prod" "$west"
check 1 - 0 0 -- get_one_epoch 7 ffffffffffffffffffffffffffffffff unknown
check 0 epoch8.log 4 12 -- get_epoch 8
[ "$(cut -d';' -f12 "$dir/epoch8.log" | sort -u)" = 1 ] || fail "Epoch_All status column is not 1"
UNIX_WRAP_EMPTY=1 check 1 - 0 0 -- get_epoch 9
printf 'pkt-0002,pkt-9999' >"$dir/pktref10.log"
check 0 pktref10.log 2 12 -- list_one_pkt 10
grep -q '^pkt-0002;/srv/talven/pkt/east/pkt-0002.tvp;INCR;' "$dir/pktref10.log" || fail "pkt-0002 row"
grep -q '^pkt-9999;;MISS;' "$dir/pktref10.log" || fail "row of the unknown packet"
check 1 - 0 0 -- list_one_pkt 11
: >"$dir/pktref12.log"
check 1 - 0 0 -- list_one_pkt 12
check 0 "epochid 13 'x'.log" 4 12 -- get_epoch "id 13 'x'"
check 2 - 0 0 -- get_epoch
check 2 - 0 0 -- get_epoch 14 extra
check 2 - 0 0 -- get_one_epoch 15 "$prod"
check 2 - 0 0 -- frobnicate 16
check 2 - 0 0 -- get_epoch a/17
check 2 - 0 0 --
[ -z "$(find "$dir" -name '*.tmp.*')" ] || fail "temporary files left behind"
[ ! -e "$dir/epochdp7.log" ] && [ ! -e "$dir/epoch9.log" ] || fail "a failed run left a cache file"
exit $failed
