#!/usr/bin/env bash
# Runs every command of docs/python.md, in order, as a new user would: in a fresh copy of the
# project's source, with a fresh home folder, Debian's PATH, no agent port and no library path
# set, and pip barred from any package index (the install must work offline).
# usage: python_doc_test.sh SOURCE_DIR
#
# The page's fenced blocks decide what runs, as in docs/tutorial.md:
#   ```sh            commands, run as they stand in one shell (stopping at the first failure)
#   ```LANG FILE     the block is saved as FILE in the shell's current folder at that point
#   anything else    shown output or examples, not run
set -euo pipefail
src=$1
page=$src/docs/python.md
work=$(mktemp -d "${TMPDIR:-/tmp}/cpci-python-doc.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

awk -f "$src/tests/support/doc_blocks.awk" "$page" >"$work/page.sh" || fail "cannot read the blocks of $page"

# The output the page shows for the session under cpci-agent: the first bare block after
# "It prints".
awk '/^It prints/ { armed = 1 } armed && /^```$/ { if (inside) exit; inside = 1; next }
     inside { print }' "$page" >"$work/shown"

# A guard against an extraction that silently finds nothing: the page's main steps are there.
for needed in "pip install ./python" "cat > 'my_provider.py'" "cat > 'test_my_provider.py'" \
    "cpci-agent -n Queues" "python -m pytest"; do
    grep -qF -- "$needed" "$work/page.sh" || fail "the page has no '$needed' any more"
done
[ "$(wc -l <"$work/shown")" -ge 10 ] || fail "no shown output found after 'It prints'"

mkdir "$work/cpci" "$work/home"
tar -C "$src" --exclude='./build' --exclude='./build-*' --exclude='./.git' \
    --exclude='*/__pycache__' --exclude='./python/build' --exclude='./python/*.egg-info' \
    -cf - . | tar -C "$work/cpci" -xf -

echo "== running the commands of docs/python.md in $work/cpci"
status=0
(
    cd "$work/cpci"
    env -i HOME="$work/home" PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        LANG=C.UTF-8 PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PXV_SLEEP_UNIT_MS=1 \
        TMPDIR="${TMPDIR:-/tmp}" bash -euo pipefail -x "$work/page.sh"
) >"$work/output" 2>&1 || status=$?
cat "$work/output"
[ "$status" -eq 0 ] || fail "a command of the page failed (status $status)"

# What the page says the reader will see: each shown line, in that order, in the output.
/usr/bin/python3 - "$work/shown" "$work/output" <<'PY' || fail "the output differs from the page"
import sys
shown = open(sys.argv[1]).read().splitlines()
output = open(sys.argv[2]).read().splitlines()
at = 0
for line in shown:
    while at < len(output) and output[at] != line:
        at += 1
    if at == len(output):
        print(f"shown on the page but not printed (in this order): {line!r}")
        sys.exit(1)
    at += 1
PY
grep -qE "^cpci 1\.[0-9]+\.[0-9]+ on $work/cpci/build/lib/cpci/libcpci\.so\.1\.[0-9.]+$" \
    "$work/output" || fail "the import check did not print the build's library"
grep -qE "^2 passed" "$work/output" || fail "the page's test did not pass twice"
echo "PASS"
