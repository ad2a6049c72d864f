#!/usr/bin/env bash
# Runs a test command as the user nobody, for the tests that check what a normal user sees.
#   usage: as_nobody.sh [--reach PATH]... -- COMMAND [ARG]...
# Exit 77 (skipped), with the reason, when the tests do not run as root, when there is no
# setpriv or no user nobody, or when nobody cannot reach one of the PATHs (a folder it cannot
# list and enter, a file it cannot read): a clone under /root or in a mktemp -d folder is such a
# place, and the command there could only fail, not test anything.
set -uo pipefail
skip() { echo "SKIP: $*"; exit 77; }
reach=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    case $1 in
        --reach) [ $# -ge 2 ] || { echo "as_nobody.sh: --reach needs a path" >&2; exit 2; }
                 reach+=("$2"); shift 2 ;;
        *) echo "usage: as_nobody.sh [--reach PATH]... -- COMMAND [ARG]..." >&2; exit 2 ;;
    esac
done
[ $# -ge 2 ] || { echo "usage: as_nobody.sh [--reach PATH]... -- COMMAND [ARG]..." >&2; exit 2; }
shift
[ "$(id -u)" -eq 0 ] || skip "the tests run as $(id -un), not as root, so they cannot run as nobody"
command -v setpriv >/dev/null || skip "there is no setpriv (util-linux)"
uid=$(id -u nobody 2>/dev/null) && gid=$(id -g nobody 2>/dev/null) || skip "there is no user nobody"
as_nobody=(setpriv --reuid="$uid" --regid="$gid" --clear-groups)
for path in "${reach[@]}"; do
    # shellcheck disable=SC2016 # expanded by the shell run as nobody
    "${as_nobody[@]}" sh -c 'if [ -d "$1" ]; then [ -r "$1" ] && [ -x "$1" ]; else [ -r "$1" ]; fi' \
        sh "$path" ||
        skip "the user nobody cannot reach $path (a folder on the way is closed to it); clone the" \
            "project where every user may enter to run this test"
done
exec "${as_nobody[@]}" "$@"
