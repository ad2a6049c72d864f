#!/usr/bin/env bash
# Runs the demo on the programs of a build and checks the tables it prints. It starts it the
# way that once failed: "bash demo.sh", by a relative name, from another folder.
# usage: demo_test.sh SOURCE_DIR BUILD_DIR
# Exit 77 (skipped) when there is no private mount namespace for this user, or when this user
# cannot run the build's programs.
set -uo pipefail
src=$1
build=$2
# Run as another user (the unprivileged variant), the build may not be readable for us.
if [ ! -x "$src/demo.sh" ] || ! "$build/tools/cpci-agent" --help >/dev/null 2>&1; then
    echo "SKIP: $(id -un) cannot run the demo or the programs of $build"
    exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
out=$tmp/demo.out

# The demo keeps its steps and the provider's trace under TMPDIR; this test throws them away.
mkdir "$tmp/elsewhere"
relative=$(realpath --relative-to="$tmp/elsewhere" "$src/demo.sh")
(cd "$tmp/elsewhere" && TMPDIR=$tmp CPCI_BUILD_DIR=$build bash "$relative") >"$out" 2>&1
status=$?
if [ "$status" -eq 3 ]; then
    echo "SKIP: no private mount namespace available"
    cat "$out"
    exit 77
fi
cat "$out"
[ "$status" -eq 0 ] || { echo "FAIL: demo.sh exited with status $status"; exit 1; }

failed=0
expect() {  # expect LINE: the output holds exactly this line
    grep -qxF -- "$1" "$out" || { echo "FAIL: missing line: $1"; failed=1; }
}
fam=7f1c0e2a9b3d4c5e8f6a7b8c9d0e1f2a
east=3c4d5e6f708192a3b4c5d6e7f8091a2b
west=9e8d7c6b5a4938271605f4e3d2c1b0a9

expect "registration: protocol 6, single-threaded, 3 groups"
expect "  Epoch_All          version 1"
expect "  Epoch              version 1"
expect "  Packet_References  version 1"
# Epoch: the two east epochs of the family, 9 named columns.
expect "data response id=1 group=Epoch: 2 rows"
expect "     family                            repository                        epoch         state  packets  errors  started               closed                owner"
expect "  1  $fam  $east  000000001041  CLSD   412      0       2026-12-14T06:00:00Z  2026-12-15T06:00:00Z  talven"
expect "  2  $fam  $east  000000001042  OPEN   97       0       2026-12-15T06:00:00Z                        talven"
# Epoch_All: all four epochs, 12 columns, the last one the status the script wrote.
expect "data response id=2 group=Epoch_All: 4 rows"
expect "     family                            repository                        epoch         previous      state  packets  errors  started               closed                owner   label              status"
expect "  3  $fam  $west  000000000877  000000000876  OPEN   350      2       2026-12-15T06:05:00Z                        talven  nightly west 877   1"
# Packet_References: the three names of CONCAT, 12 columns and the status 1.
expect "data response id=3 group=Packet_References: 3 rows"
grep -qE "^     name +path +kind +md5 +family +epoch +host +created +modified +owner +description +location +status$" "$out" ||
    { echo "FAIL: Packet_References columns are not named"; failed=1; }
grep -q "^  1  pkt-0001  /srv/talven/pkt/east/pkt-0001.tvp  FULL  5d41402abc4b2a76b9719d911017c592 .* vault-a/shelf-3  1$" "$out" ||
    { echo "FAIL: missing the pkt-0001 row"; failed=1; }
grep -q "^  3  pkt-0999  *MISS  .*not in the catalogue  *1$" "$out" ||
    { echo "FAIL: missing the row of the unknown packet"; failed=1; }
# The refused input, the clean end, and nothing left in the cache directory.
expect "error response id=4 group=Epoch: code 6"
expect "cpci-agent: provider closed the connection"
expect "cpci-agent: provider exited with status 0"
expect "cpci-agent: session completed"
expect "== cache directory after the session: empty"
[ "$(grep -c '^data response' "$out")" -eq 3 ] || { echo "FAIL: expected 3 data responses"; failed=1; }
if grep -q "warning" "$out"; then echo "FAIL: a row does not fit its group's named columns"; failed=1; fi
exit $failed
